// The daemon's DigestInfo recognition (which data a signing command unwraps),
// the fingerprint of the first packet of a key the server hands out, and
// the armor of exported keys, checked against libgcrypt's SHA-1 and CRC-24.
#include "digestinfo.h"
#include "encoding.h"
#include "gcrypt_check.h"
#include "openpgp.h"
#include "testutil.h"
#include "dadara/verify.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace scd_openpgp_test {

using testutil::Unhex;

// Borrows the string's buffer, so the string must outlive the pointer. Test data holds zero bytes,
// which is why callers pass the size separately.
const unsigned char *U(const std::string &s)
{
    return reinterpret_cast<const unsigned char *>(s.data());
}

TEST(ScdDigestInfo, OnlyWellFormedDigestInfosOfKnownHashesCount)
{
    const std::string d20(20, '\x11'), d32(32, '\x22'), d48(48, '\x33'), d64(64, '\x44');
    // mechanism and digestLength are compared only when digestInfo is true, so rejected rows carry
    // 0 for both.
    struct Case {
        const char *name;
        std::string data;
        bool digestInfo;
        uint64_t mechanism;
        size_t digestLength;
    };
    // The order matters: the prefix checks after the loop pick rows 1 and 14 by index, so add new
    // rows at the end or adjust those indexes. The DER lengths are written by hand. For sha256 the
    // outer 0x31 is 49: 15 bytes of algorithm SEQUENCE, 2 of OCTET STRING header and 32 of digest.
    const Case cases[] = {
        {"sha1", Unhex("3021300906052b0e03021a05000414") + d20, true, DADARA_CKM_SHA_1, 20},
        {"sha256", Unhex("3031300d060960864801650304020105000420") + d32, true, DADARA_CKM_SHA256, 32},
        {"sha384", Unhex("3041300d060960864801650304020205000430") + d48, true, DADARA_CKM_SHA384, 48},
        {"sha512", Unhex("3051300d060960864801650304020305000440") + d64, true, DADARA_CKM_SHA512, 64},
        {"sha256 without NULL", Unhex("302f300b0609608648016503040201") + Unhex("0420") + d32, true,
         DADARA_CKM_SHA256, 32},
        {"long-form outer length", Unhex("308131300d060960864801650304020105000420") + d32, true, DADARA_CKM_SHA256,
         32},
        // A digest that does not fit its hash (every DER length right), or
        // an unknown hash.
        {"sha256 OID, 20 bytes", Unhex("3025300d060960864801650304020105000414") + d20, false, 0, 0},
        {"sha1 OID, 32 bytes", Unhex("302d300906052b0e03021a05000420") + d32, false, 0, 0},
        {"unknown OID", Unhex("3031300d060960864801650304020905000420") + d32, false, 0, 0},
        // Lengths that do not end together with the data.
        {"trailing byte", Unhex("3031300d060960864801650304020105000420") + d32 + "x", false, 0, 0},
        {"short", Unhex("3031300d060960864801650304020105000420") + d20, false, 0, 0},
        {"indefinite", Unhex("3080300d060960864801650304020105000420") + d32, false, 0, 0},
        {"parameter not NULL", Unhex("3031300d060960864801650304020104000420") + d32, false, 0, 0},
        // A SEQUENCE of something else, the SSH form, a bare digest.
        {"other sequence", Unhex("301e") + std::string(30, 'z'), false, 0, 0},
        {"sha1 prefix and message", Unhex("3021300906052b0e03021a05000414") + "a message", false, 0, 0},
        {"bare digest", d32, false, 0, 0},
        {"empty", "", false, 0, 0},
    };
    for (const Case &c : cases) {
        DigestInfoParts parts{};
        EXPECT_EQ(ParseDigestInfo(U(c.data), c.data.size(), &parts), c.digestInfo) << c.name;
        // The contents of parts are left unchecked after a refusal.
        if (!c.digestInfo)
            continue;
        EXPECT_EQ(parts.digestMechanism, c.mechanism) << c.name;
        EXPECT_EQ(parts.digestLength, c.digestLength) << c.name;
        // The digest must be the tail of the input. For sha256 it starts at offset 19, and 19 + 32
        // is the whole 51 bytes.
        EXPECT_EQ(parts.digestOffset + parts.digestLength, c.data.size()) << c.name;
    }
    // The prefix test is looser than the parser: row 14 has a SHA-1 prefix followed by 9 bytes
    // instead of 20, which ParseDigestInfo refuses.
    EXPECT_TRUE(HasSha1DigestInfoPrefix(U(cases[14].data), cases[14].data.size()));
    // 15 is the exact size of the SHA-1 prefix.
    EXPECT_FALSE(HasSha1DigestInfoPrefix(U(cases[14].data), 15));  // nothing after it
    EXPECT_FALSE(HasSha1DigestInfoPrefix(U(cases[1].data), cases[1].data.size()));

    EXPECT_EQ(DigestMechanismOfName("SHA256"), DADARA_CKM_SHA256);
    EXPECT_EQ(DigestMechanismOfName("sha1"), DADARA_CKM_SHA_1);
    EXPECT_EQ(DigestMechanismOfName("md5"), 0u);
    EXPECT_EQ(DigestMechanismOfName("rmd160"), 0u);
}

