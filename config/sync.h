// GnuPG synchronisation: "sync" points GnuPG's agent at the smart-card
// daemon, imports the public keys of the server's signing environments,
// links each key to its virtual card and sets the keys' owner trust;
// "unsync" deletes those keys and takes the daemon out of GnuPG's
// configuration. The work is done by gpg, gpgconf and the daemon's one-shot
// commands, run as child processes (process.h) for the installation that
// gnupg.h finds.
#pragma once

#include "sysutil.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

struct GpgInstance;

// Handler of "sync": checks the grant, then (GnuPG driver) DoGpgSync. -1 when
// the grant status cannot be read, 1 without a grant or when the
// authentication server does not know it; else 0 (PKCS#11 driver) or
// DoGpgSync's result. The grant commands call it when the user accepts
// their offer to synchronise.
int DoSync();
// Handler of "unsync": DoGpgUnsync under the GnuPG driver, else 0.
int DoUnsync();

// 0 when keys were synchronised into at least one keyring and no step
// failed; 1 otherwise. What would keep the sync from working (an unusable
// sync state, "disable-scdaemon" in gpg-agent.conf) is found before anything
// changes. A failure before any key is imported gives the option files back
// as the run found them. A summary line per GnuPG home is printed in every
// case once the installation was found: after a failed step it is an error
// that counts the keys linked against the cards listed and names the cards
// that could not be linked (and, once keys were imported, a notice that
// unsync takes them out again), never a success.
int DoGpgSync();
// 0 when the unsync ran to its summary without a failed deletion; 1
// otherwise. A home counts as synced when its gpg-agent.conf names the
// daemon or its sync state records sync's edits; the daemon may then also be
// the one the state recorded.
int DoGpgUnsync();

// The card walks (EachCard handlers). data: a SyncCardWalk.
struct SyncCardWalk {
    GpgInstance *instance;
    const char *daemonPath;
    // Sync only: when given, a card that cannot be linked is recorded here
    // ("#<number> '<name>'") and the walk goes on to the next card.
    std::vector<std::string> *notLinked = nullptr;
};
// Counts the cards that carry a key fingerprint; data: a uint32_t counter.
int CountCard(uint32_t number, const char *fingerprint, const char *name, void *data);
// Links the card's key in the instance's keyring to the card (the daemon
// selects the card, gpg learns it); each linked key, and each card that holds
// no signing key to link, adds one to the instance's key count. 1 to go on;
// 0 after five failed tries, unless the walk records the card in notLinked.
int LinkCard(uint32_t number, const char *fingerprint, const char *name, void *data);
// Deletes the card's key (secret stand-in and public key) from the keyring.
// 1 to go on; 0 after five failed tries.
int UnlinkCard(uint32_t number, const char *fingerprint, const char *name, void *data);

// True for exactly 40 hexadecimal digits: only such a text is ever handed to
// gpg as a key to link, list or delete.
bool IsKeyFingerprint(const char *text);

// Empties the temporary file GetTempFile made, before the daemon writes to
// it: it must still be our own private regular file with one link, opened
// without following a link. 1 when emptied; 0 otherwise (nothing touched).
int ResetPrivateTempFile(const char *path);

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
