// The "option" command: shows, sets and clears named values of the
// configuration of the run's instance and scope. Stored credentials are
// never shown, and neither is the user name and password of a proxy URL.
#include "clientconfig.h"
#include "conffile.h"

#include "dadara/config.h"
#include "dadara/settings.h"
#include "dadara/tls.h"
#include "dadara/urls.h"
#include "textutil.h"

#include <cstdlib>
#include <string>

namespace {

bool IsTokenName(const char *name)
{
    return EqualsIgnoreCase(name, "Access Token") || EqualsIgnoreCase(name, "Refresh Token");
}

// A value as it may be shown: credentials by their length only (without the
// terminating zero the store counts), a proxy URL without its credentials.
std::string Displayed(const char *name, const unsigned char *value, uint64_t length)
{
    if (DadAraConfIsCredentialName(name)) {
        char text[64];
        snprintf(text, sizeof text, "<%d characters redacted>", static_cast<int>(length > 0 ? length - 1 : 0));
        return text;
    }
    const char *text = reinterpret_cast<const char *>(value);
    if (EqualsIgnoreCase(name, "Proxy Url"))
        return ProxyUrlForTrace(text);
    return text;
}

// The value of a name when it is present; its bytes are wiped when freed,
// as a value may be a credential.
class Value {
public:
    ~Value()
    {
        if (value_) {
            SecureWipe(value_, static_cast<size_t>(length_));
            free(value_);
        }
    }
    bool Read(ConfigHandle *config, const char *name)
    {
        DadAraError *error = nullptr;
        bool present = DadAraConfGetValueData(config, name, &value_, &length_, 0, &error) != 0 && value_;
        DadAraFreeError(error);
        return present;
    }
    std::string Shown(const char *name) const { return Displayed(name, value_, length_); }

private:
    unsigned char *value_ = nullptr;
    uint64_t length_ = 0;
};

int OptionByName(const char *name, const char *value, bool clear, bool shown)
{
    if (IsTokenName(name)) {
        CLIError(0, "Cannot get or set token values.\n");
        return -1;
    }
    // A proxy URL that requests would refuse is not stored: every later
    // request would fail.
    if (value && *value && EqualsIgnoreCase(name, "Proxy Url") && !DadAraWebCheckProxyUrl(dadara, value)) {
        CLIError(0, "Failed to store value. [%s]\n", HandleErrorText("; ").c_str());
        return -1;
    }
    ConfigFile config;
    DadAraError *error = nullptr;
    if (!config.Load(&error)) {
        CLIError(0, "Unable to load configuration. [%s]\n", TakeMessage(error).c_str());
        return -1;
    }
    if (value && !DadAraConfSetValueString(config.get(), name, value, &error)) {
        CLIError(0, "Failed to store value. [%s]\n", TakeMessage(error).c_str());
        return -1;
    }
    if (clear && !DadAraConfDeleteValue(config.get(), name)) {
        CLIError(0, "Failed to delete value for \"%s\".\n", CLIVisibleText(name).c_str());
        return -1;
    }
    if (shown) {
        Value held;
        if (held.Read(config.get(), name))
            CLIOutF(0, 0, 0, -1, "   %s = %s\n", CLIVisibleText(name).c_str(),
                    CLIVisibleText(held.Shown(name)).c_str());
    }
    if (!value && !clear)
        return 0;
    if (!DadAraConfSave(config.get(), &error)) {
        CLIError(0, "Failed to save value. [%s]", TakeMessage(error).c_str());
        return -1;
    }
    CLISuccess(0, clear ? "Value cleared.\n" : "Value saved.\n");
    return 0;
}

int ListValues(bool shown)
{
    ConfigFile config;
    DadAraError *error = nullptr;
    if (!config.Load(&error)) {
        CLIError(0, "Unable to load configuration. [%s]\n", TakeMessage(error).c_str());
        return -1;
    }
    // A value or a clear without a name has nothing to work on.
    if (!shown)
        return 0;
    NameList names;
    switch (names.Fetch(
        [&config](char **buffer, size_t *size, int *count, DadAraError **e) {
            return DadAraConfGetNames(config.get(), buffer, size, count, e);
        },
        &error)) {
    case NameList::Status::Ok:
        break;
    case NameList::Status::Failed:
        CLIError(0, "Could not retrieve configuration names. [%s]\n", TakeMessage(error).c_str());
        return -1;
    case NameList::Status::NoMemory:
        CLIError(0, "Could not allocate memory. [1]\n");
        return -1;
    case NameList::Status::BadCount:
        CLIError(0, "Could not retrieve configuration names. [%d/%s]\n", names.count(), TakeMessage(error).c_str());
        return -1;
    }

    const int count = names.count();
    CLIInfo(0, "%s configuration holds %d values%s\n", machine ? "Machine" : "User", count, count > 0 ? ":" : "");
    CliTable *table = CLITableOpen(0);
    if (!table) {
        CLIError(0, "Could not allocate memory. [2]\n");
        return -1;
    }
    bool built = CLITableAdd(table, "Name", nullptr) && CLITableAdd(table, "Value", nullptr);
    for (int i = 0; built && i < count; ++i) {
        Value held;
        if (!held.Read(config.get(), names[i]))
            continue;
        const std::string text = held.Shown(names[i]);
        built = CLITableAddRow(table) == 0 && CLITableAdd(table, names[i], nullptr) &&
                CLITableAdd(table, text.c_str(), nullptr);
    }
    if (built && table->rows > 0)
        CLITableRenderTable(table);
    CLITableClose(&table);
    if (!built) {
        CLIError(0, "Could not allocate memory. [2]\n");
        return -1;
    }
    return 0;
}

}  // namespace

int DoOption()
{
    const char *name = CLIGetS("name");
    const char *value = CLIGetS("value");
    const bool clear = CLIGetB("clear") != 0;
    if (value && clear) {
        CLIWarn(0, "The same value is being set and cleared; The provided value will be discarded.");
        value = nullptr;
    }
    const bool shown = CLIGetB("show") || (!value && !clear);
    if (name)
        return OptionByName(name, value, clear, shown);
    return ListValues(shown);
}
