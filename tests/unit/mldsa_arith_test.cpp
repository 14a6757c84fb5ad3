// The ML-DSA polynomial arithmetic: the AVX2 code gives the portable code's
// coefficients bit for bit, on random inputs across each operation's whole
// input range and on the boundaries of the hint decomposition.
#include "cpupaths.h"
#include "pq/mldsa_internal.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

namespace mldsa_arith_test {

using pq::mldsa::kN;
using pq::mldsa::kQ;
using pq::mldsa::Poly;

class MlDsaArithmetic : public testing::Test {
protected:
    void SetUp() override
    {
        if (!(cpu::DetectedFeatures() & cpu::kAvx2))
            GTEST_SKIP() << "this processor lacks AVX2";
    }

    // Runs `op` on the portable path and on AVX2 and returns both results.
    template <class T>
    static std::pair<T, T> BothPaths(const std::function<T()> &op)
    {
        T portable, avx2;
        {
            testutil::ScopedCpuPath path(testutil::kPortablePath);
            portable = op();
        }
        {
            testutil::ScopedCpuPath path(testutil::kAvx2Path);
            avx2 = op();
        }
        return {portable, avx2};
    }

    Poly Random(int32_t bound)  // coefficients in (-bound, bound)
    {
        std::uniform_int_distribution<int32_t> dist(-bound + 1, bound - 1);
        Poly p;
        for (auto &c : p)
            c = dist(rng_);
        return p;
    }

