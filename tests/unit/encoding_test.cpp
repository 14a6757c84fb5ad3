/*
 * Checks Base64, base64url, hex, URL escaping, DER lengths and byte reversal, mostly with tables
 * of inputs and expected results. The encoders return allocated text, which Take copies and frees.
 * DecodeBase64 and UrlDecode overwrite their input, so the tests hand them writable copies. The
 * last test feeds encoder output back through the matching decoder for many lengths.
 */
#include "encoding.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace encoding_test {

using Bytes = std::vector<unsigned char>;

Bytes B(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

// Takes ownership of the text. A null result becomes "(null)", so a failed encoding shows up as a
// mismatch instead of a crash.
std::string Take(char *text)
{
    std::string s = text ? text : "(null)";
    free(text);
    return s;
}

TEST(Encoding, EncodeBase64)
{
    const struct {
        std::string in;
        const char *out;
    } cases[] = {
        {"abc", "YWJj"},
        {"\xFF", "/w=="},
        {"ab", "YWI="},
        {"abcd", "YWJjZA=="},
        {std::string("\0\0\0", 3), "AAAA"},  // zero bytes are data, not a terminator
        {"", ""},
    };
    for (const auto &c : cases) {
        Bytes in = B(c.in);
        EXPECT_EQ(Take(EncodeBase64(in.data(), in.size())), c.out);
    }
    const unsigned char byte = 'x';
    EXPECT_EQ(Take(EncodeBase64(&byte, 0)), "");
    // A null pointer is accepted only with length 0; with length 3 the result is null rather than
    // an empty string.
    EXPECT_EQ(Take(EncodeBase64(nullptr, 0)), "");
    EXPECT_EQ(EncodeBase64(nullptr, 3), nullptr);
}

TEST(Encoding, DecodeBase64)
{
    // The remainder counts characters left over after the last full group of four: "YWJjZA" has
    // six, four give "abc" and two remain. Line breaks are not counted, and padding closes a group
    // without ending the text, as "YQ==YWJj" shows.
    const struct {
        const char *in;
        std::string bytes;
        size_t remainder;
    } cases[] = {
        {"YWJj\nZA==", "abcd", 0},
        {"YWJjZA", "abc", 2},
        {"YWJj\r\nZA\r\n==", "abcd", 0},
        {"\\/w==", "\xFF", 0},  // a JSON-escaped slash
        {"YWI=", "ab", 0},
        {"YQ==YWJj", std::string("a") + "abc", 0},
        {"Y", "", 1},
        {"", "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        // The copy has no terminator, so the decoder must rely on the length alone.
        std::vector<char> text(c.in, c.in + strlen(c.in));
        size_t remainder = 99;
        size_t n = DecodeBase64(text.data(), text.size(), &remainder);
        EXPECT_EQ(std::string(text.data(), n), c.bytes);
        EXPECT_EQ(remainder, c.remainder);
    }
    EXPECT_EQ(DecodeBase64(nullptr, 4, nullptr), 0u);
}

TEST(Encoding, Base64Url)
{
    const unsigned char ff = 0xFF;
    EXPECT_EQ(Take(Base64URLEncode(&ff, 1)), "_w");
    // The 16 bits split into 62, 63 and 60 (after two zero bits are added), giving "-", "_" and
    // "8". This covers both characters that differ from plain Base64, and no padding is written.
    const unsigned char fb[] = {0xFB, 0xFF};
    EXPECT_EQ(Take(Base64URLEncode(fb, 2)), "-_8");
    EXPECT_EQ(Base64URLEncode(&ff, 0), nullptr);

    const struct {
        std::string in;
        int ok;
        std::string bytes;
    } cases[] = {
        {"_w", 1, "\xFF"},
        {"_w==", 1, "\xFF"},
        {std::string("_w\0", 3), 1, "\xFF"},  // a final zero byte is not part of the text
        {"YWJj", 1, "abc"},
        {"-_8", 1, "\xFB\xFF"},
        {"YW Jj\n", 1, "abc"},
        {"YWJjZ", 0, ""},      // five characters: one over a multiple of four
        {"====", 0, ""},
        {"", 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        // Starting from a non-null pointer and a length of 99 proves that a failed call resets
        // both outputs.
        unsigned char *bytes = reinterpret_cast<unsigned char *>(1);
        size_t len = 99;
        ASSERT_EQ(Base64URLDecode(c.in.data(), c.in.size(), &bytes, &len), c.ok);
        if (!c.ok) {
            EXPECT_EQ(bytes, nullptr);
            EXPECT_EQ(len, 0u);
            continue;
        }
        EXPECT_EQ(std::string(reinterpret_cast<char *>(bytes), len), c.bytes);
        EXPECT_EQ(bytes[len], 0);  // zero-filled beyond the bytes
        free(bytes);
    }
    size_t len;
    unsigned char *bytes;
    EXPECT_EQ(Base64URLDecode(nullptr, 2, &bytes, &len), 0);
    EXPECT_EQ(Base64URLDecode("_w", 2, nullptr, &len), 0);
    EXPECT_EQ(Base64URLDecode("_w", 2, &bytes, nullptr), 0);
}

TEST(Encoding, Hex)
{
    // With an odd number of digits the first one forms a byte alone, so "abc" reads as 0A BC and
    // not AB 0C.
    const struct {
        const char *in;
        int ok;
        Bytes bytes;
    } cases[] = {
        {"abc", 1, {0x0A, 0xBC}},
        {"00fF", 1, {0x00, 0xFF}},
        {"A", 1, {0x0A}},
        {"0g", 0, {}},
        {"abc ", 0, {}},
        {"", 0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        unsigned char *bytes = nullptr;
        size_t len = 99;
        ASSERT_EQ(Hex2Bin(c.in, &bytes, &len), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(Bytes(bytes, bytes + len), c.bytes);
        EXPECT_EQ(bytes[len], 0);  // the spare zero byte
        free(bytes);
    }
    unsigned char *bytes;
    size_t len;
    EXPECT_EQ(Hex2Bin(nullptr, &bytes, &len), 0);

    const unsigned char in[] = {0x0A, 0xBC, 0x00, 0xFF};
    char *text = nullptr;
    ASSERT_EQ(Bin2Hex(in, sizeof in, &text), 1);
    EXPECT_EQ(Take(text), "0ABC00FF");
    // Null input counts as success whatever the length, and still yields an empty string to free.
    ASSERT_EQ(Bin2Hex(nullptr, 5, &text), 1);
    EXPECT_EQ(Take(text), "");
}

TEST(Encoding, UrlEncode)
{
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"azAZ09*-._", "azAZ09*-._"},
        {"a b/c", "a%20b%2Fc"},
        {"\xC3\xA9", "%C3%A9"},
        {"~+%", "%7E%2B%25"},
        {"", ""},
    };
    for (const auto &c : cases) {
        char *out = nullptr;
        size_t r = UrlEncode(c.in, &out);
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out, c.out);
        // The result includes the terminator, so empty text gives 1 and stays distinct from the 0
        // returned for null input.
        EXPECT_EQ(r, strlen(c.out) + 1);
        free(out);
    }
    // Every byte escaped: the result still reports success.
    char *out = nullptr;
    EXPECT_EQ(UrlEncode("   ", &out), 10u);
    EXPECT_STREQ(out, "%20%20%20");
    free(out);
    EXPECT_EQ(UrlEncode(nullptr, &out), 0u);
}

TEST(Encoding, UrlDecode)
{
    // A literal slash turns into a backslash, but an escaped one ("%2f") stays a slash, so the
    // replacement applies only to unescaped characters.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"a+b%41%2f", "a bA/"},
        {"dir/file", "dir\\file"},
        {"%zz%4", "%zz%4"},  // no two hex digits: kept
        {"%", "%"},
        {"%4", "%4"},
        {"x%00y", std::string("x\0y", 3)},
        {"", ""},
    };
    for (const auto &c : cases) {
        std::vector<char> text(c.in.begin(), c.in.end());
        text.push_back('\0');
        // The returned length is needed because "%00" puts a zero byte inside the text, where
        // strlen would stop.
        size_t n = UrlDecode(text.data());
        EXPECT_EQ(std::string(text.data(), n), c.out) << c.in;
        EXPECT_EQ(text[n], '\0');
    }
    EXPECT_EQ(UrlDecode(nullptr), 0u);
}

TEST(Encoding, Asn1Length)
{
    // The result covers header and content. In 30 81 80, the 81 announces one length byte, 80
    // means 128 content bytes, and the three header bytes make 131. A first byte other than 0x30
    // gives 0.
    const struct {
        Bytes der;
        size_t length;
    } cases[] = {
        {{0x30, 0x05}, 7},
        {{0x30, 0x81, 0x80}, 0x80 + 3},
        {{0x30, 0x82, 0x01, 0x00}, 0x100 + 4},
        {{0x31, 0x05}, 0},
        {{0x30, 0x89, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 0},                 // more length bytes than fit
        {{0x30, 0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0},  // header overflows
    };
    for (const auto &c : cases) {
        EXPECT_EQ(GetAsn1Length(c.der.data()), c.length);
        // The size bounds only the header: 30 05 still gives 7 although just two bytes are passed.
        EXPECT_EQ(GetAsn1Length(c.der.data(), c.der.size()), c.length);
    }
    // The 82 announces two length bytes but only one follows, so the header is incomplete.
    const unsigned char cut[] = {0x30, 0x82, 0x01};
    EXPECT_EQ(GetAsn1Length(cut, sizeof cut), 0u);
    EXPECT_EQ(GetAsn1Length(cut, 1), 0u);
    EXPECT_EQ(GetAsn1Length(nullptr), 0u);
}

TEST(Encoding, ReverseArray)
{
    Bytes b = {1, 2, 3, 4, 5};
    ReverseArray(b.data(), b.size());
    EXPECT_EQ(b, (Bytes{5, 4, 3, 2, 1}));
    ReverseArray(b.data(), 0);
    ReverseArray(nullptr, 3);
    EXPECT_EQ(b, (Bytes{5, 4, 3, 2, 1}));
}

TEST(Encoding, RoundTrips)
{
    // The fixed seed makes a failing length fail again with the same bytes.
    std::mt19937 rng(1234);
    // Starts at 1 because Base64URLEncode returns null for empty input. The range covers every
    // padding case, since lengths leave 0, 1 or 2 bytes after the groups of three.
    for (size_t len = 1; len < 200; ++len) {
        SCOPED_TRACE(len);
        Bytes in(len);
        for (auto &b : in)
            b = static_cast<unsigned char>(rng());

        std::string b64 = Take(EncodeBase64(in.data(), in.size()));
        size_t remainder;
        size_t n = DecodeBase64(b64.data(), b64.size(), &remainder);
        EXPECT_EQ(remainder, 0u);
        EXPECT_EQ(Bytes(b64.data(), b64.data() + n), in);

        std::string url = Take(Base64URLEncode(in.data(), in.size()));
        unsigned char *bytes;
        size_t out_len;
        ASSERT_EQ(Base64URLDecode(url.data(), url.size(), &bytes, &out_len), 1);
        EXPECT_EQ(Bytes(bytes, bytes + out_len), in);
        free(bytes);

        char *hex;
        ASSERT_EQ(Bin2Hex(in.data(), in.size(), &hex), 1);
        ASSERT_EQ(Hex2Bin(hex, &bytes, &out_len), 1);
        EXPECT_EQ(Bytes(bytes, bytes + out_len), in);
        free(bytes);
        free(hex);

        std::string text(in.begin(), in.end());
        // UrlEncode takes no length, so the expected text must end where it stops reading. The
        // text may become empty, and the check below still holds because the result is then 1.
        text = text.c_str();  // up to the first zero byte
        char *enc;
        ASSERT_GT(UrlEncode(text.c_str(), &enc), 0u);
        // Slashes and plus signs come back unchanged because the encoder escaped them, which keeps
        // them from the decoder's replacements.
        EXPECT_EQ(std::string(enc, UrlDecode(enc)), text);
        free(enc);
    }
}

}  // namespace encoding_test
