// The configuration utility `clientconfig`: program-wide state that every
// command handler reads, start-up and the command table.
#pragma once

#include "atomicfile.h"  // the commands write the user's files with it
#include "cli.h"
#include "dadara/handle.h"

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
// The argument strings are the process's own: the values of secret options
// in them are overwritten once parsed (the process list shows no secret).
int ConfigRun(int argc, char **argv);
void setDriver(const char *word);
int selectP11();
int selectGPG();

// Option groups registered on the command being registered.
void addProxyArgs(int show);
void addUrlArgs(const char *hostnameCategory, const char *urlCategory);

// Registers the hidden options that let the first pass step over the values
// of every value-taking option of both drivers.
int ConfigRegisterValueOptions();

// Every error message of the library handle, newest first, each in visible
// form (CLIVisibleText), joined by the separator (by default each on its own
// indented line).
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

// URL and proxy commands. Each handler reads the options of the command
// that was named, so getgrant, setgrant, revokegrant and update run them
// as they are.
int DoSetUrl();
int DoProxy();
// The body of seturls on its four values (an empty text is an absent
// value); a retry (retry set) starts by asking for the host. The host typed
// at the prompt is kept in host. 0 when the URLs were stored and the
// servers went through the trust step, -1 otherwise.
int doSetUrl(int retry, std::string &host, std::string &hsmUrl, std::string &authUrl, std::string &updateUrl);
// Normalises a URL option in place: with a default path ("/dezeve") a full
// https URL (plain http only for a loopback host), without one the bare
// host part. 1 when usable (a null pointer included), 0 when not (the text
// is then unchanged, and *why, when given, says what is wrong: the part the
// transport cannot use, a user name or password, or plain http to another
// machine).
int FixupUrl(std::string *url, const char *defaultPath, const char **why = nullptr);
// A URL the utility may connect to: https, or plain http to a loopback host.
bool ServerUrlAllowed(const char *url);
// Asks for a URL with a default filled in and normalises the answer: value
// is unchanged when nothing was typed, the normalised text when it is
// usable, and cleared (after an error) when it is not.
void urlPrompt(std::string *value, const char *prompt, const char *defaultText, const char *defaultPath);
// Prints the current proxy settings (credentials masked); the proxy mode,
// 0 when it cannot be read.
int DoProxyShow();

// Trust command. doTrust is the flow that other commands run for one
// server: it offers the server's certificates for the trust store and
// always asks before adding (only the trust command's own --force skips
// the question); quiet hides "already trusted", strict makes an
// unreachable server an error (else a warning and 0). 0, or -1 on failure.
int DoTrust();
int doTrust(const char *url, int quiet, int strict);

// Object export: a certificate (and its chain) or a public key to a file.
int DoGetCertificate();
int DoGetPublicKey();

// The largest file LoadFile reads: keys, certificates, PKCS#12 bundles and
// JWT files are far smaller, and a larger one is refused before anything of
// it is read or sent.
inline constexpr size_t kMaxLoadedFile = 1024 * 1024;
// Reads a whole regular file of at most kMaxLoadedFile bytes into a new
// zero-terminated buffer (data and length optional; without data the buffer
// is freed again), trimmed of white space at both ends when asked. Errors
// are reported unless quiet. 1 read, 0 failed (an empty file included),
// with errno EFBIG for a file that is too large and ENODATA for an empty one.
int LoadFile(const char *path, char **data, size_t *length, int quiet, int trim);
// True when path names a regular file that may be read: a FIFO or device
// could hold the command or never end.
bool ReadableRegularFile(const char *path);
// The error "Could not access file: <path>." for an input the command cannot
// use, saying what the file is when it exists and is not a regular file
// ("Could not access file: <path>: it is a FIFO.").
void ReportInaccessibleFile(const char *path);
// The error for a file larger than the limit of its kind.
void ReportFileTooLarge(const char *path, size_t limit);
// False after that error when path names a file larger than limit; true
// otherwise (what else may be wrong with it is for its reading to say). For
// files that are read later, to refuse them before the server is asked
// anything.
bool FileWithinLimit(const char *path, size_t limit);

// The client's own version.
inline constexpr int kClientVersionMajor = 24;
inline constexpr int kClientVersionMinor = 3;
inline constexpr int kClientVersionPatch = 0;

// Key upload: files (PKCS#11) or a GnuPG secret key (GnuPG) to an
// environment chosen by label.
int DoStoreKey();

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
