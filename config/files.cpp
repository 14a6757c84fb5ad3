// Whole-file reads for the commands (JWT files, certificates, keys), and the
// messages about input files the commands cannot use.
#include "clientconfig.h"

#include "lookup.h"
#include "secure.h"
#include "sysutil.h"
#include "textutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// What a file that is not a regular one is, for the messages; null for a
// regular file and for one that cannot be examined.
const char *KindOfFile(const char *path)
{
    struct stat st;
    if (!path || stat(path, &st) != 0)
        return nullptr;
    if (S_ISDIR(st.st_mode))
        return "a directory";
    if (S_ISFIFO(st.st_mode))
        return "a FIFO";
    if (S_ISCHR(st.st_mode))
        return "a character device";
    if (S_ISBLK(st.st_mode))
        return "a block device";
    if (S_ISSOCK(st.st_mode))
        return "a socket";
    return nullptr;
}

}  // namespace

bool ReadableRegularFile(const char *path)
{
    struct stat st;
    int readable = 0;
    return path && *path && _uFileExists(path, -1, &readable, nullptr, nullptr) && readable &&
           stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

void ReportInaccessibleFile(const char *path)
{
    const std::string shown = CLIVisibleText(path ? path : "");
    if (const char *kind = KindOfFile(path))
        CLIError(0, "Could not access file: %s: it is %s.\n", shown.c_str(), kind);
    else
        CLIError(0, "Could not access file: %s.\n", shown.c_str());
}

void ReportFileTooLarge(const char *path, size_t limit)
{
    CLIError(0, "File '%s' exceeds maximum allowed size %lu.\n", CLIVisibleText(path ? path : "").c_str(),
             static_cast<unsigned long>(limit));
}

bool FileWithinLimit(const char *path, size_t limit)
{
    struct stat st;
    if (!path || stat(path, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) <= limit)
        return true;
    ReportFileTooLarge(path, limit);
    return false;
}

int LoadFile(const char *path, char **data, size_t *length, int quiet, int trim)
{
    if (data)
        *data = nullptr;
    if (length)
        *length = 0;
    if (!path)
        return 0;
    int fd = OpenRegularFileForReading(path);
    if (fd < 0 && (errno == EISDIR || errno == EINVAL)) {
        const int error = errno;
        if (!quiet)
            ReportInaccessibleFile(path);
        errno = error;
        return 0;
    }
    if (fd < 0) {
        const int error = errno;
        if (!quiet)
            CLIError(0, "Could not read file: %s. [%d]\n", CLIVisibleText(path).c_str(), error);
        errno = error;
        return 0;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < 0) {
        const int error = errno;
        if (!quiet)
            CLIError(0, "Could not access file: %s.\n", CLIVisibleText(path).c_str());
        close(fd);
        errno = error;
        return 0;
    }
    // The size is checked before anything is allocated or read: a sparse
    // file of gigabytes costs nothing to make.
    if (static_cast<uint64_t>(st.st_size) > kMaxLoadedFile) {
        if (!quiet)
            ReportFileTooLarge(path, kMaxLoadedFile);
        close(fd);
        errno = EFBIG;
        return 0;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    char *buffer = static_cast<char *>(malloc(size + 1));
    if (!buffer) {
        if (!quiet)
            CLIError(0, "Could not allocate memory\n");
        close(fd);
        errno = ENOMEM;
        return 0;
    }
    // Read until the size taken above or the end of the file, whichever
    // comes first: a file that shrank meanwhile gives what it still held,
    // and only bytes actually read are handed on.
    size_t got = 0;
    int error = 0;
    while (got < size) {
        ssize_t n = read(fd, buffer + got, size - got);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            error = n < 0 ? errno : 0;
            break;
        }
    }
    close(fd);
    if (got == 0 || error != 0) {
        if (!quiet)
            CLIError(0, "Could not read file: %s. [%d]\n", CLIVisibleText(path).c_str(), error);
        SecureWipe(buffer, got);
        free(buffer);
        errno = error != 0 ? error : ENODATA;
        return 0;
    }
    buffer[got] = '\0';
    size_t kept = got;
    if (trim) {
        Trim(buffer);
        kept = strlen(buffer);
        // What trimming moved leaves a copy behind the text: clear it, so
        // that wiping the text wipes all of it.
        SecureWipe(buffer + kept, got + 1 - kept);
    }
    if (length)
        *length = kept;
    if (data) {
        *data = buffer;
    } else {
        SecureWipe(buffer, got);
        free(buffer);
    }
    return 1;
}
