// Locks of the configuration files: the writers' lock (a lock file, or a
// byte of the file that only writers can lock), the readers' lock against
// in-place saves, and the temporary files of saves in progress.
#include "configlock.h"

#include "atomicfile.h"
#include "dadara/config.h"
#include "fileio.h"
#include "secure.h"
#include "sysutil.h"
#include "trace.h"
#include "uniquefd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// The writers' byte: far beyond any content, so that readers' locks on the
// content never meet it.
constexpr off_t kWritersByte = off_t(1) << 62;
// The gate readers pass on their way to the content lock. An in-place
// writer closes it first, so that a stream of readers, each holding the
// content for a moment, cannot keep it waiting for ever.
constexpr off_t kGateByte = kWritersByte + 1;
// A save in between may replace the file just opened; the lock is then taken
// again on the new file.
constexpr int kOpenAttempts = 8;
// Larger files are not copied for the undo of a failed in-place write.
constexpr off_t kMaxUndoBytes = 64 * 1024 * 1024;

// Files whose writers' lock a handle of this process holds. Locks of one
// process never wait for each other: a second handle fails at once.
std::mutex g_claims_mutex;
std::set<std::string> &Claims()
{
    static std::set<std::string> claims;
    return claims;
}

bool Claim(const std::string &key)
{
    std::lock_guard<std::mutex> guard(g_claims_mutex);
    return Claims().insert(key).second;
}

void Unclaim(const std::string &key)
{
    std::lock_guard<std::mutex> guard(g_claims_mutex);
    Claims().erase(key);
}

bool Busy(int e)
{
    return e == EAGAIN || e == EWOULDBLOCK || e == EACCES;
}

// Runs attempt until it succeeds, fails otherwise than by meeting another
// lock, or the deadline passes (EAGAIN then). 0 or an errno value.
template <class Attempt>
int Retry(Clock::time_point deadline, Attempt attempt)
{
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (attempt())
            return 0;
        int e = errno;
        if (e == EINTR)
            continue;
        if (!Busy(e))
            return e;
        auto now = Clock::now();
        if (now >= deadline)
            return EAGAIN;
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

bool RangeLock(int fd, short type, off_t start, off_t length)
{
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = length;
    return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// File systems without open-file-description locks.
bool Unsupported(int e)
{
    return e == EINVAL || e == ENOLCK || e == EOPNOTSUPP;
}

std::string RealPath(const std::string &path)
{
    if (char *real = realpath(path.c_str(), nullptr)) {
        std::string out = real;
        FreeSystemBlock(real);
        return out;
    }
    return path;
}

// Exactly the classes that may write the file may open its lock file.
mode_t LockModeFor(mode_t file_mode, bool group_matches)
{
    mode_t mode = S_IRUSR | S_IWUSR;
    if ((file_mode & S_IWGRP) && group_matches)
        mode |= S_IRGRP | S_IWGRP;
    if (file_mode & S_IWOTH)
        mode |= S_IROTH | S_IWOTH;
    return mode;
}

// The lock file of the file `real`, made when missing and where the directory
// allows it. Only one that belongs to us, to root or to the file's owner is
// relied on: anyone else who could make it there could also hold it against
// us. -1 when there is none to use.
int OpenLockFile(const std::string &real, const struct stat &file)
{
    const std::string path = DirectoryOf(real) + "/." + BaseOf(real) + ".lock";
    constexpr int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    int fd = open(path.c_str(), flags);
    if (fd < 0 && errno == ENOENT) {
        fd = open(path.c_str(), flags | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR);
        if (fd < 0 && errno == EEXIST)
            fd = open(path.c_str(), flags);
    }
    if (fd < 0)
        return -1;
    struct stat st;
    const uid_t me = geteuid();
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_uid != me && st.st_uid != 0 && st.st_uid != file.st_uid)) {
        QTraceMessageArgs("Ignoring configuration lock file %s: not a file of its owner", path.c_str());
        close(fd);
        return -1;
    }
    // Who may open it follows who may write the file, also after a chmod or
    // chgrp of the file.
    if (st.st_uid == me || me == 0) {
        if (me == 0 && st.st_uid != file.st_uid && fchown(fd, file.st_uid, file.st_gid) == 0)
            st.st_gid = file.st_gid;
        if (st.st_gid != file.st_gid && fchown(fd, static_cast<uid_t>(-1), file.st_gid) == 0)
            st.st_gid = file.st_gid;
        mode_t mode = LockModeFor(file.st_mode, st.st_gid == file.st_gid);
        if ((st.st_mode & 07777) != mode)
            (void)fchmod(fd, mode);
    }
    return fd;
}

bool SameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool PReadAll(int fd, off_t size, SecretString &out)
{
    auto &text = out.str();
    text.resize(static_cast<size_t>(size));
    off_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, text.data() + done, static_cast<size_t>(size - done), done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

}  // namespace

void ConfigUnlock(ConfigFileLock &lock)
{
    // Closing the file's descriptor drops its byte lock.
    if (lock.file_fd >= 0)
        close(lock.file_fd);
    if (lock.lock_fd >= 0) {
        flock(lock.lock_fd, LOCK_UN);
        close(lock.lock_fd);
    }
    if (!lock.key.empty())
        Unclaim(lock.key);
    lock = ConfigFileLock();
}

