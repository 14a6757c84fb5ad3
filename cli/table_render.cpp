// Table rendering: the paged table, the menu and the caller's own rows, all
// through one loop of callbacks; the pager keys and in-place redrawing.
#include "table_internal.h"

#include "utf8strings.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char *kNoItems = "  -- No items --";

// One line of a table: the left margin, then content cut at the usable
// width, so that no line ever wraps and the cursor moves of the in-place
// redraw stay exact. The line is collected and written in as few pieces as
// its escape sequences allow (one without a terminal).
class Line {
public:
    explicit Line(const CliTable *table) : room_(table->usableWidth)
    {
        if (table->marginLeft > 0)
            buffer_.append(static_cast<size_t>(table->marginLeft), ' ');
        cliState.outputColumn = std::max(0, table->marginLeft);
    }
    ~Line() { Flush(); }
    Line(const Line &) = delete;
    Line &operator=(const Line &) = delete;

    // Text already safe for the terminal, cut at what is left of the line.
    void Put(const std::string &text) { Cut(text, room_); }
    // The same for a text whose display width is known.
    void Put(const std::string &text, int width)
    {
        if (width > room_) {
            Cut(text, room_);
            return;
        }
        buffer_ += text;
        Advance(width);
    }

    // Text in a field of width columns: cut to it, then filled with blanks.
    // right: aligned to the field's right edge.
    void Field(const std::string &text, int width, bool right = false)
    {
        width = std::min(width, room_);
        if (width <= 0)
            return;
        if (right)
            Blanks(width - std::min(width, Utf8DisplayLen(text.c_str(), -1)));
        int written = Cut(text, width);
        if (!right)
            Blanks(width - written);
    }

    // A cell's text in a field of width columns, as Field shows its visible
    // form. Plain text is a column a byte: it is taken as it is, unmeasured.
    void Cell(const CliText &text, int width)
    {
        if (!text.plain()) {
            Field(CLIVisibleText(text.view()), width);
            return;
        }
        width = std::min(width, room_);
        if (width <= 0)
            return;
        const int shown = static_cast<int>(std::min(text.size(), static_cast<size_t>(width)));
        buffer_.append(text.c_str(), static_cast<size_t>(shown));
        Advance(shown);
        Blanks(width - shown);
    }

    void Blanks(int count)
    {
        count = std::min(count, room_);
        if (count <= 0)
            return;
        buffer_.append(static_cast<size_t>(count), ' ');
        Advance(count);
    }

    // An ANSI action between the texts; outside the raw console mode
    // actions write nothing, so the line stays in one piece there.
    void Action(int number, int n = 0)
    {
        if (CLIGetConsoleMode() != 'A')
            return;
        Flush();
        CLIAction(number, n);
    }

    // Ends the line with a line feed or carriage return.
    void End(const char *text)
    {
        buffer_ += text;
        Flush();
        cliState.outputColumn = 0;
    }

    int Room() const { return room_; }

private:
    // Takes the longest beginning of text that fits limit columns; returns
    // its width.
    int Cut(const std::string &text, int limit)
    {
        limit = std::min(limit, room_);
        size_t bytes = 0;
        int width = 0;
        while (bytes < text.size()) {
            // Printable ASCII is one column a byte; only the rest is decoded.
            const unsigned char c = static_cast<unsigned char>(text[bytes]);
            int length = 1, w = 1;
            if (c < 0x20 || c >= 0x7f) {
                w = Utf8CPDisplayLen(text.c_str() + bytes, &length);
                if (length <= 0 || bytes + static_cast<size_t>(length) > text.size())
                    length = 1;
            }
            if (width + w > limit)
                break;
            width += w;
            bytes += static_cast<size_t>(length);
        }
        buffer_.append(text, 0, bytes);
        Advance(width);
        return width;
    }

    void Advance(int width)
    {
        room_ -= width;
        cliState.outputColumn += width;
    }

