// Tables: building and its errors, cell access, short texts, sorting, and the
// column widths and fitting that every rendering starts with.
#include "capture.h"
#include "cli_internal.h"
#include "table_internal.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <strings.h>
#include <utility>
#include <vector>

namespace cli_table_build_test {

class CliTableBuildTest : public ::testing::Test {
protected:
    void SetUp() override { cliResetState(); }
    void TearDown() override
    {
        CLITableClose(&table_);
        cliResetState();
    }

    // A table with the given header and rows ("" adds an empty cell,
    // nullptr leaves the rest of the row out).
    CliTable *Build(const std::vector<const char *> &header, const std::vector<std::vector<const char *>> &rows)
    {
        table_ = CLITableOpen(0);
        for (const char *h : header)
            EXPECT_NE(CLITableAdd(table_, h, nullptr), nullptr);
        for (const auto &row : rows) {
            EXPECT_EQ(CLITableAddRow(table_), 0);
            for (const char *text : row) {
                if (!text)
                    break;
                EXPECT_NE(CLITableAdd(table_, text, nullptr), nullptr);
            }
        }
        return table_;
    }

    std::vector<std::string> Column(int column)
    {
        std::vector<std::string> values;
        for (int row = 0; row < table_->rows; ++row)
            values.push_back(CLITableGetCellValue(CLITableGetCell(table_, column, row, 0), -1));
        return values;
    }

    CliTable *table_ = nullptr;
    testutil::StdoutCapture out_;
};

using Strings = std::vector<std::string>;

TEST_F(CliTableBuildTest, OpenDefaults)
{
    // Not interactive: the paged request changes nothing.
    CliTable *t = CLITableOpen(1);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->paged, 0);
    EXPECT_EQ(t->width, CLI_TABLE_UNBOUNDED);
    EXPECT_EQ(t->height, CLI_TABLE_UNBOUNDED);
    EXPECT_EQ(t->redrawInPlace, 0);
    EXPECT_EQ(t->eraseAtEnd, 0);
    EXPECT_EQ(t->showHeader, 1);
    EXPECT_EQ(t->filterable, 1);
    EXPECT_EQ(t->clampSelection, 1);
    EXPECT_EQ(t->contextRows, 5);
    EXPECT_EQ(t->chosenRow, -1);
    EXPECT_EQ(t->selection, -1);
    EXPECT_EQ(t->buildRow, -1);
    EXPECT_EQ(t->buildColumn, -1);
    EXPECT_EQ(CLITableClose(&t), 0);
    EXPECT_EQ(t, nullptr);

    cliState.interactive = 1;
    t = CLITableOpen(1);
    EXPECT_EQ(t->paged, 1);
    EXPECT_EQ(t->redrawInPlace, 1);
    EXPECT_EQ(t->eraseAtEnd, 1);
    EXPECT_EQ(t->reprintAtEnd, 0);
    EXPECT_EQ(t->width, CLI_TABLE_CONSOLE);
    EXPECT_EQ(t->height, CLI_TABLE_CONSOLE);
    CLITableClose(&t);
    t = CLITableOpen(0);  // interactive, but not asked to page
    EXPECT_EQ(t->paged, 0);
    EXPECT_EQ(t->width, CLI_TABLE_UNBOUNDED);
    CLITableClose(&t);

    // Closing: a variable holding null is fine, no variable is not.
    EXPECT_EQ(CLITableClose(&t), 0);
    EXPECT_EQ(CLITableClose(nullptr), -1);
    EXPECT_EQ(CLITableAddRow(nullptr), -1);
    EXPECT_EQ(CLITableAdd(nullptr, "x", nullptr), nullptr);
    EXPECT_EQ(out_.Text(), "");
}

