// The daemon's text helpers and command-line pieces: the tokenizer and its
// escapes, line splitting, ISO 8601 times, the argument matcher, the path
// helpers, and the selection scripts.
#include "cmdline.h"
#include "protocol.h"
#include "testutil.h"
#include "text.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace scd_text_test {

// Every token Next gives for a text, in order.
std::vector<std::string> Tokens(std::string text, int keepBlanks = 0)
{
    std::vector<std::string> out;
    // The terminator becomes part of the string, so even an empty text hands Next a writable,
    // terminated buffer. The parameter is taken by value, which keeps the caller's text out of
    // reach of the tokenizer.
    text.push_back('\0');
    char *rest = text.data();
    // Two things end the loop. After the last word Next sets rest to null, as with "  NOP  "; for
    // a text of blanks alone, the first call already returns a null token.
    while (rest) {
        char *token = Next(rest, &rest, keepBlanks);
        if (!token)
            break;
        // The token is copied, because the buffer it was read from is gone when this function
        // returns.
        out.emplace_back(token);
    }
    return out;
}

TEST(ScdNext, TokensAndEscapes)
{
    struct Case {
        const char *input;
        std::vector<std::string> tokens;
    };
    const Case cases[] = {
        {"a%41b c", {"aAb", "c"}},
        {"  NOP  ", {"NOP"}},
        {"GETINFO\tversion", {"GETINFO", "version"}},
        {"100% sure", {"100%", "sure"}},        // '%' and a blank
        {"x%4", {"x%4"}},                       // one digit only
        {"x%G1y", {"x%G1y"}},                   // not hex
        {"%", {"%"}},
        {"a%2", {"a%2"}},
        {"%25%0A%0d", {"%\n\r"}},              // escapes of the reply rule, any case
        {"one%20two three", {"one two", "three"}},  // an escaped blank does not split
        {"first\nsecond", {"first"}},          // a line end ends the token and the text
        {"first\rsecond", {"first"}},
        {"", {}},
        {"   ", {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Tokens(c.input), c.tokens) << "input: " << c.input;
}

TEST(ScdNext, RestPointsPastTheBlanksOrIsNull)
{
    // An array and not a pointer to a literal, since Next takes a non-const pointer.
    char text[] = "SETDATA   --append  00FF";
    char *rest = nullptr;
    // The three blanks after the word are skipped as well, so rest lands directly on "--append".
    // The two blanks further on are still untouched.
    EXPECT_STREQ(Next(text, &rest, 0), "SETDATA");
    ASSERT_NE(rest, nullptr);
    EXPECT_STREQ(rest, "--append  00FF");
    // Keeping blanks: the rest of the line is one token and nothing remains.
    EXPECT_STREQ(Next(rest, &rest, 1), "--append  00FF");
    EXPECT_EQ(rest, nullptr);

    char trailing[] = "word   ";
    rest = trailing;
    EXPECT_STREQ(Next(trailing, &rest, 0), "word");
    // Trailing blanks leave null, not a pointer to an empty string. A loop on rest, like the one
    // in Tokens, therefore stops without asking for one more token.
    EXPECT_EQ(rest, nullptr);
    EXPECT_EQ(Next(nullptr, &rest, 0), nullptr);
}

TEST(ScdText, NextLineSkipsEmptyLinesAndIndentation)
{
    const char *text = "\n  first line\r\n\n   second\n";
    const char *rest = nullptr;
    size_t length = 0;
    const char *line = NextLine(text, &rest, &length);
    ASSERT_NE(line, nullptr);
    // The line points into a constant text and has no terminator of its own, so it must be read
    // with its length. Here that is 10: the carriage return is not counted.
    EXPECT_EQ(std::string(line, length), "first line");
    line = NextLine(rest, &rest, &length);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(std::string(line, length), "second");
    // Only the final line feed was left after "second", and that does not make another line.
    EXPECT_EQ(NextLine(rest, &rest, &length), nullptr);
}

TEST(ScdText, DecodeChar)
{
    // Starting at -1 shows that the call itself wrote the count.
    int count = -1;
    EXPECT_EQ(DecodeChar("aF", &count), 0xAF);
    EXPECT_EQ(count, 2);
    // One good digit is not enough: nothing is consumed. The count is what tells this 0 from a
    // decoded "00".
    EXPECT_EQ(DecodeChar("0g", &count), 0);
    EXPECT_EQ(count, 0);
    // The literal is split because "\01" would be one octal escape. The terminator comes first
    // here, and the digit behind it must not be used.
    EXPECT_EQ(DecodeChar("\0" "1", &count), 0);
    EXPECT_EQ(count, 0);
}

TEST(ScdText, AppendFRefusesOverlongPiecesWhole)
{
    std::string text = "start ";
    EXPECT_EQ(AppendF(text, "%d-%s", 7, "x"), 1);
    EXPECT_EQ(text, "start 7-x");
    // The limit holds for the piece added, not for the whole text: 4094 characters go in although
    // 9 are there already. One more is refused, and the text stays as it was.
    EXPECT_EQ(AppendF(text, "%s", std::string(4094, 'y').c_str()), 1);
    EXPECT_EQ(text.size(), 9u + 4094u);
    EXPECT_EQ(AppendF(text, "%s", std::string(4095, 'z').c_str()), 0);
    EXPECT_EQ(text.size(), 9u + 4094u);
}

TEST(ScdText, Iso8601)
{
    // A time without a zone is read as UTC: 1709164800 for midnight plus 45296 seconds for
    // 12:34:56. In the next line the fraction is dropped, not rounded up.
    EXPECT_EQ(parseISO8601datetime("2024-02-29T12:34:56"), 1709210096);
    EXPECT_EQ(parseISO8601datetime("2024-02-29T12:34:56.789Z"), 1709210096);
    // Failure is reported as 0, which is also the value of the epoch itself.
    EXPECT_EQ(parseISO8601datetime("2024-02-29"), 0);
    EXPECT_EQ(parseISO8601datetime("junk"), 0);
    EXPECT_EQ(parseISO8601datetime(nullptr), 0);

    char buffer[32];
    ASSERT_EQ(buildISO8601datetime(1709210096, buffer, sizeof buffer), 1);
    // These are 20 characters, so the smallest buffer that works has 21 bytes.
    EXPECT_STREQ(buffer, "2024-02-29T12:34:56Z");
    EXPECT_EQ(buildISO8601datetime(1709210096, buffer, 20), 0);  // no room for the terminator
}

TEST(ScdText, DisplayNames)
{
    EXPECT_STREQ(packetName(13), "user ID");
    // Negative numbers have names of their own, so the argument must stay signed.
    EXPECT_STREQ(packetName(-3), "select authentication key");
    EXPECT_STREQ(packetName(99), "-unknown packet type-");
    EXPECT_STREQ(subpacketName(33), "issuer fingerprint");
    EXPECT_STREQ(subpacketName(1), "-unknown subpacket type-");
    EXPECT_STREQ(purposeName(2), "encrypt key");
    EXPECT_STREQ(purposeName(-2), "any key");
    EXPECT_STREQ(purposeName(7), "unknown key");
}

// One call of the matcher on a command line given as words.
struct MatchResult {
    int result;
    int index;
    std::string text;
    int flag = 0;
};

// The words are taken by value to give the matcher writable strings that outlive the call. The
// value is returned as a string of its own, so the result does not depend on them.
MatchResult MatchValue(std::vector<std::string> words, const char *name, bool exact)
{
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    MatchResult r{};
    // The matcher moves this index itself when it uses up a following word as the value.
    int index = 0;
    r.result = CmdParserGetArgument(static_cast<int>(argv.size()), argv.data(), index, name, exact, nullptr, &r.text,
                                    nullptr, nullptr, nullptr, nullptr, false);
    r.index = index;
    return r;
}

TEST(ScdCommandLine, ValueForms)
{
    struct Case {
        std::vector<std::string> words;
        int result;
        int index;
        std::string value;
    };
    // The expected index tells the forms apart: it stays 0 when the value is inside the word and
    // becomes 1 when the next word was taken. A result of 0 means another argument, -1 the right
    // one without its value.
    const Case cases[] = {
        {{"--homedir=/x"}, 1, 0, "/x"},
        {{"--homedir:/x"}, 1, 0, "/x"},
        {{"-homedir", "/x"}, 1, 1, "/x"},
        {{"/homedir", "/x"}, 1, 1, "/x"},
        {{"--HOMEDIR", "/x"}, 1, 1, "/x"},
        {{"--homedirectory", "/x"}, 1, 1, "/x"},  // prefix form
        {{"--home", "/x"}, 0, 0, ""},             // too short for the name
        {{"--homedir"}, -1, 0, ""},               // the value is missing
    };
    for (const Case &c : cases) {
        MatchResult r = MatchValue(c.words, "homedir", false);
        EXPECT_EQ(r.result, c.result) << c.words[0];
        EXPECT_EQ(r.index, c.index) << c.words[0];
        EXPECT_EQ(r.text, c.value) << c.words[0];
    }
}

TEST(ScdCommandLine, ExactAndFlags)
{
    char server[] = "--server", servers[] = "--servers", verbose[] = "--verbose", v[] = "-v", number[] = "-n=42";
    char *argv[] = {server, servers, verbose, v, number};
    int index = 0;
    EXPECT_EQ(CmdParserGetArgument(5, argv, index, "server", true, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, true),
              1);
    // With exact matching "--servers" is not "server", although the prefix form would accept it.
    index = 1;
    EXPECT_EQ(CmdParserGetArgument(5, argv, index, "server", true, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, true),
              0);
    // Both verbose forms share these two: the flag is merely set and stays 1, while the counter
    // grows by one per match and reaches 2.
    int flag = 0, counter = 0;
    index = 2;
    EXPECT_EQ(CmdParserGetArgument(5, argv, index, "verb", false, nullptr, nullptr, nullptr, &flag, &counter,
                                   nullptr, false),
              1);
    index = 3;
    EXPECT_EQ(CmdParserGetArgument(5, argv, index, "v", true, nullptr, nullptr, nullptr, &flag, &counter, nullptr,
                                   false),
              1);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(counter, 2);
    int integer = 0, boolean = -1;
    index = 4;
    EXPECT_EQ(CmdParserGetArgument(5, argv, index, "n", true, nullptr, nullptr, &integer, nullptr, nullptr, nullptr,
                                   false),
              1);
    EXPECT_EQ(integer, 42);
    // The index is still 4, because the value was part of the same word. The boolean started at
    // -1, so the 1 must come from this call.
    EXPECT_EQ(CmdParserGetArgument(5, argv, index, "n", true, "4", nullptr, nullptr, nullptr, nullptr, &boolean,
                                   false),
              1);
    EXPECT_EQ(boolean, 1);
}

TEST(ScdCommandLine, AppendPathAndCheckHome)
{
    // The whole run of slashes and backslashes at the end is replaced by one slash.
    EXPECT_EQ(AppendPath("/a/b//\\", "S.scdaemon", false), "/a/b/S.scdaemon");
    // An empty directory still gets the separator, but a null one gives no path.
    EXPECT_EQ(AppendPath("", "x", false), "/x");
    EXPECT_EQ(AppendPath(nullptr, "x", false), "");
    testutil::TempDir dir;
    EXPECT_EQ(AppendPath(dir.path().c_str(), "missing", true), "");
    // An empty file will do: the check is for existence, not content.
    testutil::WriteFile(dir.file("present"), "");
    EXPECT_EQ(AppendPath(dir.path().c_str(), "present", true), dir.file("present"));

    {
        testutil::ScopedEnv env("SCD_TEST_HOME", dir.path().c_str());
        EXPECT_EQ(CheckHome("SCD_TEST_HOME", nullptr), dir.path());
        EXPECT_EQ(CheckHome("SCD_TEST_HOME", "present"), dir.file("present"));
        EXPECT_EQ(CheckHome("SCD_TEST_HOME", ".gnupg"), "");
    }
    testutil::ScopedEnv missing("SCD_TEST_HOME", (dir.path() + "/nowhere").c_str());
    EXPECT_EQ(CheckHome("SCD_TEST_HOME", nullptr), "");
    testutil::ScopedEnv unset("SCD_TEST_HOME", nullptr);
    EXPECT_EQ(CheckHome("SCD_TEST_HOME", nullptr), "");
}

TEST(ScdCommandLine, ProgramPathComesFromTheKernel)
{
    char *path = GetProgramPath();
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(path[0], '/');
    char resolved[PATH_MAX];
    // The link in /proc names the running binary, so this comparison works only where that file
    // system is mounted.
    ASSERT_NE(realpath("/proc/self/exe", resolved), nullptr);
    EXPECT_STREQ(path, resolved);
    // The caller owns the path and releases it with free.
    free(path);

    char *copy = nullptr;
    EXPECT_STREQ(GetProgramName("../bin/orvaltscd", &copy), "orvaltscd");
    // Released only after the name was compared, since the name may lie in this copy.
    FreeProgramName(copy);
}

TEST(ScdCommandLine, SelectionScriptsKeepTheValueInOneLine)
{
    EXPECT_EQ(SelectionScript("2", true), "SERIALNO --index 2\nGETATTR KEY-FPR\n");
    EXPECT_EQ(SelectionScript("[prod]", false), "SERIALNO --demand [prod]\nGETATTR KEY-FPR\n");
    // A value cannot add a request line of its own; the escapes decode back.
    std::string script = SelectionScript("x\nKILLSCD\r50%", false);
    EXPECT_EQ(script, "SERIALNO --demand x%0AKILLSCD%0D50%25\nGETATTR KEY-FPR\n");
    // Cuts out the value alone: the prefix has 18 characters and the line feed is at 37, which
    // leaves the 19 of "x%0AKILLSCD%0D50%25".
    std::string line = script.substr(std::string("SERIALNO --demand ").size(), script.find('\n') -
                                                                               std::string("SERIALNO --demand ").size());
    line.push_back('\0');
    char *rest = nullptr;
    // Decoded line ends do not end the token; only raw ones do. That is why the escaped value
    // comes back whole.
    EXPECT_STREQ(Next(line.data(), &rest, 1), "x\nKILLSCD\r50%");
}

TEST(ScdReplies, FitReplyLengthKeepsEscapesAndCharactersWhole)
{
    EXPECT_EQ(FitReplyLength("abc", 3, 10), 3u);
    // Of a limit of 5 only 4 are used when the text must be cut.
    EXPECT_EQ(FitReplyLength("abcdef", 6, 5), 4u);
    // The cut would fall inside "%0A": the escape goes whole.
    EXPECT_EQ(FitReplyLength("ab%0Acd", 7, 5), 2u);
    // A cut at 4 would leave a lone percent sign, so it moves back to 3.
    EXPECT_EQ(FitReplyLength("abc%0Ad", 7, 5), 3u);
    // Inside a two-byte UTF-8 character (c3 a9): the character goes whole.
    EXPECT_EQ(FitReplyLength("abc\xc3\xa9z", 6, 5), 3u);
    // The percent sign is escaped too; otherwise a literal "%0A" in the text would come back as a
    // line feed.
    EXPECT_EQ(EscapeStatusText("a%b\r\nc"), "a%25b%0D%0Ac");
}

TEST(ScdReplies, UnescapingUndoesTheProtocolsEscapesOnly)
{
    // The length 3 is given because the expected text begins with a zero byte. In "%%41" the first
    // sign is no escape and stays, then "%41" gives "A"; the result is not decoded again.
    const std::pair<std::string, std::string> cases[] = {
        {"a%25b%0D%0Ac", std::string("a%b\r\nc")},
        {"%00%ff%Fe", std::string("\0\xff\xfe", 3)},
        {"%%41", "%A"},
        {"50% off %4", "50% off %4"},  // too few digits at the end
        {"%zz%4g", "%zz%4g"},          // not hex digits
        {"", ""},
    };
    for (const auto &[escaped, plain] : cases) {
        // Text already in the output must survive, as decoding appends to it.
        std::string out = "kept:";
        AppendUnescaped(out, escaped);
        EXPECT_EQ(out, "kept:" + plain) << escaped;
    }
    std::string text = "any \r\n%\x01 text";
    std::string back;
    AppendUnescaped(back, EscapeStatusText(text));
    EXPECT_EQ(back, text);
}

}  // namespace scd_text_test
