// Table rendering when the run is not interactive (output to a pipe or file):
// header, rule and rows as plain text, every row once, no footer, no waiting
// and no escape sequence.
#include "capture.h"
#include "cli_internal.h"
#include "table_internal.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <string>
#include <vector>

namespace cli_table_render_test {

// Each test fills one table, renders it while standard output is captured, and compares the exact
// bytes. Tests that open a table themselves also store it in table_, so that TearDown closes it
// even when an assertion ends the test early. The capture and the COLUMNS setting are members, so
// they are in place before SetUp and outlast TearDown. The free functions between the tests are
// row and header callbacks handed to the renderer, and the last test skips rendering and feeds key
// events straight to the menu's input function.
class CliTableRenderTest : public ::testing::Test {
protected:
    void SetUp() override { cliResetState(); }
    void TearDown() override
    {
        CLITableClose(&table_);
        cliResetState();
    }
    // Cells go in from left to right: those added before the first CLITableAddRow form the header,
    // and later ones fill the newest row. The result is the same pointer as table_, so the caller
    // must not close it.
    CliTable *Build(const std::vector<const char *> &header, const std::vector<std::vector<const char *>> &rows)
    {
        table_ = CLITableOpen(1);
        for (const char *h : header)
            CLITableAdd(table_, h, nullptr);
        for (const auto &row : rows) {
            CLITableAddRow(table_);
            for (const char *text : row)
                CLITableAdd(table_, text, nullptr);
        }
        return table_;
    }
    CliTable *table_ = nullptr;
    // The numbered table below has lines of 21 columns, so honouring this 20 would cut its last
    // character.
    testutil::ScopedEnv columns_{"COLUMNS", "20"};  // must not matter: the width is unbounded
    testutil::StdoutCapture out_;
};

TEST_F(CliTableRenderTest, PlainTable)
{
    // Both columns are 5 wide, from "alpha" and "Value". The rule has 6 dashes on each side of the
    // crossing: 5 for the column and 1 for the space beside the separator. The last column is
    // padded too, hence the spaces after "1".
    Build({"Name", "Value"}, {{"alpha", "1"}, {"b", "22"}});
    ASSERT_EQ(CLITableRenderTable(table_), 0);
    EXPECT_EQ(out_.Take(),
              "Name  \u2502 Value\n"
              "\u2500\u2500\u2500\u2500\u2500\u2500\u253c\u2500\u2500\u2500\u2500\u2500\u2500\n"
              "alpha \u2502 1    \n"
              "b     \u2502 22   \n");
    // The defaults were used for the call only.
    EXPECT_EQ(table_->separator, nullptr);
    EXPECT_EQ(table_->rowCB, nullptr);
    EXPECT_EQ(table_->footerCB, nullptr);
}

TEST_F(CliTableRenderTest, NumberedWithMarginsAndOwnSeparators)
{
    // The middle column has a header but only empty cells, and the expected output leaves it out
    // completely.
    Build({"Name", "Empty", "Value"}, {{"alpha", "", "1"}, {"b", "", "22"}});
    table_->numbered = 1;
    table_->marginLeft = 2;
    table_->marginTop = 1;
    table_->separator = " | ";
    table_->rule = "-";
    // The crossing is three characters wide like the separator, which keeps the rule in line with
    // the rows. The number field is 3 wide, so the rule starts with 3 dashes and the crossing's
    // own.
    table_->crossing = "-+-";
    ASSERT_EQ(CLITableRenderTable(table_), 0);
    EXPECT_EQ(out_.Take(),
              "\n"
              "    # | Name  | Value\n"
              "  ----+-------+------\n"
              "    1 | alpha | 1    \n"
              "    2 | b     | 22   \n");
}

TEST_F(CliTableRenderTest, HiddenRowsAndColumnsAndNoHeader)
{
    Build({"Name", "Value", "Id"}, {{"alpha", "1", "x"}, {"b", "22", "y"}, {"c", "3", "z"}});
    // Row -1 addresses the header, so this hides the whole third column. The next line passes
    // column -1 to hide the whole second row, "b".
    CLITableGetCell(table_, 2, -1, 0)->hidden = 1;
    CLITableGetCell(table_, -1, 1, 0)->hidden = 1;
    table_->showHeader = 0;
    ASSERT_EQ(CLITableRenderTable(table_), 0);
    // The second column is 2 wide because of the hidden "22". Its 5-letter header does not count
    // once the header is off.
    EXPECT_EQ(out_.Take(), "alpha \u2502 1 \nc     \u2502 3 \n");  // widths count hidden rows too
}

TEST_F(CliTableRenderTest, ControlCharactersShownNotSent)
{
    // Padding follows the visible form: the first text becomes 11 characters with ^[ and ^G, so
    // "tab^Ihere" gets 2 spaces and "ok" gets 9.
    Build({"Label"}, {{"evil\033[2J\a"}, {"tab\there"}, {"ok"}});
    table_->showHeader = 0;
    ASSERT_EQ(CLITableRenderTable(table_), 0);
    EXPECT_EQ(out_.Take(), "evil^[[2J^G\ntab^Ihere  \nok         \n");
}

TEST_F(CliTableRenderTest, PlainAndOtherTextsAreCutAlike)
{
    // A column narrowed to 6: plain text is cut by bytes, other text by the
    // characters of its visible form, wide characters whole or not at all.
    Build({"Text"}, {{"abcdefghij"}, {"ab\001cdefg"}, {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e" "x"}, {"a\xc3\xa9"}});
    table_->showHeader = 0;
    table_->width = 6;
    ASSERT_EQ(CLITableRenderTable(table_), 0);
    // The three wide characters take 2 columns each and fill the 6, so the "x" is dropped. The
    // last text is 3 bytes but 2 columns, so it gets 4 spaces.
    EXPECT_EQ(out_.Take(), "abcdef\nab^Acd\n\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\na\xc3\xa9    \n");
}

TEST_F(CliTableRenderTest, PagerSettingsChangeNothingInAPipe)
{
    // What the list command sets, whatever the console.
    std::vector<std::vector<const char *>> rows;
    std::vector<std::string> names;
    for (int i = 0; i < 150; ++i)
        names.push_back("row " + std::to_string(i));
    // The rows hold pointers into the strings of names, so this loop may start only when names is
    // complete. Growing the vector moves its strings and could leave earlier pointers dangling.
    for (const std::string &n : names)
        rows.push_back({n.c_str()});
    Build({"Name"}, rows);
    table_->paged = 1;
    table_->redrawInPlace = 1;
    table_->eraseAtEnd = 1;
    table_->reprintAtEnd = 1;
    table_->width = CLI_TABLE_CONSOLE;
    table_->height = 10;
    ASSERT_EQ(CLITableRenderTable(table_), 0);
    std::string text = out_.Take();
    EXPECT_EQ(text.find('\033'), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.find("press space"), std::string::npos);
    // Every row once, although a page would hold only 8.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 152);
    // The text from the last "row" to the end must be exactly this line, so nothing follows the
    // table. The 152 lines are 150 rows, the header and the rule.
    EXPECT_EQ(text.substr(text.rfind("row")), "row 149\n");
}

TEST_F(CliTableRenderTest, LongTablesAreNotCutInAPipe)
{
    std::vector<std::string> names;
    for (int i = 0; i < 40000; ++i)
        names.push_back(std::to_string(i));
    table_ = CLITableOpen(1);
    CLITableAdd(table_, "N", nullptr);
    for (const std::string &n : names) {
        CLITableAddRow(table_);
        CLITableAdd(table_, n.c_str(), nullptr);
    }
    ASSERT_EQ(CLITableRenderTable(table_), 0);
    std::string text = out_.Take();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 40002);
    // "39999" fills the 5-wide column, so no padding stands before the newline.
    EXPECT_EQ(text.substr(text.size() - 6), "39999\n");
}

// Rows are gathered and written in large pieces; a write that fails is
// still reported, here when standard output is full.
TEST_F(CliTableRenderTest, AFailedWriteOfGatheredRowsIsReported)
{
    table_ = CLITableOpen(1);
    CLITableAdd(table_, "N", nullptr);
    for (int i = 0; i < 100; ++i) {
        CLITableAddRow(table_);
        CLITableAdd(table_, std::to_string(i).c_str(), nullptr);
    }
    // Anything still buffered must leave before the descriptor changes, or it would go to the full
    // device as well.
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    // Opening /dev/full succeeds, but every write to it fails with ENOSPC.
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    dup2(full, STDOUT_FILENO);
    close(full);
    EXPECT_EQ(CLIOutputError(), 0);
    // The render itself still returns 0; the failed write shows only in CLIOutputError.
    EXPECT_EQ(CLITableRenderTable(table_), 0);
    const int error = CLIOutputError();
    // Standard output is restored before the check, so a failure message cannot end up in the full
    // device.
    dup2(saved, STDOUT_FILENO);
    close(saved);
    EXPECT_EQ(error, ENOSPC);
}

// Counts drawing calls only, not measuring ones. It outlives a test, so a test must set it to 0
// before it renders.
int rowCalls = 0;
int MeasuredLines = 0;

// When measuring, it reports 2 lines and prints nothing. When drawing, it prints no more than
// lines allows and returns the sum of what the output calls report: with lines at 1, "Item a"
// makes printed 1 and the detail is left out. A missing cell gives -1, which ends the rows.
int TwoLineRow(CliTable *table, int row, int lines, int measure)
{
    const CliCell *cell = CLITableGetCell(table, 0, row, 1);
    if (!cell)
        return -1;
    if (measure) {
        ++MeasuredLines;
        return 2;
    }
    ++rowCalls;
    int printed = 0;
    if (lines > printed)
        printed += CLIOutF(0, 0, 0, -1, "Item %s\n", cell->text.c_str());
    if (lines > printed)
        printed += CLIOut(0, 0, 0, -1, "  detail\n");
    return printed;
}

// The test for "b" comes before the look at measure, so measuring and drawing end at the same row.
int StopAtB(CliTable *table, int row, int lines, int measure)
{
    const CliCell *cell = CLITableGetCell(table, 0, row, 1);
    if (!cell || cell->text == "b")
        return -1;
    if (!measure && lines > 0)
        CLIOutF(0, 0, 0, -1, "%s\n", cell->text.c_str());
    return 1;
}

// Returns the same height for both kinds of call but prints only when drawing; otherwise measuring
// would put a second header in the output.
int OwnHeader(CliTable *, int, int, int measure)
{
    if (!measure)
        CLIOut(0, 0, 0, -1, "== header ==\n");
    return 1;
}

TEST_F(CliTableRenderTest, CallersRows)
{
    Build({"Name"}, {{"a"}, {"b"}, {"c"}});
    CLITableGetCell(table_, -1, 1, 0)->hidden = 1;
    rowCalls = 0;
    ASSERT_EQ(CLITableRenderCB(table_, TwoLineRow, OwnHeader, nullptr), 0);
    EXPECT_EQ(out_.Take(), "== header ==\nItem a\n  detail\nItem c\n  detail\n");
    // TwoLineRow never looks at the hidden flag, so the count shows that each of the two visible
    // rows was drawn once and "b" not at all.
    EXPECT_EQ(rowCalls, 2);

    // A negative result ends the rows.
    CLITableGetCell(table_, -1, 1, 0)->hidden = 0;
    // "c" is visible but never reached, since StopAtB returns -1 at "b". Ending the rows this way
    // is no error, so the render still returns 0.
    ASSERT_EQ(CLITableRenderCB(table_, StopAtB, nullptr, nullptr), 0);
    EXPECT_EQ(out_.Take(), "a\n");
    EXPECT_EQ(table_->rowCB, nullptr);
    // The row callback is required, while the header and footer callbacks may be null.
    EXPECT_EQ(CLITableRenderCB(table_, nullptr, nullptr, nullptr), -1);
}

TEST_F(CliTableRenderTest, NothingToRender)
{
    EXPECT_EQ(CLITableRenderTable(nullptr), -1);
    EXPECT_EQ(CLITableRenderMenu(nullptr), -1);
    EXPECT_EQ(CLITableRenderCB(nullptr, TwoLineRow, nullptr, nullptr), -1);
    table_ = CLITableOpen(1);
    EXPECT_EQ(CLITableRenderTable(table_), -1);  // no columns
    CLITableAdd(table_, "Name", nullptr);
    EXPECT_EQ(CLITableRenderTable(table_), -1);  // no rows
    EXPECT_EQ(CLITableRenderMenu(table_), -1);
    EXPECT_EQ(CLITableRenderCB(table_, TwoLineRow, nullptr, nullptr), -1);
    // The refused calls print nothing, not even the header of the table that has one but no rows.
    EXPECT_EQ(out_.Take(), "");
}

TEST_F(CliTableRenderTest, MenuWithoutATerminal)
{
    Build({"Name"}, {{"a"}, {"b"}, {"c"}});
    table_->showHeader = 0;
    // Without a terminal no key can change the choice, so the rows are printed once and the preset
    // row comes back as the result.
    table_->chosenRow = 2;
    EXPECT_EQ(CLITableRenderMenu(table_), 2);
    EXPECT_EQ(out_.Take(), "a\nb\nc\n");
    EXPECT_EQ(table_->contextRows, 5);
    EXPECT_EQ(table_->inputCB, nullptr);
    table_->chosenRow = -1;
    EXPECT_EQ(CLITableRenderMenu(table_), -1);
}

// Text too long for the event is cut and still terminated. Keys that are fully described by their
// kind leave the text empty.
CliEvent Key(int32_t kind, const char *text = "")
{
    CliEvent e{kind, {0}};
    snprintf(e.text, sizeof e.text, "%s", text);
    return e;
}

TEST_F(CliTableRenderTest, MenuKeys)
{
    Build({"Word"}, {{"alpha"}, {"beta"}, {"gamma"}, {"delta"}, {"caf\xc3\xa9"}});
    // No render call prepares the table here, so the test sets the row callback, page height,
    // visible count and selection itself before the first key.
    table_->rowCB = cliRenderTableItem;
    table_->pageHeight = 2;
    cliTableCountVisible(table_);
    table_->selection = 0;
    auto press = [&](CliEvent e) {
        // The call may rewrite e.kind, so it has to finish before the pair is built. Inside one
        // make_pair call, the order of the two arguments would be unspecified.
        int rc = cliMenuInput(table_, &e);
        return std::make_pair(rc, e.kind);
    };
    using R = std::pair<int, int32_t>;
    const R consumed{0, CLI_TABLE_EVENT_CONSUMED};

    // Typing filters; UTF-8 characters are edited whole.
    EXPECT_EQ(press(Key('c', "\xc3\xa9")), consumed);
    EXPECT_EQ(table_->filter, "\xc3\xa9");
    EXPECT_EQ(table_->visibleRows, 1);
    // The cursor counts bytes but moves by characters: from 2 to 0 over the two-byte letter, and
    // later to 3 at the end of "f" plus that letter.
    EXPECT_EQ(press(Key(CLI_EVENT_LEFT)), consumed);
    EXPECT_EQ(table_->filterCursor, 0);
    EXPECT_EQ(press(Key('c', "f")), consumed);
    EXPECT_EQ(table_->filter, "f\xc3\xa9");
    EXPECT_EQ(press(Key(CLI_EVENT_END)), consumed);
    EXPECT_EQ(table_->filterCursor, 3);
    // This key removes the character before the cursor, both bytes at once.
    EXPECT_EQ(press(Key(CLI_EVENT_DELETE)), consumed);
    EXPECT_EQ(table_->filter, "f");
    EXPECT_EQ(press(Key(CLI_EVENT_DELETE)), consumed);
    EXPECT_EQ(table_->filter, "");
    EXPECT_EQ(table_->visibleRows, 5);
    EXPECT_EQ(press(Key(CLI_EVENT_DELETE)), consumed);  // nothing left to delete

    // The filter stays below 256 bytes.
    for (int i = 0; i < 300; ++i)
        press(Key('c', "A"));
    EXPECT_EQ(table_->filter.size(), 255u);
    EXPECT_EQ(table_->filterCursor, 255);
    EXPECT_EQ(table_->visibleRows, 0);
    // With no visible row left, there is nothing to select.
    EXPECT_EQ(table_->selection, -1);
    table_->filter.resize(254);
    table_->filterCursor = 254;
    // 254 bytes plus 2 would pass the limit of 255, so the whole character is refused rather than
    // half of it stored.
    press(Key('c', "\xc3\xa9"));
    EXPECT_EQ(table_->filter.size(), 254u);
    table_->filter.clear();
    // Clearing the filter directly leaves filterCursor at 254, so Home must bring it back to 0
    // before the next character is inserted.
    press(Key(CLI_EVENT_HOME));
    press(Key('c', "a"));
    EXPECT_EQ(table_->visibleRows, 5);  // every word holds an "a"

    // Selection moves, clamped to the visible rows; a page is what fits.
    EXPECT_EQ(table_->selection, 0);
    EXPECT_EQ(press(Key(CLI_EVENT_PAGE_DOWN)), consumed);
    EXPECT_EQ(table_->selection, 2);
    press(Key('c', "\t"));
    press(Key(CLI_EVENT_DOWN));
    press(Key(CLI_EVENT_DOWN));
    // From 2, Tab goes to 3 and Down to 4; the second Down stays on the last of the 5 rows.
    EXPECT_EQ(table_->selection, 4);
    press(Key(CLI_EVENT_PAGE_UP));
    press(Key(CLI_EVENT_UP));
    press(Key(CLI_EVENT_UP));
    // Page up goes from 4 to 2, then the two Ups reach 1 and 0.
    EXPECT_EQ(table_->selection, 0);

    // Keys left to the pager.
    EXPECT_EQ(press(Key('c', "\f")), (R{0, 'c'}));
    EXPECT_EQ(press(Key(CLI_EVENT_FUNCTION, "5")), (R{0, CLI_EVENT_FUNCTION}));
    // The end of input ends the menu without a choice; so does Escape, as
    // 'q' does, whatever row is highlighted.
    EXPECT_EQ(press(Key(CLI_EVENT_END_OF_INPUT)), (R{-1, CLI_TABLE_EVENT_CONSUMED}));
    // The return value -1 says only that the menu has ended; selection says how: -1 for the end of
    // input, -2 for quitting, or the chosen row after Enter.
    EXPECT_EQ(table_->selection, -1);
    table_->selection = 1;
    EXPECT_EQ(press(Key(CLI_EVENT_ESCAPE)), (R{-1, CLI_TABLE_EVENT_CONSUMED}));
    EXPECT_EQ(table_->selection, -2);
    // Enter ends with the selection.
    table_->selection = 1;
    EXPECT_EQ(press(Key('c', "\n")), (R{-1, CLI_TABLE_EVENT_CONSUMED}));
    EXPECT_EQ(table_->selection, 1);

    // Without a filter: space pages, 'q' quits, other characters do nothing.
    table_->filterable = 0;
    table_->selection = 0;
    EXPECT_EQ(press(Key('c', " ")), consumed);
    EXPECT_EQ(table_->selection, 2);
    EXPECT_EQ(press(Key('c', "x")), consumed);
    // The character is consumed, but the filter keeps the "a" typed earlier.
    EXPECT_EQ(table_->filter, "a");
    EXPECT_EQ(press(Key('c', "q")), (R{-1, CLI_TABLE_EVENT_CONSUMED}));
    EXPECT_EQ(table_->selection, -2);

    // Without clamping, leaving the rows ends the menu.
    table_->clampSelection = 0;
    table_->selection = 4;
    EXPECT_EQ(press(Key(CLI_EVENT_DOWN)), (R{-1, CLI_TABLE_EVENT_CONSUMED}));
    EXPECT_EQ(table_->selection, -2);
    table_->selection = 0;
    EXPECT_EQ(press(Key(CLI_EVENT_UP)), (R{-1, CLI_TABLE_EVENT_CONSUMED}));
    EXPECT_EQ(table_->selection, -2);
}

}  // namespace cli_table_render_test
