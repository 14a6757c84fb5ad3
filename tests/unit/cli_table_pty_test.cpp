// Paged tables and menus on a real pseudo-terminal of fixed size: the pager
// keys and footer, in-place redrawing, the reprint at the end, menu
// selection, the typed filter, and a window-size change.
#include "console_child.h"
#include "pty_harness.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace cli_table_pty_test {

using testutil::PtyHarness;
using testutil::PtyOptions;

void EndConsole()
{
    CLIFlush();
    CLISetConsoleMode('B');
}

// A two-column table of count items: "item NN" and NN squared.
CliTable *Items(int count)
{
    CliTable *t = CLITableOpen(1);
    CLITableAdd(t, "Name", nullptr);
    CLITableAdd(t, "Value", nullptr);
    for (int i = 1; i <= count; ++i) {
        char name[16], value[16];
        snprintf(name, sizeof name, "item %02d", i);
        snprintf(value, sizeof value, "%d", i * i);
        CLITableAddRow(t);
        CLITableAdd(t, name, nullptr);
        CLITableAdd(t, value, nullptr);
    }
    return t;
}

CliTable *Words(const std::vector<const char *> &words)
{
    CliTable *t = CLITableOpen(1);
    CLITableAdd(t, "Word", nullptr);
    for (const char *w : words) {
        CLITableAddRow(t);
        CLITableAdd(t, w, nullptr);
    }
    return t;
}

