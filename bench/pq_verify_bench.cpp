// Verification time of the lattice signature schemes, one real signature per
// parameter set from tests/data/pq-verify.json.
#include "cpufeatures.h"
#include "pq/keccak.h"
#include "pq/mldsa_internal.h"
#include "pq/pqsig.h"
#include "pq_vectors.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

// Times lattice signature checks, the Keccak permutation and the ML-DSA transforms as Google
// Benchmark cases. The signature cases look up a named vector, then verify the same message,
// signature and key in each pass, and a failed check turns the case into an error instead of a
// time. The permutation and transform cases keep one state and feed each result into the next
// pass.
const testutil::PqVector &Vector(const char *name)
{
    // The static is filled on the first call, so later lookups reuse the loaded vectors, and it
    // outlives the references handed out.
    static const auto vectors = testutil::LoadPqVectors();
    return testutil::FindPqVector(vectors, name);
}

void MlDsa(benchmark::State &state, const char *name, int level)
{
    const auto &v = Vector(name);
    for (auto _ : state) {
        bool ok = pq::MlDsaVerify(level, v.message.data(), v.message.size(), v.signature.data(),
                                  v.signature.size(), v.public_key.data(), v.public_key.size());
        if (!ok)
            state.SkipWithError("signature did not verify");
        benchmark::DoNotOptimize(ok);
    }
}

void Falcon(benchmark::State &state, const char *name, unsigned logn)
{
    const auto &v = Vector(name);
    for (auto _ : state) {
        bool ok = pq::FalconVerify(logn, v.message.data(), v.message.size(), v.signature.data(),
                                   v.signature.size(), v.public_key.data(), v.public_key.size());
        if (!ok)
            state.SkipWithError("signature did not verify");
        benchmark::DoNotOptimize(ok);
    }
}

void KeccakPermutation(benchmark::State &state)
{
    uint64_t s[25] = {1};
    for (auto _ : state) {
        pq::KeccakF1600(s);
        benchmark::DoNotOptimize(s);
    }
}

void KeccakPermutationX4(benchmark::State &state)
{
    // Four states of 25 words each, permuted together, so one pass here does the work of four
    // passes above.
    uint64_t s[100] = {1};
    for (auto _ : state) {
        pq::KeccakF1600x4(s);
        benchmark::DoNotOptimize(s);
    }
}

// The ML-DSA transforms on the portable path (0) or AVX2 (1).
void MlDsaNtt(benchmark::State &state)
{
    if (state.range(0) && !(cpu::DetectedFeatures() & cpu::kAvx2)) {
        state.SkipWithError("no AVX2");
        return;
    }
    // This setting outlasts the function, so it is put back after the loop; otherwise the
    // benchmarks that run next would inherit the portable path.
    cpu::LimitFeatures(state.range(0) ? cpu::kAllFeatures : 0);
    pq::mldsa::Poly p;
    for (int i = 0; i < pq::mldsa::kN; ++i)
        p[i] = i * 1000;
    for (auto _ : state) {
        pq::mldsa::Ntt(p);
        // Coefficients are reduced between the transforms, and this step counts in the measured
        // time.
        for (auto &c : p)
            c = pq::mldsa::Reduce32(c);
        pq::mldsa::InvNtt(p);
        benchmark::DoNotOptimize(p);
    }
    cpu::LimitFeatures(cpu::kAllFeatures);
}

}  // namespace

BENCHMARK(MlDsaNtt)->Arg(0)->Arg(1);
BENCHMARK_CAPTURE(MlDsa, ML_DSA_44, "ML-DSA-44", 44)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(MlDsa, ML_DSA_65, "ML-DSA-65", 65)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(MlDsa, ML_DSA_87, "ML-DSA-87", 87)->Unit(benchmark::kMicrosecond);
// The last argument is the base-2 logarithm of the degree: 9 gives 512, 10 gives 1024.
BENCHMARK_CAPTURE(Falcon, Falcon_512, "Falcon-512", 9)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Falcon, Falcon_1024, "Falcon-1024", 10)->Unit(benchmark::kMicrosecond);
BENCHMARK(KeccakPermutation)->Unit(benchmark::kNanosecond);
BENCHMARK(KeccakPermutationX4)->Unit(benchmark::kNanosecond);

BENCHMARK_MAIN();
