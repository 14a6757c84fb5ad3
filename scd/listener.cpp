// The console connection and the listening socket.
#include "listener.h"

#include "dadara/trace.h"
#include "protocol.h"
#include "scd.h"
#include "thread.h"
#include "uniquefd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

std::atomic<int> listener{-1};
std::atomic<int> sock{-1};

namespace {

// Wakes the accept loop when the listener is to close. Made once, never
// closed: any thread may still write to it.
int wakePipe[2] = {-1, -1};

bool FitsSocketAddress(const char *path, struct sockaddr_un &address)
{
    address = {};
    address.sun_family = AF_UNIX;
    size_t length = strlen(path);
    if (length == 0 || length >= sizeof address.sun_path)
        return false;
    memcpy(address.sun_path, path, length + 1);
    return true;
}

void ServeConnection(void *connection)
{
    HandleConnection(static_cast<ScdConnection *>(connection));
}

}  // namespace

int NetStartup()
{
    // A peer that goes away must not end the daemon: its write fails instead.
    signal(SIGPIPE, SIG_IGN);
    fflush(stdout);
    CONSOLE_FILENO = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (CONSOLE_FILENO < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
        fputs("Failed to redirect stdout to stderr\n", stderr);
    // Messages on standard output now show up on standard error, in order.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    return 0;
}

int CreateListener(const char *path)
{
    struct sockaddr_un address;
    if (!path || !FitsSocketAddress(path, address)) {
        fprintf(stderr, "socket: the path does not fit a socket address: %s\n", path ? path : "");
        return 0;
    }
    // A socket left by an earlier instance goes; any other file stays.
    struct stat st;
    if (lstat(path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            fprintf(stderr, "bind: %s exists and is not a socket\n", path);
            return 0;
        }
        unlink(path);
    }
    if (wakePipe[0] < 0 && pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        perror("socket");
        return 0;
    }
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) {
        perror("socket");
        return 0;
    }
    // The socket file is made for our user alone. No other thread runs yet,
    // so the process-wide umask may change for the moment.
    mode_t previous = umask(0177);
    int bound = bind(fd.get(), reinterpret_cast<struct sockaddr *>(&address), sizeof address);
    umask(previous);
    if (bound != 0) {
        perror("bind");
        return 0;
    }
    if (listen(fd.get(), 4096) != 0) {
        perror("listen");
        unlink(path);
        return 0;
    }
    listener = fd.release();
    fprintf(stderr, "Listening on path: %s\n", path);
    return 1;
}

void ConsoleListenerThread(void *)
{
    std::unique_ptr<ScdConnection> console = NewConnection(SCD_CONSOLE);
    if (console)
        HandleConnection(console.release());
    else
        perror("calloc");
    CloseIPCListener();
}

int Listen()
{
    const int fd = listener;
    if (fd < 0) {
        ConsoleListenerThread(nullptr);
        return 1;
    }
    if (Thread(ConsoleListenerThread, nullptr) != 0) {
        fprintf(stderr, "Could not start the console connection\n");
        CloseIPCListener();
        close(fd);
        return 0;
    }
    int result = 1;
    while (listener >= 0) {
        struct pollfd waits[2] = {{fd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
        if (poll(waits, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            perror("poll");
            result = 0;
            break;
        }
        if (listener < 0 || waits[1].revents)
            break;
        UniqueFd accepted(accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
        if (accepted.get() < 0) {
            if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED)
                continue;
            perror("accept");
            // Out of descriptors or memory: wait a little (still wakeable)
            // instead of spinning on the pending connection.
            poll(&waits[1], 1, 100);
            continue;
        }
        if (listener < 0)
            break;
        if (!PeerIsOwnUser(accepted.get())) {
            QTraceMessageArgs("[%d] Connection refused: the peer is not our user", accepted.get());
            continue;
        }
        sock = accepted.get();
        std::unique_ptr<ScdConnection> connection = NewConnection(accepted.get());
        if (!connection) {
            perror("calloc");
            result = 0;
            break;
        }
        if (Thread(ServeConnection, connection.get()) != 0) {
            fprintf(stderr, "[%d] Could not start a thread for the connection\n", accepted.get());
            continue;
        }
        // The connection's thread owns the record and its socket now.
        accepted.release();
        connection.release();
    }
    listener = -1;
    close(fd);
    return result;
}

void CloseIPCListener()
{
    listener = -1;
    if (wakePipe[1] >= 0) {
        ssize_t ignored = write(wakePipe[1], "x", 1);
        (void)ignored;
    }
}

int ProxyConnect(const char *path)
{
    struct sockaddr_un address;
    if (!path || !FitsSocketAddress(path, address))
        return -1;
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0 || connect(fd.get(), reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0)
        return -1;
    return fd.release();
}

bool PeerIsOwnUser(int socket)
{
    struct ucred credentials {};
    socklen_t size = sizeof credentials;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials)
        return false;
    return credentials.uid == geteuid();
}
