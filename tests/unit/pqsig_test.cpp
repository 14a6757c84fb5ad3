// The name table: every shared vector verifies through its liboqs name, and
// nothing verifies under another name.
#include "cpupaths.h"
#include "pq/pqsig.h"
#include "pq_vectors.h"

#include <gtest/gtest.h>

namespace pqsig_test {

// Drives the signature verifiers through their name table: a name gives an algorithm handle, and
// the handle gives lengths, its name and a verdict. The first test covers names and null handles
// that must be refused. The second, run on each CPU path by the fixture, takes the shared vectors
// and checks that each verifies under its own name, fails after one flipped bit, and fails under
// the names of the other vectors.
TEST(PqSig, UnknownNamesAreRefused)
{
    for (const char *name : {"", "ML-DSA-33", "ml-dsa-44", "SPHINCS+-SHA2-128s", "Falcon-256", "Dilithium2"})
        EXPECT_EQ(pq::PqSigNew(name), nullptr) << name;
    EXPECT_EQ(pq::PqSigNew(nullptr), nullptr);
    EXPECT_EQ(pq::PqSigVerify(nullptr, nullptr, 0, nullptr, 0, nullptr, 0), 0);
}

// On every code path of the verifiers.
class PqSigPath : public testing::TestWithParam<testutil::CpuPath> {
protected:
    void SetUp() override { SKIP_UNLESS_CPU_PATH(path_, GetParam()); }
    testutil::ScopedCpuPath path_{GetParam()};
};

TEST_P(PqSigPath, EveryVectorVerifiesByNameOnly)
{
    const auto &vectors = testutil::PqVerifyVectors();
    // Pinning the count keeps a shortened or empty vector list from passing with fewer checks.
    ASSERT_EQ(vectors.size(), 17u);
    for (const auto &v : vectors) {
        const pq::PqSigAlgorithm *alg = pq::PqSigNew(v.algorithm.c_str());
        ASSERT_NE(alg, nullptr) << v.algorithm;
        EXPECT_STREQ(pq::PqSigName(alg), v.algorithm.c_str());
        EXPECT_EQ(pq::PqSigPublicKeyLength(alg), v.public_key.size()) << v.algorithm;
        EXPECT_LE(v.signature.size(), pq::PqSigMaxSignatureLength(alg)) << v.algorithm;
        EXPECT_EQ(pq::PqSigVerify(alg, v.message.data(), v.message.size(), v.signature.data(), v.signature.size(),
                                  v.public_key.data(), v.public_key.size()),
                  1)
            << v.algorithm;
        auto sig = v.signature;
        // One bit changes in the middle and the length stays the same, so a length check alone
        // can't explain the refusal.
        sig[sig.size() / 2] ^= 0x10;
        EXPECT_EQ(pq::PqSigVerify(alg, v.message.data(), v.message.size(), sig.data(), sig.size(),
                                  v.public_key.data(), v.public_key.size()),
                  0)
            << v.algorithm;
        for (const auto &other : vectors) {
            // Vectors are told apart by algorithm name, so two vectors sharing a name would not be
            // tried against each other.
            if (other.algorithm == v.algorithm)
                continue;
            const pq::PqSigAlgorithm *o = pq::PqSigNew(other.algorithm.c_str());
            EXPECT_EQ(pq::PqSigVerify(o, v.message.data(), v.message.size(), v.signature.data(), v.signature.size(),
                                      v.public_key.data(), v.public_key.size()),
                      0)
                << v.algorithm << " under " << other.algorithm;
        }
        pq::PqSigFree(alg);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, PqSigPath,
                         testing::Values(testutil::kPortablePath, testutil::kShaNiPath, testutil::kAvx2Path,
                                         testutil::kNoAvx512Path, testutil::kAvx512Path, testutil::kAllPaths),
                         [](const auto &p) { return testutil::CpuPathName(p.param); });

}  // namespace pqsig_test
