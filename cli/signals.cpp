// Signals of the console: a window-size change becomes a redraw key through a
// self-pipe that the key reader watches; Ctrl+C, termination, hang-up and
// quit give the terminal back before the process ends; Ctrl+Z gives it back
// before the process stops, and continuing puts the console's modes back and
// asks for a redraw.
#include "cli_internal.h"
#include "fileio.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

// The signals after which the terminal must not stay in the raw mode.
constexpr int kTerminalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Stopping and continuing; blocked with the others while modes change.
constexpr int kStopSignals[] = {SIGTSTP, SIGCONT};

// Written by the signal handler, read by the key reader; both ends are
// non-blocking so that neither side can hang on a full or empty pipe.
int resizePipe[2] = {-1, -1};

// The program's cleanup before the process ends; read inside the handlers.
std::atomic<CliSignalCleanup> signalCleanup{nullptr};
static_assert(std::atomic<CliSignalCleanup>::is_always_lock_free, "read inside signal handlers");

void RunSignalCleanup()
{
    if (CliSignalCleanup cleanup = signalCleanup.load())
        cleanup();
}

void OnResize(int)
{
    int saved = errno;
    if (resizePipe[1] >= 0) {
        char byte = '\f';
        (void)!write(resizePipe[1], &byte, 1);  // a full pipe already holds a redraw
    }
    errno = saved;
}

// Gives the terminal back: erase below the cursor, reset the attributes,
// show the cursor and restore the saved modes. Only async-signal-safe calls;
// the state it reads was set up before the handlers were installed or is
// atomic, and the start-up and shut-down block these signals while they
// change it.
void RestoreTerminal(bool drain)
{
    struct termios probe;
    if (cliState.consoleMode.load() == 'A' && tcgetattr(STDOUT_FILENO, &probe) == 0) {  // isatty is not signal-safe
        // Never waits on a full terminal: a signal handler must not hang.
        // A spinner's line is erased whole: the shell's prompt follows there.
        if (cliState.spinners.load() > 0)
            WriteAll(STDOUT_FILENO, "\r", WRITE_ALL_NO_WAIT);
        WriteAll(STDOUT_FILENO, "\033[0J", WRITE_ALL_NO_WAIT);   // erase to the end of the screen
        WriteAll(STDOUT_FILENO, "\033[0m", WRITE_ALL_NO_WAIT);   // colours and attributes off
        WriteAll(STDOUT_FILENO, "\033[?25h", WRITE_ALL_NO_WAIT); // show the cursor
        if (drain)
            tcdrain(STDOUT_FILENO);
    }
    if (cliState.savedAttributesValid) {
        tcsetattr(STDIN_FILENO, TCSANOW, &cliState.savedAttributes);
        fcntl(STDIN_FILENO, F_SETFL, cliState.savedFlags);
    }
}

// Ctrl+C: the terminal back, exit status 255. At a prompt the user's line
// is ended first, so that what follows (the shell's prompt) starts on a
// line of its own.
void OnInterrupt(int)
{
    cliState.active.store(0);  // a spinner draws no further frame
    RunSignalCleanup();
    struct termios probe;
    if (cliState.lineOpen.load() && tcgetattr(STDOUT_FILENO, &probe) == 0)  // isatty is not signal-safe
        WriteAll(STDOUT_FILENO, "\r\n", WRITE_ALL_NO_WAIT);
    RestoreTerminal(true);
    _exit(255);
}

