// The daemon's connections: the console (standard input and the saved
// standard output) and the Unix-domain socket "S.scdaemon" on which other
// clients of the same user reach a running instance.
#pragma once

#include <atomic>

// The listening socket, -1 when none (or once closed).
extern std::atomic<int> listener;
// The socket most recently accepted.
extern std::atomic<int> sock;

// Keeps a duplicate of standard output in CONSOLE_FILENO and points standard
// output at standard error; SIGPIPE is ignored from here on. Returns 0.
int NetStartup();
// Listens on path (mode 0600): a stale socket file there is removed first,
// any other file is left alone and refused. A path longer than a socket
// address holds is refused, never cut. 1, or 0 after a message.
int CreateListener(const char *path);
// Serves the console, and with a listener accepts connections (one detached
// thread each) until the listener is closed. 0 when serving could not start.
int Listen();
// Thread body of the console connection; its end closes the listener.
void ConsoleListenerThread(void *unused);
// Stops accepting: the thread in Listen wakes up, closes the listener and
// returns. Safe from any thread, any number of times.
void CloseIPCListener();
// A stream socket connected to path, or -1 (also for a path that does not
// fit a socket address).
int ProxyConnect(const char *path);
// Whether the peer of a connected socket runs as our own user.
bool PeerIsOwnUser(int socket);
