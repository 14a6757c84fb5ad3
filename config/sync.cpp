// GnuPG synchronisation commands: sync and unsync.
#include "sync.h"

#include "clientconfig.h"
#include "dadara/cardserial.h"
#include "dadara/hsmapi.h"
#include "dadara/oauth.h"
#include "dadara/urls.h"
#include "gnupg.h"
#include "linereader.h"
#include "process.h"
#include "sysutil.h"
#include "uniquefd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kTries = 5;
// The select answers of the daemon that end a card's tries.
constexpr int kSelectPending = 3;
constexpr int kSelectNoKey = 5;

const char *const kPendingNotice =
    "Some objects are not available yet, pending key and/or certificate issuance on the server\n";

std::string Visible(const char *text)
{
    return CLIVisibleText(text ? text : "");
}

// A temporary file of GetTempFile, removed when the command ends. The file
// stays in place while the command runs: its name is never free for another
// user to take between our steps and the daemon's write.
class TempFile {
public:
    explicit TempFile(const char *prefix)
    {
        if (char *name = GetTempFile(prefix)) {
            path_ = name;
            free(name);
        }
    }
    ~TempFile()
    {
        if (!path_.empty())
            unlink(path_.c_str());
    }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    bool Named() const { return !path_.empty(); }
    const std::string &Path() const { return path_; }
    // Emptied for the daemon's next output.
    bool Reset() const { return Named() && ResetPrivateTempFile(path_.c_str()) == 1; }
    // Removed now; the name is not ours any more.
    void Remove()
    {
        if (!path_.empty())
            unlink(path_.c_str());
        path_.clear();
    }

private:
    std::string path_;
};

std::vector<std::string> DaemonArgs(const std::string &daemon, std::initializer_list<std::string> tail)
{
    std::vector<std::string> args = {daemon};
    args.insert(args.end(), tail);
    return args;
}

// The daemon serving the instance's home: select the card (by number).
int SelectCard(const char *daemon, const GpgInstance *instance, uint32_t number, int outputMode)
{
    std::vector<std::string> args = {daemon};
    args.insert(args.end(), instance->homeOption.begin(), instance->homeOption.end());
    args.insert(args.end(), {"--client", "select", std::to_string(number)});
    return RunCmdArgs(outputMode, 1, args);
}

// A card without a key fingerprint has nothing to link or delete; whatever
// stands in its place must never reach gpg as a key name.
bool HasFingerprint(uint32_t number, const char *fingerprint, const char *name)
{
    if (IsKeyFingerprint(fingerprint))
        return true;
    CLINotice(0, "Virtual card #%u ('%s') has no key fingerprint; skipped\n", static_cast<unsigned>(number),
              Visible(name).c_str());
    return false;
}

}  // namespace

bool IsKeyFingerprint(const char *text)
{
    if (!text || strlen(text) != 40)
        return false;
    for (const char *p = text; *p; ++p)
        if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f') || (*p >= 'A' && *p <= 'F')))
            return false;
    return true;
}

int ResetPrivateTempFile(const char *path)
{
    if (!path)
        return 0;
    // Checked before truncating: an open with O_TRUNC would already empty a
    // file that is not ours to empty.
    UniqueFd fd(open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0)
        return 0;
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1 ||
        (st.st_mode & 077) != 0)
        return 0;
    return ftruncate(fd.get(), 0) == 0 ? 1 : 0;
}

int CountCard(uint32_t, const char *fingerprint, const char *, void *data)
{
    if (data && IsKeyFingerprint(fingerprint))
        ++*static_cast<uint32_t *>(data);
    return 1;
}

