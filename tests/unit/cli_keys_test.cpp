// Key events decoded from standard input, fed through a pipe.
#include "cli_internal.h"
#include "piped_stdin.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

namespace cli_keys_test {

// Drives the key decoder with raw bytes sent through a pipe that takes the place of standard
// input, then checks the events that come out. Each test starts from a reset cliState marked
// interactive, types its bytes, and reads them back with CLIGetEvent or CLIGetChar. Where a read
// with a time-out of 0 follows, it must give a time-out event, which shows that the decoder
// consumed exactly the bytes it was given.
class CliKeysTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Reset before setting the flag, so that the flag survives whatever the reset clears.
        cliResetState();
        cliState.interactive = 1;
        input_ = std::make_unique<testutil::PipedStdin>();
    }
    void TearDown() override
    {
        input_.reset();
        cliResetState();
    }
    void Type(const std::string &bytes) { input_->Type(bytes); }
    void EndInput() { input_->EndInput(); }
    std::unique_ptr<testutil::PipedStdin> input_;
};

// Makes typed bytes readable in failure messages: ESC becomes \033 and 0xc3 becomes \303. It stops
// at the first NUL, so it suits only C strings.
std::string Printable(const char *bytes)
{
    std::string out;
    for (const char *p = bytes; *p; ++p) {
        // Without the cast, a signed char would sign-extend bytes from 0x80 up, and the octal
        // output would be far longer than three digits.
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += *p;
        }
    }
    return out;
}

TEST_F(CliKeysTest, TableHasAllRows)
{
    // The table has no stored length; a row with null bytes ends it.
    int rows = 0;
    while (cliInputRules[rows].bytes)
        ++rows;
    EXPECT_EQ(rows, 76);
    EXPECT_STREQ(cliInputRules[63].name, "inert");
    EXPECT_STREQ(cliInputRules[75].name, "deviceattrs");
    EXPECT_EQ(cliInputRules[75].discardUntil, 'c');
}

TEST_F(CliKeysTest, EveryRowDecodes)
{
    // Each row is typed alone and must give its own event, so a row shadowed by another one fails
    // here.
    for (const CliInputRule *row = cliInputRules; row->bytes; ++row) {
        SCOPED_TRACE(std::string(row->name) + " " + Printable(row->bytes));
        Type(row->bytes);
        CliEvent e = CLIGetEvent(0);
        EXPECT_EQ(e.kind, row->event.kind);
        EXPECT_STREQ(e.text, row->event.text);
        EXPECT_EQ(CLIGetEvent(0).kind, CLI_EVENT_TIMEOUT) << "bytes left over";
    }
}

TEST_F(CliKeysTest, CharactersAndStrayEscapes)
{
    // Four spellings of one key share the kind 'H'. A sequence cut off midway gives the incomplete
    // kind with empty text, while ESC [ Z, which matches nothing, loses its first two bytes and
    // leaves Z.
    struct Case {
        const char *typed;
        int32_t kind;
        const char *text;
    } cases[] = {
        {"a", 'c', "a"},
        {"\xc3\xa9", 'c', "\xc3\xa9"},            // two-byte character, one event
        {"\xe2\x82\xac", 'c', "\xe2\x82\xac"},    // three bytes
        {"\xf0\x9f\x98\x80", 'c', "\xf0\x9f\x98\x80"},
        {"\033x", 'c', "x"},                      // no row begins with ESC x: the ESC is dropped
        {"\033[Z", 'c', "Z"},
        {"\t", 'c', "\t"},
        {"\f", 'c', "\f"},
        {"\033[H", 'H', ""},
        {"\033H", 'H', ""},
        {"\033[1~", 'H', ""},
        {"\033[7~", 'H', ""},
        {"\033[", CLI_EVENT_INCOMPLETE, ""},
        {"\033[1;", CLI_EVENT_INCOMPLETE, ""},
        {"\033O", CLI_EVENT_INCOMPLETE, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Printable(c.typed));
        Type(c.typed);
        CliEvent e = CLIGetEvent(0);
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_STREQ(e.text, c.text);
        // The cases share one pipe, so bytes left here would spoil the next case.
        EXPECT_EQ(CLIGetEvent(0).kind, CLI_EVENT_TIMEOUT);
    }
}

TEST_F(CliKeysTest, KeysInARow)
{
    Type("ab\033[A\033[6~\r");
    EXPECT_STREQ(CLIGetEvent(0).text, "a");
    EXPECT_STREQ(CLIGetEvent(0).text, "b");
    EXPECT_EQ(CLIGetEvent(0).kind, 'u');
    EXPECT_EQ(CLIGetEvent(0).kind, 'D');
    CliEvent enter = CLIGetEvent(0);
    EXPECT_EQ(enter.kind, 'c');
    EXPECT_STREQ(enter.text, "\n");
}

