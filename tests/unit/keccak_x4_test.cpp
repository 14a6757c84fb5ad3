#include "cpupaths.h"
#include "pq/keccak.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace keccak_x4_test {

// Distinct, irregular lanes for each of the four states.
struct Lanes {
    alignas(32) uint64_t lanes[100];
};

Lanes Pattern()
{
    Lanes s;
    uint64_t x = 0x0123456789abcdefULL;
    for (auto &lane : s.lanes) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        lane = x;
    }
    return s;
}

class KeccakX4 : public testing::TestWithParam<testutil::CpuPath> {
protected:
    void SetUp() override { SKIP_UNLESS_CPU_PATH(path_, GetParam()); }
    testutil::ScopedCpuPath path_{GetParam()};
};

// Both instruction-set variants give, lane for lane, what the one-way
// permutation gives on each state, also when applied repeatedly.
TEST_P(KeccakX4, MatchesOneWayPermutation)
{
    for (auto permute : {pq::KeccakF1600x4, pq::KeccakF1600x4Portable}) {
        Lanes s = Pattern();
        uint64_t one[4][25];
        for (int j = 0; j < 4; ++j)
            for (int i = 0; i < 25; ++i)
                one[j][i] = s.lanes[4 * i + j];
        for (int rep = 0; rep < 3; ++rep) {
            permute(s.lanes);
            for (int j = 0; j < 4; ++j) {
                pq::KeccakF1600(one[j]);
                for (int i = 0; i < 25; ++i)
                    ASSERT_EQ(s.lanes[4 * i + j], one[j][i]) << "state " << j << " lane " << i << " rep " << rep;
            }
        }
    }
}

// Every input length up to the rate boundary (where the padding bytes meet)
// and beyond it, where the one-way sponge takes over; outputs of whole and
// partial words, which end exactly where asked (the bytes behind them stay).
TEST_P(KeccakX4, Shake256MatchesOneWay)
{
    std::vector<uint8_t> data(300);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 31 + 7);
    constexpr uint8_t kUntouched = 0xA5;
    for (size_t in_len = 0; in_len <= 140; ++in_len) {
        for (size_t out_len : {size_t(0), size_t(1), size_t(16), size_t(20), size_t(32), size_t(135), size_t(200)}) {
            uint8_t got[4][208], want[200];
            memset(got, kUntouched, sizeof got);
            uint8_t *outs[4] = {got[0], got[1], got[2], got[3]};
            const uint8_t *ins[4] = {data.data(), data.data() + 1, data.data() + 50, data.data() + 150};
            pq::Shake256x4Short(outs, out_len, ins, in_len);
            for (int j = 0; j < 4; ++j) {
                pq::Shake256Digest(want, out_len, ins[j], in_len);
                ASSERT_EQ(memcmp(got[j], want, out_len), 0) << "in " << in_len << " out " << out_len << " lane " << j;
                for (size_t i = out_len; i < sizeof got[j]; ++i)
                    ASSERT_EQ(got[j][i], kUntouched) << "in " << in_len << " out " << out_len << " lane " << j;
            }
        }
    }
}

// The four-way permutation with a one-way one beside it gives what each
// gives alone.
TEST_P(KeccakX4, FourAndOneMatchSeparatePermutations)
{
    Lanes four = Pattern(), want = four;
    uint64_t one[25], one_want[25];
    for (int i = 0; i < 25; ++i)
        one[i] = one_want[i] = four.lanes[4 * i] * 3 + uint64_t(i);
    for (int rep = 0; rep < 3; ++rep) {
        pq::KeccakF1600x4And1(four.lanes, one);
        pq::KeccakF1600x4(want.lanes);
        pq::KeccakF1600(one_want);
        ASSERT_EQ(memcmp(four.lanes, want.lanes, sizeof four.lanes), 0) << "rep " << rep;
        ASSERT_EQ(memcmp(one, one_want, sizeof one), 0) << "rep " << rep;
    }
}

// A SHAKE256 taken a block at a time over two inputs is the one-shot hash of
// their concatenation: either input empty, the split inside a block or on
// its edge, a last block that is padding alone. Its blocks are permuted
// beside a four-way SHAKE128 whose outputs stay those of the one-way one,
// and what is left after it runs alone.
TEST_P(KeccakX4, Shake256StepsRideBesideFourWay)
{
    std::vector<uint8_t> data(600);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 13 + 5);
    struct Beside final : pq::KeccakBeside {
        pq::Shake256Steps hash;
        int taken = 0;
        uint64_t *Next() override
        {
            uint64_t *s = hash.Next();
            taken += s != nullptr;
            return s;
        }
    };
    const size_t r = pq::Shake256Steps::kRate;
    const std::pair<size_t, size_t> splits[] = {{0, 0},     {0, 100}, {100, 0},       {64, 72},      {r, 0},
                                                {r - 1, 1}, {r, r},   {2 * r + 5, 7}, {64, 500 - 64}};
    for (auto [a_len, b_len] : splits) {
        Beside beside;
        beside.hash.Start(data.data(), a_len, data.data() + 3, b_len);
        const uint8_t *seeds[4] = {data.data(), data.data() + 1, data.data() + 2, data.data() + 3};
        uint8_t block[4][pq::Shake128x4::kRate];
        uint8_t *outs[4] = {block[0], block[1], block[2], block[3]};
        pq::Shake128x4 xof;
        xof.Carry(&beside);
        xof.Absorb(seeds, 34);
        xof.SqueezeBlocks(outs, 1);
        xof.SqueezeBlocks(outs, 1);  // two permutations in all
        for (int j = 0; j < 4; ++j) {
            uint8_t want[2 * pq::Shake128x4::kRate];
            pq::Shake128Digest(want, sizeof want, seeds[j], 34);
            ASSERT_EQ(memcmp(block[j], want + pq::Shake128x4::kRate, sizeof block[j]), 0) << "lane " << j;
        }
        const size_t blocks = (a_len + b_len) / r + 1;
        EXPECT_EQ(beside.taken, int(std::min<size_t>(blocks, 2))) << a_len << " + " << b_len;
        beside.hash.Finish();
        std::vector<uint8_t> joined(data.begin(), data.begin() + a_len);
        joined.insert(joined.end(), data.begin() + 3, data.begin() + 3 + b_len);
        uint8_t got[r], want[r];
        beside.hash.Read(got, r);
        pq::Shake256Digest(want, r, joined.data(), joined.size());
        EXPECT_EQ(memcmp(got, want, r), 0) << a_len << " + " << b_len;
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, KeccakX4,
                         testing::Values(testutil::kPortablePath, testutil::kAvx2Path, testutil::kAvx512Path),
                         [](const auto &p) { return testutil::CpuPathName(p.param); });

}  // namespace keccak_x4_test
