/*
 * Tests Falcon signature verification at degrees 512 and 1024 against stored vectors, and the s2
 * decoder by itself. The parameterised fixture picks a vector and a CPU path; its tests verify the
 * vector as it is, then damage, cut, extend or re-encode its parts and expect a refusal. Compress
 * is an encoder written for the tests, so it can also build forms the decoder has to reject, while
 * Decompress wraps the decoder under test. The key coefficient helpers read and change single
 * 14-bit fields of the public key.
 */
#include "cpupaths.h"
#include "pq/falcon_internal.h"
#include "pq/pqsig.h"
#include "pq_vectors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <tuple>
#include <vector>

namespace falcon_test {

using Bytes = std::vector<uint8_t>;
constexpr size_t kS2At = 41;  // header byte and nonce

struct Degree {
    const char *name;
    unsigned logn;
};

constexpr Degree kDegrees[] = {{"Falcon-512", 9}, {"Falcon-1024", 10}};

// Loads the vectors on first use and keeps them until the program ends, so the reference each
// fixture holds into this list stays valid.
const std::vector<testutil::PqVector> &Vectors()
{
    static const auto vectors = testutil::LoadPqVectors();
    return vectors;
}

bool Verify(unsigned logn, const Bytes &msg, const Bytes &sig, const Bytes &pk)
{
    return pq::FalconVerify(logn, msg.data(), msg.size(), sig.data(), sig.size(), pk.data(), pk.size());
}

// The compression of the signature format, written out bit by bit: sign,
// seven low bits, the high part in unary, zero padding. `minus_zero` marks
// coefficients whose zero gets the (forbidden) negative sign.
Bytes Compress(const std::vector<int> &s, const std::vector<bool> &minus_zero = {})
{
    std::vector<bool> bits;
    for (size_t i = 0; i < s.size(); ++i) {
        // Example: -300 has magnitude 2 * 128 + 44, so it becomes sign 1, low bits 0101100, two
        // zeros and a closing one, 11 bits in all.
        const unsigned m = static_cast<unsigned>(std::abs(s[i]));
        bits.push_back(s[i] < 0 || (i < minus_zero.size() && minus_zero[i]));
        for (int b = 6; b >= 0; --b)
            bits.push_back((m >> b) & 1);
        for (unsigned k = 0; k < (m >> 7); ++k)
            bits.push_back(false);
        // This one ends the unary run, so the last bit written for a coefficient is set. Whatever
        // follows the final one is padding.
        bits.push_back(true);
    }
    Bytes out((bits.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits.size(); ++i)
        if (bits[i])
            out[i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8));
    return out;
}

// Returns the decoder's verdict and fills out only on success; on a refusal the caller's vector
// keeps its old content. The buffer holds 2^logn coefficients, so logn must be a valid shift count
// here.
bool Decompress(unsigned logn, const Bytes &in, std::vector<int> *out = nullptr)
{
    std::vector<int16_t> s(size_t{1} << logn);
    if (!pq::falcon::DecompressS2(s.data(), logn, in.data(), in.size()))
        return false;
    if (out)
        out->assign(s.begin(), s.end());
    return true;
}

// Coefficient i of the key's h: 14-bit big-endian fields after the header.
unsigned KeyCoefficient(const Bytes &pk, size_t i)
{
    unsigned v = 0;
    // Fields cross byte borders: coefficient 1 covers bits 14 to 27, which are the low two bits of
    // pk[2], all of pk[3] and the high four of pk[4].
    for (size_t b = 14 * i; b < 14 * i + 14; ++b)
        v = (v << 1) | ((pk[1 + b / 8] >> (7 - b % 8)) & 1);
    return v;
}

void SetKeyCoefficient(Bytes &pk, size_t i, unsigned v)
{
    for (size_t b = 14 * i; b < 14 * i + 14; ++b) {
        const uint8_t mask = static_cast<uint8_t>(0x80u >> (b % 8));
        // The first bit of the field takes bit 13 of v and the last takes bit 0. Values from 16384
        // up would lose their high bits without notice.
        if ((v >> (14 * i + 13 - b)) & 1)
            pk[1 + b / 8] |= mask;
        else
            pk[1 + b / 8] &= static_cast<uint8_t>(~mask);
    }
}

// The vector cases run on the portable hashing and on whatever the
// processor has (the one-way permutation with BMI).
class Falcon : public testing::TestWithParam<std::tuple<Degree, testutil::CpuPath>> {
protected:
    void SetUp() override { SKIP_UNLESS_CPU_PATH(path_, std::get<1>(GetParam())); }
    testutil::ScopedCpuPath path_{std::get<1>(GetParam())};
    const testutil::PqVector &v = testutil::FindPqVector(Vectors(), std::get<0>(GetParam()).name);
    unsigned logn = std::get<0>(GetParam()).logn;
    // Computed from logn, so it has to stay declared after it: members are initialised in the
    // order of declaration.
    size_t n = size_t{1} << logn;