TEST_F(CliTableBuildTest, CellsLandWhereTheyBelong)
{
    Build({"Name", "Value", "Note"}, {{"a", "1", "x"}, {"b", "2", nullptr}});
    EXPECT_EQ(table_->columns, 3);
    EXPECT_EQ(table_->rows, 2);
    EXPECT_EQ(table_->cells.size(), 3u * 4u);
    EXPECT_EQ(CLITableGetCell(table_, 1, -1, 0)->text, "Value");
    EXPECT_EQ(CLITableGetCell(table_, 2, 0, 0)->text, "x");
    EXPECT_EQ(CLITableGetCell(table_, 0, 1, 0)->text, "b");
    EXPECT_EQ(CLITableGetCell(table_, 2, 1, 0), nullptr);  // never added
    // Row headers and the corner exist and carry the caller's pointer.
    CliCell *corner = CLITableGetCell(table_, -1, -1, 0);
    ASSERT_NE(corner, nullptr);
    int marker = 0;
    corner->userData = &marker;
    EXPECT_EQ(CLITableGetCell(table_, -1, -1, 1)->userData, &marker);
    ASSERT_NE(CLITableGetCell(table_, -1, 1, 0), nullptr);
    EXPECT_EQ(CLITableGetCell(table_, -1, 1, 0)->text, "");
    // Outside the table.
    EXPECT_EQ(CLITableGetCell(table_, 3, 0, 0), nullptr);
    EXPECT_EQ(CLITableGetCell(table_, 0, 2, 0), nullptr);
    EXPECT_EQ(CLITableGetCell(table_, -2, 0, 0), nullptr);
    EXPECT_EQ(CLITableGetCell(nullptr, 0, 0, 0), nullptr);

    // Visible indexes skip hidden rows and columns.
    auto text = [&](int column, int row) {
        const CliCell *cell = CLITableGetCell(table_, column, row, 1);
        return cell ? cell->text : std::string("<none>");
    };
    CLITableGetCell(table_, 1, -1, 0)->hidden = 1;
    CLITableGetCell(table_, -1, 0, 0)->hidden = 1;
    EXPECT_EQ(text(0, 0), "b");
    EXPECT_EQ(text(1, 0), "<none>");  // "Note" of the second row was never added
    EXPECT_EQ(text(1, -1), "Note");
    EXPECT_EQ(text(0, 1), "<none>");
    EXPECT_EQ(text(2, -1), "<none>");
    EXPECT_EQ(CLITableGetCell(table_, -1, 0, 1), CLITableGetCell(table_, -1, 1, 0));
    CLITableGetCell(table_, -1, 0, 0)->hidden = 0;
    EXPECT_EQ(text(1, 0), "x");

    // A null text takes the short text and keeps none.
    CLITableAddRow(table_);
    CliCell *c = CLITableAdd(table_, nullptr, "short");
    EXPECT_EQ(c->text, "short");
    EXPECT_FALSE(c->shortText.has_value());
    c = CLITableAdd(table_, nullptr, nullptr);
    EXPECT_EQ(c->text, "");
    EXPECT_EQ(c->width, 0);
}

TEST_F(CliTableBuildTest, BuildingErrorsLeaveTheTableAsItWas)
{
    Build({"A", "B", "C"}, {{"1", "2", "3"}});
    const size_t slots = table_->cells.size();
    EXPECT_EQ(CLITableAdd(table_, "4", nullptr), nullptr);
    EXPECT_EQ(out_.Take(), "ERROR: Invalid usage; Can not add columns after completing the first row\n");
    EXPECT_EQ(table_->columns, 3);
    EXPECT_EQ(table_->cells.size(), slots);

    // A header cell once rows were started: the cell array cannot grow.
    table_->buildRow = -1;
    table_->buildColumn = 2;
    EXPECT_EQ(CLITableAdd(table_, "D", nullptr), nullptr);
    EXPECT_EQ(out_.Take(), "ERROR: Invalid usage; Can not add columns after completing the first row\n");

    // A build position away from the last row.
    CLITableAddRow(table_);
    table_->buildRow = 0;
    table_->buildColumn = -1;
    EXPECT_EQ(CLITableAdd(table_, "x", nullptr), nullptr);
    EXPECT_EQ(out_.Take(), "ERROR: Invalid usage; The current position is not in the last row\n");

    // A slot that is taken already.
    table_->buildRow = 1;
    CLITableAdd(table_, "x", nullptr);
    table_->buildColumn = -1;
    EXPECT_EQ(CLITableAdd(table_, "y", nullptr), nullptr);
    EXPECT_EQ(out_.Take(), "ERROR: Invalid usage; Could not find a location for this cell\n");
    EXPECT_EQ(CLITableGetCell(table_, 0, 1, 0)->text, "x");
    EXPECT_EQ(table_->cells.size(), slots + 4);
}

