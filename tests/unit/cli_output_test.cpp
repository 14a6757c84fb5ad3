// Console output: wrapping, margins, padding, line limits, messages, the
// verbosity check and control characters from outside.
#include "capture.h"
#include "cli_internal.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <string>

namespace cli_output_test {

class CliOutputTest : public ::testing::Test {
protected:
    void SetUp() override { cliResetState(); }
    void TearDown() override { cliResetState(); }
    // Registers the verbosity option and parses a line that gives it count times.
    void Verbosity(int count)
    {
        CLIArg('B', "verb(ose) v!", "Increase verbosity");
        CLICmd([] { return 0; }, "run", "run", nullptr);  // values are stored once a command is named
        std::vector<const char *> argv = {"prog", "run"};
        for (int i = 0; i < count; ++i)
            argv.push_back("-v");
        ASSERT_EQ(CLIParse(static_cast<int>(argv.size()), argv.data()), 0);
    }
    testutil::ScopedEnv columns{"COLUMNS", "30"};
    testutil::StdoutCapture out;
};

struct WrapCase {
    int margin, pad, width, maxLines;
    const char *text;
    const char *expected;
    int lines;
};

const WrapCase kWraps[] = {
    {0, 0, -1, -1, "hello world\n", "hello world\n", 1},
    {0, 0, 10, -1, "The quick brown fox jumps over the lazy dog", "The quick\nbrown fox\njumps over\nthe lazy\ndog", 4},
    {4, 0, 7, -1, "aaa bbb ccc", "    aaa bbb\n    ccc", 1},
    {0, 0, 4, -1, "abcdefghij", "abcd\nefgh\nij", 2},  // no blank: cut hard
    {0, 0, 0, -1, "0123456789 0123456789 0123456789 x", "0123456789 0123456789\n0123456789 x", 1},  // console width 30
    {0, 0, 4, 0, "abcdefghij\nsecond", "abcd\n", 1},  // first chunk only
    {0, 0, 4, 0, "abcdefghij", "abcd", 0},
    {0, 0, -1, 1, "a\nb\nc\nd", "a\nb\n", 2},
    {0, 0, -1, -1, "a\n\nb\n", "a\n\nb\n", 3},
    {3, 0, -1, -1, "x\ny", "   x\n   y", 1},  // every line starts at the margin
    {0, 8, -1, -1, "ab", "ab      ", 0},
    {0, -5, -1, -1, "ab", "   ab", 0},
    {0, -5, -1, -1, "\xe6\x97\xa5", "   \xe6\x97\xa5", 0},  // right-aligned by display width
    {0, 0, 5, -1, "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xa7\xe3\x81\x99",
     "\xe6\x97\xa5\xe6\x9c\xac\n\xe8\xaa\x9e\xe3\x81\xa7\n\xe3\x81\x99", 2},  // wide characters
    {0, 0, -1, -1, nullptr, "", 0},
    {0, 0, -1, -1, "evil\033[2Jlabel\n", "evil^[[2Jlabel\n", 1},  // no escape reaches the terminal
};

TEST_F(CliOutputTest, WrapMarginPadAndLines)
{
    for (const WrapCase &c : kWraps) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        cliState.outputColumn = 0;
        CLISetMargin(c.margin);
        EXPECT_EQ(CLIOut(0, c.pad, c.width, c.maxLines, c.text), c.lines);
        EXPECT_EQ(out.Take(), c.expected);
        EXPECT_EQ(cliState.leftMargin, 0);
    }
}

TEST_F(CliOutputTest, ColumnCarriesOverBetweenCalls)
{
    CLIOut(0, 0, 10, -1, "abcdef");
    EXPECT_EQ(cliState.outputColumn, 6);
    CLIOut(0, 0, 10, -1, "ghij klm");  // continues at column 6
    EXPECT_EQ(out.Take(), "abcdefghij\nklm");
    EXPECT_EQ(cliState.outputColumn, 3);
    CLIOut(0, 0, 10, -1, "\rxy");  // a leading carriage return starts the line again
    EXPECT_EQ(cliState.outputColumn, 2);
}

