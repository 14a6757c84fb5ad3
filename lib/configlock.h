// Locks of the configuration files. Saves replace a file by renaming a new
// one over it, so a reader always opens one whole version and needs no lock
// against them; readers lock only against the rare save that has to rewrite
// a file in place. Writers exclude each other for the life of their handle.
//
// Whoever can read a file can also lock it, so writers do not lock the file
// others read: they lock ".<name>.lock" beside it, which only those who may
// write the file can open. Where no such lock file can be had (a directory
// the writer cannot write, before anyone made one there), the writers' lock
// is a write lock on one byte of the file far beyond its end, which only
// writers can take. Lock-file holders hold a read lock on that byte, so both
// kinds of writer exclude each other whatever each could open.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

struct ConfigFileLock {
    int lock_fd = -1;        // the lock file, exclusively locked; -1 when the file itself carries the lock
    int file_fd = -1;        // the configuration file, carrying our lock on the writers' byte
    bool on_file = false;    // the writers' lock is the write lock on that byte
    std::string key;         // the file as claimed within this process
};

// Longest wait for another process's writer, for our own in-place writes
// to finish, and of an in-place writer for readers to finish (milliseconds).
inline constexpr int CONFIG_WRITER_WAIT_MS = 3000;
inline constexpr int CONFIG_READER_WAIT_MS = 2000;
inline constexpr int CONFIG_IN_PLACE_WAIT_MS = 1000;

// Takes the writers' lock of an existing configuration file and opens it
// (lock.file_fd, positioned at its start). 0, or an errno value: EAGAIN when
// another handle holds the lock (at once when it is one of this process).
int ConfigLockForWriting(const std::string &path, ConfigFileLock &lock);
// Releases the lock and closes both descriptors.
void ConfigUnlock(ConfigFileLock &lock);
// Gives a new file that is about to replace the locked one the same lock on
// its writers' byte, so the lock never lapses at the rename.
bool ConfigLockReplacement(const ConfigFileLock &lock, int fd);
// After the rename: the replacement's descriptor takes the old one's place.
void ConfigAdoptReplacement(ConfigFileLock &lock, int fd);

// Opens a configuration file for a snapshot: the descriptor holds a read
// lock on its content until it is closed, so an in-place save cannot be
// seen half done (readers pass a gate that such a save closes first, so
// that they cannot starve it). 0, or an errno value (EAGAIN: an in-place
// save went on for too long).
int ConfigOpenForReading(const std::string &path, int *fd);

// Rewrites the locked file in place (truncate, write, fsync), for a file in a
// directory where no replacement can be made. The old content is put back
// when a step fails. 0, or an errno value with *step naming what failed.
int ConfigWriteInPlace(const ConfigFileLock &lock, const std::string &path, std::string_view content,
                       const char **step);

// Removes the temporaries beside target that saves which were killed left
// behind: only a holder of the writers' lock makes them.
void ConfigRemoveStaleTemporaries(const std::string &target);
