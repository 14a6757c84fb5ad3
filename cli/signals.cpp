// Signals of the console: a window-size change becomes a redraw key through a
// self-pipe that the key reader watches; Ctrl+C gives the terminal back and
// ends the process.
#include "cli_internal.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Written by the signal handler, read by the key reader; both ends are
// non-blocking so that neither side can hang on a full or empty pipe.
int resizePipe[2] = {-1, -1};

void WriteAll(const char *text)
{
    size_t length = strlen(text);
    while (length > 0) {
        ssize_t n = write(STDOUT_FILENO, text, length);
        if (n > 0) {
            text += n;
            length -= static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // EAGAIN included: never spin in a signal handler
        }
    }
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

// Only async-signal-safe calls: the state it reads was set up before the
// handler was installed or is atomic.
void OnInterrupt(int)
{
    struct termios probe;
    if (cliState.consoleMode.load() == 'A' && tcgetattr(STDOUT_FILENO, &probe) == 0) {  // isatty is not signal-safe
        WriteAll("\033[0J");   // erase to the end of the screen
        WriteAll("\033[?25h"); // show the cursor
        tcdrain(STDOUT_FILENO);
    }
    if (cliState.savedAttributesValid) {
        tcsetattr(STDIN_FILENO, TCSANOW, &cliState.savedAttributes);
        fcntl(STDIN_FILENO, F_SETFL, cliState.savedFlags);
    }
    _exit(255);
}

}  // namespace

int cliResizeFd()
{
    return resizePipe[0];
}

int cliInstallSignalHandlers()
{
    if (resizePipe[0] < 0 && pipe2(resizePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        resizePipe[0] = resizePipe[1] = -1;
        return 0;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sa.sa_handler = OnResize;
    if (sigaction(SIGWINCH, &sa, nullptr) != 0)
        return 0;
    sa.sa_handler = OnInterrupt;
    sa.sa_flags = 0;
    if (sigaction(SIGINT, &sa, nullptr) != 0)
        return 0;
    return 1;
}
