// Console output: wrapped, padded text with a left margin; prefixed, coloured
// messages; control characters from outside made visible; the busy spinner.
#include "cli_internal.h"
#include "fileio.h"

#include "sysutil.h"
#include "utf8strings.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

namespace {

// A message letter that has no row in the table below is printed by cliMsgV without prefix, colour
// or margin.
struct MessageKind {
    int letter;
    const char *prefix;
    int colour;
};

constexpr MessageKind kMessageKinds[] = {
    {'D', "DEBUG:", 97}, {'E', "ERROR:", 91}, {'I', "INFO:", 94},
    {'N', "NOTICE:", 94}, {'S', "SUCCESS:", 32}, {'W', "WARNING:", 93},
};

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Only printable ASCII and layout characters: the common case needs no copy.
bool PlainText(const char *text)
{
    // The bytes are compared as unsigned, so every byte of a multi-byte character counts as not
    // plain and sends the text through CLIVisibleText.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p)
        if ((*p < 0x20 && *p != '\t' && *p != '\n' && *p != '\r') || *p >= 0x7f)
            return false;
    return true;
}

// Length of the valid UTF-8 sequence of two or more bytes at i, 0 when the
// bytes there are not one (stray, overlong, surrogate or cut short).
size_t SequenceLength(std::string_view s, size_t i)
{
    // Positions past the end read as 0, which is no continuation byte, so a sequence cut short by
    // the end of the text fails the tests below without bounds checks of its own.
    auto at = [&](size_t k) -> unsigned { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
    auto cont = [&](size_t k) { return (at(k) & 0xC0u) == 0x80u; };
    unsigned c = at(i);
    // C0 and C1 are left out because they could only begin overlong forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF)
        return cont(i + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        // The second byte carries the special cases: after E0 it starts at A0 (less would be
        // overlong), and after ED it ends at 9F, so that ED A0 80, the surrogate D800, gives 0.
        unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        return (at(i + 1) >= lo && at(i + 1) <= hi && cont(i + 2)) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        // F0 90 begins at U+10000, the first code point that needs four bytes, and F4 8F ends at
        // U+10FFFF, the last one there is.
        unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        return (at(i + 1) >= lo && at(i + 1) <= hi && cont(i + 2) && cont(i + 3)) ? 4 : 0;
    }
    return 0;
}

// The digits are a minimum: with 4, the value 0x9B gives 009B, while a code point above FFFF takes
// as many digits as it needs.
void AppendHex(std::string &out, const char *lead, unsigned value, int digits)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%s%0*X", lead, digits, value);
    out += buf;
}

int PutFill()
{
    // A fill text of no width would never advance the column.
    return std::max(1, Utf8PutS(cliState.fill ? cliState.fill : " ", -1));
}

// Redraws about every 100 ms until one of two flags ends it: the handle's stop, set by
// CLIClearBusy for this spinner, or the active flag, which ends all of them.
void SpinnerThread(void *argument)
{
    auto *busy = static_cast<CliBusy *>(argument);
    static const char frames[] = "-\\|/";
    int frame = 0;
    while (cliState.active.load() && !busy->stop.load()) {
        CLIAction(CLI_ACTION_ERASE_LINE, 0);
        CLIAction(CLI_ACTION_BOLD, 0);
        CLIOutF(0, 0, 0, 1, "\r%.*s", 1, frames + frame);
        frame = (frame + 1) % 4;
        CLIAction(CLI_ACTION_RESET, 0);
        // One line that never reaches the last column: the text is cut
        // at the width (never wrapped, which would leave lines behind).
        if (const char *text = busy->text.load())
            CLIOutF(0, 0, ConsoleWidth() - 1, 0, " %s", text);
        CLIFlush();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    CLIOut(0, 0, 0, 1, "\r");
    CLIAction(CLI_ACTION_ERASE_LINE, 0);
    // Counted down only after the last write, because the shut-down waits for the spinners to
    // finish before it touches the terminal and the shared state.
    cliState.spinners.fetch_sub(1);
    busy->running.store(0);  // last touch: the owner frees the handle once it sees this
}

}  // namespace

std::string CLIVisibleText(std::string_view text, int flags)
{
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        unsigned c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            bool layout = c == '\t' || c == '\n' || c == '\r';
            if ((c >= 0x20 && c != 0x7f) || (layout && (flags & CLI_VISIBLE_KEEP_LAYOUT))) {
                out += static_cast<char>(c);
            } else {
                out += '^';
                // Caret notation: 0x1B + 0x40 is 0x5B, the character '['. 7F would leave the ASCII
                // range that way and has its own sign.
                out += c == 0x7f ? '?' : static_cast<char>(c + 0x40);
            }
            ++i;
            continue;
        }
        size_t n = SequenceLength(text, i);
        if (n == 0) {
            // Only the one bad byte is consumed, so what follows is examined afresh: C3 41 becomes
            // \xC3 and then a normal A.
            AppendHex(out, "\\x", c, 2);
            ++i;
            continue;
        }
        const uint32_t cp = Utf8ToCP(reinterpret_cast<const unsigned char *>(text.data() + i), static_cast<int>(n));
        if ((cp >= 0x80 && cp < 0xA0) || IsHiddenFormatCodePoint(cp))
            AppendHex(out, "\\u", cp, 4);
        else
            out.append(text.substr(i, n));
        i += n;
    }
    return out;
}

