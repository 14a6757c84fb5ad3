// Terminal modes, ANSI actions, cursor position and key events.
#include "cli_internal.h"

#include "utf8strings.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The octal escape takes three digits at most, so a digit that follows in the next literal stays a
// character of its own: ESC "7" is byte 27 and then '7'.
#define ESC "\033"

// The key sequences of the common xterm and VT forms, in matching order.
const CliInputRule cliInputRules[] = {
    {"delete", "\177", {'B', ""}, 0},
    {"delete", "\b", {'B', ""}, 0},
    {"enter", "\r", {'c', "\n"}, 0},
    {"enter", "\n", {'c', "\n"}, 0},
    {"escape", ESC, {27, ""}, 0},
    {"escape", ESC ESC, {27, ""}, 0},
    {"pause", "\032", {'P', ""}, 0},
    {"up", ESC "[A", {'u', ""}, 0},
    {"down", ESC "[B", {'d', ""}, 0},
    {"right", ESC "[C", {'r', ""}, 0},
    {"left", ESC "[D", {'l', ""}, 0},
    {"home", ESC "[H", {'H', ""}, 0},
    {"end", ESC "[F", {'E', ""}, 0},
    {"up", ESC "A", {'u', ""}, 0},
    {"down", ESC "B", {'d', ""}, 0},
    {"right", ESC "C", {'r', ""}, 0},
    {"left", ESC "D", {'l', ""}, 0},
    {"home", ESC "H", {'H', ""}, 0},
    {"end", ESC "F", {'E', ""}, 0},
    {"A-up", ESC ESC "[A", {'u', "<A>"}, 0},
    {"A-down", ESC ESC "[B", {'d', "<A>"}, 0},
    {"A-right", ESC ESC "[C", {'r', "<A>"}, 0},
    {"A-left", ESC ESC "[D", {'l', "<A>"}, 0},
    {"A-home", ESC ESC "[H", {'H', "<A>"}, 0},
    {"A-end", ESC ESC "[F", {'E', "<A>"}, 0},
    {"C-up", ESC "[1;5A", {'u', "<C>"}, 0},
    {"C-down", ESC "[1;5B", {'d', "<C>"}, 0},
    {"C-right", ESC "[1;5C", {'r', "<C>"}, 0},
    {"C-left", ESC "[1;5D", {'l', "<C>"}, 0},
    {"C-home", ESC "[1;5H", {'H', "<C>"}, 0},
    {"C-end", ESC "[1;5F", {'E', "<C>"}, 0},
    {"S-up", ESC "[1;2A", {'u', "<S>"}, 0},
    {"S-down", ESC "[1;2B", {'d', "<S>"}, 0},
    {"S-right", ESC "[1;2C", {'r', "<S>"}, 0},
    {"S-left", ESC "[1;2D", {'l', "<S>"}, 0},
    {"S-home", ESC "[1;2H", {'H', "<S>"}, 0},
    {"S-end", ESC "[1;2F", {'E', "<S>"}, 0},
    {"F1", ESC "OP", {'f', "1"}, 0},
    {"F2", ESC "OQ", {'f', "2"}, 0},
    {"F3", ESC "OR", {'f', "3"}, 0},
    {"F4", ESC "OS", {'f', "4"}, 0},
    {"F0", ESC "[10~", {'f', "0"}, 0},
    {"F1", ESC "[11~", {'f', "1"}, 0},
    {"F2", ESC "[12~", {'f', "2"}, 0},
    {"F3", ESC "[13~", {'f', "3"}, 0},
    {"F4", ESC "[14~", {'f', "4"}, 0},
    {"F5", ESC "[15~", {'f', "5"}, 0},
    {"F6", ESC "[17~", {'f', "6"}, 0},
    {"F7", ESC "[18~", {'f', "7"}, 0},
    {"F8", ESC "[19~", {'f', "8"}, 0},
    {"F9", ESC "[20~", {'f', "9"}, 0},
    {"F10", ESC "[21~", {'f', "10"}, 0},
    {"F11", ESC "[23~", {'f', "11"}, 0},
    {"F12", ESC "[24~", {'f', "12"}, 0},
    {"F13", ESC "[25~", {'f', "13"}, 0},
    {"F14", ESC "[26~", {'f', "14"}, 0},
    {"F15", ESC "[28~", {'f', "15"}, 0},
    {"F16", ESC "[29~", {'f', "16"}, 0},
    {"F17", ESC "[31~", {'f', "17"}, 0},
    {"F18", ESC "[32~", {'f', "18"}, 0},
    {"F19", ESC "[33~", {'f', "19"}, 0},
    {"F20", ESC "[34~", {'f', "20"}, 0},
    {"home", ESC "[1~", {'H', ""}, 0},
    {"inert", ESC "[2~", {'I', ""}, 0},
    {"del", ESC "[3~", {'B', ""}, 0},
    {"end", ESC "[4~", {'E', ""}, 0},
    {"pgup", ESC "[5~", {'U', ""}, 0},
    {"pgdown", ESC "[6~", {'D', ""}, 0},
    {"home", ESC "[7~", {'H', ""}, 0},
    {"end", ESC "[8~", {'E', ""}, 0},
    {"C-del", ESC "[3;5~", {'B', "<C>"}, 0},
    {"C-pgup", ESC "[5;5~", {'U', "<C>"}, 0},
    {"C-pgdown", ESC "[6;5~", {'D', "<C>"}, 0},
    {"S-pgup", ESC "[5;2~", {'U', "<S>"}, 0},
    {"S-pgdown", ESC "[6;2~", {'D', "<S>"}, 0},
    {"deviceattrs", ESC "[?", {-4, ""}, 'c'},
    {nullptr, nullptr, {0, ""}, 0},
};

