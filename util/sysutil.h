// Thin wrappers around the Linux platform.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

#include "owners.h"  // MallocPtr, for the callers of the allocating helpers below


// Releases a block that the C library allocated itself (realpath, vasprintf)
// with the plain free; the parentheses keep a tracking build from replacing it.
inline void FreeSystemBlock(void *block)
{
    (free)(block);
}

int FileExists(const char *path, int *readable, int *writable, int *is_private);
// Opens a regular file for reading without blocking on the open (a FIFO at
// the path cannot hold the caller) and with close-on-exec. The descriptor,
// or -1 with errno set: EISDIR for a directory, EINVAL for anything else
// that is not a regular file.
int OpenRegularFileForReading(const char *path);
char *GetHomeDir(const char *relative);
int GetUserNameA(char *buffer, size_t *size);
int GetComputerNameA(char *buffer, size_t *size);
char *GetSymLinkPath(const char *path);
// Creates the file "/tmp/<prefix>-<pid><n>" exclusively (mode 0600, the first
// free n from 0 to 9999) and returns its allocated name; null when none could
// be created.
char *GetTempFile(const char *prefix);
// The same into the caller's buffer: returns the buffer, or null (and an empty
// buffer) when the name does not fit into length - 1 characters or no file
// could be created.
char *CreateTempFileIn(const char *prefix, char *buffer, size_t length);
// One line of standard input without its line end, at most size - 1 bytes
// (the rest of a longer line stays for the next call); null at end of input.
// hidden: the terminal does not echo the text (only the line end).
char *ReadLine(const char *prompt, char *buffer, size_t size, int hidden);
int ReadBinary(const char *prompt, unsigned char *buffer, size_t length);
int GetUtf8Argv(int count, char ***argv);
int FreeUtf8Argv(int count, char ***argv);
char *GetEnv(const char *name);
int release(void **pointer);
void XplFreeBuffer(void *buffer);
// Operating-system name and kernel release, computed once; both point into
// process-wide buffers that the caller must not free.
int GetOSInfo(const char **name, const char **version);
int GetArch(const char **name);
// Opens /dev/null on each of standard input, output and error that is
// closed, so that no file a program opens later takes their numbers (and
// receives its messages). For the start of main; 0, or -1 when /dev/null
// could not be opened.
int ReserveStandardDescriptors();
char *GuidCreate();
void GuidFree(char *guid);

// Reads /etc/os-release from another path (tests); resets the cached result.
void ResetOSInfoForTesting(const char *os_release_path);