int ConfigLockForWriting(const std::string &path, ConfigFileLock &lock)
{
    ConfigUnlock(lock);
    std::string real = RealPath(path);
    if (!Claim(real))
        return EAGAIN;
    lock.key = real;
    const auto deadline = Clock::now() + std::chrono::milliseconds(CONFIG_WRITER_WAIT_MS);
    auto fail = [&lock](int e) {
        ConfigUnlock(lock);
        return e;
    };

    struct stat file;
    if (stat(real.c_str(), &file) != 0)
        return fail(errno);
    lock.lock_fd = OpenLockFile(real, file);
    lock.on_file = lock.lock_fd < 0;
    if (lock.lock_fd >= 0) {
        if (int e = Retry(deadline, [&] { return flock(lock.lock_fd, LOCK_EX | LOCK_NB) == 0; }))
            return fail(e);
    } else {
        QTraceMessageArgs("No usable lock file beside %s: writers lock the file itself", real.c_str());
    }

    const short type = lock.on_file ? F_WRLCK : F_RDLCK;
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        // Non-blocking, so that a FIFO put in the file's place cannot stall us.
        int fd = open(path.c_str(), (lock.on_file ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0)
            return fail(errno);
        int e = Retry(deadline, [&] { return RangeLock(fd, type, kWritersByte, 1); });
        if (e != 0 && !(Unsupported(e) && !lock.on_file)) {
            close(fd);
            return fail(e);
        }
        // The lock only counts when the path still names the locked file: a
        // save in between may have replaced it.
        struct stat opened, now;
        if (fstat(fd, &opened) == 0 && stat(path.c_str(), &now) == 0 && SameFile(opened, now)) {
            lock.file_fd = fd;
            return 0;
        }
        close(fd);
    }
    return fail(EAGAIN);
}

bool ConfigLockReplacement(const ConfigFileLock &lock, int fd)
{
    if (RangeLock(fd, lock.on_file ? F_WRLCK : F_RDLCK, kWritersByte, 1))
        return true;
    return !lock.on_file && Unsupported(errno);
}

void ConfigAdoptReplacement(ConfigFileLock &lock, int fd)
{
    if (lock.file_fd >= 0)
        close(lock.file_fd);
    lock.file_fd = fd;
}

int ConfigOpenForReading(const std::string &path, int *fd_out)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return errno;
    const auto deadline = Clock::now() + std::chrono::milliseconds(CONFIG_READER_WAIT_MS);
    int e = Retry(deadline, [&] { return RangeLock(fd, F_RDLCK, kGateByte, 1); });
    if (e == 0) {
        e = Retry(deadline, [&] { return RangeLock(fd, F_RDLCK, 0, kWritersByte); });
        RangeLock(fd, F_UNLCK, kGateByte, 1);
    }
    if (e != 0 && !Unsupported(e)) {
        close(fd);
        return e;
    }
    *fd_out = fd;
    return 0;
}

int ConfigWriteInPlace(const ConfigFileLock &lock, const std::string &path, std::string_view content,
                       const char **step)
{
    *step = "open";
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return errno;
    UniqueFd closer(fd);
    struct stat written, held;
    if (fstat(fd, &written) != 0 || fstat(lock.file_fd, &held) != 0)
        return errno;
    if (!SameFile(written, held))
        return ESTALE;  // not the file this handle locked and read

    // New readers wait at the gate; those past it hold the content only
    // while they read. A lock held longer is not one of ours and must not
    // keep the file from being saved.
    const auto deadline = Clock::now() + std::chrono::milliseconds(CONFIG_IN_PLACE_WAIT_MS);
    if (Retry(deadline, [&] { return RangeLock(fd, F_WRLCK, kGateByte, 1); }) != 0 ||
        Retry(deadline, [&] { return RangeLock(fd, F_WRLCK, 0, kWritersByte); }) != 0)
        QTraceMessageArgs("Readers of %s did not let go in time; writing it all the same", path.c_str());

    SecretString old;
    bool undo = held.st_size <= kMaxUndoBytes && PReadAll(lock.file_fd, held.st_size, old);
    // Room first: running out of it half way would cost the old content.
    if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(content.size())) != 0 &&
        (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) {
        *step = "write";
        return errno;
    }
    if (ftruncate(fd, 0) != 0)
        *step = "truncate";
    else if (!WriteAll(fd, content))
        *step = "write";
    else if (fsync(fd) != 0)
        *step = "fsync";
    else
        return 0;
    int e = errno;
    if (undo && ftruncate(fd, 0) == 0 && lseek(fd, 0, SEEK_SET) == 0 && WriteAll(fd, old.view()))
        (void)fsync(fd);
    return e;
}

void DadAraConfRemoveSavesInProgress()
{
    RemoveFilesInProgress();
}

void ConfigRemoveStaleTemporaries(const std::string &target)
{
    const std::string dir = DirectoryOf(target);
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    const std::string prefix = TemporaryPrefixOf(target);
    while (struct dirent *e = readdir(d)) {
        std::string_view name = e->d_name;
        if (name.size() != prefix.size() + 6 || name.substr(0, prefix.size()) != prefix)
            continue;
        bool template_chars = true;
        for (char c : name.substr(prefix.size()))
            template_chars = template_chars && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                                                (c >= 'A' && c <= 'Z'));
        struct stat st;
        if (template_chars && fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            unlinkat(dirfd(d), e->d_name, 0) == 0)
            QTraceMessageArgs("Removed %s/%s, left by an interrupted save", dir.c_str(), e->d_name);
    }
    closedir(d);
}
