// The SHAKE calls that the post-quantum verifiers spend their time in, beside
// liboqs 0.10.0's calls of the same shape, in one process (see
// side_by_side.h): four short SHAKE256 hashes at once as the hash-based
// signatures make them (one block in, n bytes out), four SHAKE128 streams
// as the lattice matrix expansion draws them, and one-way SHAKE256.
//
//   keccak_side_by_side_bench [--samples N] [--cpu N] [--path NAME]...
//
// The options are those of pq_side_by_side_bench.
#include "cpufeatures.h"
#include "pq/keccak.h"
#include "side_by_side.h"

#if ORVALT_HAVE_LIBOQS
#include <oqs/oqs.h>
#include <oqs/sha3.h>
#include <oqs/sha3x4.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Case {
    std::string name;
    std::function<bool()> ours, theirs;
};

uint8_t in[4][256], out[4][1024];
uint8_t *const outs[4] = {out[0], out[1], out[2], out[3]};
const uint8_t *const ins[4] = {in[0], in[1], in[2], in[3]};

std::vector<Case> Cases()
{
    std::vector<Case> cases;
    // (in, out): F and H of the 128-bit sets, F and H of the 256-bit sets.
    for (auto [in_len, out_len] : {std::pair<size_t, size_t>{64, 16}, {80, 16}, {96, 32}, {128, 32}}) {
        Case c;
        c.name = "shake256 x4 " + std::to_string(in_len) + " -> " + std::to_string(out_len);
        c.ours = [=] {
            pq::Shake256x4Short(outs, out_len, ins, in_len);
            return true;
        };
#if ORVALT_HAVE_LIBOQS
        c.theirs = [=] {
            OQS_SHA3_shake256_x4(out[0], out[1], out[2], out[3], out_len, in[0], in[1], in[2], in[3], in_len);
            return true;
        };
#endif
        cases.push_back(c);
    }
    {
        // One matrix entry each: a 34-byte seed, five blocks of output.
        Case c;
        c.name = "shake128 x4 34 -> 840";
        c.ours = [] {
            pq::Shake128x4 xof;
            xof.Absorb(ins, 34);
            xof.SqueezeBlocks(outs, 5);
            return true;
        };
#if ORVALT_HAVE_LIBOQS
        c.theirs = [] {
            OQS_SHA3_shake128_x4(out[0], out[1], out[2], out[3], 840, in[0], in[1], in[2], in[3], 34);
            return true;
        };
#endif
        cases.push_back(c);
    }
    for (size_t in_len : {size_t(64), size_t(600)}) {
        Case c;
        c.name = "shake256 " + std::to_string(in_len) + " -> 32";
        c.ours = [=] {
            pq::Shake256Digest(out[0], 32, in[0], in_len);
            return true;
        };
#if ORVALT_HAVE_LIBOQS
        c.theirs = [=] {
            OQS_SHA3_shake256(out[0], 32, in[0], in_len);
            return true;
        };
#endif
        cases.push_back(c);
    }
    return cases;
}

}  // namespace

int main(int argc, char **argv)
{
    int samples = 41;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        unsigned features;
        if (i + 1 < argc && arg == "--samples") {
            samples = atoi(argv[++i]);
        } else if (i + 1 < argc && arg == "--cpu") {
            if (!sidebyside::PinToCpu(atoi(argv[++i])))
                return 2;
        } else if (i + 1 < argc && arg == "--path" && sidebyside::ParsePath(argv[i + 1], features)) {
            paths.push_back(argv[++i]);
        } else {
            fprintf(stderr, "usage: %s [--samples N] [--cpu N] [--path portable|all|FEATURE,...]...\n", argv[0]);
            return 2;
        }
    }
    if (paths.empty())
        paths = {"all", "avx2,shani", "avx2"};
    if (samples <= 0)
        return 2;
    for (size_t j = 0; j < 4; ++j)
        for (size_t i = 0; i < sizeof in[j]; ++i)
            in[j][i] = static_cast<uint8_t>(i * 7 + j * 31 + 1);
#if ORVALT_HAVE_LIBOQS
    OQS_init();
#else
    printf("liboqs reference build not found at build time: measuring ours alone\n");
#endif
    printf("%-24s %-11s %10s %10s %6s\n", "call", "path", "ours ns", "liboqs ns", "ratio");
    for (const Case &c : Cases()) {
        for (const auto &path : paths) {
            unsigned features = 0;
            sidebyside::ParsePath(path, features);
            const unsigned previous = cpu::LimitFeatures(features);
            const sidebyside::Medians m = sidebyside::Interleave(c.ours, c.theirs, samples);
            cpu::LimitFeatures(previous);
            if (c.theirs)
                printf("%-24s %-11s %10.1f %10.1f %6.2f\n", c.name.c_str(), path.c_str(), m.ours, m.theirs,
                       m.ours / m.theirs);
            else
                printf("%-24s %-11s %10.1f %10s %6s\n", c.name.c_str(), path.c_str(), m.ours, "-", "-");
        }
    }
#if ORVALT_HAVE_LIBOQS
    OQS_destroy();
#endif
    return 0;
}
