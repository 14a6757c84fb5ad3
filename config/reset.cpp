// The "reset" command: revokes the grant of the current configuration, or of
// every configuration of the user or of the machine, and deletes those
// configurations or prunes them down to their server URLs. A revocation that
// fails does not stop the reset: the notices say what became of the grant.
#include "clientconfig.h"
#include "conffile.h"

#include "dadara/config.h"
#include "dadara/oauth.h"
#include "textutil.h"

#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>

namespace {

// Values that a reset with the preserve option keeps: every name that begins
// with one of these, in any case.
const char *const kPreservedPrefixes[] = {
    "Auth Server Url", "Hsm Server Url", "Timestamp Server Url", "Pks Server Url", "LRX Server Url",
};

bool Preserved(const char *name)
{
    for (const char *prefix : kPreservedPrefixes)
        if (strncasecmp(name, prefix, strlen(prefix)) == 0)
            return true;
    return false;
}


// The name of a configuration-path override of the scope that is set in the
// environment ("<INSTANCE>USERCONFIG" or "<INSTANCE>MACHINECONFIG"), or an
// empty text. While one is set, resetting the instances found on disk would
// work on the override file instead of the file that was found.
std::string PathOverrideInEnvironment(int machineScope)
{
    const std::string_view suffix = machineScope ? "MACHINECONFIG" : "USERCONFIG";
    for (char **entry = environ; entry && *entry; ++entry) {
        std::string_view variable = *entry;
        variable = variable.substr(0, variable.find('='));
        if (variable.size() > suffix.size() && variable.substr(variable.size() - suffix.size()) == suffix)
            return std::string(variable);
    }
    return {};
}

// DADARAINSTANCE while one instance is reset: set for an instance suffix,
// and restored (or removed again) when the object goes.
class InstanceVariable {
public:
    InstanceVariable()
    {
        if (const char *value = getenv(kName))
            saved_ = value;
    }
    ~InstanceVariable()
    {
        if (!changed_)
            return;
        if (saved_)
            setenv(kName, saved_->c_str(), 1);
        else
            unsetenv(kName);
    }
    InstanceVariable(const InstanceVariable &) = delete;
    InstanceVariable &operator=(const InstanceVariable &) = delete;

    bool Set(const std::string &value)
    {
        changed_ = true;
        return setenv(kName, value.c_str(), 1) == 0;
    }

private:
    static constexpr const char *kName = "DADARAINSTANCE";
    std::optional<std::string> saved_;
    bool changed_ = false;
};

// Warns when the machine configuration of the instance holds values that a
// reset of the user configuration leaves in place. Errors are not reported.
void WarnAboutMachineConfiguration(int level, const std::string &instance)
{
    ConfigFile config;
    DadAraError *error = nullptr;
    if (config.Load(instance.c_str(), 1, &error)) {
        NameList names;
        NameList::Status status = names.Fetch(
            [&config](char **buffer, size_t *size, int *count, DadAraError **e) {
                return DadAraConfGetNames(config.get(), buffer, size, count, e);
            },
            &error);
        if (status == NameList::Status::Ok && names.count() > 0)
            CLIWarn(level, "A machine configuration exists but was not reset.\n");
    }
    DadAraFreeError(error);
}

// Deletes every value but the server URLs and saves the file.
int PruneConfiguration(int level, ConfigFile &config, const std::string &instance)
{
    DadAraError *error = nullptr;
    NameList names;
    switch (names.Fetch(
        [&config](char **buffer, size_t *size, int *count, DadAraError **e) {
            return DadAraConfGetAllNames(config.get(), buffer, size, count, 0, e);
        },
        &error)) {
    case NameList::Status::Ok:
        break;
    case NameList::Status::NoMemory:
        CLIError(level, "Could not allocate memory.\n");
        return 0;
    case NameList::Status::Failed:
    case NameList::Status::BadCount:
        CLIError(level, "Could not retrieve configuration names for %s. [%s]\n", CLIVisibleText(instance.c_str()).c_str(),
                 TakeMessage(error).c_str());
        return 0;
    }
    for (int i = 0; i < names.count(); ++i) {
        const std::string name = CLIVisibleText(names[i]);
        if (Preserved(names[i])) {
            CLINotice(level, "   skipped %s\n", name.c_str());
            continue;
        }
        CLINotice(level, "   %s\n", name.c_str());
        if (DadAraConfDeleteValue(config.get(), names[i]))
            CLISuccess(level, "Deleted %s\n", name.c_str());
        else
            CLINotice(level, "Failed to delete %s\n", name.c_str());
    }
    if (!DadAraConfSave(config.get(), &error)) {
        CLIError(level, "Failed to save the conf file for %s [%s]\n", CLIVisibleText(instance.c_str()).c_str(),
                 TakeMessage(error).c_str());
        return 0;
    }
    CLISuccess(level, "Saved the conf file for %s\n", CLIVisibleText(instance.c_str()).c_str());
    return 1;
}

}  // namespace

int HasDadAraInstance()
{
    return getenv("DADARAINSTANCE") != nullptr ? 1 : 0;
}