int LinkCard(uint32_t number, const char *fingerprint, const char *name, void *data)
{
    const SyncCardWalk *walk = static_cast<const SyncCardWalk *>(data);
    if (!walk || !walk->instance || !walk->daemonPath)
        return 0;
    if (!HasFingerprint(number, fingerprint, name))
        return 1;
    CLIInfo(0, "Linking key to virtual card: '%s'\n", Visible(name).c_str());
    int status = 0;
    for (int attempt = 1; attempt <= kTries; ++attempt) {
        if (attempt == 4)
            GPGReset(walk->daemonPath, walk->instance);
        // The last try shows what fails.
        const bool last = attempt == kTries;
        const int mode = last ? RUNCMD_CAPTURE : RUNCMD_DISCARD;
        const int echo = last ? 1 : 2;
        int selected = SelectCard(walk->daemonPath, walk->instance, number, mode);
        if (selected == kSelectPending) {
            CLINotice(0, "%s", kPendingNotice);
            return 1;
        }
        if (selected == kSelectNoKey)
            return 1;  // nothing to link: the card holds no signing key
        // gpg learns the selected card: the agent keeps a stand-in for its
        // keys, which makes them secret keys of the keyring.
        GPGRunArgs(walk->instance, mode, echo, "gpg", {"--card-status"});
        status = GPGRunArgs(walk->instance, mode, echo, "gpg", {"--list-secret-keys", fingerprint});
        if (status == 0)
            return 1;
    }
    CLIError(0, "Could not link virtual card with public key #%u. [%d]\n", static_cast<unsigned>(number), status);
    return 0;
}

int UnlinkCard(uint32_t number, const char *fingerprint, const char *name, void *data)
{
    const SyncCardWalk *walk = static_cast<const SyncCardWalk *>(data);
    if (!walk || !walk->instance || !walk->daemonPath)
        return 0;
    if (!HasFingerprint(number, fingerprint, name))
        return 1;
    // A key that is not in the keyring (never synchronised here, or already
    // removed) is nothing to delete; the tries below are for a key whose
    // card gpg has not learned yet.
    if (GPGRunArgs(walk->instance, RUNCMD_DISCARD, 2, "gpg", {"--batch", "--list-keys", fingerprint}) != 0)
        return 1;
    int status = 0;
    for (int attempt = 1; attempt <= kTries; ++attempt) {
        if (attempt == 4)
            GPGReset(walk->daemonPath, walk->instance);
        const bool last = attempt == kTries;
        const int mode = last ? RUNCMD_CAPTURE : RUNCMD_DISCARD;
        int selected = SelectCard(walk->daemonPath, walk->instance, number, mode);
        if (selected == kSelectPending) {
            CLINotice(0, "%s", kPendingNotice);
            return 1;
        }
        if (selected == kSelectNoKey) {
            CLINotice(0, "The card was selected but has no private keys\n");
            return 1;
        }
        status = GPGRunArgs(walk->instance, mode, 1, "gpg", {"--batch", "--yes", "--list-secret-keys", fingerprint});
        if (status != 0)
            continue;
        CLIInfo(0, "Deleting keys from gpg: label '%s' fingerprint %s\n", Visible(name).c_str(), fingerprint);
        status = GPGRunArgs(walk->instance, RUNCMD_CAPTURE, 1, "gpg",
                            {"--batch", "--yes", "--delete-secret-and-public-keys", fingerprint});
        if (status == 0) {
            CLISuccess(0, "Successfully deleted label '%s' fingerprint %s\n", Visible(name).c_str(), fingerprint);
            ++walk->instance->keyCount;
            return 1;
        }
    }
    CLIError(0, "Could not delete #%u. [%d]\n", static_cast<unsigned>(number), status);
    return 0;
}

int DoSync()
{
    Busy busy;
    busy.Start("Requesting grant status...");
    int hasAccess = 0;
    if (!DadAraGetGrantStatus(dadara, &hasAccess, nullptr, nullptr, nullptr)) {
        busy.Stop();
        CLIError(0, "Failed to obtain grant status.\n   %s\n", HandleErrorText().c_str());
        return -1;
    }
    if (!hasAccess) {
        busy.Stop();
        CLIError(0, "No grant found.\n");
        return 1;
    }
    busy.Start("Requesting verification of grant...");
    if (!DadAraOAuthVerifyGrant(dadara)) {
        busy.Stop();
        CLIError(0,
                 "Stored grant is not recognized by the authentication server. It may have been revoked or "
                 "expired.\n   %s\n",
                 HandleErrorText().c_str());
        return 1;
    }
    busy.Stop();
    return gpg ? DoGpgSync() : 0;
}

int DoUnsync()
{
    return gpg ? DoGpgUnsync() : 0;
}

