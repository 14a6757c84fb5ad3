// What tracking costs: the tracked calls beside the plain C library calls,
// with 10,000 and 50,000 live blocks held at the same time. Three patterns:
// an allocation freed at once, the replacement of a random live block
// (record reuse), and a copy into a random live block (range check).
#include "allocwatch.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

struct Plain {
    static void *Alloc(size_t n) { return malloc(n); }
    static void Free(void *p) { free(p); }
    static void *Copy(void *d, const void *s, size_t n) { return memcpy(d, s, n); }
};

struct Tracked {
    static void *Alloc(size_t n) { return Malloc_Internal(n, "allocwatch_bench.cpp", __LINE__); }
    static void Free(void *p) { Free_Internal(p, "allocwatch_bench.cpp", __LINE__); }
    static void *Copy(void *d, const void *s, size_t n) { return Memcpy_Internal(d, s, n, "allocwatch_bench.cpp", __LINE__); }
};

constexpr size_t kBlockSize = 64;

// Holds N live blocks for one benchmark and frees them afterwards; the
// tracker's table is emptied so that the next benchmark starts afresh.
template <class Calls>
class LiveBlocks {
public:
    explicit LiveBlocks(size_t n) : blocks_(n)
    {
        for (auto &p : blocks_)
            p = Calls::Alloc(kBlockSize);
    }
    ~LiveBlocks()
    {
        for (void *p : blocks_)
            Calls::Free(p);
        ShutMemDownDetails("/dev/null", 0, nullptr, nullptr, nullptr, nullptr);
    }
    std::vector<void *> &blocks() { return blocks_; }

private:
    std::vector<void *> blocks_;
};

template <class Calls>
void BM_AllocFree(benchmark::State &state)
{
    LiveBlocks<Calls> live(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        void *p = Calls::Alloc(kBlockSize);
        benchmark::DoNotOptimize(p);
        Calls::Free(p);
    }
    state.SetItemsProcessed(state.iterations());
}

template <class Calls>
void BM_ReplaceRandomBlock(benchmark::State &state)
{
    LiveBlocks<Calls> live(static_cast<size_t>(state.range(0)));
    std::vector<void *> &blocks = live.blocks();
    std::mt19937 rng(7);
    for (auto _ : state) {
        void *&slot = blocks[rng() % blocks.size()];
        Calls::Free(slot);
        slot = Calls::Alloc(kBlockSize);
        benchmark::DoNotOptimize(slot);
    }
    state.SetItemsProcessed(state.iterations());
}

template <class Calls>
void BM_CopyIntoRandomBlock(benchmark::State &state)
{
    LiveBlocks<Calls> live(static_cast<size_t>(state.range(0)));
    std::vector<void *> &blocks = live.blocks();
    std::mt19937 rng(7);
    char source[32] = "copied into a random live block";
    for (auto _ : state) {
        void *p = blocks[rng() % blocks.size()];
        Calls::Copy(static_cast<char *>(p) + 16, source, sizeof source);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK_TEMPLATE(BM_AllocFree, Plain)->Arg(10000)->Arg(50000);
BENCHMARK_TEMPLATE(BM_AllocFree, Tracked)->Arg(10000)->Arg(50000);
BENCHMARK_TEMPLATE(BM_ReplaceRandomBlock, Plain)->Arg(10000)->Arg(50000);
BENCHMARK_TEMPLATE(BM_ReplaceRandomBlock, Tracked)->Arg(10000)->Arg(50000);
BENCHMARK_TEMPLATE(BM_CopyIntoRandomBlock, Plain)->Arg(10000)->Arg(50000);
BENCHMARK_TEMPLATE(BM_CopyIntoRandomBlock, Tracked)->Arg(10000)->Arg(50000);