int RevokeInstanceGrant(int level, const char *name, int machineScope)
{
    DadAraHandle *handle = nullptr;
    char *failure = nullptr;
    if (!DadAraInitialize(&handle, machineScope, name, nullptr, &failure)) {
        CLINotice(level, "Unable to initialize libhsm for %s [%s]\n", CLIVisibleText(name).c_str(), failure ? failure : "");
        DadAraFreeErrorText(failure);
        return 0;
    }
    DadAraFreeErrorText(failure);
    int result = 0;
    if (DadAraOAuthRevokeGrant(handle)) {
        CLISuccess(level, "Revoked grant for %s.\n", CLIVisibleText(name).c_str());
        result = 1;
    } else {
        char *text = nullptr;
        if (DadAraGetErrorText(handle, 0, nullptr, &text) && text && *text) {
            if (EqualsIgnoreCase(text, "No access token available"))
                CLINotice(level, "%s has no grant\n", CLIVisibleText(name).c_str());
            else
                CLINotice(level, "Failed to revoke grant for %s. [%s]\n", CLIVisibleText(name).c_str(), text);
        } else {
            CLINotice(level, "Failed to revoke grant for %s.\n", CLIVisibleText(name).c_str());
        }
        DadAraFreeErrorText(text);
    }
    DadAraShutdown(handle);
    return result;
}

int ResetAnInstance(int level, const char *name, int machineScope, int preserve)
{
    if (!name)
        return 0;
    std::string instance;
    try {
        instance = name;
    } catch (const std::bad_alloc &) {
        return 0;
    }
    CLINotice(level, "Resetting instance %s\n", CLIVisibleText(name).c_str());

    // An instance suffix after the first '-' reaches the library through the
    // environment; in the user scope the driver part names the instance.
    InstanceVariable variable;
    const size_t dash = instance.find('-');
    if (dash != std::string::npos) {
        const std::string suffix = instance.substr(dash + 1);
        if (suffix.empty()) {
            CLIError(level, "cannot set environment as component is empty\n");
            return 0;
        }
        if (!variable.Set(suffix)) {
            CLIError(level, "Could not set DADARAINSTANCE for %s\n", CLIVisibleText(name).c_str());
            return 0;
        }
        if (!machineScope)
            instance.resize(dash);
    }

    if (!machineScope && !gpg)
        WarnAboutMachineConfiguration(level, instance);

    RevokeInstanceGrant(level, instance.c_str(), machineScope);

    ConfigFile config;
    DadAraError *error = nullptr;
    if (!config.Load(instance.c_str(), machineScope, &error)) {
        CLIError(level, "Unsuccessfully called DadAraConfLoad: %s\n", TakeMessage(error).c_str());
        return 0;
    }
    if (preserve)
        return PruneConfiguration(level, config, instance);

    if (!DadAraConfDelete(config.get())) {
        CLIError(level, "Unable to delete configuration for %s\n", CLIVisibleText(instance.c_str()).c_str());
        return 0;
    }
    std::string message;
    if (!config.Release(&message)) {
        CLIError(level, "Unable to free configuration for %s [%s]\n", CLIVisibleText(instance.c_str()).c_str(),
                 message.c_str());
        return 0;
    }
    CLISuccess(level, "Reset %s\n", CLIVisibleText(instance.c_str()).c_str());
    return 1;
}

int DoReset()
{
    const bool preserve = CLIGetB("preserve") != 0;
    const bool all = CLIGetB("all") != 0 && !CLIGetB("current");

    const char *question = "Confirm you want to reset the current configuration";
    if (all) {
        if (HasDadAraInstance()) {
            CLIError(0, "Reset -all does not permit DADARAINSTANCE in the environment. Please remove and retry.\n");
            return -1;
        }
        const std::string override = PathOverrideInEnvironment(machine);
        if (!override.empty()) {
            CLIError(0, "Reset -all does not permit %s in the environment. Please remove and retry.\n",
                     CLIVisibleText(override.c_str()).c_str());
            return -1;
        }
        question = machine ? "Confirm you want to reset ALL the machine configurations"
                           : "Confirm you want to reset ALL the user configurations";
    }
    if (CLIAsk(question, "yN") != 'y')
        return -1;
    CLIInfo(0, "starting to process request\n");

    if (!all) {
        if (!ResetAnInstance(0, configDriver, machine, preserve)) {
            CLIError(0, "Failed reset of %s\n", configDriver);
            return -1;
        }
        return 0;
    }

    NameList instances;
    DadAraError *error = nullptr;
    switch (instances.Fetch(
        [](char **buffer, size_t *size, int *count, DadAraError **e) {
            return DadAraConfEnumerateInstances(machine, buffer, size, count, e);
        },
        &error)) {
    case NameList::Status::Ok:
        break;
    case NameList::Status::NoMemory:
        CLIError(0, "Could not allocate memory for name buffer\n");
        return -1;
    case NameList::Status::Failed:
    case NameList::Status::BadCount:
        CLIError(0, "Could not EnumerateInstances. [%s]\n", TakeMessage(error).c_str());
        return -1;
    }
    if (instances.count() == 0) {
        CLINotice(0, "No instances exist to reset.\n");
        return 0;
    }
    for (int i = 0; i < instances.count(); ++i) {
        const std::string name = CLIVisibleText(instances[i]);
        CLINotice(0, "Attempting reset of %s\n", name.c_str());
        if (!ResetAnInstance(0, instances[i], machine, preserve)) {
            CLIError(0, "Failed reset of %s\n", name.c_str());
            return -1;
        }
        CLISuccess(0, "Reset %s\n", name.c_str());
    }
    return 0;
}
