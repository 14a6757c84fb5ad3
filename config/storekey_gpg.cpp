// storekey under the GnuPG driver: the secret key that a user ID names moves
// from the keyring onto the virtual card of the environment with gpg's own
// key editor; the key the card held before leaves the keyring, and a sync
// follows.
#include "storekey_internal.h"

#include "clientconfig.h"
#include "dadara/cardserial.h"
#include "gnupg.h"
#include "dadara/hsmapi.h"
#include "linereader.h"
#include "process.h"
#include "sync.h"
#include "sysutil.h"
#include "uniquefd.h"

#include <fcntl.h>
#include <strings.h>

#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

std::optional<std::string> valueInFile(const char *prefix, const char *path)
{
    if (!prefix || !*prefix || !path)
        return std::nullopt;
    UniqueFd fd(OpenRegularFileForReading(path));
    if (fd.get() < 0)
        return std::nullopt;
    const size_t prefixLength = strlen(prefix);
    std::optional<std::string> value;
    // An overlong line is seen once, by its first 4095 bytes: the rest of it
    // never counts as a line of its own.
    ReadLinesFromFd(fd.get(), 4095, [&](std::string_view line, bool) {
        if (line.size() <= prefixLength || strncasecmp(line.data(), prefix, prefixLength) != 0 ||
            !isspace(static_cast<unsigned char>(line[prefixLength])))
            return true;
        line.remove_prefix(prefixLength);
        while (!line.empty() && isspace(static_cast<unsigned char>(line.front())))
            line.remove_prefix(1);
        while (!line.empty() && isspace(static_cast<unsigned char>(line.back())))
            line.remove_suffix(1);
        value = std::string(line);
        return false;
    });
    return value;
}

namespace {

// The secret keys that a user ID (or fingerprint) names in the instance's
// keyring: the fingerprint of each primary key and subkey, and where its
// secret part is (gpg's field 15): "+" held by the agent itself, "#" none
// (a stub), else the serial number of the card that holds it.
struct SecretKey {
    std::string fingerprint;
    std::string token;

    bool OnCard(const std::string &serial) const
    {
        return !serial.empty() && strcasecmp(token.c_str(), serial.c_str()) == 0;
    }
};

std::vector<std::string> ColonFields(const std::string &line)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t colon = line.find(':', start);
        fields.push_back(line.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos)
            return fields;
        start = colon + 1;
    }
}

std::vector<SecretKey> SecretKeys(const GpgInstance *instance, const char *userId)
{
    std::string out;
    std::vector<SecretKey> keys;
    // The user ID after "--": one that begins with '-' is not an option.
    if (GPGRunOutput(instance, 1, "gpg", {"-K", "--with-colons", "--batch", "--with-secret", "--", userId}, out,
                     1 << 20) != 0)
        return keys;
    std::string token;
    bool keyOpen = false;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos)
            end = out.size();
        const std::vector<std::string> f = ColonFields(out.substr(start, end - start));
        start = end + 1;
        if (f[0] == "sec" || f[0] == "ssb") {
            token = f.size() > 14 ? f[14] : "";
            keyOpen = true;
        } else if (f[0] == "fpr" && keyOpen && f.size() > 9) {
            if (IsKeyFingerprint(f[9].c_str()))
                keys.push_back({f[9], token});
            keyOpen = false;
        }
    }
    return keys;
}

// One storekey run: the instances are reset and released, and the selection
// file removed, on every path once the instances were searched.
class StoreKeyRun {
public:
    ~StoreKeyRun() { Release(); }