    void Flush()
    {
        if (!buffer_.empty())
            CLIPutBytes(buffer_);
        buffer_.clear();
    }

    int room_;
    std::string buffer_;
};

void PutRaw(const char *text)
{
    Utf8PutS(text, -1);
    if (strchr(text, '\n') || strchr(text, '\r'))
        cliState.outputColumn = 0;
}

void LineFeed()
{
    PutRaw("\n");
}

void CursorUp(int lines)
{
    if (lines > 0)  // "\033[0A" would still move one line
        CLIAction(CLI_ACTION_CURSOR_UP, lines);
}

// Calls a callback in measure mode with all writing suppressed, leaving the
// output state as it was.
int Measure(CliTableRowCallback callback, CliTable *table, int row, int lines)
{
    if (!callback)
        return 0;
    const int32_t suppressed = cliState.outputSuppressed;
    const int32_t column = cliState.outputColumn;
    const int32_t margin = cliState.leftMargin;
    CLISetOutputEnabled(0);
    int result = callback(table, row, lines, 1);
    cliState.outputSuppressed = suppressed;
    cliState.outputColumn = column;
    cliState.leftMargin = margin;
    return result;
}

// How many rows from first on fit wholly in a page (at least one while a
// row exists, so that paging always moves).
int RowsFitFrom(CliTable *table, int first)
{
    int used = 0, count = 0;
    for (int row = std::max(0, first); row < table->visibleRows && used < table->pageHeight; ++row) {
        int lines = Measure(table->rowCB, table, row, table->pageHeight);
        if (lines < 0 || (count > 0 && used + lines > table->pageHeight))
            break;
        used += lines;
        ++count;
    }
    return count;
}

// How many rows ending at last fit wholly in a page (at least one).
int RowsFitEndingAt(CliTable *table, int last)
{
    int used = 0, count = 0;
    for (int row = std::min(last, table->visibleRows - 1); row >= 0 && used < table->pageHeight; --row) {
        int lines = Measure(table->rowCB, table, row, table->pageHeight);
        if (lines < 0 || (count > 0 && used + lines > table->pageHeight))
            break;
        used += lines;
        ++count;
    }
    return count;
}

int LastPageFirst(CliTable *table)
{
    if (table->visibleRows <= 0)
        return 0;
    return std::max(0, table->visibleRows - RowsFitEndingAt(table, table->visibleRows - 1));
}

void KeepSelectionInView(CliTable *table)
{
    if (table->selection < 0 || table->visibleRows <= 0)
        return;
    table->selection = std::min(table->selection, table->visibleRows - 1);
    const int selection = table->selection;
    const int context = std::max(0, table->contextRows);
    int first = std::max(0, table->firstRow);
    const int below = std::min(selection + context, table->visibleRows - 1);
    first = std::max(first, below - RowsFitEndingAt(table, below) + 1);
    first = std::min(first, std::max(0, selection - context));
    first = std::max(first, selection - RowsFitEndingAt(table, selection) + 1);  // the selection itself above all
    first = std::min(first, LastPageFirst(table));
    table->firstRow = std::max(0, first);
}

enum class Move { None, PageDown, PageUp, RowDown, RowUp, Home, End, Quit, Redraw };

