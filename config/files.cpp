// Whole-file reads for the commands (JWT files, certificates, keys).
#include "clientconfig.h"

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
        if (!quiet)
            CLIError(0, "Could not access file: %s.\n", CLIVisibleText(path).c_str());
        return 0;
    }
    if (fd < 0) {
        if (!quiet)
            CLIError(0, "Could not read file: %s. [%d]\n", CLIVisibleText(path).c_str(), errno);
        return 0;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < 0) {
        if (!quiet)
            CLIError(0, "Could not access file: %s.\n", CLIVisibleText(path).c_str());
        close(fd);
        return 0;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    char *buffer = size < SIZE_MAX ? static_cast<char *>(malloc(size + 1)) : nullptr;
    if (!buffer) {
        if (!quiet)
            CLIError(0, "Could not allocate memory\n");
        close(fd);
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
