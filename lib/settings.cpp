// Settings loading: the shared settings (server URLs, proxy, time-outs,
// label filter) from the machine file and then the own-scope file, key by
// key; credentials from the own-scope file only. Also the calls that read or
// forget what was loaded.
#include "settings.h"

#include "urlconfig_internal.h"

#include "errors.h"
#include "owners.h"
#include "secure.h"
#include "tls.h"
#include "textutil.h"
#include "trace.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>

using namespace urlconfig;

namespace {

constexpr const char *kCtxShared = "ReadSharedConfiguration";

// These names are the keys of the credential entries in the file. DadAraConfSetCloudApiKey writes
// the same API key entry that ReadCredentials reads, so renaming one makes credentials already
// stored look absent.
constexpr const char *kApiKey = "API Key";
constexpr const char *kAccessToken = "Access Token";
constexpr const char *kRefreshToken = "Refresh Token";
constexpr const char *kAccessExpires = "Access Expires";

constexpr int64_t kSecondsPerDay = 86400;

const char *ScopeWord(int machine)
{
    return machine ? "Machine" : "User";
}

// A configured URL value as the handle holds it: ending in "/". An empty
// value means no URL.
void TakeUrl(std::string &slot, const std::string &value)
{
    // An empty value in the own-scope file thus removes a URL the machine file set. An absent
    // value never gets here and leaves that URL in place.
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
    // The first character must itself be a digit, so "-5" and " 5" are refused, while "250ms"
    // gives 250. On refusal out is left untouched.
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            break;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // The limit is tested before multiplying, so v never wraps. With v at 922337203685477580 a
        // next digit 7 gives exactly the largest signed value and passes; with digit 8 the right
        // side drops to 922337203685477579 and the text is refused.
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
    // strtoll sets errno on overflow but does not reset it on success, so an old ERANGE would
    // otherwise discard a good value. Text after the digits is ignored.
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
    // The second addition runs only when the subtraction fitted. Whichever step overflows, the
    // sign comes from comparing the two times, and the division still follows: the upper bound is
    // 106751991167300 days.
    if (__builtin_sub_overflow(later, earlier, &d) || __builtin_add_overflow(d, offset, &d))
        d = later > earlier ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return d / kSecondsPerDay;
}

// Proxy URL and bypass list of the environment; neither when none is set.
void DetectEnvironmentProxy(DadAraHandle *h)
{
    // Cleared before the detection, so that neither a failure nor an environment without a proxy
    // leaves values from an earlier pass behind.
    h->proxy_url.clear();
    h->proxy_bypass.clear();
    DadAraError *error = nullptr;
    ProxyInfo *info = DadAraWebDetectProxy(nullptr, nullptr, &error);
    if (!info) {
        AddError(h, error);
        return;
    }
    FreedBy<ProxyInfo, DadAraWebFreeProxyInfo> owner(info);
    if (info->url) {
        h->proxy_url = info->url;
        if (info->bypass)
            h->proxy_bypass = info->bypass;
    }
}

// Runs once for each file that is read, and carries its state from pass to pass in the handle:
// mode 1 takes the proxy from the environment, 2 from the configured URL, 3 uses none. If the
// machine file sets mode "url" with a URL and the user file holds only a bypass list, the second
// pass keeps the URL and replaces the list.
void ReadProxySettings(DadAraHandle *h, int machine, ConfigHandle *config)
{
    const char *word = ScopeWord(machine);
    // A pass that leaves the mode at "url" without a URL of its own keeps
    // the URL an earlier pass configured: the user file overrides the
    // machine file key by key here too.
    uint32_t previous = h->proxy_mode;
    // 0 is what LoadConfiguration sets before the first pass. It is saved in previous before the
    // default replaces it, so a first pass can never count as inheriting.
    if (h->proxy_mode == 0)
        h->proxy_mode = 1;
    std::string value;
    if (ReadText(config, "Proxy Mode", value)) {
        QTraceMessageArgs("%s Proxy Mode: %s", word, value.c_str());
        char first = value.empty() ? '\0' : static_cast<char>(tolower(static_cast<unsigned char>(value[0])));
        // Only the first letter counts, in either case. A value that is present but empty or
        // unknown selects automatic, even over a mode inherited from the machine file.
        h->proxy_mode = first == 'd' ? 3 : first == 'u' ? 2 : 1;
    }
    // Tells whether the entry exists, even when it is empty. It reuses value, so whatever the
    // caller read into value must be copied out before this is called.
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
        // Mode 2 alone is not enough to inherit: the earlier pass must also have left a URL in the
        // handle.
        bool inherited = previous == 2 && !h->proxy_url.empty();
        bool present = ReadText(config, "Proxy Url", value);
        if (present && !value.empty()) {
            h->proxy_url = value;
            QTraceMessageArgs("%s Proxy Url: %s", word, ProxyUrlForTrace(value.c_str()).c_str());
            // The list is read first in either case. Without one, a list from an earlier URL
            // configuration stays, but one that came from the environment is dropped, since it
            // does not belong to the URL just set.
            if (!read_bypass() && !inherited)
                h->proxy_bypass.clear();
            return;
        }
        // Only a missing entry inherits. One that is present but empty gives up the earlier URL
        // and falls back to automatic mode below.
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
    // Reached in mode 1 only, including the switch from a URL mode without a URL. It replaces both
    // the URL and the bypass list.
    DetectEnvironmentProxy(h);
}

// An absent or refused value leaves the field as it was, so a bad entry in the user file does not
// undo a good one from the machine file.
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

void ReadShared(DadAraHandle *h, int machine, ConfigHandle *config)
{
    const char *word = ScopeWord(machine);
    std::string value;
    // URL types count from 1, while the handle's slots and the details table count from 0.
    for (uint32_t t = 1; t <= DADARA_URL_COUNT; ++t) {
        const UrlTypeDetails &d = kUrlTypes[t - 1];
        if (ReadText(config, d.value_name, value)) {
            QTraceMessageArgs("%s : %s", word, d.display_name);
            TakeUrl(h->urls[t - 1], value);
        }
    }
    ReadProxySettings(h, machine, config);
    ReadTimeout(config, word, "Network Timeout", h->network_timeout);
    ReadTimeout(config, word, "First Error Timeout", h->first_error_timeout);
    ReadTimeout(config, word, "Multiple Error Timeout", h->multiple_error_timeout);
    if (ReadText(config, "Label Filter", value)) {
        // An empty value is stored too and so cancels the machine file's filter;
        // DadAraGetLabelFilter reports it as null.
        h->label_filter = value;
        QTraceMessageArgs("%s Label Filter: %s", word, value.c_str());
    }
}

// Absent is an ordinary outcome that callers accept silently, so it is kept apart from Failed,
// which they report or return.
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
        // The store returns false for both cases; only the error object tells a missing entry from
        // one that could not be read.
        if (!error)
            return ReadResult::Absent;
        AddError(h, error);
        return ReadResult::Failed;
    }
    // The store hands out length + 1 bytes, the last a zero.
    WipedBlock wiper(bytes, static_cast<size_t>(length + 1));
    try {
        // The bytes 61 00 62 00 become "ab". The length test keeps the closing zero of a one-byte
        // value from being taken for a high byte; a two-byte 61 00 needs no narrowing, as the
        // plain branch also stops at its zero and gives "a".
        if (length > 2 && bytes[0] != 0 && bytes[1] == 0) {
            SecretString narrowed;
            auto &s = narrowed.str();
            // The loop adds at most length / 2 characters, so it never has to grow the buffer and
            // copy the credential again.
            s.reserve(static_cast<size_t>(length / 2));
            for (uint64_t i = 0; i + 1 < length && bytes[i] != 0; i += 2)
                s.push_back(static_cast<char>(bytes[i]));
            out = narrowed;
        } else {
            // The length is found by searching for a zero byte, which is certain to exist only
            // because of the extra one the store appends.
            out = std::string_view(reinterpret_cast<const char *>(bytes));
        }
    } catch (const std::bad_alloc &) {
        // No error is pushed here; ReadCredentials adds its own for every Failed result.
        return ReadResult::Failed;
    }
    return ReadResult::Present;
}

