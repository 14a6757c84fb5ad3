// What only the tests of the GnuPG helpers need.
#pragma once

#include "gnupg.h"

#include <string>
#include <string_view>
#include <vector>

// The steps of an option-file edit, in order; the hook (null in normal runs)
// is called after each, so that a test can end the process there.
enum class GpgEditStep {
    TempCreated,       // the temporary file exists, empty
    NewOptionsWritten, // the new options are written, the old lines not yet
    TempSynced,        // the temporary file is complete and on disk
    BackupMade,        // ".bak" holds the previous file
    Replaced,          // the temporary file has taken the file's name
};
extern void (*gpgEditStepHook)(GpgEditStep step);

// The new content of an option file (SetConfigOptions: set true).
std::string EditOptionText(std::string_view old, const char *const *names, const char *const *values, bool set);

// findOrvaltSCD with the "scdpath" option's value (null: not given) and the
// places searched without it, in order.
std::string FindOrvaltSCDIn(const char *scdpath, const std::vector<std::string> &fallbacks);

// The value of the last "scdaemon-program" line of the instance's
// "gpg-agent.conf" (the one gpg-agent uses) when the file it names is called
// "orvaltscd"; empty otherwise. Only our own daemon is ever taken from there:
// another program would not understand the commands we give it.
std::string ConfiguredDaemon(const GpgInstance *instance);

// Removes the GnuPG lock file at path when it names this host and a process
// that no longer exists; 1 when removed, 0 when kept or missing.
int RemoveStaleLock(const std::string &path);
