/*
 * Pins down the results of small C-style text helpers, mostly through tables of inputs and
 * expected outputs. Helpers that edit in place get a fresh writable copy of the row's text with
 * its terminator, while the one that returns a new string has its result freed by the test. Null
 * arguments are checked outside the tables, because some loops pass the row's text to strlen. The
 * tests share no state and can run in any order.
 */
#include "textutil.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace textutil_test {

TEST(TextUtil, CaseConversion)
{
    const struct {
        const char *text;
        // The size counts the terminator: "abc-1x" has 6 characters, so 7 is the smallest size
        // that succeeds.
        size_t size;
        int (*fn)(char *, size_t);
        int result;
        const char *after;
    } cases[] = {
        {"abc-1x", 7, _strupr_s, 0, "ABC-1X"},
        {"ABC-1x", 7, _strlwr_s, 0, "abc-1x"},
        {"abc", 100, _strupr_s, 0, "ABC"},
        {"", 1, _strupr_s, 0, ""},
        {"abc", 3, _strupr_s, ERANGE, "abc"},  // terminator outside the size: unchanged
        {"abc", 0, _strlwr_s, ERANGE, "abc"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " size " + std::to_string(c.size));
        // The copy is only as long as the text, so the row that claims 100 bytes for "abc" really
        // has 4. It passes because the conversion stops at the terminator.
        std::vector<char> buf(c.text, c.text + strlen(c.text) + 1);
        // Cleared so that a code found afterwards comes from this call; rows that succeed do not
        // look at errno.
        errno = 0;
        EXPECT_EQ(c.fn(buf.data(), c.size), c.result);
        EXPECT_STREQ(buf.data(), c.after);
        if (c.result) {
            EXPECT_EQ(errno, c.result);
        }
    }
    errno = 0;
    EXPECT_EQ(_strupr_s(nullptr, 10), EINVAL);
    EXPECT_EQ(errno, EINVAL);
}

// A buffer of exactly size bytes without a terminator: nothing past it may
// be read (AddressSanitizer watches the heap block's end).
TEST(TextUtil, CaseConversionReadsNoFurtherThanSize)
{
    auto *buf = static_cast<char *>(malloc(4));
    memcpy(buf, "abcd", 4);
    EXPECT_EQ(_strupr_s(buf, 4), ERANGE);
    EXPECT_EQ(_strlwr_s(buf, 4), ERANGE);
    // With the terminator inside the block the same size of 4 is valid: three letters and the
    // final zero.
    buf[3] = '\0';
    EXPECT_EQ(_strupr_s(buf, 4), 0);
    EXPECT_STREQ(buf, "ABC");
    free(buf);
}

TEST(TextUtil, NaturalCase)
{
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"TRACE LOG PATH", "Trace Log Path"},
        {"AUTH SERVER URL", "Auth Server Url"},
        {"pkcs11", "Pkcs11"},
        {"  lead\tTAB\nnEXT", "  Lead\tTab\nNext"},
        {"11ABC", "11Abc"},     // digits do not start a word
        {"x-RAY", "X-ray"},     // nor does punctuation end one
        {"\xC3\xA9T\xC3\x89", "\xC3\xA9T\xC3\x89"},  // non-ASCII bytes kept, first ASCII letter starts
        {"", ""},
    };
    for (const auto &c : cases) {
        char *out = NaturalCase(c.in);
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out, c.out);
        free(out);
    }
    // Null gives null, whereas the empty string above gives an allocated empty string that has to
    // be freed.
    EXPECT_EQ(NaturalCase(nullptr), nullptr);
}

TEST(TextUtil, CharacterSets)
{
    const char *text = "a,b;c,d";
    // The earliest position in the text wins, not the order of the set: ';' is listed first, but
    // the comma at 1 comes before the semicolon at 3.
    EXPECT_EQ(strchrs(text, ";,"), text + 1);
    EXPECT_EQ(strrchrs(text, ";,"), text + 5);
    EXPECT_EQ(strrchrs(text, ";"), text + 3);
    EXPECT_EQ(strchrs(text, "xyz"), nullptr);
    EXPECT_EQ(strrchrs(text, "xyz"), nullptr);
    EXPECT_EQ(strchrs(text, ""), nullptr);
    EXPECT_EQ(strchrs(nullptr, ","), nullptr);
    EXPECT_EQ(strchrs(text, nullptr), nullptr);
    EXPECT_EQ(strrchrs("", ","), nullptr);
    EXPECT_EQ(strrchrs(nullptr, ","), nullptr);
}