Move KeyMove(const CliEvent &event)
{
    if (event.kind == CLI_EVENT_CHAR) {
        const char *t = event.text;
        if (t[1] == '\0') {
            switch (t[0]) {
            case '\n': case '\r': case ' ': case 'd':
                return Move::PageDown;
            case 'u':
                return Move::PageUp;
            case 'j': case 'l':
                return Move::RowDown;
            case 'h': case 'k':
                return Move::RowUp;
            case 'q': case 'Q':
                return Move::Quit;
            case '\f':
                return Move::Redraw;
            default:
                break;
            }
        }
        return Move::None;
    }
    switch (event.kind) {
    case CLI_EVENT_PAGE_UP:
        return Move::PageUp;
    case CLI_EVENT_DOWN: case CLI_EVENT_RIGHT:
        return Move::RowDown;
    case CLI_EVENT_UP: case CLI_EVENT_LEFT:
        return Move::RowUp;
    case CLI_EVENT_HOME:
        return Move::Home;
    case CLI_EVENT_END:
        return Move::End;
    case CLI_EVENT_ESCAPE: case CLI_EVENT_END_OF_INPUT:
        return Move::Quit;
    case CLI_EVENT_TIMEOUT: case CLI_EVENT_INCOMPLETE: case CLI_EVENT_NOT_INTERACTIVE:
    case CLI_EVENT_DEVICE_ATTRIBUTES:  // a terminal's answer, not a key
        return Move::None;
    default:
        return Move::PageDown;  // delete, page down, insert, pause, function keys
    }
}

int MoveFirstRow(CliTable *table, Move move)
{
    int first = table->firstRow;
    switch (move) {
    case Move::PageDown:
        first += RowsFitFrom(table, first);
        break;
    case Move::PageUp:
        first -= first > 0 ? RowsFitEndingAt(table, first - 1) : 0;
        break;
    case Move::RowDown:
        ++first;
        break;
    case Move::RowUp:
        --first;
        break;
    case Move::Home:
        first = 0;
        break;
    case Move::End:
        first = table->visibleRows;
        break;
    default:
        break;
    }
    return std::clamp(first, 0, LastPageFirst(table));
}

// Step 1 and 2 of a rendering: layout, then the resize step or the header and
// footer measured off the page.
void Prepare(CliTable *table, int first)
{
    // The default resize step lays the table out itself, from scratch.
    if (table->resizeCB != cliTableResize)
        cliTableLayout(table);
    if (table->resizeCB) {
        table->resizeCB(table, first, table->pageHeight, 0);
    } else {
        int header = std::max(0, Measure(table->headerCB, table, first, table->pageHeight));
        int footer = std::max(0, Measure(table->footerCB, table, first, table->pageHeight));
        table->pageHeight = std::max(1, table->pageHeight - header - footer);
    }
}


// Hides every row that has no cell containing the filter (in any case).
void ApplyFilter(CliTable *table)
{
    for (int row = 0; row < table->rows; ++row) {
        CliCell *rowHeader = CLITableGetCell(table, -1, row, 0);
        if (!rowHeader)
            continue;
        bool match = table->filter.empty();
        for (int column = 0; column < table->columns && !match; ++column) {
            const CliCell *cell = CLITableGetCell(table, column, row, 0);
            match = cell && strcasestr(cell->text.c_str(), table->filter.c_str()) != nullptr;
        }
        rowHeader->hidden = match ? 0 : 1;
    }
}

size_t PreviousCharacter(const std::string &text, size_t position)
{
    if (position == 0)
        return 0;
    --position;
    while (position > 0 && (static_cast<unsigned char>(text[position]) & 0xC0) == 0x80)
        --position;
    return position;
}

size_t NextCharacter(const std::string &text, size_t position)
{
    if (position >= text.size())
        return text.size();
    ++position;
    while (position < text.size() && (static_cast<unsigned char>(text[position]) & 0xC0) == 0x80)
        ++position;
    return position;
}

}  // namespace

int cliTableResize(CliTable *table, int row, int, int)
{
    // Everything from scratch, so that calling it again after each key does
    // not take the header and footer off the page twice.
    cliTableLayout(table);
    int footer = std::max(0, Measure(table->footerCB, table, row, table->pageHeight));
    int header = table->showHeader ? 2 : 0;
    table->pageHeight = std::max(1, table->pageHeight - (footer > 0 ? 1 : 0) - header);
    cliTableFit(table);
    return 0;
}

