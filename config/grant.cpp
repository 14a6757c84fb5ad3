// The grant commands: getgrant obtains a grant with a user name and password
// or a signed JWT, setgrant stores tokens (or an API key) obtained
// elsewhere, checkgrant reports and checks the stored grant, revokegrant
// revokes it. The token exchanges are the client library's; what is stored
// goes to the configuration of the run's instance and scope.
#include "clientconfig.h"
#include "conffile.h"
#include "sync.h"

#include "dadara/config.h"
#include "dadara/errors.h"
#include "dadara/oauth.h"
#include "dadara/urls.h"
#include "secure.h"
#include "dadara/settings.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <ctime>
#include <string>

namespace {

constexpr const char *kScope = "sigmountclient";
constexpr const char *kRetry = "Retry?";
// A pass of the grant loop that asks for another one.
constexpr int kAgain = 1;

// An answer counts only when it holds text: an empty line read from a pipe
// is no user name, password or token.
bool Known(const char *value)
{
    return value && *value;
}

bool UrlsHeld()
{
    return DadAraGetAuthUrl(dadara) && DadAraGetHsmUrl(dadara);
}

// The expiry time as local time ("%c"), empty when it cannot be formatted.
std::string LocalTime(time_t when)
{
    struct tm parts;
    char text[128];
    if (!localtime_r(&when, &parts))
        return "";
    // The locale's own date and time form, as users of the console expect.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-y2k"
    size_t length = strftime(text, sizeof text, "%c", &parts);
#pragma GCC diagnostic pop
    return std::string(text, length);
}

// The grant values of the configuration file, read before setgrant
// replaces them, so that they can be put back.
class StoredGrantValues {
public:
    void Read(ConfigHandle *config)
    {
        for (Value &v : values_)
            v.present = ReadValue(config, v.name, v.text);
    }

    // Whether storing this access token (and refresh token, or none)
    // replaces another grant: one with another access token and not the
    // same refresh token.
    bool Replaced(const char *token, const char *refresh) const
    {
        const Value &access = values_[0], &stored_refresh = values_[1];
        if (!access.present || access.text.empty() || access.text.view() == token)
            return false;
        return !(refresh && stored_refresh.present && stored_refresh.text.view() == refresh);
    }

    // Puts the values back while the file still holds the access token
    // stored in their place; false with the reason.
    bool Restore(const char *stored, std::string *message) const
    {
        ConfigFile config;
        DadAraError *error = nullptr;
        if (!config.Load(&error)) {
            *message = TakeMessage(error);
            return false;
        }
        SecretString now;
        if (!ReadValue(config.get(), values_[0].name, now) || now.view() != stored) {
            *message = "another program changed the configuration meanwhile";
            return false;
        }
        for (const Value &v : values_) {
            const bool ok = v.present ? DadAraConfSetValueData(config.get(), v.name,
                                                               reinterpret_cast<const unsigned char *>(v.text.data()),
                                                               v.text.size(), v.secret, &error) != 0
                                      : (DadAraConfDeleteValue(config.get(), v.name), true);
            if (!ok) {
                *message = TakeMessage(error);
                return false;
            }
        }
        if (!DadAraConfSave(config.get(), &error)) {
            *message = TakeMessage(error);
            return false;
        }
        return config.Release(message);
    }

private:
    struct Value {
        const char *name;
        int secret;
        bool present = false;
        SecretString text;
    };

    static bool ReadValue(ConfigHandle *config, const char *name, SecretString &out)
    {
        unsigned char *bytes = nullptr;
        uint64_t length = 0;
        DadAraError *error = nullptr;
        if (!DadAraConfGetValueData(config, name, &bytes, &length, 1, &error) || !bytes) {
            DadAraFreeError(error);
            return false;
        }
        // The store's copy counts the value's own zero byte.
        const size_t n = length > 0 && bytes[length - 1] == 0 ? static_cast<size_t>(length - 1)
                                                               : static_cast<size_t>(length);
        bool ok = true;
        try {
            out = std::string_view(reinterpret_cast<const char *>(bytes), n);
        } catch (const std::bad_alloc &) {
            ok = false;
        }
        SecureWipe(bytes, static_cast<size_t>(length));
        free(bytes);
        return ok;
    }

