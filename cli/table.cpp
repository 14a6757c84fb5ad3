// Tables: building, cell access, sorting, and fitting the columns into the
// console width.
#include "table_internal.h"

#include "utf8strings.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace {

// Stands for "no limit" in widths and heights: large, yet far from overflow
// when widths are summed.
constexpr int32_t kUnbounded = 1 << 30;
// Cells per storage block: the first block suits a menu, the blocks double
// up to a size where one more block costs little beside the table.
constexpr size_t kFirstCellBlock = 32;
constexpr size_t kLargestCellBlock = 4096;
// Bytes per text block, in the same way.
constexpr size_t kFirstTextBlock = 512;
constexpr size_t kLargestTextBlock = 64 << 10;

// Printable ASCII only (every byte looked at, so that the loop vectorizes).
bool PlainText(std::string_view text)
{
    unsigned char outside = 0;
    for (char c : text)
        outside |= static_cast<unsigned char>(static_cast<unsigned char>(c) - 0x20) >= 0x5f;
    return outside == 0;
}

// A copy of text (with its terminator) in the table's text storage; false
// when memory runs out or the text is longer than a cell can hold.
bool StoreText(CliTable *table, const char *text, CliText *stored)
{
    const size_t size = strlen(text);
    if (size == 0) {
        *stored = CliText();
        return true;
    }
    if (size >= INT32_MAX)
        return false;
    if (table->textRoom <= size) {
        const size_t next = table->textBlocks.empty() ? kFirstTextBlock
                                                      : std::min(kLargestTextBlock, table->textBlockSize * 2);
        const size_t blockSize = std::max(next, size + 1);
        try {
            std::unique_ptr<char[]> block(new char[blockSize]);
            table->textBlocks.push_back(std::move(block));
        } catch (const std::bad_alloc &) {
            return false;
        }
        table->textBlockSize = std::max(next, table->textBlockSize);
        table->textFree = table->textBlocks.back().get();
        table->textRoom = blockSize;
    }
    char *to = table->textFree;
    memcpy(to, text, size + 1);
    table->textFree += size + 1;
    table->textRoom -= size + 1;
    *stored = CliText::Borrowed(to, size, PlainText({to, size}));
    return true;
}

size_t Slot(const CliTable *table, int column, int row)
{
    return static_cast<size_t>(row + 1) * static_cast<size_t>(table->columns + 1) + static_cast<size_t>(column + 1);
}

CliCell *At(const CliTable *table, int column, int row)
{
    size_t slot = Slot(table, column, row);
    return slot < table->cells.size() ? table->cells[slot] : nullptr;
}

