#include "cpupaths.h"
#include "pq/keccak.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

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

INSTANTIATE_TEST_SUITE_P(Paths, KeccakX4,
                         testing::Values(testutil::kPortablePath, testutil::kAvx2Path, testutil::kAvx512Path),
                         [](const auto &p) { return testutil::CpuPathName(p.param); });

}  // namespace
