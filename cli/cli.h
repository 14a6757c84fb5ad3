// The console framework: a registry of commands, options and allowed values
// named by abbreviation rules, the command-line parser and dispatcher, message
// output with levels and colours, the busy spinner, terminal modes, ANSI
// actions and key events.
//
// Everything runs on the main thread except the busy spinner, which writes
// through the same output state; nothing else may be written while a spinner
// runs.
#pragma once

#include "secure.h"
#include "thread.h"

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// ---------------------------------------------------------------------------
// Registry records. The framework owns them from registration until the
// registry is freed; rules, categories and texts are the caller's constants.

// A command handler: reads its options by name and returns the exit status.
typedef int (*CliHandler)(void);

struct CliAllowedValue {
    CliAllowedValue *next = nullptr;
    const char *rule = nullptr;       // name rule of the accepted value
    const char *canonical = nullptr;  // replaces the typed text; null keeps it
    const char *help = nullptr;
};

struct CliArgument {
    CliArgument *next = nullptr;
    // One letter: 'B' counting flag or integer, 'I' integer, 'S' text,
    // 'R' text only when written into the same word; others take no value.
    int32_t type = 0;
    const char *rule = nullptr;  // with its placeholder part (":name")
    const char *category = nullptr;
    const char *help = nullptr;  // null hides the option from the usage
    // Value of an 'S' or 'R' option: into the parse's copy of the argument
    // vector, a canonical allowed value or the prompted copy. Valid while the
    // parse state lives.
    const char *text = nullptr;
    int32_t number = 0;  // value of a 'B' or 'I' option
    // Owned copy of a value entered at a prompt; wiped when it is replaced
    // and when the parse state is freed.
    std::unique_ptr<SecretString> prompted;
    // The rule of an option that a prompt registered itself (rule points here).
    std::string ownedRule;
    CliAllowedValue *allowedHead = nullptr;
    CliAllowedValue *allowedTail = nullptr;
};

struct CliCommand {
    CliCommand *next = nullptr;
    const char *rule = nullptr;
    const char *category = nullptr;     // usage heading
    const char *summary = nullptr;      // null hides it from the command list
    const char *description = nullptr;  // shown by the command's help
    CliHandler handler = nullptr;       // null: a word that is never run
    CliArgument *argumentHead = nullptr;
    CliArgument *argumentTail = nullptr;
};

// One meaning of one word of the command line. Only the head of a word's
// chain of alternatives is linked into the word list.
struct CliMatch {
    CliMatch *nextWord = nullptr;
    CliMatch *alternative = nullptr;
    int32_t score = -1;       // 1 (best) to 4; -1 invalid
    std::string dependency;   // words that must also stand on the line, '>'-separated
    std::string displayName;  // first part of the matched rule as written
    const char *value = nullptr;  // the word's value, into the argument-vector copy
    int32_t position = 0;         // index in the argument vector; 0 is the program name
    CliArgument *argument = nullptr;  // null for a command
    CliCommand *command = nullptr;    // the command, or the owner of the argument
    int32_t verified = 0;             // the dependency check has passed
};

// ---------------------------------------------------------------------------
// Registration: 1, or 0 when memory runs out (the registry is then unchanged).

int CLICmdCategory(const char *category);  // null: "Common Commands:"
int CLIArgCategory(const char *category);  // stays in force across commands
int CLICmd(CliHandler handler, const char *rule, const char *summary, const char *description);
// Appends to the last registered command, or to the global options while no
// command has been registered since the registry was started.
int CLIArg(int32_t type, const char *rule, const char *help);
int CLIAllowValue(const char *rule, const char *canonical, const char *help);  // 0 without an argument

