// Tables: building, cell access, sorting, and fitting the columns into the
// console width.
#include "table_internal.h"

#include "utf8strings.h"

#include <strings.h>

#include <algorithm>
#include <new>
#include <numeric>

namespace {

// Stands for "no limit" in widths and heights: large, yet far from overflow
// when widths are summed.
constexpr int32_t kUnbounded = 1 << 30;

bool PlainText(const std::string &text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c >= 0x7f)
            return false;
    return true;
}

size_t Slot(const CliTable *table, int column, int row)
{
    return static_cast<size_t>(row + 1) * static_cast<size_t>(table->columns + 1) + static_cast<size_t>(column + 1);
}

CliCell *At(const CliTable *table, int column, int row)
{
    size_t slot = Slot(table, column, row);
    return slot < table->cells.size() ? table->cells[slot].get() : nullptr;
}

// Adds a column while only the header row exists: 0, -2 once rows were
// started, -4 when memory runs out.
int GrowColumns(CliTable *table)
{
    if (table->rows > 0)
        return -2;
    try {
        table->cells.resize(static_cast<size_t>(table->columns) + 2);
    } catch (const std::bad_alloc &) {
        return -4;
    }
    ++table->columns;
    return 0;
}

int Extent(int32_t value, int console)
{
    if (value == CLI_TABLE_CONSOLE)
        return console;
    if (value >= CLI_TABLE_UNBOUNDED)
        return kUnbounded;
    return value;
}

}  // namespace

const char *cliTableSeparator(const CliTable *table)
{
    return table->separator ? table->separator : " \u2502 ";
}

const char *cliTableRule(const CliTable *table)
{
    return table->rule ? table->rule : "\u2500";
}

const char *cliTableCrossing(const CliTable *table)
{
    return table->crossing ? table->crossing : "\u2500\u253c\u2500";
}

int cliTableTextWidth(const std::string &text)
{
    if (PlainText(text))
        return static_cast<int>(text.size());
    return Utf8DisplayLen(CLIVisibleText(text).c_str(), -1);
}