TEST(ScdOpenPgp, FingerprintOfTheFirstPacketInBothHeaderFormats)
{
    ASSERT_TRUE(testutil::GcryptStart());
    // A v4 RSA public-key body with a 2048-bit modulus (fits two-byte lengths).
    std::string body = std::string("\x04\x65\x00\x00\x00\x01\x08\x00", 8) + "\xC1" + std::string(255, '\x5A') +
                       std::string("\x00\x11\x01\x00\x01", 5);
    // A v4 fingerprint is SHA-1 over 0x99, a two-byte big-endian length and the body. Those bytes
    // are also a complete old-format public-key packet, so this string serves as both hash input
    // and test packet. The body has 269 bytes, giving the length 01 0D.
    std::string hashed = std::string("\x99", 1) + static_cast<char>(body.size() >> 8) +
                         static_cast<char>(body.size() & 0xFF) + body;
    unsigned char expected[20];
    gcry_md_hash_buffer(GCRY_MD_SHA1, expected, hashed.data(), hashed.size());

    const std::string oldFormat = hashed + "\xB4\x01X";  // a user ID packet follows
    // Two-byte new-format length: 269 - 192 = 77, so the bytes are C0 4D, and the reader adds the
    // 192 back.
    const std::string newFormat = std::string("\xC6", 1) + static_cast<char>(192 + ((body.size() - 192) >> 8)) +
                                  static_cast<char>((body.size() - 192) & 0xFF) + body;
    // Five-byte form: FF, then the length in four bytes, 00 00 01 0D. The explicit count 4 keeps
    // the zero bytes in the literal.
    const std::string newFive = std::string("\xC6\xFF\x00\x00", 4) + static_cast<char>(body.size() >> 8) +
                                static_cast<char>(body.size() & 0xFF) + body;
    // All three must give the same fingerprint, since the hash covers a normalized header and not
    // the one in the packet.
    for (const std::string &packet : {oldFormat, newFormat, newFive}) {
        unsigned char got[20] = {};
        ASSERT_TRUE(FingerprintOfFirstPacket(U(packet), packet.size(), got));
        EXPECT_EQ(std::string(reinterpret_cast<char *>(got), 20), std::string(reinterpret_cast<char *>(expected), 20));
    }
    unsigned char got[20];
    // 0xB9 is the old-format header of a public subkey, with the same two-byte length.
    const std::string subkeyFirst = std::string("\xB9", 1) + hashed.substr(1);
    const std::string v3 = std::string("\x99", 1) + hashed.substr(1, 2) + "\x03" + body.substr(1);
    // The last three inputs are a body one byte short of its declared length, a header cut inside
    // its length field, and no data.
    for (const std::string &bad :
         {subkeyFirst, v3, hashed.substr(0, hashed.size() - 1), std::string("\x99\x01", 2), std::string()}) {
        EXPECT_FALSE(FingerprintOfFirstPacket(U(bad), bad.size(), got)) << testutil::Hex(bad.substr(0, 8));
    }
}

TEST(ScdOpenPgp, ArmorHasLinesOf64AndTheCrc24)
{
    ASSERT_TRUE(testutil::GcryptStart());
    // 48 bytes encode to exactly one 64-character line. 47 fill it with padding, 49 spill four
    // characters onto a second line, and 300 need several lines.
    for (size_t length : {1u, 47u, 48u, 49u, 300u}) {
        std::string key;
        for (size_t i = 0; i < length; ++i)
            key += static_cast<char>(i * 7 + 3);
        std::string head, body, tail;
        ASSERT_TRUE(ArmorPublicKey(U(key), key.size(), head, body, tail));
        EXPECT_EQ(head, "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n");
        EXPECT_EQ(tail, "\n-----END PGP PUBLIC KEY BLOCK-----\n");
        std::stringstream in(body);
        std::string line, base64, crcLine;
        while (std::getline(in, line)) {
            // Only the checksum line can start with '='. Data lines break at multiples of four
            // characters, and padding never begins a group of four.
            if (line[0] == '=') {
                crcLine = line;
                continue;
            }
            EXPECT_LE(line.size(), 64u);
            base64 += line;
        }
        // Padded base64 size: 49 bytes give 51 / 3 * 4 = 68 characters.
        EXPECT_EQ(base64.size(), (length + 2) / 3 * 4) << length;
        unsigned char crc[3];
        gcry_md_hash_buffer(GCRY_MD_CRC24_RFC2440, crc, key.data(), key.size());
        // Three CRC bytes become four characters without padding. The returned buffer belongs to
        // the caller, hence the free below.
        char *encoded = EncodeBase64(crc, sizeof crc);
        EXPECT_EQ(crcLine, std::string("=") + encoded) << length;
        free(encoded);
    }
}

}  // namespace scd_openpgp_test
