// SHA-256 of a 512 MiB file: DadAraGetFileHash beside sha256sum and
// openssl dgst -sha256 on the same file in the same run (the file is read
// once before, so all three read it from the page cache). Prints the three
// rates and the ratios at the end; the three digests must agree. Also
// prints how much the peak resident memory grows over one hash of the file.
#include "handle.h"
#include "hsmapi.h"
#include "program.h"
#include "testutil.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

// Writes one file of pseudo-random bytes, has it hashed in-process and by two child programs, and
// compares speed and result. File() makes the file on its first call, which main does before any
// timing. Each benchmark leaves its digest in g_digests and its rate in the reporter, and main
// reads both once the runs are over. The exit status is 0 only if all three digests are there and
// equal, so a run filtered down to fewer benchmarks ends with 1.
constexpr size_t kFileBytes = size_t{512} << 20;

struct HashFile {
    // Declared before path, whose initialiser already calls it.
    testutil::TempDir dir;
    std::string path = dir.file("data.bin");
    HashFile()
    {
        FILE *f = fopen(path.c_str(), "wb");
        // Nothing is reported here; main notices through its first hash of the file.
        if (!f)
            return;
        // 131,072 words of 8 bytes are 1 MiB, so the loop writes the block 512 times.
        std::vector<uint64_t> block(1 << 17);
        uint64_t x = 0x9E3779B97F4A7C15ull;
        for (size_t written = 0; written < kFileBytes; written += block.size() * sizeof(uint64_t)) {
            for (uint64_t &v : block) {
                // A xorshift generator: the fixed seed gives the same file in each run. The state
                // must not be zero, because zero would stay zero.
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                v = x;
            }
            fwrite(block.data(), sizeof(uint64_t), block.size(), f);
        }
        fclose(f);
    }
};

// The one file shared by main and the benchmarks, made on the first call and destroyed at program
// exit.
HashFile &File()
{
    static HashFile file;
    return file;
}

// Lower-case hex digests under "ours", "sha256sum" and "openssl"; a later iteration overwrites the
// earlier one.
std::map<std::string, std::string> g_digests;

std::string Hex(const unsigned char *h)
{
    // 64 digits and the terminator. Each snprintf writes two digits and a null that the next one
    // overwrites; the last starts at 62 and ends at 64.
    char out[65];
    for (int i = 0; i < 32; ++i)
        snprintf(out + 2 * i, 3, "%02x", h[i]);
    return out;
}

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void BM_DadAraGetFileHash(benchmark::State &state)
{
    const std::string &path = File().path;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        unsigned char *hash = DadAraGetFileHash(path.c_str(), nullptr);
        // Only the hash call is timed; the hex conversion and the release of the result stay
        // outside.
        state.SetIterationTime(Seconds(start));
        if (!hash) {
            state.SkipWithError("DadAraGetFileHash failed");
            return;
        }
        g_digests["ours"] = Hex(hash);
        DadAraFreeResult(hash);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

// Times a whole child process, its start included, which weighs little against hashing 512 MiB.
// argv is taken by value because the file's path is appended to it.
void Peer(benchmark::State &state, const char *name, std::vector<std::string> argv)
{
    argv.push_back(File().path);
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        testutil::ProgramResult r = testutil::RunProgram(argv);
        state.SetIterationTime(Seconds(start));
        if (r.status != 0) {
            state.SkipWithError((argv[0] + " failed").c_str());
            return;
        }
        // The digest comes first in the output, before the file name, so its 64 digits can be cut
        // off directly.
        g_digests[name] = r.out.substr(0, 64);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void BM_Sha256sum(benchmark::State &state) { Peer(state, "sha256sum", {"sha256sum"}); }
// With -r openssl prints the digest first, as sha256sum does; Peer relies on that.
void BM_OpensslDgst(benchmark::State &state) { Peer(state, "openssl", {"openssl", "dgst", "-sha256", "-r"}); }

BENCHMARK(BM_DadAraGetFileHash)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Sha256sum)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OpensslDgst)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Peak resident set (VmHWM) in KiB, or -1.
long PeakResidentKiB()
{
    FILE *f = fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long kib = -1;
    // A line that doesn't match leaves kib as it was, so it's still -1 if no line does.
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "VmHWM: %ld kB", &kib) == 1)
            break;
    fclose(f);
    return kib;
}

// Sets the peak back to the current resident set, so that the next reading
// shows what happened since.
bool ResetPeakResident()
{
    FILE *f = fopen("/proc/self/clear_refs", "w");
    if (!f)
        return false;
    // The text is buffered and may reach the kernel only in fclose, so both results count. fclose
    // stands first in the condition so that the file is closed even when fputs failed.
    bool ok = fputs("5", f) >= 0;
    return fclose(f) == 0 && ok;
}

class RateReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            auto it = run.counters.find("bytes_per_second");
            // Keyed by the bare function name, without suffixes such as the iteration count, so
            // main can look the rates up by the names in the source.
            if (it != run.counters.end() && !run.error_occurred)
                rates[run.run_name.function_name] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    // Made and read once before timing, so every contender reads from the
    // page cache.
    const std::string &path = File().path;
    // Comes after File(), so that the memory used in writing the file doesn't count, and before
    // the first hash, whose growth is to be read.
    const bool peakReset = ResetPeakResident();
    const long before = PeakResidentKiB();
    unsigned char *warm = DadAraGetFileHash(path.c_str(), nullptr);
    const long after = PeakResidentKiB();
    if (!warm) {
        fprintf(stderr, "cannot make the test file %s\n", path.c_str());
        return 1;
    }
    DadAraFreeResult(warm);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // A benchmark that failed or was filtered out yields 0 here, which the check before the ratios
    // catches.
    const double ours = reporter.rates["BM_DadAraGetFileHash"];
    const double sum = reporter.rates["BM_Sha256sum"];
    const double ossl = reporter.rates["BM_OpensslDgst"];
    const double mib = 1024.0 * 1024.0;
    printf("SHA-256 of 512 MiB: DadAraGetFileHash %.0f MiB/s, sha256sum %.0f MiB/s, openssl dgst %.0f MiB/s\n",
           ours / mib, sum / mib, ossl / mib);
    if (sum > 0 && ossl > 0)
        printf("ratio ours/sha256sum %.2f, ours/openssl %.2f\n", ours / sum, ours / ossl);
    // The size is tested first: operator[] would add absent keys, and two absent digests would
    // compare equal as empty strings.
    bool agree = g_digests.size() == 3 && g_digests["ours"] == g_digests["sha256sum"] &&
                 g_digests["ours"] == g_digests["openssl"];
    if (peakReset && before >= 0 && after >= 0)
        printf("peak resident memory growth over one hash of 512 MiB: %ld KiB\n", after - before);
    printf("digests %s\n", agree ? "agree" : "DIFFER");
    benchmark::Shutdown();
    return agree ? 0 : 1;
}
