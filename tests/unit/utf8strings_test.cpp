#include "utf8strings.h"

#include <gnu/libc-version.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <cwchar>
#include <string>

namespace utf8strings_test {

TEST(Utf8, CPSize)
{
    const struct {
        unsigned char first;
        int size;
    } cases[] = {{0x00, 1}, {'A', 1}, {0x7F, 1}, {0x80, 1}, {0xBF, 1}, {0xC3, 2},
                 {0xE2, 3}, {0xF0, 4}, {0xF8, 5}, {0xFC, 5}, {0xFF, 5}};
    for (const auto &c : cases)
        EXPECT_EQ(Utf8CPSize(c.first), c.size) << std::hex << int{c.first};
}

TEST(Utf8, CPLenAndStrlen)
{
    const struct {
        const char *text;
        int cp_len;
        size_t strlen;
    } cases[] = {
        {nullptr, 0, 0},
        {"", 0, 0},
        {"A", 1, 1},
        {"a\xC3\xA9", 1, 2},           // an ASCII letter and a two-byte character
        {"\xC3\xA9" "a", 2, 2},
        {"\xE2", 1, 1},                // only the first byte of a three-byte sequence
        {"\xE2\x82", 1, 2},            // cut short: every byte counts alone
        {"\xE2\x82\xAC\xE2\x82\xAC", 3, 2},
        {"\xF0\x9F\x98\x80", 4, 1},
        {"\x80\x80", 1, 2},            // stray continuation bytes
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        EXPECT_EQ(Utf8CPLen(c.text), c.cp_len);
        EXPECT_EQ(Utf8Strlen(c.text), c.strlen);
    }
}

TEST(Utf8, ToCP)
{
    auto cp = [](const char *s, int len) { return Utf8ToCP(reinterpret_cast<const unsigned char *>(s), len); };
    EXPECT_EQ(cp("A", 1), 0x41u);
    EXPECT_EQ(cp("\xC3\xA9", 2), 0xE9u);
    EXPECT_EQ(cp("\xE2\x82\xAC", 3), 0x20ACu);
    EXPECT_EQ(cp("\xF0\x9F\x98\x80", 4), 0x1F600u);
    EXPECT_EQ(cp("\xF8\x88\x80\x80\x80", 5), 0u);
    EXPECT_EQ(cp("A", 0), 0u);
}

TEST(Utf8, CodePointWidth)
{
    const struct {
        uint32_t cp;
        int width;
    } cases[] = {
        {'A', 1},     {0x07, 0},     {0x7F, 0},     {0x85, 0},      {0xAD, 1},      {0xE9, 1},
        {0x300, 0},   {0x0600, 1},   {0x1160, 0},   {0x200B, 0},    {0x200D, 0},    {0x20AC, 1},
        {0x3000, 2},  {0x4E2D, 2},   {0xAC00, 2},   {0xD800, 0},    {0xDFFF, 0},    {0xE000, 1},
        {0xFE0F, 0},  {0xFF21, 2},   {0xFF61, 1},   {0x1F1E6, 1},   {0x1F600, 2},   {0x1F9FF, 2},
        {0x20000, 2}, {0x3FFFD, 2},  {0xE0001, 0},  {0x10FFFF, 1},  {0x110000, 0},  {0xFFFFFFFF, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CodePointWidth(c.cp), c.width) << std::hex << c.cp;
}

TEST(Utf8, CodePointWidthStaysInRange)
{
    for (uint32_t cp = 0; cp <= 0x110000; ++cp) {
        int w = CodePointWidth(cp);
        ASSERT_TRUE(w >= 0 && w <= 2) << std::hex << cp;
    }
}

// The table is derived from Unicode 14, as glibc 2.36 is: both must agree on
// every code point that glibc knows. Other glibc versions know other Unicode
// versions, so the comparison only runs against this one.
TEST(Utf8, CodePointWidthAgreesWithGlibc236)
{
    if (std::string(gnu_get_libc_version()) != "2.36")
        GTEST_SKIP() << "glibc " << gnu_get_libc_version() << " has other Unicode data";
    std::string old = setlocale(LC_CTYPE, nullptr);
    if (!setlocale(LC_CTYPE, "C.UTF-8"))
        GTEST_SKIP() << "no C.UTF-8 locale";
    int mismatches = 0;
    for (wchar_t cp = 0; cp < 0x110000; ++cp) {
        int expected = wcwidth(cp);
        if (expected >= 0 && expected != CodePointWidth(static_cast<uint32_t>(cp)) && ++mismatches < 10)
            ADD_FAILURE() << std::hex << "U+" << static_cast<uint32_t>(cp) << " glibc " << expected;
    }
    setlocale(LC_CTYPE, old.c_str());
    EXPECT_EQ(mismatches, 0);
}

TEST(Utf8, DisplayLen)
{
    const struct {
        const char *text;
        long limit;
        int width;
    } cases[] = {
        {nullptr, -1, 0},
        {"", -1, 0},
        {"abc", 0, 0},
        {"\t", -1, 8},
        {"\xE4\xB8\xAD", -1, 2},          // CJK ideograph
        {"abc", 2, 2},
        {"abc", 100, 3},
        {"\xC3\xA9", 1, 0},               // a two-byte character does not fit one byte
        {"\xE4\xB8\xAD" "a", 3, 2},       // stops after the character that uses the limit up
        {"\xE4\xB8\xAD" "a", 4, 3},
        {"a\x01" "b\x1B", -1, 2},         // control characters take no column
        {"\x80\xFF", -1, 0},              // stray bytes neither
        {"e\xCC\x81", -1, 1},             // e and a combining acute accent
        {"\xF0\x9F\x98\x80!", -1, 3},
        {"\xE2\x80\x8B", -1, 0},          // zero width space
        {"\xF8\x88\x80\x80\x80" "a", -1, 1},  // a five-byte lead has no code point
    };
    for (const auto &c : cases)
        EXPECT_EQ(Utf8DisplayLen(c.text, c.limit), c.width) << (c.text ? c.text : "(null)") << " limit " << c.limit;
}

TEST(Utf8, CPDisplayLen)
{
    int len = -1;
    EXPECT_EQ(Utf8CPDisplayLen("\xE4\xB8\xAD" "x", &len), 2);
    EXPECT_EQ(len, 3);
    EXPECT_EQ(Utf8CPDisplayLen("\tx", &len), 8);
    EXPECT_EQ(len, 1);
    EXPECT_EQ(Utf8CPDisplayLen("\xCC\x81", &len), 0);
    EXPECT_EQ(len, 2);
    EXPECT_EQ(Utf8CPDisplayLen(nullptr, &len), 0);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(Utf8CPDisplayLen("", &len), 0);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(Utf8CPDisplayLen("a", nullptr), 1);
}

}  // namespace utf8strings_test
