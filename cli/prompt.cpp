// Line prompts and yes/no questions: a one-line editor with masking and a
// completion list on a terminal, plain lines read from standard input
// otherwise.
#include "table_internal.h"

#include "utf8strings.h"
#include "textutil.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

// Bytes the editor's text leaves free in the buffer, terminator not counted.
constexpr size_t kSpare = 12;
constexpr int kFieldWidth = 80;
// Columns the input keeps however long the prompt text is: on a narrow
// terminal the prompt text gives way (its beginning is cut) rather than the
// field.
constexpr int kMinRoom = 8;
constexpr int kCompletionRows = 25;
constexpr const char *kPromptFooter = " (Press control+c to cancel)  ";
constexpr const char *kNoMatches = "-- No matches --";

// Length of the valid UTF-8 character at text[at], 0 when the bytes there
// are not one (stray, overlong, surrogate, cut short); cp receives it.
size_t ValidCharLength(const char *text, size_t at, size_t length, uint32_t *cp = nullptr)
{
    auto byte = [&](size_t k) -> unsigned { return at + k < length ? static_cast<unsigned char>(text[at + k]) : 0u; };
    auto cont = [&](size_t k) { return (byte(k) & 0xC0u) == 0x80u; };
    unsigned c = byte(0);
    size_t n = 0;
    uint32_t value = 0;
    if (at >= length) {
        return 0;
    } else if (c < 0x80) {
        n = 1;
        value = c;
    } else if (c >= 0xC2 && c <= 0xDF && cont(1)) {
        n = 2;
        value = ((c & 0x1Fu) << 6) | (byte(1) & 0x3Fu);
    } else if (c >= 0xE0 && c <= 0xEF) {
        unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        if (byte(1) >= lo && byte(1) <= hi && cont(2)) {
            n = 3;
            value = ((c & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
        }
    } else if (c >= 0xF0 && c <= 0xF4) {
        unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        if (byte(1) >= lo && byte(1) <= hi && cont(2) && cont(3)) {
            n = 4;
            value = ((c & 0x07u) << 18) | ((byte(1) & 0x3Fu) << 12) | ((byte(2) & 0x3Fu) << 6) | (byte(3) & 0x3Fu);
        }
    }
    if (cp)
        *cp = value;
    return n;
}

// The character at text[at] as the editor steps over it: a valid sequence,
// or one stray byte.
size_t CharLength(const char *text, size_t at, size_t length)
{
    size_t n = ValidCharLength(text, at, length);
    return n ? n : 1;
}

size_t PreviousChar(const char *text, size_t at)
{
    if (at == 0)
        return 0;
    size_t p = at - 1;
    while (p > 0 && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80 && at - p < 4)
        --p;
    // A run of continuation bytes that does not make a character with its
    // lead counts byte by byte.
    return CharLength(text, p, at) == at - p ? p : at - 1;
}

bool ControlPoint(uint32_t cp)
{
    return cp < 0x20 || (cp >= 0x7F && cp < 0xA0);
}

// How the editor shows one character: control characters and bytes that are
// not UTF-8 as '?', so nothing typed or given can drive the terminal.
int ShownWidth(const char *text, size_t at, size_t length, size_t *bytes)
{
    uint32_t cp = 0;
    size_t n = ValidCharLength(text, at, length, &cp);
    *bytes = n ? n : 1;
    if (!n || ControlPoint(cp))
        return 1;
    return CodePointWidth(cp);
}

// Two characters compared as the candidates are: ASCII letters in any case,
// everything else byte for byte.
bool SameChar(const char *a, size_t na, const char *b, size_t nb)
{
    if (na != nb)
        return false;
    if (na == 1)
        return tolower(static_cast<unsigned char>(*a)) == tolower(static_cast<unsigned char>(*b));
    return memcmp(a, b, na) == 0;
}

// Length in bytes of the longest common beginning of a and b, ending on a
// character boundary of a.
size_t CommonPrefix(const char *a, size_t la, const char *b, size_t lb)
{
    size_t i = 0, j = 0;
    while (i < la && j < lb) {
        size_t na = CharLength(a, i, la), nb = CharLength(b, j, lb);
        if (!SameChar(a + i, na, b + j, nb))
            break;
        i += na;
        j += nb;
    }
    return i;
}

void Put(const char *text)
{
    Utf8PutS(text, -1);
    if (strpbrk(text, "\r\n"))
        cliState.outputColumn = 0;
}

void PutBlanks(int count)
{
    if (count > 0)
        Utf8PutS(std::string(static_cast<size_t>(count), ' ').c_str(), count);
}

void CursorUp(int lines)
{
    if (lines > 0)
        CLIAction(CLI_ACTION_CURSOR_UP, lines);
}

// Whether more typed input is already waiting (a paste): the editor then
// takes it before drawing again.
bool InputPending()
{
    struct pollfd pfd = {STDIN_FILENO, POLLIN, 0};
    int rc;
    do
        rc = poll(&pfd, 1, 0);
    while (rc < 0 && errno == EINTR);
    return rc > 0 && (pfd.revents & POLLIN);
}

// Footer of the candidate list below a prompt.
int PromptFooter(CliTable *table, int, int, int measure)
{
    if (measure)
        return 1;
    int width = Utf8DisplayLen(kPromptFooter, -1);
    PutBlanks(table->marginLeft + std::max(0, table->usableWidth - width));
    CLIAction(CLI_ACTION_BOLD, 0);
    CLIAction(CLI_ACTION_REVERSE, 0);
    Put(kPromptFooter);
    CLIAction(CLI_ACTION_RESET, 0);
    Put("\r");
    PutBlanks(table->marginLeft);
    CLIAction(CLI_ACTION_BOLD, 0);
    CLIAction(CLI_ACTION_REVERSE, 0);
    Utf8PutS(" ", 1);
    CLIAction(CLI_ACTION_RESET, 0);
    return 1;
}

// The rows of the table that are visible, in order.
std::vector<int> VisibleRows(const CliTable *table)
{
    std::vector<int> rows;
    for (int row = 0; row < table->rows; ++row)
        if (cliTableRowVisible(table, row))
            rows.push_back(row);
    return rows;
}

// The candidate text of a row: its first cell.
std::string_view Candidate(CliTable *table, int row)
{
    const CliCell *cell = CLITableGetCell(table, 0, row, 0);
    return cell ? cell->text.view() : std::string_view();
}

class Editor {
public:
    Editor(const char *prompt, int masked, char *buffer, size_t size, CliCompletionCallback callback, void *data)
        : prompt_(prompt ? prompt : ": "), masked_(masked != 0), buffer_(buffer), size_(size), callback_(callback),
          data_(data)
    {
        buffer_[size_ - 1] = '\0';
        cursor_ = strlen(buffer_);
        width_ = ConsoleWidth();
        FitPrompt();
        ClampCursor(true);
    }

    char *Run()
    {
        CliOpenLine open;
        for (;;) {
            Draw();
            if (done_)
                break;
            do {
                CLIAction(CLI_ACTION_SHOW_CURSOR, 0);
                CliEvent event = CLIGetEvent(-1);
                CLIAction(CLI_ACTION_HIDE_CURSOR, 0);
                Key(event);
            } while (!done_ && InputPending());
        }
        Put("\n");
        CLIAction(CLI_ACTION_ERASE_DISPLAY, 0);
        CLIFlush();
        if (callback_)
            callback_(nullptr, 0, &table_, data_);
        if (ended_ || !buffer_[0])
            return nullptr;
        return buffer_;
    }

private:
    // The prompt text as shown: whole when it leaves the input kMinRoom
    // columns (and the last column free), else its end behind "…".
    void FitPrompt()
    {
        const int full = Utf8DisplayLen(prompt_, -1);
        const int budget = std::max(0, width_ - 2 - kMinRoom);
        shownPrompt_ = prompt_;
        promptWidth_ = full;
        if (full <= budget)
            return;
        shownPrompt_.clear();
        promptWidth_ = 0;
        if (budget == 0)
            return;
        // Skip characters from the start until the rest fits behind "…".
        const size_t length = strlen(prompt_);
        size_t at = 0;
        int rest = full;
        while (at < length && rest > budget - 1) {
            size_t n = 0;
            rest -= ShownWidth(prompt_, at, length, &n);
            at += std::max<size_t>(n, 1);
        }
        shownPrompt_ = "\u2026";
        shownPrompt_.append(prompt_ + at, length - at);
        promptWidth_ = 1 + rest;
    }

    size_t Length() const { return strlen(buffer_); }
    // The longest text the editor keeps.
    size_t MaxLength() const { return size_ > kSpare + 1 ? size_ - kSpare - 1 : 0; }

    // Keeps the cursor within the text, on a character boundary, and so far
    // from the buffer's end that 12 bytes stay free behind it.
    void ClampCursor(bool walk)
    {
        const size_t length = Length();
        const size_t target = std::min({cursor_, length, MaxLength()});
        if (!walk && target == cursor_)
            return;
        size_t at = 0;
        while (at < target) {
            size_t n = CharLength(buffer_, at, length);
            if (at + n > target)
                break;
            at += n;
        }
        cursor_ = at;
    }

    // Runs the callback when the text changed since its last call.
    void Refresh()
    {
        if (!callback_ || !changed_)
            return;
        const bool atEnd = cursor_ >= Length();
        result_ = callback_(buffer_, size_, &table_, data_);
        buffer_[size_ - 1] = '\0';
        changed_ = false;
        if (atEnd)
            cursor_ = Length();
        ClampCursor(true);
    }

    // Replaces the text, cut on a character boundary to what the editor
    // keeps, and puts the cursor at its end.
    void SetText(std::string_view text)
    {
        size_t keep = 0;
        while (keep < text.size()) {
            size_t n = CharLength(text.data(), keep, text.size());
            if (keep + n > MaxLength())
                break;
            keep += n;
        }
        memcpy(buffer_, text.data(), keep);
        buffer_[keep] = '\0';
        cursor_ = keep;
    }

    void Draw()
    {
        for (;;) {
            CLIAction(CLI_ACTION_ERASE_DISPLAY, 0);
            Refresh();
            if (!table_ || !ShowTable())
                break;
        }
        DrawLine();
    }

    // The candidates below the input line. True when the menu was used (a
    // choice made or the menu left): the drawing then starts again.
    bool ShowTable()
    {
        CliTable *t = table_;
        t->showHeader = 0;
        t->numbered = 0;
        t->filterable = 0;
        t->eraseAtEnd = 0;
        t->redrawInPlace = 1;
        t->clampSelection = 0;
        // On the console below the input line: never wider than the console,
        // and never so tall that the input line scrolls away.
        t->width = CLI_TABLE_CONSOLE;
        int height = t->height == CLI_TABLE_CONSOLE ? ConsoleHeight() : t->height;
        t->height = std::max(1, std::min({height, kCompletionRows, ConsoleHeight() - 1}));
        t->marginLeft = promptWidth_;
        t->marginTop = t->marginRight = t->marginBottom = 0;
        Put("\r\n");
        CLIAction(CLI_ACTION_ERASE_DISPLAY, 0);
        int up = 1;
        if (!VisibleRows(t).empty()) {
            if (menu_ && !done_) {
                t->paged = 1;
                int chosen = CLITableRenderMenu(t);
                menu_ = false;
                CursorUp(1);
                if (chosen >= 0) {
                    SetText(Candidate(t, chosen));
                    changed_ = true;
                } else if (chosen == -1) {
                    ended_ = done_ = true;  // the end of input
                }
                return true;
            }
            if (!done_) {
                t->paged = 0;
                CliTableRowCallback footer = t->footerCB;
                t->footerCB = PromptFooter;
                CLITableRenderTable(t);
                t->footerCB = footer;
            }
        } else {
            Put("\n");
            PutBlanks(t->marginLeft);
            CLIAction(CLI_ACTION_REVERSE, 0);
            Put(kNoMatches);
            CLIAction(CLI_ACTION_RESET, 0);
            Put("\r");
            up = 2;
        }
        CursorUp(up);
        return false;
    }

    void DrawLine()
    {
        Put("\r");
        if (!done_)
            CLIAction(CLI_ACTION_BOLD, 0);
        Put(shownPrompt_.c_str());
        if (!done_) {
            CLIAction(CLI_ACTION_RESET, 0);
            CLIAction(CLI_ACTION_UNDERLINE, 0);
        }
        const size_t length = Length();
        // Columns the text may take: the prompt and 2 columns stay free.
        const int room = width_ - promptWidth_ - 2;
        size_t start = 0;
        bool ellipsis = false;
        const int total = Width(0, length);
        if (total > room) {
            // Too long: the end of the text shows, its beginning skipped
            // behind "…" (masked: one star per character shown, no "…").
            int excess = total - room + (masked_ ? 0 : 1);
            size_t tail = 0;
            for (int skipped = 0; tail < length && skipped < excess;)
                skipped += Step(tail, length);
            if (cursor_ >= tail) {
                start = tail;
            } else {
                // The cursor stands in the skipped beginning: the window
                // that showed it stays while the cursor is in it; a cursor
                // left of it gets half a window of text before it.
                start = Boundary(viewStart_);
                if (cursor_ < start) {
                    start = cursor_;
                    while (start > 0 && Width(PreviousChar(buffer_, start), cursor_) <= room / 2)
                        start = PreviousChar(buffer_, start);
                }
                int before = Width(start, cursor_);
                while (start < cursor_ && (start > 0 && !masked_ ? 1 : 0) + before > room)
                    before -= Step(start, length);
            }
            ellipsis = start > 0 && !masked_ && room > 0;
        }
        viewStart_ = start;
        std::string shown;
        int written = 0, behindCursor = 0;
        if (ellipsis) {
            shown = "\u2026";
            written = 1;
        }
        for (size_t at = start, n = 0; at < length; at += n) {
            int w = masked_ ? (n = CharLength(buffer_, at, length), 1) : ShownWidth(buffer_, at, length, &n);
            if (written + w > std::max(room, 0))
                break;
            uint32_t cp = 0;
            if (masked_)
                shown += '*';
            else if (ValidCharLength(buffer_, at, length, &cp) == n && !ControlPoint(cp))
                shown.append(buffer_ + at, n);
            else
                shown += '?';
            written += w;
            if (at >= cursor_)
                behindCursor += w;
        }
        Utf8PutS(shown.c_str(), static_cast<long>(shown.size()));
        // The field ends before the last column: writing there would leave
        // the cursor waiting to wrap, and the moves back would be one short.
        int field = std::min({width_ - 1, kFieldWidth}) - promptWidth_;
        int fill = std::max(0, field - written);
        PutBlanks(fill);
        CLIAction(CLI_ACTION_ERASE_LINE, 0);
        CLIAction(CLI_ACTION_RESET, 0);
        if (fill + behindCursor > 0)
            CLIAction(CLI_ACTION_CURSOR_LEFT, fill + behindCursor);
        cliState.outputColumn = promptWidth_ + written - behindCursor;
        CLIFlush();
    }

    // How one character at `at` is shown: its columns; `at` moves past it.
    int Step(size_t &at, size_t length) const
    {
        size_t n = 0;
        int w = masked_ ? (n = CharLength(buffer_, at, length), 1) : ShownWidth(buffer_, at, length, &n);
        at += n;
        return w;
    }

    // Columns the text between two byte positions takes.
    int Width(size_t from, size_t to) const
    {
        int w = 0;
        while (from < to)
            w += Step(from, to);
        return w;
    }

    // The character boundary at or before a byte position.
    size_t Boundary(size_t position) const
    {
        const size_t length = Length();
        size_t at = 0;
        while (at < position && at < length) {
            size_t n = CharLength(buffer_, at, length);
            if (at + n > position)
                break;
            at += n;
        }
        return at;
    }

    // Enter: with candidates that Enter takes, the one equal to the text (in
    // any case) or else the first; nothing when none is visible.
    void Enter()
    {
        Refresh();
        if (result_ && table_) {
            std::vector<int> rows = VisibleRows(table_);
            if (rows.empty())
                return;
            const size_t length = Length();
            int pick = rows.front();
            for (int row : rows) {
                const std::string_view c = Candidate(table_, row);
                if (EqualsIgnoreCase({buffer_, length}, c)) {
                    pick = row;
                    break;
                }
            }
            SetText(Candidate(table_, pick));
        }
        done_ = true;
    }

    // Tab: the longest common beginning of the visible candidates; when the
    // text already is that, the menu.
    void Complete()
    {
        Refresh();
        if (!table_)
            return;
        std::vector<int> rows = VisibleRows(table_);
        if (rows.empty())
            return;
        const std::string_view first = Candidate(table_, rows.front());
        size_t common = first.size();
        for (int row : rows) {
            const std::string_view c = Candidate(table_, row);
            common = std::min(common, CommonPrefix(first.data(), common, c.data(), c.size()));
        }
        if (EqualsIgnoreCase({buffer_, Length()}, {first.data(), common})) {
            menu_ = true;
            table_->chosenRow = rows.front();
        } else {
            SetText(first.substr(0, common));
        }
        changed_ = true;
    }

    void Insert(const char *bytes)
    {
        size_t n = strlen(bytes);
        uint32_t cp = 0;
        if (n == 0 || ValidCharLength(bytes, 0, n, &cp) != n || ControlPoint(cp))
            return;
        size_t length = Length();
        if (length + n > MaxLength())
            return;
        memmove(buffer_ + cursor_ + n, buffer_ + cursor_, length - cursor_ + 1);
        memcpy(buffer_ + cursor_, bytes, n);
        cursor_ += n;
        changed_ = true;
    }

    void Key(const CliEvent &event)
    {
        const size_t length = Length();
        switch (event.kind) {
        case CLI_EVENT_DELETE:
            if (cursor_ > 0) {
                size_t p = PreviousChar(buffer_, cursor_);
                memmove(buffer_ + p, buffer_ + cursor_, length - cursor_ + 1);
                cursor_ = p;
                changed_ = true;
            }
            break;
        case CLI_EVENT_LEFT:
            cursor_ = PreviousChar(buffer_, cursor_);
            break;
        case CLI_EVENT_RIGHT:
            if (cursor_ < length)
                cursor_ += CharLength(buffer_, cursor_, length);
            break;
        case CLI_EVENT_HOME:
        case CLI_EVENT_PAGE_UP:
            cursor_ = 0;
            break;
        case CLI_EVENT_END:
        case CLI_EVENT_PAGE_DOWN:
            cursor_ = length;
            break;
        case CLI_EVENT_DOWN:
        case CLI_EVENT_UP:
            Refresh();
            if (table_) {
                std::vector<int> rows = VisibleRows(table_);
                menu_ = true;
                table_->chosenRow = rows.empty() ? 0 : event.kind == CLI_EVENT_DOWN ? rows.front() : rows.back();
            }
            break;
        case CLI_EVENT_CHAR:
            if (strcmp(event.text, "\n") == 0) {
                Enter();
            } else if (strcmp(event.text, "\f") == 0) {
                // A window-size change or a continued process redraws what
                // was typed; Ctrl+L clears it.
                if (cliState.redrawKey) {
                    width_ = ConsoleWidth();
                } else {
                    buffer_[0] = '\0';
                    cursor_ = 0;
                    changed_ = true;
                }
            } else if (strcmp(event.text, "\t") == 0) {
                Complete();
            } else {
                Insert(event.text);
            }
            break;
        case CLI_EVENT_END_OF_INPUT:
        case CLI_EVENT_NOT_INTERACTIVE:
            ended_ = done_ = true;
            break;
        default:
            break;  // escape, function keys, a time-out: nothing
        }
        ClampCursor(false);
    }

    const char *prompt_;
    std::string shownPrompt_;
    bool masked_;
    char *buffer_;
    size_t size_;
    CliCompletionCallback callback_;
    void *data_;
    CliTable *table_ = nullptr;
    size_t cursor_ = 0;     // byte position, on a character boundary
    size_t viewStart_ = 0;  // where the shown part of a long text begins
    int promptWidth_ = 0;
    int width_ = 0;
    bool changed_ = true;
    bool menu_ = false;
    bool done_ = false;
    bool ended_ = false;  // the input ended: no value
    long result_ = 0;
};

// Console mode 'B': the prompt, then one line from standard input.
char *PromptLine(const char *prompt, int masked, char *buffer, size_t size)
{
    if (prompt && *prompt) {
        CLIOut(0, 0, -1, -1, prompt);
        CLIFlush();
    }
    const bool terminal = isatty(STDIN_FILENO) != 0;
    struct termios before;
    int flags = 0;
    bool hidden = false;
    if (masked && terminal) {
        // Never read a secret with echo on.
        flags = fcntl(STDIN_FILENO, F_GETFL);
        struct termios quiet;
        if (tcgetattr(STDIN_FILENO, &before) != 0 || flags < 0) {
            CLIError(0, "Could not turn off echo; the input was not read");
            return nullptr;
        }
        quiet = before;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        if (!cliApplyTerminalModes(&quiet, flags, TCSANOW)) {
            cliApplyTerminalModes(&before, flags, TCSANOW);
            CLIError(0, "Could not turn off echo; the input was not read");
            return nullptr;
        }
        hidden = true;
    }
    SecretBytes line(size);
    int rc;
    {
        CliOpenLine open;
        rc = cliReadLine(reinterpret_cast<char *>(line.data()), size);
    }
    if (hidden)
        cliApplyTerminalModes(&before, flags, TCSANOW);
    // Input that does not echo leaves the cursor behind the prompt.
    if (prompt && *prompt && !terminal)
        Put("\n");
    if (rc < 0) {
        CLIError(0, "The line entered is longer than %zu bytes; it was not taken", size - 1);
        return nullptr;
    }
    if (rc == 0)
        return nullptr;
    memcpy(buffer, line.data(), strlen(reinterpret_cast<const char *>(line.data())) + 1);
    return buffer;
}

// The option a prompt registers for itself when the command line knows no
// option of that name: a hidden global text option.
CliArgument *RegisterPromptOption(const char *name)
{
    std::string rule;
    try {
        rule = name;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    CliCommand *command = cliState.currentCommand;
    CliArgument *last = cliState.lastArgument;
    const char *category = cliState.argumentCategory;
    cliState.currentCommand = nullptr;
    cliState.argumentCategory = nullptr;
    CliArgument *added = CLIArg('S', name, nullptr) ? cliState.lastArgument : nullptr;
    cliState.currentCommand = command;
    cliState.lastArgument = last;
    cliState.argumentCategory = category;
    if (!added)
        return nullptr;
    added->ownedRule = std::move(rule);
    added->rule = added->ownedRule.c_str();
    return cliFindArg(nullptr, name);
}

// The command whose option the argument is, null for a global one.
CliCommand *OwnerOf(const CliArgument *argument)
{
    for (CliCommand *c = cliState.commandHead; c; c = c->next)
        for (const CliArgument *a = c->argumentHead; a; a = a->next)
            if (a == argument)
                return c;
    return nullptr;
}

}  // namespace

int cliReadLine(char *buffer, size_t size)
{
    if (!buffer || size == 0)
        return -1;
    size_t n = 0;
    bool overflow = false, any = false;
    for (;;) {
        unsigned char c = 0;
        ssize_t r = read(STDIN_FILENO, &c, 1);
        if (r == 1) {
            any = true;
            if (c == '\n')
                break;
            if (n + 1 < size)
                buffer[n++] = static_cast<char>(c);
            else
                overflow = true;
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd pfd = {STDIN_FILENO, POLLIN, 0};
            if (poll(&pfd, 1, -1) >= 0 || errno == EINTR)
                continue;
        }
        // The end of input, or a terminal that hung up.
        cliState.inputEnded = 1;
        if (!any) {
            buffer[0] = '\0';
            return 0;
        }
        break;
    }
    if (overflow) {
        SecureWipe(buffer, n);
        buffer[0] = '\0';
        return -1;
    }
    if (n > 0 && buffer[n - 1] == '\r')
        --n;
    buffer[n] = '\0';
    return 1;
}

char *CLIPrompt(const char *prompt, int masked, char *buffer, size_t size, CliCompletionCallback callback, void *data)
{
    if (!buffer || size == 0)
        return nullptr;
    if (CLIGetConsoleMode() == 'B')
        return PromptLine(prompt, masked, buffer, size);
    if (!cliState.interactive)
        return nullptr;
    return Editor(prompt, masked, buffer, size, callback, data).Run();
}

const char *CLIPromptS(const char *name, int force, const char *prompt, int masked, CliCompletionCallback callback,
                       void *data)
{
    if (!name)
        return nullptr;
    const char *value = CLIGetS(name);
    if (value && !force)
        return value;
    CliArgument *argument = cliFindMatchArg(name);
    const bool given = argument != nullptr;
    if (!argument)
        argument = cliFindArg(nullptr, name);
    if (!argument)
        argument = RegisterPromptOption(name);
    if (!argument || cliMatchRule(name, -1, argument->rule, nullptr) < 1 || argument->type != 'S')
        return nullptr;
    SecretBytes buffer;
    try {
        if (!given) {
            // Later lookups of the option find what is entered here.
            CliMatch *match = cliNewMatch(cliMatchRule(name, -1, argument->rule, nullptr), "",
                                          cliRuleToName(argument->rule, 1), cliState.argCount, argument,
                                          OwnerOf(argument));
            cliAppendMatch(&cliState.words, match, 1);
        }
        buffer.assign(CLI_PROMPT_SIZE, 0);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    char *text = reinterpret_cast<char *>(buffer.data());
    if (force && value) {
        // Pre-filled, cut on a character boundary to what the editor keeps.
        size_t keep = 0, length = strlen(value);
        while (keep < length && keep + CharLength(value, keep, length) <= CLI_PROMPT_SIZE - kSpare - 1)
            keep += CharLength(value, keep, length);
        memcpy(text, value, keep);
        text[keep] = '\0';
    }
    if (!CLIPrompt(prompt, masked, text, buffer.size(), callback, data))
        return nullptr;
    std::unique_ptr<SecretString> copy;
    try {
        copy = std::make_unique<SecretString>(text);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    SecureWipe(buffer.data(), buffer.size());
    argument->prompted = std::move(copy);
    argument->text = argument->prompted->c_str();
    return argument->text;
}

int CLIAsk(const char *question, const char *answers)
{
    if (!cliState.interactive)
        return 0;
    std::string letters;
    for (const char *p = answers ? answers : ""; *p; ++p)
        if (!strchr(" \n,/\\", *p))
            letters += *p;
    std::string text = std::string(question ? question : "") + " (";
    for (size_t i = 0; i < letters.size(); ++i) {
        if (i)
            text += '/';
        text += letters[i];
    }
    text += ") ";
    // Wrapped at the console's width by us, not by the terminal, so that a
    // redraw knows the lines to go back over; the last column stays free
    // for the answer.
    int shownLines = 0;
    auto show = [&] {
        shownLines = CLIOut(0, 0, std::max(1, ConsoleWidth() - 1), -1, text.c_str());
        CLIFlush();
    };
    CliOpenLine open;
    show();
    char fallback = 0;
    for (char c : letters)
        if (isupper(static_cast<unsigned char>(c))) {
            fallback = c;
            break;
        }
    // The answer to a typed character or Enter (0); -1: not an answer.
    auto answer = [&](char typed) -> int {
        char chosen = 0;
        if (typed == 0) {
            if (!fallback)
                return 0;
            chosen = fallback;
        } else {
            for (char c : letters)
                if (tolower(static_cast<unsigned char>(c)) == tolower(static_cast<unsigned char>(typed))) {
                    chosen = c;
                    break;
                }
            if (!chosen)
                return -1;
        }
        CLIOutF(0, 0, -1, -1, "%c\n", chosen);
        CLIFlush();
        return tolower(static_cast<unsigned char>(chosen));
    };
    if (CLIGetConsoleMode() == 'B') {
        char line[256];
        for (;;) {
            int rc = cliReadLine(line, sizeof line);
            if (rc == 0)
                break;
            if (rc < 0)
                continue;
            const char *p = line;
            while (*p == ' ' || *p == '\t')
                ++p;
            int result = answer(*p);
            if (result >= 0)
                return result;
        }
    } else {
        for (;;) {
            CliEvent event = CLIGetEvent(-1);
            if (event.kind == CLI_EVENT_END_OF_INPUT || event.kind == CLI_EVENT_NOT_INTERACTIVE)
                break;
            if (event.kind != CLI_EVENT_CHAR)
                continue;
            if (strcmp(event.text, "\f") == 0 && cliState.redrawKey) {
                Put("\r");
                if (shownLines > 0)
                    CLIAction(CLI_ACTION_CURSOR_UP, shownLines);
                CLIAction(CLI_ACTION_ERASE_DISPLAY, 0);
                show();
                continue;
            }
            if (event.text[0] == '\0' || (event.text[1] != '\0' && event.text[0] != '\n'))
                continue;
            int result = answer(event.text[0] == '\n' ? 0 : event.text[0]);
            if (result >= 0)
                return result;
        }
    }
    CLIOut(0, 0, -1, -1, "\n");
    return 0;
}
