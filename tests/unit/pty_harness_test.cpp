// The pseudo-terminal harness itself: the screen model and the child control
// that the console tests rely on.
#include "pty_harness.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace pty_harness_test {

using testutil::PtyHarness;
using testutil::PtyOptions;
using testutil::TermScreen;

// Tests the terminal model and the child process control in two groups. The TermScreen tests feed
// bytes straight into a small screen and compare rows, cursor and the replies that Feed returns.
// The PtyHarness tests start a function or a program on a pseudo-terminal, wait for output, send
// input or a resize, and read the exit status from Wait before comparing the final screen.
TEST(TermScreen, TextWrapAndScroll)
{
    TermScreen s(5, 3);
    s.Feed("abcdefg\r\nxy");
    EXPECT_EQ(s.Rows(), (std::vector<std::string>{"abcde", "fg", "xy"}));
    // Writing the last column leaves the cursor there until the next character.
    s.Feed("\r\n12345");
    EXPECT_EQ(s.Rows(), (std::vector<std::string>{"fg", "xy", "12345"}));
    EXPECT_EQ(s.CursorColumn(), 4);
    s.Feed("\r\n");
    // The pending wrap at the last column is dropped by the carriage return, so the text scrolls
    // by one row and not two.
    EXPECT_EQ(s.Rows(), (std::vector<std::string>{"xy", "12345", ""}));
    EXPECT_EQ(s.Text(), "xy\n12345");
}

TEST(TermScreen, LineFeedKeepsTheColumn)
{
    TermScreen s(10, 3);
    s.Feed("ab\ncd");  // a bare line feed moves down only, as on a real terminal
    EXPECT_EQ(s.Row(0), "ab");
    EXPECT_EQ(s.Row(1), "  cd");
}

TEST(TermScreen, CursorMovesAndErases)
{
    TermScreen s(10, 5);
    s.Feed("0123456789\r\nabcdefghij\r\nABCDEFGHIJ");
    s.Feed("\033[2;4H");  // row 2, column 4
    EXPECT_EQ(s.CursorRow(), 1);
    EXPECT_EQ(s.CursorColumn(), 3);
    s.Feed("\033[K");
    EXPECT_EQ(s.Row(1), "abc");
    // From row 1, column 3 the cursor goes up to row 0 and right to column 5; the erase then
    // clears columns 0 to 5, cursor cell included.
    s.Feed("\033[A\033[2C\033[1K");
    EXPECT_EQ(s.Row(0), "      6789");
    s.Feed("\033[3;1H\033[5C\033[0J");
    EXPECT_EQ(s.Row(2), "ABCDE");
    s.Feed("\033[2J");
    EXPECT_EQ(s.Text(), "");
    s.Feed("\033[99;99Hx");  // clamped to the screen
    EXPECT_EQ(s.Row(4), "         x");
    // Moves past an edge stop there: 50 left ends in column 0 and 9 up ends in row 0. Erasing the
    // line leaves the cursor in column 1, where z lands.
    s.Feed("\033[1;1H\033[3B\033[50Dy\033[9A\033[2Kz");
    EXPECT_EQ(s.Row(3), "y");
    EXPECT_EQ(s.Row(0), " z");
}

TEST(TermScreen, InsertDeleteLinesAndSavedCursor)
{
    TermScreen s(6, 4);
    s.Feed("one\r\ntwo\r\nthree\r\nfour");
    s.Feed("\033[2;1H\033[L");
    EXPECT_EQ(s.Rows(), (std::vector<std::string>{"one", "", "two", "three"}));
    // The cursor is still in row 1, so the blank row and "two" go and "three" moves up.
    s.Feed("\033[2M");
    EXPECT_EQ(s.Rows(), (std::vector<std::string>{"one", "three", "", ""}));
    // An octal escape ends after three digits, so this is ESC 7 (save the cursor) and later ESC 8
    // (restore it). Y therefore overwrites the first letter of "three".
    s.Feed("\0337\033[4;3HX\0338Y");
    EXPECT_EQ(s.Row(1), "Yhree");
    EXPECT_EQ(s.Row(3), "  X");
}

TEST(TermScreen, AttributesIgnoredCursorVisibilityKept)
{
    TermScreen s(20, 2);
    s.Feed("\033[1m\033[0;91mred\033[0m \033[7mrev\033[22m\033[4m!\033[?25l");
    EXPECT_EQ(s.Row(0), "red rev!");
    EXPECT_FALSE(s.CursorVisible());
    s.Feed("\033[?25h\033]0;window title\007ok");
    EXPECT_TRUE(s.CursorVisible());
    EXPECT_EQ(s.Row(0), "red rev!ok");
}

