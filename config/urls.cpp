// The URL and proxy commands: seturls detects the server URLs from the
// signing server's host name or stores them one by one, and makes sure the
// servers' certificates went through the trust step; proxy shows and sets
// the proxy settings, by options or with a menu. Detection, storage and the
// proxy settings themselves are the client library's.
#include "clientconfig.h"

#include "dadara/rest.h"
#include "dadara/settings.h"
#include "dadara/tls.h"
#include "dadara/urls.h"
#include "dadara/web.h"
#include "textutil.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

constexpr const char *kHsmPath = "/dezeve";
constexpr const char *kAuthPath = "/vavared";
constexpr const char *kUpdatePath = "/lrx";
constexpr const char *kRetry = "Retry? ";

bool SchemeAllowed(const std::string &scheme, const std::string &host)
{
    return ServerUrlAllowed((scheme + host + "/").c_str());
}

// A URL refused, shown without a user name or password it may hold.
void InvalidUrl(const char *given, const char *why)
{
    CLIError(0, "Invalid URL specified: %s%s%s\n", CLIVisibleText(ProxyUrlForTrace(given)).c_str(), why ? ": " : "",
             why ? why : "");
}

void SaveFailed()
{
    CLIError(0, "Failed to save URL.\n   %s\n", HandleErrorText().c_str());
}

// A URL the handle holds, copied: the handle's own text changes when the
// configuration is loaded again.
std::string HeldUrl(DadAraUrlType type)
{
    const char *url = DadAraGetUrl(dadara, type);
    return url ? url : "";
}

enum class Step { Start, Ask, Trust, Detect, Store, Report };

// Where the start (and the host prompt) lead with the values known; Ask
// when there is nothing to work with.
Step Route(const std::string &host, const std::string &hsm, const std::string &auth, const std::string &update,
           std::string *trustUrl)
{
    if (!host.empty()) {
        *trustUrl = host;
        return Step::Trust;
    }
    if (!auth.empty()) {
        if (hsm.empty())
            return Step::Store;
        *trustUrl = hsm;
        return Step::Trust;
    }
    if (!hsm.empty()) {
        *trustUrl = hsm;
        return Step::Trust;
    }
    return update.empty() ? Step::Ask : Step::Store;
}

// The trust step for what the library now holds after storing.
int TrustStored(bool apiKeys)
{
    std::string url = HeldUrl(DadAraUrlTypeHsm);
    if (!url.empty() && doTrust(url.c_str(), 1, 1) != 0)
        return -1;
    if (!apiKeys) {
        url = HeldUrl(DadAraUrlTypeAuth);
        if (!url.empty() && doTrust(url.c_str(), 1, 1) != 0)
            return -1;
    }
    url = HeldUrl(DadAraUrlTypeDistribution);
    if (!url.empty() && doTrust(url.c_str(), 1, 0) != 0)
        return -1;
    return 0;
}

int Report(bool apiKeys)
{
    struct Line {
        int level;
        const char *label;
        DadAraUrlType type;
        bool shown;
    };
    const Line lines[] = {
        {0, "HSM URL:            ", DadAraUrlTypeHsm, true},
        {0, "Authentication URL: ", DadAraUrlTypeAuth, !apiKeys},
        {0, "Client Update Url:  ", DadAraUrlTypeDistribution, true},
        {1, "Timestamp URL:      ", DadAraUrlTypeTimestamp, true},
        {1, "GPG Key Server URL: ", DadAraUrlTypePks, true},
    };
    for (const Line &line : lines) {
        std::string url = HeldUrl(line.type);
        if (line.shown && !url.empty())
            CLIInfo(line.level, "%s%s\n", line.label, url.c_str());
    }
    const bool hsm = !HeldUrl(DadAraUrlTypeHsm).empty();
    const bool auth = apiKeys || !HeldUrl(DadAraUrlTypeAuth).empty();
    if (hsm && auth) {
        CLISuccess(0, "URLs saved.\n");
        return 0;
    }
    if (!hsm && !auth)
        CLIError(0, "HSM and Authentication URLs not saved. [%s]\n", "");
    else if (!hsm)
        CLIError(0, "HSM URL not saved. [%s]\n", "");
    else
        CLIError(0, "Authentication URL not saved. [%s]\n", "");
    return -1;
}