namespace {

// Each action: the text before its number, whether it takes one, the text after.
struct Action {
    const char *head;
    bool number;
    // Written only when the action takes a number; CLIAction sends head alone for the others, so
    // their whole sequence has to stand in head.
    const char *tail;
};
// CLIAction indexes this table with the action number, so a row's position is its meaning. Moving
// or inserting a row needs the same change in the action constants.
const Action kActions[] = {
    {ESC "[", true, "K"}, {ESC "[", true, "J"}, {ESC "[0m", false, ""}, {ESC "[0;", true, "m"},
    {ESC "[", true, "A"}, {ESC "[", true, "C"}, {ESC "[", true, "B"}, {ESC "[", true, "D"},
    {ESC "[", true, "L"}, {ESC "[", true, "M"}, {ESC "[1m", false, ""}, {ESC "[7m", false, ""},
    {ESC "[4m", false, ""}, {ESC "[22m", false, ""}, {ESC "[?25h", false, ""}, {ESC "[?25l", false, ""},
    {ESC "7", false, ""}, {ESC "8", false, ""}, {ESC "[6n", false, ""}, {ESC "[0c", false, ""},
};
constexpr int kActionCount = sizeof kActions / sizeof kActions[0];

// Puts back what cliSaveTerminalModes read. TCSANOW keeps input typed ahead, where the switch to
// mode 'A' discards it with TCSAFLUSH.
void RestoreSavedModes()
{
    if (!cliState.savedAttributesValid) {
        cliState.appliedValid = 0;
        return;  // never write attributes that were not read from this terminal
    }
    cliApplyTerminalModes(&cliState.savedAttributes, cliState.savedFlags, TCSANOW);
}

// Records the modes now in force as those to put back after a stop.
void RecordAppliedModes()
{
    // The record spans several fields. The signals are held off while it is written, so that a
    // handler cannot meet new attributes beside old flags.
    sigset_t previous;
    cliBlockTerminalSignals(&previous);
    struct termios now;
    int flags = fcntl(STDIN_FILENO, F_GETFL);
    // Reads the modes back instead of keeping the requested ones, because tcsetattr reports
    // success when only some of the changes took effect. Both reads must succeed for the record to
    // count.
    if (tcgetattr(STDIN_FILENO, &now) == 0 && flags >= 0) {
        cliState.appliedAttributes = now;
        cliState.appliedFlags = flags;
        cliState.appliedValid = 1;
    } else {
        cliState.appliedValid = 0;
    }
    cliRestoreSignalMask(&previous);
}

// Waits until standard input or the window-size pipe is readable, at most
// timeoutMs (-1: no limit). 1 input, 2 resize, 0 time-out.
int WaitForInput(int timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    // Fixed once, so that signals cannot stretch the wait. With 5000 ms and a signal after 2000,
    // the next poll gets about 3000. For zero or a negative time-out the deadline is not used.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        // poll skips an entry whose descriptor is negative, so without a resize pipe this still
        // waits for input alone.
        struct pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {cliResizeFd(), POLLIN, 0}};
        int wait = timeoutMs;
        if (timeoutMs > 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
        int rc = poll(fds, 2, wait);
        if (rc < 0 && errno == EINTR)
            continue;  // a signal: wait for the rest of the time (a resize shows on the pipe)
        // A poll error other than an interruption is reported like a time-out.
        if (rc <= 0)
            return 0;
        // Checked before the input, so a resize wins when both are ready; the typed bytes stay
        // unread for the next call.
        if (fds[1].revents & POLLIN)
            return 2;
        // Any event counts, not just POLLIN: a hang-up must reach ReadByte, which turns it into
        // the end of input instead of a time-out.
        if (fds[0].revents)
            return 1;
        return 0;
    }
}

