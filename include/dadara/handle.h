// The library handle: the context that every library call takes first.
// Programs hold it by pointer only and reach what it holds through calls.
// Start-up, shut-down, versions, the random generator and the library's own
// mutex functions.
#pragma once

#include "dadara/errors.h"
#include "dadara/result.h"

#include <cstddef>

struct DadAraHandle;

// Mutex callbacks: create writes a new mutex handle (0 on success); lock
// returns 0 on success; the results of destroy and unlock are not used.
struct DadAraMutexFunctions {
    int (*create)(void **mutex);
    int (*destroy)(void *mutex);
    int (*lock)(void *mutex);
    int (*unlock)(void *mutex);
};

// Process-wide: the version text (written by every start-up), and whether
// start-up fills the object cache at once (0 unless the program sets it
// before start-up).
extern char DadAraVersionBuffer[128];
extern int DadAraLoadObjectsOnInit;

// Starts a handle for the instance (null: "dadara") in user (0) or machine
// scope, creating the scope's configuration file when it is missing. The
// mutex functions may be null (the library's own are used). 1 with the
// handle; errors of the configuration load stay on its stack until the next
// call. 0 when no handle could be made, with the reason in *failure_text
// (free it with DadAraFreeErrorText).
int DadAraInitialize(DadAraHandle **handle, int machine, const char *instance,
                     const DadAraMutexFunctions *mutex_functions, char **failure_text);
// Frees the handle and everything it holds; a null or foreign handle is
// ignored.
void DadAraShutdown(DadAraHandle *handle);
// Reads the configuration and the trust stores again and rebuilds the
// request templates.
int DadAraReinitialize(DadAraHandle *handle);
// True for a non-null pointer to a live handle.
bool DadAraHandleValid(const DadAraHandle *handle);

const char *DadAraGetVersion(DadAraHandle *handle);
int DadAraGetVersionRaw(DadAraHandle *handle, unsigned char *major, unsigned char *minor, unsigned char *patch);
int DadAraGetBackendVersionRaw(DadAraHandle *handle, unsigned char *major, unsigned char *minor,
                               unsigned char *patch);
// Random bytes from the handle's generator; 1 or 0.
int DadAraRngGet(DadAraHandle *handle, unsigned char *buffer, size_t length);

// The library's own mutex functions (POSIX mutexes): 0 on success.
int CreateXplMutex(void **mutex);
int DestroyXplMutex(void *mutex);
int LockXplMutex(void *mutex);
int UnlockXplMutex(void *mutex);