// Proxy modes of the library; 0: none chosen.
constexpr int kProxyNone = 0;
constexpr int kProxyAutomatic = DadAraWebProxyAutomatic;
constexpr int kProxyUrl = DadAraWebProxyUrl;
constexpr int kProxyDisabled = DadAraWebProxyDisabled;

// The menu of proxy modes, starting on the current one; the mode chosen,
// or 0 when none was.
int ProxyMenu()
{
    CLIOut(0, 0, 0, -1, "Current proxy options:\n");
    const int current = DoProxyShow();
    CliTable *table = CLITableOpen(1);
    if (!table)
        return kProxyNone;
    table->showHeader = 0;
    table->clampSelection = 1;
    table->marginTop = 2;
    table->marginBottom = 2;
    table->marginLeft = 5;
    table->marginRight = 5;
    table->separator = "     ";
    static const char *const kRows[][2] = {
        {"Automatic", "Use the default OS proxy settings"},
        {"Disabled", "Do not use a proxy, even if the OS is configured to do so"},
        {"URL", "Specify a proxy URL"},
    };
    bool built = CLITableAdd(table, "Name", nullptr) && CLITableAdd(table, "Description", nullptr);
    for (const auto &row : kRows)
        built = built && CLITableAddRow(table) == 0 && CLITableAdd(table, row[0], nullptr) &&
                CLITableAdd(table, row[1], nullptr);
    int chosen = -1;
    if (built) {
        table->chosenRow = current == kProxyUrl ? 2 : current == kProxyDisabled ? 1 : 0;
        CLIOut(0, 0, 0, -1, "\nWhat proxy mode would you like?");
        chosen = CLITableRenderMenu(table);
    }
    CLITableClose(&table);
    switch (chosen) {
    case 0:
        return kProxyAutomatic;
    case 1:
        return kProxyDisabled;
    case 2:
        return kProxyUrl;
    default:
        return kProxyNone;
    }
}

// A proxy URL may carry the proxy's user name and password: its copies wipe
// themselves.
int StoreProxy(int mode, const SecretString &url, const char *bypass)
{
    SecretString full;
    if (!url.empty() && url.view().find("://") == std::string_view::npos)
        full.str().append("http://");
    full.str().append(url.data(), url.size());
    if (!DadAraWebSetProxy(dadara, static_cast<uint32_t>(mode), full.empty() ? nullptr : full.c_str(),
                           bypass && *bypass ? bypass : nullptr)) {
        CLIError(0, "Failed to set proxy options.\n   %s\n", HandleErrorText().c_str());
        return -1;
    }
    // Commands that go on after this one (getgrant) connect with the new
    // settings at once.
    DadAraReinitialize(dadara);
    DoProxyShow();
    CLISuccess(0, "Proxy configuration saved.\n");
    return 0;
}

}  // namespace

// Credentials and tokens go to the servers, and packages come from them,
// so they are reached over TLS; plain http only stays on this machine.
bool ServerUrlAllowed(const char *url)
{
    if (!url)
        return false;
    if (strncasecmp(url, "https://", 8) == 0)
        return true;
    return strncasecmp(url, "http://", 7) == 0 && UrlIsLoopback(url);
}

int FixupUrl(std::string *url, const char *defaultPath, const char **why)
{
    const char *unused = nullptr;
    if (!why)
        why = &unused;
    *why = nullptr;
    if (!url)
        return 1;
    const std::string text = *url;
    // A scheme is what stands before a "://" that holds the first '/'.
    const size_t separator = text.find("://");
    const bool hasScheme = separator != std::string::npos && text.find('/') == separator + 1;
    const std::string scheme = hasScheme ? text.substr(0, separator + 3) : "https://";
    const std::string rest = hasScheme ? text.substr(separator + 3) : text;
    const size_t slash = rest.find('/');
    const std::string host = rest.substr(0, slash);
    const std::string path = slash == std::string::npos ? "" : rest.substr(slash);
    if (host.empty()) {
        *why = "it names no host";
        return 0;
    }
    // What is stored must be what the transport can use: judged by its own
    // reading, which also refuses a user name or password in the URL.
    if (!defaultPath) {
        if ((*why = DadAraUrlProblem(("https://" + host + "/").c_str())))
            return 0;
        *url = host;
        return 1;
    }
    std::string fixed = text;
    if (path.empty() || path == "/")
        fixed = scheme + host + defaultPath;
    else if (!hasScheme)
        fixed = scheme + host + path;
    if ((*why = DadAraUrlProblem(fixed.c_str())))
        return 0;
    if (!SchemeAllowed(scheme, host)) {
        *why = "plain http is used only for this machine; use https";
        return 0;
    }
    *url = fixed;
    return 1;
}