TEST(TermScreen, WideCharactersAndSplitInput)
{
    TermScreen s(5, 2);
    s.Feed("a\xe6\x97");  // a character split across two reads
    s.Feed("\xa5\xe6\x9c\xac");
    EXPECT_EQ(s.Row(0), "a\xe6\x97\xa5\xe6\x9c\xac");
    EXPECT_EQ(s.CursorColumn(), 4);  // pending wrap at the last column
    s.Feed("b");
    EXPECT_EQ(s.Row(1), "b");
    TermScreen t(3, 2);
    t.Feed("ab\xe6\x97\xa5");  // does not fit in the last column: wraps whole
    EXPECT_EQ(t.Row(0), "ab");
    EXPECT_EQ(t.Row(1), "\xe6\x97\xa5");
    t.Feed("\033[");
    t.Feed("1;1H");  // a sequence split across reads
    EXPECT_EQ(t.CursorColumn(), 0);
    EXPECT_EQ(t.CursorRow(), 0);
}

TEST(TermScreen, AnswersQueries)
{
    TermScreen s(80, 24);
    // Reports count from 1, as the positioning sequence does, while CursorRow and CursorColumn
    // count from 0.
    EXPECT_EQ(s.Feed("\033[5;9H\033[6n"), "\033[5;9R");
    EXPECT_EQ(s.Feed("\033[0c"), "\033[?1;2c");
    EXPECT_EQ(s.Feed("\033[c"), "\033[?1;2c");
    EXPECT_EQ(s.Feed("text"), "");
}

TEST(PtyHarness, FunctionChildSizeAndInput)
{
    // An entry with "=" sets a variable; a bare name removes it, which the child checks for HOME.
    PtyHarness pty(PtyOptions{.cols = 33, .rows = 7, .env = {"ORVALT_PTY_TEST=yes", "HOME"}});
    pty.Start([] {
        // Each failed check returns its own number, because the exit status is how the child
        // reports which one it was.
        if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO) || !isatty(STDERR_FILENO))
            return 10;
        const char *v = getenv("ORVALT_PTY_TEST");
        if (!v || strcmp(v, "yes") != 0 || getenv("HOME"))
            return 11;
        char line[64] = {0};
        printf("name? ");
        fflush(stdout);
        if (!fgets(line, sizeof line, stdin))
            return 12;
        printf("hello %s", line);
        return 7;
    });
    ASSERT_TRUE(pty.WaitForScreen("name?")) << pty.Output();
    // The terminal turns the carriage return into the newline that ends fgets, and its echo puts
    // "world" after the prompt.
    pty.Send("world\r");  // the terminal's own line editing and echo are in force
    EXPECT_EQ(pty.Wait(), 7) << pty.Output();
    EXPECT_EQ(pty.Screen().Row(0), "name? world");
    EXPECT_EQ(pty.Screen().Row(1), "hello world");
}

TEST(PtyHarness, ProgramChild)
{
    PtyHarness pty(PtyOptions{.cols = 20, .rows = 4});
    pty.StartProgram({"printf", "%s\\n", "from a program"});
    EXPECT_EQ(pty.Wait(), 0) << pty.Output();
    EXPECT_EQ(pty.Screen().Row(0), "from a program");
    // The terminal's output processing adds the carriage return before the newline.
    EXPECT_EQ(pty.Output(), "from a program\r\n");

    PtyHarness missing;
    missing.StartProgram({"/nonexistent/program"});
    EXPECT_EQ(missing.Wait(), 127);
}

TEST(PtyHarness, TimeoutsDoNotHang)
{
    PtyHarness pty;
    pty.Start([] {
        pause();
        return 0;
    });
    EXPECT_FALSE(pty.WaitForOutput("never", 200));
    EXPECT_EQ(pty.Wait(200), -1);  // killed
}

TEST(PtyHarness, SignalEndsReportedAsStatus)
{
    PtyHarness pty;
    pty.Start([] {
        raise(SIGTERM);
        return 0;
    });
    // SIGTERM is 15, so the status is 143, the form a shell uses.
    EXPECT_EQ(pty.Wait(), 128 + SIGTERM);
}

TEST(PtyHarness, ResizeReachesTheChild)
{
    PtyHarness pty(PtyOptions{.cols = 80, .rows = 24});
    pty.Start([] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGWINCH);
        // Blocked before "ready" is printed, so a resize that arrives before sigwait stays
        // pending; by default the signal would be discarded and the child would wait on.
        sigprocmask(SIG_BLOCK, &set, nullptr);
        printf("ready\n");
        fflush(stdout);
        int sig = 0;
        sigwait(&set, &sig);
        struct winsize ws {};
        ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws);
        printf("%dx%d\n", ws.ws_col, ws.ws_row);
        return 0;
    });
    ASSERT_TRUE(pty.WaitForOutput("ready")) << pty.Output();
    pty.Resize(100, 30);
    EXPECT_EQ(pty.Wait(), 0);
    EXPECT_NE(pty.Output().find("100x30"), std::string::npos) << pty.Output();
    EXPECT_EQ(pty.Screen().Columns(), 100);
}

}  // namespace pty_harness_test
