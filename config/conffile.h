// What the commands that work on configuration files directly share: the
// store's error messages, an owned ConfigHandle that is released on every
// path, and name lists fetched by the store's two-call protocol.
#pragma once

#include "dadara/config.h"

#include <functional>
#include <string>

// The message of a configuration store error (empty without one); the
// error is freed and the pointer cleared.
std::string TakeMessage(DadAraError *&error);

// One open configuration file; freed (and so unlocked, and removed when
// marked for deletion) when the object goes or Release is called.
class ConfigFile {
public:
    ConfigFile() = default;
    ~ConfigFile() { Release(); }
    ConfigFile(const ConfigFile &) = delete;
    ConfigFile &operator=(const ConfigFile &) = delete;

    bool Load(const char *instance, int machineScope, DadAraError **error);
    // The run's instance and scope.
    bool Load(DadAraError **error);
    ConfigHandle *get() const { return config_; }
    // False when freeing failed; the store's message goes to message.
    bool Release(std::string *message = nullptr);

private:
    ConfigHandle *config_ = nullptr;
};

// Names (value names, instance names) by the store's two-call protocol: the
// call is made once for the size and once with a buffer of that size.
class NameList {
public:
    using Call = std::function<int(char **buffer, size_t *size, int *count, DadAraError **error)>;
    enum class Status { Ok, Failed, NoMemory, BadCount };

    NameList() = default;
    ~NameList();
    NameList(const NameList &) = delete;
    NameList &operator=(const NameList &) = delete;

    // Failed leaves the store's error in *error; BadCount (a negative count)
    // leaves the count readable. A size of 0 is an empty list.
    Status Fetch(const Call &call, DadAraError **error);
    int count() const { return count_; }
    const char *operator[](int i) const { return buffer_[i]; }

private:
    char **buffer_ = nullptr;
    int count_ = 0;
};
