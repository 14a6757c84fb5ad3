// What the commands that work on one server object or on files share: the
// label lookup with its completion from the object list, the file prompt
// with its completion from the directory being typed, and thin wrappers for
// opening files and testing for them.
#pragma once

#include "cli.h"
#include "dadara/hsmapi.h"

#include <cstdio>
#include <string>

// The object list that the last label lookup with a filter loaded, or null.
// The object such a lookup returns lives here until the next lookup with a
// filter replaces the list; ConfigRun frees it at the end of the run.
extern HsmObject *promptObjectList;

// Modes of the file prompt (bits of the byte its completion gets as data).
enum : unsigned char {
    PROMPT_FILE_FILES = 1,  // regular files may be chosen
    PROMPT_FILE_DIRS = 2,   // directories may be chosen
    PROMPT_FILE_EXIST = 4,  // the path must exist
};

// The object whose label is the text option `name`: the option's value, or
// what the user enters (asked when the option is missing, or when force is
// set on an interactive console, pre-filled with the value; the labels of
// the list are the completion candidates). objectClass: the class to accept
// (-1 any; 3: only private keys that may sign). Without a filter the object
// comes from the library's cache (never freed by the caller); with one from
// a new listing kept in promptObjectList (see there). Labels compare without
// regard to case; an object of a GPG environment is also found by the text
// inside the last pair of square brackets of its label. Null when the list
// cannot be loaded (the error is shown), no answer came or nothing matches.
// When several objects match, the first is taken after a warning that says
// how many did; with kind ("certificate") an answer that matches nothing is
// reported as "No certificate labelled '...' was found.".
HsmObject *CLIPromptLabel(const char *name, int force, const char *prompt, int objectClass,
                          DadAraFilterHandle *filter, const char *kind = nullptr);

// A path for the text option `name`. Without force a given value is taken
// as it is. Otherwise (force on an interactive console, or no value) the
// user is asked, with the directory entries as completion candidates and
// "~/" standing for the home directory; an existing path of a kind that is
// not allowed, or (with mustExist on an interactive console) a missing one,
// is asked for again. The text is the option's value (valid as CLIPromptS
// describes); null when no answer came.
const char *CLIPromptFile(const char *name, int force, const char *prompt, int files, int directories,
                          int mustExist);

// Completion of the label prompt: data is the table of candidates that
// CLIPromptLabel built (it also closes it); shows the rows whose text
// begins with the typed text, in any case. Enter takes a candidate (1).
long cliPromptLabelCB(char *text, size_t size, CliTable **table, void *data);
// Completion of the file prompt: data points to the mode byte; lists the
// typed directory's entries that begin with the typed name, in any case
// (directories with "/" behind). Enter takes the text as typed (0).
long cliPromptFileCB(char *text, size_t size, CliTable **table, void *data);
// An empty candidate table: paged, one hidden header "Label", 15 lines high.
CliTable *newCompletionTable();

// The candidate text of an object: its label, or for an object of a GPG
// environment the text inside the last "[" ... "]" of the label when there
// is such a pair.
std::string LabelCandidate(const HsmObject *object);
// Whether an answer names the object as the label lookup compares.
bool LabelMatches(const HsmObject *object, const char *answer);

// fopen with close-on-exec: 0 with the stream, 1 (errno set) when it failed.
// A read-only mode opens regular files only (OpenRegularFileForReading).
int _ufopen_s(FILE **file, const char *path, const char *mode);
// FileExists of the client library (the number is not used; callers pass -1).
int _uFileExists(const char *path, int unused, int *readable, int *writable, int *isPrivate);
