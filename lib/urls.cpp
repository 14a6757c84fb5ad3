// Server URLs of a handle and the loading of its configuration: shared
// settings from the machine file and then the own-scope file, key by key;
// credentials from the own-scope file only.
#include "urls.h"

#include "errors.h"
#include "oauth.h"
#include "rest.h"
#include "secure.h"
#include "textutil.h"
#include "tls.h"
#include "trace.h"
#include "web.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

namespace {

// Contexts under which this module pushes errors on the handle. The load reports its failures
// under kCtxSetUrls, whichever call started it.
constexpr const char *kCtxSetUrl = "DadAraSetUrl";
constexpr const char *kCtxSetUrls = "DadAraSetUrls";
constexpr const char *kCtxCheck = "DadAraCheck";
constexpr const char *kCtxShared = "ReadSharedConfiguration";

// Value names in the own-scope file. kApiKey is read by ReadCredentials and written by
// DadAraConfSetCloudApiKey, so a changed name would lose the keys already stored.
constexpr const char *kApiKey = "API Key";
constexpr const char *kAccessToken = "Access Token";
constexpr const char *kRefreshToken = "Refresh Token";
constexpr const char *kAccessExpires = "Access Expires";

constexpr int64_t kSecondsPerDay = 86400;

// What is fixed for one URL type: value_name is the key in the configuration files, display_name
// goes to the trace, and scheme and path_segment are the parts DadAraBuildUrl puts around a host.
struct UrlTypeDetails {
    const char *value_name;
    const char *display_name;
    const char *scheme;
    const char *path_segment;
};

// Position t - 1 belongs to URL type t, as do the entries of the handle's urls array. Reordering
// rows would therefore pair stored URLs with the wrong type. An index is taken from a caller's
// type only after KnownType has accepted it.
constexpr UrlTypeDetails kUrlTypes[DADARA_URL_COUNT] = {
    {"Auth Server Url", "Auth Server Url", "https", "vavared"},
    {"Hsm Server Url", "Hsm Server Url", "https", "dezeve"},
    {"Timestamp Server Url", "Timestamping Service Url", "https", "timestamp"},
    {"Pks Server Url", "GPG Public Key Server Url", "http", "pks"},
    {"LRX Server Url", "Client Distribution Url", "https", "lrx"},
};

// Pushes an error and gives the failure result.
int Fail(DadAraHandle *h, const char *context, uint32_t code, const char *message)
{
    SetError(h, context, code, message);
    return 0;
}

// Guards the "type - 1" index into kUrlTypes and the handle's urls. Type 0 is refused, since 0 - 1
// would wrap around; a negative number passed by a caller turns into a large unsigned one and is
// refused too.
bool KnownType(uint32_t type)
{
    return type >= 1 && type <= DADARA_URL_COUNT;
}

const char *ScopeWord(int machine)
{
    return machine ? "Machine" : "User";
}

struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
using MallocText = std::unique_ptr<char, FreeDeleter>;

// Frees a configuration handle, pushing what the store reports.
using OpenConfig = ConfigHandlePtr;

// Ties a raw configuration handle to the handle h, which receives the errors of closing it. The
// handle h must therefore outlive the result.
OpenConfig Open(DadAraHandle *h, ConfigHandle *config)
{
    return OpenConfig(config, ConfigHandleCloser{h});
}

// A plain value of the file; false when absent.
bool ReadText(ConfigHandle *config, const char *name, std::string &out)
{
    char *value = nullptr;
    if (!DadAraConfGetValueString(config, name, &value))
        return false;
    // The store's text is owned before it is copied: the assignment below can throw, and the text
    // would otherwise leak. When the value is absent, out keeps what it held, so callers must look
    // at the result first.
    MallocText owner(value);
    out = value;
    return true;
}

bool HasControlCharacter(std::string_view text)
{
    // The cast matters where char is signed: a byte such as 0xC3 would be negative, compare below
    // 0x20, and make UTF-8 text count as a control character.
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return true;
    return false;
}

std::string SlashifiedText(std::string_view url)
{
    std::string out(url);
    if (out.empty() || out.back() != '/')
        out += '/';
    return out;
}

// A configured URL value as the handle holds it: ending in "/". An empty
// value means no URL.
void TakeUrl(std::string &slot, const std::string &value)
{
    // An empty value in the user file thus removes a URL that the machine file gave, while a value
    // missing from the user file leaves it in place, because TakeUrl is then not called.
    if (value.empty())
        slot.clear();
    else
        slot = SlashifiedText(value);
}

// Time-outs are decimal milliseconds: the leading digits count. A value
// without them, or beyond 64-bit signed range, is refused rather than read
// as 0, which the connect would take as "wait without limit".
bool ParseMilliseconds(const std::string &text, uint64_t &out)
{
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return false;
    uint64_t v = 0;
    // Reading stops at the first character that is not a digit, so "1500ms" gives 1500.
    for (char c : text) {
        if (c < '0' || c > '9')
            break;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // The test comes before the multiplication so that v * 10 + digit cannot pass the signed
        // maximum 9223372036854775807. With v = 922337203685477580 a digit 7 gives a bound equal
        // to v and is accepted; a digit 8 lowers the bound to 922337203685477579 and is refused.
        if (v > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    out = v;
    return true;
}

// "Access Expires": a decimal Unix time; anything unreadable is 0 (unknown).
int64_t ParseExpiry(const std::string &text)
{
    // strtoll reports overflow through errno alone and does not reset it on success, so an older
    // ERANGE would make a good value look unreadable. An end that has not moved from the start
    // means no digits were found.
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(text.c_str(), &end, 10);
    if (errno == ERANGE || end == text.c_str())
        return 0;
    return static_cast<int64_t>(v);
}

// Whole days of (later - earlier + offset) seconds, truncated toward zero;
// saturated instead of overflowing for absurd expiry times.
int64_t DaysBetween(int64_t later, int64_t earlier, int64_t offset)
{
    int64_t d = 0;
    // The builtins store the wrapped result and return true on overflow. The sign of the true
    // difference is then taken from comparing the two times, and d becomes the matching limit
    // before the division.
    if (__builtin_sub_overflow(later, earlier, &d) || __builtin_add_overflow(d, offset, &d))
        d = later > earlier ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return d / kSecondsPerDay;
}

// Proxy URL and bypass list of the environment; neither when none is set.
void DetectEnvironmentProxy(DadAraHandle *h)
{
    // Cleared before the detection, so a failed one or one that finds nothing leaves no URL from
    // an earlier pass behind.
    h->proxy_url.clear();
    h->proxy_bypass.clear();
    DadAraError *error = nullptr;
    ProxyInfo *info = DadAraWebDetectProxy(nullptr, nullptr, &error);
    if (!info) {
        AddError(h, error);
        return;
    }
    // The string assignments below can throw. This local owner releases the proxy information on
    // that way out as well as on the normal one. A bypass list is taken over only along with a
    // URL.
    struct Free {
        ProxyInfo *p;
        ~Free() { DadAraWebFreeProxyInfo(p); }
    } owner{info};
    if (info->url) {
        h->proxy_url = info->url;
        if (info->bypass)
            h->proxy_bypass = info->bypass;
    }
}

// Works out the proxy from one file. It runs once per file on the same handle, so the mode, URL
// and bypass list left by the machine pass are the starting point of the user pass. Mode 1 is
// automatic, 2 is a configured URL and 3 is no proxy; 0 means that no pass has run since the load
// began.
void ReadProxySettings(DadAraHandle *h, int machine, ConfigHandle *config)
{
    const char *word = ScopeWord(machine);
    // A pass that leaves the mode at "url" without a URL of its own keeps
    // the URL an earlier pass configured: the user file overrides the
    // machine file key by key here too.
    uint32_t previous = h->proxy_mode;
    // The first pass starts from automatic. A later pass starts from the mode it finds, so a user
    // file without "Proxy Mode" keeps the machine file's choice.
    if (h->proxy_mode == 0)
        h->proxy_mode = 1;
    std::string value;
    if (ReadText(config, "Proxy Mode", value)) {
        QTraceMessageArgs("%s Proxy Mode: %s", word, value.c_str());
        // Only the first letter counts, in either case: "URL" and "u" give 2, "Disabled" gives 3,
        // and other texts, the empty one included, give 1. The cast is needed because tolower is
        // undefined for negative char values.
        char first = value.empty() ? '\0' : static_cast<char>(tolower(static_cast<unsigned char>(value[0])));
        h->proxy_mode = first == 'd' ? 3 : first == 'u' ? 2 : 1;
    }
    // Returns whether this file has a bypass list, even an empty one. The list stays as it was
    // when the value is absent, and the callers decide what that means.
    auto read_bypass = [&]() {
        if (!ReadText(config, "Proxy Bypass Hosts", value))
            return false;
        h->proxy_bypass = value;
        QTraceMessageArgs("%s NOPROXY: %s", word, value.c_str());
        return true;
    };
    switch (h->proxy_mode) {
    case 3:
        h->proxy_url.clear();
        h->proxy_bypass.clear();
        return;
    case 2: {
        // previous was taken before this pass changed the mode. The URL counts as inherited only
        // if the earlier pass ended in mode 2 with a URL, for example a machine file with "url"
        // and a proxy address followed by a user file.
        bool inherited = previous == 2 && !h->proxy_url.empty();
        bool present = ReadText(config, "Proxy Url", value);
        if (present && !value.empty()) {
            h->proxy_url = value;
            QTraceMessageArgs("%s Proxy Url: %s", word, ProxyUrlForTrace(value.c_str()).c_str());
            // With a new URL but no bypass list in this file, an inherited list stays in force.
            // Without an inherited URL the list is emptied, so nothing unrelated applies to this
            // proxy.
            if (!read_bypass() && !inherited)
                h->proxy_bypass.clear();
            return;
        }
        // The file says nothing about the URL, so the inherited one stays and just the bypass list
        // may be replaced. A value that is present but empty does not get here: it turns the proxy
        // back to automatic below.
        if (!present && inherited) {
            read_bypass();
            return;
        }
        QTraceMessage("Proxy mode is URL but no URL is configured. Switching proxy mode to automatic.");
        h->proxy_mode = 1;
        break;
    }
    default:
        break;
    }
    // Reached in automatic mode, also after the switch from a URL mode without a URL. The
    // detection replaces both proxy fields, whatever an earlier pass put there.
    DetectEnvironmentProxy(h);
}

// An absent or unreadable value leaves the field alone, so the machine file's time-out or the
// handle's earlier one still holds. The number goes to a local first, and the field changes only
// when the whole value was accepted.
void ReadTimeout(ConfigHandle *config, const char *word, const char *name, uint64_t &field)
{
    std::string value;
    if (!ReadText(config, name, value))
        return;
    uint64_t ms = 0;
    if (!ParseMilliseconds(value, ms)) {
        QTraceMessageArgs("%s %s: ignoring value that is not a number of milliseconds [%s]", word, name,
                          value.c_str());
        return;
    }
    field = ms;
    QTraceMessageArgs("%s %s: %ld", word, name, static_cast<long>(ms));
}

// Applies one file's shared settings over what the handle holds. Names missing from the file leave
// their fields untouched, which makes the later file win key by key. An exception part of the way
// leaves the settings already applied in place; ReadSharedConfiguration catches it.
void ReadShared(DadAraHandle *h, int machine, ConfigHandle *config)
{
    const char *word = ScopeWord(machine);
    std::string value;
    for (uint32_t t = 1; t <= DADARA_URL_COUNT; ++t) {
        const UrlTypeDetails &d = kUrlTypes[t - 1];
        if (ReadText(config, d.value_name, value)) {
            // The trace names the kind of URL found but not its text.
            QTraceMessageArgs("%s : %s", word, d.display_name);
            TakeUrl(h->urls[t - 1], value);
        }
    }
    ReadProxySettings(h, machine, config);
    ReadTimeout(config, word, "Network Timeout", h->network_timeout);
    ReadTimeout(config, word, "First Error Timeout", h->first_error_timeout);
    ReadTimeout(config, word, "Multiple Error Timeout", h->multiple_error_timeout);
    if (ReadText(config, "Label Filter", value)) {
        h->label_filter = value;
        QTraceMessageArgs("%s Label Filter: %s", word, value.c_str());
    }
}

// Absent is a normal outcome and pushes nothing. Failed is kept apart from it so that
// ReadCredentials can report the loss of a value that is there.
enum class ReadResult { Absent, Present, Failed };

// A credential of the own-scope file, read as data. A value whose text ends
// after its first byte was stored as UTF-16LE text: it is narrowed to the
// low byte of each 16-bit unit. The text ends at the first zero byte.
ReadResult ReadCredential(DadAraHandle *h, ConfigHandle *config, const char *name, SecretString &out)
{
    unsigned char *bytes = nullptr;
    uint64_t length = 0;
    DadAraError *error = nullptr;
    if (!DadAraConfGetValueData(config, name, &bytes, &length, 1, &error)) {
        // The store returns failure both for a missing value and for a real error; the error
        // pointer tells the two apart.
        if (!error)
            return ReadResult::Absent;
        AddError(h, error);
        return ReadResult::Failed;
    }
    // The store hands out length + 1 bytes, the last a zero.
    struct Wiper {
        // Holds the store's buffer and wipes it before the release, also when a copy below throws,
        // so the credential does not stay behind in freed memory. n counts the final zero byte
        // too.
        unsigned char *p;
        uint64_t n;
        ~Wiper()
        {
            SecureWipe(p, static_cast<size_t>(n));
            free(p);
        }
    } wiper{bytes, length + 1};
    try {
        // The bytes 61 00 62 00 have a first byte that is set and a second that is zero, so they
        // are read as UTF-16LE and give "ab". Two bytes such as 61 00 need no narrowing: the other
        // branch stops at the zero and gives "a".
        if (length > 2 && bytes[0] != 0 && bytes[1] == 0) {
            SecretString narrowed;
            auto &s = narrowed.str();
            s.reserve(static_cast<size_t>(length / 2));
            // The bound i + 1 < length takes whole 16-bit units only, so an odd last byte is
            // dropped.
            for (uint64_t i = 0; i + 1 < length && bytes[i] != 0; i += 2)
                s.push_back(static_cast<char>(bytes[i]));
            out = narrowed;
        } else {
            // The view's length is found by searching for a zero byte. The extra zero the store
            // adds after the data ends that search when the value itself has none.
            out = std::string_view(reinterpret_cast<const char *>(bytes));
        }
    } catch (const std::bad_alloc &) {
        // No error has been pushed on this path; the caller pushes the one about memory.
        return ReadResult::Failed;
    }
    return ReadResult::Present;
}

// Takes the API key first and the access token after it. Both set the handle's access token, so
// the order decides: an access token in the file wins over the API key in that field, while
// api_key keeps the key. Values are read through one SecretString that is reused.
void ReadCredentials(DadAraHandle *h, ConfigHandle *config)
{
    const char *word = ScopeWord(static_cast<int>(h->scope));
    SecretString value;
    switch (ReadCredential(h, config, kApiKey, value)) {
    case ReadResult::Present:
        QTraceMessageArgs("%s Access Token configured", word);
        try {
            // The key also serves as the access token until the file gives one of its own.
            h->access_token = value.view();
        } catch (const std::bad_alloc &) {
            SetError(h, kCtxSetUrls, DADARA_ERR_NO_MEMORY, "Could not allocate access token");
            break;
        }
        try {
            h->api_key = value.view();
        } catch (const std::bad_alloc &) {
            QTraceMessage("Unable to allocate memory for cloud_api_key\n");
            SetError(h, kCtxSetUrls, DADARA_ERR_NO_MEMORY, "Could not allocate Cloud access token");
            break;
        }
        // Set after both copies have succeeded. From here on LoadConfiguration needs just the HSM
        // URL to call the handle configured.
        h->api_key_mode = 1;
        break;
    case ReadResult::Failed:
        SetError(h, kCtxSetUrls, DADARA_ERR_NO_MEMORY, "Could not allocate access token");
        break;
    case ReadResult::Absent:
        break;
    }

    ReadResult access = ReadCredential(h, config, kAccessToken, value);
    if (access == ReadResult::Failed)
        SetError(h, kCtxSetUrls, DADARA_ERR_NO_MEMORY, "Could not allocate access token");
    // The refresh token and the expiry belong to an access token. Without one in the file neither
    // is read, also when an API key was found.
    if (access != ReadResult::Present)
        return;
    QTraceMessageArgs("%s Access Token configured", word);
    try {
        h->access_token = value.view();
    } catch (const std::bad_alloc &) {
        SetError(h, kCtxSetUrls, DADARA_ERR_NO_MEMORY, "Could not allocate access token");
    }

    switch (ReadCredential(h, config, kRefreshToken, value)) {
    case ReadResult::Present:
        QTraceMessageArgs("%s Refresh Token configured", word);
        try {
            h->refresh_token = value.view();
        } catch (const std::bad_alloc &) {
            SetError(h, kCtxSetUrls, DADARA_ERR_NO_MEMORY, "Could not allocate refresh token");
        }
        break;
    case ReadResult::Failed:
        SetError(h, kCtxSetUrls, DADARA_ERR_NO_MEMORY, "Could not allocate refresh token");
        break;
    case ReadResult::Absent:
        break;
    }

    std::string expires;
    if (ReadText(config, kAccessExpires, expires)) {
        h->access_expiry = ParseExpiry(expires);
        // An offset of 0 cuts the days off toward zero: 1.9 days left are traced as 1.
        // DadAraGetGrantStatus rounds instead.
        QTraceMessageArgs("%s grant expires in %ld days (Unixtime %ld)", word,
                          static_cast<long>(DaysBetween(h->access_expiry, time(nullptr), 0)),
                          static_cast<long>(h->access_expiry));
    }
}

// Runs the whole load: the machine file's shared settings for a user-scope handle, then the shared
// settings and credentials of its own file, and last the decision whether the handle is
// configured. The flag is 0 from the start, so leaving early or by an exception does not keep an
// older success.
int LoadConfiguration(DadAraHandle *h)
{
    h->configured = 0;
    ConfigHandle *raw = nullptr;
    DadAraError *error = nullptr;
    // Snapshots: loading never waits for a writer, nor keeps one out.
    if (!ConfigLoadSnapshot(h->instance_name.c_str(), static_cast<int>(h->scope), &raw, 0, &error)) {
        AddError(h, error);
        return 0;
    }
    // The own file is opened first but applied last. If it cannot be loaded, the handle's settings
    // stay as they were, apart from the configured flag.
    OpenConfig own = Open(h, raw);

    // The proxy settings are worked out anew from the files (and the
    // environment) on every load.
    h->proxy_mode = 0;
    h->proxy_url.clear();
    h->proxy_bypass.clear();

    // Scope 0 is the user scope, which adds the machine file underneath. In machine scope the own
    // file is the machine file, so one pass is enough. A machine file that cannot be loaded adds
    // its error and does not stop the load.
    if (h->scope == 0) {
        ConfigHandle *machine = nullptr;
        error = nullptr;
        if (ConfigLoadSnapshot(h->instance_name.c_str(), 1, &machine, 0, &error)) {
            OpenConfig m = Open(h, machine);
            ReadSharedConfiguration(h, 1, m.get());
        } else {
            AddError(h, error);
        }
    }
    ReadSharedConfiguration(h, static_cast<int>(h->scope), own.get());
    ReadCredentials(h, own.get());
    own.reset();

    bool auth = !h->urls[DadAraUrlTypeAuth - 1].empty();
    bool hsm = !h->urls[DadAraUrlTypeHsm - 1].empty();
    constexpr const char *kNoAuth = "Missing 'Auth Server URL' configuration value";
    constexpr const char *kNoHsm = "Missing 'HSM Server URL' configuration value";
    // With an API key the handle works without an Auth URL, so the HSM URL alone decides.
    // api_key_mode may come from this load or from an earlier detection.
    if (h->api_key_mode) {
        if (hsm)
            h->configured = 1;
        else if (auth)
            SetError(h, kCtxSetUrls, DADARA_ERR_NO_HSM, kNoHsm);
        else
            SetError(h, kCtxSetUrls, DADARA_ERR_NO_AUTH, kNoAuth);
    } else {
        // Without an API key both URLs are required. The two tests are separate so that a file
        // lacking both reports both.
        if (!auth)
            SetError(h, kCtxSetUrls, DADARA_ERR_NO_AUTH, kNoAuth);
        if (!hsm)
            SetError(h, kCtxSetUrls, DADARA_ERR_NO_HSM, kNoHsm);
        h->configured = auth && hsm;
    }
    // The cached header may have been built from credentials this load has replaced.
    h->authorization_header.clear();
    return static_cast<int>(h->configured);
}

int LoadConfigurationChecked(DadAraHandle *h)
{
    try {
        return LoadConfiguration(h);
    } catch (const std::bad_alloc &) {
        SetError(h, kCtxSetUrls, DADARA_ERR_NO_MEMORY, "Could not allocate configuration value");
        h->configured = 0;
        return 0;
    }
}

// Gives no result: callers that need the outcome read the configured flag afterwards. A handle
// that stays unconfigured reads the files again on the next call, and the errors of each attempt
// are added to the stack.
void LoadWhenNotConfigured(DadAraHandle *h)
{
    if (!h->configured)
        LoadConfigurationChecked(h);
}

// Used for any status other than 200 during detection. The message speaks of the host name because
// that is the one thing the caller supplied.
int HttpStatusFailure(DadAraHandle *h)
{
    return Fail(h, kCtxCheck, DADARA_ERR_SERVER, "Provided hostname does not appear to be a valid lumhsm server");
}

// Whether the handle's URL follows a value stored in machine scope: only
// when the handle holds what the machine file holds, so that a value the
// handle did not take from that file is not replaced behind its back; when
// the file cannot be read it follows.
bool FollowsMachineValue(DadAraHandle *h, const char *value_name, const std::string &held)
{
    ConfigHandle *raw = nullptr;
    DadAraError *error = nullptr;
    if (!ConfigLoadSnapshot(h->instance_name.c_str(), 1, &raw, 0, &error)) {
        AddError(h, error);
        return true;
    }
    OpenConfig machine = Open(h, raw);
    std::string value;
    return ReadText(machine.get(), value_name, value) && !value.empty() && SlashifiedText(value) == held;
}

// Writes one URL to the own-scope file and then, if allowed, to the handle. The load comes first
// so that the slot holds the configured value when it is compared with the machine file. The
// handle changes after the save has succeeded, so a failed store leaves its URL as it was.
int StoreUrl(DadAraHandle *h, uint32_t type, const char *url)
{
    LoadWhenNotConfigured(h);
    if (!KnownType(type))
        return Fail(h, kCtxSetUrl, DADARA_ERR_INVALID_ARGUMENT, "Unknown URL type");
    const UrlTypeDetails &d = kUrlTypes[type - 1];
    std::string &slot = h->urls[type - 1];
    // Null and empty both ask for the value to be deleted from the file.
    bool removing = !url || !*url;
    std::string value;
    if (!removing) {
        // URLs go into request lines and onto the console.
        if (HasControlCharacter(url))
            return Fail(h, kCtxSetUrl, DADARA_ERR_INVALID_ARGUMENT, "URL must not contain control characters");
        MallocText slashified(Slashify(url));
        if (!slashified)
            return Fail(h, kCtxSetUrl, DADARA_ERR_FAILED, "Failed to allocate the URL");
        value = slashified.get();
    }

    // Must be decided before the file is written: in machine scope the comparison needs the old
    // stored value, which the save below replaces.
    bool follows = h->scope == 0 || FollowsMachineValue(h, d.value_name, slot);

    ConfigHandle *raw = nullptr;
    DadAraError *error = nullptr;
    if (!DadAraConfLoadCreate(h->instance_name.c_str(), static_cast<int>(h->scope), &raw, 1, &error)) {
        AddError(h, error);
        return Fail(h, kCtxSetUrl, DADARA_ERR_FAILED, "Failed to load or create the configuration");
    }
    OpenConfig own = Open(h, raw);
    if (removing) {
        DadAraConfDeleteValue(own.get(), d.value_name);
    } else if (!DadAraConfSetValueString(own.get(), d.value_name, value.c_str(), &error)) {
        AddError(h, error);
        return Fail(h, kCtxSetUrl, DADARA_ERR_FAILED, "Failed to set the URL");
    }
    if (!DadAraConfSave(own.get(), &error)) {
        AddError(h, error);
        return Fail(h, kCtxSetUrl, DADARA_ERR_FAILED, "Failed to save the configuration");
    }
    own.reset();
    if (follows && !removing)
        slot = value;
    return 1;
}

// Detection: asks the host's signing server what it is and stores what it
// says.
int DetectUrls(DadAraHandle *h, const char *text)
{
    constexpr const char *kHostRequired = "Hostname is required for URL auto detection";
    if (!text)
        return Fail(h, kCtxSetUrl, DADARA_ERR_INVALID_ARGUMENT, kHostRequired);
    std::string host;
    try {
        host = DetectionHost(text);
    } catch (const std::bad_alloc &) {
        return Fail(h, kCtxSetUrls, DADARA_ERR_NO_MEMORY, "Could not allocate URL");
    }
    if (host.empty())
        return Fail(h, kCtxSetUrl, DADARA_ERR_INVALID_ARGUMENT, kHostRequired);
    if (HasControlCharacter(host))
        return Fail(h, kCtxSetUrl, DADARA_ERR_INVALID_ARGUMENT, "URL must not contain control characters");
    LoadWhenNotConfigured(h);
    MallocText url(DadAraBuildUrl(DadAraUrlTypeHsm, host.c_str(), "api/ishsm"));
    if (!url)
        return Fail(h, kCtxCheck, DADARA_ERR_NO_MEMORY, "Could not allocate URL");
    // No credentials go with it: the server is not known yet.
    char *body = nullptr;
    size_t length = 0;
    int status = DadAraWebRequest(h, "GET", url.get(), nullptr, nullptr, 0, nullptr, &body, &length);
    // Owned right after the call, since the returns below would otherwise leak a body.
    MallocText body_owner(body);
    if (status != 200)
        return HttpStatusFailure(h);
    // Starts out zeroed because copyJsonString refuses to write into a member that is already set.
    // A reply that cannot be used leaves members null without counting as a failure here, and the
    // URLs are then worked out from the host.
    IsHsmResponse reply{};
    if (!ParseIsHsmResponse(body, length, &reply))
        return Fail(h, kCtxCheck, DADARA_ERR_NO_MEMORY, "Could not allocate URL");
    int ok = ApplyIsHsmResponse(h, host.c_str(), &reply);
    FreeIsHsmResponse(&reply);
    return ok;
}

}  // namespace

// Releases the members and sets them to null, so the structure can be filled again and a second
// call finds nothing to free. Null is accepted.
void FreeIsHsmResponse(IsHsmResponse *r)
{
    if (!r)
        return;
    free(r->lrx);
    free(r->pks);
    free(r->timestamp);
    free(r->vavared);
    free(r->supports_qrel_api_key);
    if (r->experimental_features) {
        // The list ends in a null pointer. One that was filled only in part ends at its first
        // empty slot, so parsing can hand it here after a failure.
        for (char **p = r->experimental_features; *p; ++p)
            free(*p);
        free(r->experimental_features);
    }
    *r = IsHsmResponse{};
}

// Looks up the table entry of a type. A null handle is allowed and gives the details without a
// slot; a handle that is given must be valid. Null outputs are skipped. The slot points into the
// handle, so writing through it changes the handle's URL but no file.
int DadAraGetUrlTypeDetails(DadAraHandle *handle, DadAraUrlType type, const char **value_name,
                            const char **display_name, std::string **slot, const char **scheme,
                            const char **path_segment)
{
    if (handle && !DadAraHandleValid(handle))
        return 0;
    if (!KnownType(type)) {
        if (value_name)
            *value_name = nullptr;
        if (display_name)
            *display_name = nullptr;
        if (slot)
            *slot = nullptr;
        return 0;
    }
    const UrlTypeDetails &d = kUrlTypes[type - 1];
    if (value_name)
        *value_name = d.value_name;
    if (display_name)
        *display_name = d.display_name;
    if (slot)
        *slot = handle ? &handle->urls[type - 1] : nullptr;
    if (scheme)
        *scheme = d.scheme;
    if (path_segment)
        *path_segment = d.path_segment;
    return 1;
}

char *DadAraBuildUrl(DadAraUrlType type, const char *host, const char *suffix)
{
    if (!KnownType(type) || !host)
        return nullptr;
    const UrlTypeDetails &d = kUrlTypes[type - 1];
    if (!suffix)
        suffix = "";
    // The 6 covers "://" with three characters, the two single slashes and the closing zero.
    size_t size = strlen(d.scheme) + strlen(host) + strlen(d.path_segment) + strlen(suffix) + 6;
    auto *out = static_cast<char *>(malloc(size));
    if (!out)
        return nullptr;
    snprintf(out, size, "%s://%s/%s/%s", d.scheme, host, d.path_segment, suffix);
    return out;
}

// The C counterpart of SlashifiedText: the result is malloc memory that the caller frees, and null
// comes back for null input or when memory runs out. Empty text gives "/".
char *Slashify(const char *url)
{
    if (!url)
        return nullptr;
    size_t n = strlen(url);
    bool add = n == 0 || url[n - 1] != '/';
    // Two extra bytes hold the added "/" and the zero, one holds the zero alone.
    auto *out = static_cast<char *>(malloc(n + (add ? 2 : 1)));
    if (!out)
        return nullptr;
    memcpy(out, url, n);
    if (add)
        out[n++] = '/';
    out[n] = '\0';
    return out;
}

int EnsureConfigured(DadAraHandle *handle)
{
    if (!DadAraHandleValid(handle))
        return 0;
    LoadWhenNotConfigured(handle);
    return static_cast<int>(handle->configured);
}

// Running out of memory ends here with a pushed error and does not reach the load's own handler.
// LoadConfiguration therefore goes on with the next step, using the values taken so far.
int ReadSharedConfiguration(DadAraHandle *handle, int machine, ConfigHandle *config)
{
    if (!DadAraHandleValid(handle) || !config)
        return 0;
    try {
        ReadShared(handle, machine, config);
    } catch (const std::bad_alloc &) {
        SetError(handle, kCtxShared, DADARA_ERR_NO_MEMORY, "Could not allocate configuration value");
    }
    return 1;
}

// Reads the files again even when the handle is already configured, unlike the calls that load on
// first use. It also empties the error stack first, which those inner loads leave to their
// callers.
int DadAraLoadConfiguration(DadAraHandle *handle)
{
    if (!DadAraHandleValid(handle))
        return 0;
    ClearErrors(handle);
    return LoadConfigurationChecked(handle);
}

// The result points into the handle's own string and must not be freed. It stops being valid when
// that URL is changed or cleared, for example by a reload, DadAraSetUrl or
// DadAraConfigurationCleanup, so keep a copy for longer use. Null stands for an invalid handle, an
// unknown type or a URL that is not set.
const char *DadAraGetUrl(DadAraHandle *handle, DadAraUrlType type)
{
    if (!DadAraHandleValid(handle))
        return nullptr;
    LoadWhenNotConfigured(handle);
    if (!KnownType(type))
        return nullptr;
    const std::string &url = handle->urls[type - 1];
    return url.empty() ? nullptr : url.c_str();
}

const char *DadAraGetHsmUrl(DadAraHandle *handle)
{
    return DadAraGetUrl(handle, DadAraUrlTypeHsm);
}

const char *DadAraGetAuthUrl(DadAraHandle *handle)
{
    return DadAraGetUrl(handle, DadAraUrlTypeAuth);
}

// The detection type is not a slot of its own: DetectUrls asks the host and comes back here
// through ApplyIsHsmResponse with the types to be stored. For the other types url is the value
// itself, and null or empty removes it.
int DadAraSetUrl(DadAraHandle *handle, DadAraUrlType type, const char *url)
{
    if (!DadAraHandleValid(handle))
        return 0;
    ClearErrors(handle);
    try {
        if (type == DadAraUrlTypeDetect)
            return DetectUrls(handle, url);
        return StoreUrl(handle, type, url);
    } catch (const std::bad_alloc &) {
        SetError(handle, kCtxSetUrl, DADARA_ERR_FAILED, "Failed to allocate the URL");
        return 0;
    }
}

// Stores the Auth and HSM URLs with a single save. Null or empty leaves that URL as it is, unlike
// in DadAraSetUrl, where it removes the value, so at least one must be given. Setting either value
// can fail before the save is reached.
int DadAraSetUrls(DadAraHandle *handle, const char *auth_url, const char *hsm_url)
{
    if (!DadAraHandleValid(handle))
        return 0;
    DadAraHandle *h = handle;
    ClearErrors(h);
    try {
        LoadWhenNotConfigured(h);
        bool auth_given = auth_url && *auth_url;
        bool hsm_given = hsm_url && *hsm_url;
        if (!auth_given && !hsm_given)
            return Fail(h, kCtxSetUrls, DADARA_ERR_INVALID_ARGUMENT,
                            "auth_url and hsm_url cannot both be NULL or empty");
        if ((auth_given && HasControlCharacter(auth_url)) || (hsm_given && HasControlCharacter(hsm_url)))
            return Fail(h, kCtxSetUrls, DADARA_ERR_INVALID_ARGUMENT, "URL must not contain control characters");
        const UrlTypeDetails &auth = kUrlTypes[DadAraUrlTypeAuth - 1];
        const UrlTypeDetails &hsm = kUrlTypes[DadAraUrlTypeHsm - 1];
        std::string &auth_slot = h->urls[DadAraUrlTypeAuth - 1];
        std::string &hsm_slot = h->urls[DadAraUrlTypeHsm - 1];

        bool auth_follows = true, hsm_follows = true;
        // The same rule as FollowsMachineValue, with one snapshot serving both URLs. It has to be
        // read before the write below, which replaces the values compared here. Both flags stay
        // true when the snapshot cannot be loaded.
        if (h->scope == 1) {
            ConfigHandle *raw = nullptr;
            DadAraError *error = nullptr;
            if (ConfigLoadSnapshot(h->instance_name.c_str(), 1, &raw, 0, &error)) {
                OpenConfig machine = Open(h, raw);
                std::string value;
                auth_follows = ReadText(machine.get(), auth.value_name, value) && !value.empty() &&
                               SlashifiedText(value) == auth_slot;
                hsm_follows = ReadText(machine.get(), hsm.value_name, value) && !value.empty() &&
                              SlashifiedText(value) == hsm_slot;
            } else {
                AddError(h, error);
            }
        }

        ConfigHandle *raw = nullptr;
        DadAraError *error = nullptr;
        if (!DadAraConfLoadCreate(h->instance_name.c_str(), static_cast<int>(h->scope), &raw, 1, &error)) {
            AddError(h, error);
            return Fail(h, kCtxSetUrls, DADARA_ERR_FAILED, "Failed to load or create the configuration");
        }
        OpenConfig own = Open(h, raw);
        if (auth_given && !DadAraConfSetValueString(own.get(), auth.value_name, auth_url, &error)) {
            AddError(h, error);
            return Fail(h, kCtxSetUrls, DADARA_ERR_FAILED, "Failed to set the Auth Server URL");
        }
        if (hsm_given && !DadAraConfSetValueString(own.get(), hsm.value_name, hsm_url, &error)) {
            AddError(h, error);
            return Fail(h, kCtxSetUrls, DADARA_ERR_FAILED, "Failed to set the Hsm Server URL");
        }
        if (!DadAraConfSave(own.get(), &error)) {
            AddError(h, error);
            return Fail(h, kCtxSetUrls, DADARA_ERR_FAILED, "Failed to save the configuration");
        }
        own.reset();
        // The file keeps the texts as given; the handle's copies end in "/"
        // like every URL it holds, since request paths are appended to them.
        if (auth_given && auth_follows) {
            // By now the file is saved, so a failure here reports an error although the new URLs
            // are stored; the handle catches up on its next load. The Auth URL comes first and may
            // already be updated when the HSM URL fails.
            try {
                auth_slot = SlashifiedText(auth_url);
            } catch (const std::bad_alloc &) {
                return Fail(h, kCtxSetUrls, DADARA_ERR_NO_MEMORY, "Could not allocate auth url");
            }
        }
        if (hsm_given && hsm_follows) {
            try {
                hsm_slot = SlashifiedText(hsm_url);
            } catch (const std::bad_alloc &) {
                return Fail(h, kCtxSetUrls, DADARA_ERR_NO_MEMORY, "Could not allocate hsm url");
            }
        }
        return 1;
    } catch (const std::bad_alloc &) {
        SetError(h, kCtxSetUrls, DADARA_ERR_NO_MEMORY, "Could not allocate URL");
        return 0;
    }
}

// Asks the configured server whether it answers. A failed load, a request that could not be made
// and a status other than 200 each push their own error, the first one on top of what the load has
// reported.
int DadAraCheck(DadAraHandle *handle)
{
    if (!DadAraHandleValid(handle))
        return 0;
    ClearErrors(handle);
    if (!handle->configured && !LoadConfigurationChecked(handle)) {
        SetError(handle, kCtxCheck, DADARA_ERR_CONFIG_LOAD, "Failed to load configuration");
        return 0;
    }
    int32_t status = 0;
    if (!HsmRestExecute(handle, "GET", "api/ishsm", nullptr, nullptr, 0, ProcessVerifyResult, &status)) {
        SetErrorArgs(handle, kCtxCheck, DADARA_ERR_REQUEST, "%s failed", "api/ishsm");
        return 0;
    }
    if (status != 200) {
        SetError(handle, kCtxCheck, DADARA_ERR_SERVER, "Could not verify connectivity");
        return 0;
    }
    return 1;
}

// Answers from what the handle holds and asks no server, so a token the server has withdrawn still
// counts as present. Outputs may be null. The error stack is not cleared, and a load made here
// adds to it.
int DadAraGetGrantStatus(DadAraHandle *handle, int *has_access_token, int *has_refresh_token, int64_t *days_left,
                         time_t *expiry)
{
    if (!DadAraHandleValid(handle))
        return 0;
    if (!handle->configured && !LoadConfigurationChecked(handle)) {
        if (has_access_token)
            *has_access_token = 1;
        if (has_refresh_token)
            *has_refresh_token = 1;
        if (days_left)
            *days_left = 1;
        if (expiry)
            *expiry = 1;
        return 0;
    }
    if (has_access_token)
        *has_access_token = handle->access_token.empty() ? 0 : 1;
    if (has_refresh_token)
        *has_refresh_token = handle->refresh_token.empty() ? 0 : 1;
    // Half a day added before the division rounds to the nearest day.
    if (days_left)
        *days_left = DaysBetween(handle->access_expiry, time(nullptr), kSecondsPerDay / 2);
    if (expiry)
        *expiry = static_cast<time_t>(handle->access_expiry);
    return 1;
}

// Tests a configuration with a handle of its own, which is shut down before returning. The result
// is 1 for status 200 only. When the request completes, text receives the status number, such as
// "401"; when the load or the request fails, it receives the error messages joined by "; ".
int DadAraVerifyConfiguration(int machine, const char *instance, char **text)
{
    // Set first, so the caller finds null if no text can be produced.
    if (text)
        *text = nullptr;
    DadAraHandle *h = nullptr;
    char *failure = nullptr;
    if (!DadAraInitialize(&h, machine, instance, nullptr, &failure)) {
        // Without a handle the start-up's own text tells what went wrong.
        if (text)
            *text = failure;
        else
            DadAraFreeErrorText(failure);
        return 0;
    }
    int result = 0;
    int32_t status = 0;
    ClearErrors(h);
    // A failed load skips the request, and both failures share the branch that collects the
    // errors.
    if (LoadConfigurationChecked(h) &&
        HsmRestExecute(h, "GET", "api/ishsm", nullptr, nullptr, 0, ProcessVerifyResult, &status)) {
        result = status == 200;
        if (text)
            *text = strdup(std::to_string(status).c_str());
    } else if (text) {
        DadAraGetErrorText(h, 1, "; ", text);
    }
    DadAraShutdown(h);
    return result;
}

void DadAraConfigurationCleanup(DadAraHandle *handle)
{
    if (!handle)
        return;
    // Swapping with an empty string gives the memory back, where clear() may keep the buffer.
    for (std::string &url : handle->urls)
        std::string().swap(url);
    handle->access_token.clear();
    handle->refresh_token.clear();
    handle->authorization_header.clear();
    std::string().swap(handle->proxy_url);
    std::string().swap(handle->proxy_bypass);
    std::string().swap(handle->label_filter);
    // Without its URLs the handle is no longer configured: the next use
    // reads the files again.
    handle->configured = 0;
}

// Reports the mode, which an API key in the own-scope file or a server's answer during detection
// can turn on. It can thus be 1 while DadAraHasCloudApiKey finds no key. Nothing is loaded here,
// so before the first load the answer is just what the handle holds.
int DadAraSupportsCloudApiKey(DadAraHandle *handle)
{
    if (!DadAraHandleValid(handle))
        return 0;
    return static_cast<int>(handle->api_key_mode);
}

int DadAraHasCloudApiKey(DadAraHandle *handle)
{
    if (!DadAraHandleValid(handle))
        return 0;
    return handle->api_key.empty() ? 0 : 1;
}

// Saves the key in the file named by instance and machine, which need not be the handle's own, and
// then puts it into the handle. The handle changes only after a successful save. Failures go to
// the trace and not to the handle's error stack.
int DadAraConfSetCloudApiKey(DadAraHandle *handle, const char *instance, int machine, const char *api_key)
{
    if (!DadAraHandleValid(handle))
        return 0;
    if (!api_key) {
        QTraceMessage("ERROR: Failed to save configuration. [api_key == NULL]");
        return 0;
    }
    ConfigHandle *config = nullptr;
    DadAraError *error = nullptr;
    // Captures the error pointer by reference, so it reads whatever error is current when it is
    // called.
    auto message = [&error]() { return error && error->message ? error->message : "n/a"; };
    if (!DadAraConfLoad(instance, machine, &config, &error)) {
        QTraceMessageArgs("Failed getting conf [%s]", message());
        DadAraFreeError(error);
        return 0;
    }
    size_t length = strlen(api_key);
    // The && keeps the file from being saved when the value could not be set.
    int ok = DadAraConfSetValueData(config, kApiKey, reinterpret_cast<const unsigned char *>(api_key), length, 1,
                                    &error) &&
             DadAraConfSave(config, &error);
    if (!ok) {
        QTraceMessageArgs("ERROR: Failed to save configuration. [%s]", message());
        DadAraFreeError(error);
        // Already freed, so the pointer is reset: the close below gets the same variable for its
        // own error, and what it holds afterwards is freed once more.
        error = nullptr;
    }
    DadAraConfFree(config, &error);
    DadAraFreeError(error);
    if (!ok)
        return 0;
    try {
        handle->api_key = std::string_view(api_key, length);
    } catch (const std::bad_alloc &) {
        QTraceMessage("unable to allocate memory for cloud api key.");
        return 0;
    }
    // A cached line may carry the key replaced here; the next request
    // builds it anew.
    handle->authorization_header.clear();
    return 1;
}

// Points into the handle, like the result of DadAraGetUrl, but does not load the configuration
// first. Null means that no filter is held.
const char *DadAraGetLabelFilter(DadAraHandle *handle)
{
    if (!DadAraHandleValid(handle))
        return nullptr;
    return handle->label_filter.empty() ? nullptr : handle->label_filter.c_str();
}

int DadAraAuthenticationRequired(DadAraHandle *)
{
    return 0;
}

// Copies one JSON value, with its escapes resolved, into malloc memory. Returns 0 when done, -1
// when there is no target or it already holds a text, -2 when memory runs out and -3 when the text
// cannot be unescaped. The target is written on success only.
int copyJsonString(char **out, const char *reply, const jsmntok_t *token, size_t length)
{
    // Because a filled target is refused, the first of two equal keys wins; the caller ignores -1
    // and goes on.
    if (!out || *out)
        return -1;
    // Keeps 2 * length + 2 from wrapping around to a small allocation.
    if (length > (std::numeric_limits<size_t>::max() - 2) / 2)
        return -2;
    auto *text = static_cast<char *>(malloc(2 * length + 2));
    if (!text)
        return -2;
    if (JsonUnescapeA(reply + token->start, length, text) < 0) {
        free(text);
        return -3;
    }
    *out = text;
    return 0;
}

namespace {

bool IsNull(const char *json, const jsmntok_t &t)
{
    // The type is tested as well as the text: a bare null is no value, but the quoted string
    // "null" is an ordinary one.
    return t.type == JSMN_PRIMITIVE && JsmnTokenStringEqual(json, &t, "null");
}

// Walks the members of the root object. false only when out of memory.
bool ParseIsHsmResponseTokens(const char *json, const jsmntok_t *tokens, int count, IsHsmResponse *r)
{
    struct Member {
        const char *key;
        char **out;
        bool primitive_ok;  // a JSON true is as good as the text
    } members[] = {
        {"lrx", &r->lrx, false},
        {"pks", &r->pks, false},
        {"timestamp", &r->timestamp, false},
        {"vavared", &r->vavared, false},
        {"supportsQrelApiKey", &r->supports_qrel_api_key, true},
    };
    // An unexpected element ends the walk but returns true: members read up to that point are
    // kept, and the reply does not count as a memory failure.
    auto unexpected = []() {
        QTraceMessage("Unexpected element parsing JSON (ParseIsHsmResponseTokens)");
        return true;
    };
    // Token 0 is the root object. In {"x":{"y":1},"pks":"b"} the key x is token 1 and its object
    // token 2; skipping that value moves on to token 5, the key pks, so the nested y is not taken
    // for a member of the root.
    int i = 1;
    for (int m = 0; m < tokens[0].size; ++m) {
        // Makes sure that both the key and its value lie within the parsed tokens before they are
        // used.
        if (i + 1 >= count || tokens[i].type != JSMN_STRING)
            return unexpected();
        const jsmntok_t &key = tokens[i];
        const jsmntok_t &value = tokens[i + 1];
        int next = JsmnSkipValue(tokens, count, i + 1);
        bool known = false;
        for (Member &member : members) {
            if (!JsmnTokenStringEqual(json, &key, member.key))
                continue;
            known = true;
            // A null value is no value.
            if (IsNull(json, value))
                break;
            // A bare true is copied as the text "true", so ApplyIsHsmResponse can compare both
            // spellings the same way.
            if (value.type != JSMN_STRING && !(member.primitive_ok && value.type == JSMN_PRIMITIVE))
                return unexpected();
            int rc = copyJsonString(member.out, json, &value, JsmnTokenLength(value));
            if (rc == -2)
                return false;
            if (rc == -3)
                return unexpected();
            break;
        }
        if (!known && JsmnTokenStringEqual(json, &key, "Experimental-Features")) {
            if (value.type != JSMN_ARRAY)
                return unexpected();
            // Every element is checked before anything is allocated. Strings take one token each,
            // which is what lets the copy below reach element e at i + 2 + e: for a key at token 1
            // the array is token 2 and its items start at token 3.
            for (int e = i + 2; e < next; ++e)
                if (tokens[e].type != JSMN_STRING)
                    return unexpected();
            if (!r->experimental_features) {
                size_t n = static_cast<size_t>(value.size);
                // calloc supplies both the closing null entry and the empty slots that
                // copyJsonString insists on. An empty array gives a list with just the closing
                // null.
                auto **list = static_cast<char **>(calloc(n + 1, sizeof(char *)));
                if (!list)
                    return false;
                // Handed over before it is filled, so that FreeIsHsmResponse also releases a list
                // left incomplete by a failure. A second array of the same name is ignored.
                r->experimental_features = list;
                for (size_t e = 0; e < n; ++e) {
                    const jsmntok_t &item = tokens[i + 2 + e];
                    int rc = copyJsonString(&list[e], json, &item, JsmnTokenLength(item));
                    if (rc == -2)
                        return false;
                    if (rc == -3)
                        return unexpected();
                }
            }
        }
        // Other members are skipped whole, nested values included.
        i = next;
    }
    return true;
}

}  // namespace

// Returns 0 for a null response or when memory runs out, and 1 otherwise, even if the body is
// empty, too long or not a JSON object; the members then stay as they came in. The caller passes a
// zeroed response and releases it with FreeIsHsmResponse.
int ParseIsHsmResponse(const char *body, size_t length, IsHsmResponse *response)
{
    if (!response)
        return 0;
    if (!body || length == 0 || length > ISHSM_MAX_REPLY)
        return 1;
    std::vector<jsmntok_t> tokens;
    int count = 0;
    try {
        // The number of tokens is not known beforehand, so the whole body is parsed again with
        // 100, 200, 400 and so on until they fit. The parser is set up anew in each round because
        // it must start at the first byte again.
        for (size_t room = 100;; room *= 2) {
            tokens.resize(room);
            jsmn_parser parser;
            jsmn_init(&parser);
            count = jsmn_parse(&parser, body, length, tokens.data(), static_cast<unsigned int>(room));
            if (count != JSMN_ERROR_NOMEM)
                break;
            if (room > length + 1)  // cannot happen: every token takes a byte
                return 1;
        }
    } catch (const std::bad_alloc &) {
        return 0;
    }
    // Negative counts are parse errors. Testing the count first keeps tokens[0] from being read
    // when nothing was parsed.
    if (count < 1 || tokens[0].type != JSMN_OBJECT)
        return 1;
    // After a failure the partly filled response is released here, so the caller has nothing to
    // free.
    if (!ParseIsHsmResponseTokens(body, tokens.data(), count, response)) {
        FreeIsHsmResponse(response);
        return 0;
    }
    return 1;
}

std::string DetectionHost(const char *text)
{
    if (!text)
        return {};
    std::string host = text;
    size_t colon = host.find(':');
    if (colon != std::string::npos) {
        // The first colon belongs either to a scheme or to a port. After a scheme is removed, a
        // second search is needed for the port's colon.
        if (host.compare(colon, 3, "://") == 0) {
            host.erase(0, colon + 3);
            size_t next = host.find(':');
            if (next != std::string::npos)
                host.erase(next);
        } else {
            host.erase(colon);
        }
    }
    size_t cut = host.find('/');
    if (cut != std::string::npos)
        host.erase(cut);
    cut = host.find('#');
    if (cut != std::string::npos)
        host.erase(cut);
    return host;
}

// Turns a detection reply into stored URLs. The HSM URL is built from the host that was asked and
// not taken from the reply. Each store goes through DadAraSetUrl and so saves the file by itself;
// a failure does not undo the stores before it.
int ApplyIsHsmResponse(DadAraHandle *handle, const char *host, const IsHsmResponse *response)
{
    if (!DadAraHandleValid(handle) || !host || !response)
        return 0;
    DadAraHandle *h = handle;
    // The reply can turn the mode on but not off: without a "true" here, a mode set by an API key
    // in the configuration stays.
    if (response->supports_qrel_api_key && EqualsIgnoreCase(response->supports_qrel_api_key, "true"))
        h->api_key_mode = 1;
    MallocText hsm(DadAraBuildUrl(DadAraUrlTypeHsm, host, nullptr));
    if (!hsm)
        return Fail(h, kCtxCheck, DADARA_ERR_NO_MEMORY, "Could not allocate URL");
    // With an API key the HSM URL is all that gets stored; the other URL values remain as they
    // are.
    if (h->api_key_mode)
        return DadAraSetUrl(h, DadAraUrlTypeHsm, hsm.get());

    // Declared outside the block because auth may point into it until the last store is done.
    MallocText built_auth;
    const char *auth = response->vavared;
    if (!auth) {
        built_auth.reset(DadAraBuildUrl(DadAraUrlTypeAuth, host, nullptr));
        if (!built_auth)
            return Fail(h, kCtxCheck, DADARA_ERR_NO_MEMORY, "Could not allocate URL");
        auth = built_auth.get();
    }
    // Every store runs, also after a failure.
    int ok = DadAraSetUrl(h, DadAraUrlTypeDistribution, response->lrx);
    ok &= DadAraSetUrl(h, DadAraUrlTypePks, response->pks);
    ok &= DadAraSetUrl(h, DadAraUrlTypeTimestamp, response->timestamp);
    ok &= DadAraSetUrl(h, DadAraUrlTypeAuth, auth);
    ok &= DadAraSetUrl(h, DadAraUrlTypeHsm, hsm.get());
    return ok;
}