// Parse result codes.
enum : int {
    CLI_PARSE_OK = 0,
    CLI_PARSE_BAD_WORD = -1,          // unparsable, unrecognised or ambiguous word
    CLI_PARSE_MULTIPLE_COMMANDS = 1,
    CLI_PARSE_NOT_ALLOWED = -2,       // value outside the allowed values
    CLI_PARSE_NOT_NUMERIC = -3,       // not a decimal 32-bit integer
    CLI_PARSE_NO_VALUE_TYPE = -4,     // value given to a type that takes none
    CLI_PARSE_VALUE_MISSING = -5,
};

// Matches every word, selects the command and checks and stores the option
// values; messages go through CLIError. The vector is copied, not changed.
int CLIParse(int argc, const char *const *argv);
// Runs the selected command's handler (the usage when none), frees the parse
// state and drains standard output; returns the handler's result.
int CLIRun();
// Option lookups by any form that the option's rule accepts, among the
// options given on the parsed line.
const char *CLIGetS(const char *name);  // 'S'/'R' text; 'B' "true"/"false"; else null
int CLIGetI(const char *name, int defaultValue);
int CLIGetB(const char *name);
// Overwrites with 'x' the text that every occurrence of the named option
// took as its value in argv, the vector the last parse was given (which
// must be that parse's own: same count, same strings), so that the process
// list no longer shows it; the parsed value stays. The number of values
// hidden.
int CLIHideValue(const char *name, int argc, char **argv);

// Starts the framework with the program's title (the caller's text): an
// empty registry, interactive when standard input and output are terminals
// (raw mode 'A'; not under "NO_ANSI") or "LRX_CONFIG_FORCE_INTERACTIVE" is
// set, signal handlers that give the terminal back, the hidden built-in
// command "inputtest". 1, or 0 when it could not start (it is then shut
// down again).
int CLIInit(const char *title);
// Stops running spinners, gives the terminal back (saved modes, cursor
// shown, attributes reset) and frees the registry; returns 1. A later
// CLIInit starts afresh.
int CLIShutdown();
// A function that the signal handlers call before the terminal is given
// back and the process ends (Ctrl+C, termination, hang-up, quit), so that the
// program can remove what a half-done step left behind. It runs inside a
// signal handler: async-signal-safe calls only. Null takes it away; it stays
// set across CLIShutdown and CLIInit.
using CliSignalCleanup = void (*)();
void CLISetSignalCleanup(CliSignalCleanup cleanup);

int CLIIsInteractive();
// 1 once standard input has ended or the terminal hung up: every later
// prompt gives nothing and every question no answer, so a caller that would
// ask again stops instead.
int CLIInputEnded();
// Prints the command list or one command's help; the handler of the help command.
int CLIUsage();

// ---------------------------------------------------------------------------
// Output. Every call carries a level and is dropped when the verbosity (the
// count of the parsed option that "verbose" finds) is below it.