void urlPrompt(std::string *value, const char *prompt, const char *defaultText, const char *defaultPath)
{
    char buffer[256];
    snprintf(buffer, sizeof buffer, "%s", defaultText ? defaultText : "");
    const char *typed = CLIPrompt(prompt, 0, buffer, sizeof buffer, nullptr, nullptr);
    if (!typed) {
        // At the end of piped input the default stands; on a console
        // nothing typed leaves the value as it was.
        if (CLIIsInteractive() || !defaultText || !*defaultText)
            return;
        typed = buffer;
    }
    std::string text = typed;
    const char *why = nullptr;
    if (!FixupUrl(&text, defaultPath, &why)) {
        InvalidUrl(typed, why);
        value->clear();
        return;
    }
    *value = text;
}

int DoSetUrl()
{
    std::string host, hsm, auth, update;
    const struct {
        const char *option;
        const char *path;
        std::string *value;
    } options[] = {
        {"hostname", nullptr, &host},
        {"hsmurl", kHsmPath, &hsm},
        {"authurl", kAuthPath, &auth},
        {"updateurl", kUpdatePath, &update},
    };
    // Every URL is checked before any is stored: all are saved, or none.
    bool invalid = false;
    for (const auto &o : options) {
        const char *given = CLIGetS(o.option);
        if (!given)
            continue;
        std::string text = given;
        const char *why = nullptr;
        if (FixupUrl(&text, o.path, &why)) {
            *o.value = text;
        } else {
            InvalidUrl(given, why);
            invalid = true;
        }
    }
    if (invalid) {
        CLINotice(0, "No URL was saved.\n");
        return -1;
    }
    return doSetUrl(0, host, hsm, auth, update);
}

int doSetUrl(int retry, std::string &host, std::string &hsm, std::string &auth, std::string &update)
{
    Step step = retry ? Step::Ask : Step::Start;
    std::string trustUrl;
    bool apiKeys = false;
    for (;;) {
        switch (step) {
        case Step::Start:
            step = Route(host, hsm, auth, update, &trustUrl);
            break;

        case Step::Ask: {
            std::string shown = host;
            if (shown.empty()) {
                shown = HeldUrl(DadAraUrlTypeHsm);
                if (!shown.empty() && !FixupUrl(&shown, nullptr))
                    shown.clear();
            }
            urlPrompt(&host, "Enter the hostname of the Orvalt Sigmount Protect server: ",
                      shown.empty() ? nullptr : shown.c_str(), nullptr);
            step = Route(host, hsm, auth, update, &trustUrl);
            if (step == Step::Ask) {
                CLIError(0, "No URLs were provided; Either -host or -authurl and -hsmurl are required.");
                return -1;
            }
            break;
        }

        case Step::Trust:
            if (doTrust(trustUrl.c_str(), 0, 1) != 0) {
                if (CLIAsk(kRetry, "yN") != 'y')
                    return -1;
                step = Step::Ask;
                break;
            }
            // Certificates just added count for the detection.
            DadAraReinitialize(dadara);
            step = host.empty() && hsm.empty() ? Step::Store : Step::Detect;
            break;

        case Step::Detect: {
            Busy busy;
            busy.Start("Detecting URLs...");
            const bool detected = DadAraSetUrl(dadara, DadAraUrlTypeDetect, (host.empty() ? hsm : host).c_str()) != 0;
            busy.Stop();
            // Detection from a signing-server URL never fails the command:
            // that URL is stored as given below.
            if (!detected && !host.empty()) {
                CLIError(0, "Failed to auto detect URLs.\n   %s\n", HandleErrorText().c_str());
                if (CLIAsk(kRetry, "yN") != 'y')
                    return -1;
                step = Step::Ask;
                break;
            }
            if (!hsm.empty() && !DadAraSetUrl(dadara, DadAraUrlTypeHsm, hsm.c_str())) {
                SaveFailed();
                return -1;
            }
            step = Step::Store;
            break;
        }

        case Step::Store:
            if (!auth.empty() && !DadAraSetUrl(dadara, DadAraUrlTypeAuth, auth.c_str())) {
                SaveFailed();
                return -1;
            }
            if (!update.empty() && !DadAraSetUrl(dadara, DadAraUrlTypeDistribution, update.c_str())) {
                SaveFailed();
                return -1;
            }
            apiKeys = DadAraSupportsCloudApiKey(dadara) != 0;
            if (TrustStored(apiKeys) != 0)
                return -1;
            step = Step::Report;
            break;

        case Step::Report:
            return Report(apiKeys);
        }
    }
}