TEST(TextUtil, Trimming)
{
    const struct {
        const char *in;
        bool quotes;
        const char *out;
    } cases[] = {
        {"  value \r\n", false, "value"},
        {"\"value\"", false, "\"value\""},
        {" \" quoted value \" ", true, "quoted value"},
        {"\"a \"inner\" b\"", true, "a \"inner\" b"},
        {" \" \"\n", true, ""},
        {" \t\n", false, ""},
        {"", true, ""},
        {"x", false, "x"},
    };
    for (const auto &c : cases) {
        std::vector<char> buf(c.in, c.in + strlen(c.in) + 1);
        // The quoting variant trims twice: blanks outside the quotes, then one outer pair of
        // quotes, then the blanks that were inside. Inner quotes stay.
        char *r = c.quotes ? TrimWithQuotes(buf.data()) : Trim(buf.data());
        EXPECT_EQ(r, buf.data());  // callers rely on the buffer, too
        EXPECT_STREQ(buf.data(), c.out) << "[" << c.in << "]";
    }
    EXPECT_EQ(Trim(nullptr), nullptr);
    EXPECT_EQ(TrimWithQuotes(nullptr), nullptr);
}

TEST(TextUtil, QuickCompare)
{
    // Equality is 1 here, the reverse of strcmp.
    EXPECT_EQ(QuickCompare("abc", "abc"), 1);
    EXPECT_EQ(QuickCompare("abc", "abd"), 0);
    EXPECT_EQ(QuickCompare("abc", "ab"), 0);
    EXPECT_EQ(QuickCompare("", ""), 1);
    EXPECT_EQ(QuickCompare(nullptr, "a"), 0);
    EXPECT_EQ(QuickCompare(nullptr, nullptr), 1);

    EXPECT_EQ(QuickCompareLen("abcX", "abcY", 3), 1);
    EXPECT_EQ(QuickCompareLen("abcX", "abcY", 4), 0);
    EXPECT_EQ(QuickCompareLen("ab", "ab", 10), 1);  // both end together
    EXPECT_EQ(QuickCompareLen("ab", "abc", 10), 0);
    // A length of zero or less compares nothing and so counts as equal.
    EXPECT_EQ(QuickCompareLen("a", "b", 0), 1);
    EXPECT_EQ(QuickCompareLen("a", "b", -1), 1);
    EXPECT_EQ(QuickCompareLen(nullptr, "b", 1), 0);
}

// ASCII letters fold; other bytes (UTF-8 included) and lengths must match.
TEST(TextUtil, IgnoringCase)
{
    struct {
        const char *text, *part;
        // An empty part starts, ends and is contained in a text, but equals only an empty one.
        bool equals, starts, ends, contains;
    } cases[] = {
        {"Transfer-Encoding", "transfer-encoding", true, true, true, true},
        {"SETDATA 41", "setdata", false, true, false, true},
        {"dadara.CONF", ".conf", false, false, true, true},
        {"keypair", "KEYP", false, true, false, true},
        {"pkcs11-tool", "CS1", false, false, false, true},
        {"ab", "abc", false, false, false, false},
        {"", "", true, true, true, true},
        {"x", "", false, true, true, true},
        {"Ãrger", "Ã¤rger", false, false, false, false},
        {"A[B", "a{b", false, false, false, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(EqualsIgnoreCase(c.text, c.part), c.equals) << c.text << " / " << c.part;
        EXPECT_EQ(StartsWithIgnoreCase(c.text, c.part), c.starts) << c.text << " / " << c.part;
        EXPECT_EQ(EndsWithIgnoreCase(c.text, c.part), c.ends) << c.text << " / " << c.part;
        EXPECT_EQ(ContainsIgnoreCase(c.text, c.part), c.contains) << c.text << " / " << c.part;
    }
}

TEST(TextUtil, FilenameFromPath)
{
    EXPECT_STREQ(GetFilenameFromPath("/usr/bin/gpg"), "gpg");
    EXPECT_STREQ(GetFilenameFromPath("gpg"), "gpg");
    EXPECT_STREQ(GetFilenameFromPath("dir/"), "");
    EXPECT_EQ(GetFilenameFromPath(nullptr), nullptr);
}

TEST(TextUtil, ParseConfigLine)
{
    std::string_view name, value;
    EXPECT_TRUE(ParseConfigLine("  NAME = \"Debian GNU/Linux\" ", name, value));
    EXPECT_EQ(name, "NAME");
    EXPECT_EQ(value, "Debian GNU/Linux");
    // The first equals sign splits the line; later ones belong to the value.
    EXPECT_TRUE(ParseConfigLine("a=b=c", name, value));
    EXPECT_EQ(value, "b=c");
    // A leading '#' rejects the line although it holds an equals sign.
    EXPECT_FALSE(ParseConfigLine("#NAME=x", name, value));
    EXPECT_FALSE(ParseConfigLine("no equals sign", name, value));
}

}  // namespace textutil_test
