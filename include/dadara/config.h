// The configuration store: per-user and per-machine files of name and value
// lines, one open file per ConfigHandle. A handle that may save holds the
// file's writers' lock while it lives; reading needs no such lock, since a
// save replaces the file in one step. The store has no library handle:
// failures come back as a single DadAraError through the last argument (set
// it to null before the call; free what you get with DadAraFreeError).
#pragma once

#include "dadara/errors.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// One open configuration file of one instance and scope.
struct ConfigHandle;

// Opens (with `create`, creates) the instance's file of the scope, checks its
// permissions, takes its writers' lock and reads it. A file we may not write
// is read without that lock and gives a read-only handle. A user file that
// group or others may access ends the process with exit status 1 after a
// message on stderr.
int DadAraConfLoadCreate(const char *name, int machine, ConfigHandle **handle, int create, DadAraError **error);
int DadAraConfLoad(const char *name, int machine, ConfigHandle **handle, DadAraError **error);
// Replaces the file atomically with the held values; the lock stays held.
// Where the directory allows no replacement but the file may be written, the
// file is rewritten in place instead.
int DadAraConfSave(ConfigHandle *handle, DadAraError **error);
// Frees the handle, removing the file when marked, and releases the lock.
int DadAraConfFree(ConfigHandle *handle, DadAraError **error);
// Marks the file for removal when the handle is freed.
int DadAraConfDelete(ConfigHandle *handle);
int DadAraConfHasValue(ConfigHandle *handle, const char *name);
int DadAraConfDeleteValue(ConfigHandle *handle, const char *name);
// The copy is malloc'd; free it with free() (SecureFreeText for credentials).
int DadAraConfGetValueString(ConfigHandle *handle, const char *name, char **value);
int DadAraConfSetValueString(ConfigHandle *handle, const char *name, const char *value, DadAraError **error);
// The copy is malloc'd with one extra zero byte; *length is the stored
// length, which counts the value's own zero byte. The decrypt and protect
// flags do not change what is stored or returned.
int DadAraConfGetValueData(ConfigHandle *handle, const char *name, unsigned char **value, uint64_t *length,
                           int decrypt, DadAraError **error);
// Stores `size` bytes followed by a zero byte (length size + 1).
int DadAraConfSetValueData(ConfigHandle *handle, const char *name, const unsigned char *value, uint64_t size,
                           int protect, DadAraError **error);
// Name lists by the two-call protocol: without a buffer the size needed is
// written to *name_buffer_length; with one, the buffer receives
// *number_of_names text pointers followed by the texts they point to.
int DadAraConfGetAllNames(ConfigHandle *handle, char **name_buffer, size_t *name_buffer_length,
                          int *number_of_names, int present_only, DadAraError **error);
int DadAraConfGetNames(ConfigHandle *handle, char **name_buffer, size_t *name_buffer_length, int *number_of_names,
                       DadAraError **error);
int DadAraConfEnumerateInstances(int machine, char **name_buffer, size_t *name_buffer_length, int *number_of_names,
                                 DadAraError **error);

// The file of an instance and scope as the store opens it (environment
// overrides applied), for callers that must tell it from files of their own:
// a new text, freed with DadAraFreeResult. 0 when it cannot be worked out.
int DadAraConfGetFilePath(const char *name, int machine, char **path);

// True for the names of stored credentials ("Access Token", "Refresh Token"
// and "API Key", in any case): values never to be shown.
bool DadAraConfIsCredentialName(std::string_view name);

// Removes the temporary copies of configuration saves in progress, which
// hold the whole configuration, credentials included. Async-signal-safe: for
// signal handlers that end the process.
void DadAraConfRemoveSavesInProgress();

// Replacement hooks for an embedding program: when set, each takes the call
// of the operation it is named after. Null unless set.
extern int (*DadAraConfLoadCreateRedirect)(const char *, int, ConfigHandle **, int, DadAraError **);
extern int (*DadAraConfSaveRedirect)(ConfigHandle *, DadAraError **);
extern int (*DadAraConfDeleteRedirect)(ConfigHandle *);
extern int (*DadAraConfFreeRedirect)(ConfigHandle *, DadAraError **);
extern int (*DadAraConfHasValueRedirect)(ConfigHandle *, const char *);
extern int (*DadAraConfDeleteValueRedirect)(ConfigHandle *, const char *);
extern int (*DadAraConfGetValueStringRedirect)(ConfigHandle *, const char *, char **);
extern int (*DadAraConfSetValueStringRedirect)(ConfigHandle *, const char *, const char *, DadAraError **);
extern int (*DadAraConfGetValueDataRedirect)(ConfigHandle *, const char *, unsigned char **, uint64_t *, int,
                                             DadAraError **);
extern int (*DadAraConfSetValueDataRedirect)(ConfigHandle *, const char *, const unsigned char *, uint64_t, int,
                                             DadAraError **);
extern int (*DadAraConfGetNamesRedirect)(ConfigHandle *, char **, size_t *, int *, int, DadAraError **);
extern void (*ConfigurationShutdownRedirect)();