namespace {

// A batch is written once it holds this much.
constexpr size_t kBatchWrite = 64 << 10;

// Writes to standard output, which shares the terminal's non-blocking flag
// in mode 'A'. Lost output (a full disk, a closed descriptor) is not success:
// the first reason is kept for the end of the program.
void WriteOut(const char *p, size_t length)
{
    if (!WriteAll(STDOUT_FILENO, {p, length})) {
        int expected = 0;
        // The exchange succeeds only while the value is still 0, so later failures leave the first
        // errno in place, also when a spinner thread and the main thread both write.
        cliState.outputError.compare_exchange_strong(expected, errno);
    }
}

void WriteBatch()
{
    WriteOut(cliState.batch.data(), cliState.batch.size());
    // Cleared even after a failed write: lost bytes are recorded in outputError, not tried again.
    cliState.batch.clear();
}

}  // namespace

void cliBeginOutputBatch()
{
    ++cliState.batching;
}

void cliEndOutputBatch()
{
    // Only the outermost end writes: after two begins the first end takes the count from 2 to 1
    // and does nothing more. An end without a begin is ignored.
    if (cliState.batching > 0 && --cliState.batching == 0) {
        WriteBatch();
        // Swapping with an empty string gives the memory back, which clear() need not do.
        std::string().swap(cliState.batch);
    }
}

void CLIPutBytes(std::string_view bytes)
{
    if (cliState.outputSuppressed)
        return;
    if (cliState.batching) {
        try {
            cliState.batch.append(bytes);
            if (cliState.batch.size() >= kBatchWrite)
                WriteBatch();
            return;
        } catch (const std::bad_alloc &) {
            // An append that throws leaves the batch as it was, so writing it first keeps the
            // output in order.
            WriteBatch();  // what gathered goes first, then these bytes directly
        }
    }
    WriteOut(bytes.data(), bytes.size());
}

// Writes at most count bytes, or up to the terminator when count is negative, and returns their
// display width. The width is returned even when output is suppressed or batched, so the callers'
// column counts stay right. Nothing is escaped here; CLIOut does that before it calls.
int Utf8PutS(const char *text, long count)
{
    if (!text)
        return 0;
    const size_t length = count >= 0 ? strnlen(text, static_cast<size_t>(count)) : strlen(text);
    const int width = Utf8DisplayLen(text, static_cast<long>(length));
    CLIPutBytes({text, length});
    return width;
}

int CLIOutputError()
{
    return cliState.outputError.load();
}

namespace {

// Asks the terminal first, then COLUMNS or LINES, then falls back to 1024 columns or 100 rows.
// Nothing is cached, so a changed window size shows at the next call.
int TerminalSize(bool columns)
{
    struct winsize ws {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0) {
        int v = columns ? ws.ws_col : ws.ws_row;
        if (v > 0)
            return v;  // a pseudo-terminal nobody sized reports 0: use the fallbacks
    }
    if (const char *env = getenv(columns ? "COLUMNS" : "LINES")) {
        errno = 0;
        char *end = nullptr;
        long v = strtol(env, &end, 10);
        if (errno == 0 && end != env && v > 0 && v <= 100000)
            return static_cast<int>(v);
    }
    return columns ? 1024 : 100;
}

}  // namespace

int ConsoleWidth()
{
    return TerminalSize(true);
}

int ConsoleHeight()
{
    return TerminalSize(false);
}

void CLISetMargin(int margin)
{
    // Good for one CLIOut call: it sets the margin back to 0 on each way out, even when the level
    // suppresses the text.
    cliState.leftMargin = margin;
}

void CLISetOutputEnabled(int enabled)
{
    cliState.outputSuppressed = enabled ? 0 : 1;
}

int cliVerbosity()
{
    return CLIGetI("verbose", 0);
}