TEST_F(CliOutputTest, SuppressedOutputStillCounts)
{
    const char *text = "The quick brown fox jumps over the lazy dog\nand more";
    int written = CLIOut(0, 0, 10, -1, text);
    int column = cliState.outputColumn;
    out.Take();
    cliState.outputColumn = 0;
    CLISetOutputEnabled(0);
    EXPECT_EQ(CLIOut(0, 0, 10, -1, text), written);
    EXPECT_EQ(cliState.outputColumn, column);
    EXPECT_EQ(Utf8PutS("\xe6\x97\xa5\xe6\x9c\xac", -1), 4);
    EXPECT_EQ(out.Take(), "");
    CLISetOutputEnabled(1);
    EXPECT_EQ(Utf8PutS("abcdef", 2), 2);
    EXPECT_EQ(out.Take(), "ab");
}

TEST_F(CliOutputTest, VerbosityDropsAndResetsTheMargin)
{
    CLISetMargin(5);
    EXPECT_EQ(CLIOut(1, 0, -1, -1, "hidden\n"), 0);
    EXPECT_EQ(CLIInfo(1, "hidden"), 0);
    EXPECT_EQ(CLIOut(0, 0, -1, -1, "x\n"), 1);
    EXPECT_EQ(out.Take(), "x\n");  // the margin did not leak

    Verbosity(2);
    EXPECT_EQ(cliVerbosity(), 2);
    EXPECT_EQ(CLIMsg(2, 'x', "shown"), 1);
    EXPECT_EQ(CLIMsg(3, 'x', "hidden"), 0);
    EXPECT_EQ(out.Take(), "shown\n");
}

TEST_F(CliOutputTest, Messages)
{
    EXPECT_EQ(CLIError(0, "Unrecognized option '%s'", "x"), 1);
    EXPECT_EQ(out.Take(), "ERROR: Unrecognized option 'x'\n");
    CLIError(0, "%s", "ends with a line feed\n");  // the format has none: one is added
    EXPECT_EQ(out.Take(), "ERROR: ends with a line feed\n\n");
    CLIWarn(0, "own line feed\n");
    EXPECT_EQ(out.Take(), "WARNING: own line feed\n");
    CLIError(0, "ERROR: already prefixed");
    EXPECT_EQ(out.Take(), "ERROR: already prefixed\n");
    CLIError(0, "%s", "error:   any case");
    EXPECT_EQ(out.Take(), "ERROR: any case\n");
    CLISuccess(0, "done %d", 3);
    CLINotice(0, "n");
    CLIMsg(0, 'D', "d");
    CLIMsg(0, 'q', "plain %s", "text");
    EXPECT_EQ(out.Take(), "SUCCESS: done 3\nNOTICE: n\nDEBUG: d\nplain text\n");
    // Wrapped at the console width (30), continuation under the text.
    CLIInfo(0, "%s", "one two three four five six seven eight");
    EXPECT_EQ(out.Take(), "INFO: one two three four five\n      six seven eight\n");
    CLIInfo(0, "first\nsecond\n");
    EXPECT_EQ(out.Take(), "INFO: first\n      second\n");
}

TEST_F(CliOutputTest, OutsideTextCannotSendEscapes)
{
    testutil::ScopedEnv wide("COLUMNS", "100");
    CLIError(0, "Key '%s' not found", "a\033]0;owned\007b\033[2J");
    EXPECT_EQ(out.Take(), "ERROR: Key 'a^[]0;owned^Gb^[[2J' not found\n");
}

