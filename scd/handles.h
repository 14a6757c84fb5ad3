// The daemon's two library handles and how commands take turns with them.
//
// The server handle (`dadara`) holds the grant, the kept-alive connection and
// an error stack that every caller shares, so the commands of all connections
// use it one at a time. The local handle (`localCrypto`) only verifies
// signatures and builds DigestInfos, which needs no server: a command that
// needs no server never waits while another connection's request to the
// server takes long. Neither is held while a reply is written or a client's
// line is awaited.
#pragma once

#include "dadara/handle.h"

#include <cstdint>
#include <string>
#include <vector>

// The second handle, for local verification; null when it could not be made
// (the local work then shares the server handle).
extern DadAraHandle *localCrypto;

enum class HandleKind { Server, Local };

// Holds a handle for its scope. It waits for the handle (with tryOnly it
// takes it only when it is free); the handle's errors are cleared first,
// and when the outermost use on this thread ends they are kept for the
// thread's next error reply. A use of the same kind inside another is part
// of it. Not held (held() false) when the handle was busy or the daemon is
// stopping.
class HandleUse {
public:
    explicit HandleUse(HandleKind kind = HandleKind::Server, bool tryOnly = false);
    ~HandleUse();
    HandleUse(const HandleUse &) = delete;
    HandleUse &operator=(const HandleUse &) = delete;

    bool held() const { return handle_ != nullptr; }
    DadAraHandle *handle() const { return handle_; }

private:
    int slot_ = 0;
    DadAraHandle *handle_ = nullptr;
    HandleUse *outer_ = nullptr;
};

// One library error, as a reply shows it.
struct LibraryError {
    uint32_t code;
    std::string message;
    std::string context;
};
// The errors for this thread's next error reply, newest first: those of the
// handle it holds, else those its last use left.
std::vector<LibraryError> LibraryErrors();
// The newest of them with that code, or null (valid until they change).
const LibraryError *FindLibraryError(const std::vector<LibraryError> &errors, uint32_t code);
// Forgets them (a new command, or a reply that has shown them).
void ForgetLibraryErrors();

// Makes the local handle (at start-up, before any connection).
void StartLocalHandle();
// Shuts both handles down once no command uses them.
void ShutDownHandles();
