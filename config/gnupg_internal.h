// What only the tests of the GnuPG helpers need.
#pragma once

#include "gnupg.h"
#include "gpgstate.h"

#include <string>
#include <string_view>
#include <vector>

// The steps of an option-file edit, in the order of setting (giving back
// replaces the file, then writes the state, and makes no backup); the hook
// (null in normal runs) is called after each, so that a test can end the
// process there.
enum class GpgEditStep {
    TempCreated,       // the temporary file exists, empty
    NewOptionsWritten, // the new options are written, the old lines not yet
    TempSynced,        // the temporary file is complete and on disk
    BackupMade,        // ".bak" holds the previous file (setting)
    StateWritten,      // the sync state records the edit (setting: before the
                       // file is replaced; giving back: after)
    Replaced,          // the temporary file has taken the file's name (or a
                       // file that sync made is removed)
};
extern void (*gpgEditStepHook)(GpgEditStep step);

// The new content of an option file (SetConfigOptions: set true); edit,
// when given, gets the lines added, dropped and commented out.
std::string EditOptionText(std::string_view old, const char *const *names, const char *const *values, bool set,
                           GpgFileEdit *edit = nullptr);

// findOrvaltSCD with the "scdpath" option's value (null: not given) and the
// places searched without it, in order.
std::string FindOrvaltSCDIn(const char *scdpath, const std::vector<std::string> &fallbacks);

// The value of the last "scdaemon-program" line of the instance's
// "gpg-agent.conf" (the one gpg-agent uses) when the file it names is called
// "orvaltscd"; empty otherwise. Only our own daemon is ever taken from there:
// another program would not understand the commands we give it.
std::string ConfiguredDaemon(const GpgInstance *instance);

// The daemon that the newest recorded edit of the instance's
// "gpg-agent.conf" named (with the same rule); empty when none.
std::string RecordedDaemon(const GpgInstance *instance);

// Removes the GnuPG lock file at path when it names this host and a process
// that no longer exists; 1 when removed, 0 when kept or missing.
int RemoveStaleLock(const std::string &path);
