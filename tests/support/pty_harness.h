// A pseudo-terminal harness for tests of terminal behaviour.
//
// PtyHarness starts a function (forked) or a program in a child process whose
// controlling terminal, standard input, output and error are the slave side
// of a pseudo-terminal of fixed size. The test feeds keys with Send(), pumps
// the child's output into Output() (raw bytes) and into Screen(), a minimal
// terminal model, and waits for the child's exit status. The model answers
// the cursor-position query (ESC [ 6 n) and the device-attributes query
// (ESC [ c) the way a terminal would, so code that asks works unchanged.
//
// Typical use:
//
//     testutil::PtyHarness pty({.cols = 40, .rows = 10});
//     pty.Start([] {
//         ... code under test; write diagnostics to stderr ...
//         return 0;  // the child's exit status
//     });
//     ASSERT_TRUE(pty.WaitForOutput("ready"));
//     pty.Send("\033[A");
//     EXPECT_EQ(pty.Wait(), 0) << pty.Output();
//     EXPECT_EQ(pty.Screen().Row(0), "...");
//
// The child of Start() is a fork of the test process: it must not use
// GoogleTest assertions (they would be reported in the child and lost). Let it
// check with plain code, print what went wrong to stderr (it lands in
// Output()) and return a non-zero status. The child ends with _exit(), so no
// destructors or atexit handlers of the test process run twice.
//
// Timeouts are generous on purpose (a loaded CI machine): every wait takes
// its limit in milliseconds and returns false (or -1) instead of hanging.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace testutil {

// A minimal terminal screen. It applies printable UTF-8 text (wide characters
// take two cells, widths as the client library measures them), carriage
// return, line feed (with scrolling), backspace, tab, and the escape
// sequences the console framework writes: cursor up/down/right/left (CSI A B
// C D), cursor position (CSI H, f, G, d), erase in display and in line (CSI J,
// K with 0, 1, 2), insert and delete lines (CSI L, M), save and restore the
// cursor (ESC 7, ESC 8, CSI s, CSI u), show and hide the cursor (CSI ?25h/l).
// Attributes and colours (CSI m) and anything else are ignored. Writing past
// the last column wraps at the next character, as xterm does.
class TermScreen {
public:
    TermScreen(int cols, int rows);

    // Applies output bytes (sequences may be split across calls) and returns
    // what the terminal answers to queries found in them.
    std::string Feed(std::string_view bytes);
    void Resize(int cols, int rows);

    // One row as text, without trailing blanks; "" outside the screen.
    std::string Row(int row) const;
    std::vector<std::string> Rows() const;
    // All rows joined by line feeds, trailing empty rows left out.
    std::string Text() const;
    int CursorRow() const { return row_; }      // 0-based
    int CursorColumn() const { return col_; }   // 0-based
    bool CursorVisible() const { return cursorVisible_; }
    int Columns() const { return cols_; }
    int Lines() const { return rows_; }
    // Times text ran past the last column and went on at the next line: a
    // program that fits its lines to the terminal causes none.
    int Wraps() const { return wraps_; }

private:
    void Print(const std::string &ch, int width);
    void LineFeed();
    void Csi(char final);
    void EraseCells(int row, int from, int to);  // [from, to)
    int Param(size_t i, int fallback) const;

    int cols_, rows_;
    std::vector<std::vector<std::string>> cells_;  // " " blank, "" the right half of a wide character
    int row_ = 0, col_ = 0;
    int savedRow_ = 0, savedCol_ = 0;
    bool wrapPending_ = false;
    int wraps_ = 0;
    bool cursorVisible_ = true;

    enum class State { Ground, Escape, EscapeSkip, Csi, Osc, OscEscape };
    State state_ = State::Ground;
    std::string params_;  // CSI parameter and intermediate bytes
    std::string utf8_;    // a character being collected
    int utf8Need_ = 0;
    std::string replies_;
};

// The default limit of every wait: far above what a passing test needs, so
// that a loaded CI machine (or a sanitizer build) never trips it; a wait
// returns as soon as its condition holds.
inline constexpr int kPtyWaitMs = 30000;

struct PtyOptions {
    int cols = 80;
    int rows = 24;
    // Answer ESC [ 6 n and ESC [ c from the screen model.
    bool answerQueries = true;
    // Environment changes in the child: "NAME=value" sets, "NAME" unsets.
    std::vector<std::string> env;
};

class PtyHarness {
public:
    explicit PtyHarness(PtyOptions options = {});
    ~PtyHarness();  // kills (SIGKILL) and reaps a child that still runs
    PtyHarness(const PtyHarness &) = delete;
    PtyHarness &operator=(const PtyHarness &) = delete;

    // Runs fn in a forked child on the terminal; its result is the exit status.
    // Throws std::runtime_error when the pseudo-terminal cannot be made.
    void Start(const std::function<int()> &fn);
    // Runs a program (argv[0] is looked up in PATH) on the terminal.
    void StartProgram(const std::vector<std::string> &argv);

    // Writes bytes to the terminal as if typed (all of them, or throws).
    void Send(std::string_view bytes);
    // Changes the terminal size; the kernel sends SIGWINCH to the child.
    void Resize(int cols, int rows);
    // Closes the master side: the child's terminal hangs up (reads fail with
    // EIO, and the child gets SIGHUP unless it ignores it).
    void CloseMaster();

    // Reads what the child wrote, waiting up to timeoutMs for the first bytes.
    void Pump(int timeoutMs = 0);
    // Pumps until done() is true; false after timeoutMs.
    bool WaitFor(const std::function<bool()> &done, int timeoutMs = kPtyWaitMs);
    bool WaitForOutput(std::string_view text, int timeoutMs = kPtyWaitMs);  // in the raw output
    bool WaitForScreen(std::string_view text, int timeoutMs = kPtyWaitMs);  // anywhere on the screen
    // Waits for the child to end, pumping its output: the exit status, 128 +
    // the signal number when a signal ended it, or -1 after timeoutMs (the
    // child is then killed).
    int Wait(int timeoutMs = kPtyWaitMs);

    const std::string &Output() const { return output_; }
    const TermScreen &Screen() const { return screen_; }
    // The terminal's modes as the child left them (read on the master side).
    struct termios Attributes() const;
    int Master() const { return master_; }
    pid_t Pid() const { return pid_; }

private:
    void StartChild(const std::function<void()> &child);

    PtyOptions options_;
    TermScreen screen_;
    std::string output_;
    int master_ = -1;
    pid_t pid_ = -1;
    int status_ = -1;  // exit status once reaped
};

}  // namespace testutil
