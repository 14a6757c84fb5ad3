// Thin wrappers around the Linux platform.
#include "sysutil.h"

#include "secure.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The flush is needed because a prompt usually has no line end, and buffered output would
// otherwise still be waiting while the program reads the answer. A null prompt prints nothing.
void WritePrompt(const char *prompt)
{
    if (prompt) {
        fputs(prompt, stdout);
        fflush(stdout);
    }
}

// Removes at most one '\n', so "abc\n" becomes "abc". A line cut by a full buffer has none and
// stays as it is, and a '\r' before the line end is kept.
void StripLineEnd(char *line)
{
    size_t n = strlen(line);
    if (n && line[n - 1] == '\n')
        line[n - 1] = '\0';
}

// Reads one line with echo off (the line end still echoed) when standard
// input is a terminal; the attributes are restored before returning.
char *ReadHiddenLine(const char *prompt, char *buffer, size_t size)
{
    struct termios saved;
    bool terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
    // ENOTTY only means that input is a pipe or file, which is read without touching any echo
    // setting. Other errors stop here, before the prompt is shown.
    if (!terminal && errno != ENOTTY) {
        perror("tcgetattr");
        return nullptr;
    }
    if (terminal) {
        struct termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // ECHONL shows the Enter key even with ECHO off, so later output starts on a new line.
        quiet.c_lflag |= ECHONL;
        if (tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) {
            perror("tcsetattr");
            return nullptr;
        }
    }
    // Echo goes off before the prompt shows, so nothing typed after it is seen.
    WritePrompt(prompt);
    // The text goes first into a buffer that wipes itself on each return path. The caller's buffer
    // is written only once the line has been read and the terminal restored.
    SecretBytes line(size);
    bool got = fgets(reinterpret_cast<char *>(line.data()), static_cast<int>(std::min<size_t>(size, INT_MAX)),
                     stdin) != nullptr;
    // Restoring comes before the check of got, so that end of input does not leave the terminal
    // without echo.
    if (terminal && tcsetattr(STDIN_FILENO, TCSANOW, &saved) != 0) {
        perror("tcsetattr");
        return nullptr;
    }
    if (!got)
        return nullptr;
    memcpy(buffer, line.data(), strlen(reinterpret_cast<char *>(line.data())) + 1);
    return buffer;
}

}  // namespace

