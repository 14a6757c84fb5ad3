// Thin wrappers around the Linux platform.
#pragma once

#include <cstddef>

int FileExists(const char *path, int *readable, int *writable, int *is_private);
char *GetHomeDir(const char *relative);
int GetUserNameA(char *buffer, size_t *size);
int GetComputerNameA(char *buffer, size_t *size);
char *GetSymLinkPath(const char *path);
// Creates the file exclusively (mode 0600) and returns its allocated name.
char *GetTempFile(const char *prefix);
char *ReadLine(const char *prompt, char *buffer, size_t size, int hidden);
int ReadBinary(const char *prompt, unsigned char *buffer, size_t length);
int GetUtf8Argv(int count, char ***argv);
int FreeUtf8Argv(int count, char ***argv);
char *GetEnv(const char *name);
int release(void **pointer);
void XplFreeBuffer(void *buffer);
int GetOSInfo(const char **name, const char **version);
int GetArch(const char **name);
char *GuidCreate();
void GuidFree(char *guid);

// Reads /etc/os-release from another path (tests); resets the cached result.
void ResetOSInfoForTesting(const char *os_release_path);
