/*
 * Runs a child process on a pseudo-terminal and keeps two views of what it writes: the raw bytes
 * and a small grid model of the screen. Pump is the hub: it reads the master side, appends to
 * output_, passes the same bytes to TermScreen::Feed and, if queries are to be answered, returns
 * the model's replies to the child through Send. The waiting calls loop over Pump, and Send pumps
 * too while the terminal takes no input, so the two can call one another. Feed is a byte-wise
 * state machine whose state lives in members, so a sequence may be cut at a read boundary. A start
 * call has to come first; status_ stays negative until the child is reaped.
 */
#include "pty_harness.h"

#include "utf8strings.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace testutil {

// ---------------------------------------------------------------------------
// TermScreen

TermScreen::TermScreen(int cols, int rows) : cols_(std::max(1, cols)), rows_(std::max(1, rows))
{
    // Both sizes are at least 1 here, so the cursor's starting cell (0, 0) exists even when 0 or a
    // negative size is asked for.
    cells_.assign(rows_, std::vector<std::string>(cols_, " "));
}

// Keeps the top left part of the picture: rows are cut or added at the bottom, columns at the
// right, and text is not wrapped anew.
void TermScreen::Resize(int cols, int rows)
{
    cols_ = std::max(1, cols);
    rows_ = std::max(1, rows);
    cells_.resize(rows_);
    // Rows just added are empty vectors, so this loop also fills them with blanks and must run
    // after the row count has changed.
    for (auto &line : cells_)
        line.resize(cols_, " ");
    // Print indexes cells_ with the cursor unchecked. Shrinking from 20 to 10 rows with the cursor
    // in row 15 moves it to row 9.
    row_ = std::min(row_, rows_ - 1);
    col_ = std::min(col_, cols_ - 1);
    wrapPending_ = false;
}

std::string TermScreen::Row(int row) const
{
    if (row < 0 || row >= rows_)
        return "";
    std::string text;
    // The right half of a wide character is "", so the character appears once, and positions in
    // the text can differ from screen columns.
    for (const std::string &cell : cells_[row])
        text += cell;
    // Spaces the program printed look the same as blank cells, so they are trimmed as well; a row
    // of spaces gives npos and thus "".
    size_t end = text.find_last_not_of(' ');
    return end == std::string::npos ? "" : text.substr(0, end + 1);
}

std::vector<std::string> TermScreen::Rows() const
{
    std::vector<std::string> rows;
    for (int r = 0; r < rows_; ++r)
        rows.push_back(Row(r));
    return rows;
}

std::string TermScreen::Text() const
{
    std::vector<std::string> rows = Rows();
    // Stops at the first row from the bottom with text. Empty rows above it stay, so line i of the
    // result is still screen row i.
    while (!rows.empty() && rows.back().empty())
        rows.pop_back();
    std::string text;
    for (size_t i = 0; i < rows.size(); ++i)
        text += (i ? "\n" : "") + rows[i];
    return text;
}

void TermScreen::EraseCells(int row, int from, int to)
{
    if (row < 0 || row >= rows_)
        return;
    // Clamping lets callers pass col_ + 1 or cols_ as the exclusive end without checks; a reversed
    // range erases nothing.
    from = std::clamp(from, 0, cols_);
    to = std::clamp(to, 0, cols_);
    for (int c = from; c < to; ++c)
        cells_[row][c] = " ";
}

// Moves down without touching the column. In the last row the top row is dropped and a blank one
// appended, so the number of rows and the cursor row stay as they were.
void TermScreen::LineFeed()
{
    if (row_ + 1 < rows_) {
        ++row_;
        return;
    }
    cells_.erase(cells_.begin());
    cells_.emplace_back(cols_, " ");
}