int OpenRegularFileForReading(const char *path)
{
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st;
    // The check uses the descriptor, not the path, so it describes the very file that was opened
    // even if the path is replaced meanwhile.
    const bool known = fstat(fd, &st) == 0;
    if (!known || !S_ISREG(st.st_mode)) {
        // The error is saved before close, which may change errno itself.
        const int error = !known ? errno : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        close(fd);
        errno = error;
        return -1;
    }
    // Reads of a regular file never wait anyway; the flag goes, so that the
    // descriptor behaves as any other for its users.
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

int FileExists(const char *path, int *readable, int *writable, int *is_private)
{
    struct stat st;
    bool exists = path && stat(path, &st) == 0;
    if (readable)
        *readable = exists && access(path, R_OK) == 0;
    if (writable)
        *writable = exists && access(path, W_OK) == 0;
    // Private means no permission bits for group or others: 0600 & 077 is 0 and gives 1, 0640 &
    // 077 is 040 and gives 0. A missing file counts as private.
    if (is_private)
        *is_private = !exists || (st.st_mode & 077) == 0;
    return exists ? 1 : 0;
}

char *GetHomeDir(const char *relative)
{
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
    struct passwd pw;
    struct passwd *result = nullptr;
    // ERANGE means the entry did not fit, so the buffer doubles: 16384 reaches 1048576 after six
    // steps, and the loop then gives up.
    while (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    if (!result || !pw.pw_dir)
        return nullptr;
    // pw_dir points into buf, so the path is copied before buf goes. The caller frees the returned
    // string.
    std::string path = pw.pw_dir;
    if (relative) {
        path += "/";
        path += relative;
    }
    return strdup(path.c_str());
}

// On entry *size is the buffer's capacity; on success it counts the terminator, so "anna" gives 5.
// On failure it is unchanged.
int GetUserNameA(char *buffer, size_t *size)
{
    if (!buffer || !size || *size == 0 || getlogin_r(buffer, *size) != 0)
        return 0;
    *size = strlen(buffer) + 1;
    return 1;
}

// Unlike GetUserNameA, the resulting size leaves out the terminator: "host" gives 4. The memchr
// check rejects a cut name that gethostname left unterminated.
int GetComputerNameA(char *buffer, size_t *size)
{
    if (!buffer || !size || *size == 0 || gethostname(buffer, *size) != 0 || !memchr(buffer, '\0', *size))
        return 0;
    *size = strlen(buffer);
    return 1;
}

char *GetSymLinkPath(const char *path)
{
    if (!path)
        return nullptr;
    std::array<char, 4096> target;
    ssize_t n = readlink(path, target.data(), target.size());
    // A target that fills the whole buffer may have been cut.
    if (n < 0 || static_cast<size_t>(n) >= target.size())
        return nullptr;
    // readlink adds no terminator; the size check above leaves room for this one.
    target[static_cast<size_t>(n)] = '\0';
    return strdup(target.data());
}

char *CreateTempFileIn(const char *prefix, char *buffer, size_t length)
{
    if (!buffer || length == 0)
        return nullptr;
    const long pid = static_cast<long>(getpid());
    for (int counter = 0; counter < 10000; ++counter) {
        // Pid 123 with counter 7 gives "/tmp/xpl-1237" for a null prefix. Pid 1237 could form
        // similar names, but O_EXCL lets only one creator have each.
        int n = snprintf(buffer, length, "/tmp/%s-%ld%d", prefix ? prefix : "xpl", pid, counter);
        // A cut name would be a different file; names only grow with the counter.
        if (n < 0 || static_cast<size_t>(n) >= length) {
            buffer[0] = '\0';
            return nullptr;
        }
        int fd = open(buffer, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            close(fd);
            return buffer;
        }
        // Only a name already taken is worth another try; other errors would most likely repeat
        // for the next number.
        if (errno != EEXIST)
            break;
    }
    buffer[0] = '\0';
    return nullptr;
}

char *GetTempFile(const char *prefix)
{
    std::array<char, PATH_MAX> name;
    if (!CreateTempFileIn(prefix, name.data(), name.size()))
        return nullptr;
    return strdup(name.data());
}

char *ReadLine(const char *prompt, char *buffer, size_t size, int hidden)
{
    if (!buffer || size == 0)
        return nullptr;
    if (hidden) {
        if (!ReadHiddenLine(prompt, buffer, size))
            return nullptr;
    } else {
        WritePrompt(prompt);
        if (!fgets(buffer, static_cast<int>(std::min<size_t>(size, INT_MAX)), stdin))
            return nullptr;
    }
    StripLineEnd(buffer);
    return buffer;
}

// Succeeds only when all length bytes arrive; after a short read the buffer may hold part of the
// data.
int ReadBinary(const char *prompt, unsigned char *buffer, size_t length)
{
    WritePrompt(prompt);
    // Through stdio, so that bytes already buffered by ReadLine are not lost.
    return buffer && fread(buffer, 1, length, stdin) == length ? 1 : 0;
}

int GetUtf8Argv(int count, char ***argv)
{
    if (count < 0 || !argv || (count > 0 && !*argv))
        return 0;
    // The extra zeroed slot keeps the list null-terminated, as argv is.
    auto **copy = static_cast<char **>(calloc(static_cast<size_t>(count) + 1, sizeof(char *)));
    if (!copy)
        return 0;
    for (int i = 0; i < count; ++i) {
        if ((*argv)[i] && !(copy[i] = strdup((*argv)[i]))) {
            for (int k = 0; k < i; ++k)
                free(copy[k]);
            free(copy);
            return 0;
        }
    }
    *argv = copy;
    return 1;
}

// Only for a list made by GetUtf8Argv, with the same count, since the original argv is not from
// malloc. Nulling the pointer makes a second call return 0.
int FreeUtf8Argv(int count, char ***argv)
{
    if (!argv || !*argv)
        return 0;
    for (int i = 0; i < count; ++i)
        free((*argv)[i]);
    free(*argv);
    *argv = nullptr;
    return 1;
}

// Returns a copy that later environment changes cannot alter; the caller frees it.
char *GetEnv(const char *name)
{
    const char *value = name ? getenv(name) : nullptr;
    return value ? strdup(value) : nullptr;
}

// Takes the pointer's address so it can be nulled, which makes a repeated call harmless.
int release(void **pointer)
{
    if (pointer) {
        free(*pointer);
        *pointer = nullptr;
    }
    return 0;
}

void XplFreeBuffer(void *buffer)
{
    free(buffer);
}

int ReserveStandardDescriptors()
{
    // Going upwards matters: open returns the lowest free number, so with 0 and 1 in use it
    // normally lands on fd itself. dup2 covers the other case.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int null = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null < 0)
            return -1;
        if (null != fd) {
            int moved = dup2(null, fd);
            close(null);
            if (moved < 0)
                return -1;
        }
    }
    return 0;
}