    Value values_[3] = {{"Access Token", 1}, {"Refresh Token", 1}, {"Access Expires", 0}};
};

// One getgrant or setgrant run.
class GrantRun {
public:
    GrantRun(bool get, bool set) : setMode_(set || !get) {}
    ~GrantRun() { SecureFreeText(jwt_); }
    GrantRun(const GrantRun &) = delete;
    GrantRun &operator=(const GrantRun &) = delete;

    int Execute()
    {
        int result = Prepare();
        if (result == 0) {
            do
                result = Pass();
            while (result == kAgain);
        }
        busy_.Stop();
        if (result == 0 && CLIIsInteractive() && gpg) {
            if (CLIAsk("Would you like to synchronize the GPG keychain with the Orvalt Sigmount Protect server now?",
                       "Yn") == 'y')
                result = DoSync();
        }
        return result;
    }

private:
    // Proxy and URLs as the options say, the configuration, the JWT file and
    // the mode; 0 to go on, -1 when the command ends.
    int Prepare()
    {
        if (CLIGetS("proxymode") || CLIGetS("proxyurl")) {
            if (DoProxy() != 0)
                return -1;
        }
        if (CLIGetS("hostname") || CLIGetS("hsmurl") || CLIGetS("authurl") || CLIGetS("updateurl")) {
            if (DoSetUrl() != 0)
                return -1;
        }
        if (!DadAraLoadConfiguration(dadara) && !UrlsHeld()) {
            if (DoSetUrl() != 0)
                return -1;
            if (!UrlsHeld()) {
                CLIError(0, "Unable to determine URLs. Please run 'seturls' and retry.\n   %s\n",
                         HandleErrorText().c_str());
                return -1;
            }
        }
        if (const char *path = CLIGetS("jwtfile")) {
            if (!LoadFile(path, &jwt_, nullptr, 0, 1))
                return -1;
        }
        if (DadAraSupportsCloudApiKey(dadara)) {
            setMode_ = true;
        } else if (!DadAraGetAuthUrl(dadara)) {
            CLIError(0, "No authentication server URL configured.\n");
            return -1;
        }
        retry_ = false;
        return 0;
    }

    // One attempt: 0 success, -1 failure, kAgain for another attempt.
    int Pass()
    {
        int hasAccess = 0, hasRefresh = 0;
        int64_t daysLeft = 0;
        time_t expiry = 0;
        if (!DadAraGetGrantStatus(dadara, &hasAccess, &hasRefresh, &daysLeft, &expiry)) {
            CLIError(0, "Failed to determine grant status.\n   %s\n", HandleErrorText().c_str());
            return -1;
        }
        const bool force = CLIGetB("force") != 0;
        if (hasAccess && hasRefresh && !force && !jwt_ &&
            (CLIGetS("username") || CLIGetS("password") || CLIGetS("token") || CLIGetS("refresh")))
            CLIWarn(0, "The existing grant will be refreshed using the existing refresh token. The provided "
                       "credentials will be ignored. If this is not desired then the existing tokens should be "
                       "revoked using the 'revokegrant' command.");
        if (hasRefresh && !force) {
            if (!DadAraOAuthRefreshAccessToken(dadara)) {
                RefreshFailed();
                return -1;
            }
            return Finish(Outcome::Refreshed);
        }
        return setMode_ ? SetPass() : GetPass();
    }

    // A renewal that could not be stored was revoked when it used up the
    // stored refresh token: only a new grant helps then.
    static void RefreshFailed()
    {
        CLIError(0, "Failed to refresh access token.\n   %s\n", HandleErrorText().c_str());
        const int unsaved = DadAraOAuthUnsavedGrant(dadara);
        if (unsaved == DADARA_UNSAVED_REVOKED || unsaved == DADARA_UNSAVED_LIVE)
            CLIInfo(0, "Obtain a new grant with '%s getgrant --force' once the configuration can be saved.\n",
                    CLIVisibleText(programName).c_str());
    }

    enum class Outcome { Refreshed, Obtained, Set };

    // The quiet grant check after a new grant decides the result.
    static int Finish(Outcome outcome)
    {
        if (doCheckGrant(1) != 0)
            return -1;
        switch (outcome) {
        case Outcome::Refreshed:
            CLISuccess(0, "Grant refreshed.\n");
            break;
        case Outcome::Obtained:
            CLISuccess(0, "New grant obtained.\n");
            break;
        case Outcome::Set:
            CLISuccess(0, "Grant has been set.\n");
            break;
        }
        return 0;
    }

    int RetryOr(int result)
    {
        if (retry_ && CLIAsk(kRetry, "yN") == 'y')
            return kAgain;
        return result;
    }