namespace {

// One sync run: what it holds is released on every path by the destructors.
class SyncRun {
public:
    int Execute()
    {
        Steps();
        return End();
    }

private:
    void Steps()
    {
        failed_ = true;  // until the last step is done
        daemon_ = findOrvaltSCD();
        if (daemon_.empty()) {
            CLIError(0, "Could not locate the orvaltscd executable\n");
            return;
        }
        if (!keys_.Named() || !trust_.Named() || !list_.Named()) {
            CLIError(0, "Could not generate temporary file path\n");
            return;
        }
        busy_.Start("Finding GPG instances...");
        FindGPGInstances(instances_);
        if (!instances_) {
            busy_.Stop();
            CLIError(0, "Could not find the GnuPG executables; Is gpg installed and in the path?\n");
            return;
        }
        for (GpgInstance *i = instances_.get(); i; i = i->next.get())
            GPGReset(daemon_.c_str(), i);
        RunCmdArgs(RUNCMD_CONSOLE, 2, DaemonArgs(daemon_, {"--no-server", "shutdown"}));

        busy_.Start("Configuring gpg-agent and dirmgr...");
        for (GpgInstance *i = instances_.get(); i; i = i->next.get()) {
            SetupGPGConf(i, 1);
            if (!SetupGPGAgentConf(i, daemon_.c_str(), 1))
                return;
            if (!GPGReset(daemon_.c_str(), i)) {
                busy_.Stop();
                CLIError(0, "Failed to configure gpg to use OrvaltSCD\n");
                return;
            }
        }

        busy_.Stop();
        if (verbose == 0)
            busy_.Start("Exporting public keys from orvaltscd...");
        bool haveKeys = true;
        int status = keys_.Reset() ? RunCmdArgs(RUNCMD_CAPTURE, 1, DaemonArgs(daemon_, {"export-all", "--out", keys_.Path()}))
                                   : -1;
        if (status == 4) {
            busy_.Stop();
            CLINotice(0, "No objects are available. Verify that the authenticated user is assigned the 'key-user' "
                         "role only within the project.\n");
            haveKeys = false;
        } else if (status != 0) {
            busy_.Stop();
            CLIError(0, "Could not export the public keys\n");
            return;
        }

        busy_.Stop();
        if (!list_.Reset() || RunCmdArgs(RUNCMD_CAPTURE, 1, DaemonArgs(daemon_, {"list", "--out", list_.Path()})) != 0) {
            CLIError(0, "Could not enumerate the available keys\n");
            return;
        }
        EachCard(list_.Path().c_str(), CountCard, &cards_);

        bool stepFailed = false;
        for (GpgInstance *i = instances_.get(); i; i = i->next.get()) {
            status = 0;
            if (haveKeys) {
                status = GPGRunArgs(i, RUNCMD_CAPTURE, 1, "gpg", {"--import", keys_.Path()});
                if (status != 0) {
                    CLIError(0, "Could not import the public keys into the gpg keyring. [%d]\n", status);
                    stepFailed = true;
                    continue;
                }
            }
            if (GPGReset(daemon_.c_str(), i)) {
                i->keyCount += cards_;
            } else {
                CLIError(0, "Could not restart gpg. [%d]\n", status);
                stepFailed = true;
            }
        }

        for (GpgInstance *i = instances_.get(); i; i = i->next.get()) {
            SyncCardWalk walk = {i, daemon_.c_str()};
            if (!EachCard(list_.Path().c_str(), LinkCard, &walk)) {
                CLIError(0, "Failed to link associate virtual cards with their keys\n");
                return;
            }
        }

        if (!trust_.Reset() ||
            RunCmdArgs(RUNCMD_CAPTURE, 1, DaemonArgs(daemon_, {"ownertrust", "--out", trust_.Path()})) != 0) {
            CLIError(0, "Could not generate the ownertrust file\n");
            return;
        }
        for (GpgInstance *i = instances_.get(); i; i = i->next.get()) {
            if (GPGRunArgs(i, RUNCMD_CAPTURE, 1, "gpg", {"--import-ownertrust", trust_.Path()}) != 0) {
                CLIError(0, "Could not import the ownertrust file\n");
                return;
            }
        }
        failed_ = stepFailed;
    }