// Writes text in chunks cut at blanks and returns the number of line breaks written. Width 0 means
// the rest of the console and a negative width no wrapping. A positive pad fills behind each
// chunk, a negative one before it. With maxLines 0 only one chunk is written and the rest is
// dropped; a negative maxLines sets no limit.
int CLIOut(int level, int pad, int width, int maxLines, const char *text)
{
    if (cliVerbosity() < level) {
        cliState.leftMargin = 0;
        return 0;
    }
    const int margin = cliState.leftMargin;
    if (width == 0)
        width = ConsoleWidth() - margin;
    if (maxLines == 0)
        cliState.outputColumn = 0;
    if (!text)
        text = "";
    if (text[0] == '\r')
        cliState.outputColumn = 0;
    // Declared out here because text may point into it until the function returns.
    std::string visible;
    if (!PlainText(text)) {
        visible = CLIVisibleText(text, CLI_VISIBLE_KEEP_LAYOUT);
        text = visible.c_str();
    }

    int lines = 0;
    const char *segment = text;
    while (*segment && (maxLines < 0 || lines <= maxLines)) {
        const char *newline = strchr(segment, '\n');
        const char *segmentEnd = newline ? newline : segment + strlen(segment);
        const char *pos = segment;
        // The body runs once even for an empty segment, which is how consecutive newlines produce
        // their blank lines.
        do {
            // Cut the next chunk.
            const int startColumn = std::max(margin, cliState.outputColumn);
            const char *p = pos;
            const char *lastBlank = nullptr;
            bool stopped = false;
            int column = startColumn;
            // Earlier output already went past the right edge: the chunk stays empty, and the code
            // below breaks the line and starts again at the margin (unless maxLines is 0).
            if (width > 0 && startColumn > margin + width) {
                stopped = true;
            } else {
                while (p < segmentEnd) {
                    int bytes = 0;
                    int w = Utf8CPDisplayLen(p, &bytes);
                    // At least one byte is taken and never one beyond the segment, so the scan
                    // always advances and cannot step over the newline.
                    if (bytes <= 0 || p + bytes > segmentEnd)
                        bytes = 1;
                    if (width > 0 && column + w > margin + width) {
                        stopped = true;
                        break;
                    }
                    if (IsBlank(*p))
                        lastBlank = p;
                    column += w;
                    p += bytes;
                }
            }
            const char *chunkEnd = p;
            const char *next = p;
            if (stopped) {
                // With width 10 and margin 0, "hello world" stops at the 'd', the eleventh column.
                // The last blank is at 5, so "hello" is written and the next chunk starts at
                // "world", the blank between them dropped. Without a usable blank the word is
                // broken where the width ends.
                const char *cut = nullptr;
                if (p < segmentEnd && IsBlank(*p) && p > pos)
                    cut = p;  // the character that does not fit is a blank
                else if (lastBlank && lastBlank > pos)
                    cut = lastBlank;
                if (cut) {
                    chunkEnd = next = cut;
                    while (next < segmentEnd && IsBlank(*next))
                        ++next;
                } else if (p == pos && startColumn == margin && pos < segmentEnd) {
                    int bytes = 0;
                    Utf8CPDisplayLen(pos, &bytes);
                    if (bytes <= 0 || pos + bytes > segmentEnd)
                        bytes = 1;
                    // Without this a two-column character in a one-column width would give empty
                    // chunks forever.
                    chunkEnd = next = pos + bytes;  // at the margin a chunk takes at least one character
                }
            }

            // Write it. An empty chunk that ends the line needs no margin:
            // blank lines carry no trailing blanks.
            const long chunkBytes = chunkEnd - pos;
            // With maxLines 0 a cut chunk does not end its line, since no break follows it unless
            // the segment had a newline of its own.
            const bool lineEnds = newline || (maxLines != 0 && next < segmentEnd);
            if (chunkBytes > 0 || pad != 0 || !lineEnds)
                while (cliState.outputColumn < margin)
                    cliState.outputColumn += PutFill();
            int written = 0;
            if (pad < 0) {
                // Right alignment: a chunk of 3 columns with pad -5 gets two one-column fills
                // before it. The fills count in written and so in the output column.
                int chunkWidth = Utf8DisplayLen(pos, chunkBytes);
                while (chunkWidth + written < -pad)
                    written += PutFill();
            }
            if (chunkBytes > 0)
                written += Utf8PutS(pos, chunkBytes);
            if (pad > 0)
                while (written < pad)
                    written += PutFill();

            const bool more = next < segmentEnd;
            // Single-chunk mode: what was cut off is dropped, but the segment's own newline is
            // still written. Text behind that newline is not.
            if (maxLines == 0) {
                if (newline) {
                    Utf8PutS("\n", 1);
                    cliState.outputColumn = 0;
                    ++lines;
                } else {
                    cliState.outputColumn += written;
                }
                cliState.leftMargin = 0;
                return lines;
            }
            if (more || newline) {
                Utf8PutS("\n", 1);
                cliState.outputColumn = 0;
                ++lines;
            } else {
                cliState.outputColumn += written;
            }
            pos = next;
        } while (pos < segmentEnd && (maxLines < 0 || lines <= maxLines));
        if (!newline)
            break;
        segment = newline + 1;
    }
    cliState.leftMargin = 0;
    return lines;
}