    // The grant that a new one replaced goes once the new one is stored,
    // so that a failure in between leaves a usable grant in the
    // configuration. The server's answer is reported as it is.
    void RevokeReplaced()
    {
        busy_.Start("Revoking existing grant...");
        const int outcome = DadAraOAuthRevokeReplacedGrant(dadara);
        busy_.Stop();
        if (outcome == DADARA_REPLACED_REVOKED)
            CLIInfo(0, "Revoked existing grant.\n");
        else if (outcome == DADARA_REPLACED_LIVE)
            CLIWarn(0, "The existing grant could not be revoked; it stays valid at the server until it expires.\n   %s\n",
                    HandleErrorText().c_str());
    }

    // After a failed grant request: true after the message when the server
    // granted but the grant could not be saved; the library revoked it, or
    // says that it could not, and why.
    static bool ReportUnsaved()
    {
        if (DadAraOAuthUnsavedGrant(dadara) == DADARA_UNSAVED_NONE)
            return false;
        CLIError(0, "%s\n", HandleErrorText().c_str());
        return true;
    }

    int GetPass()
    {
        const char *user = nullptr, *password = nullptr;
        if (!jwt_) {
            user = CLIGetS("username");
            password = CLIGetS("password");
            bool asked = false;
            if (Known(user) && Known(password)) {
                // After a failed attempt the user is asked again, with the
                // earlier answers filled in.
                if (retry_) {
                    asked = true;
                    user = CLIPromptS("username", 1, "Enter your username: ", 0, nullptr, nullptr);
                    password = Known(user) ? CLIPromptS("password", 1, "Enter your password: ", 1, nullptr, nullptr)
                                           : nullptr;
                }
            } else {
                // The first time only what is missing is asked for, so a
                // password piped in goes to the password prompt.
                if (!Known(user) || retry_) {
                    asked = true;
                    user = CLIPromptS("username", 1, "Enter your username: ", 0, nullptr, nullptr);
                }
                if (Known(user) && (!Known(password) || retry_)) {
                    asked = true;
                    password = CLIPromptS("password", 1, "Enter your password: ", 1, nullptr, nullptr);
                }
                if (Known(user) && Known(password))
                    retry_ = true;
            }
            if (!Known(user) || !Known(password)) {
                CLIError(0, "Both a username and a password must be specified.");
                if ((asked || retry_) && CLIAsk(kRetry, "yN") == 'y') {
                    retry_ = true;
                    return kAgain;
                }
                return -1;
            }
        }
        if (jwt_) {
            busy_.Start("Requesting a new grant using the provided JWT...");
            bool ok = DadAraOAuthRequestGrantJwt(dadara, kScope, jwt_) != 0;
            busy_.Stop();
            if (ok) {
                RevokeReplaced();
                return Finish(Outcome::Obtained);
            }
            if (ReportUnsaved())
                return -1;
            std::string text = HandleErrorText();
            RevokeReplaced();
            if (text.find("HTTP status 404: Not Found") != std::string::npos) {
                CLIError(0, "Failed to obtain a new grant using the provided JWT.\n");
                CLIWarn(0, "Obtaining a grant using a JWT is NOT supported by the installed version of Quillet\n");
            } else {
                CLIError(0, "Failed to obtain a new grant using the provided JWT.\n   %s\n", text.c_str());
            }
            return -1;
        }
        busy_.Start("Requesting a new grant using provided credentials...");
        bool ok = DadAraOAuthRequestGrant(dadara, user, password, kScope) != 0;
        busy_.Stop();
        if (ok) {
            RevokeReplaced();
            return Finish(Outcome::Obtained);
        }
        if (ReportUnsaved())
            return -1;
        std::string text = HandleErrorText();
        // A grant stored with a value missing still replaced the one before.
        RevokeReplaced();
        if (text.find("Username\\/password combination not valid") != std::string::npos)
            CLIError(0, "Failed to obtain grant; Invalid credentials\n");
        else
            CLIError(0, "Failed to obtain grant.\n   %s\n", text.c_str());
        return RetryOr(-1);
    }

    // Stores one value of the grant; the store's message on failure.
    static bool Store(ConfigHandle *config, const char *name, const char *value, std::string *message)
    {
        DadAraError *error = nullptr;
        if (DadAraConfSetValueData(config, name, reinterpret_cast<const unsigned char *>(value), strlen(value), 1,
                                   &error))
            return true;
        *message = TakeMessage(error);
        return false;
    }

