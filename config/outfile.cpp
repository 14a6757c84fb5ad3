#include "outfile.h"

#include "clientconfig.h"
#include "sysutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>

namespace {

// Mode of a new export: readable by everyone, as certificates and public
// keys are meant to be shared.
constexpr mode_t kNewFileMode = 0644;

}  // namespace

bool OutputFile::Open(const char *path)
{
    Discard();
    if (!path || !*path) {
        errno = ENOENT;
        return false;
    }
    try {
        std::string target = path;
        mode_t mode = kNewFileMode;
        struct stat st;
        const bool existed = stat(path, &st) == 0;
        if (existed) {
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
                    return false;
                }
                direct_ = true;
                return true;
            }
            mode = st.st_mode & 0777;
            struct stat link;
            if (lstat(path, &link) == 0 && S_ISLNK(link.st_mode)) {
                char *resolved = realpath(path, nullptr);
                if (!resolved)
                    return false;
                target = resolved;
                FreeSystemBlock(resolved);
            }
        }
        if (!replacement_.Open(target))
            return false;
        replacement_.SetMode(mode);
        // The owner of a replaced file stays, where this process may keep it
        // (root); anyone else owns what they write anyway.
        if (existed)
            replacement_.SetOwner(st.st_uid, st.st_gid);
        file_ = replacement_.Stream();
        if (!file_) {
            int saved = errno;
            replacement_.Discard();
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
    if (!direct_)
        return replacement_.Commit();
    direct_ = false;
    bool flushed = fflush(file) == 0;
    int saved = errno;
    bool closed = fclose(file) == 0;
    if (!flushed)
        errno = saved;
    return flushed && closed;
}

void OutputFile::Discard()
{
    if (direct_ && file_)
        fclose(file_);
    file_ = nullptr;
    direct_ = false;
    replacement_.Discard();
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