int cliRenderTableHeader(CliTable *table, int, int, int measure)
{
    if (!table->showHeader)
        return 0;
    if (measure)
        return 2;
    const std::string separator = CLIVisibleText(cliTableSeparator(table));
    const std::string rule = CLIVisibleText(cliTableRule(table));
    const std::string crossing = CLIVisibleText(cliTableCrossing(table));
    const int numberWidth = cliTableNumberWidth(table);

    Line names(table);
    names.Action(CLI_ACTION_BOLD);
    bool first = true;
    if (table->numbered) {
        names.Field("#", numberWidth, true);
        first = false;
    }
    for (int column = 0; column < table->columns; ++column) {
        if (!cliTableColumnVisible(table, column))
            continue;
        const CliCell *header = CLITableGetCell(table, column, -1, 0);
        if (!first)
            names.Put(separator);
        first = false;
        names.Cell(cliTableShownText(header, header->width), header->width);
    }
    names.End("\n");

    auto ruleOf = [&](int width) {
        std::string line;
        int ruleWidth = std::max(1, Utf8DisplayLen(rule.c_str(), -1));
        for (int w = 0; w < width; w += ruleWidth)
            line += rule;
        return line;
    };
    Line under(table);
    first = true;
    if (table->numbered) {
        under.Field(ruleOf(numberWidth), numberWidth);
        first = false;
    }
    for (int column = 0; column < table->columns; ++column) {
        if (!cliTableColumnVisible(table, column))
            continue;
        const CliCell *header = CLITableGetCell(table, column, -1, 0);
        if (!first)
            under.Put(crossing);
        first = false;
        under.Field(ruleOf(header->width), header->width);
    }
    under.End("\n");
    under.Action(CLI_ACTION_RESET);
    return 2;
}

int cliRenderTableItem(CliTable *table, int row, int lines, int measure)
{
    const int index = cliTableVisibleRow(table, row);
    if (index < 0)
        return -1;
    if (measure)
        return 1;
    if (lines <= 0)
        return 0;
    const std::string separator = CLIVisibleText(cliTableSeparator(table));
    const int separatorWidth = Utf8DisplayLen(separator.c_str(), -1);
    const bool selected = row == table->selection;

    Line line(table);
    if (selected) {
        line.Action(CLI_ACTION_BOLD);
        line.Action(CLI_ACTION_REVERSE);
    }
    bool first = true;
    if (table->numbered) {
        line.Action(CLI_ACTION_BOLD);
        line.Field(std::to_string(row + 1), cliTableNumberWidth(table), true);
        first = false;
    }
    for (int column = 0; column < table->columns; ++column) {
        if (!cliTableColumnVisible(table, column))
            continue;
        const CliCell *header = CLITableGetCell(table, column, -1, 0);
        const CliCell *cell = CLITableGetCell(table, column, index, 0);
        if (!first) {
            line.Action(CLI_ACTION_BOLD);
            line.Put(separator, separatorWidth);
        }
        if (!selected && (!first || table->numbered))
            line.Action(CLI_ACTION_RESET);  // the cell itself is plain
        first = false;
        line.Cell(cliTableShownText(cell, header->width), header->width);
    }
    line.Action(CLI_ACTION_RESET);
    line.End("\n");
    return 1;
}