    std::mt19937 rng_{20240817};
};

TEST_F(MlDsaArithmetic, TransformsMatch)
{
    for (int round = 0; round < 200; ++round) {
        // Forward: inputs below q in magnitude (the extremes included).
        Poly in = Random(kQ);
        if (round == 0)
            in.fill(kQ - 1);
        if (round == 1)
            in.fill(-(kQ - 1));
        auto fwd = BothPaths<Poly>([&] {
            Poly p = in;
            pq::mldsa::Ntt(p);
            return p;
        });
        ASSERT_EQ(fwd.first, fwd.second) << "forward, round " << round;

        // Inverse: inputs below 0.75q in magnitude.
        Poly inv_in = Random(kQ / 4 * 3);
        if (round == 2)
            inv_in.fill(kQ / 4 * 3 - 1);
        auto inv = BothPaths<Poly>([&] {
            Poly p = inv_in;
            pq::mldsa::InvNtt(p);
            return p;
        });
        ASSERT_EQ(inv.first, inv.second) << "inverse, round " << round;
        for (int32_t c : inv.first)
            ASSERT_LT(c < 0 ? -c : c, kQ);
    }

    // A round trip through both gives back the input times the Montgomery
    // factor 2^32 (the inverse takes away one more than the forward adds).
    Poly x = Random(kQ);
    auto round_trip = BothPaths<Poly>([&] {
        Poly p = x;
        pq::mldsa::Ntt(p);
        pq::mldsa::ReducePoly(p);
        pq::mldsa::InvNtt(p);
        return p;
    });
    EXPECT_EQ(round_trip.first, round_trip.second);
    const int64_t r = (int64_t{1} << 32) % kQ;
    for (int i = 0; i < kN; ++i)
        ASSERT_EQ(((round_trip.first[i] - x[i] * r) % kQ + kQ) % kQ, 0) << i;
}

TEST_F(MlDsaArithmetic, PointwiseAndReductionMatch)
{
    for (int round = 0; round < 200; ++round) {
        // Products of transform outputs (below 9q) stay below q * 2^31.
        const Poly a = Random(9 * kQ), b = Random(9 * kQ), acc0 = Random(4 * kQ);
        auto neg = BothPaths<Poly>([&] {
            Poly acc = acc0;
            pq::mldsa::NegMontMul(acc, a, b);
            return acc;
        });
        ASSERT_EQ(neg.first, neg.second) << round;
        auto add = BothPaths<Poly>([&] {
            Poly acc = acc0;
            pq::mldsa::MontMulAdd(acc, a, b);
            return acc;
        });
        ASSERT_EQ(add.first, add.second) << round;
        const Poly big = Random((1 << 30) + (1 << 29));  // up to 2^31 - 2^22 and beyond half of it
        auto red = BothPaths<Poly>([&] {
            Poly p = big;
            pq::mldsa::ReducePoly(p);
            return p;
        });
        ASSERT_EQ(red.first, red.second) << round;
    }
}

// Every value within a few steps of the decomposition's boundaries (each
// multiple of gamma2, both ends of [0, q), and their negative
// representatives), with and without the hint, then random ones.
TEST_F(MlDsaArithmetic, HintAndPackMatch)
{
    for (int32_t gamma2 : {pq::mldsa::kGamma2Narrow, pq::mldsa::kGamma2Wide}) {
        std::vector<int32_t> values;
        for (int64_t m = 0; m * gamma2 <= kQ + 3; ++m)
            for (int d = -3; d <= 3; ++d)
                values.push_back(static_cast<int32_t>(m * gamma2 + d));
        for (int d = 0; d < 4; ++d) {
            values.push_back(d);
            values.push_back(kQ - 1 - d);
        }
        std::uniform_int_distribution<int32_t> dist(0, kQ - 1);
        for (int i = 0; i < 20000; ++i)
            values.push_back(dist(rng_));
        std::vector<int32_t> inputs;
        for (int32_t v : values) {
            if (v < 0 || v >= kQ)
                continue;
            inputs.push_back(v);
            if (v > 0)
                inputs.push_back(v - kQ);  // the same residue, negative
        }
        const size_t bytes = gamma2 == pq::mldsa::kGamma2Narrow ? kN * 6 / 8 : kN * 4 / 8;
        for (size_t start = 0; start < inputs.size(); start += kN) {
            for (uint8_t hint_pattern : {0, 1, 2}) {
                Poly w;
                std::array<uint8_t, kN> h;
                for (int i = 0; i < kN; ++i) {
                    w[i] = inputs[(start + i) % inputs.size()];
                    h[i] = hint_pattern == 2 ? static_cast<uint8_t>(i & 1) : hint_pattern;
                }
                auto packed = BothPaths<std::vector<uint8_t>>([&] {
                    std::vector<uint8_t> out(bytes);
                    pq::mldsa::HintAndPackW1(out.data(), w, h, gamma2);
                    return out;
                });
                ASSERT_EQ(packed.first, packed.second) << "gamma2 " << gamma2 << " at " << start;
            }
        }
    }
}

// Buffers of every length up to two of the sampler's steps past a whole
// step, started at counts where the eight-lane steps give way to single
// ones, with many rejected candidates (values of q and above).
TEST_F(MlDsaArithmetic, RejectSamplingMatches)
{
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 300; ++round) {
        std::vector<uint8_t> buf(3 * (round % 120));
        for (auto &b : buf)
            b = static_cast<uint8_t>(byte(rng_));
        // Force runs of candidates at and above q: 0x7FE001 = q, high bit ignored.
        for (size_t i = 0; i + 3 <= buf.size(); i += 3) {
            if (byte(rng_) < 80) {
                buf[i] = 0x01;
                buf[i + 1] = 0xE0;
                buf[i + 2] = static_cast<uint8_t>(0x7F | (byte(rng_) & 0x80));
                if (byte(rng_) < 128)
                    buf[i] = 0x00;  // q - 1: accepted
            }
        }
        const int start = std::vector<int>{0, 1, 200, 240, 247, 248, 249, 255, 256}[round % 9];
        Poly base = Random(kQ);
        auto sampled = BothPaths<std::pair<int, Poly>>([&] {
            Poly a = base;
            const int ctr = pq::mldsa::RejectSample(a, start, buf.data(), buf.size());
            return std::make_pair(ctr, a);
        });
        ASSERT_EQ(sampled.first.first, sampled.second.first) << "round " << round;
        ASSERT_EQ(sampled.first.second, sampled.second.second) << "round " << round;
    }
}

}  // namespace mldsa_arith_test