void TermScreen::Print(const std::string &ch, int width)
{
    if (width <= 0) {
        // A combining mark joins the character before the cursor.
        int c = wrapPending_ ? col_ : col_ - 1;
        // With a wrap pending the cursor still stands on the character just printed, hence col_
        // itself. After a wide character the cell is its empty right half, which still puts the
        // mark behind the character in Row(). At column 0 there is nothing to join and the mark is
        // dropped.
        if (c >= 0 && c < cols_)
            cells_[row_][c] += ch;
        return;
    }
    // A wide character does not fit in the last column: at column 9 of 10, 9 + 2 > 10, so it goes
    // to the next line. At column 0 without a pending wrap a new line would give no more room, so
    // it is printed in place; this happens on a one-column screen.
    if (wrapPending_ || col_ + width > cols_) {
        if (wrapPending_ || col_ > 0) {
            col_ = 0;
            LineFeed();
            ++wraps_;
        }
        wrapPending_ = false;
    }
    cells_[row_][col_] = ch;
    if (width == 2 && col_ + 1 < cols_)
        cells_[row_][col_ + 1] = "";
    col_ += width;
    // A full row does not wrap yet. Ten characters on a ten-column screen leave the cursor in
    // column 9 with the flag set, and wraps_ grows when an eleventh character follows directly.
    if (col_ >= cols_) {
        col_ = cols_ - 1;
        wrapPending_ = true;
    }
}

// Finds field i by skipping i semicolons, after removing a leading '?' or '>'. An absent or empty
// field gives the fallback: in "5;;7" field 0 is 5, field 1 the fallback and field 2 is 7. An
// explicit 0 is returned as 0, so callers clamp it where they need at least 1.
int TermScreen::Param(size_t i, int fallback) const
{
    std::string p = params_;
    if (!p.empty() && (p[0] == '?' || p[0] == '>'))
        p.erase(0, 1);
    size_t start = 0;
    for (size_t k = 0; k < i; ++k) {
        start = p.find(';', start);
        if (start == std::string::npos)
            return fallback;
        ++start;
    }
    size_t end = p.find(';', start);
    std::string field = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (field.empty())
        return fallback;
    return atoi(field.c_str());
}

void TermScreen::Csi(char final)
{
    const bool priv = !params_.empty() && params_[0] == '?';
    // The repeat count for moves and line operations: both an omitted count and 0 mean 1.
    const int n = std::max(1, Param(0, 1));
    switch (final) {
    case 'A':
        row_ = std::max(0, row_ - n);
        break;
    case 'B':
        row_ = std::min(rows_ - 1, row_ + n);
        break;
    case 'C':
        col_ = std::min(cols_ - 1, col_ + n);
        break;
    case 'D':
        col_ = std::max(0, col_ - n);
        break;
    case 'H':
    case 'f':
        // Parameters count from 1, the fields from 0. CSI H gives (0, 0), and CSI 999;999H lands
        // in the bottom right cell, a common way for programs to measure the screen.
        row_ = std::clamp(Param(0, 1), 1, rows_) - 1;
        col_ = std::clamp(Param(1, 1), 1, cols_) - 1;
        break;
    case 'G':
        col_ = std::clamp(Param(0, 1), 1, cols_) - 1;
        break;
    case 'd':
        row_ = std::clamp(Param(0, 1), 1, rows_) - 1;
        break;
    case 'J': {
        int mode = Param(0, 0);
        if (mode == 0) {
            EraseCells(row_, col_, cols_);
            for (int r = row_ + 1; r < rows_; ++r)
                EraseCells(r, 0, cols_);
        } else if (mode == 1) {
            for (int r = 0; r < row_; ++r)
                EraseCells(r, 0, cols_);
            // The cursor's own cell is erased too, hence col_ + 1 for the exclusive end.
            EraseCells(row_, 0, col_ + 1);
        } else {
            for (int r = 0; r < rows_; ++r)
                EraseCells(r, 0, cols_);
        }
        break;
    }
    case 'K': {
        int mode = Param(0, 0);
        if (mode == 0)
            EraseCells(row_, col_, cols_);
        else if (mode == 1)
            EraseCells(row_, 0, col_ + 1);
        else
            EraseCells(row_, 0, cols_);
        break;
    }
    case 'L':
        // Dropping the last row before inserting keeps the number of rows constant. With rows 0 to
        // 4 and the cursor in row 1, CSI 2 L leaves 0, blank, blank, 1, 2.
        for (int k = 0; k < n && row_ < rows_; ++k) {
            cells_.pop_back();
            cells_.insert(cells_.begin() + row_, std::vector<std::string>(cols_, " "));
        }
        break;
    case 'M':
        // The reverse of the insertion: with the same five rows, CSI 2 M leaves 0, 3, 4, blank,
        // blank.
        for (int k = 0; k < n && row_ < rows_; ++k) {
            cells_.erase(cells_.begin() + row_);
            cells_.emplace_back(cols_, " ");
        }
        break;
    case 's':
        savedRow_ = row_;
        savedCol_ = col_;
        break;
    case 'u':
        row_ = savedRow_;
        col_ = savedCol_;
        break;
    case 'h':
    case 'l':
        if (priv && Param(0, 0) == 25)
            cursorVisible_ = final == 'h';
        break;
    case 'n':
        if (!priv && Param(0, 0) == 6) {
            char buf[32];
            // The report counts from 1: a cursor at row 2, column 4 is answered with ESC [ 3;5R.
            // Feed hands the text to its caller.
            snprintf(buf, sizeof buf, "\033[%d;%dR", row_ + 1, col_ + 1);
            replies_ += buf;
        } else if (!priv && Param(0, 0) == 5) {
            replies_ += "\033[0n";
        }
        break;
    case 'c':
        // Queries with a '>' or '?' prefix are different requests and get no answer.
        if (params_.empty() || params_ == "0")
            replies_ += "\033[?1;2c";
        break;
    default:
        break;  // attributes and everything else
    }
    // A colour change right after the last column keeps the wrap pending, so the next character
    // still goes to the next line. Any other final byte cancels it, even one the switch ignores.
    if (final != 'm')
        wrapPending_ = false;
}