int cliRenderTableFooter(CliTable *table, int row, int, int measure)
{
    if (!(cliState.interactive && table->paged))
        return 0;
    if (measure)
        return 1;
    // The page's rows on the left, the keys on the right, each in the
    // longest form that leaves room for the other: on a narrow terminal the
    // keys give way first, then the words of the range.
    const bool more = table->lastRow < table->visibleRows - 1;
    const char *const hints[] = {more ? " (press space for more or escape to quit)  " : " (escape to quit)  ",
                                 more ? " (space: more, esc: quit) " : " (esc: quit) ", more ? " (space: more) " : "",
                                 ""};
    const int first = std::max(0, row) + 1, last = table->lastRow + 1;
    char range[64];
    snprintf(range, sizeof range, " %d-%d out of %d ", first, last, table->visibleRows);
    Line line(table);
    if (Utf8DisplayLen(range, -1) > line.Room())
        snprintf(range, sizeof range, " %d-%d/%d ", first, last, table->visibleRows);
    const int rangeWidth = Utf8DisplayLen(range, -1);
    const char *hint = "";
    for (const char *candidate : hints) {
        if (rangeWidth + Utf8DisplayLen(candidate, -1) <= line.Room()) {
            hint = candidate;
            break;
        }
    }
    // The keys first, then the range over the blanks before them: the
    // range is the footer's last word, and the cursor waits after it.
    if (*hint) {
        line.Blanks(line.Room() - Utf8DisplayLen(hint, -1));
        line.Action(CLI_ACTION_BOLD);
        line.Action(CLI_ACTION_REVERSE);
        line.Put(hint);
        line.Action(CLI_ACTION_RESET);
    }
    line.End("\r");
    Line over(table);
    over.Action(CLI_ACTION_BOLD);
    over.Action(CLI_ACTION_REVERSE);
    over.Put(range);
    over.Action(CLI_ACTION_RESET);
    return 1;
}

int cliRenderMenuFooter(CliTable *table, int, int, int measure)
{
    if (measure)
        return 1;
    Line line(table);
    line.Action(CLI_ACTION_BOLD);
    line.Action(CLI_ACTION_REVERSE);
    if (!table->filter.empty()) {
        line.Put("Filter:");
        line.Action(CLI_ACTION_RESET);
        line.Put(" ");
        // Keep the cursor's end of a long filter in sight.
        const size_t cursor = std::min(static_cast<size_t>(std::max(0, table->filterCursor)), table->filter.size());
        std::string shown = CLIVisibleText(table->filter.c_str());
        std::string before = CLIVisibleText(table->filter.substr(0, cursor).c_str());
        size_t skip = 0;
        while (skip < before.size() && Utf8DisplayLen(before.c_str() + skip, -1) > line.Room() - 1)
            skip = NextCharacter(before, skip);
        shown.erase(0, skip);
        before.erase(0, skip);
        const int room = line.Room();
        line.Put(shown);
        int after = std::min(room, Utf8DisplayLen(shown.c_str(), -1)) - Utf8DisplayLen(before.c_str(), -1);
        if (after > 0)
            line.Action(CLI_ACTION_CURSOR_LEFT, after);
    } else {
        line.Field("Use arrow keys to highlight an item, and enter to select", line.Room());
    }
    line.Action(CLI_ACTION_RESET);
    return 1;
}

