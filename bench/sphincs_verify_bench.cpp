// Verification time of each SPHINCS+ parameter set on its test vector.
#include "pq/pqsig.h"
#include "pq_vectors.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {

// The index of a name is also the variant number handed to pq::SphincsVerify, so reordering this
// list would pair a parameter set with another set's vector.
const char *const kNames[12] = {
    "SPHINCS+-SHA2-128s-simple", "SPHINCS+-SHAKE-128s-simple", "SPHINCS+-SHA2-128f-simple",
    "SPHINCS+-SHAKE-128f-simple", "SPHINCS+-SHA2-192s-simple", "SPHINCS+-SHAKE-192s-simple",
    "SPHINCS+-SHA2-192f-simple", "SPHINCS+-SHAKE-192f-simple", "SPHINCS+-SHA2-256s-simple",
    "SPHINCS+-SHAKE-256s-simple", "SPHINCS+-SHA2-256f-simple", "SPHINCS+-SHAKE-256f-simple",
};

// The vector is borrowed, not copied; main holds the collection until the benchmarks have run.
void BM_SphincsVerify(benchmark::State &state, const testutil::PqVector *v, int variant)
{
    for (auto _ : state) {
        bool ok = pq::SphincsVerify(variant, v->message.data(), v->message.size(), v->signature.data(),
                                    v->signature.size(), v->public_key.data(), v->public_key.size());
        // SkipWithError only marks the run as failed and does not leave the loop, hence the break.
        if (!ok) {
            state.SkipWithError("vector did not verify");
            break;
        }
        benchmark::DoNotOptimize(ok);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    const auto &vectors = testutil::PqVerifyVectors();
    for (int variant = 0; variant < 12; ++variant) {
        const testutil::PqVector *found = nullptr;
        // The search does not stop at a match, so if two vectors share a name the last one is
        // used.
        for (const auto &v : vectors)
            if (v.algorithm == kNames[variant])
                found = &v;
        // One missing vector ends the program before anything is timed, rather than leaving a gap
        // in the results.
        if (!found) {
            fprintf(stderr, "no test vector for %s\n", kNames[variant]);
            return 1;
        }
        benchmark::RegisterBenchmark((std::string("SphincsVerify/") + kNames[variant]).c_str(), BM_SphincsVerify,
                                     found, variant)
            ->Unit(benchmark::kMicrosecond);
    }
    // Registration comes first, so a filter given on the command line can select among the twelve.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
