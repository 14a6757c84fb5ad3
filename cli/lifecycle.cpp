// Start and end of the console framework, and the built-in key diagnostic.
#include "cli_internal.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Blocks the signals that restore the terminal while the saved modes and the
// console mode change, so that a handler never sees them half written.
class TerminalSignalsBlocked {
public:
    TerminalSignalsBlocked() { cliBlockTerminalSignals(&previous_); }
    ~TerminalSignalsBlocked() { cliRestoreSignalMask(&previous_); }
    TerminalSignalsBlocked(const TerminalSignalsBlocked &) = delete;
    TerminalSignalsBlocked &operator=(const TerminalSignalsBlocked &) = delete;

private:
    sigset_t previous_;
};

constexpr size_t kMaxEventBytes = 99;

void PrintKeyEvent(const std::string &bytes)
{
    std::string line = "Keyboard event: ";
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f) {
            line += static_cast<char>(c);
        } else {
            char octal[8];
            snprintf(octal, sizeof octal, "\\%03o", c);
            line += octal;
        }
    }
    for (const CliInputRule *row = cliInputRules; row->bytes; ++row)
        if (bytes == row->bytes) {
            line += "; ";
            line += row->name;
        }
    line += '\n';
    CLIOut(0, 0, -1, -1, line.c_str());
    CLIFlush();
}

}  // namespace

int CLIInit(const char *title)
{
    cliStopSpinners();  // a spinner of an earlier start must not outlive its state
    {
        TerminalSignalsBlocked blocked;
        cliResetState();
        cliState.title = title;
        cliState.colour = getenv("NO_COLOR") ? 0 : 1;
        cliInstallSignalHandlers();
        if (!cliSaveTerminalModes())
            CLIWarn(3, "Could not get terminal flags");
        if (isatty(STDIN_FILENO) && isatty(STDOUT_FILENO)) {
            cliState.interactive = 1;
            CLISetConsoleMode('A');  // falls back to 'B', not interactive, under NO_ANSI
        } else {
            cliState.interactive = 0;
            CLISetConsoleMode('B');
            if (getenv("LRX_CONFIG_FORCE_INTERACTIVE"))
                cliState.interactive = 1;
        }
    }
    if (!CLICmd(cliInputTest, "inputtest", nullptr, nullptr)) {
        CLIError(0, "Failed to register built in command handlers");
        CLIShutdown();
        return 0;
    }
    // The program's first CLIArg calls register global options.
    cliState.currentCommand = nullptr;
    cliState.lastArgument = nullptr;
    cliState.active = 1;
    CLIAction(CLI_ACTION_HIDE_CURSOR, 0);
    return 1;
}

int CLIShutdown()
{
    // The spinner reads the parse state (the verbosity) and the output
    // state: it must be gone before either is touched.
    cliStopSpinners();
    cliFreeParsedState();
    CLIAction(CLI_ACTION_RESET, 0);
    CLIAction(CLI_ACTION_SHOW_CURSOR, 0);
    CLIFlush();
    {
        TerminalSignalsBlocked blocked;
        CLISetConsoleMode('B');
    }
    cliFreeRegistry();
    return 1;
}

int cliInputTest()
{
    int column = -1, row = -1;
    CLIGetCursorPos(&column, &row);
    CLIOutF(0, 0, 0, -1, "Starting cursor position: %d,%d\n", column, row);
    CLIOut(0, 0, 0, -1, "Waiting for keyboard input:\n");
    CLIFlush();
    // Without interactive input nothing can ever be read: that is the end of input.
    bool ended = !CLIIsInteractive();
    while (!ended) {
        std::string bytes;
        char c[6];
        // Wait for the first byte of a key; the rest of its sequence is
        // already there when the first arrives.
        int rc = CLIGetChar(-1, c);
        while (rc > 0) {
            size_t n = strlen(c);
            if (bytes.size() + n <= kMaxEventBytes)
                bytes.append(c, n);
            rc = CLIGetChar(0, c);
        }
        if (rc == CLI_INPUT_END)
            ended = true;
        if (!bytes.empty())
            PrintKeyEvent(bytes);
    }
    return 0;
}