int DoProxyShow()
{
    uint32_t mode = 0;
    const char *url = nullptr;
    const char *bypass = nullptr;
    if (!DadAraWebGetProxy(dadara, &mode, &url, &bypass)) {
        CLIError(0, "Failed to read proxy options.\n   %s\n", HandleErrorText().c_str());
        return 0;
    }
    // A user name and password in the proxy URL are never shown.
    const std::string shownUrl = url && *url ? ProxyUrlForTrace(url) : "";
    const bool hasBypass = bypass && *bypass;
    switch (mode) {
    case DadAraWebProxyUrl:
        CLIInfo(0, "Proxy mode: url\n");
        if (!shownUrl.empty())
            CLIInfo(0, "Proxy Url:  %s\n", shownUrl.c_str());
        if (hasBypass)
            CLIInfo(0, "Proxy Bypass Hosts:  %s\n", bypass);
        break;
    case DadAraWebProxyDisabled:
        CLIInfo(0, "Proxy mode: disabled\n");
        break;
    default:
        CLIInfo(0, "Proxy mode: automatic\n");
        if (!shownUrl.empty())
            CLIInfo(0, "Proxy Url:  %s (System-defined)\n", shownUrl.c_str());
        if (hasBypass)
            CLIInfo(0, "Proxy Bypass Hosts:  %s (System-defined)\n", bypass);
        break;
    }
    return static_cast<int>(mode);
}

int DoProxy()
{
    const char *modeOption = CLIGetS("proxymode");
    const char *urlOption = CLIGetS("proxyurl");
    const char *bypass = CLIGetS("noproxy");
    SecretString url(urlOption ? urlOption : "");
    int mode = kProxyNone;
    switch (modeOption ? tolower(static_cast<unsigned char>(*modeOption)) : 0) {
    case 'd':
        mode = kProxyDisabled;
        break;
    case 'u':
        mode = kProxyUrl;
        break;
    case 'a':
        mode = kProxyAutomatic;
        break;
    default:
        mode = url.empty() ? kProxyNone : kProxyUrl;
        break;
    }
    if (CLIGetB("show")) {
        if (mode == kProxyNone) {
            DoProxyShow();
            return 0;
        }
        // Stored as given: the library judges the combination.
        return StoreProxy(mode, url, bypass);
    }
    if (mode == kProxyNone) {
        if (!CLIIsInteractive()) {
            DoProxyShow();
            return 0;
        }
        mode = ProxyMenu();
        if (mode == kProxyNone)
            return 0;
    }
    if ((mode == kProxyAutomatic || mode == kProxyDisabled) && !url.empty()) {
        CLIWarn(0, "A proxy URL was provided, but is not required for the specified proxy mode; The URL value will "
                   "be discarded");
        url.clear();
    }
    if (mode == kProxyUrl && url.empty()) {
        const char *typed = CLIPromptS("url", 0, "Enter the proxy URL: ", 0, nullptr, nullptr);
        if (!typed || !*typed) {
            CLIError(0, "Proxy URL cannot be empty.\n");
            return -1;
        }
        url = typed;
    }
    return StoreProxy(mode, url, bypass);
}
