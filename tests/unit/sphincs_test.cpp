#include "cpupaths.h"
#include "pq/pqsig.h"
#include "pq_vectors.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace sphincs_test {

// The SPHINCS+ parameter sets by `variant`.
const char *const kNames[12] = {
    "SPHINCS+-SHA2-128s-simple", "SPHINCS+-SHAKE-128s-simple", "SPHINCS+-SHA2-128f-simple",
    "SPHINCS+-SHAKE-128f-simple", "SPHINCS+-SHA2-192s-simple", "SPHINCS+-SHAKE-192s-simple",
    "SPHINCS+-SHA2-192f-simple", "SPHINCS+-SHAKE-192f-simple", "SPHINCS+-SHA2-256s-simple",
    "SPHINCS+-SHAKE-256s-simple", "SPHINCS+-SHA2-256f-simple", "SPHINCS+-SHAKE-256f-simple",
};

const testutil::PqVector &VectorFor(int variant)
{
    for (const auto &v : testutil::PqVerifyVectors())
        if (v.algorithm == kNames[variant])
            return v;
    throw std::runtime_error(std::string("no vector for ") + kNames[variant]);
}

bool Verify(int variant, const std::vector<uint8_t> &msg, const std::vector<uint8_t> &sig,
            const std::vector<uint8_t> &pk)
{
    return pq::SphincsVerify(variant, msg.data(), msg.size(), sig.data(), sig.size(), pk.data(), pk.size());
}

// Every case runs on each hashing path: portable, the SHA extensions for
// single calls, AVX2 or AVX-512 lanes for the batches, the SHA extensions
// with AVX2 (no AVX-512), and all together.
class SphincsVector : public testing::TestWithParam<std::tuple<int, testutil::CpuPath>> {
protected:
    void SetUp() override { SKIP_UNLESS_CPU_PATH(path_, std::get<1>(GetParam())); }
    static int Variant() { return std::get<0>(GetParam()); }
    testutil::ScopedCpuPath path_{std::get<1>(GetParam())};
};

TEST_P(SphincsVector, ValidSignatureVerifies)
{
    const auto &v = VectorFor(Variant());
    EXPECT_EQ(v.parameter_set, Variant() + 4);
    EXPECT_TRUE(Verify(Variant(), v.message, v.signature, v.public_key));
}

// Every part of the signature feeds the recomputed root: the randomiser, the
// FORS trees, each WOTS+ signature and authentication path of the hypertree,
// up to the last byte.
TEST_P(SphincsVector, FlippedSignatureBitFails)
{
    const auto &v = VectorFor(Variant());
    const size_t len = v.signature.size();
    for (size_t pos : {size_t(0), size_t(17), len / 7, len / 3, len / 2, len - 100, len - 1}) {
        for (uint8_t bit : {uint8_t(0x01), uint8_t(0x80)}) {
            auto sig = v.signature;
            sig[pos] ^= bit;
            EXPECT_FALSE(Verify(Variant(), v.message, sig, v.public_key)) << "byte " << pos;
        }
    }
}

TEST_P(SphincsVector, FlippedMessageOrKeyBitFails)
{
    const auto &v = VectorFor(Variant());
    for (size_t pos : {size_t(0), v.message.size() - 1}) {
        auto msg = v.message;
        msg[pos] ^= 0x04;
        EXPECT_FALSE(Verify(Variant(), msg, v.signature, v.public_key)) << "message byte " << pos;
    }
    // Both halves of the key: PK.seed and PK.root.
    for (size_t pos : {size_t(0), v.public_key.size() / 2 - 1, v.public_key.size() / 2, v.public_key.size() - 1}) {
        auto pk = v.public_key;
        pk[pos] ^= 0x10;
        EXPECT_FALSE(Verify(Variant(), v.message, v.signature, pk)) << "key byte " << pos;
    }
    auto longer = v.message;
    longer.push_back(0);
    EXPECT_FALSE(Verify(Variant(), longer, v.signature, v.public_key));
    EXPECT_FALSE(Verify(Variant(), {}, v.signature, v.public_key));
}

TEST_P(SphincsVector, WrongLengthsFail)
{
    const auto &v = VectorFor(Variant());
    auto sig = v.signature;
    sig.pop_back();
    EXPECT_FALSE(Verify(Variant(), v.message, sig, v.public_key));
    sig = v.signature;
    sig.push_back(0);
    EXPECT_FALSE(Verify(Variant(), v.message, sig, v.public_key));
    EXPECT_FALSE(Verify(Variant(), v.message, {}, v.public_key));

    auto pk = v.public_key;
    pk.pop_back();
    EXPECT_FALSE(Verify(Variant(), v.message, v.signature, pk));
    pk = v.public_key;
    pk.push_back(0);
    EXPECT_FALSE(Verify(Variant(), v.message, v.signature, pk));
    EXPECT_FALSE(Verify(Variant(), v.message, v.signature, {}));

    // Null buffers: only a null message of length 0 is an acceptable input,
    // and it is simply another message.
    const auto &m = v.message;
    EXPECT_FALSE(pq::SphincsVerify(Variant(), m.data(), m.size(), nullptr, v.signature.size(),
                                   v.public_key.data(), v.public_key.size()));
    EXPECT_FALSE(pq::SphincsVerify(Variant(), m.data(), m.size(), v.signature.data(), v.signature.size(),
                                   nullptr, v.public_key.size()));
    EXPECT_FALSE(pq::SphincsVerify(Variant(), nullptr, m.size(), v.signature.data(), v.signature.size(),
                                   v.public_key.data(), v.public_key.size()));
    EXPECT_FALSE(pq::SphincsVerify(Variant(), nullptr, 0, v.signature.data(), v.signature.size(),
                                   v.public_key.data(), v.public_key.size()));
}

// Under every other parameter set the vector fails, including the set of the
// same sizes with the other hash family.
TEST_P(SphincsVector, OtherParameterSetFails)
{
    const auto &v = VectorFor(Variant());
    for (int other = 0; other < 12; ++other) {
        if (other == Variant())
            continue;
        EXPECT_FALSE(Verify(other, v.message, v.signature, v.public_key)) << kNames[other];
    }
}

INSTANTIATE_TEST_SUITE_P(All, SphincsVector,
                         testing::Combine(testing::Range(0, 12),
                                          testing::Values(testutil::kPortablePath, testutil::kShaNiPath,
                                                          testutil::kAvx2Path, testutil::kNoAvx512Path,
                                                          testutil::kAvx512Path, testutil::kAllPaths)),
                         [](const auto &param) {
                             std::string name = kNames[std::get<0>(param.param)] + 9;  // drop "SPHINCS+-"
                             for (char &c : name)
                                 if (c == '-')
                                     c = '_';
                             return name + "_" + testutil::CpuPathName(std::get<1>(param.param));
                         });

TEST(Sphincs, UnknownVariantFails)
{
    const auto &v = VectorFor(0);
    for (int variant : {-1, 12, 1000})
        EXPECT_FALSE(Verify(variant, v.message, v.signature, v.public_key));
}

}  // namespace sphincs_test
