// GnuPG installations and configuration files: what the GnuPG commands of the
// configuration utility share (sync, unsync, the GnuPG variant of storekey).
//
// - Finding the installation and its home directory through gpgconf
//   (FindGPGInstances), described as a GpgInstance list that lives for one
//   command (FreeGPGInstances).
// - Running GnuPG's programs for an instance (GPGRunArgs), stopping its
//   components and the smart-card daemon (GPGReset), removing stale lock
//   files (RemoveFileLocks).
// - Finding the smart-card daemon's executable (findOrvaltSCD).
// - Editing "gpg.conf" and "gpg-agent.conf" (SetupGPGConf, SetupGPGAgentConf),
//   and telling whether "gpg-agent.conf" names the daemon.
// - Walking the card list file that the daemon's "list" command writes
//   (EachCard).
//
// Every GnuPG program runs through process.h, so output modes, echo levels
// and statuses are those described there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

// One GnuPG installation with its home directory; a node of a list whose new
// members are put at the front.
struct GpgInstance {
    // Directory of GnuPG's programs with exactly one trailing '/', or empty
    // when the programs are taken from PATH.
    std::string binDir;
    // GnuPG's home directory with exactly one trailing '/'.
    std::string homeDir;
    // The arguments that point GnuPG's programs and the daemon at this home:
    // "--homedir" and the home directory as gpgconf reported it, or none when
    // gpgconf reported an empty one. Insert them where a command takes them.
    std::vector<std::string> homeOption;
    // Keys synchronised (sync) or unsynchronised (unsync) for this instance
    // in this run; the commands keep the count.
    uint32_t keyCount = 0;
    // 1 once the instance was accepted: its run stamp file is removed when
    // the instance is freed.
    uint32_t stamp = 0;
    std::unique_ptr<GpgInstance> next;

    GpgInstance() = default;
    // Frees the rest of the list too. An accepted instance removes its run
    // stamp file, so a list that merely goes out of scope cleans up as
    // FreeGPGInstances does.
    ~GpgInstance();
    GpgInstance(const GpgInstance &) = delete;
    GpgInstance &operator=(const GpgInstance &) = delete;
};
using GpgInstanceList = std::unique_ptr<GpgInstance>;

// The run stamp file in each accepted home directory: the time of the probe,
// so that one run never takes the same home twice.
inline constexpr const char *kGpgStampFile = ".orvaltscd-sync-timestamp.txt";

// Probes the GnuPG installation once: in the directory of the command's
// "bindir" option, else through PATH. An accepted instance is put at the
// front of the list; otherwise the list stays as it was.
void FindGPGInstances(GpgInstanceList &list);

// Probes one installation (binDir null or empty: PATH) with runTime as the
// run's time: gpgconf must name a bin and a home directory, "gpg --version"
// must succeed, and the home must not already carry this run's stamp. Returns the
// accepted instance, put at the front of list (which owns it), or null with
// a message at verbosity 1 or 2.
GpgInstance *FindGPGInstance(const char *binDir, time_t runTime, GpgInstanceList &list);

// Frees the whole list, removing the run stamp file of every accepted
// instance. An empty list does nothing.
void FreeGPGInstances(GpgInstanceList &list);

// Line handler of GPGConfRun: 0 to go on, anything else stops the reading.
typedef int (*GPGConfLineHandler)(const char *line, GpgInstance *instance, void *extra);

// Runs "gpgconf --<option> -o <temporary file>" (from binDir, else from
// PATH; output captured; no home option) and hands each line of its answer,
// without its line end, to handler(line, instance, extra). 1 when every line
// was handed over; 0 when gpgconf failed, its answer could not be read or the
// handler stopped.
int GPGConfRun(const char *binDir, int echoLevel, const char *option, GPGConfLineHandler handler,
               GpgInstance *instance, void *extra);

// Handler for "list-dirs": "bindir" fills instance->binDir, "homedir" fills
// the std::string that extra points at, each only while still empty. Values
// are decoded from gpgconf's escapes: '%' and two hex digits give that byte,
// every other character stands for itself. 0; -1 for a null line.
int parseGpgDirs(const char *line, GpgInstance *instance, void *extra);

