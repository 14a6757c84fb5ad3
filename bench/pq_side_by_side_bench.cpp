// Verification time of our post-quantum verifiers beside liboqs 0.10.0, in
// one process: every shared vector is verified by both, the two interleaved
// sample by sample (and in alternating order) so that frequency changes and
// neighbours' load fall on both alike. Time is the thread's processor time,
// so a sample in which the thread was preempted does not count the wait.
// Prints both medians per parameter set and their ratio (ours / liboqs;
// below 1 means ours is faster).
//
// Without the liboqs reference build the benchmark measures ours alone.
//
//   pq_side_by_side_bench [--samples N] [--cpu N] [--filter TEXT] [--path NAME]
//
// --cpu pins the process to one processor (as `taskset -c N` does); --path
// limits our verifiers to one code path: portable, all (the default), or
// features joined by commas from avx2, shani and avx512 ("avx2,shani").
#include "cpufeatures.h"
#include "pq/pqsig.h"
#include "pq_vectors.h"

#if ORVALT_HAVE_LIBOQS
#include <oqs/oqs.h>
#endif

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

double ThreadNanoseconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// One sample: `batch` verifications in a row, in nanoseconds per verification.
double Sample(const std::function<bool()> &verify, int batch, bool &ok)
{
    const double start = ThreadNanoseconds();
    for (int i = 0; i < batch; ++i)
        ok = verify() && ok;
    return (ThreadNanoseconds() - start) / batch;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Verifications per sample so that one sample takes about 300 µs: short
// enough to be interleaved finely, long enough for the clock.
int BatchFor(const std::function<bool()> &verify)
{
    bool ok = true;
    const double ns = Sample(verify, 3, ok);
    return std::max(1, static_cast<int>(300000.0 / std::max(ns, 1.0)));
}

struct Options {
    int samples = 41;
    int cpu = -1;
    std::string filter;
    unsigned features = cpu::kAllFeatures;
};

// "portable", "all", or features joined by commas ("avx2,shani").
bool ParsePath(const std::string &text, unsigned &features)
{
    if (text == "portable" || text == "all") {
        features = text == "all" ? cpu::kAllFeatures : 0;
        return true;
    }
    features = 0;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t comma = text.find(',', start);
        const std::string name = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (name == "avx2")
            features |= cpu::kAvx2;
        else if (name == "shani")
            features |= cpu::kShaNi;
        else if (name == "avx512")
            features |= cpu::kAvx2 | cpu::kAvx512;
        else
            return false;
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return true;
}

bool ParseOptions(int argc, char **argv, Options &o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 < argc && arg == "--samples")
            o.samples = atoi(argv[++i]);
        else if (i + 1 < argc && arg == "--cpu")
            o.cpu = atoi(argv[++i]);
        else if (i + 1 < argc && arg == "--filter")
            o.filter = argv[++i];
        else if (i + 1 < argc && arg == "--path") {
            if (!ParsePath(argv[++i], o.features))
                return false;
        } else
            return false;
    }
    return o.samples > 0;
}

}  // namespace

int main(int argc, char **argv)
{
    Options opt;
    if (!ParseOptions(argc, argv, opt)) {
        fprintf(stderr, "usage: %s [--samples N] [--cpu N] [--filter TEXT] [--path portable|all|FEATURE,...]\n",
                argv[0]);
        return 2;
    }
    cpu::LimitFeatures(opt.features);
    if (opt.cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(opt.cpu, &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0) {
            perror("sched_setaffinity");
            return 2;
        }
    }
#if ORVALT_HAVE_LIBOQS
    OQS_init();
    const bool peer = true;
#else
    const bool peer = false;
    printf("liboqs reference build not found at build time: measuring ours alone\n");
#endif

    int failures = 0;
    printf("%-28s %12s %12s %7s\n", "set", "ours µs", "liboqs µs", "ratio");
    for (const auto &v : testutil::PqVerifyVectors()) {
        if (!opt.filter.empty() && v.algorithm.find(opt.filter) == std::string::npos)
            continue;
        const pq::PqSigAlgorithm *alg = pq::PqSigNew(v.algorithm.c_str());
        if (!alg) {
            fprintf(stderr, "%s: unknown to our verifiers\n", v.algorithm.c_str());
            ++failures;
            continue;
        }
        std::function<bool()> ours = [&] {
            return pq::PqSigVerify(alg, v.message.data(), v.message.size(), v.signature.data(), v.signature.size(),
                                   v.public_key.data(), v.public_key.size()) == 1;
        };
        std::function<bool()> theirs;
#if ORVALT_HAVE_LIBOQS
        OQS_SIG *sig = OQS_SIG_new(v.algorithm.c_str());
        if (!sig) {
            fprintf(stderr, "%s: not enabled in the liboqs build\n", v.algorithm.c_str());
            ++failures;
            continue;
        }
        theirs = [&] {
            return OQS_SIG_verify(sig, v.message.data(), v.message.size(), v.signature.data(), v.signature.size(),
                                  v.public_key.data()) == OQS_SUCCESS;
        };
#endif
        bool ok_ours = true, ok_theirs = true;
        const int batch_ours = BatchFor(ours);
        const int batch_theirs = peer ? BatchFor(theirs) : 0;
        std::vector<double> t_ours, t_theirs;
        for (int s = 0; s < opt.samples; ++s) {
            // Alternate which goes first, so neither always follows the other.
            if (peer && s % 2)
                t_theirs.push_back(Sample(theirs, batch_theirs, ok_theirs));
            t_ours.push_back(Sample(ours, batch_ours, ok_ours));
            if (peer && s % 2 == 0)
                t_theirs.push_back(Sample(theirs, batch_theirs, ok_theirs));
        }
        const double m_ours = Median(t_ours) / 1000;
        if (peer) {
            const double m_theirs = Median(t_theirs) / 1000;
            printf("%-28s %12.1f %12.1f %7.2f\n", v.algorithm.c_str(), m_ours, m_theirs, m_ours / m_theirs);
        } else {
            printf("%-28s %12.1f %12s %7s\n", v.algorithm.c_str(), m_ours, "-", "-");
        }
        fflush(stdout);
        if (!ok_ours || !ok_theirs) {
            fprintf(stderr, "%s: the vector did not verify (%s)\n", v.algorithm.c_str(),
                    !ok_ours ? "ours" : "liboqs");
            ++failures;
        }
#if ORVALT_HAVE_LIBOQS
        OQS_SIG_free(sig);
#endif
    }
#if ORVALT_HAVE_LIBOQS
    OQS_destroy();
#endif
    return failures ? 1 : 0;
}
