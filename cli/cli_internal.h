// Inside the console framework: its single state record and the functions its
// modules share (name rules, registry lookups, terminal and signal set-up).
#pragma once

#include "cli.h"

#include <signal.h>
#include <termios.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

// The framework's one state record.
struct CliState {
    const char *title = nullptr;
    std::atomic<int32_t> consoleMode{'B'};  // 'A' or 'B'; read by the signal handler
    int32_t colour = 1;
    std::atomic<int32_t> active{0};  // the spinner stops when this drops
    int32_t interactive = 0;
    int32_t outputSuppressed = 0;
    const char *fill = " ";
    int32_t outputColumn = 0;  // display column of the cursor as output counts it
    int32_t leftMargin = 0;    // for the next output call

    // Registry.
    const char *commandCategory = nullptr;
    CliCommand *commandHead = nullptr;
    CliCommand *commandTail = nullptr;
    CliCommand *currentCommand = nullptr;  // CLIArg attaches here; null: global
    const char *argumentCategory = nullptr;
    CliArgument *globalHead = nullptr;
    CliArgument *globalTail = nullptr;
    CliArgument *lastArgument = nullptr;  // CLIAllowValue attaches here

    // Parse state of the last successful CLIParse.
    CliMatch *words = nullptr;
    int32_t argCount = 0;
    std::vector<SecretString> argVector;  // may hold passwords: wiped when freed
    CliMatch *selected = nullptr;

    // Terminal modes of standard input as found at start.
    struct termios savedAttributes {};
    int savedFlags = 0;
    int32_t savedAttributesValid = 0;
    // The modes the console has put in force (the raw mode, or echo off for
    // a masked line); a stopped process puts them back when it continues.
    // Written with the terminal signals blocked.
    struct termios appliedAttributes {};
    int appliedFlags = 0;
    std::atomic<int32_t> appliedValid{0};
    // The last form feed of CLIGetChar came from a window-size change or a
    // continued process (a redraw), not from Ctrl+L.
    int32_t redrawKey = 0;
    // Standard input has ended (or the terminal hung up); sticky, so that
    // callers that would ask again know that no answer can come.
    int32_t inputEnded = 0;

    // A prompt or question waits on the user's line: Ctrl+C ends that line
    // before the process exits. Read by the signal handler.
    std::atomic<int32_t> lineOpen{0};

    std::atomic<int32_t> spinners{0};  // spinner threads still running
    std::atomic<int32_t> outputError{0};  // errno of the first failed write to standard output

    // Steps the last parse took over its words and their meanings: what
    // keeps a long command line linear is checked by counting them.
    uint64_t parseWork = 0;

    // Output gathered instead of written while batching (a table rendered
    // without a terminal): written in large pieces, not one call per row.
    int32_t batching = 0;
    std::string batch;
};

extern CliState cliState;

// Gathers the output of Utf8PutS from here to the matching end, writing it
// whenever a large piece has gathered and at the end (nested pairs count).
// Nothing may wait for input in between.
void cliBeginOutputBatch();
void cliEndOutputBatch();

// Lifecycle building blocks.
// Frees the parse state and the registry, then sets every field to its
// initial value (colour on, mode 'B', not active, not interactive).
void cliResetState();
// Frees the parse state, every global argument and every command.
void cliFreeRegistry();
// Saves the terminal attributes and file-status flags of standard input,
// which mode 'B' restores; 0 when the attributes cannot be read (the flags
// are saved anyway).
int cliSaveTerminalModes();
// Installs the SIGWINCH handler (a window-size change reaches the key reader
// as a form feed through a self-pipe) and the handlers that give the
// terminal back (erase below, reset the attributes, show the cursor, restore
// the saved modes): SIGINT then exits with 255; SIGTERM, SIGHUP and SIGQUIT
// then take their default action (those of them that were ignored when the
// program started stay ignored). 1, or 0 when one of them could not be
// installed (the others are installed all the same).
int cliInstallSignalHandlers();
// Blocks those four signals, and the stop and continue signals, on the
// calling thread while the saved modes or the console mode change, and
// restores the mask given back.
void cliBlockTerminalSignals(sigset_t *previous);
void cliRestoreSignalMask(const sigset_t *previous);
// The built-in key diagnostic "inputtest": prints the bytes of every key
// event and the names of the key-table rows they match, until the end of
// input.
int cliInputTest();

// Marks the user's line as open for as long as a prompt or question reads it.
class CliOpenLine {
public:
    CliOpenLine() { cliState.lineOpen.store(1); }
    ~CliOpenLine() { cliState.lineOpen.store(0); }
    CliOpenLine(const CliOpenLine &) = delete;
    CliOpenLine &operator=(const CliOpenLine &) = delete;
};
// Read end of the window-size pipe, -1 before the handlers are installed.
int cliResizeFd();
// Puts terminal attributes (for standard input) and file-status flags in
// force and records them as the modes to restore after a stop; with null
// attributes only the flags change. 0 when the attributes could not be set.
int cliApplyTerminalModes(const struct termios *attributes, int flags, int when);
// Reads one line from standard input byte by byte (nothing beyond the line
// end is consumed) into a buffer of size bytes, without its "\n" or "\r\n".
// 1 for a line, 0 at the end of input with nothing read, -1 for a line that
// did not fit (consumed whole; the buffer is then empty).
int cliReadLine(char *buffer, size_t size);
// Clears the active flag and waits until every spinner thread has finished
// writing; the shut-down calls it before touching the terminal.
void cliStopSpinners();

// Name rules.
const char *cliNextRulePart(const char *position, int skipSpace);
// Score of word against rule (1 best ... 4; -1 no match). Word index 0 is the
// program name: it alone tries '@' forms. dependency, when given, receives
// the winning part's dependency text (empty when none).
int cliMatchRule(const char *word, int wordIndex, const char *rule, std::string *dependency);
// The rule's first part; with clean set without '(', ')', '!' and '*'.
std::string cliRuleToName(const char *rule, int clean);
// The text behind the ':' that begins the rule's placeholder part ("name"
// for "ho(stname) :name"), null when the rule has none.
const char *cliRulePlaceholder(const char *rule);
CliMatch *cliFind(const char *word, int wordIndex);
int cliVerifyMatch(CliMatch *match, CliMatch *words);
int cliReduceMatches(CliMatch **words);
CliMatch *cliNewMatch(int32_t score, std::string dependency, std::string displayName,
                      int32_t position, CliArgument *argument, CliCommand *command);
// Appends match to the end of the list at *head: as an alternative of the
// same word (asWord 0) or as the next word (asWord 1).
void cliAppendMatch(CliMatch **head, CliMatch *match, int asWord);
void cliFreeMatch(CliMatch *match);    // one match, not its chains
void cliFreeMatches(CliMatch *words);  // a word list with every alternative

// Registry lookups.
CliArgument *cliFindMatchArg(const char *name);
CliCommand *cliFindCmd(const char *name);
CliArgument *cliFindArg(CliCommand *command, const char *name);
int cliMatchNeedsValue(const CliMatch *match);
int cliMatchIsHelp(const CliMatch *match);
void cliFreeArg(CliArgument *argument);
void cliFreeCmd(CliCommand *command);
void cliFreeParsedState();

// Output.
int cliVerbosity();
int cliMsgV(int level, int letter, const char *format, va_list args) __attribute__((format(printf, 3, 0)));
