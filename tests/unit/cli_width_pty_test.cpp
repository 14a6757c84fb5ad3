// Text that fits any terminal: tables, their rule and footer, the spinner
// and prompts drawn on pseudo-terminals from 20 to 200 columns, with ASCII,
// CJK and emoji text. The output stays valid UTF-8 (no cut splits a
// character) and nothing runs past the last column (the terminal never
// wraps a line for us).
#include "console_child.h"
#include "pty_harness.h"
#include "utf8strings.h"

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cli_width_pty_test {

using testutil::PtyHarness;
using testutil::PtyOptions;

const int kWidths[] = {20, 24, 30, 120, 200};

const char *const kLabels[] = {
    "release-signing-key-for-the-build-farm-2026",
    "東京の署名鍵ラベル東京の署名鍵ラベル東京",
    "🔑🔐 key 🗝 release signing 🔑🔐🔑🔐 more",
};

void ExpectFits(const PtyHarness &pty, int width, const char *what)
{
    EXPECT_TRUE(Utf8IsValid(pty.Output())) << what << " at " << width << " columns:\n" << pty.Output();
    EXPECT_EQ(pty.Screen().Wraps(), 0) << what << " at " << width << " columns:\n" << pty.Screen().Text();
    for (const std::string &row : pty.Screen().Rows())
        EXPECT_LE(Utf8DisplayLen(row.c_str(), -1), width) << row;
}

CliTable *Labels()
{
    CliTable *t = CLITableOpen(1);
    CLITableAdd(t, "Label", nullptr);
    CLITableAdd(t, "Type", nullptr);
    CLITableAdd(t, "Handle", nullptr);
    int handle = 7;
    for (const char *label : kLabels) {
        CLITableAddRow(t);
        CLITableAdd(t, label, nullptr);
        CLITableAdd(t, "公開鍵 public key", nullptr);
        CLITableAdd(t, std::to_string(handle++).c_str(), nullptr);
    }
    return t;
}

TEST(CliWidthPty, TableHeaderRuleAndCellsFitEveryWidth)
{
    for (int width : kWidths) {
        PtyHarness pty(PtyOptions{.cols = width, .rows = 20});
        pty.Start([] {
            testutil::StartTestConsole();
            CliTable *t = Labels();
            t->paged = 0;
            t->numbered = 1;
            t->showHeader = 1;
            t->redrawInPlace = 0;
            t->eraseAtEnd = 0;
            int rc = CLITableRenderTable(t);
            CLITableClose(&t);
            CLIFlush();
            CLISetConsoleMode('B');
            return rc < 0 ? 1 : 0;
        });
        ASSERT_EQ(pty.Wait(), 0) << pty.Output();
        ExpectFits(pty, width, "table");
        // The rule under the header spans the whole table: as wide as its
        // widest line.
        const std::vector<std::string> rows = pty.Screen().Rows();
        int widest = 0, rule = -1;
        for (const std::string &row : rows) {
            widest = std::max(widest, Utf8DisplayLen(row.c_str(), -1));
            if (row.find("\u2500") != std::string::npos)
                rule = Utf8DisplayLen(row.c_str(), -1);
        }
        EXPECT_EQ(rule, widest) << width << " columns:\n" << pty.Screen().Text();
    }
}

// In the child: a paged table of one column and 30 rows, each labelled by
// label(row); the exit status says whether it rendered.
int PagedRows(std::string (*label)(int))
{
    testutil::StartTestConsole();
    CliTable *t = CLITableOpen(1);
    CLITableAdd(t, "Label", nullptr);
    for (int i = 0; i < 30; ++i) {
        CLITableAddRow(t);
        CLITableAdd(t, label(i).c_str(), nullptr);
    }
    int rc = CLITableRenderTable(t);
    CLITableClose(&t);
    CLIFlush();
    CLISetConsoleMode('B');
    return rc < 0 ? 1 : 0;
}

TEST(CliWidthPty, PagerFooterIsCutToTheWidth)
{
    for (int width : kWidths) {
        PtyHarness pty(PtyOptions{.cols = width, .rows = 8});
        pty.Start([] { return PagedRows([](int i) { return std::string(kLabels[i % 3]); }); });
        ASSERT_TRUE(pty.WaitForScreen(" 1-")) << pty.Output();
        ASSERT_TRUE(pty.WaitForOutput("\033[0m")) << pty.Output();
        pty.Send("q");
        ASSERT_EQ(pty.Wait(), 0) << pty.Output();
        ExpectFits(pty, width, "pager");
    }
}

// The footer at narrow widths: the range of rows and the keys each whole,
// in the longest form that leaves room for the other (the keys give way
// first), never one drawn over the other.
TEST(CliWidthPty, PagerFooterKeepsItsWordsWhole)
{
    struct Case {
        int width;
        std::string first, last;  // the footer on the first page and on the last
    } cases[] = {
        {20, " 1-5 out of 30", " 26-30 out of 30"},
        {24, " 1-5 out of 30", " 26-30 out of 30"},
        {40, " 1-5 out of 30            (space: more)", " 26-30 out of 30      (escape to quit)"},
        {48, " 1-5 out of 30         (space: more, esc: quit)", " 26-30 out of 30              (escape to quit)"},
        {60, " 1-5 out of 30    (press space for more or escape to quit)",
         " 26-30 out of 30                          (escape to quit)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.width);
        PtyHarness pty(PtyOptions{.cols = c.width, .rows = 8});
        pty.Start([] { return PagedRows([](int i) { return "row " + std::to_string(i + 1); }); });
        ASSERT_TRUE(pty.WaitForScreen(" 1-5")) << pty.Output();
        ASSERT_TRUE(pty.WaitForOutput("\033[0m")) << pty.Output();
        EXPECT_EQ(pty.Screen().Row(7), c.first) << pty.Screen().Text();
        pty.Send("\033[F");  // End
        ASSERT_TRUE(pty.WaitForScreen(" 26-30")) << pty.Output();
        EXPECT_EQ(pty.Screen().Row(7), c.last) << pty.Screen().Text();
        pty.Send("q");
        ASSERT_EQ(pty.Wait(), 0) << pty.Output();
        ExpectFits(pty, c.width, "pager");
    }
    // Too narrow even for the words of the range: its short form.
    PtyHarness pty(PtyOptions{.cols = 12, .rows = 8});
    pty.Start([] { return PagedRows([](int) { return std::string("r"); }); });
    ASSERT_TRUE(pty.WaitForScreen(" 1-5/30")) << pty.Output();
    pty.Send("q");
    ASSERT_EQ(pty.Wait(), 0) << pty.Output();
}

// A question longer than the line is wrapped by us at its words, never by
// the terminal, and the answer still fits behind it.
TEST(CliWidthPty, QuestionIsWrappedAtItsWords)
{
    for (int width : {20, 24, 40}) {
        SCOPED_TRACE(width);
        PtyHarness pty(PtyOptions{.cols = width, .rows = 10});
        pty.Start([] {
            testutil::StartTestConsole();
            int answer = CLIAsk(" Add these certificates to the user store?", "yN");
            CLISetConsoleMode('B');
            fprintf(stderr, "\r\n[%c]\r\n", answer ? answer : '0');
            return 0;
        });
        ASSERT_TRUE(pty.WaitForScreen("(y/N)")) << pty.Output();
        pty.Send("y");
        ASSERT_EQ(pty.Wait(), 0) << pty.Output();
        EXPECT_NE(pty.Output().find("[y]"), std::string::npos) << pty.Output();
        ExpectFits(pty, width, "question");
        std::string words;
        for (const std::string &row : pty.Screen().Rows())
            words += row + " ";
        for (const char *word : {"Add", "these", "certificates", "to", "the", "user", "store?", "(y/N)"})
            EXPECT_NE(words.find(std::string(" ") + word + " "), std::string::npos) << word << "\n" << words;
    }
}

TEST(CliWidthPty, SpinnerTextIsCutToTheWidth)
{
    for (int width : kWidths) {
        PtyHarness pty(PtyOptions{.cols = width, .rows = 6});
        pty.Start([] {
            testutil::StartTestConsole();
            CliBusy *busy = CLISetBusy("Loading 東京の署名鍵 🔑🔐 and a long tail of words that goes on past two hundred "
                                       "columns of any terminal: 0123456789 0123456789 0123456789 0123456789 "
                                       "0123456789 0123456789 0123456789 0123456789 0123456789 0123456789 end");
            if (!busy)
                return 2;
            struct pollfd key = {STDIN_FILENO, POLLIN, 0};
            if (poll(&key, 1, 60000) != 1)
                return 3;
            CLIClearBusy(&busy);
            CLIOut(0, 0, -1, -1, "done\n");
            CLISetConsoleMode('B');
            return 0;
        });
        // Two frames drawn: the text has been written at least once whole.
        ASSERT_TRUE(pty.WaitForOutput("\r|")) << pty.Output();
        pty.Send("k");
        ASSERT_EQ(pty.Wait(), 0) << pty.Output();
        ExpectFits(pty, width, "spinner");
        EXPECT_EQ(pty.Screen().Text().find("Loading"), std::string::npos) << pty.Screen().Text();
    }
}

TEST(CliWidthPty, PromptAsWideAsTheTerminalStillShowsTheInput)
{
    for (int width : kWidths) {
        PtyHarness pty(PtyOptions{.cols = width, .rows = 6});
        const std::string prompt = std::string(static_cast<size_t>(width - 2), 'P') + ": ";
        pty.Start([prompt] {
            testutil::StartTestConsole();
            char buf[64] = "";
            const char *typed = CLIPrompt(prompt.c_str(), 0, buf, sizeof buf, nullptr, nullptr);
            CLISetConsoleMode('B');
            fprintf(stderr, "\r\n[%s]\r\n", typed ? typed : "(null)");
            return 0;
        });
        ASSERT_TRUE(pty.WaitForScreen("PP")) << pty.Output();
        pty.Send("abc");
        ASSERT_TRUE(pty.WaitForScreen("abc")) << width << " columns:\n" << pty.Screen().Text();
        pty.Send("東京");
        ASSERT_TRUE(pty.WaitForScreen("東京")) << width << " columns:\n" << pty.Screen().Text();
        // One prompt line, however often it was redrawn.
        int promptRows = 0;
        for (const std::string &row : pty.Screen().Rows())
            promptRows += row.find("PP") != std::string::npos;
        EXPECT_EQ(promptRows, 1) << pty.Screen().Text();
        pty.Send("\r");
        ASSERT_EQ(pty.Wait(), 0) << pty.Output();
        EXPECT_NE(pty.Output().find("[abc東京]"), std::string::npos) << pty.Output();
        ExpectFits(pty, width, "prompt");
    }
}

}  // namespace cli_width_pty_test
