// The configuration store: per-user and per-machine files of name and value
// lines, one open file per ConfigHandle. A handle that may save holds the
// file's writers' lock while it lives; reading needs no such lock, since a
// save replaces the file in one step (see configlock.h). The store has no library handle: failures come back as a
// single DadAraError through the last argument (set it to null before the
// call; free what you get with DadAraFreeError or pass it on with AddError).
#pragma once

#include "configlock.h"
#include "dict.h"
#include "errors.h"
#include "secure.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

inline constexpr uint64_t CONFIG_HANDLE_MAGIC = 0xBA5111CA;

// The 40-byte header every file written by the store begins with.
inline constexpr std::string_view CONFIG_FILE_HEADER = "#\n# Orvalt DadARA Configuration File\n#\n\n";

// Longest value name and value the store reads and the setters accept (in
// bytes, after trimming). Longer lines of a file are skipped with a trace.
inline constexpr size_t CONFIG_MAX_NAME = 1024;
inline constexpr size_t CONFIG_MAX_VALUE = 1024 * 1024;

// One value. `value` is malloc'd and always followed by a zero byte that
// `length` counts; values are wiped when freed.
struct NameValuePair {
    char *name;            // upper-cased when read from a file, as spelled when set
    unsigned char *value;  // may be null only for a pair made without bytes
    uint64_t length;
    uint32_t deleted;      // marked by DadAraConfDeleteValue, dropped at the next save
};

struct ConfigHandle {
    uint64_t magic = 0;
    uint32_t scope = 0;  // 0 user, 1 machine
    std::string path;
    ConfigFileLock lock;     // the writers' lock and the open file; none for a read-only handle
    Dict *values = nullptr;  // upper-cased name -> the NameValuePair in effect
    uint32_t read_only = 0;
    uint32_t delete_on_free = 0;
    // Older entries of names that a file holds more than once, in read order.
    // They are kept and written back before the entry in effect.
    std::vector<NameValuePair *> shadowed;
};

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
void ConfigurationShutdown();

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

// Internal to the library.
// DadAraConfLoadCreate for reading only: a consistent snapshot of the file,
// taken without the writers' lock, so that it neither waits for nor keeps
// out a writer. The handle cannot be saved.
int ConfigLoadSnapshot(const char *name, int machine, ConfigHandle **handle, int create, DadAraError **error);
int GetNameValuePair(const char *name, const void *bytes, uint64_t size, NameValuePair **pair, DadAraError **error);
void FreeNameValuePair(NameValuePair *pair);
char *NormalizeNVPName(const char *name);  // malloc'd upper-cased copy, or null
// True when the file holds no more than the header (or cannot be examined).
int ConfigurationIsEmpty(const char *path);
// The file of an instance and scope, environment overrides applied; false
// when it cannot be worked out.
bool ConfigFilePath(const char *instance, int machine, std::string &path);
// "Access Token", "Refresh Token" and "API Key", in any case.
bool IsCredentialName(std::string_view name);

// Building blocks of load, save and enumeration, exposed for tests and fuzzing.
// A handle that owns no file and no lock (save refuses it).
ConfigHandle *ConfigHandleCreateDetached(int machine);
int ConfigParseText(ConfigHandle *handle, std::string_view text, DadAraError **error);
// The file content a save would write.
bool ConfigSerialize(ConfigHandle *handle, SecretString &content);
int ConfigEnumerateInstancesIn(const char *directory, int machine, char **name_buffer, size_t *name_buffer_length,
                               int *number_of_names, DadAraError **error);

// Owner of an open ConfigHandle for the library's own modules: frees it (and
// so releases its lock) when it goes. An error of that free is pushed on the
// given library handle's stack, or dropped when there is none.
struct ConfigHandleCloser {
    DadAraHandle *handle = nullptr;
    void operator()(ConfigHandle *config) const;
};
using ConfigHandlePtr = std::unique_ptr<ConfigHandle, ConfigHandleCloser>;
