/*
 * Builds a file's new content under a temporary name and gives it the real name only once the
 * content is complete and synced. Open creates the temporary and registers it in a fixed table;
 * the caller writes through the descriptor or the stream, and Commit puts the file in place. A
 * signal handler can walk that table and unlink what is unfinished, so a path stays registered for
 * as long as its temporary exists. Discard undoes an open file and is also how Commit cleans up
 * after a failure.
 */
#include "atomicfile.h"

#include "fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>
#include <new>

namespace {

// The temporary name keeps this much of the target's name, so that it stays
// within the name length limit.
constexpr size_t kTemporaryNameKept = 200;

// Temporaries in progress, readable by a signal handler: a slot is claimed
// (1), filled, then published (2).
struct FileSlot {
    std::atomic<int> state{0};
    char path[PATH_MAX];
};
static_assert(std::atomic<int>::is_always_lock_free, "read inside signal handlers");
FileSlot g_files[16];

}  // namespace

// Returns the slot to pass to ReleaseFileInProgress, or -1 for a null path, one with no room for
// its terminator, or a full table.
int ClaimFileInProgress(const char *path)
{
    if (!path || strlen(path) >= PATH_MAX)
        return -1;
    for (int i = 0; i < static_cast<int>(std::size(g_files)); ++i) {
        int expected = 0;
        // The exchange from 0 to 1 lets one thread win the slot; the store of 2 comes after the
        // copy, so a handler skips a half-written path.
        if (g_files[i].state.compare_exchange_strong(expected, 1)) {
            strcpy(g_files[i].path, path);
            g_files[i].state.store(2);
            return i;
        }
    }
    return -1;
}

// A slot of -1 is ignored, so callers can pass on the result of a failed claim.
void ReleaseFileInProgress(int slot)
{
    if (slot >= 0 && slot < static_cast<int>(std::size(g_files)))
        g_files[slot].state.store(0);
}

void RemoveFilesInProgress()
{
    for (FileSlot &slot : g_files)
        if (slot.state.load() == 2)
            unlink(slot.path);
}

std::string TemporaryPrefixOf(const std::string &target)
{
    std::string base = BaseOf(target);
    if (base.size() > kTemporaryNameKept)
        base.resize(kTemporaryNameKept);
    // With the six characters Open adds, the longest name is 1 + 200 + 1 + 6 = 208 bytes.
    return "." + base + ".";
}

bool AtomicFile::Open(const std::string &target)
{
    Discard();
    try {
        const std::string dir = DirectoryOf(target);
        // A directory of "/" is dropped to avoid a double slash: "/conf" gives "/.conf.XXXXXX".
        // mkostemp then overwrites the X's in this string.
        std::string name = (dir == "/" ? "" : dir) + "/" + TemporaryPrefixOf(target) + "XXXXXX";
        // mkostemp creates the file exclusively with mode 0600.
        int fd = mkostemp(name.data(), O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            return false;
        fd_ = fd;
        target_ = target;
        temporary_ = std::move(name);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return false;
    }
    // With no free slot this is -1 and Open still succeeds; RemoveFilesInProgress just doesn't
    // know the file.
    slot_ = ClaimFileInProgress(temporary_.c_str());
    committed_ = false;
    return true;
}

void AtomicFile::SetOwner(uid_t owner, gid_t group, bool required)
{
    owner_ = owner;
    group_ = group;
    owner_required_ = required;
}

FILE *AtomicFile::Stream()
{
    // The stream takes over the descriptor, so closing code calls either fclose or close, not
    // both.
    if (!stream_ && fd_ >= 0 && !committed_)
        stream_ = fdopen(fd_, "wb");
    return stream_;
}

bool AtomicFile::Sync()
{
    if (fd_ < 0 || committed_) {
        errno = EBADF;
        return false;
    }
    if (stream_ && fflush(stream_) != 0)
        return false;
    return fsync(fd_) == 0;
}

bool AtomicFile::Commit(const char **step, bool create_only)
{
    const char *failed = nullptr;
    // Records the failing step and returns false, so each line below stops the chain at the first
    // failure.
    auto fail = [&](const char *what) {
        failed = what;
        return false;
    };
    int error = 0;
    bool ok = fd_ >= 0 && !committed_;
    if (!ok)
        error = EBADF;
    ok = ok && (!stream_ || fflush(stream_) == 0 || fail("write"));
    ok = ok && (fchmod(fd_, mode_) == 0 || fail("chmod"));
    if (ok && owner_ != static_cast<uid_t>(-1) && (owner_ != geteuid() || group_ != getegid()) &&
        fchown(fd_, owner_, group_) != 0 && owner_required_)
        ok = fail("chown");
    ok = ok && (fsync(fd_) == 0 || fail("fsync"));
    // Saved now because the close below can overwrite errno.
    if (!ok && !error)
        error = errno;
    if (!keep_open_ || !ok) {
        // A failed close may be the first report of a failed write.
        int closed = stream_ ? fclose(stream_) : close(fd_);
        stream_ = nullptr;
        fd_ = -1;
        if (closed != 0 && ok) {
            error = errno;
            ok = fail("close");
        }
    }
    if (ok) {
        if (create_only) {
            ok = link(temporary_.c_str(), target_.c_str()) == 0 || fail("link");
            if (!ok)
                error = errno;
            // After a link the file has two names; the temporary one goes whether or not the link
            // worked.
            unlink(temporary_.c_str());
            Forget();
        } else if (rename(temporary_.c_str(), target_.c_str()) != 0) {
            error = errno;
            ok = fail("rename");
        }
    }
    if (!ok) {
        if (step)
            *step = failed;
        Discard();
        errno = error;
        return false;
    }
    // The temporary name is gone after the rename, so its slot must no longer list it.
    Forget();
    committed_ = true;
    SyncDirectory(DirectoryOf(target_));
    return true;
}

int AtomicFile::Release()
{
    if (!committed_)
        return -1;
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void AtomicFile::Forget()
{
    ReleaseFileInProgress(slot_);
    slot_ = -1;
    temporary_.clear();
}

// Can be called repeatedly: it resets the members, and a second call finds nothing to close or
// unlink.
void AtomicFile::Discard()
{
    if (stream_)
        fclose(stream_);
    else if (fd_ >= 0)
        close(fd_);
    stream_ = nullptr;
    fd_ = -1;
    if (!temporary_.empty() && !committed_)
        unlink(temporary_.c_str());
    Forget();
    committed_ = false;
}

bool ReplaceFileAtomically(const std::string &path, std::string_view content, mode_t mode)
{
    AtomicFile file;
    if (!file.Open(path))
        return false;
    file.SetMode(mode);
    if (!WriteAll(file.fd(), content)) {
        int e = errno;
        file.Discard();
        errno = e;
        return false;
    }
    return file.Commit();
}