int cliMenuInput(CliTable *table, CliEvent *event)
{
    const bool filterable = table->filterable != 0;
    int selection = table->selection;
    bool changed = false;
    bool end = false;
    const int last = table->visibleRows - 1;
    auto page = [&] { return std::max(1, RowsFitFrom(table, table->firstRow)); };

    switch (event->kind) {
    case CLI_EVENT_CHAR: {
        const char *text = event->text;
        const unsigned char first = static_cast<unsigned char>(text[0]);
        if (strcmp(text, "\n") == 0) {
            end = true;  // the selection is the choice
        } else if (strcmp(text, "\t") == 0) {
            ++selection;
        } else if (!filterable && strcmp(text, " ") == 0) {
            selection = std::min(selection + page(), last);
        } else if (!filterable && strcmp(text, "q") == 0) {
            table->selection = -2;
            event->kind = CLI_TABLE_EVENT_CONSUMED;
            return -1;
        } else if (first >= 0x20 && first != 0x7f) {
            if (filterable && table->filter.size() + strlen(text) < CLI_TABLE_FILTER_SIZE) {
                size_t cursor = std::min(static_cast<size_t>(std::max(0, table->filterCursor)), table->filter.size());
                table->filter.insert(cursor, text);
                table->filterCursor = static_cast<int32_t>(cursor + strlen(text));
                changed = true;
            }
        } else {
            return 0;  // control characters (the redraw key among them) go to the pager
        }
        break;
    }
    case CLI_EVENT_DOWN:
        ++selection;
        break;
    case CLI_EVENT_UP:
        --selection;
        break;
    case CLI_EVENT_PAGE_DOWN:
        selection = std::min(selection + page(), last);
        break;
    case CLI_EVENT_PAGE_UP:
        selection = std::max(selection - page(), 0);
        break;
    case CLI_EVENT_DELETE:
        if (filterable && table->filterCursor > 0) {
            size_t cursor = std::min(static_cast<size_t>(table->filterCursor), table->filter.size());
            size_t from = PreviousCharacter(table->filter, cursor);
            table->filter.erase(from, cursor - from);
            table->filterCursor = static_cast<int32_t>(from);
            changed = true;
        }
        break;
    case CLI_EVENT_LEFT:
        table->filterCursor = static_cast<int32_t>(PreviousCharacter(table->filter, static_cast<size_t>(std::max(0, table->filterCursor))));
        break;
    case CLI_EVENT_RIGHT:
        table->filterCursor = static_cast<int32_t>(NextCharacter(table->filter, static_cast<size_t>(std::max(0, table->filterCursor))));
        break;
    case CLI_EVENT_HOME:
        table->filterCursor = 0;
        break;
    case CLI_EVENT_END:
        table->filterCursor = static_cast<int32_t>(table->filter.size());
        break;
    case CLI_EVENT_END_OF_INPUT:
        // Nobody is left to confirm the highlighted row: no choice.
        table->selection = -1;
        event->kind = CLI_TABLE_EVENT_CONSUMED;
        return -1;
    case CLI_EVENT_ESCAPE:
        // Leaves the menu as 'q' does: the highlighted row is not chosen.
        table->selection = -2;
        event->kind = CLI_TABLE_EVENT_CONSUMED;
        return -1;
    default:
        return 0;  // function keys and the rest: the pager's keys
    }
    event->kind = CLI_TABLE_EVENT_CONSUMED;
    table->filterCursor = std::clamp(table->filterCursor, 0,
                                     static_cast<int32_t>(std::min(table->filter.size(), CLI_TABLE_FILTER_SIZE)));
    if (changed) {
        ApplyFilter(table);
        cliTableCountVisible(table);
        table->firstRow = 0;
        selection = 0;
    }
    if (table->clampSelection) {
        selection = table->visibleRows > 0 ? std::clamp(selection, 0, table->visibleRows - 1) : -1;
    } else if (selection < 0 || selection >= table->visibleRows) {
        table->selection = -2;  // left the rows: the menu ends without a choice
        return -1;
    }
    table->selection = selection;
    return end ? -1 : 0;
}

namespace {

// Marks a table as being rendered (visible rows are then looked up by index)
// for the life of one rendering, nested ones included.
class RenderingScope {
public:
    explicit RenderingScope(CliTable *table) : table_(table), outer_(table->rendering) { table_->rendering = 1; }
    ~RenderingScope()
    {
        table_->rendering = outer_;
        if (!outer_) {
            table_->visibleRowIndex.clear();
            table_->visibleRowIndex.shrink_to_fit();
        }
    }
    RenderingScope(const RenderingScope &) = delete;
    RenderingScope &operator=(const RenderingScope &) = delete;

private:
    CliTable *table_;
    int32_t outer_;
};

// Without a terminal nothing waits for keys: the rows are written in large
// pieces rather than with a call each (a listing of many thousand rows into
// a pipe).
class OutputBatch {
public:
    OutputBatch() : on_(!cliState.interactive)
    {
        if (on_)
            cliBeginOutputBatch();
    }
    ~OutputBatch()
    {
        if (on_)
            cliEndOutputBatch();
    }
    OutputBatch(const OutputBatch &) = delete;
    OutputBatch &operator=(const OutputBatch &) = delete;

private:
    bool on_;
};

}  // namespace

