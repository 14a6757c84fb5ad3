// Files the utility writes for the user (exports, signatures), replaced only
// once they are whole: the content goes to a temporary file beside the
// target, which is synced and renamed over it, so a failed or interrupted
// write leaves the old file (or none) in place, never a cut one. Also what
// every command that writes a file checks first: that the output is none of
// the files it or the run reads, and whether it is standard output.
#pragma once

#include "atomicfile.h"

#include <cstdio>
#include <initializer_list>
#include <string>

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile() { Discard(); }
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // Starts writing path. A path that names a symbolic link replaces the
    // file the link points at; one that names a device or pipe is written
    // directly, as there is nothing to replace; standard output (see
    // IsStandardOutput) is written where it leads, also when that is a
    // file. A new file gets mode 0644, a replaced one keeps its mode and,
    // where the process may, its owner. False with errno set (EISDIR for a
    // directory); nothing was created then.
    bool Open(const char *path);
    // The stream to write to while open, else null.
    FILE *file() const { return file_; }
    // Puts the written content in place. False with errno set when it could
    // not be written whole; the target is then as it was.
    bool Commit();
    // Drops what was written; the target stays as it was.
    void Discard();

private:
    // Writes the descriptor (when one was opened) directly; false with
    // errno set, the descriptor closed.
    bool OpenDirect(int fd);

    FILE *file_ = nullptr;
    bool direct_ = false;  // a device, pipe or standard output, written directly
    AtomicFile replacement_;
};

// True when both paths name one existing file, however reached (links
// followed, hard links and other spellings of the path included: compared
// by device and inode), or are the same text.
bool SameFile(const char *a, const char *b);

// True when writing both paths would write one file: the file each leads to
// where it exists (as SameFile), else the same name in the same directory
// (however the directory is spelt). Standard output counts as the file it
// leads to.
bool SameDestination(const char *a, const char *b);

// True when path names the process's standard output: "-", "/dev/stdout",
// "/dev/fd/1", or any path that leads to the file standard output is (the
// pipe or file it was redirected to; by device and inode).
bool IsStandardOutput(const char *path);

// For a command whose output is path: when that is standard output, the
// console's messages, questions and progress go to standard error from now
// on (descriptor 1 becomes a copy of 2), so that only the data reaches
// standard output; OutputFile writes the data there. Call it as soon as the
// output is known, before anything is printed. True when path is standard
// output.
bool KeepStandardOutputForData(const char *path);

// Refuses an output that is a file the command or the run reads, which
// writing it would destroy: one of inputs (null entries are passed over),
// the configuration files of the driver, its trace configuration, the trust
// stores, or the open trace log; compared as SameDestination. False after
// the message naming both; true when output is none of them.
bool OutputIsNotAnInput(const char *output, std::initializer_list<const char *> inputs);
