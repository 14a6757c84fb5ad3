// SHA-512 from a midstate, one lane and four lanes, on each path.
#include "cpupaths.h"
#include "mbedtls_compat.h"
#include "pq/sha512.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace pq_sha512_test {

// Ties SHA-512 compression to an outside reference, then ties the four-lane form to the one-lane
// form. Each test runs once per CPU path, which the fixture selects through its scoped member and
// skips in SetUp when it can't be used. The second test rests on the first, since there the
// one-lane result is the expected value.
class Sha512Lanes : public testing::TestWithParam<testutil::CpuPath> {
protected:
    void SetUp() override { SKIP_UNLESS_CPU_PATH(path_, GetParam()); }
    testutil::ScopedCpuPath path_{GetParam()};
};

// The initial state and the one-lane compression give SHA-512 itself: a
// padded one-block message against Mbed TLS's whole-message SHA-512.
TEST_P(Sha512Lanes, OneBlockFromInitialStateIsSha512)
{
    // 111 is the longest message that still fits one block: 111 bytes, the 0x80 marker and a
    // 16-byte length make 128.
    for (size_t len : {size_t(0), size_t(3), size_t(111)}) {
        uint8_t block[128] = {};
        for (size_t i = 0; i < len; ++i)
            block[i] = static_cast<uint8_t>('a' + i % 26);
        uint8_t want[64];
        compat::Sha512(block, len, want);
        block[len] = 0x80;
        // The bit count is big-endian: 111 bytes are 888 bits, 0x0378, so these two bytes become
        // 0x03 and 0x78.
        block[126] = static_cast<uint8_t>((len * 8) >> 8);
        block[127] = static_cast<uint8_t>(len * 8);
        uint64_t state[8];
        memcpy(state, pq::kSha512InitialState, sizeof state);
        pq::Sha512Compress(state, block, 1);
        for (int i = 0; i < 8; ++i)
            for (int k = 0; k < 8; ++k)
                ASSERT_EQ(static_cast<uint8_t>(state[i] >> (56 - 8 * k)), want[8 * i + k]) << len << " bytes";
    }
}

// Each of the four lanes gives what the one-lane compression gives.
TEST_P(Sha512Lanes, FourLanesMatchOneLane)
{
    std::mt19937_64 rng(3);
    for (int round = 0; round < 50; ++round) {
        uint64_t start[8];
        for (auto &w : start)
            w = rng();
        uint8_t blocks[4][128];
        for (auto &b : blocks)
            for (auto &c : b)
                c = static_cast<uint8_t>(rng());
        // Lanes are out of block order, and the last one usually repeats another lane's pointer;
        // in round 0 both lanes 1 and 3 read blocks[0].
        const uint8_t *lanes[4] = {blocks[2], blocks[0], blocks[3], blocks[round % 4]};
        uint8_t digests[4][64];
        pq::Sha512CompressX4(start, lanes, digests);
        for (int j = 0; j < 4; ++j) {
            uint64_t state[8];
            memcpy(state, start, sizeof state);
            pq::Sha512Compress(state, lanes[j], 1);
            for (int i = 0; i < 8; ++i)
                for (int k = 0; k < 8; ++k)
                    ASSERT_EQ(digests[j][8 * i + k], static_cast<uint8_t>(state[i] >> (56 - 8 * k)))
                        << "round " << round << " lane " << j << " word " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, Sha512Lanes,
                         testing::Values(testutil::kPortablePath, testutil::kAvx2Path, testutil::kAvx512Path),
                         [](const auto &p) { return testutil::CpuPathName(p.param); });

}  // namespace pq_sha512_test
