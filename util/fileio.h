// Whole writes and the parts of a path, for every file and descriptor the
// programs write.
#pragma once

#include <string>
#include <string_view>

// How WriteAll writes.
enum WriteAllFlags : unsigned {
    // The descriptor is a socket: written with send, so that a peer that went
    // away gives EPIPE and never SIGPIPE.
    WRITE_ALL_SOCKET = 1u << 0,
    // A full non-blocking descriptor ends the write (EAGAIN) instead of being
    // waited for: for signal handlers, which must never wait on a terminal.
    WRITE_ALL_NO_WAIT = 1u << 1,
};

// Writes all of data: resumes after interruptions and short writes, and waits
// (poll) while a non-blocking descriptor is full. True when every byte was
// written; false with errno set (EIO for a write that took nothing), after
// what could be written. Async-signal-safe.
bool WriteAll(int fd, std::string_view data, unsigned flags = 0);

// The directory part of a path: "." for a bare name, "/" for a name in the
// root directory.
std::string DirectoryOf(const std::string &path);
// The part after the last "/" (the whole path when there is none).
std::string BaseOf(const std::string &path);

// Makes the entries of a directory durable (a rename or link into it). A
// directory that cannot be opened or synced is passed over: what was renamed
// is in place either way.
void SyncDirectory(const std::string &directory);