    int Execute(const char *userId, const HsmObject *environment)
    {
        const int force = CLIGetB("force");
        if (!userId || !*userId) {
            CLIError(0, "--uid required.\n");
            CLIUsage();
            return -1;
        }
        if (!environment) {
            CLIError(0, " -label required.\n");
            CLIUsage();
            return -1;
        }
        const std::string label = CLIVisibleText(environment->Label);
        FindGPGInstances(instances_);
        if (!instances_) {
            CLIError(0, "Could not find the GnuPG executables; Is gpg installed and in the path?\n");
            return 1;
        }
        daemon_ = findOrvaltSCD(instances_.get());
        if (daemon_.empty()) {
            CLIError(0, "Could not locate the orvaltscd executable\n");
            return 1;
        }
        TempFile selection("OrvaltSCDTrust");
        if (!selection.Named()) {
            CLIError(0, "Could not generate temporary file path\n");
            return 1;
        }

        GpgInstance *owner = nullptr;
        std::vector<SecretKey> moved;
        for (GpgInstance *i = instances_.get(); i && !owner; i = i->next.get()) {
            moved = SecretKeys(i, userId);
            if (!moved.empty())
                owner = i;
        }
        if (!owner) {
            CLIError(0, "The specified uid '%s' did not match any available gpg secret key.\n",
                     CLIVisibleText(userId).c_str());
            return 1;
        }

        // The daemon remembers the selected card: gpg's key editor then
        // finds the environment's card when it starts the daemon again.
        GPGReset(daemon_.c_str(), owner);
        const std::string bracketed = "[" + std::string(environment->Label ? environment->Label : "") + "]";
        std::vector<std::string> select = {daemon_, "select", bracketed, "--out", selection.Path()};
        select.insert(select.end(), owner->homeOption.begin(), owner->homeOption.end());
        if (!selection.Reset()) {
            CLIError(0, "Could not generate temporary file path\n");
            return 1;
        }
        if (RunCmdArgs(RUNCMD_CAPTURE, 1, select) != 0) {
            CLIError(0, "Environment '%s' does not exist.\n", label.c_str());
            return 1;
        }
        const std::optional<std::string> replaced = valueInFile("S KEY-FPR 1", selection.Path().c_str());
        // The label may also name another environment's card (a bracketed
        // word that two labels share): the card must be this environment's,
        // whose key is about to be replaced. Only a fingerprint is ever
        // handed to gpg as a key to delete.
        char serial[33];
        DadAraCardSerial(environment->KeyId, serial);
        const std::optional<std::string> selected = valueInFile("S SERIALNO", selection.Path().c_str());
        if (!replaced || !IsKeyFingerprint(replaced->c_str()) || !selected ||
            strcasecmp(selected->c_str(), serial) != 0) {
            CLIError(0, "Environment '%s' could not be selected.\n", label.c_str());
            return 1;
        }
        selection.Remove();

        if (!force) {
            CLIWarn(0, "The existing key stored for '%s' will be replaced and can not be recovered.\n",
                    label.c_str());
            if (CLIAsk("Do you want to continue?", "yN") != 'y') {
                CLINotice(0, "Key store request canceled\n");
                return 1;
            }
        }

        // gpg's key editor also ends with 0 when the user declines one of its
        // questions: the key counts as moved only once gpg shows a key on
        // the card that was not there before.
        if (GPGRunArgs(owner, RUNCMD_CONSOLE, 1, "gpg", {"--key-edit", "--", userId, "keytocard", "save"}) != 0) {
            CLIError(0, "Failed to copy the key to the virtual card\n");
            return 1;
        }
        const std::vector<std::string> arrived = NewOnCard(moved, SecretKeys(owner, userId), serial);
        if (arrived.empty()) {
            CLIError(0, "Failed to copy the key to the virtual card\n");
            return 1;
        }
        DeleteReplacedKey(owner, *replaced, arrived);

        // Released first: the sync finds the installation anew, and a home
        // still stamped by this run would be passed over.
        Release();
        return DoGpgSync();
    }

private:
    // The fingerprints that are on the card after the move and were not
    // before.
    static std::vector<std::string> NewOnCard(const std::vector<SecretKey> &before,
                                              const std::vector<SecretKey> &after, const char *serial)
    {
        std::vector<std::string> arrived;
        for (const SecretKey &key : after) {
            if (!key.OnCard(serial))
                continue;
            bool wasThere = false;
            for (const SecretKey &old : before)
                wasThere = wasThere || (old.fingerprint == key.fingerprint && old.OnCard(serial));
            if (!wasThere)
                arrived.push_back(key.fingerprint);
        }
        return arrived;
    }

    // The card's earlier key leaves the keyring. It stays when it is the key
    // just moved (the same key stored again), when it was never imported
    // here, and when the agent still holds its secret part itself: that may
    // be the last copy of a private key, which only its owner may delete.
    static void DeleteReplacedKey(const GpgInstance *owner, const std::string &replaced,
                                  const std::vector<std::string> &arrived)
    {
        for (const std::string &fpr : arrived)
            if (strcasecmp(fpr.c_str(), replaced.c_str()) == 0)
                return;
        if (GPGRunArgs(owner, RUNCMD_DISCARD, 2, "gpg", {"--batch", "--list-keys", replaced}) != 0)
            return;
        for (const SecretKey &key : SecretKeys(owner, replaced.c_str())) {
            if (key.token == "+") {
                CLINotice(0, "The replaced key %s keeps its secret key in the keyring; it is not deleted\n",
                          replaced.c_str());
                return;
            }
        }
        if (GPGRunArgs(owner, RUNCMD_CAPTURE, 1, "gpg",
                       {"--batch", "--yes", "--delete-secret-and-public-key", replaced}) != 0)
            CLIError(0, "Failed to delete overwritten public key\n");
    }

    void Release()
    {
        if (!daemon_.empty())
            for (GpgInstance *i = instances_.get(); i; i = i->next.get())
                GPGReset(daemon_.c_str(), i);
        FreeGPGInstances(instances_);
    }

    std::string daemon_;
    GpgInstanceList instances_;
};

}  // namespace

int DoGpgStoreKey(const char *userId, const HsmObject *environment)
{
    StoreKeyRun run;
    return run.Execute(userId, environment);
}
