// Files the utility writes for the user (exports, signatures), replaced only
// once they are whole: the content goes to a temporary file beside the
// target, which is synced and renamed over it, so a failed or interrupted
// write leaves the old file (or none) in place, never a cut one.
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
    // file the link points at; one that names a device or pipe (such as
    // /dev/stdout) is written directly, as there is nothing to replace. A
    // new file gets mode 0644, a replaced one keeps its mode and, where the
    // process may, its owner. False with errno set (EISDIR for a directory);
    // nothing was created then.
    bool Open(const char *path);
    // The stream to write to while open, else null.
    FILE *file() const { return file_; }
    // Puts the written content in place. False with errno set when it could
    // not be written whole; the target is then as it was.
    bool Commit();
    // Drops what was written; the target stays as it was.
    void Discard();

private:
    FILE *file_ = nullptr;
    bool direct_ = false;  // a device or pipe, written directly
    AtomicFile replacement_;
};

// True when both paths name one existing file, however reached (links
// followed, hard links and other spellings of the path included: compared
// by device and inode), or are the same text.
bool SameFile(const char *a, const char *b);

// Refuses an output that is one of the files the command reads, which
// writing it would destroy: false after the message naming both; true when
// output is none of the inputs (null entries are passed over).
bool OutputIsNotAnInput(const char *output, std::initializer_list<const char *> inputs);
