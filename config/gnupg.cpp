// GnuPG installations and configuration files.
#include "gnupg.h"

#include "atomicfile.h"
#include "clientconfig.h"
#include "encoding.h"
#include "fileio.h"
#include "gnupg_internal.h"
#include "gpgstate.h"
#include "process.h"
#include "sysutil.h"
#include "textutil.h"
#include "uniquefd.h"

#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

void (*gpgEditStepHook)(GpgEditStep step) = nullptr;

namespace {

constexpr size_t kLiteralLineSize = 4095;
constexpr size_t kStampReadLimit = 49;
const char *const kLockFiles[] = {"gnupg_spawn_agent_sentinel.lock", "pubring.kbx.lock", "trustdb.gpg.lock"};
constexpr const char *kDaemonName = "orvaltscd";
constexpr const char *kInstalledDaemon = "/opt/orvalt/sigmount/bin/orvaltscd";

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}


void EditStep(GpgEditStep step)
{
    if (gpgEditStepHook)
        gpgEditStepHook(step);
}

// Reads an open descriptor to its end, or (limit given) until more than
// limit bytes were read. False with errno set on a read error.
bool ReadAll(int fd, std::string &out, size_t limit = SIZE_MAX)
{
    char buf[8192];
    while (out.size() <= limit) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// Opens a regular file for reading without blocking on a FIFO in its place.
// -1 with errno set otherwise (EINVAL for a file of another kind).
int OpenRegular(const std::string &path, int extraFlags = 0)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | extraFlags);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// Calls visit with each line of text, without its line feed.
template <typename Visit>
void EachLine(std::string_view text, Visit visit)
{
    while (!text.empty()) {
        const size_t end = text.find('\n');
        visit(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
}

std::string_view NoPrefix(std::string_view name)
{
    if (name.size() >= 3 && strncasecmp(name.data(), "no-", 3) == 0)
        name.remove_prefix(3);
    return name;
}

// Splits an option line into its name (up to the first white space) and its
// value (the rest), both trimmed of white space and double quotes.
void SplitOptionLine(std::string_view line, std::string_view &name, std::string_view &value)
{
    size_t ws = 0;
    while (ws < line.size() && !IsSpace(line[ws]))
        ++ws;
    name = TrimWithQuotesView(line.substr(0, ws));
    value = ws < line.size() ? TrimWithQuotesView(line.substr(ws)) : std::string_view();
}

enum class LineAction { Keep, Drop, Comment };

LineAction Classify(std::string_view line, const char *const *names, const char *const *values, bool set)
{
    std::string_view name, value;
    SplitOptionLine(line, name, value);
    if (name.empty() || name[0] == '#')
        return LineAction::Keep;
    for (size_t i = 0; names[i]; ++i) {
        if (!EqualsIgnoreCase(NoPrefix(name), NoPrefix(names[i])))
            continue;
        const bool listedValue = values[i] && *values[i];
        const bool lineValue = !value.empty();
        const bool same = listedValue && lineValue && EqualsIgnoreCase(value, values[i]);
        if (set) {
            if (listedValue)
                return same ? LineAction::Drop : LineAction::Comment;
            return lineValue ? LineAction::Comment : LineAction::Drop;
        }
        if (listedValue)
            return same ? LineAction::Comment : LineAction::Drop;
        return lineValue ? LineAction::Drop : LineAction::Comment;
    }
    return LineAction::Keep;
}

std::string NewOptionLines(const char *const *names, const char *const *values, GpgFileEdit *edit = nullptr)
{
    std::string out;
    for (size_t i = 0; names[i]; ++i) {
        std::string line = names[i];
        if (values[i]) {
            line += " \"";
            line += values[i];
            line += '"';
        }
        out += line + '\n';
        if (edit)
            edit->added.push_back(std::move(line));
    }
    return out;
}

// The old lines as the edit leaves them; edit, when given, records the lines
// dropped and commented out, by their index in the old text.
std::string OldLines(std::string_view old, const char *const *names, const char *const *values, bool set,
                     GpgFileEdit *edit = nullptr)
{
    std::string out;
    for (size_t index = 0; !old.empty(); ++index) {
        size_t end = old.find('\n');
        std::string_view line = old.substr(0, end);
        old.remove_prefix(end == std::string_view::npos ? old.size() : end + 1);
        switch (Classify(line, names, values, set)) {
        case LineAction::Drop:
            if (edit)
                edit->dropped.emplace_back(index, std::string(line));
            continue;
        case LineAction::Comment:
            if (edit)
                edit->commented.emplace_back(index, std::string(line));
            out += "# ";
            break;
        case LineAction::Keep: break;
        }
        out.append(line);
        out += '\n';
    }
    return out;
}

// A value is written between double quotes on one line: it may hold neither.
bool WritableValues(const char *const *names, const char *const *values)
{
    for (size_t i = 0; names[i]; ++i) {
        if (values[i] && strpbrk(values[i], "\"\r\n")) {
            CLIError(0, "The value of '%s' cannot be written into a GnuPG option file: it holds a double quote or a "
                        "line break\n",
                     names[i]);
            return false;
        }
    }
    return true;
}

// An option file of the home as it is now. A symbolic link in its place (a
// link into the user's dotfiles) is followed: the file it leads to is read
// and replaced, and the link stays.
struct OptionFile {
    std::string path;    // its name in the home directory
    std::string target;  // the file read and replaced: path, or where the link leads
    bool exists = false;
    bool link = false;
    std::string content;
    // Kept when the file is replaced.
    mode_t mode = 0600;
    uid_t owner = static_cast<uid_t>(-1);
    gid_t group = static_cast<gid_t>(-1);
};

// False with a message when the file (or the file its link leads to) cannot
// be read; a missing file (not a dangling link) is no failure.
bool ReadOptionFile(const std::string &path, OptionFile &file)
{
    file = OptionFile();
    file.path = path;
    file.target = path;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        file.link = true;
        char *real = realpath(path.c_str(), nullptr);
        if (!real) {
            CLIError(0, "Configuration file '%s' is a link that cannot be followed. [%d]\n", CLIVisibleText(path).c_str(),
                     errno);
            return false;
        }
        file.target = real;
        FreeSystemBlock(real);
    }
    UniqueFd in(OpenRegular(file.target));
    if (in.get() < 0 && errno == ENOENT && !file.link)
        return true;
    if (in.get() < 0 || fstat(in.get(), &st) != 0 || !ReadAll(in.get(), file.content)) {
        CLIError(0, "Configuration file '%s' cannot be opened for reading. [%d]\n", CLIVisibleText(path).c_str(), errno);
        return false;
    }
    file.exists = true;
    file.mode = st.st_mode & 07777;
    file.owner = st.st_uid;
    file.group = st.st_gid;
    return true;
}

// Replaces the file (its target) with head and body, keeping its mode and
// owner (a new file gets 0600). beforeReplace, when given, runs once the new
// content is on disk and may stop the replacement (having said why). False
// with a message.
bool WriteOptionFile(const OptionFile &file, std::string_view head, std::string_view body,
                     const std::function<bool()> &beforeReplace = nullptr)
{
    const std::string shown = CLIVisibleText(file.path);
    AtomicFile out;
    if (!out.Open(file.target)) {
        CLIError(0, "Configuration file '%s' cannot be opened for writing. [%d]\n", shown.c_str(), errno);
        return false;
    }
    if (file.exists) {
        out.SetMode(file.mode);
        out.SetOwner(file.owner, file.group);
    }
    // Once the new file exists, what fails is the write itself (a full disk,
    // a quota, a file that may not be replaced): the message says so.
    auto writeFailed = [&]() {
        const int e = errno;
        out.Discard();
        CLIError(0, "Configuration file '%s' could not be written: %s [%d]\n", shown.c_str(), strerror(e), e);
        return false;
    };
    EditStep(GpgEditStep::TempCreated);
    if (!WriteAll(out.fd(), head))
        return writeFailed();
    EditStep(GpgEditStep::NewOptionsWritten);
    if (!WriteAll(out.fd(), body) || !out.Sync())
        return writeFailed();
    EditStep(GpgEditStep::TempSynced);
    if (beforeReplace && !beforeReplace()) {
        out.Discard();
        return false;
    }
    if (!out.Commit())
        return writeFailed();
    EditStep(GpgEditStep::Replaced);
    return true;
}

// Makes backup a second name of the file (or, where that cannot be, a copy
// of its content). False with a message.
bool MakeBackup(const OptionFile &file, const std::string &backup)
{
    if (file.link) {
        // A link that leads to the backup's own name: replacing that backup
        // would take away the very file being edited.
        char *real = realpath(backup.c_str(), nullptr);
        const bool same = real && file.target == real;
        FreeSystemBlock(real);
        if (same) {
            CLIError(0, "Configuration file '%s' is a link to its own backup '%s'\n", CLIVisibleText(file.path).c_str(),
                     CLIVisibleText(backup).c_str());
            return false;
        }
    }
    bool exists = false;
    bool made = false;
    if (unlink(backup.c_str()) != 0 && errno != ENOENT) {
        // A directory or another thing that cannot be removed takes the name.
        exists = errno == EISDIR || errno == EPERM;
    } else if (link(file.target.c_str(), backup.c_str()) == 0) {
        made = true;
    } else if (errno == EEXIST) {
        exists = true;
    } else {
        made = ReplaceFileAtomically(backup, file.content, file.mode & 0777);
    }
    if (made)
        return true;
    if (exists)
        CLIError(0, "Backup file '%s' already exists\n", CLIVisibleText(backup).c_str());
    else
        CLIError(0, "Could not create backup of original '%s' at '%s'\n", CLIVisibleText(file.path).c_str(),
                 CLIVisibleText(backup).c_str());
    return false;
}

// The state file of the home: what earlier syncs changed. Loaded: edits
// filled (empty when there is no state file). Refused: the file cannot be
// read or does not follow the format (with a message); nothing may be
// changed on its account.
enum class StateLoad { Loaded, Refused };

StateLoad LoadGpgState(const std::string &dir, std::vector<GpgFileEdit> &edits, bool quiet = false)
{
    edits.clear();
    const std::string path = dir + kGpgStateFile;
    UniqueFd fd(OpenRegular(path, O_NOFOLLOW));
    if (fd.get() < 0 && errno == ENOENT)
        return StateLoad::Loaded;
    std::string text;
    if (fd.get() < 0 || !ReadAll(fd.get(), text, kGpgStateLimit + 1)) {
        if (quiet)
            return StateLoad::Refused;
        CLIError(0, "The sync state file '%s' cannot be read. [%d]\n", CLIVisibleText(path).c_str(), errno);
        return StateLoad::Refused;
    }
    std::string why;
    if (!ParseGpgState(text, edits, why)) {
        if (quiet)
            return StateLoad::Refused;
        CLIError(0, "The sync state file '%s' cannot be used (%s); remove it to go on without it\n",
                 CLIVisibleText(path).c_str(), why.c_str());
        return StateLoad::Refused;
    }
    return StateLoad::Loaded;
}

// Writes the state file anew (atomically), or removes it when no edit is
// left. False with a message.
bool SaveGpgState(const std::string &dir, const std::vector<GpgFileEdit> &edits)
{
    const std::string path = dir + kGpgStateFile;
    if (edits.empty()) {
        if (unlink(path.c_str()) == 0 || errno == ENOENT) {
            SyncDirectory(dir);
            return true;
        }
    } else if (ReplaceFileAtomically(path, FormatGpgState(edits), 0600)) {
        return true;
    }
    const int e = errno;
    CLIError(0, "The sync state file '%s' could not be written: %s [%d]\n", CLIVisibleText(path).c_str(), strerror(e), e);
    return false;
}

bool EditsFile(const std::vector<GpgFileEdit> &edits, const char *fileName)
{
    for (const GpgFileEdit &edit : edits)
        if (edit.file == fileName)
            return true;
    return false;
}

// Whether a recorded edit of the file changed it: its backup was made then.
bool ChangedFile(const std::vector<GpgFileEdit> &edits, const char *fileName)
{
    for (const GpgFileEdit &edit : edits)
        if (edit.file == fileName && (!edit.added.empty() || !edit.dropped.empty() || !edit.commented.empty()))
            return true;
    return false;
}

// Held while an option file and the sync state are read and replaced, so
// that two runs on one home (two syncs, a sync and an unsync) take turns:
// each edit is then recorded against the file it was made to. A home that
// cannot be locked (a file system without locks) is edited unlocked.
class HomeLock {
public:
    explicit HomeLock(const std::string &dir) : fd_(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        if (fd_.get() >= 0)
            while (flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
            }
    }

private:
    UniqueFd fd_;
};

// The option file and the home it lies in; false (with a message for an
// unusable home) when the arguments cannot name one.
bool OptionFilePath(const GpgInstance *instance, const char *fileName, std::string &path)
{
    if (!instance || !fileName)
        return false;
    path = instance->homeDir + fileName;
    if (instance->homeDir.empty() || !*fileName) {
        CLIError(0, "Configuration file '%s' cannot be opened for writing. [%d]\n", CLIVisibleText(path).c_str(), EINVAL);
        return false;
    }
    return true;
}

int SetOptionFile(const GpgInstance *instance, const char *fileName, const char *const *names,
                  const char *const *values)
{
    std::string path;
    if (!names || !values || !OptionFilePath(instance, fileName, path) || !WritableValues(names, values))
        return 0;
    const std::string &dir = instance->homeDir;
    HomeLock lock(dir);
    OptionFile file;
    if (!ReadOptionFile(path, file))
        return 0;
    // What earlier syncs changed in this home: this edit is added to it.
    std::vector<GpgFileEdit> edits;
    if (LoadGpgState(dir, edits) != StateLoad::Loaded)
        return 0;
    const bool recorded = EditsFile(edits, fileName);
    const bool backedUp = ChangedFile(edits, fileName);

    GpgFileEdit edit;
    std::string head, body;
    try {
        edit.file = fileName;
        edit.created = !file.exists;
        head = NewOptionLines(names, values, &edit);
        body = OldLines(file.content, names, values, true, &edit);
        if (file.exists && head.size() + body.size() == file.content.size() && file.content == head + body) {
            // Already so (a second sync, or the user's own lines): nothing to
            // change or back up. The first time, an edit that changes
            // nothing is recorded all the same, so that unsync knows that
            // sync found the file so and leaves the user's lines be.
            if (recorded)
                return 1;
            edit.before = edit.after = GpgContentDigest(file.content);
            edit.added.clear();
            edit.dropped.clear();
            edit.commented.clear();
            edits.push_back(std::move(edit));
            return SaveGpgState(dir, edits) ? 1 : 0;
        }
        edit.before = GpgContentDigest(file.content);
        edit.after = GpgContentDigest(head + body);
        edits.push_back(edit);
    } catch (const std::bad_alloc &) {
        CLIError(0, "Could not allocate memory. [5]\n");
        return 0;
    }

    bool stateWritten = false;
    const bool written = WriteOptionFile(file, head, body, [&] {
        // The first recorded change backs up the user's own file; a later
        // sync keeps that backup, since its own would hold sync's lines.
        if (file.exists && !backedUp && !MakeBackup(file, path + ".bak"))
            return false;
        EditStep(GpgEditStep::BackupMade);
        // The record goes first: a run cut short after it has its change on
        // record, and one cut short before it changed nothing.
        if (!SaveGpgState(dir, edits))
            return false;
        stateWritten = true;
        EditStep(GpgEditStep::StateWritten);
        return true;
    });
    if (written)
        return 1;
    if (stateWritten) {
        // The file was not replaced. Should even this fail, the record's
        // digests show unsync that the edit never reached the file.
        edits.pop_back();
        SaveGpgState(dir, edits);
    }
    return 0;
}

// Gives the file back as it was before the recorded edits of it from index
// since on (newest first), and drops them from the state. Without any
// record in the home (legacy: a home synced before records were kept, when
// since is 0) the options are taken out by the editor's table instead.
int RestoreOptionFile(const GpgInstance *instance, const char *fileName, const char *const *names,
                      const char *const *values, size_t since, bool legacy)
{
    std::string path;
    if (!names || !values || !OptionFilePath(instance, fileName, path) || !WritableValues(names, values))
        return 0;
    const std::string &dir = instance->homeDir;
    HomeLock lock(dir);
    std::vector<GpgFileEdit> edits;
    if (LoadGpgState(dir, edits) != StateLoad::Loaded)
        return 0;
    OptionFile file;
    if (!ReadOptionFile(path, file))
        return 0;

    if (edits.empty()) {
        if (!legacy || since != 0)
            return 1;
        std::string body;
        try {
            body = OldLines(file.content, names, values, false);
        } catch (const std::bad_alloc &) {
            CLIError(0, "Could not allocate memory. [5]\n");
            return 0;
        }
        if (file.exists && body == file.content)
            return 1;
        return WriteOptionFile(file, {}, body) ? 1 : 0;
    }

    std::vector<size_t> mine;
    for (size_t i = since; i < edits.size(); ++i)
        if (edits[i].file == fileName)
            mine.push_back(i);
    // Sync did not change the file: it stays as the user has it.
    if (mine.empty())
        return 1;

    std::string current = file.content;
    bool kept = false;     // the user changed or removed the file since
    bool created = false;  // the oldest edit taken back made the file
    std::string before;    // the oldest edit's digest of the file it found
    bool digests = true;
    try {
        for (auto at = mine.rbegin(); at != mine.rend(); ++at) {
            const GpgFileEdit &edit = edits[*at];
            GpgUndo how = GpgUndo::NotMade;
            std::string restored;
            if (file.exists)
                how = TakeBackGpgFileEdit(current, edit, restored);
            else if (!edit.created)
                how = GpgUndo::Kept;  // removed since, with sync's lines
            if (how == GpgUndo::NotMade)
                continue;
            kept = kept || how == GpgUndo::Kept;
            if (file.exists)
                current = std::move(restored);
            created = edit.created;
            before = edit.before;
            digests = !edit.before.empty();
        }
    } catch (const std::bad_alloc &) {
        CLIError(0, "Could not allocate memory. [5]\n");
        return 0;
    }

    // A file that sync made, and that holds nothing of the user's, goes
    // again; a link in its place is the user's and stays.
    if (file.exists && created && current.empty() && !file.link) {
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            const int e = errno;
            CLIError(0, "Configuration file '%s' could not be removed: %s [%d]\n", CLIVisibleText(path).c_str(),
                     strerror(e), e);
            return 0;
        }
        SyncDirectory(dir);
        EditStep(GpgEditStep::Replaced);
    } else if (file.exists && current != file.content && !WriteOptionFile(file, {}, current)) {
        return 0;
    }
    // The file first, the record after: a run cut short between the two
    // leaves a record whose digests show that the file is given back.
    for (auto at = mine.rbegin(); at != mine.rend(); ++at)
        edits.erase(edits.begin() + static_cast<std::ptrdiff_t>(*at));
    if (!SaveGpgState(dir, edits))
        return 0;
    EditStep(GpgEditStep::StateWritten);
    if (!kept)
        return 1;
    const std::string shown = CLIVisibleText(path);
    if (file.exists)
        CLINotice(0, "'%s' was changed since the sync: the lines sync wrote were taken out of it and your changes kept\n",
                  shown.c_str());
    else
        CLINotice(0, "'%s' was removed since the sync and stays so\n", shown.c_str());
    // The first sync's backup, unless the user changed it too (a record of
    // the first format has no digest to tell).
    const std::string backup = path + ".bak";
    std::string content;
    UniqueFd in(OpenRegular(backup, O_NOFOLLOW));
    if (in.get() >= 0 && ReadAll(in.get(), content) && (!digests || GpgContentDigest(content) == before))
        CLINotice(0, "The file as sync found it is in '%s'\n", CLIVisibleText(backup).c_str());
    return 1;
}