    int SetPass()
    {
        if (jwt_)
            return -1;
        const bool apiKeys = DadAraSupportsCloudApiKey(dadara) != 0;
        const char *token = CLIGetS("token");
        const char *refresh = CLIGetS("refresh");
        if (!Known(token)) {
            token = CLIPromptS("token", 1,
                               apiKeys ? "Please enter the Cloud API key: " : "Please enter the authentication token: ",
                               1, nullptr, nullptr);
            if (!Known(token)) {
                CLIError(0, "An authentication token is required.");
                if (CLIAsk(kRetry, "yN") == 'y') {
                    retry_ = true;
                    return kAgain;
                }
                return -1;
            }
            retry_ = true;
            if (!apiKeys && !refresh)
                refresh = CLIPromptS("refresh", 1, "Enter the refresh token: ", 1, nullptr, nullptr);
        }
        // API keys come without a refresh token.
        if (apiKeys || !Known(refresh))
            refresh = nullptr;

        ConfigFile config;
        DadAraError *error = nullptr;
        if (!config.Load(&error)) {
            CLIError(0, "Unable to load configuration. [%s]\n", TakeMessage(error).c_str());
            return -1;
        }
        // Setting the grant that is already stored (provisioning run again,
        // or a renewed access token with its refresh token) must not revoke
        // it; an API key cannot be revoked at all.
        StoredGrantValues previous;
        previous.Read(config.get());
        const bool replacing = !apiKeys && previous.Replaced(token, refresh);
        // The grant revoked below is the one stored now: the handle reads it
        // while the file is held, in case another program renewed it since.
        if (replacing) {
            DadAraConfigurationCleanup(dadara);
            DadAraLoadConfiguration(dadara);
        }
        std::string message;
        busy_.Start("Setting authentication token...");
        bool stored = Store(config.get(), apiKeys ? "API Key" : "Access Token", token, &message);
        busy_.Stop();
        if (!stored) {
            config.Release();
            CLIError(0, apiKeys ? "Failed to store API key. [%s]\n" : "Failed to store access token. [%s]\n",
                     message.c_str());
            return -1;
        }
        if (refresh) {
            busy_.Start("Setting refresh token...");
            stored = Store(config.get(), "Refresh Token", refresh, &message);
            busy_.Stop();
            if (!stored) {
                config.Release();
                CLIError(0, "Failed to store refresh token. [%s]\n", message.c_str());
                return RetryOr(-1);
            }
        } else {
            DadAraConfDeleteValue(config.get(), "Refresh Token");
        }
        // The expiry of the grant replaced is not the new token's.
        if (replacing)
            DadAraConfDeleteValue(config.get(), "Access Expires");
        if (!DadAraConfSave(config.get(), &error)) {
            message = TakeMessage(error);
            config.Release();
            CLIError(0, "Failed to save configuration. [%s]", message.c_str());
            return RetryOr(-1);
        }
        config.Release();
        if (replacing && !RevokeStored(previous, token))
            return RetryOr(-1);
        DadAraConfigurationCleanup(dadara);
        if (!DadAraLoadConfiguration(dadara)) {
            CLIError(0, "Configuration cannot be read.\n   %s\n", HandleErrorText().c_str());
            return -1;
        }
        if (refresh && !DadAraOAuthRefreshAccessToken(dadara)) {
            RefreshFailed();
            return RetryOr(-1);
        }
        return Finish(Outcome::Set);
    }

    // The grant the handle still holds, replaced in the file by the token
    // just stored, goes now that the new one is stored. When the server
    // does not revoke it, the file gets it back and the token given is not
    // kept: a grant valid at the server stays recorded. True when the
    // command goes on.
    bool RevokeStored(const StoredGrantValues &previous, const char *token)
    {
        busy_.Start("Revoking existing grant...");
        const bool revoked = DadAraOAuthRevokeGrant(dadara) != 0;
        busy_.Stop();
        if (revoked) {
            CLIInfo(0, "Revoked existing grant.\n");
            return true;
        }
        // The library forgets a grant the server no longer accepts.
        int held = 0;
        if (DadAraGetGrantStatus(dadara, &held, nullptr, nullptr, nullptr) && !held)
            return true;
        const std::string reason = HandleErrorText();
        std::string message;
        if (previous.Restore(token, &message))
            CLIError(0, "The existing grant could not be revoked, so it is kept and the new token was not stored.\n"
                        "   %s\n",
                     reason.c_str());
        else
            CLIError(0,
                     "The existing grant could not be revoked and stays valid at the server until it expires; it "
                     "could not be put back either (%s).\n   %s\n",
                     message.c_str(), reason.c_str());
        return false;
    }