std::string TermScreen::Feed(std::string_view bytes)
{
    for (char raw : bytes) {
        unsigned char b = static_cast<unsigned char>(raw);
        switch (state_) {
        case State::Escape:
            // Ground is the default, so an unknown ESC sequence ends after this byte; the branches
            // below override it for longer ones.
            state_ = State::Ground;
            if (raw == '[') {
                params_.clear();
                state_ = State::Csi;
            } else if (raw == ']') {
                state_ = State::Osc;
            } else if (raw == '7') {
                savedRow_ = row_;
                savedCol_ = col_;
            } else if (raw == '8') {
                row_ = savedRow_;
                col_ = savedCol_;
                wrapPending_ = false;
            } else if (raw == '(' || raw == ')' || raw == '*' || raw == '+' || raw == '#') {
                // These take one more byte, as in ESC ( B. Without the skip state the 'B' would be
                // printed as text.
                state_ = State::EscapeSkip;
            } else if (raw == 'c') {
                *this = TermScreen(cols_, rows_);
            }
            continue;
        case State::EscapeSkip:
            state_ = State::Ground;
            continue;
        case State::Csi:
            // Digits, ';' and '?' lie below 0x40, so they are collected until a byte in this range
            // ends the sequence.
            if (b >= 0x40 && b <= 0x7e) {
                state_ = State::Ground;
                Csi(raw);
            } else if (b == 0x1b) {
                state_ = State::Escape;
            } else {
                params_ += raw;
                if (params_.size() > 64)  // not a sequence this model knows
                    state_ = State::Ground;
            }
            continue;
        case State::Osc:
            // The string, a window title for example, is discarded. It ends with BEL or with ESC
            // and a backslash; ESC followed by another byte leads back into the string.
            if (b == 0x07)
                state_ = State::Ground;
            else if (b == 0x1b)
                state_ = State::OscEscape;
            continue;
        case State::OscEscape:
            state_ = raw == '\\' ? State::Ground : State::Osc;
            continue;
        case State::Ground:
            break;
        }

        if (utf8Need_ > 0) {
            if ((b & 0xC0) == 0x80) {
                utf8_ += raw;
                if (--utf8Need_ == 0) {
                    int w = CodePointWidth(Utf8ToCP(reinterpret_cast<const unsigned char *>(utf8_.data()),
                                                    static_cast<int>(utf8_.size())));
                    Print(utf8_, w);
                }
                continue;
            }
            utf8Need_ = 0;  // a broken sequence: drop it and handle this byte afresh
        }
        // C0, C1 and bytes above F4 never start valid UTF-8. The lead byte tells how many bytes
        // follow: E2 in E2 82 AC sets 2, and the character is printed after AC.
        if (b >= 0xC2 && b <= 0xF4) {
            utf8_.assign(1, raw);
            utf8Need_ = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
            continue;
        }
        switch (b) {
        case 0x1b:
            state_ = State::Escape;
            break;
        case '\r':
            col_ = 0;
            wrapPending_ = false;
            break;
        case '\n':
        case '\v':
        case '\f':
            // The column stays as it is. The return to column 0 is a '\r' of its own, which the
            // terminal driver adds while output processing is on.
            LineFeed();
            wrapPending_ = false;
            break;
        case '\b':
            if (col_ > 0)
                --col_;
            wrapPending_ = false;
            break;
        case '\t':
            // Tab stops stand at multiples of 8: column 3 goes to 8 and 8 to 16, or to 9 on a
            // ten-column screen.
            col_ = std::min(cols_ - 1, (col_ / 8 + 1) * 8);
            wrapPending_ = false;
            break;
        default:
            if (b >= 0x20 && b < 0x7f)
                Print(std::string(1, raw), 1);
            break;  // other controls and stray bytes show nothing
        }
    }
    std::string replies;
    // Emptying replies_ here makes sure an answer is returned once.
    replies.swap(replies_);
    return replies;
}

