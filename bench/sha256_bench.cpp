// SHA-256 compression and hashing speed on each path the processor offers.
#include "cpufeatures.h"
#include "sha256.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

// The feature mask does two jobs in Select: it lists what the processor must have, and it becomes
// the limit on what the code may use.
struct Path {
    const char *name;
    unsigned features;
};
// The registrations at the end pick entries by index, so the order matters. The avx512 entry also
// carries the AVX2 bit, so Select requires both.
constexpr Path kPaths[] = {
    {"portable", 0}, {"shani", cpu::kShaNi}, {"avx2", cpu::kAvx2}, {"avx512", cpu::kAvx2 | cpu::kAvx512}};

bool Select(benchmark::State &state, const Path &path)
{
    // All bits must be present: with only AVX2 detected, the avx512 mask leaves one bit missing
    // and is skipped, while the portable mask 0 passes everywhere.
    if ((cpu::DetectedFeatures() & path.features) != path.features) {
        state.SkipWithError("not on this processor");
        return false;
    }
    // The limit outlives this call, so each benchmark lifts it with kAllFeatures after its loop. A
    // skipped path returns before setting it.
    cpu::LimitFeatures(path.features);
    return true;
}

void OneBlock(benchmark::State &state, Path path)
{
    if (!Select(state, path))
        return;
    uint32_t s[8];
    memcpy(s, kSha256InitialState, sizeof s);
    unsigned char block[64] = {1, 2, 3};
    for (auto _ : state) {
        // The state is not reset between iterations, so each compression starts from the previous
        // result and has to wait for it.
        Sha256Compress(s, block, 1);
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(state.iterations() * 64);
    cpu::LimitFeatures(cpu::kAllFeatures);
}

void EightBlocks(benchmark::State &state, Path path)
{
    if (!Select(state, path))
        return;
    unsigned char blocks[8][64] = {};
    const unsigned char *in[8];
    for (int j = 0; j < 8; ++j) {
        // A different first byte gives each of the eight lanes its own message.
        blocks[j][0] = static_cast<unsigned char>(j);
        in[j] = blocks[j];
    }
    unsigned char out[8][32];
    for (auto _ : state) {
        Sha256CompressX8(kSha256InitialState, in, out);
        benchmark::DoNotOptimize(out);
    }
    // One iteration counts as 8 * 64 = 512 bytes.
    state.SetBytesProcessed(state.iterations() * 8 * 64);
    cpu::LimitFeatures(cpu::kAllFeatures);
}

void Buffer(benchmark::State &state, Path path)
{
    if (!Select(state, path))
        return;
    std::vector<unsigned char> data(16 << 20, 0x5a);
    unsigned char out[32];
    for (auto _ : state) {
        Sha256(data.data(), data.size(), out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
    cpu::LimitFeatures(cpu::kAllFeatures);
}

}  // namespace

BENCHMARK_CAPTURE(OneBlock, portable, kPaths[0]);
BENCHMARK_CAPTURE(OneBlock, shani, kPaths[1]);
BENCHMARK_CAPTURE(EightBlocks, portable, kPaths[0]);
BENCHMARK_CAPTURE(EightBlocks, shani, kPaths[1]);
BENCHMARK_CAPTURE(EightBlocks, avx2, kPaths[2]);
BENCHMARK_CAPTURE(EightBlocks, avx512, kPaths[3]);
BENCHMARK_CAPTURE(Buffer, portable, kPaths[0])->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Buffer, shani, kPaths[1])->Unit(benchmark::kMillisecond);
