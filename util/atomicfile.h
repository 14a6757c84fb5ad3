// Files replaced in one step. The content goes to a temporary file beside
// the target (".<name>.XXXXXX", created exclusively with mode 0600), which is
// synced and then renamed over the target (or linked to its name only while
// it has none): a failed or interrupted write leaves the old file (or none)
// in place, never a cut one. A temporary that a failure leaves is removed,
// and one that a signal cuts short is removed by RemoveFilesInProgress.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <string_view>

class AtomicFile {
public:
    AtomicFile() = default;
    ~AtomicFile() { Discard(); }
    AtomicFile(const AtomicFile &) = delete;
    AtomicFile &operator=(const AtomicFile &) = delete;

    // Creates the temporary beside target (which is used as given: resolve a
    // symbolic link first to replace the file it points at). False with errno
    // set; nothing was created then.
    bool Open(const std::string &target);

    // What the file gets before it takes the target's name: its mode (0600
    // unless set), and an owner and group where they differ from the
    // process's. A change of owner that is refused leaves the file ours,
    // unless required, when it fails the commit.
    void SetMode(mode_t mode) { mode_ = mode; }
    void SetOwner(uid_t owner, gid_t group, bool required = false);
    // Put in place, the descriptor stays open for the caller (Release).
    void SetKeepOpen(bool keep) { keep_open_ = keep; }

    // The temporary's descriptor (-1 when none is open). Write with WriteAll,
    // or through Stream, not both.
    int fd() const { return fd_; }
    // A stdio stream on the temporary, owned by the writer (null with errno
    // set when none can be made).
    FILE *Stream();
    const std::string &target() const { return target_; }
    const std::string &temporary() const { return temporary_; }

    // Flushes and syncs what was written. False with errno set.
    bool Sync();
    // Puts the file in place: mode, owner, fsync, close, then rename over the
    // target (replace) or link to its name (create_only: EEXIST when a file
    // has it), and the directory synced. False with errno set and *step (when
    // given) naming what failed ("chmod", "chown", "write", "fsync", "close",
    // "rename", "link"); the temporary is removed then and the target is as it
    // was.
    bool Commit(const char **step = nullptr, bool create_only = false);
    // The descriptor of a file committed with SetKeepOpen, now the caller's.
    int Release();
    // Drops what was written: closes and removes the temporary.
    void Discard();

private:
    void Forget();

    int fd_ = -1;
    FILE *stream_ = nullptr;
    int slot_ = -1;
    std::string target_;
    std::string temporary_;
    mode_t mode_ = 0600;
    uid_t owner_ = static_cast<uid_t>(-1);
    gid_t group_ = static_cast<gid_t>(-1);
    bool owner_required_ = false;
    bool keep_open_ = false;
    bool committed_ = false;
};

// Writes content as path in one step with the given mode. False with errno
// set; path is then as it was.
bool ReplaceFileAtomically(const std::string &path, std::string_view content, mode_t mode);

// The start of the temporary names of target within its directory:
// ".<name>." with the name cut to keep within the length limit of a name.
std::string TemporaryPrefixOf(const std::string &target);

// Removes the temporaries of every AtomicFile that is open: for signal
// handlers that end the process (async-signal-safe).
void RemoveFilesInProgress();
// The table behind it, for files written otherwise: registers a path (-1
// when no slot is free), and forgets it once renamed or removed.
int ClaimFileInProgress(const char *path);
void ReleaseFileInProgress(int slot);