// ---------------------------------------------------------------------------
// PtyHarness

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, since poll takes a negative timeout as "wait forever". Less than one millisecond
// counts as 0.
int MsLeft(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

// options_ is declared before screen_ and so is initialised first; the screen must take its size
// from options_, as the parameter has been moved from.
PtyHarness::PtyHarness(PtyOptions options) : options_(std::move(options)), screen_(options_.cols, options_.rows) {}

PtyHarness::~PtyHarness()
{
    // A status of 0 or more means Wait has reaped the child; its pid may by then belong to another
    // process and must not be killed.
    if (pid_ > 0 && status_ < 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0)
        close(master_);
}

void PtyHarness::StartChild(const std::function<void()> &child)
{
    if (pid_ > 0)
        throw std::runtime_error("PtyHarness: already started");
    // Text still buffered at the fork would exist in both processes, and the child would write it
    // a second time, onto the terminal.
    fflush(stdout);
    fflush(stderr);
    struct winsize ws {};
    ws.ws_col = static_cast<unsigned short>(options_.cols);
    ws.ws_row = static_cast<unsigned short>(options_.rows);
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0)
        throw std::runtime_error(std::string("forkpty: ") + strerror(errno));
    if (pid == 0) {
        for (const std::string &e : options_.env) {
            // Splits at the first '=', so "A=b=c" sets A to "b=c" and "A=" sets an empty value.
            // This runs after the fork and leaves the test's own environment alone.
            size_t eq = e.find('=');
            if (eq == std::string::npos)
                unsetenv(e.c_str());
            else
                setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        child();
        _exit(127);
    }
    pid_ = pid;
    master_ = master;
    // Programs the test starts later must not inherit the master: a copy held there would keep the
    // terminal from hanging up when this one is closed.
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    // Pump reads until EAGAIN and Send pumps when a write would block; both need a descriptor that
    // does not block.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

void PtyHarness::Start(const std::function<int()> &fn)
{
    StartChild([&fn] {
        int rc = fn();
        // _exit does not flush stdio, so buffered output would be lost without these calls.
        fflush(stdout);
        fflush(stderr);
        _exit(rc & 0xff);
    });
}

// argv needs at least the program name. The pointers refer to its strings, which stay valid
// because the child runs inside this call.
void PtyHarness::StartProgram(const std::vector<std::string> &argv)
{
    StartChild([&argv] {
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached when execvp fails. The message lands in the test's Output(), and status 127 is
        // what a shell gives for a command not found.
        fprintf(stderr, "execvp %s: %s\n", args[0], strerror(errno));
        _exit(127);
    });
}

void PtyHarness::Send(std::string_view bytes)
{
    // One deadline covers the whole call; partial writes do not extend it.
    auto deadline = Clock::now() + std::chrono::milliseconds(kPtyWaitMs);
    while (!bytes.empty()) {
        ssize_t n = write(master_, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (Clock::now() > deadline)
                throw std::runtime_error("PtyHarness: the child does not read its input");
            Pump(10);  // the child may be blocked writing to us
        } else {
            throw std::runtime_error(std::string("PtyHarness: write: ") + strerror(errno));
        }
    }
}

void PtyHarness::Resize(int cols, int rows)
{
    Pump(0);  // apply what was drawn at the old size first
    struct winsize ws {};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    if (ioctl(master_, TIOCSWINSZ, &ws) != 0)
        throw std::runtime_error("PtyHarness: TIOCSWINSZ failed");
    // The model follows once the kernel has accepted the size. What the child redraws after
    // SIGWINCH is read by a later Pump and so meets the new size.
    screen_.Resize(cols, rows);
}

void PtyHarness::CloseMaster()
{
    // Output not read before the close would be lost. Afterwards master_ is -1, which turns Pump
    // into a no-op.
    Pump(0);
    if (master_ >= 0)
        close(master_);
    master_ = -1;
}

// The timeout covers the wait for the first bytes; after that it reads on until nothing is left,
// so one call may take in many writes.
void PtyHarness::Pump(int timeoutMs)
{
    if (master_ < 0)
        return;
    struct pollfd pfd = {master_, POLLIN, 0};
    int rc;
    do
        rc = poll(&pfd, 1, timeoutMs);
    while (rc < 0 && errno == EINTR);
    if (rc <= 0)
        return;
    char buf[4096];
    for (;;) {
        ssize_t n = read(master_, buf, sizeof buf);
        if (n > 0) {
            output_.append(buf, static_cast<size_t>(n));
            std::string replies = screen_.Feed(std::string_view(buf, static_cast<size_t>(n)));
            if (options_.answerQueries && !replies.empty())
                Send(replies);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return;  // EAGAIN: all read; EIO: the slave side is closed
    }
}

bool PtyHarness::WaitFor(const std::function<bool()> &done, int timeoutMs)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Checked before the time, so a timeout of 0 still tests the condition once.
        if (done())
            return true;
        int left = MsLeft(deadline);
        if (left == 0)
            return false;
        // Slices of at most 50 ms let done() be asked again even if it depends on something other
        // than output.
        Pump(std::min(left, 50));
        if (master_ < 0 && !done())
            return false;
    }
}

// Searches everything since the start, so text that came earlier matches at once; a second
// occurrence is not waited for.
bool PtyHarness::WaitForOutput(std::string_view text, int timeoutMs)
{
    return WaitFor([&] { return output_.find(text) != std::string::npos; }, timeoutMs);
}

// Sees the screen as it stands between pumps: text already erased or scrolled away is missed, and
// text broken across two rows does not match unless it contains the line feed.
bool PtyHarness::WaitForScreen(std::string_view text, int timeoutMs)
{
    return WaitFor([&] { return screen_.Text().find(text) != std::string::npos; }, timeoutMs);
}

int PtyHarness::Wait(int timeoutMs)
{
    if (pid_ <= 0)
        return -1;
    if (status_ >= 0)
        return status_;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int wstatus = 0;
        // Does not block, so the loop can go on pumping: a child stuck writing to a full terminal
        // would otherwise not get to its exit.
        pid_t r = waitpid(pid_, &wstatus, WNOHANG);
        if (r == pid_) {
            Pump(0);  // what the child wrote last
            if (WIFEXITED(wstatus))
                status_ = WEXITSTATUS(wstatus);
            else if (WIFSIGNALED(wstatus))
                status_ = 128 + WTERMSIG(wstatus);
            else
                status_ = 255;
            return status_;
        }
        if (MsLeft(deadline) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            // This call returns -1, but the stored 137 shows that the child is reaped: later calls
            // return it, and the destructor sends no second kill.
            status_ = 128 + SIGKILL;
            return -1;
        }
        // Pump doubles as the pause between checks. With the master closed it returns at once, so
        // the sleep keeps the loop from spinning.
        if (master_ >= 0)
            Pump(20);
        else
            usleep(20 * 1000);
    }
}

struct termios PtyHarness::Attributes() const
{
    struct termios t {};
    // Needs an open master, so the modes have to be read before CloseMaster.
    if (master_ < 0 || tcgetattr(master_, &t) != 0)
        throw std::runtime_error("PtyHarness: tcgetattr on the master failed");
    return t;
}

}  // namespace testutil