TEST_F(CliOutputTest, VisibleText)
{
    struct Case {
        std::string in;
        int flags;
        std::string out;
    } cases[] = {
        {"plain text", 0, "plain text"},
        {"\033[31m", 0, "^[[31m"},
        {"del\177", 0, "del^?"},
        {std::string("nul\0x", 5), 0, "nul^@x"},
        {"a\tb\nc\rd", 0, "a^Ib^Jc^Md"},
        {"a\tb\nc\rd\a", CLI_VISIBLE_KEEP_LAYOUT, "a\tb\nc\rd^G"},
        {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80", 0, "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"},
        {"\xc2\x9b" "2J", 0, "\\u009B2J"},                 // C1 control sequence introducer
        {"\xc2\xa0", 0, "\xc2\xa0"},                        // no-break space is text
        {"\xff", 0, "\\xFF"},
        {"\x9b", 0, "\\x9B"},                               // a stray 8-bit CSI byte
        {"\xe2\x82", 0, "\\xE2\\x82"},                      // cut short
        {"\xc0\xaf", 0, "\\xC0\\xAF"},                      // overlong
        {"\xed\xa0\x80", 0, "\\xED\\xA0\\x80"},             // surrogate
        {"\xf4\x90\x80\x80", 0, "\\xF4\\x90\\x80\\x80"},    // beyond U+10FFFF
        // Format characters that reorder or hide text show as escapes.
        {"key\xe2\x80\xae" "exe.txt", 0, "key\\u202Eexe.txt"},    // right-to-left override
        {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", 0, "\\u202A\\u202B\\u202C\\u202D"},
        {"a\xe2\x81\xa6" "b\xe2\x81\xa9" "c", 0, "a\\u2066b\\u2069c"},  // isolates
        {"a\xe2\x80\x8b\xe2\x80\x8d\xef\xbb\xbf", 0, "a\\u200B\\u200D\\uFEFF"},  // zero-width
        {"\xe2\x80\x8f\xd8\x9c", 0, "\\u200F\\u061C"},      // RLM, Arabic letter mark
        {"\xe2\x80\x90\xe2\x80\xaf", 0, "\xe2\x80\x90\xe2\x80\xaf"},  // hyphen, narrow no-break space stay
    };
    for (const Case &c : cases)
        EXPECT_EQ(CLIVisibleText(c.in, c.flags), c.out) << c.in;
}

TEST_F(CliOutputTest, ConsoleSizeFallbacks)
{
    // Standard output is a file here: the size comes from the environment.
    {
        testutil::ScopedEnv c("COLUMNS", "0");
        testutil::ScopedEnv l("LINES", "0");
        EXPECT_EQ(ConsoleWidth(), 1024);
        EXPECT_EQ(ConsoleHeight(), 100);
    }
    {
        testutil::ScopedEnv c("COLUMNS", "77");
        testutil::ScopedEnv l("LINES", "33");
        EXPECT_EQ(ConsoleWidth(), 77);
        EXPECT_EQ(ConsoleHeight(), 33);
    }
    {
        testutil::ScopedEnv c("COLUMNS", nullptr);
        testutil::ScopedEnv l("LINES", "junk");
        EXPECT_EQ(ConsoleWidth(), 1024);
        EXPECT_EQ(ConsoleHeight(), 100);
    }
}

TEST_F(CliOutputTest, NoEscapeSequencesOffTerminal)
{
    // Mode 'B', or standard output not a terminal: actions write nothing.
    EXPECT_EQ(CLIAction(CLI_ACTION_BOLD, 0), 0);
    cliState.consoleMode = 'A';
    EXPECT_EQ(CLIAction(CLI_ACTION_BOLD, 0), 1);
    EXPECT_EQ(CLIAction(20, 0), 0);
    EXPECT_EQ(CLISetCursorPos(1, 1), 0);
    CLIError(0, "x");
    EXPECT_EQ(out.Take(), "ERROR: x\n");
    cliState.colour = 0;
    cliState.consoleMode = 'B';
    EXPECT_EQ(CLIAction(CLI_ACTION_COLOUR, 91), 1);  // applies, writes nothing
}

}  // namespace cli_output_test
