// Internal to the library: the configuration store's records and the
// building blocks of loading, saving and enumerating (see dadara/config.h
// for the calls). Saves replace a file in one step (see configlock.h).
#pragma once

#include "configlock.h"
#include "dadara/config.h"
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

void ConfigurationShutdown();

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