int cliTableRender(CliTable *table, int first)
{
    if (!table || table->columns <= 0 || table->rows <= 0 || !table->rowCB)
        return -1;
    RenderingScope scope(table);
    OutputBatch batch;

    int above = 0;  // lines from the table's first line to the first row's
    int drawn = 0;  // lines of the current page from the first row's line on
    bool quit = false;
    for (bool again = true; again;) {
        again = false;
        Prepare(table, first);
        above = 0;
        for (int i = 0; i < table->marginTop; ++i, ++above)
            LineFeed();
        table->firstRow = first;
        KeepSelectionInView(table);
        if (table->headerCB)
            above += std::max(0, table->headerCB(table, table->firstRow, table->pageHeight, 0));

        bool firstPage = true;
        for (;;) {
            CLIAction(CLI_ACTION_ERASE_DISPLAY, 0);
            drawn = 0;
            if (table->firstRow < 0 || table->firstRow >= table->visibleRows)
                break;
            int row = table->firstRow;
            bool allDrawn = false;
            table->lastRow = row - 1;
            while (drawn < table->pageHeight) {
                cliTablePrefetchVisible(table, row);
                int lines = row < table->visibleRows ? table->rowCB(table, row, table->pageHeight - drawn, 0) : -1;
                if (lines < 0) {
                    allDrawn = true;
                    break;
                }
                drawn += lines;
                table->lastRow = row++;
            }
            if (row >= table->visibleRows)
                allDrawn = true;
            int footer = table->footerCB ? table->footerCB(table, table->firstRow, 1, 0) : 0;

            bool wait = table->paged && cliState.interactive;
            if (firstPage && footer <= 0 && table->selection < 0 && allDrawn)
                wait = false;
            firstPage = false;
            if (!wait)
                break;
            CLIFlush();

            CliEvent event = CLIGetEvent(-1);
            Move move = Move::None;
            if (table->inputCB && table->inputCB(table, &event) < 0)
                move = Move::Quit;
            else
                move = KeyMove(event);
            if (table->redraw) {
                table->redraw = 0;
                move = Move::Redraw;
            }
            if (move != Move::Quit && move != Move::Redraw)
                table->firstRow = MoveFirstRow(table, move);
            KeepSelectionInView(table);
            PutRaw("\r");
            CursorUp(drawn);
            drawn = 0;
            if (move == Move::Redraw) {
                CursorUp(above);
                first = table->firstRow;
                again = true;
                break;
            }
            if (move == Move::Quit) {
                quit = true;
                break;
            }
            cliTableCountVisible(table);
            if (table->resizeCB)
                table->resizeCB(table, table->firstRow, table->pageHeight, 0);
            if (table->visibleRows <= 0) {
                CLIAction(CLI_ACTION_ERASE_DISPLAY, 0);
                LineFeed();
                PutRaw(kNoItems);
                LineFeed();
                drawn = 2;
                for (int fill = std::min(table->pageHeight, ConsoleHeight()); drawn < fill; ++drawn)
                    LineFeed();
                break;
            }
        }
    }

    // The end: back to the table's first line when it is redrawn in place
    // (after a quit the cursor already stands on the first row's line).
    if (table->redrawInPlace) {
        if (!quit && cliState.interactive)
            PutRaw("\r");  // a footer leaves the cursor inside its line
        CursorUp(above + drawn);
    }
    if (table->eraseAtEnd)
        CLIAction(CLI_ACTION_ERASE_DISPLAY, 0);
    if (!cliState.interactive)
        return 0;
    if (table->paged && table->reprintAtEnd) {
        const int32_t height = table->height, paged = table->paged;
        const int32_t inPlace = table->redrawInPlace, erase = table->eraseAtEnd;
        table->height = CLI_TABLE_UNBOUNDED;
        table->paged = 0;
        table->redrawInPlace = 0;
        table->eraseAtEnd = 0;
        cliTableRender(table, 0);
        table->height = height;
        table->paged = paged;
        table->redrawInPlace = inPlace;
        table->eraseAtEnd = erase;
    }
    PutRaw("\r");
    CLIFlush();
    return 0;
}