// Empties the window-size pipe; any number of signals is one redraw.
void DrainResizePipe()
{
    char buf[64];
    // Stops at the first read that brings nothing. The pipe must be non-blocking, or the read
    // after the last byte would hang.
    while (read(cliResizeFd(), buf, sizeof buf) > 0) {
    }
}

// One byte of standard input: 1, 0 when none is there, CLI_INPUT_END.
int ReadByte(unsigned char *byte)
{
    for (;;) {
        ssize_t n = read(STDIN_FILENO, byte, 1);
        if (n == 1)
            return 1;
        if (n == 0)
            return CLI_INPUT_END;
        if (errno == EINTR)
            continue;
        // This result depends on the O_NONBLOCK flag that mode 'A' sets; on a blocking descriptor
        // read would wait here instead.
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        return CLI_INPUT_END;  // EIO: the terminal hung up; anything else cannot recover either
    }
}

// A null text gives an empty one. A text longer than the event's field is cut to fit and still
// ends in a zero.
CliEvent MakeEvent(int32_t kind, const char *text)
{
    CliEvent e{kind, {0}};
    if (text)
        snprintf(e.text, sizeof e.text, "%s", text);
    return e;
}

CliEvent RowEvent(const CliInputRule *row)
{
    // For a reply of variable length the row matches only its start. After ESC "[?" a reply such
    // as "1;2c" is read up to and including the 'c', so that it does not show up as typed
    // characters. The zero time-out ends the loop when nothing more is ready.
    if (row->discardUntil) {
        char c[6];
        while (CLIGetChar(0, c) > 0 && c[0] != row->discardUntil) {
        }
    }
    return row->event;
}

}  // namespace

// To be called before mode 'A' is set, as both the switch and the way back start from these
// attributes. The result speaks of the attributes alone: unreadable flags are stored as 0.
int cliSaveTerminalModes()
{
    cliState.savedAttributesValid = tcgetattr(STDIN_FILENO, &cliState.savedAttributes) == 0 ? 1 : 0;
    if (!cliState.savedAttributesValid)
        cliState.savedAttributes = {};
    int flags = fcntl(STDIN_FILENO, F_GETFL);
    cliState.savedFlags = flags < 0 ? 0 : flags;
    return cliState.savedAttributesValid;
}

