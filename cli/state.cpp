// The framework's single state record.
#include "cli_internal.h"

#include <chrono>
#include <thread>

// Defines the shared record and the calls that empty it: a reset frees the registered arguments
// and commands first, then puts the remaining settings back to fixed defaults, while waiting for
// spinners is a separate call.
CliState cliState;

void cliFreeRegistry()
{
    cliFreeParsedState();
    for (CliArgument *a = cliState.globalHead; a;) {
        // The link is read before the node is freed, since it can't be read afterwards.
        CliArgument *next = a->next;
        cliFreeArg(a);
        a = next;
    }
    for (CliCommand *c = cliState.commandHead; c;) {
        CliCommand *next = c->next;
        cliFreeCmd(c);
        c = next;
    }
    // Clears the pointers into the freed lists, so a second call finds both empty.
    cliState.globalHead = cliState.globalTail = nullptr;
    cliState.commandHead = cliState.commandTail = nullptr;
    cliState.currentCommand = nullptr;
    cliState.lastArgument = nullptr;
    cliState.commandCategory = nullptr;
    cliState.argumentCategory = nullptr;
}

void cliResetState()
{
    cliFreeRegistry();
    cliState.title = nullptr;
    cliState.consoleMode = 'B';
    cliState.colour = 1;
    cliState.active = 0;
    cliState.interactive = 0;
    cliState.outputSuppressed = 0;
    cliState.fill = " ";
    cliState.outputColumn = 0;
    cliState.leftMargin = 0;
    cliState.savedAttributes = {};
    cliState.savedFlags = 0;
    cliState.savedAttributesValid = 0;
    cliState.appliedAttributes = {};
    cliState.appliedFlags = 0;
    cliState.appliedValid = 0;
    cliState.redrawKey = 0;
    cliState.inputEnded = 0;
    cliState.outputError = 0;
    cliState.batching = 0;
    // Swapping with an empty temporary also gives up the buffer's capacity, which clear() may
    // keep.
    std::string().swap(cliState.batch);
}

void cliStopSpinners()
{
    cliState.active = 0;
    // Polls every 10 ms with no timeout, so it returns only once the count has dropped to zero.
    while (cliState.spinners.load() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

int CLIIsInteractive()
{
    return cliState.interactive;
}

int CLIInputEnded()
{
    return cliState.inputEnded;
}