namespace {

// The callbacks and the menu state belong to one rendering call.
struct SavedCallbacks {
    explicit SavedCallbacks(CliTable *t)
        : table(t), input(t->inputCB), resize(t->resizeCB), header(t->headerCB), footer(t->footerCB), row(t->rowCB)
    {
    }
    ~SavedCallbacks()
    {
        table->inputCB = input;
        table->resizeCB = resize;
        table->headerCB = header;
        table->footerCB = footer;
        table->rowCB = row;
    }
    SavedCallbacks(const SavedCallbacks &) = delete;
    SavedCallbacks &operator=(const SavedCallbacks &) = delete;
    CliTable *table;
    CliTableInputCallback input;
    CliTableRowCallback resize, header, footer, row;
};

bool Renderable(const CliTable *table)
{
    return table && table->columns > 0 && table->rows > 0;
}

// The visible row that shows row (the next visible one after it, or the last
// before it, when it is hidden), -1 when none.
int SelectionOf(CliTable *table, int row)
{
    if (row < 0)
        return -1;
    int visible = -1, before = -1;
    for (int r = 0; r < table->rows; ++r) {
        if (!cliTableRowVisible(table, r))
            continue;
        ++visible;
        if (r >= row)
            return visible;
        before = visible;
    }
    return before;
}

}  // namespace

int CLITableRenderTable(CliTable *table)
{
    if (!Renderable(table))
        return -1;
    SavedCallbacks saved(table);
    table->rowCB = cliRenderTableItem;
    table->headerCB = cliRenderTableHeader;
    table->resizeCB = cliTableResize;
    if (cliState.interactive && table->paged)
        table->footerCB = cliRenderTableFooter;
    return cliTableRender(table, 0);
}

int CLITableRenderMenu(CliTable *table)
{
    if (!Renderable(table))
        return -1;
    SavedCallbacks saved(table);
    const int32_t context = table->contextRows;
    table->rowCB = cliRenderTableItem;
    table->headerCB = cliRenderTableHeader;
    table->resizeCB = cliTableResize;
    table->inputCB = cliMenuInput;
    if (cliState.interactive && table->paged)
        table->footerCB = table->filterable ? cliRenderMenuFooter : cliRenderTableFooter;
    table->contextRows = 0;
    table->filter.clear();
    table->filterCursor = 0;
    cliTableCountVisible(table);
    table->selection = SelectionOf(table, table->chosenRow);

    int rc = cliTableRender(table, 0);
    table->contextRows = context;
    table->filter.clear();
    table->filter.shrink_to_fit();
    table->filterCursor = 0;
    if (rc < 0)
        return rc;
    int chosen = -1;
    if (table->selection >= 0)
        chosen = cliTableVisibleRow(table, table->selection);
    else
        chosen = table->selection;
    if (chosen == -1 && table->selection >= 0)
        chosen = -2;  // the selection is no longer among the rows
    table->chosenRow = chosen;
    return chosen;
}

int CLITableRenderCB(CliTable *table, CliTableRowCallback row, CliTableRowCallback header,
                     CliTableRowCallback footer)
{
    if (!Renderable(table) || !row)
        return -1;
    SavedCallbacks saved(table);
    table->rowCB = row;
    table->headerCB = header;
    table->footerCB = footer ? footer : cliRenderTableFooter;
    table->resizeCB = nullptr;
    return cliTableRender(table, 0);
}