int CLISetConsoleMode(int mode)
{
    if (mode != 'A' && mode != 'B')
        return 0;
    // The variable counts when it is present, even with an empty value. Clearing interactive also
    // makes CLIGetChar and CLIGetEvent return without reading.
    if (mode == 'A' && getenv("NO_ANSI")) {
        cliState.interactive = 0;
        mode = 'B';
    }
    if (mode == 'B') {
        RestoreSavedModes();
        cliState.consoleMode = 'B';
        return 1;
    }
    // Starts from the saved attributes, not the current ones, so repeated calls give the same
    // modes. Signal keys keep working, since only ECHO and ICANON are cleared.
    struct termios t = cliState.savedAttributes;
    if (cliState.savedAttributesValid && (t.c_lflag & ECHO)) {
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &t) != 0)
            CLIWarn(0, "Could not turn off echo; passwords may be printed in clear text");
    }
    // t still has ECHO cleared, so this second call sets both changes and does not turn echo back
    // on.
    if (cliState.savedAttributesValid && (t.c_lflag & ICANON)) {
        t.c_lflag &= ~static_cast<tcflag_t>(ICANON);
        if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &t) != 0)
            CLIWarn(0, "Could not turn off line buffering");
    }
    // The flag belongs to the open file description, which other processes such as the shell may
    // share; that is why the saved flags have to be put back.
    int flags = fcntl(STDIN_FILENO, F_GETFL);
    if (flags < 0 || fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK) != 0)
        CLIWarn(0, "Could not set input to non-blocking; some features will not function");
    if (cliState.savedAttributesValid)
        RecordAppliedModes();
    cliState.consoleMode = 'A';
    return 1;
}

// Sets the modes and records them in one step under blocked signals. Null attributes change only
// the descriptor flags. The flags are set even when the attributes fail, and the result tells of
// the attributes alone.
int cliApplyTerminalModes(const struct termios *attributes, int flags, int when)
{
    sigset_t previous;
    cliBlockTerminalSignals(&previous);
    int ok = 1;
    if (attributes) {
        cliState.appliedAttributes = *attributes;
        cliState.appliedValid = 1;
        ok = tcsetattr(STDIN_FILENO, when, attributes) == 0 ? 1 : 0;
    }
    cliState.appliedFlags = flags;
    fcntl(STDIN_FILENO, F_SETFL, flags);
    cliRestoreSignalMask(&previous);
    return ok;
}

int CLIGetConsoleMode()
{
    return cliState.consoleMode.load();
}

int CLIAction(int number, int n)
{
    // A colour with colour off applies and writes nothing, in either mode.
    if (number == CLI_ACTION_COLOUR && !cliState.colour)
        return 1;
    if (cliState.consoleMode.load() != 'A' || number < 0 || number >= kActionCount)
        return 0;
    // With output redirected nothing is written, yet the result is 1: the action counts as
    // accepted.
    if (isatty(STDOUT_FILENO)) {
        const Action &a = kActions[number];
        // The longest case is a head of 4 bytes, an int of 11 characters, a tail of 1 and the
        // zero, 17 in all. The row {ESC "[", true, "A"} with n 3 gives ESC "[3A".
        char buf[25];
        if (a.number)
            snprintf(buf, sizeof buf, "%s%d%s", a.head, n, a.tail);
        else
            snprintf(buf, sizeof buf, "%s", a.head);
        Utf8PutS(buf, -1);
    }
    return 1;
}

int CLISetCursorPos(int column, int row)
{
    if (!isatty(STDOUT_FILENO))
        return 0;
    char buf[32];
    // The sequence takes the row first: column 10, row 3 becomes ESC "[3;10H".
    snprintf(buf, sizeof buf, ESC "[%d;%dH", row, column);
    Utf8PutS(buf, -1);
    return 1;
}

int CLIGetCursorPos(int *column, int *row)
{
    // The outputs start at -1 and keep it when no usable answer comes. The result is 1 even then,
    // so callers must look at the values.
    if (column)
        *column = -1;
    if (row)
        *row = -1;
    // Outside mode 'A' the reply could be echoed and held back until a line end.
    if (cliState.consoleMode.load() != 'A')
        return 0;
    CLIAction(CLI_ACTION_ASK_CURSOR, 0);
    CLIFlush();
    char answer[16] = {0};
    size_t stored = 0;
    // The reply ESC "[12;40R" is stored as "12;40", from which atoi takes row 12 and, after the
    // semicolon, column 40. Each character may take up to 60 seconds; 15 characters leave room for
    // the zero.
    while (stored < 15) {
        char c[6];
        if (CLIGetChar(60, c) <= 0)
            break;
        if (c[0] == '\033' || c[0] == '[')
            continue;
        if (c[0] == 'R')
            break;
        for (size_t k = 0; c[k] && stored < 15; ++k)
            answer[stored++] = c[k];
    }
    char *semicolon = strchr(answer, ';');
    if (row && stored > 0)
        *row = atoi(answer);
    if (column && semicolon)
        *column = atoi(semicolon + 1);
    return 1;
}