    Bytes Encoded() const { return Bytes(v.signature.begin() + kS2At, v.signature.end()); }
    // Keeps the vector's header and nonce and swaps only the s2 part, so a refusal can be put down
    // to the new encoding.
    Bytes WithS2(const Bytes &s2) const
    {
        Bytes sig(v.signature.begin(), v.signature.begin() + kS2At);
        sig.insert(sig.end(), s2.begin(), s2.end());
        return sig;
    }
};

TEST_P(Falcon, VectorVerifies)
{
    EXPECT_TRUE(Verify(logn, v.message, v.signature, v.public_key));
    // The decoded s2 encodes back to the same bytes.
    std::vector<int> s2;
    ASSERT_TRUE(Decompress(logn, Encoded(), &s2));
    EXPECT_EQ(Compress(s2), Encoded());
}

TEST_P(Falcon, FlippedBitFails)
{
    // The odd stride moves the flipped bit as well: i % 8 runs through 0, 5, 2, 7, 4, 1, 6, 3 and
    // then repeats. The stride of 29 for the key does the same.
    for (size_t i = 0; i < v.signature.size(); i += 13) {
        Bytes sig = v.signature;
        sig[i] ^= static_cast<uint8_t>(1u << (i % 8));
        EXPECT_FALSE(Verify(logn, v.message, sig, v.public_key)) << "signature byte " << i;
    }
    for (size_t i = 0; i < v.public_key.size(); i += 29) {
        Bytes pk = v.public_key;
        pk[i] ^= static_cast<uint8_t>(0x80u >> (i % 8));
        EXPECT_FALSE(Verify(logn, v.message, v.signature, pk)) << "key byte " << i;
    }
    for (size_t i = 0; i < v.message.size(); i += 3) {
        Bytes msg = v.message;
        msg[i] ^= 0x04;
        EXPECT_FALSE(Verify(logn, msg, v.signature, v.public_key)) << "message byte " << i;
    }
}

TEST_P(Falcon, HeadersAndLengthsAreChecked)
{
    const Bytes &sig = v.signature, &pk = v.public_key;
    // 9 ^ 3 is 10 and 10 ^ 3 is 9, so the first header names the other degree. The remaining three
    // keep logn in the low four bits and change the high ones.
    for (uint8_t header : {uint8_t(0x30 + (logn ^ 3)), uint8_t(0x20 + logn), uint8_t(0x50 + logn), uint8_t(logn)}) {
        Bytes bad = sig;
        bad[0] = header;
        EXPECT_FALSE(Verify(logn, v.message, bad, pk)) << "signature header " << int(header);
    }
    for (uint8_t header : {uint8_t(logn ^ 3), uint8_t(0x30 + logn), uint8_t(0x80 + logn)}) {
        Bytes bad = pk;
        bad[0] = header;
        EXPECT_FALSE(Verify(logn, v.message, sig, bad)) << "key header " << int(header);
    }
    // The lengths around kS2At cover a nonce that is one byte short, a signature with no s2 at all
    // and one with a single byte of it.
    for (size_t len : {size_t{0}, size_t{1}, kS2At - 1, kS2At, kS2At + 1, sig.size() - 1}) {
        Bytes cut(sig.begin(), sig.begin() + static_cast<long>(len));
        EXPECT_FALSE(Verify(logn, v.message, cut, pk)) << "signature cut to " << len;
    }
    // An added 0x00 could pass for more zero padding, so the length of the encoding has to be
    // checked as well as the padding bits.
    for (uint8_t extra : {0x00, 0x80}) {
        Bytes longer = sig;
        longer.push_back(extra);
        EXPECT_FALSE(Verify(logn, v.message, longer, pk)) << "signature with extra byte " << int(extra);
    }
    for (size_t len : {size_t{0}, size_t{1}, pk.size() - 1, pk.size() + 1}) {
        Bytes bad = pk;
        bad.resize(len, 0);
        EXPECT_FALSE(Verify(logn, v.message, sig, bad)) << "key of " << len << " bytes";
    }
    EXPECT_FALSE(pq::FalconVerify(logn, nullptr, 0, sig.data(), sig.size(), pk.data(), pk.size()));
    EXPECT_FALSE(pq::FalconVerify(logn, nullptr, 3, sig.data(), sig.size(), pk.data(), pk.size()));
    EXPECT_FALSE(pq::FalconVerify(logn, v.message.data(), v.message.size(), nullptr, 0, pk.data(), pk.size()));
    EXPECT_FALSE(pq::FalconVerify(logn, v.message.data(), v.message.size(), sig.data(), sig.size(), nullptr, 0));
}

// Other encodings of the same s2 or the same key must not verify.
TEST_P(Falcon, NonCanonicalEncodingsFail)
{
    std::vector<int> s2;
    ASSERT_TRUE(Decompress(logn, Encoded(), &s2));

    // Zero with the minus sign.
    std::vector<bool> minus_zero(n, false);
    size_t zero = 0;
    // Only a zero coefficient will do: a sign change elsewhere would give a different s2, not a
    // second encoding of the same one.
    while (zero < n && s2[zero] != 0)
        ++zero;
    ASSERT_LT(zero, n) << "the vector has no zero coefficient";
    minus_zero[zero] = true;
    EXPECT_FALSE(Verify(logn, v.message, WithS2(Compress(s2, minus_zero)), v.public_key)) << "minus zero";

    // A one in the padding of the last byte.
    Bytes padded = Encoded();
    // The code of each coefficient ends in a one, so a zero in the last bit of the encoding can
    // only be padding.
    ASSERT_EQ(padded.back() & 1, 0) << "the vector has no padding bit";
    padded.back() |= 1;
    EXPECT_FALSE(Verify(logn, v.message, WithS2(padded), v.public_key)) << "padding bit";

    // A key coefficient given as h + q (14 bits hold values up to 16383).
    Bytes pk = v.public_key;
    size_t i = 0;
    // h + 12289 must stay below 16384, so the search needs a coefficient of at most 4094. A larger
    // one would not fit its field after the addition.
    while (i < n && KeyCoefficient(pk, i) + 12289 >= (1u << 14))
        ++i;
    ASSERT_LT(i, n);
    const unsigned h = KeyCoefficient(pk, i);
    SetKeyCoefficient(pk, i, h + 12289);
    EXPECT_FALSE(Verify(logn, v.message, v.signature, pk)) << "key coefficient above q";
    SetKeyCoefficient(pk, i, h);
    // Putting h back must give the original key, which shows that SetKeyCoefficient touched no
    // neighbouring bits.
    EXPECT_EQ(pk, v.public_key);
}

TEST_P(Falcon, OtherParameterSetsFail)
{
    // The value 64 is as wide as a 64-bit size_t, where 1 << logn is undefined, so a bad logn has
    // to be refused before it is used as a shift count.
    for (unsigned other : {0u, 1u, 8u, 9u, 10u, 11u, 64u}) {
        if (other != logn) {
            EXPECT_FALSE(Verify(other, v.message, v.signature, v.public_key)) << "logn " << other;
        }
    }
    for (int level : {44, 65, 87}) {
        EXPECT_FALSE(pq::MlDsaVerify(level, v.message.data(), v.message.size(), v.signature.data(),
                                     v.signature.size(), v.public_key.data(), v.public_key.size()));
    }
}

INSTANTIATE_TEST_SUITE_P(Degrees, Falcon,
                         testing::Combine(testing::ValuesIn(kDegrees),
                                          testing::Values(testutil::kPortablePath, testutil::kAllPaths)),
                         [](const auto &p) {
                             // Builds names such as "512_" plus the path name. The names in
                             // kDegrees contain a hyphen, which GoogleTest does not allow in a
                             // test name.
                             return std::to_string(1u << std::get<0>(p.param).logn) + "_" +
                                    testutil::CpuPathName(std::get<1>(p.param));
                         });

// The decoder on its own, with encodings built for the purpose.
TEST(FalconDecompress, AcceptsExactlyTheCanonicalEncodings)
{
    constexpr unsigned logn = 9;
    // 2047 is 15 * 128 + 127, the largest magnitude accepted here. The unary zeros add up to 15 +
    // 15 + 0 + 1 + 2 = 33, which the padding case below relies on; changing a value moves the end
    // of the encoding.
    std::vector<int> s(512, 0);
    s[0] = 2047;
    s[1] = -2047;
    s[2] = -1;
    s[3] = 128;
    s[511] = -300;
    std::vector<int> got;
    ASSERT_TRUE(Decompress(logn, Compress(s), &got));
    EXPECT_EQ(got, s);

    struct Case {
        const char *what;
        Bytes encoding;
    };
    std::vector<Case> bad;
    {
        auto t = s;
        // 2048 needs 16 unary zeros and -4000 needs 31, against the 15 of the largest accepted
        // magnitude.
        t[5] = 2048;
        bad.push_back({"2048", Compress(t)});
        t[5] = -4000;
        bad.push_back({"-4000", Compress(t)});
    }
    {
        std::vector<bool> mz(512, false);
        mz[7] = true;
        bad.push_back({"minus zero", Compress(s, mz)});
    }
    {
        Bytes e = Compress(s);
        e.push_back(0);
        bad.push_back({"trailing byte", e});
        e = Compress(s);
        // The encoding has 4641 bits, so byte 581 holds just the closing one of s[511]. Dropping
        // it leaves the last unary run without an end.
        e.pop_back();
        bad.push_back({"missing byte", e});
        e = Compress(s);
        e.back() |= 1;  // 512 * 9 + 33 unary bits: the last byte has 7 of padding
        bad.push_back({"padding bit", e});
    }
    bad.push_back({"empty", {}});
    // Sign and low bits read as zero and then no one ever closes the unary run, so the decoder has
    // to stop by itself.
    bad.push_back({"all zero bits", Bytes(1600, 0)});
    // 511 codes of 9 bits fill 4599 of 4600 bits, so the input runs out where coefficient 512
    // should begin.
    bad.push_back({"too few coefficients", Compress(std::vector<int>(511, 5))});
    for (const auto &c : bad)
        EXPECT_FALSE(Decompress(logn, c.encoding)) << c.what;
}

}  // namespace falcon_test