TEST_F(CliTableBuildTest, ShortTextChosenByWidth)
{
    table_ = CLITableOpen(0);
    CliCell *header = CLITableAdd(table_, "Environment Type", "Env");
    EXPECT_EQ(header->width, 16);
    EXPECT_EQ(header->minWidth, 3);
    CliCell *plain = CLITableAdd(table_, "Label", nullptr);
    EXPECT_EQ(plain->minWidth, 5);
    CliCell *wider = CLITableAdd(table_, "ID", "Identifier");  // a "short" text that is wider
    EXPECT_EQ(wider->minWidth, 2);
    EXPECT_EQ(wider->width, 10);

    const struct {
        int width;
        const char *shown;
    } cases[] = {
        {16, "Environment Type"}, {20, "Environment Type"}, {15, "Env"}, {10, "Env"},
        {3, "Env"}, {2, "Environment Type"}, {0, "Environment Type"}, {-1, "Environment Type"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(CLITableGetCellValue(header, c.width), c.shown) << c.width;

    CliCell onlyShort;
    onlyShort.shortText = "abc";
    onlyShort.shortWidth = 3;
    EXPECT_STREQ(CLITableGetCellValue(&onlyShort, -1), "abc");
    EXPECT_STREQ(CLITableGetCellValue(&onlyShort, 3), "abc");
    EXPECT_STREQ(CLITableGetCellValue(&onlyShort, 2), "");
    EXPECT_STREQ(CLITableGetCellValue(nullptr, 5), "");
}

TEST_F(CliTableBuildTest, WidthsCountCharactersAsShown)
{
    table_ = CLITableOpen(0);
    EXPECT_EQ(CLITableAdd(table_, "\xe6\x97\xa5\xe6\x9c\xac", nullptr)->width, 4);  // two wide characters
    EXPECT_EQ(CLITableAdd(table_, "a\033[2Jb", nullptr)->width, 7);             // "a^[[2Jb"
    EXPECT_EQ(CLITableAdd(table_, "caf\xc3\xa9", nullptr)->width, 4);
}

TEST_F(CliTableBuildTest, SortFindsTheColumnInAnyCase)
{
    Build({"Label", "Type"}, {{"delta", "b"}, {"Alpha", "a"}, {"charlie", "b"}, {"bravo", "a"}});
    EXPECT_EQ(CLITableSort(table_, "label", 0), 0);
    EXPECT_EQ(Column(0), (Strings{"Alpha", "bravo", "charlie", "delta"}));
    EXPECT_EQ(Column(1), (Strings{"a", "a", "b", "b"}));  // rows move whole

    EXPECT_EQ(CLITableSort(table_, "Missing", 0), -1);
    EXPECT_EQ(Column(0), (Strings{"Alpha", "bravo", "charlie", "delta"}));

    EXPECT_EQ(CLITableSort(table_, nullptr, 1), 0);  // the first column
    EXPECT_EQ(Column(0), (Strings{"delta", "charlie", "bravo", "Alpha"}));

    CliTable *empty = CLITableOpen(0);
    EXPECT_EQ(CLITableSort(empty, nullptr, 0), -1);
    EXPECT_EQ(CLITableSort(nullptr, nullptr, 0), -1);
    CLITableClose(&empty);
}

TEST_F(CliTableBuildTest, SortMovesRowHeadersAndMissingCellsCompareEmpty)
{
    Build({"Key", "Name"}, {{"b", "x"}, {"a", "y"}, {nullptr}, {"c", "z"}});
    int data[4];
    for (int row = 0; row < 4; ++row) {
        CliCell *rowHeader = CLITableGetCell(table_, -1, row, 0);
        if (!rowHeader) {  // a row without cells has no row header
            ASSERT_EQ(row, 2);
            continue;
        }
        rowHeader->userData = &data[row];
    }
    ASSERT_EQ(CLITableSort(table_, "KEY", 0), 0);
    EXPECT_EQ(Column(0), (Strings{"", "a", "b", "c"}));
    EXPECT_EQ(CLITableGetCell(table_, -1, 1, 0)->userData, &data[1]);
    EXPECT_EQ(CLITableGetCell(table_, -1, 3, 0)->userData, &data[3]);
    EXPECT_EQ(CLITableGetCell(table_, 1, 2, 0)->text, "x");
}

TEST_F(CliTableBuildTest, SortingByTwoKeysIsStableAlsoReversed)
{
    const std::vector<std::vector<const char *>> rows = {
        {"r1", "beta", "2"}, {"r2", "Alpha", "1"}, {"r3", "beta", "1"}, {"r4", "alpha", "2"}, {"r5", "gamma", "1"},
    };
    // Least significant key first: by Label, then by Group.
    Build({"Id", "Label", "Group"}, rows);
    CLITableSort(table_, "Label", 0);
    CLITableSort(table_, "Group", 0);
    EXPECT_EQ(Column(0), (Strings{"r2", "r3", "r5", "r4", "r1"}));
    CLITableClose(&table_);

    // Reversed in both keys, and rows that tie in both keep their order.
    Build({"Id", "Label", "Group"}, rows);
    CLITableSort(table_, "Label", 1);
    EXPECT_EQ(Column(0), (Strings{"r5", "r1", "r3", "r2", "r4"}));
    CLITableSort(table_, "Group", 1);
    EXPECT_EQ(Column(0), (Strings{"r1", "r4", "r5", "r3", "r2"}));
}

TEST_F(CliTableBuildTest, NumericKeysOrderIntegersByValueAheadOfOtherText)
{
    // Integers by value (negative ones too), then every other cell as text;
    // ties keep their order; a text key beside it still sorts as text.
    Build({"Handle", "Name"}, {{"10", "a"}, {"9", "b"}, {"x", "c"}, {"-3", "d"}, {"", "e"}, {"9", "f"},
                               {"99999999999999999999", "g"}, {"+5", "h"}, {"100", "i"}});
    const CliSortKey numeric[] = {{"Handle", 0, 1}};
    ASSERT_EQ(CLITableSortKeys(table_, numeric, 1), 0);
    EXPECT_EQ(Column(1), (Strings{"d", "b", "f", "a", "i", "e", "h", "g", "c"}));
    const CliSortKey reversed[] = {{"Handle", 1, 1}};
    ASSERT_EQ(CLITableSortKeys(table_, reversed, 1), 0);
    EXPECT_EQ(Column(1), (Strings{"c", "g", "h", "e", "i", "a", "b", "f", "d"}));
    const CliSortKey text[] = {{"Handle", 0, 0}};
    ASSERT_EQ(CLITableSortKeys(table_, text, 1), 0);
    EXPECT_EQ(Column(0), (Strings{"", "+5", "-3", "10", "100", "9", "9", "99999999999999999999", "x"}));
}

// A sort by several keys orders as comparing key after key does: text keys
// as strcasecmp, numeric ones integers first by value, each key reversed on
// its own, ties in list order. The texts share long beginnings, run into
// each other (one the start of another), differ in case only, and some
// cells are missing or hold a control character.
TEST_F(CliTableBuildTest, SortByKeysOrdersAsComparingKeyAfterKey)
{
    const char *pieces[] = {"", "a", "A", "ab", "aB", "b", "-1", "-12", "0", "7", "10", "x9", "9x", "~", "\xc3\xa9", "\x01"};
    const char *shared[] = {"", "build signing key number "};
    uint32_t seed = 11;
    auto next = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    auto isInteger = [](const std::string &t, long long *value) {
        if (t.empty() || t.size() > 20 || !(isdigit(static_cast<unsigned char>(t[0])) || t[0] == '-'))
            return false;
        errno = 0;
        char *end = nullptr;
        *value = strtoll(t.c_str(), &end, 10);
        return *end == '\0' && errno == 0;
    };
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string start = shared[round % 2];
        std::vector<std::vector<std::string>> texts;  // per row: Id, K1, K2, K3
        std::vector<std::vector<const char *>> rows;
        for (int row = 0; row < 50; ++row) {
            std::vector<std::string> row_texts = {"r" + std::to_string(row)};
            for (int k = 0; k < 3; ++k)
                row_texts.push_back(start + pieces[next(std::size(pieces))] + pieces[next(std::size(pieces))]);
            texts.push_back(row_texts);
        }
        for (const auto &row_texts : texts) {
            std::vector<const char *> row;
            for (const std::string &t : row_texts)
                row.push_back(t.c_str());
            if (next(10) == 0)
                row.back() = nullptr;  // the last key's cell is missing
            rows.push_back(row);
        }
        CliSortKey keys[3] = {{"K1", static_cast<int>(next(2)), static_cast<int>(next(2))},
                              {"K2", static_cast<int>(next(2)), static_cast<int>(next(2))},
                              {"K3", static_cast<int>(next(2)), static_cast<int>(next(2))}};
        const int count = 1 + static_cast<int>(next(3));

        std::vector<int> expected(rows.size());
        for (size_t i = 0; i < expected.size(); ++i)
            expected[i] = static_cast<int>(i);
        auto cell = [&](int row, int k) { return rows[row][k + 1] ? texts[row][k + 1] : std::string(); };
        std::stable_sort(expected.begin(), expected.end(), [&](int a, int b) {
            for (int k = 0; k < count; ++k) {
                const std::string ta = cell(a, k), tb = cell(b, k);
                long long va = 0, vb = 0;
                const bool na = keys[k].numeric && isInteger(ta, &va), nb = keys[k].numeric && isInteger(tb, &vb);
                int c = 0;
                if (na && nb)
                    c = va < vb ? -1 : va > vb ? 1 : 0;
                else if (na != nb)
                    c = na ? -1 : 1;
                else
                    c = strcasecmp(ta.c_str(), tb.c_str());
                if (c != 0)
                    return keys[k].reverse ? c > 0 : c < 0;
            }
            return false;
        });
        Strings expectedIds;
        for (int row : expected)
            expectedIds.push_back(texts[row][0]);

        Build({"Id", "K1", "K2", "K3"}, rows);
        ASSERT_EQ(CLITableSortKeys(table_, keys, count), 0);
        EXPECT_EQ(Column(0), expectedIds);
        CLITableClose(&table_);
    }
}

TEST_F(CliTableBuildTest, ColumnWidthsFromEveryRow)
{
    Build({"Name", "Empty", "Note", "X"}, {{"ab", "", nullptr}, {"abcdef", "", "a longer note", "x"}});
    cliTableLayout(table_);
    // A header is never cut below its own shortest form; an all-empty column
    // is hidden, header included; a column missing in the first row still
    // takes its width from the later one.
    EXPECT_EQ(CLITableGetCell(table_, 0, -1, 0)->width, 6);
    EXPECT_EQ(CLITableGetCell(table_, 1, -1, 0)->width, 0);
    EXPECT_EQ(CLITableGetCell(table_, 2, -1, 0)->width, 13);
    EXPECT_EQ(CLITableGetCell(table_, 3, -1, 0)->width, 1);
    EXPECT_EQ(CLITableGetCell(table_, -1, 1, 0)->width, 13);
    EXPECT_EQ(table_->visibleColumns, 3);
    EXPECT_EQ(CLITableGetCell(table_, 1, -1, 1)->text, "Note");

    // Without a header shown, the data alone count.
    table_->showHeader = 0;
    CLITableGetCell(table_, 0, 1, 0)->text = "a";
    CLITableGetCell(table_, 0, 1, 0)->textWidth = 1;
    cliTableLayout(table_);
    EXPECT_EQ(CLITableGetCell(table_, 0, -1, 0)->width, 2);
}

TEST_F(CliTableBuildTest, UsableWidthAndPageHeight)
{
    testutil::ScopedEnv columns("COLUMNS", "70");
    testutil::ScopedEnv lines("LINES", "20");
    Build({"A"}, {{"x"}});
    table_->marginLeft = 3;
    table_->marginRight = 2;
    table_->marginTop = 1;
    table_->marginBottom = 4;
    cliTableLayout(table_);
    EXPECT_GE(table_->usableWidth, 1 << 20);  // unbounded
    EXPECT_GE(table_->pageHeight, 1 << 20);
    table_->width = CLI_TABLE_CONSOLE;
    table_->height = CLI_TABLE_CONSOLE;
    cliTableLayout(table_);
    EXPECT_EQ(table_->usableWidth, 65);
    EXPECT_GE(table_->pageHeight, 1 << 20);  // nothing pages without a terminal
    cliState.interactive = 1;
    cliTableLayout(table_);
    EXPECT_EQ(table_->pageHeight, 15);
    table_->width = 30;
    table_->height = 3;
    cliTableLayout(table_);
    EXPECT_EQ(table_->usableWidth, 25);
    EXPECT_EQ(table_->pageHeight, 1);  // never below one line
}

// Fits a list-like table into width columns and returns the column widths.
std::vector<int> FitInto(CliTable *table, int width)
{
    table->width = width;
    cliTableLayout(table);
    cliTableFit(table);
    std::vector<int> widths;
    for (int column = 0; column < table->columns; ++column)
        widths.push_back(CLITableGetCell(table, column, -1, 0)->width);
    return widths;
}

TEST_F(CliTableBuildTest, FittingTakesShortTextsFromTheRightThenNarrowsTheWidest)
{
    table_ = CLITableOpen(0);
    CLITableAdd(table_, "Label", nullptr);
    CLITableAdd(table_, "Environment Type", "Env");
    CLITableAdd(table_, "Authentication", "Auth");
    const char *rows[][3] = {{"signing-key-2024", "Certificate", "yes"}, {"k", "Key Pair", "no"}};
    for (auto &row : rows) {
        CLITableAddRow(table_);
        CLITableAdd(table_, row[0], nullptr);
        CLITableAdd(table_, row[1], "Cert");
        CLITableAdd(table_, row[2], nullptr);
    }
    // Separators " │ " take 3 columns each.
    EXPECT_EQ(FitInto(table_, 100), (std::vector<int>{16, 11, 4}));
    EXPECT_EQ(CLITableGetCellValue(CLITableGetCell(table_, 1, -1, 0), 11), std::string("Env"));
    // Too wide by 2: the last column cannot narrow (minimum 4), so the
    // environment column takes its short texts.
    EXPECT_EQ(FitInto(table_, 35), (std::vector<int>{16, 4, 4}));
    EXPECT_STREQ(CLITableGetCellValue(CLITableGetCell(table_, 1, 0, 0), 4), "Cert");
    // Narrower still: the widest column loses a column at a time.
    EXPECT_EQ(FitInto(table_, 20), (std::vector<int>{6, 4, 4}));
    // Nothing can narrow below the minimum widths: it stays too wide.
    EXPECT_EQ(FitInto(table_, 5), (std::vector<int>{5, 3, 4}));
    // A wider console widens the columns again.
    EXPECT_EQ(FitInto(table_, 100), (std::vector<int>{16, 11, 4}));

    // The row-number column counts too.
    table_->numbered = 1;
    EXPECT_EQ(FitInto(table_, 35), (std::vector<int>{15, 4, 4}));
}

TEST_F(CliTableBuildTest, TextsReadBackAcrossTheStorageBlocks)
{
    // Texts of every length from none to well past a storage block, each
    // with its terminator, none overlapping another.
    auto textOf = [](int row) {
        const size_t length = row % 7 == 0 ? 0 : static_cast<size_t>(row * 37 % 1500) + (row == 500 ? 200000 : 0);
        return std::string(length, static_cast<char>('a' + row % 26));
    };
    std::vector<std::string> texts;
    for (int row = 0; row < 1200; ++row)
        texts.push_back(textOf(row));
    table_ = CLITableOpen(0);
    CLITableAdd(table_, "Text", nullptr);
    CLITableAdd(table_, "Row", nullptr);
    for (int row = 0; row < 1200; ++row) {
        CLITableAddRow(table_);
        CLITableAdd(table_, texts[static_cast<size_t>(row)].c_str(), nullptr);
        CLITableAdd(table_, std::to_string(row).c_str(), nullptr);
    }
    for (int row = 0; row < 1200; ++row) {
        const CliCell *cell = CLITableGetCell(table_, 0, row, 0);
        ASSERT_NE(cell, nullptr);
        ASSERT_EQ(cell->text, texts[static_cast<size_t>(row)]) << row;
        EXPECT_EQ(strlen(cell->text.c_str()), cell->text.size()) << row;
        EXPECT_EQ(cell->textWidth, static_cast<int>(texts[static_cast<size_t>(row)].size())) << row;
        EXPECT_STREQ(CLITableGetCell(table_, 1, row, 0)->text.c_str(), std::to_string(row).c_str());
    }
}

TEST_F(CliTableBuildTest, CopiedTextsOwnTheirBytes)
{
    Build({"Name"}, {{"alpha"}, {"beta"}});
    CliCell *first = CLITableGetCell(table_, 0, 0, 0);
    CliText copy = first->text;
    CliText assigned;
    assigned = CLITableGetCell(table_, 0, 1, 0)->text;
    const std::string asString = first->text;
    first->text = "replaced";  // a text of its own, freed with the cell
    EXPECT_EQ(first->text, "replaced");
    CLITableClose(&table_);
    // Still readable once the table and its storage are gone.
    EXPECT_EQ(copy, "alpha");
    EXPECT_EQ(assigned, "beta");
    EXPECT_EQ(asString, "alpha");
    CliText moved = std::move(copy);
    EXPECT_EQ(moved, "alpha");
    EXPECT_TRUE(copy.empty());
    EXPECT_STREQ(copy.c_str(), "");

    // Plain: printable ASCII, shown as it is, a column a byte.
    const struct {
        const char *text;
        bool plain;
    } cases[] = {
        {"", true}, {"abc ~!", true}, {"tab\there", false}, {"\x7f", false}, {"\x1b[2J", false},
        {"caf\xc3\xa9", false}, {"\xff", false},
    };
    for (const auto &c : cases) {
        const CliText text(c.text);
        EXPECT_EQ(text.plain(), c.plain) << c.text;
        EXPECT_EQ(text.size(), strlen(c.text));
        EXPECT_EQ(CliText(nullptr), "");
    }
}

TEST_F(CliTableBuildTest, ReserveMakesRoomForTheRowsAtOnce)
{
    Build({"Name", "Value"}, {});
    EXPECT_EQ(CLITableReserve(nullptr, 1), -1);
    EXPECT_EQ(CLITableReserve(table_, -1), -1);
    ASSERT_EQ(CLITableReserve(table_, 100), 0);
    const CliCell *const *slots = table_->cells.data();
    for (int row = 0; row < 100; ++row) {
        CLITableAddRow(table_);
        CLITableAdd(table_, ("name " + std::to_string(row)).c_str(), nullptr);
        CLITableAdd(table_, std::to_string(row).c_str(), nullptr);
    }
    EXPECT_EQ(table_->cells.data(), slots);  // never moved
    // More rows than reserved still come.
    CLITableAddRow(table_);
    CLITableAdd(table_, "last", nullptr);
    EXPECT_EQ(table_->rows, 101);
    EXPECT_EQ(Column(0).front(), "name 0");
    EXPECT_EQ(Column(1)[99], "99");
    EXPECT_EQ(Column(0).back(), "last");
}

}  // namespace cli_table_build_test