// Room for n more cells in the last storage block; false when memory runs
// out. Cells are only ever added at the end of a block with room, so they
// never move.
bool CellRoom(CliTable *table, size_t n)
{
    std::vector<std::vector<CliCell>> &blocks = table->cellBlocks;
    if (!blocks.empty() && blocks.back().capacity() - blocks.back().size() >= n)
        return true;
    size_t size = blocks.empty() ? kFirstCellBlock : std::min(kLargestCellBlock, blocks.back().capacity() * 2);
    try {
        std::vector<CliCell> block;
        block.reserve(std::max(size, n));
        blocks.push_back(std::move(block));
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// The column whose header equals the text in any case (null: the first
// one), or -1.
int FindColumn(const CliTable *table, const char *header)
{
    if (!header)
        return 0;
    for (int c = 0; c < table->columns; ++c) {
        const CliCell *cell = At(table, c, -1);
        if (cell && strcasecmp(cell->text.c_str(), header) == 0)
            return c;
    }
    return -1;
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

int cliTableTextWidth(const CliText &text)
{
    if (text.plain())
        return static_cast<int>(text.size());
    return Utf8DisplayLen(CLIVisibleText(text.view()).c_str(), -1);
}

const CliText &cliTableShownText(const CliCell *cell, int width)
{
    static const CliText none;
    if (!cell)
        return none;
    if (!cell->text.empty()) {
        if (width >= 0 && width < cell->textWidth && cell->shortText && width >= cell->shortWidth)
            return *cell->shortText;
        return cell->text;
    }
    if (cell->shortText && (width < 0 || width >= cell->shortWidth))
        return *cell->shortText;
    return none;
}

// --- Cell texts ---------------------------------------------------------------------

CliText::CliText(const char *text)
{
    const std::string_view view(text ? text : "");
    if (view.empty())
        return;
    if (view.size() >= INT32_MAX)
        throw std::bad_alloc();
    char *copy = new char[view.size() + 1];
    memcpy(copy, view.data(), view.size() + 1);
    data_ = copy;
    size_ = static_cast<uint32_t>(view.size());
    owned_ = true;
    plain_ = PlainText(view);
}

CliText::CliText(const CliText &other) : CliText(other.c_str()) {}

CliText::CliText(CliText &&other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      owned_(std::exchange(other.owned_, false)), plain_(std::exchange(other.plain_, true))
{
}

CliText &CliText::operator=(const CliText &other)
{
    if (this != &other)
        *this = CliText(other);
    return *this;
}

CliText &CliText::operator=(CliText &&other) noexcept
{
    if (this != &other) {
        Release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        owned_ = std::exchange(other.owned_, false);
        plain_ = std::exchange(other.plain_, true);
    }
    return *this;
}

CliText::~CliText()
{
    Release();
}

void CliText::Release()
{
    if (owned_)
        delete[] data_;
    data_ = nullptr;
    size_ = 0;
    owned_ = false;
    plain_ = true;
}

CliText CliText::Borrowed(const char *data, size_t size, bool plain)
{
    CliText text;
    text.data_ = size > 0 ? data : nullptr;
    text.size_ = static_cast<uint32_t>(size);
    text.plain_ = plain;
    return text;
}

std::ostream &operator<<(std::ostream &out, const CliText &text)
{
    return out << text.view();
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
    // The cell is made in its place in the storage (room for it and perhaps
    // its row's header); a cell that cannot be placed is taken back.
    if (!CellRoom(table, 2))
        return nullptr;
    std::vector<CliCell> &block = table->cellBlocks.back();
    CliCell &cell = block.emplace_back();
    auto drop = [&block]() -> CliCell * {
        block.pop_back();
        return nullptr;
    };
    if (!StoreText(table, text ? text : shortText ? shortText : "", &cell.text))
        return drop();
    if (text && shortText) {
        if (!StoreText(table, shortText, &cell.shortText.emplace()))
            return drop();
    }
    cell.textWidth = cliTableTextWidth(cell.text);
    cell.shortWidth = cell.shortText ? cliTableTextWidth(*cell.shortText) : 0;
    cell.width = std::max(cell.textWidth, cell.shortWidth);

    const int column = table->buildColumn + 1;
    if (table->buildRow == -1) {
        cell.minWidth = cell.shortText && cell.shortWidth < cell.textWidth ? cell.shortWidth : cell.textWidth;
        if (column >= table->columns) {
            int rc = GrowColumns(table);
            if (rc == -2)
                CLIError(0, "Invalid usage; Can not add columns after completing the first row");
            if (rc != 0)
                return drop();
        }
    } else if (column >= table->columns) {
        CLIError(0, "Invalid usage; Can not add columns after completing the first row");
        return drop();
    }
    if (table->buildRow != table->rows - 1) {
        CLIError(0, "Invalid usage; The current position is not in the last row");
        return drop();
    }
    const size_t slot = Slot(table, column, table->buildRow);
    const size_t rowHeaderSlot = Slot(table, -1, table->buildRow);
    if (slot >= table->cells.size() || table->cells[slot]) {
        CLIError(0, "Invalid usage; Could not find a location for this cell");
        return drop();
    }
    if (!table->cells[rowHeaderSlot])
        table->cells[rowHeaderSlot] = &block.emplace_back();
    table->cells[slot] = &cell;
    table->buildColumn = column;
    CliCell *rowHeader = table->cells[rowHeaderSlot];
    rowHeader->width = std::max(rowHeader->width, cell.width);
    CliCell *columnHeader = table->cells[Slot(table, column, -1)];
    if (columnHeader)
        columnHeader->width = std::max(columnHeader->width, cell.width);
    return &cell;
}

int CLITableReserve(CliTable *table, int rows)
{
    if (!table || rows < 0)
        return -1;
    const size_t width = static_cast<size_t>(table->columns) + 1;
    const size_t cells = static_cast<size_t>(rows) * width;
    try {
        table->cells.reserve(table->cells.size() + cells);
    } catch (const std::bad_alloc &) {
        return -1;
    } catch (const std::length_error &) {
        return -1;  // more than a vector can hold
    }
    return 0;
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

void cliTablePrefetchRow(const CliTable *table, int row)
{
    if (row < 0 || row >= table->rows)
        return;
    const size_t first = Slot(table, -1, row);
    for (size_t slot = first; slot <= first + static_cast<size_t>(table->columns); ++slot)
        if (const CliCell *cell = table->cells[slot])
            __builtin_prefetch(cell);
}

void cliTablePrefetchRowData(const CliTable *table, int row)
{
    if (row < 0 || row >= table->rows)
        return;
    const size_t first = Slot(table, -1, row);
    if (const CliCell *header = table->cells[first]; header && header->userData)
        __builtin_prefetch(header->userData);
    for (size_t slot = first + 1; slot <= first + static_cast<size_t>(table->columns); ++slot)
        if (const CliCell *cell = table->cells[slot])
            __builtin_prefetch(cell->text.c_str());
}

void cliTablePrefetchVisible(const CliTable *table, int visibleRow)
{
    if (!table->rendering || table->visibleRowIndex.size() != static_cast<size_t>(table->visibleRows))
        return;  // without the index, finding a row ahead costs more than it saves
    auto rowOf = [table](int visible) {
        return visible >= 0 && visible < table->visibleRows ? table->visibleRowIndex[static_cast<size_t>(visible)] : -1;
    };
    cliTablePrefetchRow(table, rowOf(visibleRow + 2 * kTablePrefetchAhead));
    cliTablePrefetchRowData(table, rowOf(visibleRow + kTablePrefetchAhead));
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
        if (row + kTablePrefetchAhead < table->rows)
            __builtin_prefetch(At(table, -1, row + kTablePrefetchAhead));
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
    return cliTableShownText(cell, width).c_str();
}

namespace {

// Sorts the data rows by the key columns (see CLITableSortKeys); throws
// std::bad_alloc before it changes anything.
void SortRows(CliTable *table, const CliSortKey *keys, const std::vector<int> &columns)
{
    const size_t rows = static_cast<size_t>(table->rows);
    const size_t n = columns.size();
    // Each row's keys, made once into one byte string per row (all rows' in
    // one buffer) whose plain byte order is the order of the rows: every
    // comparison is then one memcmp. A key is its text lowered, as strcasecmp
    // lowers at every comparison, with a zero byte after it (no text holds
    // one, so a text that ends first sorts first). A numeric key's decimal
    // integers come first, as 1 and the value's eight bytes in an order that
    // sorts as the numbers do, the other texts after them, as 2 and the
    // text. A reversed key has all its bytes inverted. A missing cell is the
    // empty text.
    unsigned char lower[256];
    for (int c = 0; c < 256; ++c)
        lower[c] = static_cast<unsigned char>(tolower(c));
    std::vector<size_t> start(rows + 1);  // row r: bytes start[r] to start[r + 1]
    std::string encoded;
    for (size_t row = 0; row < rows; ++row) {
        // The key cells some rows ahead, and their texts a few rows ahead:
        // the cells lie apart, one in each line of a row's cells.
        for (size_t k = 0; k < n; ++k) {
            if (const CliCell *ahead = At(table, columns[k], static_cast<int>(row + 2 * kTablePrefetchAhead)))
                __builtin_prefetch(ahead);
            if (const CliCell *ahead = At(table, columns[k], static_cast<int>(row + kTablePrefetchAhead)))
                __builtin_prefetch(ahead->text.c_str());
        }
        for (size_t k = 0; k < n; ++k) {
            const CliCell *cell = At(table, columns[k], static_cast<int>(row));
            const std::string_view t = cell ? cell->text.view() : std::string_view();
            const size_t at = encoded.size();
            bool number = false;
            if (keys[k].numeric && !t.empty() && t.size() <= 20 &&
                (isdigit(static_cast<unsigned char>(t[0])) || t[0] == '-')) {
                errno = 0;
                char *end = nullptr;
                const long long v = strtoll(t.data(), &end, 10);  // the text ends with its terminator
                if (*end == '\0' && errno == 0) {
                    number = true;
                    const uint64_t bits = static_cast<uint64_t>(v) ^ (uint64_t{1} << 63);
                    encoded += '\1';
                    for (int shift = 56; shift >= 0; shift -= 8)
                        encoded += static_cast<char>(bits >> shift & 0xff);
                }
            }
            if (!number) {
                if (keys[k].numeric)
                    encoded += '\2';
                const size_t text = encoded.size();
                encoded.append(t);
                for (size_t j = text; j < encoded.size(); ++j)
                    encoded[j] = static_cast<char>(lower[static_cast<unsigned char>(encoded[j])]);
                encoded += '\0';
            }
            if (keys[k].reverse)
                for (size_t j = at; j < encoded.size(); ++j)
                    encoded[j] = static_cast<char>(~static_cast<unsigned char>(encoded[j]));
        }
        start[row + 1] = encoded.size();
    }
    auto key = [&](size_t row) {
        return std::string_view(encoded.data() + start[row], start[row + 1] - start[row]);
    };
    // The eight bytes after those that every row's key starts with, packed
    // into a number (big-endian, zeros past the end): most comparisons end
    // there, in an array read in order. No key starts another, so two keys
    // differ before the shorter one ends, and equal numbers compare the
    // keys themselves.
    size_t shared = rows > 0 ? key(0).size() : 0;
    for (size_t row = 1; row < rows && shared > 0; ++row) {
        const std::string_view first = key(0), other = key(row);
        const size_t limit = std::min(shared, other.size());
        size_t i = 0;
        while (i < limit && first[i] == other[i])
            ++i;
        shared = i;
    }
    struct Entry {
        uint64_t prefix;
        uint32_t row;
    };
    std::vector<Entry> entries(rows);
    for (size_t row = 0; row < rows; ++row) {
        const std::string_view k = key(row);
        uint64_t prefix = 0;
        for (size_t i = shared; i < shared + 8; ++i)
            prefix = prefix << 8 | (i < k.size() ? static_cast<unsigned char>(k[i]) : 0u);
        entries[row] = {prefix, static_cast<uint32_t>(row)};
    }
    // Stable: rows with equal keys keep their order.
    std::stable_sort(entries.begin(), entries.end(), [&](const Entry &a, const Entry &b) {
        if (a.prefix != b.prefix)
            return a.prefix < b.prefix;
        return key(a.row).substr(shared) < key(b.row).substr(shared);
    });
    std::vector<uint32_t> order(rows);
    for (size_t i = 0; i < rows; ++i)
        order[i] = entries[i].row;
    entries = std::vector<Entry>();

    // The rows, each with its row header and all its slots, move once, in
    // place: position to takes the row from order[to], cycle by cycle.
    const size_t width = static_cast<size_t>(table->columns) + 1;
    auto slots = [&](size_t row) { return table->cells.begin() + static_cast<std::ptrdiff_t>((row + 1) * width); };
    std::vector<CliCell *> held(width);
    for (size_t first = 0; first < rows; ++first) {
        if (order[first] == first)
            continue;
        std::copy_n(slots(first), width, held.begin());
        size_t to = first;
        for (;;) {
            const size_t from = order[to];
            order[to] = static_cast<uint32_t>(to);
            if (from == first) {
                std::copy_n(held.begin(), width, slots(to));
                break;
            }
            std::copy_n(slots(from), width, slots(to));
            to = from;
        }
    }
}

}  // namespace

int CLITableSort(CliTable *table, const char *header, int reverse)
{
    const CliSortKey key{header, reverse};
    return CLITableSortKeys(table, &key, 1);
}

int CLITableSortKeys(CliTable *table, const CliSortKey *keys, int count)
{
    if (!table || table->columns <= 0 || count < 0 || (count > 0 && !keys))
        return -1;
    try {
        std::vector<int> columns;
        for (int k = 0; k < count; ++k) {
            const int column = FindColumn(table, keys[k].header);
            if (column < 0)
                return -1;
            columns.push_back(column);
        }
        if (table->rows > 1 && !columns.empty())
            SortRows(table, keys, columns);
    } catch (const std::bad_alloc &) {
        return -1;  // the rows stay as they were
    }
    return 0;
}

void cliTableLayout(CliTable *table)
{
    table->usableWidth = std::max(1, Extent(table->width, ConsoleWidth()) - table->marginLeft - table->marginRight);
    // Without a terminal nothing waits between pages: one page holds every row.
    const int height = cliState.interactive ? Extent(table->height, ConsoleHeight()) : kUnbounded;
    table->pageHeight = std::max(1, height - table->marginTop - table->marginBottom);

    // Widths from scratch and from every row: an earlier fitting may have
    // lowered cells, and a row may lack cells that later rows have. One pass
    // over the rows, each read once, also gathers the columns' widest cells.
    std::vector<int> widest(static_cast<size_t>(table->columns), 0);
    for (int row = 0; row < table->rows; ++row) {
        cliTablePrefetchRow(table, row + kTablePrefetchAhead);
        int rowWidest = 0;
        for (int column = 0; column < table->columns; ++column) {
            if (CliCell *cell = At(table, column, row)) {
                const int width = std::max(cell->textWidth, cell->shortWidth);
                if (cell->width != width)
                    cell->width = width;
                rowWidest = std::max(rowWidest, width);
                widest[static_cast<size_t>(column)] = std::max(widest[static_cast<size_t>(column)], width);
            }
        }
        if (CliCell *rowHeader = At(table, -1, row))
            rowHeader->width = rowWidest;
    }
    for (int column = 0; column < table->columns; ++column) {
        CliCell *header = At(table, column, -1);
        if (!header)
            continue;
        // An all-empty column stays at 0 and so is hidden; any other column
        // is at least as wide as its header's shortest form.
        int width = widest[static_cast<size_t>(column)];
        if (width > 0 && table->showHeader)
            width = std::max(width, header->minWidth);
        header->width = width;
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