    bool setMode_;
    bool retry_ = false;
    char *jwt_ = nullptr;
    Busy busy_;
};

}  // namespace

int DoGetGrant()
{
    return DoGetSetGrant(1, 0);
}

int DoSetGrant()
{
    return DoGetSetGrant(0, 1);
}

int DoGetSetGrant(int get, int set)
{
    GrantRun run(get != 0, set != 0);
    return run.Execute();
}

int DoCheckGrant()
{
    return doCheckGrant(0);
}

int doCheckGrant(int quiet)
{
    const int days = CLIGetI("days", 0);
    if (!DadAraLoadConfiguration(dadara)) {
        if (DadAraHasError(dadara, DADARA_ERR_FILE_MISSING, nullptr)) {
            // A first run: no grant, and the way to one.
            CLIError(0, "No configuration was found.");
            if (CLIAsk("Would you like to configure the client now?", "Yn") == 'y')
                return DoGetGrant();
            const std::string program = CLIVisibleText(programName);
            CLIInfo(0, "To configure the client, run '%s seturls --hostname <server>' or '%s getgrant --authurl "
                       "<url> --hsmurl <url>'.\n",
                    program.c_str(), program.c_str());
            return 1;
        }
        CLIError(0, "Configuration cannot be read.\n  %s\n", HandleErrorText().c_str());
        return -1;
    }
    const bool apiKeys = DadAraSupportsCloudApiKey(dadara) != 0;
    if (!quiet) {
        if (const char *auth = DadAraGetAuthUrl(dadara))
            CLIInfo(0, "Authentication Url: %s\n", auth);
        else if (!apiKeys)
            CLIError(0, "No Authentication Url.\n");
        if (const char *hsm = DadAraGetHsmUrl(dadara))
            CLIInfo(0, "HSM Url:            %s\n", hsm);
        else
            CLIError(0, "No HSM Server Url.\n");
    }
    int hasAccess = 0, hasRefresh = 0;
    int64_t daysLeft = 0;
    time_t expiry = 0;
    if (!DadAraGetGrantStatus(dadara, &hasAccess, &hasRefresh, &daysLeft, &expiry)) {
        CLIError(0, "Failed to obtain grant status.\n   %s\n", HandleErrorText().c_str());
        return -1;
    }
    if (apiKeys) {
        if (hasAccess) {
            CLIInfo(0, "API key found.\n");
            return 0;
        }
        CLIError(0, quiet ? "No valid API key.\n" : "No API key found.\n");
        return 1;
    }
    if (!hasAccess) {
        CLIError(0, quiet ? "No valid grant.\n" : "No grant found.\n");
        if (CLIAsk("Would you like to get a grant now?", "Yn") == 'y')
            return DoGetGrant();
        return 1;
    }
    if (!DadAraOAuthVerifyGrant(dadara)) {
        // Only the server's own answer says that it does not know the grant
        // (the library reports it as its own error). An expired grant that
        // cannot be renewed is reported as expired below; anything else
        // (no reply, a redirect, a server error, a URL that cannot be used)
        // leaves the grant unchecked.
        if (DadAraHasError(dadara, DADARA_ERR_SERVER, nullptr)) {
            CLIError(0, "Configured grant is not known to the configured authentication server.\n   %s\n",
                     HandleErrorText().c_str());
            return 1;
        }
        if (!DadAraHasError(dadara, DADARA_ERR_GRANT_EXPIRED, nullptr)) {
            CLIError(0, "The grant could not be checked with the authentication server.\n   %s\n",
                     HandleErrorText().c_str());
            return -1;
        }
    }
    // Verifying renews an expired grant first: report the grant as it is now.
    DadAraGetGrantStatus(dadara, &hasAccess, &hasRefresh, &daysLeft, &expiry);
    // A grant without an expiry time, or past it, is not valid: the line
    // says so, and the status is 1 whatever the days option says.
    const bool expired = expiry == 0 || expiry <= time(nullptr);
    std::string when;
    if (expiry != 0) {
        std::string time = LocalTime(expiry);
        char text[256];
        if (expired && daysLeft >= 0)
            snprintf(text, sizeof text, " Grant expired %s, less than a day ago.", time.c_str());
        else if (daysLeft == 0)
            snprintf(text, sizeof text, " Grant expires %s, less than a day from now.", time.c_str());
        else if (daysLeft < 0)
            snprintf(text, sizeof text, " Grant expired %s, %ld days ago.", time.c_str(), static_cast<long>(-daysLeft));
        else
            snprintf(text, sizeof text, " Grant expires %s, %ld days from now.", time.c_str(),
                     static_cast<long>(daysLeft));
        when = text;
    } else {
        when = " The grant has no expiry time.";
    }
    const char *state = expired ? "Expired" : "Valid";
    const int letter = expired ? 'E' : 'I';
    if (hasRefresh)
        CLIMsg(0, letter, quiet ? "%s grant and refresh token available.%s" : "%s grant and refresh token found.%s",
               state, when.c_str());
    else
        CLIMsg(0, letter, "%s grant found. Grant cannot be refreshed.%s", state, when.c_str());
    CLIOut(0, 0, 0, -1, "\n");
    if (expired)
        return 1;
    if (daysLeft >= days) {
        if (!quiet)
            CLISuccess(0, "Grant is valid.\n");
        return 0;
    }
    if (days > 0)
        CLIError(0, "Grant expires in less than %d days\n", days);
    return 1;
}