// Handler for "list-components": stops the named component for the
// instance's home ("gpgconf --homedir H --kill <name>", output discarded).
// Returns the stop command's status; -1 for a null line.
int stopGpgComponent(const char *line, GpgInstance *instance, void *extra);

// The value of a hexadecimal digit, -1 for any other character.
int htoc(int c);

// Runs one of the instance's GnuPG programs: the bin directory followed by
// program (the bare name, from PATH, when the bin directory is empty), the
// home option, then the tail; each tail element is one unchanged argument.
// Returns the status as RunCmdArgs does, or -1 with errno EINVAL for a null
// instance or program.
int GPGRunArgs(const GpgInstance *instance, int outputMode, int echoLevel, const char *program,
               const std::vector<std::string> &tail);
// The same with the program's standard output and error captured into output
// (at most limit bytes kept, see RunCmdOutput) instead of the console.
int GPGRunOutput(const GpgInstance *instance, int echoLevel, const char *program, const std::vector<std::string> &tail,
                 std::string &output, size_t limit = 65536);
// As GPGRunArgs with a literal tail (split as process.h's literal fronts do,
// at most 4094 characters). Never format a value into it: use GPGRunArgs.
int GPGRunCmd(const GpgInstance *instance, int outputMode, int echoLevel, const char *program,
              const char *tailFormat, ...) __attribute__((format(printf, 5, 6)));

// Stops every GnuPG component of the instance's home directory (gpgconf
// --kill for each component gpgconf lists) and shuts down the daemon for it
// (daemonPath, the home option, "shutdown"), silently unless something fails
// (the failing command's output is shown). 1 when all were stopped and the
// daemon exited 0; 0 otherwise, and at once for a null or empty daemon path
// or a null instance. The verbosity is left as it was.
int GPGReset(const char *daemonPath, GpgInstance *instance);

// For each instance: GPGReset, then removal of GnuPG's lock files
// "gnupg_spawn_agent_sentinel.lock", "pubring.kbx.lock" and
// "trustdb.gpg.lock" in its home. A lock is removed only when it names this
// host and a process that no longer exists; a live or foreign lock stays.
void RemoveFileLocks(GpgInstance *list, const char *daemonPath);

// The full, absolute path of the daemon's executable "orvaltscd": in the
// directory of the command's "scdpath" option when given (nowhere else then),
// else the daemon that the "scdaemon-program" line of a home's
// "gpg-agent.conf" names, else the one that the home's sync state recorded
// as written there (the first instance of the list that has one; only an
// absolute path to a file called "orvaltscd" counts), else
// "/opt/orvalt/sigmount/bin/orvaltscd", else beside the utility's own
// executable. The file must be an executable regular file; a path holding a
// double quote, CR or LF is refused (with a message), since it is written
// into gpg-agent.conf. Empty when none is found. The current directory is
// never searched ("--scdpath ." asks for it).
std::string findOrvaltSCD(const GpgInstance *list);

// Edit an option file of the instance's home directory (fileName such as
// "gpg.conf"). names: null-terminated array of option names; values: an array
// of the same length, each a text or null (an option without value).
//
// SetConfigOptions writes the options at the top of the file, then the old
// lines: a line about one of the options (its first word, compared without
// case and without a leading "no-") is dropped when it says the same thing,
// else commented out ("# " in front). Every other line is kept byte for
// byte. What it changed (the digests of the file before and after, the lines
// added, dropped and commented out) is recorded in the home's sync state
// file (gpgstate.h) before the file is replaced, so that a run cut short
// anywhere leaves nothing that unsync cannot give back. A file that already
// reads as the edit would leave it is not touched (the first time, that is
// recorded too). The first recorded edit of a file keeps the user's own file
// as fileName + ".bak" (replacing a stale backup); later ones never touch it.
//
// RemoveFromConfigOptions gives back what the recorded edits of the file
// changed, newest first: byte for byte when the file is as sync left it (a
// file sync made is removed), else sync's own lines are taken out where they
// still stand, the user's changes are kept, and a notice says so (and names
// the ".bak" that still holds the file as sync found it). A file that the
// home's records show sync did not change stays as it is. Only in a home
// without any record (one synced before records were kept) are the options
// taken out by the table: the line that sets the option as given is
// commented out, differing lines about it are dropped, a missing file is
// created empty. It never writes a backup.
//
// The file is replaced atomically (temporary file beside it, fsync, rename):
// a crash leaves the old file or the new one, never a partial one. A
// symbolic link in the file's place is followed, so that the file it leads
// to is edited and the link stays. The file keeps its mode and owner; new
// files are 0600. A state file that cannot be read as one refuses the edit
// (0 with a message; nothing is changed).
// 1 on success; 0 with an error message, or 0 at once without one for a null
// instance, file name, names or values. A value holding a double quote, CR
// or LF is refused (0 with a message): it could not be written as one value.
int SetConfigOptions(const GpgInstance *instance, const char *fileName, const char *const *names,
                     const char *const *values);