TEST_F(CliKeysTest, DeviceAttributesReplyIsOneEvent)
{
    // The reply is swallowed up to its closing 'c'; the q behind it must survive as a separate
    // key.
    Type("\033[?62;22cq");
    EXPECT_EQ(CLIGetEvent(0).kind, CLI_EVENT_DEVICE_ATTRIBUTES);
    CliEvent next = CLIGetEvent(0);
    EXPECT_EQ(next.kind, 'c');
    EXPECT_STREQ(next.text, "q");
}

TEST_F(CliKeysTest, NulAndFfBytesReadAsNothing)
{
    // The explicit length matters: built from the literal alone, the string would be empty and
    // nothing would be typed.
    Type(std::string("\0", 1));
    EXPECT_EQ(CLIGetEvent(0).kind, CLI_EVENT_TIMEOUT);
    Type("\xff");
    char text[6];
    EXPECT_EQ(CLIGetChar(0, text), 0);
    EXPECT_STREQ(text, "");
}

TEST_F(CliKeysTest, EndOfInputIsItsOwnResult)
{
    Type("z\033[");
    EndInput();
    EXPECT_STREQ(CLIGetEvent(0).text, "z");
    EXPECT_EQ(CLIGetEvent(0).kind, CLI_EVENT_INCOMPLETE);  // cut short by the end
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CLIGetEvent(30).kind, CLI_EVENT_END_OF_INPUT);  // at once, not after the time-out
    // End of input is reported again on later reads, even with a negative time-out.
    EXPECT_EQ(CLIGetEvent(-1).kind, CLI_EVENT_END_OF_INPUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));  // the time-out: 30 s
    char text[6];
    EXPECT_EQ(CLIGetChar(5, text), CLI_INPUT_END);
    EXPECT_STREQ(text, "");
}

TEST_F(CliKeysTest, EscapeAloneAtEndOfInput)
{
    // A lone ESC counts as the escape key, unlike ESC [ before the end, which is incomplete.
    Type("\033");
    EndInput();
    EXPECT_EQ(CLIGetEvent(0).kind, CLI_EVENT_ESCAPE);
    EXPECT_EQ(CLIGetEvent(0).kind, CLI_EVENT_END_OF_INPUT);
}

TEST_F(CliKeysTest, TimeOutWaits)
{
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CLIGetEvent(0).kind, CLI_EVENT_TIMEOUT);
    EXPECT_EQ(CLIGetEvent(1).kind, CLI_EVENT_TIMEOUT);
    // Time-outs are in seconds; 900 ms leaves slack below the one second asked for.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

TEST_F(CliKeysTest, HugeTimeOutsAreFine)
{
    // Longer than a poll can wait: capped, never overflowing into "no wait".
    Type("ab");
    // INT_MAX seconds is 2147483647000 ms, too large for an int. Both keys are already typed, so
    // neither read has to wait.
    char text[6];
    EXPECT_EQ(CLIGetChar(INT_MAX, text), 1);
    EXPECT_STREQ(text, "a");
    EXPECT_STREQ(CLIGetEvent(INT_MAX).text, "b");
}

TEST_F(CliKeysTest, NotInteractive)
{
    cliState.interactive = 0;
    // With a byte waiting, the refusal can only come from the flag.
    Type("a");
    EXPECT_EQ(CLIGetEvent(0).kind, CLI_EVENT_NOT_INTERACTIVE);
    // Filled beforehand to prove that the call empties it, as the 5s below prove that both
    // positions are set to -1.
    char text[6] = "junk";
    EXPECT_EQ(CLIGetChar(0, text), 0);
    EXPECT_STREQ(text, "");
    int column = 5, row = 5;
    EXPECT_EQ(CLIGetCursorPos(&column, &row), 0);  // mode 'B'
    EXPECT_EQ(column, -1);
    EXPECT_EQ(row, -1);
}

TEST_F(CliKeysTest, WindowSizeChangeIsARedrawKeyNotInput)
{
    ASSERT_EQ(cliInstallSignalHandlers(), 1);
    ASSERT_GE(cliResizeFd(), 0);
    raise(SIGWINCH);
    raise(SIGWINCH);
    CliEvent e = CLIGetEvent(0);
    EXPECT_EQ(e.kind, 'c');
    EXPECT_STREQ(e.text, "\f");
    EXPECT_EQ(CLIGetEvent(0).kind, CLI_EVENT_TIMEOUT) << "two signals make one redraw";
    // Typed input is untouched: nothing was pushed in front of it.
    Type("k");
    // Though k was typed first, the pending redraw is delivered ahead of it.
    raise(SIGWINCH);
    EXPECT_STREQ(CLIGetEvent(0).text, "\f");
    EXPECT_STREQ(CLIGetEvent(0).text, "k");
    // Signal handlers belong to the whole process, so the defaults are put back for the tests that
    // follow.
    signal(SIGWINCH, SIG_DFL);
    signal(SIGINT, SIG_DFL);
}

}  // namespace cli_keys_test