// The API key is read before the access token, so when the file holds both, access_token ends up
// with the stored token while api_key and its mode stay set. Absent entries leave the handle's
// fields unchanged.
void ReadCredentials(DadAraHandle *h, ConfigHandle *config)
{
    const char *word = ScopeWord(static_cast<int>(h->scope));
    SecretString value;
    switch (ReadCredential(h, config, kApiKey, value)) {
    case ReadResult::Present:
        QTraceMessageArgs("%s Access Token configured", word);
        try {
            // The key is also kept as the access token, so DadAraGetGrantStatus reports a token in
            // API-key mode as well.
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
        // Reached only when both copies succeeded. LoadConfiguration reads the mode afterwards to
        // decide which URLs are required.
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
    // The refresh token and the expiry are read only along with an access token.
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
    // An allocation failure in ReadText is not caught here but in LoadConfigurationChecked. An
    // unreadable time becomes 0, which GrantExpired treats as never expiring.
    if (ReadText(config, kAccessExpires, expires)) {
        h->access_expiry = ParseExpiry(expires);
        QTraceMessageArgs("%s grant expires in %ld days (Unixtime %ld)", word,
                          static_cast<long>(DaysBetween(h->access_expiry, time(nullptr), 0)),
                          static_cast<long>(h->access_expiry));
    }
}

}  // namespace

// Reads the grant into the caller's variables and uses the handle only for errors, so the grant it
// holds stays as it is. True with an empty access token means none is stored; after false the
// outputs may be partly filled.
bool ReadStoredGrant(DadAraHandle *h, ConfigHandle *config, SecretString &access, SecretString &refresh,
                     int64_t &expiry)
{
    access.clear();
    refresh.clear();
    expiry = 0;
    switch (ReadCredential(h, config, kAccessToken, access)) {
    case ReadResult::Failed:
        return false;
    case ReadResult::Absent:
        return true;
    case ReadResult::Present:
        break;
    }
    if (ReadCredential(h, config, kRefreshToken, refresh) == ReadResult::Failed)
        return false;
    try {
        std::string text;
        if (ReadText(config, kAccessExpires, text))
            expiry = ParseExpiry(text);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

namespace {

int LoadConfiguration(DadAraHandle *h)
{
    // Reset first, so that every early return or exception leaves the handle unconfigured.
    h->configured = 0;
    ConfigHandle *raw = nullptr;
    DadAraError *error = nullptr;
    // Snapshots: loading never waits for a writer, nor keeps one out.
    if (!ConfigLoadSnapshot(h->instance_name.c_str(), static_cast<int>(h->scope), &raw, 0, &error)) {
        AddError(h, error);
        return 0;
    }
    OpenConfig own = Open(h, raw);

    // The proxy settings are worked out anew from the files (and the
    // environment) on every load.
    h->proxy_mode = 0;
    h->proxy_url.clear();
    h->proxy_bypass.clear();

    if (h->scope == 0) {
        ConfigHandle *machine = nullptr;
        error = nullptr;
        // An unreadable machine file does not stop the load: its error stays on the handle, and
        // the user file alone may still configure it.
        if (ConfigLoadSnapshot(h->instance_name.c_str(), 1, &machine, 0, &error)) {
            OpenConfig m = Open(h, machine);
            ReadSharedConfiguration(h, 1, m.get());
        } else {
            AddError(h, error);
        }
    }
    // This pass must follow the machine file's, because the later value wins. In machine scope it
    // is the only pass.
    ReadSharedConfiguration(h, static_cast<int>(h->scope), own.get());
    ReadCredentials(h, own.get());
    own.reset();

    bool auth = !h->urls[DadAraUrlTypeAuth - 1].empty();
    bool hsm = !h->urls[DadAraUrlTypeHsm - 1].empty();
    constexpr const char *kNoAuth = "Missing 'Auth Server URL' configuration value";
    constexpr const char *kNoHsm = "Missing 'HSM Server URL' configuration value";
    // API-key mode needs just the HSM URL, and reports one error when it is missing. Otherwise
    // both URLs are needed and each missing one is reported.
    if (h->api_key_mode) {
        if (hsm)
            h->configured = 1;
        else if (auth)
            SetError(h, kCtxSetUrls, DADARA_ERR_NO_HSM, kNoHsm);
        else
            SetError(h, kCtxSetUrls, DADARA_ERR_NO_AUTH, kNoAuth);
    } else {
        if (!auth)
            SetError(h, kCtxSetUrls, DADARA_ERR_NO_AUTH, kNoAuth);
        if (!hsm)
            SetError(h, kCtxSetUrls, DADARA_ERR_NO_HSM, kNoHsm);
        h->configured = auth && hsm;
    }
    // GetAccessTokenHeader checks only the prefix of the cached line, so it would go on sending an
    // old token after a load that brought a new one.
    h->authorization_header.clear();
    return static_cast<int>(h->configured);
}

}  // namespace

namespace urlconfig {

OpenConfig Open(DadAraHandle *h, ConfigHandle *config)
{
    return OpenConfig(config, ConfigHandleCloser{h});
}

// A plain value of the file; false when absent.
bool ReadText(ConfigHandle *config, const char *name, std::string &out)
{
    // True with an empty out means the entry exists but is empty; when it is absent, out keeps its
    // old content. ReadProxySettings depends on that difference.
    char *value = nullptr;
    if (!DadAraConfGetValueString(config, name, &value))
        return false;
    // Takes ownership before the copy, so the text is freed even if the assignment throws.
    MallocText owner(value);
    out = value;
    return true;
}

// Turns an allocation failure anywhere in the load into an error on the handle and a return of 0,
// so callers need no handler of their own.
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

void LoadWhenNotConfigured(DadAraHandle *h)
{
    // A failed load leaves the flag at 0, so the files are tried again on the next use.
    if (!h->configured)
        LoadConfigurationChecked(h);
}

}  // namespace urlconfig

// Does not clear earlier errors; GetAccessTokenHeader and RestExecuteStatus do so before they call
// it.
int EnsureConfigured(DadAraHandle *handle)
{
    if (!DadAraHandleValid(handle))
        return 0;
    LoadWhenNotConfigured(handle);
    return static_cast<int>(handle->configured);
}

// Returns 0 only for an invalid handle or a null config. Running out of memory shows as an error
// on the handle, and the settings taken up to then remain.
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

int DadAraLoadConfiguration(DadAraHandle *handle)
{
    if (!DadAraHandleValid(handle))
        return 0;
    ClearErrors(handle);
    // Reads the files even when the handle is already configured, unlike EnsureConfigured.
    return LoadConfigurationChecked(handle);
}

int DadAraGetGrantStatus(DadAraHandle *handle, int *has_access_token, int *has_refresh_token, int64_t *days_left,
                         time_t *expiry)
{
    if (!DadAraHandleValid(handle))
        return 0;
    // After a failed load each requested output is set to 1, so the outputs mean something only
    // when the call returns 1.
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
    // 0 stands for an unknown expiry. The day count is then far below zero, about -19675 when the
    // clock reads 1700000000, so a caller needs this value to tell unknown from expired.
    if (expiry)
        *expiry = static_cast<time_t>(handle->access_expiry);
    return 1;
}

void DadAraConfigurationCleanup(DadAraHandle *handle)
{
    if (!handle)
        return;
    // Swapping with a temporary releases the string's memory, which clear() would normally keep.
    // The API key and its mode are not touched by this cleanup.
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

int DadAraSupportsCloudApiKey(DadAraHandle *handle)
{
    if (!DadAraHandleValid(handle))
        return 0;
    return static_cast<int>(handle->api_key_mode);
}

// Independent of the mode, which can be on while no key is stored. Neither this call nor
// DadAraSupportsCloudApiKey loads the settings first.
int DadAraHasCloudApiKey(DadAraHandle *handle)
{
    if (!DadAraHandleValid(handle))
        return 0;
    return handle->api_key.empty() ? 0 : 1;
}

// Writes the key to the file of the given instance and scope first, and only then to the handle,
// so a failed save leaves the handle's key unchanged. Failures go to the trace, not to the
// handle's errors.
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
    // Captures error by reference, so each call describes the error current at that moment.
    auto message = [&error]() { return error && error->message ? error->message : "n/a"; };
    if (!DadAraConfLoad(instance, machine, &config, &error)) {
        QTraceMessageArgs("Failed getting conf [%s]", message());
        DadAraFreeError(error);
        return 0;
    }
    size_t length = strlen(api_key);
    // The save is skipped when setting the value fails, so the error that gets traced is the first
    // one.
    int ok = DadAraConfSetValueData(config, kApiKey, reinterpret_cast<const unsigned char *>(api_key), length, 1,
                                    &error) &&
             DadAraConfSave(config, &error);
    if (!ok) {
        QTraceMessageArgs("ERROR: Failed to save configuration. [%s]", message());
        DadAraFreeError(error);
        // Reset because the same variable is passed to DadAraConfFree and freed once more below;
        // the old pointer would be freed twice.
        error = nullptr;
    }
    DadAraConfFree(config, &error);
    DadAraFreeError(error);
    if (!ok)
        return 0;
    try {
        // If this copy fails the call returns 0 although the file already holds the new key.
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

// The pointer refers to the handle's own string: it must not be freed, and it is good only until a
// load or DadAraConfigurationCleanup changes the filter.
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
