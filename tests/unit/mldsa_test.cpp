/*
 * Checks signature verification against one stored vector per ML-DSA parameter set. The untouched
 * vector must verify; the other tests alter a copy of its signature, key or message, or pass a
 * different level, and expect refusal. The fixture pins a CPU path and looks up the vector for its
 * level, while the closing cross-level test runs without a pinned path. The hint tests edit the
 * tail of the signature directly and so depend on its exact byte layout.
 */
#include "cpupaths.h"
#include "pq/pqsig.h"
#include "pq_vectors.h"

#include <gtest/gtest.h>

#include <tuple>
#include <utility>
#include <vector>

namespace mldsa_test {

using Bytes = std::vector<uint8_t>;

// The last two fields describe the hint at the end of a signature: omega index slots of one byte
// each, followed by k running totals. The name selects the test vector and the number is what the
// verifier takes.
struct Level {
    const char *name;
    int level;
    int k;
    int omega;
};

constexpr Level kLevels[] = {{"ML-DSA-44", 44, 4, 80}, {"ML-DSA-65", 65, 6, 55}, {"ML-DSA-87", 87, 8, 75}};

const std::vector<testutil::PqVector> &Vectors()
{
    // Loaded on first use and kept until the program exits, so the fixture can hold a reference
    // into the list instead of copying a vector for each test.
    static const auto vectors = testutil::LoadPqVectors();
    return vectors;
}

bool Verify(int level, const Bytes &msg, const Bytes &sig, const Bytes &pk)
{
    return pq::MlDsaVerify(level, msg.data(), msg.size(), sig.data(), sig.size(), pk.data(), pk.size());
}

// Every case runs on the portable arithmetic, on AVX2, and on everything the
// processor has (AVX-512 for the matrix expansion's hashing).
class MlDsa : public testing::TestWithParam<std::tuple<Level, testutil::CpuPath>> {
protected:
    void SetUp() override { SKIP_UNLESS_CPU_PATH(path_, std::get<1>(GetParam())); }
    static const Level &Param() { return std::get<0>(GetParam()); }
    testutil::ScopedCpuPath path_{std::get<1>(GetParam())};
    const testutil::PqVector &v = testutil::FindPqVector(Vectors(), Param().name);
    int level = Param().level;
};

// The refusals expected elsewhere mean something only while this passes; a verifier that rejected
// everything would satisfy them all.
TEST_P(MlDsa, VectorVerifies)
{
    EXPECT_TRUE(Verify(level, v.message, v.signature, v.public_key));
}

// One flipped bit anywhere breaks the signature: positions spread over the
// challenge, z and hint parts of the signature, and over the key and message.
TEST_P(MlDsa, FlippedBitFails)
{
    // The stride is odd, so i % 8 works through all bit positions: bytes 0, 37 and 74 have bits 0,
    // 5 and 2 flipped. Each round starts from a fresh copy, leaving exactly one bit wrong.
    for (size_t i = 0; i < v.signature.size(); i += 37) {
        Bytes sig = v.signature;
        sig[i] ^= static_cast<uint8_t>(1u << (i % 8));
        EXPECT_FALSE(Verify(level, v.message, sig, v.public_key)) << "signature byte " << i;
    }
    Bytes sig = v.signature;
    // The stride need not land on the final byte, which holds the last running total of the hint.
    sig.back() ^= 0x01;
    EXPECT_FALSE(Verify(level, v.message, sig, v.public_key)) << "last signature byte";
    for (size_t i = 0; i < v.public_key.size(); i += 41) {
        Bytes pk = v.public_key;
        pk[i] ^= static_cast<uint8_t>(0x80u >> (i % 8));
        EXPECT_FALSE(Verify(level, v.message, v.signature, pk)) << "key byte " << i;
    }
    for (size_t i = 0; i < v.message.size(); ++i) {
        Bytes msg = v.message;
        msg[i] ^= 0x10;
        EXPECT_FALSE(Verify(level, msg, v.signature, v.public_key)) << "message byte " << i;
    }
}

TEST_P(MlDsa, WrongLengthsFail)
{
    // Signature and key have one exact size per level, so a single byte too few or too many must
    // be refused.
    Bytes sig = v.signature;
    sig.pop_back();
    EXPECT_FALSE(Verify(level, v.message, sig, v.public_key)) << "truncated signature";
    sig = v.signature;
    sig.push_back(0);
    EXPECT_FALSE(Verify(level, v.message, sig, v.public_key)) << "extended signature";
    Bytes pk = v.public_key;
    pk.pop_back();
    EXPECT_FALSE(Verify(level, v.message, v.signature, pk)) << "short key";
    pk = v.public_key;
    pk.push_back(0);
    EXPECT_FALSE(Verify(level, v.message, v.signature, pk)) << "long key";
    // A message has no fixed length; this one fails because the added zero byte makes it a
    // different message.
    Bytes msg = v.message;
    msg.push_back(0);
    EXPECT_FALSE(Verify(level, msg, v.signature, v.public_key)) << "extended message";

    // Empty and null inputs are refused without being read.
    EXPECT_FALSE(pq::MlDsaVerify(level, nullptr, 0, v.signature.data(), v.signature.size(),
                                 v.public_key.data(), v.public_key.size()));
    EXPECT_FALSE(pq::MlDsaVerify(level, nullptr, 5, v.signature.data(), v.signature.size(),
                                 v.public_key.data(), v.public_key.size()));
    EXPECT_FALSE(pq::MlDsaVerify(level, v.message.data(), v.message.size(), nullptr, 0, v.public_key.data(),
                                 v.public_key.size()));
    EXPECT_FALSE(pq::MlDsaVerify(level, v.message.data(), v.message.size(), v.signature.data(),
                                 v.signature.size(), nullptr, 0));
    EXPECT_FALSE(pq::MlDsaVerify(level, nullptr, 0, nullptr, 0, nullptr, 0));
}

// The hint has exactly one encoding; each of these alternatives names the
// same hint vector (or an impossible one) and must be refused.
TEST_P(MlDsa, NonCanonicalHintFails)
{
    const int k = Param().k, omega = Param().omega;
    // The hint occupies the last omega + k bytes. For level 44 that is 84 bytes: indices at y[0]
    // to y[79] and totals at y[80] to y[83], the last of which counts all the hints.
    const size_t hint_at = v.signature.size() - omega - k;
    const uint8_t *y = v.signature.data() + hint_at;
    const uint8_t total = y[omega + k - 1];
    ASSERT_LE(total, omega);

    // Two indices of one polynomial swapped.
    bool swapped = false;
    // Polynomial i owns the slots from the previous total up to, but not including, its own. With
    // totals 3 and 5, polynomial 0 has slots 0 to 2 and polynomial 1 has slots 3 and 4. The loop
    // header must take the new start before it increments i, or it would read the next
    // polynomial's total.
    for (int i = 0, start = 0; i < k && !swapped; start = y[omega + i], ++i) {
        if (y[omega + i] - start >= 2) {
            Bytes sig = v.signature;
            // Indices within a polynomial must strictly increase, so exchanging two neighbours
            // names the same set in a forbidden order.
            std::swap(sig[hint_at + start], sig[hint_at + start + 1]);
            EXPECT_FALSE(Verify(level, v.message, sig, v.public_key)) << "swapped indices";
            // A repeated index, too.
            sig = v.signature;
            sig[hint_at + start + 1] = sig[hint_at + start];
            EXPECT_FALSE(Verify(level, v.message, sig, v.public_key)) << "repeated index";
            swapped = true;
        }
    }
    // Without this check the test would pass silently on a vector that gave the loop nothing to
    // alter.
    EXPECT_TRUE(swapped) << "no polynomial with two hints in the vector";

    // A non-zero byte in the unused index space.
    ASSERT_LT(total, omega) << "the vector uses every hint slot";
    Bytes sig = v.signature;
    // The last index slot is unused because total is below omega, and unused slots have to be
    // zero.
    sig[hint_at + omega - 1] = 1;
    EXPECT_FALSE(Verify(level, v.message, sig, v.public_key)) << "padding";

    // Running totals that fall back or pass omega.
    sig = v.signature;
    sig[hint_at + omega + k - 1] = static_cast<uint8_t>(omega + 1);
    EXPECT_FALSE(Verify(level, v.message, sig, v.public_key)) << "total above omega";
    // Makes the second total one less than the first, such as 3 and 2. A first total of 0 is left
    // out because subtracting 1 would wrap to 255, which is no longer a falling total.
    if (y[omega] > 0) {
        sig = v.signature;
        sig[hint_at + omega + 1] = static_cast<uint8_t>(y[omega] - 1);
        EXPECT_FALSE(Verify(level, v.message, sig, v.public_key)) << "falling total";
    }
}

TEST_P(MlDsa, OtherParameterSetsFail)
{
    // Mixes the other real levels with numbers that name none; both kinds must return false.
    for (int other : {0, 2, 44, 65, 87, 128}) {
        if (other != level) {
            EXPECT_FALSE(Verify(other, v.message, v.signature, v.public_key)) << "level " << other;
        }
    }
    for (unsigned logn : {9u, 10u})
        EXPECT_FALSE(pq::FalconVerify(logn, v.message.data(), v.message.size(), v.signature.data(),
                                      v.signature.size(), v.public_key.data(), v.public_key.size()));
}

// Three levels times three paths give nine instances of each test, named by the level number, an
// underscore and the path name.
INSTANTIATE_TEST_SUITE_P(Levels, MlDsa,
                         testing::Combine(testing::ValuesIn(kLevels),
                                          testing::Values(testutil::kPortablePath, testutil::kAvx2Path,
                                                          testutil::kAllPaths)),
                         [](const auto &p) {
                             return std::to_string(std::get<0>(p.param).level) + "_" +
                                    testutil::CpuPathName(std::get<1>(p.param));
                         });

// A signature of one level, cut or padded to another level's lengths, with
// the other level's key: decoding must stay inside the buffers.
TEST(MlDsaCross, ForeignSignaturesAtOtherLengthsFail)
{
    for (const auto &from : kLevels) {
        const auto &a = testutil::FindPqVector(Vectors(), from.name);
        for (const auto &to : kLevels) {
            if (from.level == to.level)
                continue;
            const auto &b = testutil::FindPqVector(Vectors(), to.name);
            Bytes sig = a.signature;
            // Matching the target level's length gets the signature past a plain size check, so
            // the refusal has to come from its contents. Growing it appends zeros and shrinking it
            // drops the tail, so the target level finds its fields at offsets where the source
            // level stored something else.
            sig.resize(b.signature.size(), 0);
            EXPECT_FALSE(Verify(to.level, a.message, sig, b.public_key)) << from.name << " as " << to.name;
        }
    }
}

}  // namespace mldsa_test
