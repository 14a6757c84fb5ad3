// The configuration utility `clientconfig`: program-wide state that every
// command handler reads, start-up and the command table.
#pragma once

#include "cli.h"
#include "handle.h"

#include <sys/types.h>

#include <string>
#include <string_view>

inline constexpr const char *kConfigTitle = "Orvalt Larkspire Clients Configuration Utility";

// The configuration store of this run (the driver): the client library's
// instance name ("pkcs11" or "scd") and its display name; null until chosen.
extern const char *configDriver;
extern const char *configDriverHuman;
// Exactly one is 1 once a driver is chosen.
extern int gpg;
extern int p11;
// Counts of the machine and verbosity options of the command line.
extern int machine;
extern int verbose;
// The library handle of the run; null when the library did not start.
extern DadAraHandle *dadara;
// The invoked name, followed by " --p11" or " --gpg" when it does not name
// the driver itself; quoted in advice texts.
extern std::string programName;

// Start-up: the first pass chooses the driver from the command line (null:
// none chosen), the second registers the driver's table and runs the command.
const char *ConfigSelectDriver(int argc, const char *const *argv);
int ConfigRegisterCommands(const char *driver);
int ConfigRun(int argc, const char *const *argv);
void setDriver(const char *word);
int selectP11();
int selectGPG();

// Option groups registered on the command being registered.
void addProxyArgs(int show);
void addUrlArgs(const char *hostnameCategory, const char *urlCategory);

// Registers the hidden options that let the first pass step over the values
// of every value-taking option of both drivers.
int ConfigRegisterValueOptions();

// Every error message of the library handle, newest first, joined by the
// separator (by default each on its own indented line).
std::string HandleErrorText(const char *separator = "\n   ");

// The busy spinner beside a long call, stopped on every path; shown only on
// an interactive console. The texts must outlive the spinner, as it keeps them.
class Busy {
public:
    Busy() = default;
    ~Busy() { Stop(); }
    Busy(const Busy &) = delete;
    Busy &operator=(const Busy &) = delete;
    void Start(const char *text)
    {
        Stop();
        busy_ = CLISetBusy(text);
    }
    void Stop() { CLIClearBusy(&busy_); }
    // Another constant text for the running spinner (see CliBusy::text).
    void SetText(const char *text)
    {
        if (busy_)
            busy_->text.store(text);
    }

private:
    CliBusy *busy_ = nullptr;
};

// Handlers.
int DoEnvHelp();
// The handler of every command that this build does not provide yet: an
// error and failure.
int DoNotAvailable();

// Grant commands: getgrant and setgrant share one body; the grant check
// serves checkgrant and, quietly, the other two after a new grant.
int DoGetGrant();
int DoSetGrant();
int DoCheckGrant();
int DoRevokeGrant();
// 0 when a grant was obtained, refreshed or set (or the result of the
// synchronisation the user accepted), -1 otherwise.
int DoGetSetGrant(int get, int set);
// 0 valid grant; 1 missing, unknown to the authentication server, expired
// or expiring within the days option; -1 when the configuration or the
// grant status cannot be read; or getgrant's result when the user accepts
// the offer to obtain a grant.
int doCheckGrant(int quiet);

// Object export: a certificate (and its chain) or a public key to a file.
int DoGetCertificate();
int DoGetPublicKey();

// Reads a whole file into a new zero-terminated buffer (data and length
// optional; without data the buffer is freed again), trimmed of white space
// at both ends when asked. Errors are reported unless quiet. 1 read, 0
// failed (an empty file included).
int LoadFile(const char *path, char **data, size_t *length, int quiet, int trim);
// Replaces the file with the content in one step: a temporary file beside it
// (given the mode), written and synced, then renamed over it. False with
// errno set; the old file is then as it was and no temporary file is left.
bool ReplaceFileAtomically(const std::string &path, std::string_view content, mode_t mode);

// The client's own version.
inline constexpr int kClientVersionMajor = 24;
inline constexpr int kClientVersionMinor = 3;
inline constexpr int kClientVersionPatch = 0;

// Option, reset, trace and version commands.
int DoOption();
int DoReset();
int DoTrace();
int DoVersion();
// 1 when the instance (a name may carry an instance suffix after its first
// '-') was reset: its grant revoked where one was held, its configuration
// deleted, or with preserve pruned down to its server URLs; 0 otherwise.
int ResetAnInstance(int level, const char *name, int machineScope, int preserve);
// 1 when a grant was revoked, on a library handle of its own for the
// instance and scope.
int RevokeInstanceGrant(int level, const char *name, int machineScope);
// 1 when DADARAINSTANCE is set.
int HasDadAraInstance();