size_t Count(const std::string &text, const std::string &what, size_t from = 0)
{
    size_t n = 0;
    for (size_t at = text.find(what, from); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Waits until text appears in the raw output after position from.
bool OutputAfter(PtyHarness &pty, size_t from, const std::string &text)
{
    return pty.WaitFor([&] { return pty.Output().find(text, from) != std::string::npos; });
}

TEST(CliTablePty, PagerKeysFooterAndReprint)
{
    PtyHarness pty(PtyOptions{.cols = 60, .rows = 12});
    pty.Start([] {
        testutil::StartTestConsole();
        CliTable *t = Items(30);
        t->reprintAtEnd = 1;
        int rc = CLITableRenderTable(t);
        CLITableClose(&t);
        CLIOutF(0, 0, -1, -1, "after rc=%d\n", rc);
        EndConsole();
        return 0;
    });
    // Page height: 12 lines less the header (2) and the footer (1).
    ASSERT_TRUE(pty.WaitForScreen("1-9 out of 30")) << pty.Output();
    const auto &s = pty.Screen();
    EXPECT_EQ(s.Row(0), "Name    \u2502 Value");
    EXPECT_EQ(s.Row(1), "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u253c\u2500\u2500\u2500\u2500\u2500\u2500");
    EXPECT_EQ(s.Row(2), "item 01 \u2502 1");
    EXPECT_EQ(s.Row(10), "item 09 \u2502 81");
    EXPECT_EQ(s.Row(11), " 1-9 out of 30    (press space for more or escape to quit)");

    pty.Send(" ");
    ASSERT_TRUE(pty.WaitForScreen("10-18 out of 30")) << pty.Output();
    std::vector<std::string> page2 = {"Name    \u2502 Value", s.Row(1)};
    for (int i = 10; i <= 18; ++i)
        page2.push_back("item " + std::to_string(i) + " \u2502 " + std::to_string(i * i));
    page2.push_back(" 10-18 out of 30  (press space for more or escape to quit)");
    EXPECT_EQ(s.Rows(), page2);  // drawn over the first page, nothing left of it

    pty.Send("\033[F");  // End
    ASSERT_TRUE(pty.WaitForScreen("22-30 out of 30")) << pty.Output();
    EXPECT_EQ(s.Row(11), " 22-30 out of 30" + std::string(26, ' ') + "(escape to quit)");
    EXPECT_EQ(s.Row(10), "item 30 \u2502 900");
    pty.Send(" ");  // the last page stays: one row up from there is 21
    pty.Send("k");
    ASSERT_TRUE(pty.WaitForScreen("21-29 out of 30")) << pty.Output();
    pty.Send("\033[H");  // Home
    ASSERT_TRUE(pty.WaitForScreen("1-9 out of 30")) << pty.Output();
    pty.Send("j");
    ASSERT_TRUE(pty.WaitForScreen("2-10 out of 30")) << pty.Output();
    pty.Send("u");
    ASSERT_TRUE(pty.WaitForScreen(" 1-9 out of 30")) << pty.Output();
    pty.Send("\033[6~");  // page down, as any other key
    ASSERT_TRUE(pty.WaitForScreen("10-18 out of 30")) << pty.Output();

    const size_t beforeQuit = pty.Output().size();
    pty.Send("q");
    EXPECT_EQ(pty.Wait(), 0) << pty.Output();
    // The pager's area is cleared and the whole table printed once, unpaged.
    const std::string tail = pty.Output().substr(beforeQuit);
    for (int i = 1; i <= 30; ++i) {
        char name[16];
        snprintf(name, sizeof name, "item %02d", i);
        EXPECT_EQ(Count(tail, name), 1u) << name;
    }
    EXPECT_EQ(Count(tail, "out of"), 0u);
    EXPECT_EQ(s.Row(9), "item 30 \u2502 900");
    EXPECT_EQ(s.Row(10), "after rc=0");
    EXPECT_EQ(s.Text().find("out of"), std::string::npos);
}

TEST(CliTablePty, OnePageStillWaitsAndEscapeLeavesNothing)
{
    PtyHarness pty(PtyOptions{.cols = 60, .rows = 12});
    pty.Start([] {
        testutil::StartTestConsole();
        CLIOut(0, 0, -1, -1, "above\n");
        CliTable *t = Items(3);
        int rc = CLITableRenderTable(t);
        CLITableClose(&t);
        CLIOutF(0, 0, -1, -1, "after rc=%d\n", rc);
        EndConsole();
        return 0;
    });
    ASSERT_TRUE(pty.WaitForScreen("1-3 out of 3")) << pty.Output();  // the footer's last part
    EXPECT_EQ(pty.Screen().Row(6), " 1-3 out of 3" + std::string(29, ' ') + "(escape to quit)");
    pty.Pump(300);
    EXPECT_EQ(pty.Output().find("after"), std::string::npos) << "waits for a key";
    pty.Send("\033");
    EXPECT_EQ(pty.Wait(), 0) << pty.Output();
    // Redrawn in place and erased at the end, not reprinted.
    EXPECT_EQ(pty.Screen().Text(), "above\nafter rc=0");
}

TEST(CliTablePty, EndOfInputEndsThePager)
{
    PtyHarness pty(PtyOptions{.cols = 60, .rows = 12});
    pty.Start([] {
        signal(SIGHUP, SIG_IGN);  // reads then end with an error instead
        testutil::StartTestConsole();
        CliTable *t = Items(30);
        int rc = CLITableRenderTable(t);
        CLITableClose(&t);
        return rc;
    });
    ASSERT_TRUE(pty.WaitForScreen("1-9 out of 30")) << pty.Output();
    pty.CloseMaster();
    EXPECT_EQ(pty.Wait(), 0);
}

TEST(CliTablePty, EndOfInputEndsAMenuWithoutAChoice)
{
    PtyHarness pty(PtyOptions{.cols = 60, .rows = 12});
    pty.Start([] {
        signal(SIGHUP, SIG_IGN);  // reads then end with an error instead
        testutil::StartTestConsole();
        CliTable *t = Words({"alpha", "beta", "gamma"});
        t->filterable = 0;
        t->chosenRow = 0;
        int rc = CLITableRenderMenu(t);
        int chosen = t->chosenRow;
        CLITableClose(&t);
        // The highlighted row was never confirmed: nothing is chosen.
        return rc == -1 && chosen == -1 ? 0 : 10 + rc;
    });
    ASSERT_TRUE(pty.WaitForOutput("\033[7malpha")) << pty.Output();
    size_t from = pty.Output().size();
    pty.Send("\033[B");  // Down: "beta" is highlighted
    ASSERT_TRUE(OutputAfter(pty, from, "\033[7mbeta")) << pty.Output();
    pty.CloseMaster();
    EXPECT_EQ(pty.Wait(), 0);
}

TEST(CliTablePty, MenuSelectionEnterEscapeAndQuit)
{
    PtyHarness pty(PtyOptions{.cols = 60, .rows = 12});
    pty.Start([] {
        testutil::StartTestConsole();
        CliTable *t = Words({"alpha", "beta", "gamma", "delta"});
        t->filterable = 0;
        t->showHeader = 0;
        t->chosenRow = 0;
        for (int round = 0; round < 4; ++round) {
            if (round == 3) {
                t->clampSelection = 0;
                t->chosenRow = 0;
            }
            int rc = CLITableRenderMenu(t);
            CLIOutF(0, 0, -1, -1, "result%d=%d chosen=%d\n", round, rc, t->chosenRow);
        }
        CLITableClose(&t);
        EndConsole();
        return 0;
    });
    ASSERT_TRUE(pty.WaitForOutput("\033[7malpha")) << pty.Output();
    ASSERT_TRUE(pty.WaitForScreen("(escape to quit)")) << pty.Output();
    size_t from = pty.Output().size();
    pty.Send("\033[B");  // Down
    ASSERT_TRUE(OutputAfter(pty, from, "\033[7mbeta")) << pty.Output();
    from = pty.Output().size();
    pty.Send("\t");  // Tab moves down too
    ASSERT_TRUE(OutputAfter(pty, from, "\033[7mgamma")) << pty.Output();
    pty.Send("\033[B\033[B\033[B");  // kept on the last row
    pty.Send("\033[A");              // Up
    pty.Send("\r");
    ASSERT_TRUE(pty.WaitForScreen("result0=2 chosen=2")) << pty.Output();

    // The next menu starts on the chosen row; Escape leaves it without
    // taking the highlighted row.
    from = pty.Output().find("result0=");
    ASSERT_TRUE(OutputAfter(pty, from, "\033[7mgamma")) << pty.Output();
    pty.Send("\033[A");
    ASSERT_TRUE(OutputAfter(pty, from, "\033[7mbeta")) << pty.Output();
    pty.Send("\033");
    ASSERT_TRUE(pty.WaitForScreen("result1=-2 chosen=-2")) << pty.Output();

    ASSERT_TRUE(OutputAfter(pty, pty.Output().find("result1="), "(escape to quit)")) << pty.Output();
    pty.Send("q");
    ASSERT_TRUE(pty.WaitForScreen("result2=-2 chosen=-2")) << pty.Output();

    // Without clamping, Up on the first row leaves the menu.
    ASSERT_TRUE(OutputAfter(pty, pty.Output().find("result2="), "\033[7malpha")) << pty.Output();
    pty.Send("\033[A");
    ASSERT_TRUE(pty.WaitForScreen("result3=-2 chosen=-2")) << pty.Output();
    EXPECT_EQ(pty.Wait(), 0) << pty.Output();
    // Each menu was erased after use: only the results are left.
    EXPECT_EQ(pty.Screen().Text(), "result0=2 chosen=2\nresult1=-2 chosen=-2\nresult2=-2 chosen=-2\nresult3=-2 chosen=-2");
}

TEST(CliTablePty, MenuPageMovesKeepTheSelectionInView)
{
    PtyHarness pty(PtyOptions{.cols = 60, .rows = 12});
    pty.Start([] {
        testutil::StartTestConsole();
        CliTable *t = Items(30);
        t->filterable = 0;
        t->chosenRow = 0;
        int rc = CLITableRenderMenu(t);
        CLITableClose(&t);
        CLIOutF(0, 0, -1, -1, "result=%d\n", rc);
        EndConsole();
        return 0;
    });
    const auto &s = pty.Screen();
    ASSERT_TRUE(pty.WaitForScreen("1-9 out of 30")) << pty.Output();
    pty.Send("\033[6~");  // page down: the selection goes 9 rows on, the page one
    ASSERT_TRUE(pty.WaitForScreen("2-10 out of 30")) << pty.Output();
    EXPECT_EQ(s.Row(10), "item 10 \u2502 100");
    pty.Send(" \033[B\033[B");  // space pages too in a menu without a filter
    ASSERT_TRUE(pty.WaitForScreen("13-21 out of 30")) << pty.Output();
    pty.Send("\033[5~\033[A");  // page up, up
    ASSERT_TRUE(pty.WaitForScreen("11-19 out of 30")) << pty.Output();
    EXPECT_NE(pty.Output().rfind("\033[7mitem 11"), std::string::npos);
    pty.Send("\r");
    ASSERT_TRUE(pty.WaitForScreen("result=10")) << pty.Output();
    EXPECT_EQ(pty.Wait(), 0) << pty.Output();
}

TEST(CliTablePty, MenuFilter)
{
    PtyHarness pty(PtyOptions{.cols = 60, .rows = 12});
    pty.Start([] {
        testutil::StartTestConsole();
        CliTable *t = Words({"alpha", "beta", "gamma", "delta", "quail"});
        for (int round = 0; round < 3; ++round) {
            t->chosenRow = 0;
            int rc = CLITableRenderMenu(t);
            CLIOutF(0, 0, -1, -1, "result%d=%d\n", round, rc);
            for (int row = 0; row < t->rows; ++row)  // the filter hid rows
                CLITableGetCell(t, -1, row, 0)->hidden = 0;
        }
        CLITableClose(&t);
        EndConsole();
        return 0;
    });
    const auto &s = pty.Screen();
    ASSERT_TRUE(pty.WaitForScreen("Use arrow keys to highlight an item, and enter to select")) << pty.Output();
    EXPECT_EQ(s.Row(0), "Word");
    EXPECT_EQ(s.Row(2), "alpha");
    pty.Send("l");
    ASSERT_TRUE(pty.WaitForScreen("Filter: l")) << pty.Output();
    EXPECT_EQ(s.Rows()[2], "alpha");
    EXPECT_EQ(s.Rows()[3], "delta");
    EXPECT_EQ(s.Rows()[4], "quail");
    pty.Send("p");
    ASSERT_TRUE(pty.WaitForScreen("Filter: lp")) << pty.Output();
    EXPECT_EQ(s.Row(2), "alpha");
    EXPECT_EQ(s.Row(3), "Filter: lp");
    EXPECT_EQ(s.Row(4), "");
    pty.Send("\177");  // Delete
    ASSERT_TRUE(pty.WaitFor([&] { return s.Row(4) == "quail" && s.Row(5) == "Filter: l"; })) << pty.Output();
    pty.Send("\033[B\r");  // Down to "delta", Enter
    ASSERT_TRUE(pty.WaitForScreen("result0=3")) << pty.Output();

    // 'q' and space are filter characters; Escape leaves the menu without
    // taking the highlighted row.
    ASSERT_TRUE(pty.WaitForScreen("Use arrow keys")) << pty.Output();
    pty.Send("q");
    ASSERT_TRUE(pty.WaitForScreen("Filter: q")) << pty.Output();
    EXPECT_EQ(s.Row(3), "quail");  // below the first result
    EXPECT_EQ(s.Row(4), "Filter: q");
    pty.Send("\033");
    ASSERT_TRUE(pty.WaitForScreen("result1=-2")) << pty.Output();

    // A filter that matches nothing ends the menu without a choice.
    ASSERT_TRUE(pty.WaitForScreen("Use arrow keys")) << pty.Output();
    const size_t from = pty.Output().size();
    pty.Send("a z");
    ASSERT_TRUE(pty.WaitForScreen("result2=-1")) << pty.Output();
    EXPECT_NE(pty.Output().find("  -- No items --", from), std::string::npos);
    EXPECT_EQ(pty.Wait(), 0) << pty.Output();
}

TEST(CliTablePty, WindowSizeChangeRedrawsWithNewWidths)
{
    PtyHarness pty(PtyOptions{.cols = 40, .rows = 8});
    pty.Start([] {
        testutil::StartTestConsole();
        CliTable *t = CLITableOpen(1);
        CLITableAdd(t, "Name", nullptr);
        CLITableAdd(t, "Description", "Desc");
        const char *rows[][2] = {{"one", "a description far too long for forty columns"}, {"two", "short"}};
        for (auto &row : rows) {
            CLITableAddRow(t);
            CLITableAdd(t, row[0], nullptr);
            CLITableAdd(t, row[1], nullptr);
        }
        int rc = CLITableRenderTable(t);
        CLITableClose(&t);
        CLIOutF(0, 0, -1, -1, "after rc=%d\n", rc);
        EndConsole();
        return 0;
    });
    const auto &s = pty.Screen();
    ASSERT_TRUE(pty.WaitForScreen("1-2 out of 2")) << pty.Output();
    // Cut at the width, never wrapped.
    EXPECT_EQ(s.Row(0), "Name \u2502 Description");
    EXPECT_EQ(s.Row(2), "one  \u2502 a description far too long for fo");
    EXPECT_EQ(s.Row(3), "two  \u2502 short");
    EXPECT_EQ(s.Row(4).substr(0, 13), " 1-2 out of 2");

    // The footer comes last: once it stands, the page is complete.
    auto drawn = [&](const std::string &header, const std::string &first) {
        return pty.WaitFor([&] {
            return s.Row(0) == header && s.Row(2) == first && s.Row(3) == "two  \u2502 short" &&
                   s.Row(4).substr(0, 13) == " 1-2 out of 2";
        });
    };
    pty.Resize(70, 8);
    ASSERT_TRUE(drawn("Name \u2502 Description", "one  \u2502 a description far too long for forty columns"))
        << pty.Output();
    EXPECT_EQ(s.Row(5), "");

    pty.Resize(15, 8);  // the header takes its short text; still one line per row
    ASSERT_TRUE(drawn("Name \u2502 Desc", "one  \u2502 a descri")) << pty.Output();
    pty.Send("q");
    EXPECT_EQ(pty.Wait(), 0) << pty.Output();
    EXPECT_EQ(s.Row(0), "after rc=0");
}

TEST(CliTablePty, UnknownWindowSizeFallsBackToTheEnvironment)
{
    PtyHarness pty(PtyOptions{.cols = 80, .rows = 24, .env = {"COLUMNS=30", "LINES=8"}});
    pty.Start([] {
        struct winsize none {};
        ioctl(STDOUT_FILENO, TIOCSWINSZ, &none);  // a terminal nobody sized: 0x0
        testutil::StartTestConsole();
        CliTable *t = CLITableOpen(1);
        CLITableAdd(t, "Text", nullptr);
        for (int i = 1; i <= 20; ++i) {
            char text[64];
            snprintf(text, sizeof text, "%02d the quick brown fox jumps over the lazy dog", i);
            CLITableAddRow(t);
            CLITableAdd(t, text, nullptr);
        }
        int rc = CLITableRenderTable(t);
        CLITableClose(&t);
        CLIOutF(0, 0, -1, -1, "after rc=%d\n", rc);
        EndConsole();
        return 0;
    });
    const auto &s = pty.Screen();
    ASSERT_TRUE(pty.WaitForScreen("1-5 out of 20")) << pty.Output();
    EXPECT_EQ(s.Row(2), "01 the quick brown fox jumps o");
    EXPECT_EQ(s.Row(6), "05 the quick brown fox jumps o");
    pty.Send("q");
    EXPECT_EQ(pty.Wait(), 0) << pty.Output();
}

}  // namespace cli_table_pty_test
