/*
 * Writes whole buffers to descriptors, splits paths at their last slash and syncs directories.
 * WriteAll repeats partial writes until nothing is left, with its flags choosing the system call
 * and whether a full descriptor is waited for. The path functions work on the text alone and do
 * not look at the file system.
 */
#include "fileio.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {

// How long one wait for a full descriptor lasts before the write is tried again.
constexpr int kFullWaitMs = 1000;

}  // namespace

bool WriteAll(int fd, std::string_view data, unsigned flags)
{
    const char *p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = (flags & WRITE_ALL_SOCKET) ? send(fd, p, left, MSG_NOSIGNAL) : write(fd, p, left);
        if (n > 0) {
            p += n;
            left -= static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !(flags & WRITE_ALL_NO_WAIT)) {
            struct pollfd pfd = {fd, POLLOUT, 0};
            // The result is not needed: ready, timed out or interrupted, the loop simply tries the
            // write again.
            poll(&pfd, 1, kFullWaitMs);
        } else {
            if (n == 0)
                errno = EIO;
            return false;
        }
    }
    return true;
}

std::string DirectoryOf(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // For "/a" the part before the slash would be empty, so the root is named outright.
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void SyncDirectory(const std::string &directory)
{
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}