// The value of an "scdaemon-program" line when it names our daemon: an
// absolute path to a file called "orvaltscd"; empty otherwise. Only our own
// daemon is ever taken from a home: another program would not understand
// the commands we give it.
std::string OurDaemon(std::string_view value)
{
    const size_t slash = value.rfind('/');
    if (value.empty() || value[0] != '/' || value.substr(slash + 1) != kDaemonName)
        return {};
    return std::string(value);
}

// The run stamp of a home directory: its first line read as a number in C
// notation. False when there is none.
bool ReadStamp(const std::string &path, long long &value)
{
    UniqueFd fd(OpenRegular(path, O_NOFOLLOW));
    if (fd.get() < 0)
        return false;
    char buf[kStampReadLimit + 1];
    ssize_t n;
    do {
        n = read(fd.get(), buf, kStampReadLimit);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return false;
    buf[n] = '\0';
    buf[strcspn(buf, "\r\n")] = '\0';
    char *end = nullptr;
    errno = 0;
    value = strtoll(buf, &end, 0);
    return end != buf && errno == 0;
}

std::string UsableDaemon(const std::string &candidate)
{
    if (candidate.empty())
        return {};
    char *real = realpath(candidate.c_str(), nullptr);
    if (!real)
        return {};
    std::string path = real;
    FreeSystemBlock(real);
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(path.c_str(), X_OK) != 0)
        return {};
    if (path.find_first_of("\"\r\n") != std::string::npos) {
        CLIError(0, "The path '%s' cannot be used for the smart-card daemon: it holds a double quote or a line "
                    "break\n",
                 CLIVisibleText(path).c_str());
        return {};
    }
    return path;
}

