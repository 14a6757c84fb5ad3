#include "outfile.h"

#include "clientconfig.h"
#include "sysutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Mode of a new export: readable by everyone, as certificates and public
// keys are meant to be shared.
constexpr mode_t kNewFileMode = 0644;
// The temporary name keeps this much of the target's name, so that it stays
// within the name length limit.
constexpr size_t kTemporaryNameKept = 200;

std::string DirectoryOf(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Makes the rename itself durable; a directory that cannot be synced does
// not undo the replacement.
void SyncDirectory(const std::string &directory)
{
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

}  // namespace

bool OutputFile::Open(const char *path)
{
    Discard();
    if (!path || !*path) {
        errno = ENOENT;
        return false;
    }
    try {
        target_ = path;
        existed_ = false;
        mode_ = kNewFileMode;
        owner_ = static_cast<uid_t>(-1);
        group_ = static_cast<gid_t>(-1);
        struct stat st;
        if (stat(path, &st) == 0) {
            if (S_ISDIR(st.st_mode)) {
                errno = EISDIR;
                return false;
            }
            if (!S_ISREG(st.st_mode)) {
                int fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
                if (fd < 0)
                    return false;
                file_ = fdopen(fd, "wb");
                if (!file_) {
                    int saved = errno;
                    close(fd);
                    errno = saved;
                }
                return file_ != nullptr;
            }
            existed_ = true;
            mode_ = st.st_mode & 0777;
            owner_ = st.st_uid;
            group_ = st.st_gid;
            struct stat link;
            if (lstat(path, &link) == 0 && S_ISLNK(link.st_mode)) {
                char *resolved = realpath(path, nullptr);
                if (!resolved)
                    return false;
                target_ = resolved;
                FreeSystemBlock(resolved);
            }
        }
        std::string base = BaseOf(target_);
        if (base.size() > kTemporaryNameKept)
            base.resize(kTemporaryNameKept);
        std::string name = DirectoryOf(target_) + "/." + base + ".XXXXXX";
        // mkostemp creates the file exclusively with mode 0600.
        int fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0)
            return false;
        temporary_ = name;
        file_ = fdopen(fd, "wb");
        if (!file_) {
            int saved = errno;
            close(fd);
            unlink(temporary_.c_str());
            temporary_.clear();
            errno = saved;
            return false;
        }
        return true;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return false;
    }
}

bool OutputFile::Commit()
{
    if (!file_) {
        errno = EBADF;
        return false;
    }
    FILE *file = file_;
    file_ = nullptr;
    if (temporary_.empty()) {
        bool flushed = fflush(file) == 0;
        int saved = errno;
        bool closed = fclose(file) == 0;
        if (!flushed)
            errno = saved;
        return flushed && closed;
    }
    const int fd = fileno(file);
    int error = 0;
    if (fflush(file) != 0 || fchmod(fd, mode_) != 0)
        error = errno;
    // The owner of a replaced file stays, where this process may keep it
    // (root); anyone else owns what they write anyway.
    if (!error && existed_ && (owner_ != geteuid() || group_ != getegid()))
        (void)!fchown(fd, owner_, group_);
    if (!error && fsync(fd) != 0)
        error = errno;
    if (fclose(file) != 0 && !error)
        error = errno;
    if (!error && rename(temporary_.c_str(), target_.c_str()) != 0)
        error = errno;
    if (error) {
        unlink(temporary_.c_str());
        temporary_.clear();
        errno = error;
        return false;
    }
    temporary_.clear();
    SyncDirectory(DirectoryOf(target_));
    return true;
}

void OutputFile::Discard()
{
    if (file_) {
        fclose(file_);
        file_ = nullptr;
    }
    if (!temporary_.empty()) {
        unlink(temporary_.c_str());
        temporary_.clear();
    }
}

bool SameFile(const char *a, const char *b)
{
    if (!a || !b)
        return false;
    if (strcmp(a, b) == 0)
        return true;
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool OutputIsNotAnInput(const char *output, std::initializer_list<const char *> inputs)
{
    for (const char *input : inputs) {
        if (input && *input && SameFile(output, input)) {
            CLIError(0, "The output file '%s' is the same file as the input '%s'; choose another output file.\n",
                     CLIVisibleText(output ? output : "").c_str(), CLIVisibleText(input).c_str());
            return false;
        }
    }
    return true;
}
