// SHA-256 of a large file through the library's entry point, beside
// `openssl dgst -sha256` and `sha256sum` on the same file, interleaved round
// by round. Prints each one's median throughput, ours as a ratio of theirs,
// and how much our resident memory grew while hashing. Throughput counts
// processor time (user and system, the children's for the two programs), so
// that other load on the machine does not count against either.
//
//   sha256_file_bench [--mib N] [--rounds N] [--cpu N] [--path portable|shani]
//
// The file (N MiB, default 512) is made in $TMPDIR (or /tmp) and removed at
// the end; it is read once before the first round so that every contender
// reads it from the page cache.
#include "cpufeatures.h"
#include "program.h"
#include "sha256.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Processor time used so far by this process, or by its waited-for children.
double CpuSeconds(int who)
{
    rusage u{};
    getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string Hex(const unsigned char *p, size_t n)
{
    static const char *d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

long MaxRssKiB()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// Reads the file in 1 MiB blocks into the incremental form.
std::string HashFile(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    std::vector<unsigned char> buf(1 << 20);
    Sha256Context ctx;
    Sha256Start(&ctx);
    for (;;) {
        const ssize_t got = read(fd, buf.data(), buf.size());
        if (got < 0) {
            close(fd);
            return "";
        }
        if (got == 0)
            break;
        Sha256Update(&ctx, buf.data(), static_cast<size_t>(got));
    }
    close(fd);
    unsigned char digest[32];
    Sha256Finish(&ctx, digest);
    return Hex(digest, 32);
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char **argv)
{
    size_t mib = 512;
    int rounds = 7, cpu_index = -1;
    unsigned features = cpu::kAllFeatures;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 < argc && arg == "--mib")
            mib = strtoul(argv[++i], nullptr, 10);
        else if (i + 1 < argc && arg == "--rounds")
            rounds = atoi(argv[++i]);
        else if (i + 1 < argc && arg == "--cpu")
            cpu_index = atoi(argv[++i]);
        else if (i + 1 < argc && arg == "--path" && (std::string(argv[i + 1]) == "portable" ||
                                                     std::string(argv[i + 1]) == "shani"))
            features = std::string(argv[++i]) == "portable" ? 0u : unsigned{cpu::kShaNi};
        else {
            fprintf(stderr, "usage: %s [--mib N] [--rounds N] [--cpu N] [--path portable|shani]\n", argv[0]);
            return 2;
        }
    }
    if (mib == 0 || rounds <= 0)
        return 2;
    cpu::LimitFeatures(features);
    if (cpu_index >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu_index, &set);
        sched_setaffinity(0, sizeof set, &set);  // the children inherit it
    }

    const char *tmp = getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/sha256benchXXXXXX";
    const int fd = mkstemp(path.data());
    if (fd < 0) {
        perror("mkstemp");
        return 1;
    }
    close(fd);
    // Filled by a child, so that our own peak memory starts from here.
    testutil::ProgramOptions fill;
    fill.output_file = path;
    if (testutil::RunProgram({"head", "-c", std::to_string(mib << 20), "/dev/urandom"}, fill).status != 0) {
        fprintf(stderr, "could not fill %s\n", path.c_str());
        unlink(path.c_str());
        return 1;
    }
    const long rss_start = MaxRssKiB();
    const double bytes = static_cast<double>(mib) * (1 << 20);

    const std::string want = HashFile(path);  // also brings the file into the page cache
    int failures = 0;
    std::vector<double> ours, openssl, sha256sum;
    for (int r = 0; r < rounds; ++r) {
        double t0 = CpuSeconds(RUSAGE_SELF);
        const std::string got = HashFile(path);
        ours.push_back(bytes / (CpuSeconds(RUSAGE_SELF) - t0));
        if (got != want)
            ++failures;

        t0 = CpuSeconds(RUSAGE_CHILDREN);
        const auto o = testutil::RunProgram({"openssl", "dgst", "-sha256", "-r", path});
        openssl.push_back(bytes / (CpuSeconds(RUSAGE_CHILDREN) - t0));
        if (o.status != 0 || o.out.substr(0, 64) != want)
            ++failures;

        t0 = CpuSeconds(RUSAGE_CHILDREN);
        const auto s = testutil::RunProgram({"sha256sum", path});
        sha256sum.push_back(bytes / (CpuSeconds(RUSAGE_CHILDREN) - t0));
        if (s.status != 0 || s.out.substr(0, 64) != want)
            ++failures;
    }
    const long rss_growth = MaxRssKiB() - rss_start;
    unlink(path.c_str());

    const double m_ours = Median(ours), m_openssl = Median(openssl), m_sum = Median(sha256sum);
    printf("%zu MiB file, %d rounds, our path: %s\n", mib, rounds,
           (cpu::Features() & cpu::kShaNi) ? "SHA extensions" : "Mbed TLS");
    printf("%-22s %10.0f MB/s\n", "ours (1 MiB reads)", m_ours / 1e6);
    printf("%-22s %10.0f MB/s   ours / openssl   %.2f\n", "openssl dgst -sha256", m_openssl / 1e6, m_ours / m_openssl);
    printf("%-22s %10.0f MB/s   ours / sha256sum %.2f\n", "sha256sum", m_sum / 1e6, m_ours / m_sum);
    printf("our peak resident memory grew by %ld KiB while hashing %zu MiB %d times\n", rss_growth, mib,
           rounds + 1);
    if (failures)
        fprintf(stderr, "%d digests differed or a program failed\n", failures);
    return failures ? 1 : 0;
}