int DoRevokeGrant()
{
    int hasAccess = 0;
    int64_t daysLeft = 0;
    time_t expiry = 0;
    if (!DadAraGetGrantStatus(dadara, &hasAccess, nullptr, &daysLeft, &expiry)) {
        CLIError(0, "Failed to obtain grant status.\n   %s\n", HandleErrorText().c_str());
        return -1;
    }
    if (!DadAraLoadConfiguration(dadara) && hasAccess) {
        CLIOut(0, 0, 0, -1, "No authentication URL configured; Please enter URLs to continue\n\n");
        if (!UrlsHeld()) {
            if (DoSetUrl() != 0)
                return -1;
            if (!UrlsHeld()) {
                CLIError(0, "Unable to determine URLs. Please run 'seturls' and retry.\n   %s\n",
                         HandleErrorText().c_str());
                return -1;
            }
        }
    }
    // With API keys nothing is revoked, but the clean-up still runs.
    const bool refused = DadAraSupportsCloudApiKey(dadara) != 0;
    if (refused) {
        CLIError(0, "Revocation is not supported for API keys.\n");
    } else {
        if (!DadAraGetAuthUrl(dadara)) {
            CLIError(0, "No authentication server URL configured.\n");
            return -1;
        }
        if (!hasAccess) {
            CLIError(0, "No access token to revoke configured.\n");
            return -1;
        }
        if (!CLIGetB("force")) {
            std::string time = LocalTime(expiry);
            if (daysLeft > 0)
                CLIInfo(0, "Grant is valid until %s, %ld days from now.\n", time.c_str(), static_cast<long>(daysLeft));
            if (CLIAsk("Are you sure you wish to revoke this grant?", "yN") != 'y') {
                CLIError(0, "Grant can not be revoked without confirmation");
                return -1;
            }
        }
        if (!DadAraOAuthRevokeGrant(dadara)) {
            // The server's part and the file's are told apart.
            if (DadAraOAuthUnsavedGrant(dadara) == DADARA_UNSAVED_REVOCATION) {
                CLIError(0, "%s\n", HandleErrorText().c_str());
                CLIInfo(0, "Obtain a new grant with '%s getgrant --force' once the configuration can be saved.\n",
                        CLIVisibleText(programName).c_str());
            } else {
                CLIError(0, "Failed to revoke grant.\n   %s\n", HandleErrorText().c_str());
            }
            return -1;
        }
    }
    if (CLIGetB("clear")) {
        // The file goes when its handle is released.
        ConfigFile config;
        DadAraError *error = nullptr;
        std::string message;
        if (!config.Load(&error)) {
            CLIError(0, "Unable to cleanup configuration. [%s]\n", TakeMessage(error).c_str());
        } else {
            DadAraConfDelete(config.get());
            if (config.Release(&message))
                CLIInfo(0, "Configuration was removed\n");
            else
                CLIError(0, "Unable to cleanup configuration. [%s]\n", message.c_str());
        }
    }
    if (refused)
        return -1;
    CLISuccess(0, "Grant revoked.\n");
    return 0;
}