int CLIOutF(int level, int pad, int width, int maxLines, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    char *text = nullptr;
    int rc = vasprintf(&text, format, args);
    va_end(args);
    if (rc < 0) {
        // CLIOut is not reached here, so the margin has to be used up by hand or it would shift
        // the next output.
        cliState.leftMargin = 0;
        return 0;
    }
    std::unique_ptr<char, decltype(&FreeSystemBlock)> owned(text, FreeSystemBlock);
    return CLIOut(level, pad, width, maxLines, text);
}

// Returns 1 when the message was written, 0 when the level is above the verbosity or the
// formatting failed.
int cliMsgV(int level, int letter, const char *format, va_list args)
{
    if (cliVerbosity() < level)
        return 0;
    if (!format)
        format = "";
    // The format decides, not the finished text: a format without a line break gets one added,
    // even if an argument ends in a newline.
    const bool lineBreak = strpbrk(format, "\n\r") != nullptr;
    char *raw = nullptr;
    if (vasprintf(&raw, format, args) < 0)
        return 0;
    std::unique_ptr<char, decltype(&FreeSystemBlock)> owned(raw, FreeSystemBlock);

    CLIAction(CLI_ACTION_ERASE_LINE, 0);
    cliState.outputColumn = 0;
    const MessageKind *kind = nullptr;
    for (const MessageKind &k : kMessageKinds)
        if (k.letter == letter)
            kind = &k;
    const char *text = raw;
    if (kind) {
        size_t prefixLength = strlen(kind->prefix);
        CLIAction(CLI_ACTION_COLOUR, kind->colour);
        CLIOut(0, 0, 0, -1, kind->prefix);
        // A message that already begins with the prefix, in any case, loses its own copy so that
        // the prefix is not shown twice.
        if (strncasecmp(text, kind->prefix, prefixLength) == 0) {
            text += prefixLength;
            while (IsBlank(*text))
                ++text;
        }
        // "ERROR:" takes 6 columns and the margin becomes 7: the first line gets one fill behind
        // the prefix, and wrapped lines align under the text.
        CLISetMargin(static_cast<int>(prefixLength) + 1);
    }
    std::string body = text;
    if (!lineBreak)
        body += '\n';
    CLIOut(0, 0, 0, -1, body.c_str());
    if (kind)
        CLIAction(CLI_ACTION_RESET, 0);
    return 1;
}

#define CLI_MESSAGE_FUNCTION(name, letter)                  \
    int name(int level, const char *format, ...)            \
    {                                                       \
        va_list args;                                       \
        va_start(args, format);                             \
        int rc = cliMsgV(level, letter, format, args);      \
        va_end(args);                                       \
        return rc;                                          \
    }

CLI_MESSAGE_FUNCTION(CLIError, 'E')
CLI_MESSAGE_FUNCTION(CLIWarn, 'W')
CLI_MESSAGE_FUNCTION(CLIInfo, 'I')
CLI_MESSAGE_FUNCTION(CLINotice, 'N')
CLI_MESSAGE_FUNCTION(CLISuccess, 'S')

int CLIMsg(int level, int letter, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int rc = cliMsgV(level, letter, format, args);
    va_end(args);
    return rc;
}

// Null when not interactive, out of memory or without a thread; CLIClearBusy accepts that null.
// The text is not copied and must outlive the spinner that shows it.
CliBusy *CLISetBusy(const char *text)
{
    if (!cliState.interactive)
        return nullptr;
    std::unique_ptr<CliBusy> busy;
    try {
        busy = std::make_unique<CliBusy>();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    busy->text.store(text);
    // Counted before the thread starts, because the thread may end and count itself down at once;
    // a failed start takes the count back.
    cliState.spinners.fetch_add(1);
    if (Thread(SpinnerThread, busy.get()) != 0) {
        cliState.spinners.fetch_sub(1);
        return nullptr;
    }
    // The caller now owns the handle and gives it back through CLIClearBusy.
    return busy.release();
}

void CLIClearBusy(CliBusy **handle)
{
    if (!handle || !*handle)
        return;
    CliBusy *busy = *handle;
    busy->stop.store(1);
    // The thread still reads the handle until it clears running, so freeing it before that would
    // leave the thread with a dangling pointer.
    while (busy->running.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::unique_ptr<CliBusy> owned(busy);
    *handle = nullptr;
}
