// GnuPG synchronisation commands: sync and unsync.
#include "sync.h"

#include "clientconfig.h"
#include "dadara/cardserial.h"
#include "dadara/hsmapi.h"
#include "dadara/oauth.h"
#include "dadara/settings.h"
#include "dadara/urls.h"
#include "gnupg.h"
#include "gpgstate.h"
#include "linereader.h"
#include "process.h"
#include "sysutil.h"
#include "uniquefd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int kTries = 5;
// The select answers of the daemon that end a card's tries.
constexpr int kSelectPending = 3;
constexpr int kSelectNoKey = 5;

const char *const kPendingNotice =
    "Some objects are not available yet, pending key and/or certificate issuance on the server\n";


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
              CLIVisibleText(name).c_str());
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
    CLIInfo(0, "Linking key to virtual card: '%s'\n", CLIVisibleText(name).c_str());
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
        if (selected == kSelectNoKey) {
            // Nothing to link: the card holds no signing key; its public key
            // is all there is to synchronise.
            ++walk->instance->keyCount;
            return 1;
        }
        // gpg learns the selected card: the agent keeps a stand-in for its
        // keys, which makes them secret keys of the keyring.
        GPGRunArgs(walk->instance, mode, echo, "gpg", {"--card-status"});
        status = GPGRunArgs(walk->instance, mode, echo, "gpg", {"--list-secret-keys", fingerprint});
        if (status == 0) {
            ++walk->instance->keyCount;
            return 1;
        }
    }
    CLIError(0, "Could not link virtual card with public key #%u. [%d]\n", static_cast<unsigned>(number), status);
    if (!walk->notLinked)
        return 0;
    walk->notLinked->push_back("#" + std::to_string(number) + " '" + CLIVisibleText(name) + "'");
    return 1;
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
        CLIInfo(0, "Deleting keys from gpg: label '%s' fingerprint %s\n", CLIVisibleText(name).c_str(), fingerprint);
        status = GPGRunArgs(walk->instance, RUNCMD_CAPTURE, 1, "gpg",
                            {"--batch", "--yes", "--delete-secret-and-public-keys", fingerprint});
        if (status == 0) {
            CLISuccess(0, "Successfully deleted label '%s' fingerprint %s\n", CLIVisibleText(name).c_str(), fingerprint);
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
        // The installation first: without a daemon path given, its home
        // names the daemon that an earlier sync configured.
        busy_.Start("Finding GPG instances...");
        FindGPGInstances(instances_);
        busy_.Stop();
        if (!instances_) {
            CLIError(0, "Could not find the GnuPG executables; Is gpg installed and in the path?\n");
            return;
        }
        // What would keep the sync from working is found before anything
        // changes.
        for (GpgInstance *i = instances_.get(); i; i = i->next.get()) {
            if (!GPGSyncStateUsable(i))
                return;
            if (GPGAgentConfDisablesScdaemon(i)) {
                CLIError(0, "'%sgpg-agent.conf' holds 'disable-scdaemon': gpg-agent then uses no smart card daemon. "
                            "Take that line out and run sync again\n",
                         CLIVisibleText(i->homeDir).c_str());
                return;
            }
        }
        daemon_ = findOrvaltSCD(instances_.get());
        if (daemon_.empty()) {
            CLIError(0, "Could not locate the orvaltscd executable\n");
            return;
        }
        if (!keys_.Named() || !trust_.Named() || !list_.Named()) {
            CLIError(0, "Could not generate temporary file path\n");
            return;
        }
        for (GpgInstance *i = instances_.get(); i; i = i->next.get())
            GPGReset(daemon_.c_str(), i);
        RunCmdArgs(RUNCMD_CONSOLE, 2, DaemonArgs(daemon_, {"--no-server", "shutdown"}));

        // Until keys are imported, a failure gives the option files back as
        // this run found them.
        for (GpgInstance *i = instances_.get(); i; i = i->next.get())
            marks_[i] = GPGSyncStateMark(i);
        busy_.Start("Configuring gpg-agent and dirmgr...");
        for (GpgInstance *i = instances_.get(); i; i = i->next.get()) {
            if (!SetupGPGConf(i, 1) || !SetupGPGAgentConf(i, daemon_.c_str(), 1)) {
                busy_.Stop();
                return;
            }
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
        listed_ = true;

        // From here on the keyrings change: what a failure leaves is named.
        imported_ = haveKeys;
        // An instance whose keyring did not take the keys, or whose agent
        // did not restart, has nothing to link.
        bool stepFailed = false;
        std::vector<GpgInstance *> ready;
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
                ready.push_back(i);
            } else {
                CLIError(0, "Could not restart gpg. [%d]\n", status);
                stepFailed = true;
            }
        }

        // Every card is tried, so that the summary can name all that failed.
        for (GpgInstance *i : ready) {
            SyncCardWalk walk = {i, daemon_.c_str(), &notLinked_[i]};
            if (!EachCard(list_.Path().c_str(), LinkCard, &walk) || !notLinked_[i].empty()) {
                CLIError(0, "Failed to link associate virtual cards with their keys\n");
                return;
            }
        }
        if (!trust_.Reset() ||
            RunCmdArgs(RUNCMD_CAPTURE, 1, DaemonArgs(daemon_, {"ownertrust", "--out", trust_.Path()})) != 0) {
            CLIError(0, "Could not generate the ownertrust file\n");
            return;
        }
        // Only a keyring that holds the keys gets their owner trust: trust
        // for a key it lacks makes gpg complain at its next trust check.
        for (GpgInstance *i : ready) {
            status = GPGRunArgs(i, RUNCMD_CAPTURE, 1, "gpg", {"--import-ownertrust", trust_.Path()});
            if (status != 0) {
                CLIError(0, "Could not import the ownertrust file. [%d]\n", status);
                return;
            }
        }
        failed_ = stepFailed;
    }

    // After a failure before any key was imported: the option files this run
    // changed are given back, and the summary says whether they are.
    void TakeBackOptionFiles(GpgInstance *instance)
    {
        auto mark = marks_.find(instance);
        if (mark == marks_.end() || GPGSyncStateMark(instance) <= mark->second)
            return;  // nothing changed here in this run
        const std::string home = CLIVisibleText(instance->homeDir);
        if (GPGUndoSyncEdits(instance, mark->second))
            CLINotice(0, "The GnuPG option files at '%s' were given back as the sync found them\n", home.c_str());
        else
            CLIError(0, "The GnuPG option files at '%s' keep the changes of this sync; 'unsync' gives them back\n",
                     home.c_str());
    }

    int End()
    {
        busy_.Stop();
        bool synced = false;
        if (instances_) {
            if (failed_ && !imported_)
                for (GpgInstance *i = instances_.get(); i; i = i->next.get())
                    TakeBackOptionFiles(i);
            RemoveFileLocks(instances_.get(), daemon_.c_str());
            for (GpgInstance *i = instances_.get(); i; i = i->next.get()) {
                const std::string home = CLIVisibleText(i->homeDir);
                if (failed_) {
                    // The step that failed has said why; this says what the
                    // run left behind, and never claims success.
                    if (listed_)
                        CLIError(0, "Sync incomplete: %u of %u keys synchronized with the gpg keychain at '%s'\n",
                                 static_cast<unsigned>(i->keyCount), static_cast<unsigned>(cards_), home.c_str());
                    else
                        CLIError(0, "Sync incomplete: no keys synchronized with the gpg keychain at '%s'\n",
                                 home.c_str());
                    const std::vector<std::string> &notLinked = notLinked_[i];
                    if (!notLinked.empty())
                        CLIError(0, "Not linked to their virtual cards: %s\n", JoinTexts(notLinked).c_str());
                    if (imported_)
                        CLINotice(0, "GnuPG at '%s' stays configured for orvaltscd and keeps the public keys "
                                     "imported; run sync again once the cause is mended\n",
                                  home.c_str());
                    continue;
                }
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
        return synced && !failed_ ? 0 : 1;
    }

    static std::string JoinTexts(const std::vector<std::string> &texts)
    {
        std::string out;
        for (const std::string &t : texts)
            out += (out.empty() ? "" : ", ") + t;
        return out;
    }

    Busy busy_;
    std::string daemon_;
    TempFile keys_{"OrvaltSCDKey"};
    TempFile trust_{"OrvaltSCDTrust"};
    TempFile list_{"OrvaltSCDList"};
    GpgInstanceList instances_;
    uint32_t cards_ = 0;
    bool listed_ = false;  // the card list was read: cards_ is known
    bool imported_ = false;  // the keyrings were given keys
    // The number of the home's recorded option-file edits before this run.
    std::map<const GpgInstance *, size_t> marks_;
    std::map<const GpgInstance *, std::vector<std::string>> notLinked_;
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
    // The installation first: without a daemon path given, its home names
    // the daemon that sync configured.
    GpgInstanceList instances;
    FindGPGInstances(instances);
    if (!instances) {
        CLIError(0, "Could not find the GnuPG executables; Is gpg installed and in the path?\n");
        return 1;
    }
    // A home was synced when gpg-agent.conf names the daemon or the sync
    // state records what sync changed (the user may have taken the line out
    // since). A state that cannot be used stops the unsync before any key is
    // deleted: the option files are given back from it.
    bool configured = false;
    for (GpgInstance *i = instances.get(); i; i = i->next.get()) {
        if (!GPGSyncStateUsable(i))
            return 1;
        const bool named = GPGAgentConfHasOrvaltSetup(i, nullptr);
        const bool recorded = GPGSyncStateMark(i) > 0;
        if (recorded && !named)
            CLINotice(0, "'%sgpg-agent.conf' does not name orvaltscd any more; unsync follows the sync state file "
                         "'%s%s'\n",
                      CLIVisibleText(i->homeDir).c_str(), CLIVisibleText(i->homeDir).c_str(), kGpgStateFile);
        configured = configured || named || recorded;
    }
    if (!configured) {
        CLIError(0, "GnuPG is not configured to use orvaltscd; Has 'sync' been run?\n");
        return 1;
    }
    const std::string daemon = findOrvaltSCD(instances.get());
    if (daemon.empty()) {
        CLIError(0, "Could not locate the orvaltscd executable\n");
        if (const char *scdpath = CLIGetS("scdpath"))
            CLINotice(0, "There is no usable orvaltscd in '%s'\n", CLIVisibleText(scdpath).c_str());
        else
            CLINotice(0, "Neither gpg-agent.conf nor the sync state names an orvaltscd that can be run; give its "
                         "directory with --scdpath\n");
        return 1;
    }
    TempFile list("OrvaltSCDList");
    if (!list.Named()) {
        CLIError(0, "Could not generate temporary file path\n");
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
        const bool gpgConf = SetupGPGConf(i, 0);
        if (!SetupGPGAgentConf(i, daemon.c_str(), 0) || !gpgConf)
            return 1;
        // A line that sync did not write (or one the user changed) is the
        // user's: it stays, but the user should know.
        if (GPGAgentConfHasOrvaltSetup(i, nullptr))
            CLINotice(0, "'%sgpg-agent.conf' still names orvaltscd in a line of your own; it was left as it is\n",
                      CLIVisibleText(i->homeDir).c_str());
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