void CLIFlush()
{
    tcdrain(STDOUT_FILENO);
}

// Returns the number of bytes stored, 0 when there is nothing to deliver, or CLI_INPUT_END. The
// text is emptied first, so it is a valid string on every return.
int CLIGetChar(int seconds, char text[6])
{
    text[0] = '\0';
    // Lets a caller tell the '\f' made for a resize from one that was typed.
    cliState.redrawKey = 0;
    if (!cliState.interactive)
        return 0;
    // A negative time is a long limit, 99999 seconds or nearly 28 hours, not an endless wait.
    if (seconds < 0)
        seconds = 99999;
    // A poll waits at most INT_MAX milliseconds (about 24 days).
    int ready = WaitForInput(seconds > INT_MAX / 1000 ? INT_MAX : seconds * 1000);
    if (ready == 2) {
        DrainResizePipe();
        cliState.redrawKey = 1;
        text[0] = '\f';  // the redraw key
        text[1] = '\0';
        return 1;
    }
    if (ready == 0)
        return 0;
    unsigned char first = 0;
    int rc = ReadByte(&first);
    if (rc != 1)
        return rc;
    // A zero byte would look like an empty text to callers, and 0xFF never occurs in UTF-8.
    if (first == 0 || first == 0xFF)
        return 0;
    int length = Utf8CPSize(first);
    // At most five bytes fit beside the closing zero in text; any other length is read as a single
    // byte.
    if (length < 1 || length > 5)
        length = 1;
    text[0] = static_cast<char>(first);
    int got = 1;
    while (got < length) {
        // The rest of a character arrives with its first byte; do not hang
        // on a stray lead byte.
        struct pollfd pfd = {STDIN_FILENO, POLLIN, 0};
        int rc2;
        do
            rc2 = poll(&pfd, 1, 100);
        while (rc2 < 0 && errno == EINTR);
        if (rc2 <= 0)
            break;
        unsigned char b = 0;
        if (ReadByte(&b) != 1)
            break;
        text[got++] = static_cast<char>(b);
    }
    text[got] = '\0';
    return got;
}

// Collects characters until the table settles them. Only the first one waits; the rest must be
// ready already, which is how a lone escape key is told from the start of a sequence.
CliEvent CLIGetEvent(int seconds)
{
    if (!cliState.interactive)
        return MakeEvent(CLI_EVENT_NOT_INTERACTIVE, nullptr);
    char buffer[25] = {0};
    size_t length = 0;
    const CliInputRule *exact = nullptr;
    bool first = true;
    for (;;) {
        char c[6];
        int rc = CLIGetChar(first ? seconds : 0, c);
        first = false;
        if (rc <= 0) {
            // After a lone ESC many rows are still possible and "escape" is exact, so the event is
            // returned once no further byte is ready.
            if (exact)
                return RowEvent(exact);
            if (length == 0)
                return MakeEvent(rc == CLI_INPUT_END ? CLI_EVENT_END_OF_INPUT : CLI_EVENT_TIMEOUT, nullptr);
            return MakeEvent(CLI_EVENT_INCOMPLETE, nullptr);
        }
        size_t n = strlen(c);
        if (length + n >= sizeof buffer)
            return MakeEvent(CLI_EVENT_CHAR, c);
        memcpy(buffer + length, c, n + 1);
        length += n;
        int candidates = 0;
        // Reset each round, so that exact stands for the whole buffer and not for a shorter
        // prefix.
        exact = nullptr;
        for (const CliInputRule *row = cliInputRules; row->bytes; ++row) {
            // A row shorter than the buffer fails here on its closing zero, so the index below
            // stays inside the row's text.
            if (strncmp(row->bytes, buffer, length) == 0) {
                ++candidates;
                if (row->bytes[length] == '\0')
                    exact = row;
            }
        }
        if (candidates == 0)
            return MakeEvent(CLI_EVENT_CHAR, c);  // the bytes before it are dropped
        if (candidates == 1 && exact)
            return RowEvent(exact);
    }
}