// Writes text with the left margin set by CLISetMargin, wrapping at width
// (0: console width minus margin; negative: no wrapping), padding to pad
// columns (negative: right-aligned), stopping after maxLines line feeds
// (0: first chunk only; negative: no limit). Returns the line feeds written.
// Control characters other than tab, line feed and carriage return are shown
// as visible placeholders (see CLIVisibleText).
int CLIOut(int level, int pad, int width, int maxLines, const char *text);
int CLIOutF(int level, int pad, int width, int maxLines, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
void CLISetMargin(int margin);  // for the next CLIOut call only
// 0 suppresses writing; output calls still count columns and lines.
void CLISetOutputEnabled(int enabled);
// Writes bytes (count -1: up to the terminator) to standard output; returns
// their display width, also while output is suppressed.
int Utf8PutS(const char *text, long count);
// Writes bytes as Utf8PutS does, whole, for a caller that needs no width.
void CLIPutBytes(std::string_view bytes);
int ConsoleWidth();
int ConsoleHeight();

// Prefixed, coloured messages; 1 when written, 0 when dropped. A line feed is
// added unless the format holds one.
int CLIError(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
int CLIWarn(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
int CLIInfo(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
int CLINotice(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
int CLISuccess(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
// letter: 'D' debug, 'E', 'I', 'N', 'S', 'W'; any other letter: no prefix.
int CLIMsg(int level, int letter, const char *format, ...) __attribute__((format(printf, 3, 4)));

// Text that came from outside (server labels, file names, messages) made safe
// for the terminal: C0 controls and DEL become caret forms ("^[" for escape,
// "^?" for DEL), C1 controls "\u0080" to "\u009F", the invisible format
// characters that reorder or hide text (bidirectional controls, zero-width
// characters; IsHiddenFormatCodePoint) "\uXXXX", bytes that are not valid
// UTF-8 "\xNN". Valid printable text is kept as it is.
enum : int {
    CLI_VISIBLE_STRICT = 0,       // every control character is replaced
    CLI_VISIBLE_KEEP_LAYOUT = 1,  // tab, line feed and carriage return pass
};
std::string CLIVisibleText(std::string_view text, int flags = CLI_VISIBLE_STRICT);
// The same for a text that may be null, shown as an empty text.
inline std::string CLIVisibleText(const char *text, int flags = CLI_VISIBLE_STRICT)
{
    return CLIVisibleText(std::string_view(text ? text : ""), flags);
}

// ---------------------------------------------------------------------------
// Busy spinner.

struct CliBusy {
    std::atomic<int32_t> running{1};  // cleared by the spinner thread when it is done
    std::atomic<int32_t> stop{0};     // set by CLIClearBusy
    // The caller's text, read once per frame. To change it while the spinner
    // runs, store another finished text: a text is never rewritten in place,
    // and each one must live until CLIClearBusy returns.
    std::atomic<const char *> text{nullptr};
};

// Starts the spinner beside text; null when the run is not interactive or the
// thread cannot be started.
CliBusy *CLISetBusy(const char *text);
// Stops the spinner, waits for it and frees the handle; null is accepted.
void CLIClearBusy(CliBusy **handle);

// ---------------------------------------------------------------------------
// Terminal modes, ANSI actions and key events.

// 'A': the framework's raw mode (no echo, no line buffering, non-blocking
// input; escape sequences allowed). 'B': the saved terminal modes.
int CLISetConsoleMode(int mode);
int CLIGetConsoleMode();

// Action numbers of CLIAction.
enum : int {
    CLI_ACTION_ERASE_LINE = 0,      // n = 0: to the end of the line
    CLI_ACTION_ERASE_DISPLAY = 1,   // n = 0: to the end of the screen
    CLI_ACTION_RESET = 2,
    CLI_ACTION_COLOUR = 3,          // reset, then colour n; nothing when colour is off
    CLI_ACTION_CURSOR_UP = 4,
    CLI_ACTION_CURSOR_RIGHT = 5,
    CLI_ACTION_CURSOR_DOWN = 6,
    CLI_ACTION_CURSOR_LEFT = 7,
    CLI_ACTION_INSERT_LINES = 8,
    CLI_ACTION_DELETE_LINES = 9,
    CLI_ACTION_BOLD = 10,
    CLI_ACTION_REVERSE = 11,
    CLI_ACTION_UNDERLINE = 12,
    CLI_ACTION_NORMAL = 13,
    CLI_ACTION_SHOW_CURSOR = 14,
    CLI_ACTION_HIDE_CURSOR = 15,
    CLI_ACTION_SAVE_CURSOR = 16,
    CLI_ACTION_RESTORE_CURSOR = 17,
    CLI_ACTION_ASK_CURSOR = 18,
    CLI_ACTION_ASK_DEVICE = 19,
};
// Writes the action's escape sequence (only in mode 'A' and when standard
// output is a terminal); 1 when the action applies, 0 in mode 'B' or for an
// unknown number.
int CLIAction(int number, int n);
int CLISetCursorPos(int column, int row);  // 1-based; whenever stdout is a terminal
int CLIGetCursorPos(int *column, int *row);
void CLIFlush();  // waits until standard output has been transmitted
// The error (errno) of the first write to standard output that failed since
// CLIInit, 0 when every write went out. A program that ends with output
// lost reports it and fails.
int CLIOutputError();

// End of input, from CLIGetChar.
inline constexpr int CLI_INPUT_END = -1;
// Reads one UTF-8 character into text (up to five bytes and a terminator)
// within seconds (negative: 99999; 0: do not wait). Returns its byte count,
// 0 when nothing came (time-out, not interactive, a NUL or 0xFF byte; text is
// then empty), or CLI_INPUT_END at the end of input. A window-size change
// reads as a form feed.
int CLIGetChar(int seconds, char text[6]);

// Kinds of key events.
enum : int32_t {
    CLI_EVENT_CHAR = 'c',  // a character (text), or a sequence the table lacks
    CLI_EVENT_DELETE = 'B',
    CLI_EVENT_ESCAPE = 27,
    CLI_EVENT_PAUSE = 'P',
    CLI_EVENT_UP = 'u',
    CLI_EVENT_DOWN = 'd',
    CLI_EVENT_RIGHT = 'r',
    CLI_EVENT_LEFT = 'l',
    CLI_EVENT_HOME = 'H',
    CLI_EVENT_END = 'E',
    CLI_EVENT_FUNCTION = 'f',  // text: the key's number
    CLI_EVENT_INSERT = 'I',
    CLI_EVENT_PAGE_UP = 'U',
    CLI_EVENT_PAGE_DOWN = 'D',
    CLI_EVENT_TIMEOUT = -1,
    CLI_EVENT_INCOMPLETE = -2,
    CLI_EVENT_NOT_INTERACTIVE = -3,
    CLI_EVENT_DEVICE_ATTRIBUTES = -4,
    // End of input: every loop that reads keys ends on it.
    CLI_EVENT_END_OF_INPUT = -5,
};

struct CliEvent {
    int32_t kind;
    // Character bytes for 'c' ("\n" for Enter, "\f" for redraw); the number
    // of a function key; "<A>", "<C>" or "<S>" for modified keys; else empty.
    char text[8];
};

// One row of the key-sequence table.
struct CliInputRule {
    const char *name;
    const char *bytes;  // null ends the table
    CliEvent event;
    char discardUntil;  // when set, input up to this byte is consumed too
};
extern const CliInputRule cliInputRules[];

// The next key event; the time-out (as CLIGetChar) applies to the first byte.
CliEvent CLIGetEvent(int seconds);

// ---------------------------------------------------------------------------
// Tables and menus.
//
// A CliTable is a grid of text cells filled row by row: the cells added before
// the first CLITableAddRow become the column headers (one column each), the
// later ones fill the data rows from the left. Every row has a row header
// cell (column -1) that carries no text but may carry the caller's pointer;
// the corner cell (column -1 of row -1) exists once a header cell was added.
// A filled table is shown as a paged table, as a menu or through the
// caller's own row drawing. Cell texts are shown with control characters made
// visible (as CLIVisibleText does) and every line is cut at the usable width,
// never wrapped. Main thread only.

struct CliTable;

// The text of a cell, read as a C string. A table keeps the texts of its
// cells side by side in storage of its own, which the text borrows (valid
// until the table is closed); a text made or assigned from a C string, and
// any copy, is a copy of its own. Moving keeps what it had.
class CliText {
public:
    CliText() = default;
    CliText(const char *text);  // NOLINT(google-explicit-constructor): cells take C strings
    CliText(const CliText &other);
    CliText(CliText &&other) noexcept;
    CliText &operator=(const CliText &other);
    CliText &operator=(CliText &&other) noexcept;
    ~CliText();

    // size bytes at data, kept alive by their owner for as long as the text
    // is used; plain when they are printable ASCII only.
    static CliText Borrowed(const char *data, size_t size, bool plain);

    const char *c_str() const { return data_ ? data_ : ""; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Printable ASCII only: a column a byte, shown as it is.
    bool plain() const { return plain_; }
    std::string_view view() const { return {c_str(), size_}; }
    operator std::string_view() const { return view(); }  // NOLINT(google-explicit-constructor)
    operator std::string() const { return std::string(view()); }  // NOLINT(google-explicit-constructor)
    friend bool operator==(const CliText &a, std::string_view b) { return a.view() == b; }

private:
    void Release();

    const char *data_ = nullptr;
    uint32_t size_ = 0;
    bool owned_ = false;
    bool plain_ = true;
};
std::ostream &operator<<(std::ostream &out, const CliText &text);

// A text or none, as an optional text is, in the space of a text.
class CliShortText : private CliText {
public:
    CliShortText() = default;
    CliShortText &operator=(const char *text)
    {
        CliText::operator=(CliText(text));
        present_ = true;
        return *this;
    }
    bool has_value() const { return present_; }
    explicit operator bool() const { return present_; }
    const CliText &operator*() const { return *this; }
    CliText &operator*() { return *this; }
    const CliText *operator->() const { return this; }
    CliText *operator->() { return this; }
    // An empty text, present, to be filled.
    CliText &emplace()
    {
        CliText::operator=(CliText());
        present_ = true;
        return *this;
    }

private:
    bool present_ = false;
};

// One cache line a cell: a row's cells are read together.
struct alignas(64) CliCell {
    // Data cell: the wider of text and short text (lowered to the short
    // text's width while the columns are fitted). Column header: the
    // column's width; row header: the row's widest cell (both worked out
    // afresh at every rendering).
    int32_t width = 0;
    // Column headers: the short text's width when it is narrower than the
    // text, else the text's width; fitting never narrows the column below it.
    int32_t minWidth = 0;
    // Column header: hides the column; row header: hides the row (the menu
    // filter sets it too).
    int32_t hidden = 0;
    int32_t textWidth = 0;  // display width, control characters counted as shown
    int32_t shortWidth = 0;
    void *userData = nullptr;  // the caller's; never freed by the table
    CliText text;
    CliShortText shortText;  // shown when the text does not fit
};
static_assert(sizeof(CliCell) == 64);

// Draws (measure 0) or measures (measure 1, output suppressed) one part of a
// table: a row (row: visible-row index) or the header, footer or resize step
// (row: the page's first row, or -1). lines: the lines still free. Returns
// the lines printed (or that would be); a row callback returns a negative
// number when there is no such row. Rows and the header end their lines
// with a line feed; a footer leaves the cursor on its last line.
typedef int (*CliTableRowCallback)(CliTable *table, int row, int lines, int measure);
// Sees every key before the default keys. It may change the selection,
// filter and rows, mark the key consumed (event kind
// CLI_TABLE_EVENT_CONSUMED) and end the rendering with a negative result.
typedef int (*CliTableInputCallback)(CliTable *table, CliEvent *event);

inline constexpr int32_t CLI_TABLE_CONSOLE = -1;         // width/height: the console's
inline constexpr int32_t CLI_TABLE_UNBOUNDED = 0x8000;   // width/height: no limit
inline constexpr int32_t CLI_TABLE_EVENT_CONSUMED = -2;  // an input callback took the key
inline constexpr size_t CLI_TABLE_FILTER_SIZE = 256;     // menu filter, terminator included

struct CliTable {
    int32_t width = CLI_TABLE_UNBOUNDED;
    int32_t height = CLI_TABLE_UNBOUNDED;
    int32_t contextRows = 5;  // rows kept visible around the selection (menus: 0)
    int32_t paged = 0;          // wait for keys between pages
    int32_t showHeader = 1;
    int32_t numbered = 0;       // a row-number column
    int32_t filterable = 1;     // menus take a typed filter
    int32_t redrawInPlace = 0;  // cursor back to the table's first line at the end
    int32_t eraseAtEnd = 0;     // erase from there to the end of the screen at the end
    int32_t reprintAtEnd = 0;   // after paging, print the whole table once unpaged
    int32_t clampSelection = 1; // menus keep the selection inside the rows instead of ending
    // Caller's texts; null: " │ ", "─" and "─┼─".
    const char *separator = nullptr;
    const char *rule = nullptr;      // header underline
    const char *crossing = nullptr;  // the rule where a separator stands
    int32_t marginTop = 0;
    int32_t marginRight = 0;
    int32_t marginBottom = 0;
    int32_t marginLeft = 0;  // written as blanks before each line
    int32_t rows = 0;
    int32_t columns = 0;
    int32_t chosenRow = -1;  // menus: start and result, an index among all rows
    int32_t buildColumn = -1;
    int32_t buildRow = -1;  // -1: the column header row
    // (rows + 1) x (columns + 1) slots, row by row from the header row, each
    // row starting with its row header; null where no cell was added.
    std::vector<CliCell *> cells;
    // Where the cells live: blocks of cells side by side, filled in turn and
    // never reallocated, so a cell stays where it is (and every pointer to
    // it valid) until the table is closed. Sorting moves the slots only.
    std::vector<std::vector<CliCell>> cellBlocks;
    // Where their texts live, each with its terminator: blocks filled in
    // turn, never moved; textRoom bytes are free at textFree in the last.
    std::vector<std::unique_ptr<char[]>> textBlocks;
    size_t textBlockSize = 0;
    char *textFree = nullptr;
    size_t textRoom = 0;

    CliTableInputCallback inputCB = nullptr;
    CliTableRowCallback resizeCB = nullptr;
    CliTableRowCallback headerCB = nullptr;
    CliTableRowCallback footerCB = nullptr;
    CliTableRowCallback rowCB = nullptr;

    // Rendering state, valid while a rendering runs (the callbacks read it).
    int32_t pageHeight = 0;   // lines for rows
    int32_t usableWidth = 0;  // columns for the content of a line
    int32_t firstRow = 0;     // visible index of the page's first row
    int32_t lastRow = -1;     // visible index of the last row drawn on the page
    int32_t filterCursor = 0; // byte position in filter
    int32_t redraw = 0;       // set to draw the whole table again
    int32_t selection = -1;   // menus: visible index of the highlighted row
    std::string filter;       // menus: the typed filter (less than CLI_TABLE_FILTER_SIZE bytes)
    int32_t visibleColumns = 0;
    int32_t visibleRows = 0;
    // While a rendering runs: the row of each visible index, recounted after
    // every key. Callbacks change rows only from the input callback.
    int32_t rendering = 0;
    std::vector<int32_t> visibleRowIndex;
};

// A new table; paged (when the run is interactive): paged, redrawn in place
// and erased at the end, sized to the console. Otherwise unbounded and
// printed as it goes. Null when memory runs out.
CliTable *CLITableOpen(int paged);
// Appends a cell at the build position (a null text takes the short text and
// keeps none). Building errors are reported with CLIError; null on error.
CliCell *CLITableAdd(CliTable *table, const char *text, const char *shortText);
int CLITableAddRow(CliTable *table);  // 0; -1 for a null table
// Room for rows more data rows of the columns added so far, made at once: a
// caller that knows how many rows it adds spares the table from growing
// (and copying) its slots as they come. 0; -1 for a null table, a negative
// count or when memory runs out (the table is then as it was).
int CLITableReserve(CliTable *table, int rows);
int CLITableClose(CliTable **table);  // frees and clears the variable; -1 for a null pointer
// The cell at column, row (-1: headers); with visibleOnly the indexes count
// visible columns and rows only. Null outside the table or where none was added.
CliCell *CLITableGetCell(CliTable *table, int column, int row, int visibleOnly);
// The text to show in width columns (negative: any width): the short text
// when the text does not fit and the short text does; never null.
const char *CLITableGetCellValue(const CliCell *cell, int width);
// Stable sort of the data rows by the column whose header equals header in
// any case (null: the first column), descending with reverse; ties keep
// their order, so sorting by several keys goes least significant first.
// 0, or -1 when there is no such column.
int CLITableSort(CliTable *table, const char *header, int reverse);
// One column of a sort by several: named as CLITableSort names it, and
// descending with reverse. A numeric column orders cells that are decimal
// integers by their value ('9' before '10'), ahead of any other text.
struct CliSortKey {
    const char *header;
    int reverse;
    int numeric = 0;
};
// One stable sort by several columns, the most significant first: the
// order that sorting by each in turn, from the least significant, gives,
// at the cost of one sort (each row's keys are read once). 0, or -1 when the
// table has no columns or a key names none (nothing is then sorted).
int CLITableSortKeys(CliTable *table, const CliSortKey *keys, int count);

// Draws the table with a bold header and, on a terminal when paged, pages
// with a footer and the pager keys. 0; -1 for a null table or one without
// columns or rows.
int CLITableRenderTable(CliTable *table);
// Shows the table as a menu starting on chosenRow; returns (and stores in
// chosenRow) the chosen row among all rows, or a negative number when none
// was chosen (-2 after 'q' or when the selection left the rows, -1 at the
// end of input).
int CLITableRenderMenu(CliTable *table);
// Draws every visible row through row (header and footer optional; a null
// footer is the default pager footer). Returns as CLITableRenderTable.
int CLITableRenderCB(CliTable *table, CliTableRowCallback row, CliTableRowCallback header,
                     CliTableRowCallback footer);

// ---------------------------------------------------------------------------
// Line prompts and questions. Main thread only; no spinner may run while one
// waits.

// Completion of a prompt: called before a redraw whenever the text changed
// (and at the start) with the text, which it may rewrite in place within
// size bytes, the address of its candidate table, which it creates, refills
// or filters and stores there, and its data; called once more with a null
// text and size 0 when the prompt ends, so that it can free the table.
// Non-zero: Enter takes a visible candidate (the one equal to the text in
// any case, else the first); 0: Enter takes the text as typed.
typedef long (*CliCompletionCallback)(char *text, size_t size, CliTable **table, void *data);

// A prompt buffer that holds the longest token the client library accepts
// (16 KiB) with the editor's 12 spare bytes and the terminator.
inline constexpr size_t CLI_PROMPT_SIZE = 16 * 1024 + 16;

// Asks for one line of text in buffer (which may hold a default text) and
// returns buffer, or null when nothing was entered. On an interactive
// terminal a line editor (prompt default ": "; masked: one '*' per
// character) with the callback's candidates below the line; the text keeps
// 12 bytes of the buffer free. Otherwise (console mode 'B') the prompt is
// written and one line is read from standard input (echo off when masked),
// an empty one included; a line longer than the buffer is consumed and
// refused. The end of input gives null and leaves the buffer as it was.
char *CLIPrompt(const char *prompt, int masked, char *buffer, size_t size, CliCompletionCallback callback,
                void *data);
// The value of the string option that name finds; asks for it (in a
// CLI_PROMPT_SIZE buffer, pre-filled with the value when forced) when it was
// not given or force is set. What is entered becomes the option's value, so
// later lookups see it; the text stays valid until the option is prompted
// again or the parse state is freed (CLIParse, CLIRun, CLIShutdown), and is
// wiped then. Null when nothing was entered (the
// option is then unchanged) or the option does not take text. A name that
// no option of the command line finds becomes a hidden global option.
const char *CLIPromptS(const char *name, int force, const char *prompt, int masked, CliCompletionCallback callback,
                       void *data);
// Asks a yes/no question: answers lists the answer letters ("yN"; an
// upper-case letter is the default that Enter takes). Returns the answer in
// lower case, or 0 when the run is not interactive, at the end of input, or
// on Enter without a default. In console mode 'B' each answer is one line
// (its first non-blank character; an empty line is Enter).
int CLIAsk(const char *question, const char *answers);
