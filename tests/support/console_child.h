// Console framework tests that run code in a pseudo-terminal child: the
// start-up a command sees there, and checks that report from the child
// (GoogleTest assertions do not work in a forked child).
#pragma once

#include "cli_internal.h"

#include <cstdio>

namespace testutil {

// What the framework's start-up does before a command runs, on the calling
// process's terminal: modes saved, signal handlers installed, interactive,
// raw console mode 'A', and the cursor hidden unless asked otherwise.
inline void StartTestConsole(bool hideCursor = true)
{
    cliResetState();
    cliSaveTerminalModes();
    cliInstallSignalHandlers();
    cliState.interactive = 1;
    cliState.active = 1;
    CLISetConsoleMode('A');
    if (hideCursor)
        CLIAction(CLI_ACTION_HIDE_CURSOR, 0);
}

}  // namespace testutil

// In a child function: a failed check is written to standard error (which
// the harness collects with the output) and ends the child with status 1.
#define CHILD_CHECK(cond)                                                          \
    do {                                                                           \
        if (!(cond)) {                                                             \
            fprintf(stderr, "\r\nCHECK FAILED line %d: %s\r\n", __LINE__, #cond); \
            return 1;                                                              \
        }                                                                          \
    } while (0)