int RemoveFromConfigOptions(const GpgInstance *instance, const char *fileName, const char *const *names,
                            const char *const *values);

// Sets (set non-zero) or removes the value-less "auto-key-retrieve" in
// "gpg.conf". 1/0 as SetConfigOptions.
int SetupGPGConf(const GpgInstance *instance, int set);
// Sets or removes "scdaemon-program" with daemonPath as its value in
// "gpg-agent.conf". 1/0 as SetConfigOptions; 0 for a null daemon path.
int SetupGPGAgentConf(const GpgInstance *instance, const char *daemonPath, int set);

// 1 when the home's sync state file (what earlier syncs changed in the
// option files) is missing or can be used; 0, with a message, when it cannot
// be read or does not follow its format: the option files cannot be edited
// then.
int GPGSyncStateUsable(const GpgInstance *instance);
// The number of edits the home's sync state records (0 also when it cannot
// be used): above 0 while a sync's changes to the option files stand. A mark
// for GPGUndoSyncEdits.
size_t GPGSyncStateMark(const GpgInstance *instance);
// Gives both option files back as they were when the mark was taken: the
// edits recorded since are taken back, newest first, as
// RemoveFromConfigOptions does. 1 on success (also when there were none); 0
// with a message.
int GPGUndoSyncEdits(const GpgInstance *instance, size_t mark);

// 1 when an option line of "gpg-agent.conf" (indented or not; not a
// comment) is "disable-scdaemon" (any case): gpg-agent then starts no
// smart-card daemon at all. 0 otherwise, also when the file is missing or
// unreadable.
int GPGAgentConfDisablesScdaemon(const GpgInstance *instance);

// 1 when an option line of "gpg-agent.conf" (not a comment) has a value that
// holds "orvaltscd" in any case; else 0 (also when the file is missing, or,
// with a message, unreadable). found, when given, gets the same answer.
int GPGAgentConfHasOrvaltSetup(const GpgInstance *instance, int *found);

// Case-insensitive comparison of two option names after one leading "no-"
// (any case) has been removed from each; null counts as empty; 0: equal.
int SkipNoCmp(const char *a, const char *b);

// The first white-space character of text (blank, tab, line feed, vertical
// tab, form feed, carriage return); null when text is null or holds none.
const char *StrSpace(const char *text);

// Handler of EachCard: the card's number (1-based), the fingerprint of its
// signing key (40 hex digits, or empty when the card holds no key: never
// hand an empty fingerprint to gpg, which would take it for "every key"), its
// name, and the caller's data. Non-zero to go on.
typedef int (*GpgCardHandler)(uint32_t number, const char *fingerprint, const char *name, void *data);

// Walks the card list file ("%3d %c %s %s" per card: number, '*' for the
// current card, fingerprint, name). 1 when the list was walked to its end (a
// line that does not begin with a number above 0 ends it); 0 when the file
// cannot be opened, a handler returned 0, or a line's fingerprint field is
// neither empty nor 40 hex digits (with a message).
int EachCard(const char *path, GpgCardHandler handler, void *data);