// Termination, hang-up and quit: the terminal back, then the signal's own
// default action, so that the parent sees how the process ended. The
// handler was installed to reset itself on entry.
void OnTerminate(int sig)
{
    cliState.active.store(0);  // a spinner draws no further frame
    RunSignalCleanup();
    // After a hang-up nobody reads the output: never wait for it to drain.
    RestoreTerminal(sig != SIGHUP);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    raise(sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    _exit(128 + sig);  // not reached: the default action ends the process
}

// Only the foreground process group may change the terminal's modes; a
// background process that tried would be stopped again.
bool InForeground()
{
    pid_t group = tcgetpgrp(STDIN_FILENO);
    return group != -1 && group == getpgrp();
}

void RequestRedraw()
{
    if (resizePipe[1] >= 0) {
        char byte = '\f';
        (void)!write(resizePipe[1], &byte, 1);
    }
}

// The console's modes back in force, and a redraw for the key reader; only
// in the foreground (a job continued in the background gets both when it is
// brought back; a terminal that hung up gets neither).
void PutModesBack()
{
    if (!InForeground())
        return;
    if (cliState.appliedValid.load()) {
        tcsetattr(STDIN_FILENO, TCSANOW, &cliState.appliedAttributes);
        fcntl(STDIN_FILENO, F_SETFL, cliState.appliedFlags);
    }
    RequestRedraw();
}

// Ctrl+Z: the terminal back (echo on, no raw mode), then the default stop.
// Execution resumes here when the process is continued.
void OnStop(int sig)
{
    int saved = errno;
    if (InForeground())
        RestoreTerminal(true);
    struct sigaction dfl, mine;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, &mine);
    sigset_t set, previous;
    sigemptyset(&set);
    sigaddset(&set, sig);
    raise(sig);  // pending: this handler blocks it
    sigprocmask(SIG_UNBLOCK, &set, &previous);  // the process stops here
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    sigaction(sig, &mine, nullptr);
    // Also when no stop happened (the kernel drops it for an orphaned group).
    PutModesBack();
    errno = saved;
}

// Continued (after Ctrl+Z and 'fg', or any stop): the shell has put its own
// modes in force meanwhile, so a prompt would echo.
void OnContinue(int)
{
    int saved = errno;
    PutModesBack();
    errno = saved;
}

}  // namespace

void CLISetSignalCleanup(CliSignalCleanup cleanup)
{
    signalCleanup.store(cleanup);
}

int cliResizeFd()
{
    return resizePipe[0];
}

int cliInstallSignalHandlers()
{
    // Each handler on its own: without a pipe window-size changes go
    // unnoticed, but the terminal must still be given back.
    bool ok = true;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    if (resizePipe[0] < 0 && pipe2(resizePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        resizePipe[0] = resizePipe[1] = -1;
        ok = false;
    } else {
        sa.sa_flags = SA_RESTART;
        sa.sa_handler = OnResize;
        ok = sigaction(SIGWINCH, &sa, nullptr) == 0 && ok;
    }
    // One restoring handler at a time: the others wait until it has ended the process.
    for (int sig : kTerminalSignals)
        sigaddset(&sa.sa_mask, sig);
    sa.sa_handler = OnInterrupt;
    sa.sa_flags = 0;
    ok = sigaction(SIGINT, &sa, nullptr) == 0 && ok;
    sa.sa_handler = OnTerminate;
    sa.sa_flags = SA_RESETHAND;
    for (int sig : kTerminalSignals) {
        if (sig == SIGINT)
            continue;
        // A signal ignored by whoever started us (nohup, a background job)
        // stays ignored.
        struct sigaction current;
        if (sigaction(sig, nullptr, &current) != 0) {
            ok = false;
            continue;
        }
        if (current.sa_handler == SIG_IGN)
            continue;
        ok = sigaction(sig, &sa, nullptr) == 0 && ok;
    }
    sa.sa_flags = SA_RESTART;
    for (int sig : kStopSignals)
        sigaddset(&sa.sa_mask, sig);
    sa.sa_handler = OnContinue;
    ok = sigaction(SIGCONT, &sa, nullptr) == 0 && ok;
    // A shell without job control starts us with Ctrl+Z ignored: keep it so.
    struct sigaction current;
    if (sigaction(SIGTSTP, nullptr, &current) != 0) {
        ok = false;
    } else if (current.sa_handler != SIG_IGN) {
        sa.sa_handler = OnStop;
        ok = sigaction(SIGTSTP, &sa, nullptr) == 0 && ok;
    }
    return ok ? 1 : 0;
}

void cliBlockTerminalSignals(sigset_t *previous)
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kTerminalSignals)
        sigaddset(&set, sig);
    for (int sig : kStopSignals)
        sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, previous);
}

void cliRestoreSignalMask(const sigset_t *previous)
{
    pthread_sigmask(SIG_SETMASK, previous, nullptr);
}
