#include "outfile.h"

#include "clientconfig.h"
#include "dadara/config.h"
#include "dadara/result.h"
#include "dadara/tls.h"
#include "dadara/trace.h"
#include "fileio.h"
#include "owners.h"
#include "sysutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// Mode of a new export: readable by everyone, as certificates and public
// keys are meant to be shared.
constexpr mode_t kNewFileMode = 0644;

// Standard output as it was before KeepStandardOutputForData moved the
// console's messages off it; -1 while they were not moved.
int standardOutputData = -1;

int DataDescriptor()
{
    return standardOutputData >= 0 ? standardOutputData : STDOUT_FILENO;
}

// Where a write to path lands: the file it leads to, or, where there is
// none yet, the name it would get in its directory.
struct Destination {
    bool exists = false;
    dev_t device = 0;  // of the file, or else of its directory
    ino_t inode = 0;
    std::string name;  // the name in the directory, when no file exists
};

bool DestinationOf(const char *path, Destination &d)
{
    struct stat st;
    if (IsStandardOutput(path)) {
        if (fstat(DataDescriptor(), &st) != 0)
            return false;
        d.exists = true;
    } else if (stat(path, &st) == 0) {
        d.exists = true;
    } else {
        d.name = BaseOf(path);
        if (d.name.empty() || stat(DirectoryOf(path).c_str(), &st) != 0)
            return false;
    }
    d.device = st.st_dev;
    d.inode = st.st_ino;
    return true;
}

// The files every command of the run reads: the driver's configuration and
// trace configuration, the trust stores and the trace log. Paths that
// cannot be worked out are left out.
std::vector<std::string> FilesOfTheRun()
{
    std::vector<std::string> files;
    if (configDriver) {
        for (int scope : {0, 1}) {
            char *path = nullptr;
            if (DadAraConfGetFilePath(configDriver, scope, &path))
                files.emplace_back(path);
            DadAraFreeResult(path);
        }
        MallocPtr<char> traceConfig(GetHomeDir(TraceConfigFileName(configDriver).c_str()));
        if (traceConfig)
            files.emplace_back(traceConfig.get());
    }
    const char *user = nullptr, *machineStore = nullptr;
    if (dadara && DadAraGetTrustStore(dadara, &user, &machineStore)) {
        for (const char *store : {user, machineStore})
            if (store && *store)
                files.emplace_back(store);
    }
    if (const char *log = QTraceLogPath())
        files.emplace_back(log);
    return files;
}

bool ReportSameFile(const char *output, const char *input)
{
    CLIError(0, "The output file '%s' is the same file as the input '%s'; choose another output file.\n",
             CLIVisibleText(output ? output : "").c_str(), CLIVisibleText(input).c_str());
    return false;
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
        // Standard output is written where it leads (a copy of it, so that
        // closing the stream leaves it open), also when that is a file.
        if (IsStandardOutput(path))
            return OpenDirect(fcntl(DataDescriptor(), F_DUPFD_CLOEXEC, 3));
        std::string target = path;
        mode_t mode = kNewFileMode;
        struct stat st;
        const bool existed = stat(path, &st) == 0;
        if (existed) {
            if (S_ISDIR(st.st_mode)) {
                errno = EISDIR;
                return false;
            }
            if (!S_ISREG(st.st_mode))
                return OpenDirect(open(path, O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY));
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

bool OutputFile::OpenDirect(int fd)
{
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

bool SameDestination(const char *a, const char *b)
{
    if (!a || !b)
        return false;
    if (strcmp(a, b) == 0)
        return true;
    try {
        Destination da, db;
        if (!DestinationOf(a, da) || !DestinationOf(b, db))
            return false;
        return da.exists == db.exists && da.device == db.device && da.inode == db.inode && da.name == db.name;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

bool IsStandardOutput(const char *path)
{
    if (!path || !*path)
        return false;
    for (const char *name : {"-", "/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"})
        if (strcmp(path, name) == 0)
            return true;
    struct stat sp, so;
    return stat(path, &sp) == 0 && fstat(DataDescriptor(), &so) == 0 && sp.st_dev == so.st_dev &&
           sp.st_ino == so.st_ino;
}

bool KeepStandardOutputForData(const char *path)
{
    if (!IsStandardOutput(path))
        return false;
    if (standardOutputData >= 0)
        return true;
    fflush(stdout);
    const int data = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (data < 0)
        return true;
    if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        close(data);
        return true;
    }
    standardOutputData = data;
    return true;
}

bool OutputIsNotAnInput(const char *output, std::initializer_list<const char *> inputs)
{
    if (!output)
        return true;
    for (const char *input : inputs) {
        if (input && *input && SameDestination(output, input))
            return ReportSameFile(output, input);
    }
    try {
        for (const std::string &file : FilesOfTheRun())
            if (SameDestination(output, file.c_str()))
                return ReportSameFile(output, file.c_str());
    } catch (const std::bad_alloc &) {
        CLIError(0, "Could not allocate memory\n");
        return false;
    }
    return true;
}