    int End()
    {
        busy_.Stop();
        bool synced = false;
        if (instances_) {
            RemoveFileLocks(instances_.get(), daemon_.c_str());
            for (GpgInstance *i = instances_.get(); i; i = i->next.get()) {
                const std::string home = CLIVisibleText(i->homeDir);
                if (i->keyCount == 0 && cards_ > 0)
                    CLIWarn(0, "No keys synchronized with the gpg keychain at '%s'\n", home.c_str());
                else if (i->keyCount == 0)
                    CLIInfo(0, "No keys found to synchronize with the gpg keychain at '%s'\n", home.c_str());
                else if (i->keyCount == 1)
                    CLISuccess(0, "One key synchronized with the gpg keychain at '%s'\n", home.c_str());
                else
                    CLISuccess(0, "%u keys synchronized with the gpg keychain at '%s'\n",
                               static_cast<unsigned>(i->keyCount), home.c_str());
                synced = synced || i->keyCount > 0;
            }
        }
        FreeGPGInstances(instances_);
        // A step that failed on the way makes the run a failure, whatever
        // the summary counted.
        return synced && !failed_ ? 0 : 1;
    }

    Busy busy_;
    std::string daemon_;
    TempFile keys_{"OrvaltSCDKey"};
    TempFile trust_{"OrvaltSCDTrust"};
    TempFile list_{"OrvaltSCDList"};
    GpgInstanceList instances_;
    uint32_t cards_ = 0;
    bool failed_ = true;
};

}  // namespace

int DoGpgSync()
{
    SyncRun run;
    return run.Execute();
}

int DoGpgUnsync()
{
    const std::string daemon = findOrvaltSCD();
    if (daemon.empty()) {
        CLIError(0, "Could not locate the orvaltscd executable\n");
        return 1;
    }
    TempFile list("OrvaltSCDList");
    if (!list.Named()) {
        CLIError(0, "Could not generate temporary file path\n");
        return 1;
    }
    GpgInstanceList instances;
    FindGPGInstances(instances);
    if (!instances) {
        CLIError(0, "Could not find the GnuPG executables; Is gpg installed and in the path?\n");
        return 1;
    }
    bool configured = false;
    for (GpgInstance *i = instances.get(); i; i = i->next.get())
        configured = GPGAgentConfHasOrvaltSetup(i, nullptr) || configured;
    if (!configured) {
        CLIError(0, "GnuPG is not configured to use orvaltscd; Has 'sync' been run?\n");
        return 1;
    }
    if (!list.Reset() || RunCmdArgs(RUNCMD_CAPTURE, 1, DaemonArgs(daemon, {"list", "--out", list.Path()})) != 0) {
        CLIError(0, "Could not enumerate the available keys\n");
        return 1;
    }
    bool failed = false;
    for (GpgInstance *i = instances.get(); i; i = i->next.get()) {
        i->keyCount = 0;
        SyncCardWalk walk = {i, daemon.c_str()};
        failed = !EachCard(list.Path().c_str(), UnlinkCard, &walk) || failed;
    }
    for (GpgInstance *i = instances.get(); i; i = i->next.get())
        GPGReset(daemon.c_str(), i);
    RunCmdArgs(RUNCMD_CONSOLE, 3, DaemonArgs(daemon, {"--no-server", "shutdown"}));
    for (GpgInstance *i = instances.get(); i; i = i->next.get()) {
        SetupGPGConf(i, 0);
        if (!SetupGPGAgentConf(i, daemon.c_str(), 0))
            return 1;
    }
    RemoveFileLocks(instances.get(), daemon.c_str());
    for (GpgInstance *i = instances.get(); i; i = i->next.get()) {
        const std::string home = CLIVisibleText(i->homeDir);
        if (i->keyCount == 0)
            CLIInfo(0, "No keys found to unsynchronize from the gpg keychain at '%s'\n", home.c_str());
        else if (i->keyCount == 1)
            CLISuccess(0, "One key unsynchronized from the gpg keychain at '%s'\n", home.c_str());
        else
            CLISuccess(0, "%u keys unsynchronized from the gpg keychain at '%s'\n", static_cast<unsigned>(i->keyCount),
                       home.c_str());
    }
    // A key that could not be deleted is reported above and fails the run.
    return failed ? 1 : 0;
}

std::optional<std::string> valueInFile(const char *prefix, const char *path)
{
    if (!prefix || !*prefix || !path)
        return std::nullopt;
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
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
        const std::string label = Visible(environment->Label);
        FindGPGInstances(instances_);
        if (!instances_) {
            CLIError(0, "Could not find the GnuPG executables; Is gpg installed and in the path?\n");
            return 1;
        }
        daemon_ = findOrvaltSCD();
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
                     Visible(userId).c_str());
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