CliTable *CLITableOpen(int paged)
{
    std::unique_ptr<CliTable> table;
    try {
        table = std::make_unique<CliTable>();
        table->cells.resize(1);  // the corner slot: the header row always exists
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    if (CLIIsInteractive() && paged) {
        table->paged = 1;
        table->redrawInPlace = 1;
        table->eraseAtEnd = 1;
        table->width = CLI_TABLE_CONSOLE;
        table->height = CLI_TABLE_CONSOLE;
    }
    return table.release();
}

int CLITableClose(CliTable **table)
{
    if (!table)
        return -1;
    std::unique_ptr<CliTable> owned(*table);
    *table = nullptr;
    return 0;
}

CliCell *CLITableAdd(CliTable *table, const char *text, const char *shortText)
{
    if (!table)
        return nullptr;
    std::unique_ptr<CliCell> cell;
    try {
        cell = std::make_unique<CliCell>();
        if (text) {
            cell->text = text;
            if (shortText)
                cell->shortText = shortText;
        } else {
            cell->text = shortText ? shortText : "";
        }
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    cell->textWidth = cliTableTextWidth(cell->text);
    cell->shortWidth = cell->shortText ? cliTableTextWidth(*cell->shortText) : 0;
    cell->width = std::max(cell->textWidth, cell->shortWidth);

    const int column = table->buildColumn + 1;
    if (table->buildRow == -1) {
        cell->minWidth = cell->shortText && cell->shortWidth < cell->textWidth ? cell->shortWidth : cell->textWidth;
        if (column >= table->columns) {
            int rc = GrowColumns(table);
            if (rc == -2)
                CLIError(0, "Invalid usage; Can not add columns after completing the first row");
            if (rc != 0)
                return nullptr;
        }
    } else if (column >= table->columns) {
        CLIError(0, "Invalid usage; Can not add columns after completing the first row");
        return nullptr;
    }
    if (table->buildRow != table->rows - 1) {
        CLIError(0, "Invalid usage; The current position is not in the last row");
        return nullptr;
    }
    const size_t slot = Slot(table, column, table->buildRow);
    const size_t rowHeaderSlot = Slot(table, -1, table->buildRow);
    if (slot >= table->cells.size() || table->cells[slot]) {
        CLIError(0, "Invalid usage; Could not find a location for this cell");
        return nullptr;
    }
    if (!table->cells[rowHeaderSlot]) {
        try {
            table->cells[rowHeaderSlot] = std::make_unique<CliCell>();
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
    }
    CliCell *placed = cell.get();
    table->cells[slot] = std::move(cell);
    table->buildColumn = column;
    CliCell *rowHeader = table->cells[rowHeaderSlot].get();
    rowHeader->width = std::max(rowHeader->width, placed->width);
    CliCell *columnHeader = table->cells[Slot(table, column, -1)].get();
    if (columnHeader)
        columnHeader->width = std::max(columnHeader->width, placed->width);
    return placed;
}

int CLITableAddRow(CliTable *table)
{
    if (!table)
        return -1;
    try {
        table->cells.resize(table->cells.size() + static_cast<size_t>(table->columns) + 1);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    ++table->rows;
    table->buildRow = table->rows - 1;
    table->buildColumn = -1;
    return 0;
}

bool cliTableColumnVisible(const CliTable *table, int column)
{
    const CliCell *header = At(table, column, -1);
    return header && !header->hidden && header->width > 0;
}

bool cliTableRowVisible(const CliTable *table, int row)
{
    const CliCell *header = At(table, -1, row);
    return header && !header->hidden;
}

int cliTableVisibleRow(const CliTable *table, int visibleRow)
{
    if (visibleRow < 0)
        return -1;
    if (table->rendering && table->visibleRowIndex.size() == static_cast<size_t>(table->visibleRows))
        return visibleRow < table->visibleRows ? table->visibleRowIndex[static_cast<size_t>(visibleRow)] : -1;
    for (int row = 0; row < table->rows; ++row)
        if (cliTableRowVisible(table, row) && visibleRow-- == 0)
            return row;
    return -1;
}

int cliTableVisibleColumn(const CliTable *table, int visibleColumn)
{
    if (visibleColumn < 0)
        return -1;
    for (int column = 0; column < table->columns; ++column)
        if (cliTableColumnVisible(table, column) && visibleColumn-- == 0)
            return column;
    return -1;
}

void cliTableCountVisible(CliTable *table)
{
    table->visibleColumns = 0;
    for (int column = 0; column < table->columns; ++column)
        if (cliTableColumnVisible(table, column))
            ++table->visibleColumns;
    table->visibleRows = 0;
    table->visibleRowIndex.clear();
    for (int row = 0; row < table->rows; ++row) {
        if (!cliTableRowVisible(table, row))
            continue;
        ++table->visibleRows;
        if (table->rendering) {
            try {
                table->visibleRowIndex.push_back(row);
            } catch (const std::bad_alloc &) {
                table->visibleRowIndex.clear();
                table->rendering = 0;  // look rows up the slow way instead
            }
        }
    }
}

CliCell *CLITableGetCell(CliTable *table, int column, int row, int visibleOnly)
{
    if (!table)
        return nullptr;
    if (visibleOnly) {
        if (column >= 0 && (column = cliTableVisibleColumn(table, column)) < 0)
            return nullptr;
        if (row >= 0 && (row = cliTableVisibleRow(table, row)) < 0)
            return nullptr;
    }
    if (column < -1 || column >= table->columns || row < -1 || row >= table->rows)
        return nullptr;
    return At(table, column, row);
}

const char *CLITableGetCellValue(const CliCell *cell, int width)
{
    if (!cell)
        return "";
    if (!cell->text.empty()) {
        if (width >= 0 && width < cell->textWidth && cell->shortText && width >= cell->shortWidth)
            return cell->shortText->c_str();
        return cell->text.c_str();
    }
    if (cell->shortText && (width < 0 || width >= cell->shortWidth))
        return cell->shortText->c_str();
    return "";
}

int CLITableSort(CliTable *table, const char *header, int reverse)
{
    if (!table || table->columns <= 0)
        return -1;
    int column = -1;
    if (!header) {
        column = 0;
    } else {
        for (int c = 0; c < table->columns && column < 0; ++c) {
            const CliCell *cell = At(table, c, -1);
            if (cell && strcasecmp(cell->text.c_str(), header) == 0)
                column = c;
        }
    }
    if (column < 0)
        return -1;

    auto key = [&](int row) {
        const CliCell *cell = At(table, column, row);
        return cell ? cell->text.c_str() : "";
    };
    std::vector<int> order(static_cast<size_t>(table->rows));
    std::iota(order.begin(), order.end(), 0);
    // Descending for reverse rather than reversing afterwards: ties keep their
    // order either way, so a reversed sort by several keys stays reversed in
    // every key.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        int c = strcasecmp(key(a), key(b));
        return reverse ? c > 0 : c < 0;
    });
    const size_t width = static_cast<size_t>(table->columns) + 1;
    std::vector<std::unique_ptr<CliCell>> sorted(table->cells.size());
    for (size_t i = 0; i < width; ++i)
        sorted[i] = std::move(table->cells[i]);
    for (size_t to = 0; to < order.size(); ++to) {
        size_t from = static_cast<size_t>(order[to]);
        for (size_t i = 0; i < width; ++i)
            sorted[(to + 1) * width + i] = std::move(table->cells[(from + 1) * width + i]);
    }
    table->cells = std::move(sorted);
    return 0;
}

void cliTableLayout(CliTable *table)
{
    table->usableWidth = std::max(1, Extent(table->width, ConsoleWidth()) - table->marginLeft - table->marginRight);
    // Without a terminal nothing waits between pages: one page holds every row.
    const int height = cliState.interactive ? Extent(table->height, ConsoleHeight()) : kUnbounded;
    table->pageHeight = std::max(1, height - table->marginTop - table->marginBottom);

    // Widths from scratch and from every row: an earlier fitting may have
    // lowered cells, and a row may lack cells that later rows have.
    for (int row = 0; row < table->rows; ++row) {
        int widest = 0;
        for (int column = 0; column < table->columns; ++column) {
            if (CliCell *cell = At(table, column, row)) {
                cell->width = std::max(cell->textWidth, cell->shortWidth);
                widest = std::max(widest, cell->width);
            }
        }
        if (CliCell *rowHeader = At(table, -1, row))
            rowHeader->width = widest;
    }
    for (int column = 0; column < table->columns; ++column) {
        CliCell *header = At(table, column, -1);
        if (!header)
            continue;
        int widest = 0;
        for (int row = 0; row < table->rows; ++row)
            if (const CliCell *cell = At(table, column, row))
                widest = std::max(widest, cell->width);
        // An all-empty column stays at 0 and so is hidden; any other column
        // is at least as wide as its header's shortest form.
        if (widest > 0 && table->showHeader)
            widest = std::max(widest, header->minWidth);
        header->width = widest;
    }
    cliTableCountVisible(table);
}

int cliTableNumberWidth(const CliTable *table)
{
    int digits = 1;
    for (int n = table->visibleRows; n >= 10; n /= 10)
        ++digits;
    return std::max(3, digits);
}

long long cliTableNeededWidth(const CliTable *table)
{
    const long long separator = Utf8DisplayLen(cliTableSeparator(table), -1);
    long long needed = 0;
    int shown = 0;
    for (int column = 0; column < table->columns; ++column) {
        if (!cliTableColumnVisible(table, column))
            continue;
        if (shown++ > 0)
            needed += separator;
        needed += At(table, column, -1)->width;
    }
    if (table->numbered)
        needed += cliTableNumberWidth(table) + separator;
    return needed;
}

void cliTableFit(CliTable *table)
{
    // First the short texts, from the last column towards the first: a
    // column that narrows by them is measured again before the next one.
    for (int column = table->columns - 1; column >= 0; --column) {
        if (cliTableNeededWidth(table) <= table->usableWidth)
            return;
        if (!cliTableColumnVisible(table, column))
            continue;
        CliCell *header = At(table, column, -1);
        int widest = 0;
        for (int row = 0; row < table->rows; ++row) {
            CliCell *cell = At(table, column, row);
            if (!cell)
                continue;
            if (cell->shortText && cell->shortWidth < cell->width)
                cell->width = cell->shortWidth;
            widest = std::max(widest, cell->width);
        }
        int narrowed = std::max(header->minWidth, widest);
        if (narrowed > 0 && narrowed < header->width)
            header->width = narrowed;
    }
    // Then one column at a time off the widest column that is still wider
    // than its minimum; it stays too wide when none is left.
    while (cliTableNeededWidth(table) > table->usableWidth) {
        CliCell *widest = nullptr;
        for (int column = 0; column < table->columns; ++column) {
            if (!cliTableColumnVisible(table, column))
                continue;
            CliCell *header = At(table, column, -1);
            if (header->width > std::max(1, header->minWidth) && (!widest || header->width > widest->width))
                widest = header;
        }
        if (!widest)
            return;
        --widest->width;
    }
}