bool IsHex(char c)
{
    return htoc(static_cast<unsigned char>(c)) >= 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Instances

GpgInstance::~GpgInstance()
{
    if (stamp && !homeDir.empty())
        unlink((homeDir + kGpgStampFile).c_str());
    // Unlinked one by one: a long list must not recurse.
    while (next) {
        GpgInstanceList rest = std::move(next->next);
        next = std::move(rest);
    }
}

void FindGPGInstances(GpgInstanceList &list)
{
    time_t now = time(nullptr);
    FindGPGInstance(CLIGetS("bindir"), now, list);
}

GpgInstance *FindGPGInstance(const char *binDir, time_t runTime, GpgInstanceList &list)
{
    const std::string given = binDir ? binDir : "";
    const std::string shown = CLIVisibleText(given);
    if (verbose >= 2) {
        if (!given.empty())
            CLIInfo(0, "Looking for a GPG installation in bindir: %s\n", shown.c_str());
        else
            CLIInfo(0, "Looking for a GPG installation in the PATH\n");
    }
    auto instance = std::make_unique<GpgInstance>();
    std::string home;
    GPGConfRun(given.c_str(), 2, "list-dirs", parseGpgDirs, instance.get(), &home);
    if (instance->binDir.empty() || home.empty()) {
        if (verbose >= 1) {
            if (!given.empty())
                CLIInfo(0, "Could not find a usable GPG executable in \"%s\"\n", shown.c_str());
            else
                CLIInfo(0, "Could not find a usable GPG executable in the PATH\n");
        }
        return nullptr;
    }
    instance->homeOption = {"--homedir", home};
    instance->binDir = AppendPath(instance->binDir.c_str(), "", 0);
    instance->homeDir = AppendPath(home.c_str(), "", 0);

    // Whether gpg runs at all: its exit status says nothing about the
    // keyring, whose state (a trust database being checked, a full disk) the
    // steps that use it report with gpg's own output.
    if (GPGRunCmd(instance.get(), RUNCMD_CAPTURE, 3, "gpg", "--version") != 0) {
        if (verbose >= 2) {
            if (!given.empty())
                CLIError(0, "Found a GPG executables in \"%s\", but it could not be used\n", shown.c_str());
            else
                CLIError(0, "Found a GPG executables in the PATH, but it could not be used\n");
        }
        return nullptr;
    }

    // The stamp lies inside the home directory (a plain join: the name
    // begins with '.', which AppendPath would attach to the directory's name).
    const std::string stampPath = instance->homeDir + kGpgStampFile;
    long long previous = 0;
    if (ReadStamp(stampPath, previous) && previous == static_cast<long long>(runTime)) {
        if (verbose >= 2)
            CLIInfo(0, "Found a duplicate instance: %s\n", CLIVisibleText(instance->homeDir).c_str());
        return nullptr;
    }
    // A stamp that cannot be written is passed over.
    ReplaceFileAtomically(instance->homeDir + kGpgStampFile, std::to_string(static_cast<long long>(runTime)), 0600);

    if (verbose >= 1) {
        CLIInfo(0, "Found an installation of GnuPG\n");
        CLIMsg(0, ' ', "    Binary directory: %s\n", CLIVisibleText(instance->binDir).c_str());
        CLIMsg(0, ' ', "    Home directory:   %s\n", CLIVisibleText(instance->homeDir).c_str());
    }
    instance->stamp = 1;
    instance->next = std::move(list);
    list = std::move(instance);
    return list.get();
}

void FreeGPGInstances(GpgInstanceList &list)
{
    list.reset();
}

// ---------------------------------------------------------------------------
// gpgconf

int GPGConfRun(const char *binDir, int echoLevel, const char *option, GPGConfLineHandler handler,
               GpgInstance *instance, void *extra)
{
    if (!option || !handler)
        return 0;
    char *name = GetTempFile("gpg-components");
    if (!name) {
        CLINotice(0, "Failed to create temporary file\n");
        return 0;
    }
    const std::string file = name;
    free(name);
    const std::string program = binDir && *binDir ? AppendPath(binDir, "gpgconf", 0) : std::string("gpgconf");
    int result = 0;
    if (RunCmdArgs(RUNCMD_CAPTURE, echoLevel, {program, std::string("--") + option, "-o", file}) == 0) {
        UniqueFd fd(OpenRegular(file, O_NOFOLLOW));
        FILE *in = fd.get() >= 0 ? fdopen(fd.get(), "r") : nullptr;
        if (in) {
            fd.release();  // the stream owns it now
            char *line = nullptr;
            size_t size = 0;
            ssize_t n;
            result = 1;
            while ((n = getline(&line, &size, in)) >= 0) {
                while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
                    line[--n] = '\0';
                if (handler(line, instance, extra) != 0) {
                    result = 0;
                    break;
                }
            }
            FreeSystemBlock(line);  // getline's own buffer
            fclose(in);
        }
    }
    unlink(file.c_str());
    return result;
}

int htoc(int c)
{
    return c < 0 || c > UCHAR_MAX ? -1 : HexDigitValue(static_cast<unsigned char>(c));
}

int parseGpgDirs(const char *line, GpgInstance *instance, void *extra)
{
    if (!line)
        return -1;
    const char *colon = strchr(line, ':');
    if (!colon)
        return 0;
    std::string_view name(line, static_cast<size_t>(colon - line));
    std::string *slot = nullptr;
    if (EqualsIgnoreCase(name, "homedir"))
        slot = static_cast<std::string *>(extra);
    else if (EqualsIgnoreCase(name, "bindir") && instance)
        slot = &instance->binDir;
    if (!slot || !slot->empty())
        return 0;
    // gpgconf escapes '%', ':' and ',' as %XX and writes everything else,
    // blanks and '+' included, as it is.
    for (const char *p = colon + 1; *p; ++p) {
        if (*p != '%') {
            *slot += *p;
            continue;
        }
        if (!p[1] || !p[2])
            break;
        int hi = htoc(static_cast<unsigned char>(p[1]));
        int lo = htoc(static_cast<unsigned char>(p[2]));
        if (hi < 0 || lo < 0) {
            *slot += '%';
            continue;
        }
        if (hi == 0 && lo == 0)
            break;  // no path holds a NUL
        *slot += static_cast<char>(hi * 16 + lo);
        p += 2;
    }
    return 0;
}

int stopGpgComponent(const char *line, GpgInstance *instance, void *)
{
    if (!line)
        return -1;
    std::string name(line, strcspn(line, ":"));
    if (name.empty())
        return 0;
    return GPGRunArgs(instance, RUNCMD_DISCARD, 3, "gpgconf", {"--kill", name});
}

// ---------------------------------------------------------------------------
// Running GnuPG's programs

namespace {

std::vector<std::string> GpgCommand(const GpgInstance *instance, const char *program,
                                    const std::vector<std::string> &tail)
{
    std::vector<std::string> args;
    args.reserve(1 + instance->homeOption.size() + tail.size());
    args.push_back(instance->binDir + program);
    args.insert(args.end(), instance->homeOption.begin(), instance->homeOption.end());
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
}

}  // namespace

int GPGRunArgs(const GpgInstance *instance, int outputMode, int echoLevel, const char *program,
               const std::vector<std::string> &tail)
{
    if (!instance || !program) {
        errno = EINVAL;
        return -1;
    }
    return RunCmdArgs(outputMode, echoLevel, GpgCommand(instance, program, tail));
}

int GPGRunOutput(const GpgInstance *instance, int echoLevel, const char *program, const std::vector<std::string> &tail,
                 std::string &output, size_t limit)
{
    if (!instance || !program) {
        errno = EINVAL;
        return -1;
    }
    return RunCmdOutput(echoLevel, GpgCommand(instance, program, tail), output, limit);
}

int GPGRunCmd(const GpgInstance *instance, int outputMode, int echoLevel, const char *program,
              const char *tailFormat, ...)
{
    if (!instance || !program) {
        errno = EINVAL;
        return -1;
    }
    char tail[kLiteralLineSize] = "";
    if (tailFormat) {
        va_list args;
        va_start(args, tailFormat);
        vsnprintf(tail, sizeof tail, tailFormat, args);
        va_end(args);
    }
    return GPGRunArgs(instance, outputMode, echoLevel, program, SplitCommandLine(tail));
}

int GPGReset(const char *daemonPath, GpgInstance *instance)
{
    if (!daemonPath || !*daemonPath || !instance)
        return 0;
    // Silent unless a command fails: its captured output is shown then.
    const int savedVerbose = verbose;
    verbose = 0;
    int stopped = GPGConfRun(instance->binDir.c_str(), 3, "list-components", stopGpgComponent, instance, nullptr);
    std::vector<std::string> shutdown = {daemonPath};
    shutdown.insert(shutdown.end(), instance->homeOption.begin(), instance->homeOption.end());
    shutdown.push_back("shutdown");
    int status = RunCmdArgs(RUNCMD_CAPTURE, 3, shutdown);
    verbose = savedVerbose;
    return stopped && status == 0 ? 1 : 0;
}

int RemoveStaleLock(const std::string &path)
{
    // GnuPG's lock files read "%10d\n<host name>\n": the holder's pid and host.
    std::string content;
    {
        UniqueFd fd(OpenRegular(path, O_NOFOLLOW));
        if (fd.get() < 0)
            return 0;
        char buf[512];
        ssize_t n;
        do {
            n = read(fd.get(), buf, sizeof buf);
        } while (n < 0 && errno == EINTR);
        if (n <= 0)
            return 0;
        content.assign(buf, static_cast<size_t>(n));
    }
    size_t lineEnd = content.find('\n');
    if (lineEnd == std::string::npos)
        return 0;
    std::string_view pidText = TrimWithQuotesView(std::string_view(content).substr(0, lineEnd));
    size_t hostEnd = content.find('\n', lineEnd + 1);
    if (hostEnd == std::string::npos)
        return 0;  // without the host we cannot tell whose process it names
    std::string_view host = std::string_view(content).substr(lineEnd + 1, hostEnd - lineEnd - 1);
    long long pid = 0;
    if (pidText.empty() || pidText.size() > 10)
        return 0;
    for (char c : pidText) {
        if (c < '0' || c > '9')
            return 0;
        pid = pid * 10 + (c - '0');
    }
    if (pid <= 0 || pid > INT_MAX)
        return 0;
    char self[256] = "";
    if (gethostname(self, sizeof self - 1) != 0 || host != self)
        return 0;
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
        return 0;  // the holder lives (or is not ours to signal, so it lives too)
    return unlink(path.c_str()) == 0 ? 1 : 0;
}

void RemoveFileLocks(GpgInstance *list, const char *daemonPath)
{
    for (GpgInstance *instance = list; instance; instance = instance->next.get()) {
        GPGReset(daemonPath, instance);
        if (instance->homeDir.empty())
            continue;
        for (const char *lock : kLockFiles) {
            std::string path = instance->homeDir + lock;
            if (FileExists(path.c_str(), nullptr, nullptr, nullptr))
                RemoveStaleLock(path);
        }
    }
}

// ---------------------------------------------------------------------------
// The daemon's executable

std::string FindOrvaltSCDIn(const char *scdpath, const std::vector<std::string> &fallbacks)
{
    if (scdpath)
        return UsableDaemon(AppendPath(scdpath, kDaemonName, 0));
    for (const std::string &candidate : fallbacks) {
        std::string path = UsableDaemon(candidate);
        if (!path.empty())
            return path;
    }
    return {};
}

std::string ConfiguredDaemon(const GpgInstance *instance)
{
    if (!instance || instance->homeDir.empty())
        return {};
    std::string content;
    UniqueFd fd(OpenRegular(instance->homeDir + "gpg-agent.conf"));
    if (fd.get() < 0 || !ReadAll(fd.get(), content))
        return {};
    std::string daemon;
    EachLine(content, [&](std::string_view line) {
        std::string_view name, value;
        SplitOptionLine(line, name, value);
        if (EqualsIgnoreCase(name, "scdaemon-program"))
            daemon = std::string(value);
    });
    return OurDaemon(daemon);
}

std::string RecordedDaemon(const GpgInstance *instance)
{
    std::vector<GpgFileEdit> edits;
    if (!instance || instance->homeDir.empty() || LoadGpgState(instance->homeDir, edits, true) != StateLoad::Loaded)
        return {};
    for (auto edit = edits.rbegin(); edit != edits.rend(); ++edit) {
        if (edit->file != "gpg-agent.conf")
            continue;
        for (const std::string &line : edit->added) {
            std::string_view name, value;
            SplitOptionLine(line, name, value);
            if (EqualsIgnoreCase(name, "scdaemon-program"))
                return OurDaemon(value);
        }
    }
    return {};
}

std::string findOrvaltSCD(const GpgInstance *list)
{
    std::vector<std::string> fallbacks;
    for (const GpgInstance *instance = list; instance; instance = instance->next.get()) {
        for (std::string daemon : {ConfiguredDaemon(instance), RecordedDaemon(instance)})
            if (!daemon.empty())
                fallbacks.push_back(std::move(daemon));
    }
    fallbacks.push_back(kInstalledDaemon);
    if (char *self = GetSymLinkPath("/proc/self/exe")) {
        std::string exe = self;
        free(self);
        size_t slash = exe.rfind('/');
        if (slash != std::string::npos)
            fallbacks.push_back(AppendPath(exe.substr(0, slash).c_str(), kDaemonName, 0));
    }
    return FindOrvaltSCDIn(CLIGetS("scdpath"), fallbacks);
}

// ---------------------------------------------------------------------------
// Option files

namespace {

const char *const kGpgConfNames[] = {"auto-key-retrieve", nullptr};
const char *const kGpgConfValues[] = {nullptr, nullptr};
const char *const kAgentConfNames[] = {"scdaemon-program", nullptr};

}  // namespace

std::string EditOptionText(std::string_view old, const char *const *names, const char *const *values, bool set,
                           GpgFileEdit *edit)
{
    return (set ? NewOptionLines(names, values, edit) : std::string()) + OldLines(old, names, values, set, edit);
}

int SetConfigOptions(const GpgInstance *instance, const char *fileName, const char *const *names,
                     const char *const *values)
{
    return SetOptionFile(instance, fileName, names, values);
}

int RemoveFromConfigOptions(const GpgInstance *instance, const char *fileName, const char *const *names,
                            const char *const *values)
{
    return RestoreOptionFile(instance, fileName, names, values, 0, true);
}

int GPGSyncStateUsable(const GpgInstance *instance)
{
    std::vector<GpgFileEdit> edits;
    return instance && !instance->homeDir.empty() && LoadGpgState(instance->homeDir, edits) == StateLoad::Loaded;
}

size_t GPGSyncStateMark(const GpgInstance *instance)
{
    std::vector<GpgFileEdit> edits;
    if (!instance || instance->homeDir.empty() || LoadGpgState(instance->homeDir, edits) != StateLoad::Loaded)
        return 0;
    return edits.size();
}

int GPGUndoSyncEdits(const GpgInstance *instance, size_t mark)
{
    // Only the recorded edits are taken back: the names and values matter
    // to the table of unrecorded homes alone.
    const char *const noValue[] = {nullptr, nullptr};
    const int agent = RestoreOptionFile(instance, "gpg-agent.conf", kAgentConfNames, noValue, mark, false);
    const int gpgConf = RestoreOptionFile(instance, "gpg.conf", kGpgConfNames, kGpgConfValues, mark, false);
    return agent && gpgConf ? 1 : 0;
}

int SetupGPGConf(const GpgInstance *instance, int set)
{
    return set ? SetConfigOptions(instance, "gpg.conf", kGpgConfNames, kGpgConfValues)
               : RemoveFromConfigOptions(instance, "gpg.conf", kGpgConfNames, kGpgConfValues);
}

int SetupGPGAgentConf(const GpgInstance *instance, const char *daemonPath, int set)
{
    if (!daemonPath)
        return 0;
    const char *const values[] = {daemonPath, nullptr};
    return set ? SetConfigOptions(instance, "gpg-agent.conf", kAgentConfNames, values)
               : RemoveFromConfigOptions(instance, "gpg-agent.conf", kAgentConfNames, values);
}

int GPGAgentConfDisablesScdaemon(const GpgInstance *instance)
{
    if (!instance || instance->homeDir.empty())
        return 0;
    std::string content;
    UniqueFd fd(OpenRegular(instance->homeDir + "gpg-agent.conf"));
    if (fd.get() < 0 || !ReadAll(fd.get(), content))
        return 0;
    bool disables = false;
    EachLine(content, [&](std::string_view line) {
        // Indented too: GnuPG may read it so, and a refusal too many only
        // asks the user to look.
        std::string_view name, value;
        SplitOptionLine(TrimWithQuotesView(line), name, value);
        disables = disables || EqualsIgnoreCase(name, "disable-scdaemon");
    });
    return disables ? 1 : 0;
}

int GPGAgentConfHasOrvaltSetup(const GpgInstance *instance, int *found)
{
    if (found)
        *found = 0;
    if (!instance || instance->homeDir.empty())
        return 0;
    const std::string path = instance->homeDir + "gpg-agent.conf";
    if (!FileExists(path.c_str(), nullptr, nullptr, nullptr))
        return 0;
    std::string content;
    UniqueFd fd(OpenRegular(path));
    if (fd.get() < 0 || !ReadAll(fd.get(), content)) {
        CLIError(0, "Configuration file '%s' cannot be opened for reading. [%d]\n", CLIVisibleText(path).c_str(), errno);
        return 0;
    }
    bool named = false;
    EachLine(content, [&](std::string_view line) {
        if (named || line.empty() || line[0] == '#')
            return;
        size_t ws = 0;
        while (ws < line.size() && !IsSpace(line[ws]))
            ++ws;
        if (ws == line.size())
            return;  // a single word has no value
        std::string value(TrimWithQuotesView(line.substr(ws)));
        named = strcasestr(value.c_str(), kDaemonName) != nullptr;
    });
    if (found)
        *found = named ? 1 : 0;
    return named ? 1 : 0;
}

int SkipNoCmp(const char *a, const char *b)
{
    std::string_view x = NoPrefix(a ? a : "");
    std::string_view y = NoPrefix(b ? b : "");
    size_t n = std::min(x.size(), y.size());
    int c = strncasecmp(x.data(), y.data(), n);
    if (c != 0)
        return c;
    return x.size() == y.size() ? 0 : (x.size() < y.size() ? -1 : 1);
}

const char *StrSpace(const char *text)
{
    if (!text)
        return nullptr;
    for (; *text; ++text)
        if (IsSpace(*text))
            return text;
    return nullptr;
}

// ---------------------------------------------------------------------------
// The card list file

int EachCard(const char *path, GpgCardHandler handler, void *data)
{
    if (!path || !handler)
        return 0;
    UniqueFd fd(OpenRegular(path));
    FILE *in = fd.get() >= 0 ? fdopen(fd.get(), "r") : nullptr;
    if (!in)
        return 0;
    fd.release();  // the stream owns it now
    char *buffer = nullptr;
    size_t size = 0;
    ssize_t n;
    int result = 1;
    while ((n = getline(&buffer, &size, in)) >= 0) {
        std::string_view line(buffer, static_cast<size_t>(n));
        line = line.substr(0, line.find_first_of("\r\n"));
        size_t p = 0;
        while (p < line.size() && (line[p] == ' ' || line[p] == '\t'))
            ++p;
        uint64_t number = 0;
        size_t digits = p;
        while (p < line.size() && line[p] >= '0' && line[p] <= '9' && number <= UINT32_MAX)
            number = number * 10 + static_cast<uint64_t>(line[p++] - '0');
        if (p == digits || number == 0)
            break;  // the end of the list
        if (number > UINT32_MAX) {
            CLIError(0, "The card list holds an invalid card number\n");
            result = 0;
            break;
        }
        // "%3d %c %s %s": a blank, the current-card mark, a blank, the
        // fingerprint (empty for a card without keys), a blank, the name.
        if (line.size() < p + 3 || line[p] != ' ' || (line[p + 1] != ' ' && line[p + 1] != '*') ||
            line[p + 2] != ' ')
            break;
        p += 3;
        size_t fpEnd = p;
        while (fpEnd < line.size() && !IsSpace(line[fpEnd]))
            ++fpEnd;
        if (fpEnd == line.size())
            break;  // nothing after the fingerprint: not a card line
        std::string fingerprint(line.substr(p, fpEnd - p));
        bool hex = true;
        for (char c : fingerprint)
            hex = hex && IsHex(c);
        if (!fingerprint.empty() && (fingerprint.size() != 40 || !hex)) {
            CLIError(0, "The card list holds an invalid fingerprint for card %u\n", static_cast<unsigned>(number));
            result = 0;
            break;
        }
        size_t nameStart = fpEnd;
        while (nameStart < line.size() && IsSpace(line[nameStart]))
            ++nameStart;
        std::string name(line.substr(nameStart));
        if (!handler(static_cast<uint32_t>(number), fingerprint.c_str(), name.c_str(), data)) {
            result = 0;
            break;
        }
    }
    FreeSystemBlock(buffer);  // getline's own buffer
    fclose(in);
    return result;
}
