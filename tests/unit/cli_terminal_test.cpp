// Terminal modes, actions, the cursor query, key reading and signals on a
// real pseudo-terminal.
#include "console_child.h"
#include "pty_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

namespace cli_terminal_test {

using testutil::PtyHarness;
using testutil::PtyOptions;

// Compares the four flag words and the control characters field by field; line speeds are not part
// of the comparison. A memcmp over the whole struct could also trip over padding bytes.
bool SameModes(const struct termios &a, const struct termios &b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Child and parent look at the same terminal from both ends and take turns: the child prints a
// marker, then blocks in CLIGetEvent(-1) until the parent has read the attributes and sent "x".
TEST(CliTerminal, RawModeAndRestore)
{
    PtyHarness pty;
    pty.Start([] {
        struct termios before;
        CHILD_CHECK(tcgetattr(STDIN_FILENO, &before) == 0);
        // Must be read before the console starts, because mode 'A' adds O_NONBLOCK; the check
        // after the switch to 'B' compares the whole flag word with this value.
        int flagsBefore = fcntl(STDIN_FILENO, F_GETFL);
        testutil::StartTestConsole(false);
        CHILD_CHECK(CLIGetConsoleMode() == 'A');
        struct termios raw;
        tcgetattr(STDIN_FILENO, &raw);
        CHILD_CHECK(!(raw.c_lflag & ECHO));
        CHILD_CHECK(!(raw.c_lflag & ICANON));
        CHILD_CHECK(raw.c_lflag & ISIG);  // Ctrl+C still interrupts
        // VMIN and VTIME keep their values: reads that do not block come from O_NONBLOCK instead.
        CHILD_CHECK(raw.c_cc[VMIN] == before.c_cc[VMIN] && raw.c_cc[VTIME] == before.c_cc[VTIME]);
        CHILD_CHECK(fcntl(STDIN_FILENO, F_GETFL) & O_NONBLOCK);
        CLIOut(0, 0, -1, -1, "in-A\n");
        CliEvent e = CLIGetEvent(-1);
        CHILD_CHECK(e.kind == 'c' && strcmp(e.text, "x") == 0);
        CHILD_CHECK(CLISetConsoleMode('B') == 1);
        CHILD_CHECK(CLIGetConsoleMode() == 'B');
        struct termios after;
        tcgetattr(STDIN_FILENO, &after);
        CHILD_CHECK(SameModes(before, after));
        CHILD_CHECK(fcntl(STDIN_FILENO, F_GETFL) == flagsBefore);
        // An unknown mode is refused with 0 and leaves the current mode in force.
        CHILD_CHECK(CLISetConsoleMode('Q') == 0);
        CHILD_CHECK(CLIGetConsoleMode() == 'B');
        CLIOut(0, 0, -1, -1, "in-B\n");
        return 0;
    });
    ASSERT_TRUE(pty.WaitForOutput("in-A")) << pty.Output();
    // The child is waiting for a key here, so the modes cannot change between "in-A" and the send
    // below.
    struct termios t = pty.Attributes();
    EXPECT_FALSE(t.c_lflag & ECHO);
    EXPECT_FALSE(t.c_lflag & ICANON);
    pty.Send("x");
    ASSERT_TRUE(pty.WaitForOutput("in-B")) << pty.Output();
    t = pty.Attributes();
    EXPECT_TRUE(t.c_lflag & ECHO);
    EXPECT_TRUE(t.c_lflag & ICANON);
    EXPECT_EQ(pty.Wait(), 0) << pty.Output();
    // None of the texts the child prints on success contains an "x", so one in the output could
    // only be the terminal echoing the key.
    EXPECT_EQ(pty.Output().find("x"), std::string::npos) << "no echo in mode 'A'";
}

TEST(CliTerminal, NoAnsiKeepsTheTerminalAlone)
{
    PtyHarness pty(PtyOptions{.env = {"NO_ANSI=1"}});
    pty.Start([] {
        testutil::StartTestConsole(false);
        CHILD_CHECK(CLIGetConsoleMode() == 'B');
        CHILD_CHECK(!CLIIsInteractive());
        for (int n = 0; n <= 20; ++n)
            CHILD_CHECK(CLIAction(n, 1) == 0);
        // With colour at 0 the colour action counts as done and returns 1, even in mode 'B'. It
        // writes nothing, as the exact comparison of the output at the end shows.
        cliState.colour = 0;
        CHILD_CHECK(CLIAction(CLI_ACTION_COLOUR, 91) == 1);
        CHILD_CHECK(CLIGetEvent(0).kind == CLI_EVENT_NOT_INTERACTIVE);
        CHILD_CHECK(CLISetBusy("x") == nullptr);
        CLIError(0, "plain");
        struct termios t;
        tcgetattr(STDIN_FILENO, &t);
        CHILD_CHECK(t.c_lflag & ECHO);
        return 0;
    });
    EXPECT_EQ(pty.Wait(), 0) << pty.Output();
    // The terminal's own output processing turns "\n" into "\r\n". Comparing the whole output also
    // proves that the refused actions and the refused spinner left no bytes behind.
    EXPECT_EQ(pty.Output(), "ERROR: plain\r\n");  // no escape sequence at all
}

// CLISetCursorPos takes column, then row, both counted from 1, while Row() counts from 0: position
// (5, 6) is Row(5) behind four blanks.
TEST(CliTerminal, ActionsOnTheScreen)
{
    PtyHarness pty(PtyOptions{.cols = 40, .rows = 10});
    pty.Start([] {
        testutil::StartTestConsole(false);
        CLIOut(0, 0, -1, -1, "abcdef\n");
        CLIOut(0, 0, -1, -1, "second line\nthird");
        // "third" leaves the cursor at row 2, column 5, counted from 0. Two up and three left make
        // it row 0, column 2, so "X" replaces the "c" of "abcdef".
        CLIAction(CLI_ACTION_CURSOR_UP, 2);
        CLIAction(CLI_ACTION_CURSOR_LEFT, 3);
        CLIOut(0, 0, -1, -1, "X");            // row 0, column 2
        // Writing "X" moved the cursor on to column 3; one row down, the erase keeps only "sec".
        CLIAction(CLI_ACTION_CURSOR_DOWN, 1);
        CLIAction(CLI_ACTION_ERASE_LINE, 0);   // "second line" from column 3 on
        CLISetCursorPos(5, 6);
        CLIOut(0, 0, -1, -1, "Y");
        // Saved just behind "Y", so after the detour to the row of "bottom" the "Z" lands directly
        // next to it.
        CLIAction(CLI_ACTION_SAVE_CURSOR, 0);
        CLISetCursorPos(1, 9);
        CLIOut(0, 0, -1, -1, "bottom");
        CLIAction(CLI_ACTION_RESTORE_CURSOR, 0);
        CLIOut(0, 0, -1, -1, "Z");
        CLIAction(CLI_ACTION_HIDE_CURSOR, 0);
        CLIFlush();
        return 0;
    });
    EXPECT_EQ(pty.Wait(), 0) << pty.Output();
    const auto &s = pty.Screen();
    EXPECT_EQ(s.Row(0), "abXdef");
    EXPECT_EQ(s.Row(1), "sec");
    EXPECT_EQ(s.Row(2), "third");
    EXPECT_EQ(s.Row(5), "    YZ");
    EXPECT_EQ(s.Row(8), "bottom");
    EXPECT_FALSE(s.CursorVisible());
}

TEST(CliTerminal, ColoursAndBold)
{
    PtyHarness pty(PtyOptions{.cols = 60, .rows = 10});
    pty.Start([] {
        testutil::StartTestConsole(false);
        CHILD_CHECK(CLIAction(CLI_ACTION_BOLD, 0) == 1);
        // An action number that is not known returns 0 and adds nothing to the output compared
        // below.
        CHILD_CHECK(CLIAction(20, 0) == 0);
        CLIError(0, "red");
        cliState.colour = 0;  // as with NO_COLOR
        CHILD_CHECK(CLIAction(CLI_ACTION_COLOUR, 91) == 1);
        CLIWarn(0, "plain");
        CLIAction(CLI_ACTION_REVERSE, 0);
        return 0;
    });
    EXPECT_EQ(pty.Wait(), 0) << pty.Output();
    // In order: bold, then the error with its line erase, colour 91 and reset, then the warning,
    // then reverse. With colour at 0 the warning has no colour sequence in front, but its line
    // erase and the closing reset remain.
    EXPECT_EQ(pty.Output(), "\033[1m\033[0K\033[0;91mERROR: red\r\n\033[0m\033[0KWARNING: plain\r\n\033[0m\033[7m");
    EXPECT_EQ(pty.Screen().Row(0), "ERROR: red");
    EXPECT_EQ(pty.Screen().Row(1), "WARNING: plain");
}

TEST(CliTerminal, ForeignEscapesAreShownNotObeyed)
{
    PtyHarness pty(PtyOptions{.cols = 80, .rows = 10});
    pty.Start([] {
        testutil::StartTestConsole(false);
        CLIOut(0, 0, -1, -1, "keep me\n");
        // The escapes arrive through a %s argument. If obeyed, the first would clear "keep me"
        // from the screen and the second would move "y" to the top left; instead each ESC byte is
        // drawn as "^[" and the rest as plain text.
        CLIError(0, "Label %s", "x\033[2J\033[Hy");
        return 0;
    });
    EXPECT_EQ(pty.Wait(), 0) << pty.Output();
    EXPECT_EQ(pty.Screen().Row(0), "keep me");
    EXPECT_EQ(pty.Screen().Row(1), "ERROR: Label x^[[2J^[[Hy");
}

TEST(CliTerminal, CursorPositionQuery)
{
    PtyHarness pty(PtyOptions{.cols = 50, .rows = 12});
    pty.Start([] {
        testutil::StartTestConsole(false);
        CLISetCursorPos(7, 4);
        int column = 0, row = 0;
        CHILD_CHECK(CLIGetCursorPos(&column, &row) == 1);
        CHILD_CHECK(column == 7 && row == 4);
        CLISetConsoleMode('B');
        // A failed query overwrites both results with -1, so the 7 and 4 of the earlier call
        // cannot be taken for a current position.
        CHILD_CHECK(CLIGetCursorPos(&column, &row) == 0);
        CHILD_CHECK(column == -1 && row == -1);
        return 0;
    });
    EXPECT_EQ(pty.Wait(), 0) << pty.Output();
}

TEST(CliTerminal, KeysFromTheTerminal)
{
    PtyHarness pty;
    pty.Start([] {
        testutil::StartTestConsole(false);
        CLIOut(0, 0, -1, -1, "ready\n");
        // Same order as the parent's keys array. The two bytes of "\xc3\xa9" must come back as one
        // event, "\r" becomes "\n", and the modifier 5 in "\033[1;5H" becomes the text "<C>".
        struct {
            int32_t kind;
            const char *text;
        } expected[] = {{'u', ""}, {27, ""}, {'c', "\xc3\xa9"}, {'c', "\n"}, {'H', "<C>"}, {'f', "5"}};
        for (auto &x : expected) {
            // A bounded wait: a key that gets lost yields an event of another kind and exit status
            // 1, not a child that hangs.
            CliEvent e = CLIGetEvent(30);
            if (e.kind != x.kind || strcmp(e.text, x.text) != 0) {
                fprintf(stderr, "got kind %d text '%s', expected %d '%s'\r\n", e.kind, e.text, x.kind, x.text);
                return 1;
            }
            CLIOut(0, 0, -1, -1, "ok\n");
        }
        return 0;
    });
    ASSERT_TRUE(pty.WaitForOutput("ready")) << pty.Output();
    // One key at a time, as typed: an Escape alone must not swallow the next key.
    const char *keys[] = {"\033[A", "\033", "\xc3\xa9", "\r", "\033[1;5H", "\033[15~"};
    size_t oks = 0;
    for (const char *k : keys) {
        pty.Send(k);
        ++oks;
        // Counts all the "ok"s so far, since the one from an earlier key would satisfy a plain
        // search at once. For the third key, three must be there.
        ASSERT_TRUE(pty.WaitFor([&] {
            size_t n = 0;
            for (size_t p = pty.Output().find("ok"); p != std::string::npos; p = pty.Output().find("ok", p + 1))
                ++n;
            return n >= oks;
        })) << pty.Output();
    }
    EXPECT_EQ(pty.Wait(), 0) << pty.Output();
}

TEST(CliTerminal, WindowSizeChangeRedraws)
{
    PtyHarness pty(PtyOptions{.cols = 80, .rows = 24});
    pty.Start([] {
        testutil::StartTestConsole(false);
        CHILD_CHECK(ConsoleWidth() == 80 && ConsoleHeight() == 24);
        CLIOut(0, 0, -1, -1, "ready\n");
        CliEvent e = CLIGetEvent(30);
        // A resize is reported as a typed form feed, and the new size is already in place when the
        // event is returned.
        CHILD_CHECK(e.kind == 'c' && strcmp(e.text, "\f") == 0);
        CHILD_CHECK(ConsoleWidth() == 60 && ConsoleHeight() == 20);
        // Nothing was pushed into the terminal's input: the next key is the typed one.
        CLIOut(0, 0, -1, -1, "typed?\n");
        e = CLIGetEvent(30);
        CHILD_CHECK(e.kind == 'c' && strcmp(e.text, "k") == 0);
        CHILD_CHECK(CLIGetEvent(0).kind == CLI_EVENT_TIMEOUT);
        return 0;
    });
    ASSERT_TRUE(pty.WaitForOutput("ready")) << pty.Output();
    pty.Resize(60, 20);
    // The key may only be sent after the redraw event has been taken, or the child could read "k"
    // where it expects "\f".
    ASSERT_TRUE(pty.WaitForOutput("typed?")) << pty.Output();
    pty.Send("k");
    EXPECT_EQ(pty.Wait(), 0) << pty.Output();
}

TEST(CliTerminal, HangUpEndsKeyReading)
{
    PtyHarness pty;
    pty.Start([] {
        // Closing the master hangs up the terminal, and the default action of SIGHUP would end the
        // child before CLIGetEvent could return. It is set before "ready", which is what the
        // parent waits for.
        signal(SIGHUP, SIG_IGN);
        testutil::StartTestConsole(false);
        CLIOut(0, 0, -1, -1, "ready\n");
        CliEvent e = CLIGetEvent(-1);  // without the end-of-input result this would wait for a day
        if (e.kind != CLI_EVENT_END_OF_INPUT)
            return 1;
        // End of input is lasting: a second call must report it again and not start waiting.
        // Status 2 tells this failure from the first.
        if (CLIGetEvent(-1).kind != CLI_EVENT_END_OF_INPUT)
            return 2;
        return 0;
    });
    ASSERT_TRUE(pty.WaitForOutput("ready")) << pty.Output();
    pty.CloseMaster();
    EXPECT_EQ(pty.Wait(30000), 0);
}

TEST(CliTerminal, InterruptRestoresTheTerminal)
{
    PtyHarness pty(PtyOptions{.cols = 40, .rows = 8});
    pty.Start([] {
        testutil::StartTestConsole(false);
        CLIAction(CLI_ACTION_HIDE_CURSOR, 0);
        CLIOut(0, 0, -1, -1, "line one\nready\nbelow");
        CLIAction(CLI_ACTION_CURSOR_UP, 1);
        CLIOut(0, 0, -1, -1, "\r");
        // The loop has no ordinary way out, so the 255 expected below can only come from the
        // interrupt; status 3 would mean the input ended instead.
        for (;;)
            if (CLIGetEvent(-1).kind == CLI_EVENT_END_OF_INPUT)
                return 3;
    });
    // Ctrl+C makes the terminal discard output not yet read: wait until all is drawn.
    ASSERT_TRUE(pty.WaitFor([&] {
        return pty.Screen().Row(2) == "below" && pty.Screen().CursorRow() == 1 && pty.Screen().CursorColumn() == 0;
    })) << pty.Output();
    EXPECT_FALSE(pty.Screen().CursorVisible());
    pty.Send("\003");  // Ctrl+C
    EXPECT_EQ(pty.Wait(), 255) << pty.Output();
    struct termios t = pty.Attributes();
    EXPECT_TRUE(t.c_lflag & ECHO);
    EXPECT_TRUE(t.c_lflag & ICANON);
    EXPECT_TRUE(pty.Screen().CursorVisible());
    EXPECT_EQ(pty.Screen().Row(0), "line one");
    EXPECT_EQ(pty.Screen().Row(1), "");  // erased from the cursor down
    EXPECT_EQ(pty.Screen().Row(2), "");
}

TEST(CliTerminal, InterruptRestoresTheTerminalWithoutAResizePipe)
{
    PtyHarness pty(PtyOptions{.cols = 40, .rows = 8});
    pty.Start([] {
        // No descriptor left for the window-size pipe: redraws are lost,
        // the terminal must still be given back.
        for (int fd = 3; fd < 1024; ++fd)
            close(fd);
        // The limit is one above the highest descriptor allowed, so 3 leaves just 0, 1 and 2, and
        // any pipe call fails.
        struct rlimit limit = {3, 3};
        CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &limit) == 0);
        testutil::StartTestConsole(false);
        // Confirms that the pipe really is absent; otherwise this test would only repeat the
        // previous one.
        CHILD_CHECK(cliResizeFd() < 0);
        CLIOut(0, 0, -1, -1, "ready\n");
        for (;;)
            if (CLIGetEvent(-1).kind == CLI_EVENT_END_OF_INPUT)
                return 3;
    });
    ASSERT_TRUE(pty.WaitForOutput("ready")) << pty.Output();
    // Seeing ECHO off first gives the last checks their meaning: afterwards it can only be on
    // because it was restored.
    ASSERT_TRUE(pty.WaitFor([&] { return !(pty.Attributes().c_lflag & ECHO); }));
    pty.Send("\003");  // Ctrl+C
    EXPECT_EQ(pty.Wait(), 255) << pty.Output();
    EXPECT_TRUE(pty.Attributes().c_lflag & ECHO);
    EXPECT_TRUE(pty.Attributes().c_lflag & ICANON);
}

}  // namespace cli_terminal_test
