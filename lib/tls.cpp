// TLS transport of a handle: trust store, switches and session set-up;
// proxy settings; certificate fetches; distinguished names as text.
#include "tls.h"

#include "config.h"
#include "handle.h"
#include "http.h"
#include "mbedtls_compat.h"
#include "settings.h"
#include "sysutil.h"
#include "textutil.h"
#include "trace.h"
#include "utf8strings.h"
#include "web.h"

#include <mbedtls/asn1.h>
#include <mbedtls/oid.h>

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Turns configuration values into a ready HttpSession on the handle, with timeouts, proxy and a
// trust chain parsed from a machine and a user PEM file. Certificate fetches run on a short-lived
// session of their own that borrows the handle's trust chain and copies its trust notes, so the
// transport must be initialised first and the chain must outlive the fetch. Proxy changes are
// checked, saved to the configuration file and then cached on the handle, from where both kinds of
// session read them. The last part renders distinguished names, parsed or in DER, as escaped UTF-8
// text.
constexpr const char *kDefaultMachineTrust = "/etc/orvalt/trust";
constexpr const char *kDefaultUserTrust = ".libhsmtrust";
// A trust store file larger than this is not a bundle of certificates.
constexpr size_t kMaxTrustFile = 16 * 1024 * 1024;

int32_t ToSessionTimeout(uint64_t ms)
{
    // Clamps instead of casting blindly: 3000000000 ms becomes 2147483647, where a plain narrowing
    // would give a negative timeout.
    return ms > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(ms);
}

// Reads a whole trust store file; false when it cannot be opened or read,
// with the reason in why.
bool ReadTrustFile(const std::string &path, std::string &out, std::string &why)
{
    if (path.empty()) {
        why = "no path";
        return false;
    }
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the S_ISREG
    // test below then turns it away.
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        why = strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
        why = strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        why = S_ISDIR(st.st_mode) ? "it is a directory" : "it is not a regular file";
        return false;
    }
    // The file is gathered apart from out, which may already hold another store. A read that fails
    // halfway therefore adds nothing to the bundle.
    std::string data;
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            why = strerror(errno);
            return false;
        }
        if (n == 0)
            break;
        data.append(buf, static_cast<size_t>(n));
        // Tested after each append, so data can pass the limit by at most one 8192-byte block
        // before the read stops. A file of exactly 16 MiB is accepted.
        if (data.size() > kMaxTrustFile) {
            why = "it is larger than 16 MiB";
            return false;
        }
    }
    out.append(data);
    return true;
}

size_t CountCertificates(const mbedtls_x509_crt *chain)
{
    size_t n = 0;
    // An initialised chain that holds nothing still has its head node, with version 0; parsed
    // certificates have version 1 to 3. Testing the version makes an empty store count as 0 rather
    // than 1.
    for (const mbedtls_x509_crt *c = chain; c && c->version != 0; c = c->next)
        ++n;
    return n;
}

bool FlagOn(const std::string &value)
{
    // The whole word must match, in either case: "Yes" is on, while "y" or "on " with a trailing
    // space is off.
    for (const char *word : {"on", "yes", "1", "true", "enabled"})
        if (strcasecmp(value.c_str(), word) == 0)
            return true;
    return false;
}

// One configuration file of the handle's instance, released at the end of
// the scope: created when missing and held for writing, or else a snapshot
// for reading.
class ConfigFile {
public:
    ConfigFile(DadAraHandle *h, int machine, bool create)
    {
        DadAraError *error = nullptr;
        ConfigHandle *config = nullptr;
        int ok = create ? DadAraConfLoadCreate(h->instance_name.c_str(), machine, &config, 1, &error)
                        : ConfigLoadSnapshot(h->instance_name.c_str(), machine, &config, 0, &error);
        // On failure handle_ stays null, which is how Get and DadAraWebSetProxy recognise a file
        // that did not open. The store's error is handed to the handle h in either case.
        if (ok)
            handle_.reset(config);
        AddError(h, error);
    }

    ConfigHandle *get() const { return handle_.get(); }
    // A file that could not be opened reads as empty.
    std::optional<std::string> Get(const char *name) const
    {
        char *value = nullptr;
        if (!handle_ || !DadAraConfGetValueString(handle_.get(), name, &value) || !value)
            return std::nullopt;
        // The store's string is ours to free, so it is copied first. An absent name gives nullopt,
        // which callers keep apart from a value that is present but empty.
        std::string copy(value);
        free(value);
        return copy;
    }

private:
    ConfigHandlePtr handle_;  // an error of closing is dropped
};

// "CA Trust" of each file, "Chain Validation" of the user file or else the
// machine file, "Enable PQ Experimental" of the user file. Files that
// cannot be opened push the store's error and count as empty.
TlsTransportSettings ReadTlsTransportSettings(DadAraHandle *h)
{
    TlsTransportSettings settings;
    ConfigFile machine(h, 1, false);
    ConfigFile user(h, 0, false);
    settings.machine_ca_trust = machine.Get("CA Trust");
    settings.user_ca_trust = user.Get("CA Trust");
    settings.chain_validation = user.Get("Chain Validation");
    // The fallback looks at presence, not content: an empty value in the user file still hides the
    // machine file's, and the transport then keeps validation on.
    if (!settings.chain_validation)
        settings.chain_validation = machine.Get("Chain Validation");
    settings.pq_experimental = user.Get("Enable PQ Experimental");
    return settings;
}

// Shared body of the two certificate calls. It returns -1 for a bad handle, a missing target or a
// URL that cannot be allocated, and otherwise the status of http_get; the certificates themselves
// reach chain through the verify hook while the request runs.
int FetchCertificates(DadAraHandle *h, const char *operation, const char *target, char **out_body,
                      size_t *out_length, mbedtls_x509_crt *chain, int *trusted, int first_only)
{
    if (!DadAraHandleValid(h))
        return -1;
    ClearErrors(h);
    // Cleared before the target is checked, so the early returns below also leave a defined answer
    // in *trusted.
    if (trusted)
        *trusted = 0;
    if (!target || !*target) {
        SetError(h, operation, DADARA_ERR_MISSING_ARGUMENT, "host == NULL");
        return -1;
    }
    HttpSession s;
    // Validation follows the handle's prepared session, not the configuration files, which are not
    // read again here.
    http_init(&s, h->session.chain_validation);
    http_set_network_timeout(&s, ToSessionTimeout(h->network_timeout), ToSessionTimeout(h->first_error_timeout),
                             ToSessionTimeout(h->multiple_error_timeout));
    uint32_t mode = 0;
    const char *proxy_url = nullptr, *bypass = nullptr;
    DadAraWebGetProxy(h, &mode, &proxy_url, &bypass);
    http_set_proxy(&s, mode, proxy_url, bypass);
    // Borrowed from the handle: the trust store must not be reset while this request is running.
    s.trust_chain = h->trust_store.get();
    s.trust_store_empty = h->session.trust_store_empty;
    s.trust_note = h->session.trust_note;
    s.allocate_body = AllocateBodyInternal;
    // The caller's chain travels as the hook's context. The hook, the depth, the trust state and
    // first_only all have to be in place before http_get starts the handshake.
    s.hook_context = chain;
    s.last_depth = -1;
    s.trust_state = 0;
    s.first_only = first_only;
    s.verify_hook = CopyCertificate;

    std::string url;
    try {
        std::string_view t(target);
        size_t colon = t.find(':');
        url = (colon != std::string_view::npos && t.substr(colon, 3) == "://") ? std::string(t)
                                                                                : "https://" + std::string(t);
    } catch (const std::bad_alloc &) {
        SetError(h, operation, DADARA_ERR_NO_MEMORY, "Could not allocate URL");
        return -1;
    }
    char error_text[HTTP_ERROR_TEXT_SIZE] = "";
    int status = http_get(&s, url.c_str(), nullptr, error_text);
    if (status == -1) {
        // Two errors are recorded in this order: the transport's own text, then the public call's
        // name with the target that failed.
        SetError(h, "http_get", DADARA_ERR_REQUEST, error_text);
        SetErrorArgs(h, operation, DADARA_ERR_REQUEST, "Get %s failed", target);
    }
    if (trusted)
        *trusted = s.trust_state == 1;
    // The body has to be taken from the session before it is closed and freed below.
    WebHandOverBody(s, status > 0, out_body, out_length);
    http_close(&s);
    http_free(&s);
    return status;
}

}  // namespace

// ---------------------------------------------------------------------------
// Transport

int InitializeTlsTransport(DadAraHandle *h)
{
    if (!DadAraHandleValid(h))
        return 0;
    ClearErrors(h);
    // Errors recorded while the files are read do not reach the caller: the preparation clears the
    // list at its start and again on success.
    return InitializeTlsTransportWith(h, ReadTlsTransportSettings(h));
}

// Builds the session from scratch, so it can be called again on the same handle. Unreadable trust
// files, an unusable proxy and certificates that do not parse are not failures; they are traced or
// kept in the trust note, and the result is still 1. Running out of memory gives 0.
int InitializeTlsTransportWith(DadAraHandle *h, const TlsTransportSettings &settings)
{
    if (!DadAraHandleValid(h))
        return 0;
    ClearErrors(h);
    try {
        // An absent setting means on; once present, the value has to be one of FlagOn's words, so
        // any other text switches the features off.
        h->experimental_features = !settings.pq_experimental || FlagOn(*settings.pq_experimental);

        uint32_t chain_validation = 1;
        if (settings.chain_validation && !settings.chain_validation->empty()) {
            char c = static_cast<char>(tolower(static_cast<unsigned char>((*settings.chain_validation)[0])));
            // The first character alone decides, in either case: "No", "disabled" and "0" turn
            // validation off. Other values, "off" among them, leave it on, as does an absent or
            // empty one.
            if (c == 'n' || c == 'd' || c == '0') {
                QTraceMessage("Chain validation is DISABLED");
                chain_validation = 0;
            }
        }
        h->chain_validation = chain_validation;

        HttpSession &s = h->session;
        http_init(&s, chain_validation);
        s.allocate_body = AllocateBodyInternal;
        http_set_network_timeout(&s, ToSessionTimeout(h->network_timeout), ToSessionTimeout(h->first_error_timeout),
                                 ToSessionTimeout(h->multiple_error_timeout));
        uint32_t mode = 0;
        const char *proxy_url = nullptr, *bypass = nullptr;
        DadAraWebGetProxy(h, &mode, &proxy_url, &bypass);
        // A refused proxy does not stop the preparation. The URL goes through ProxyUrlForTrace
        // rather than into the log as it stands.
        if (!http_set_proxy(&s, mode, proxy_url, bypass))
            QTraceMessageArgs("Proxy URL %s cannot be used", ProxyUrlForTrace(proxy_url).c_str());

        // The session's pointer is dropped before the reset releases the chain, so the session
        // does not refer to freed certificates while the new store is being built.
        s.trust_chain = nullptr;
        h->trust_store.reset();
        std::string machine_path = settings.machine_ca_trust && !settings.machine_ca_trust->empty()
                                       ? *settings.machine_ca_trust
                                       : std::string(kDefaultMachineTrust);
        std::string user_path;
        const std::string user_value = settings.user_ca_trust && !settings.user_ca_trust->empty()
                                           ? *settings.user_ca_trust
                                           : std::string(kDefaultUserTrust);
        // user_value cannot be empty here because the default replaces an empty setting. A
        // relative value is taken from the home directory, so the default becomes ".libhsmtrust"
        // below it; with no home directory user_path stays empty and ReadTrustFile answers "no
        // path".
        if (user_value[0] == '/') {
            user_path = user_value;
        } else if (char *home = GetHomeDir(user_value.c_str())) {
            user_path = home;
            free(home);
        }

        std::string bundle, why;
        // A file that "CA Trust" names and that cannot be read is why
        // servers are not trusted: verification failures say so.
        std::string note;
        // An unreadable file is reported when the configuration names it; a missing default file
        // passes silently. With both files named and unreadable, the two reasons are joined by ";
        // ".
        auto load = [&](const char *scope, const std::string &path, bool configured) {
            if (ReadTrustFile(path, bundle, why)) {
                QTraceMessageArgs("Using %s CA PEM certificate file %s", scope, path.c_str());
            } else if (configured) {
                note += std::string(note.empty() ? "" : "; ") + "the " + scope + " trust store '" + path +
                        "' (CA Trust) cannot be read: " + why;
            }
        };
        // Both files are appended to the same bundle, machine first, so the user store adds to the
        // machine store and does not replace it.
        load("machine", machine_path, settings.machine_ca_trust && !settings.machine_ca_trust->empty());
        load("user", user_path, settings.user_ca_trust && !settings.user_ca_trust->empty());
        // mbedtls recognises PEM input by a terminating NUL that is counted in the length. Without
        // this byte the bundle would be taken for DER and fail to parse.
        bundle.push_back('\0');
        int rc = mbedtls_x509_crt_parse(h->trust_store.get(), reinterpret_cast<const unsigned char *>(bundle.data()),
                                        bundle.size());
        // A positive result is the number of certificates that failed, a negative one an error
        // code. Certificates that did parse stay in the chain, so the count below, not rc, decides
        // whether the store is empty.
        if (rc != 0)
            QTraceMessage("Failed to parse CA PEM certificates");
        s.trust_chain = h->trust_store.get();
        s.trust_store_empty = CountCertificates(h->trust_store.get()) == 0;
        // The general note is for the case where no named file failed to load; otherwise the more
        // precise reason is kept.
        if (note.empty() && s.trust_store_empty)
            note = "neither '" + machine_path + "' nor '" + user_path + "' holds a certificate";
        s.trust_note = note;

        ClearErrors(h);
        // The paths are recorded whether or not the files could be read; DadAraGetTrustStore
        // reports where the transport looked.
        h->machine_trust_path = machine_path;
        h->user_trust_path = user_path;
    } catch (const std::bad_alloc &) {
        return 0;
    }
    return 1;
}

int ShutdownTlsTransport(DadAraHandle *h)
{
    if (!h)
        return 0;
    // The session points into the trust store, so it is closed and freed first and its pointer
    // cleared before the certificates go.
    http_close(&h->session);
    http_free(&h->session);
    h->session.trust_chain = nullptr;
    h->trust_store.reset();
    return 1;
}

int DadAraGetTrustStore(DadAraHandle *h, const char **user_path, const char **machine_path)
{
    if (!DadAraHandleValid(h))
        return 0;
    // Either output may be null. The pointers refer to the handle's own strings: the caller does
    // not free them, and a new preparation of the transport can invalidate them.
    if (user_path)
        *user_path = h->user_trust_path.c_str();
    if (machine_path)
        *machine_path = h->machine_trust_path.c_str();
    return 1;
}

int DadAraWebGetPQEnabled(DadAraHandle *h)
{
    if (!DadAraHandleValid(h))
        return 0;
    // Zero stands for switched off as well as for an invalid handle.
    return static_cast<int>(h->experimental_features);
}

int DadAraWebGetChainValidation(DadAraHandle *h)
{
    if (!DadAraHandleValid(h))
        return 0;
    return h->chain_validation ? 1 : 0;
}

int DadAraWebGetProxy(DadAraHandle *h, uint32_t *mode, const char **url, const char **bypass)
{
    if (!DadAraHandleValid(h))
        return 0;
    // The proxy fields are read after this call, so that the first query on a handle sees the
    // configured values.
    EnsureConfigured(h);
    // In the other modes both texts are reported as null even if the handle still holds some. An
    // empty string is also reported as null, so callers have one test for "none". The pointers
    // belong to the handle and can be invalidated by DadAraWebSetProxy.
    const bool with_url = h->proxy_mode == DadAraWebProxyAutomatic || h->proxy_mode == DadAraWebProxyUrl;
    if (mode)
        *mode = h->proxy_mode;
    if (url)
        *url = with_url && !h->proxy_url.empty() ? h->proxy_url.c_str() : nullptr;
    if (bypass)
        *bypass = with_url && !h->proxy_bypass.empty() ? h->proxy_bypass.c_str() : nullptr;
    return 1;
}

int DadAraWebCheckProxyUrl(DadAraHandle *h, const char *url)
{
    if (!DadAraHandleValid(h))
        return 0;
    ClearErrors(h);
    std::string host, port, why;
    try {
        // The parsed host and port are thrown away; what matters is whether parsing succeeds. An
        // accepted URL leaves the error list empty, a refused one leaves the reason in it.
        if (proxy_parse_url(url, host, port, why))
            return 1;
        SetError(h, "DadAraWebCheckProxyUrl", DADARA_ERR_INVALID_ARGUMENT, proxy_refusal_text(url, why).c_str());
    } catch (const std::bad_alloc &) {
        SetError(h, "DadAraWebCheckProxyUrl", DADARA_ERR_NO_MEMORY, "Could not allocate memory");
    }
    return 0;
}

// Checks the arguments, writes the configuration file and then updates the handle. Steps before
// the save return without touching the cached URL or bypass list, so a refused argument or a
// failed save leaves them as they were.
int DadAraWebSetProxy(DadAraHandle *h, uint32_t mode, const char *url, const char *bypass)
{
    if (!DadAraHandleValid(h))
        return 0;
    // A URL that requests would refuse is never stored (its reason alone).
    if (mode == DadAraWebProxyUrl && url && *url && !DadAraWebCheckProxyUrl(h, url))
        return 0;
    // Comes after the URL check, which returns straight away on refusal so that its error is the
    // one the caller finds.
    ClearErrors(h);
    EnsureConfigured(h);
    const char *ctx = "DadAraWebSetProxy";
    const bool has_url = url && *url;
    if (mode == DadAraWebProxyUrl && !has_url) {
        SetError(h, ctx, DADARA_ERR_INVALID_ARGUMENT, "url cannot be NULL or empty if mode is DadAraWebProxyUrl");
        return 0;
    }
    if ((mode == DadAraWebProxyAutomatic || mode == DadAraWebProxyDisabled) && has_url) {
        SetError(h, ctx, DADARA_ERR_INVALID_ARGUMENT, "url must be NULL or empty if mode is not DadAraWebProxyUrl");
        return 0;
    }
    // This range test relies on the order of the mode constants: Automatic has to stay the lowest
    // and Disabled the highest.
    if (mode < DadAraWebProxyAutomatic || mode > DadAraWebProxyDisabled) {
        SetError(h, ctx, DADARA_ERR_INVALID_ARGUMENT, "Unknown proxy mode");
        return 0;
    }
    if (mode == DadAraWebProxyUrl && strncasecmp(url, "http://", 7) != 0) {
        SetError(h, ctx, DADARA_ERR_INVALID_ARGUMENT, "Unsupported proxy URL scheme");
        return 0;
    }
    // The handle's scope picks the user or the machine file. The file is held for writing until
    // this object leaves scope, which covers each return below.
    ConfigFile file(h, static_cast<int>(h->scope), true);
    ConfigHandle *conf = file.get();
    if (!conf) {
        SetError(h, ctx, DADARA_ERR_FAILED, "Failed to load or create the configuration");
        return 0;
    }
    // A store call that fails hands its own error first, then ours follows.
    auto store_failed = [&](DadAraError *error, const char *message) {
        AddError(h, error);
        SetError(h, ctx, DADARA_ERR_FAILED, message);
        return 0;
    };
    DadAraError *error = nullptr;
    try {
        if (mode == DadAraWebProxyUrl) {
            if (!DadAraConfSetValueString(conf, "Proxy Mode", "url", &error))
                return store_failed(error, "Failed to set the proxy mode");
            if (!DadAraConfSetValueString(conf, "Proxy Url", url, &error))
                return store_failed(error, "Failed to set the proxy URL");
            // A bypass list that cannot be set is recorded but does not end the call. The error
            // pointer is cleared once handed over, because the save below uses it again.
            if (bypass && !DadAraConfSetValueString(conf, "Proxy Bypass Hosts", bypass, &error)) {
                AddError(h, error);
                error = nullptr;
                SetError(h, ctx, DADARA_ERR_FAILED, "Failed to set the no proxy value");
            }
            if (!DadAraConfSave(conf, &error))
                return store_failed(error, "Failed to save the configuration");
            // The cached values change after the save has succeeded, so the handle does not run
            // ahead of the file.
            h->proxy_url = url;
            h->proxy_bypass = bypass ? bypass : "";
        } else {
            const char *word = mode == DadAraWebProxyAutomatic ? "automatic" : "disabled";
            if (!DadAraConfSetValueString(conf, "Proxy Mode", word, &error))
                return store_failed(error, "Failed to set the proxy mode");
            // Presence is tested first because having no URL to delete is normal and must not
            // count as a failure.
            if (DadAraConfHasValue(conf, "Proxy Url") && !DadAraConfDeleteValue(conf, "Proxy Url")) {
                SetError(h, ctx, DADARA_ERR_FAILED, "Failed to clear the proxy URL");
                return 0;
            }
            if (DadAraConfHasValue(conf, "Proxy Bypass Hosts") && !DadAraConfDeleteValue(conf, "Proxy Bypass Hosts"))
                SetError(h, ctx, DADARA_ERR_FAILED, "Failed to clear the proxy URL");
            if (!DadAraConfSave(conf, &error))
                return store_failed(error, "Failed to save the configuration");
            h->proxy_url.clear();
            h->proxy_bypass.clear();
            if (mode == DadAraWebProxyAutomatic) {
                // The file stores just the word "automatic"; the detected URL and bypass list live
                // on the handle. Null means out of memory, while an environment without a proxy
                // gives an object with null fields, stored as empty strings.
                ProxyInfo *info = DadAraWebDetectProxy(nullptr, nullptr, &error);
                if (!info)
                    return store_failed(error, "Could not allocate proxy info");
                h->proxy_url = info->url ? info->url : "";
                h->proxy_bypass = info->bypass ? info->bypass : "";
                DadAraWebFreeProxyInfo(info);
            }
        }
    } catch (const std::bad_alloc &) {
        SetError(h, ctx, DADARA_ERR_NO_MEMORY, "Could not allocate proxy URL");
        return 0;
    }
    // Set last: each failing return above leaves the previous mode in force.
    h->proxy_mode = mode;
    return 1;
}

ProxyInfo *DadAraWebDetectProxy(void *, void *, DadAraError **error)
{
    // The servers are reached over TLS: the environment's proxy for https.
    auto *info = static_cast<ProxyInfo *>(calloc(1, sizeof(ProxyInfo)));
    bool ok = info != nullptr;
    try {
        std::string url, bypass;
        if (ok && EnvironmentProxy(true, url, bypass)) {
            info->url = strdup(url.c_str());
            ok = info->url != nullptr;
            if (ok && !bypass.empty()) {
                info->bypass = strdup(bypass.c_str());
                ok = info->bypass != nullptr;
            }
        }
    } catch (const std::bad_alloc &) {
        ok = false;
    }
    if (!ok) {
        // Also reached when calloc itself failed, which is why the release function has to accept
        // null.
        DadAraWebFreeProxyInfo(info);
        if (error)
            *error = CreateError("DadAraWebRequest", DADARA_ERR_NO_MEMORY, "Could not allocate proxy info.");
        return nullptr;
    }
    return info;
}

void DadAraWebFreeProxyInfo(ProxyInfo *info)
{
    if (!info)
        return;
    free(info->url);
    free(info->bypass);
    free(info);
}

int DadAraWebGetCertificateChain(DadAraHandle *handle, const char *target, char **out_body, size_t *out_body_length,
                                 mbedtls_x509_crt *chain, int *trusted)
{
    // The final 0 asks for the whole chain; DadAraWebGetCertificate passes 1 and is otherwise the
    // same request.
    return FetchCertificates(handle, "DadAraWebGetCertificateChain", target, out_body, out_body_length, chain,
                             trusted, 0);
}

int DadAraWebGetCertificate(DadAraHandle *handle, const char *target, char **out_body, size_t *out_body_length,
                            mbedtls_x509_crt *chain, int *trusted)
{
    return FetchCertificates(handle, "DadAraWebGetCertificate", target, out_body, out_body_length, chain, trusted,
                             1);
}

namespace {

// One character of an attribute value: controls and what cannot be decoded
// become '?', the characters that delimit names are escaped with a
// backslash (as in RFC 1779), everything else is kept as UTF-8.
void AppendNameChar(std::string &out, uint32_t cp)
{
    // Covers the C0 controls, DEL with the C1 controls, surrogates and values past the end of
    // Unicode. A line feed thus shows as '?' and cannot break the text into lines.
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
        out += '?';
    } else if (cp < 0x80) {
        // strchr would also match the terminator for cp 0, but the control test above has already
        // taken that value. A comma in a value comes out as "\,", distinct from the ", " between
        // attributes.
        if (strchr(",=+<>#;\"\\", static_cast<int>(cp)))
            out += '\\';
        out += static_cast<char>(cp);
    } else {
        // Four bytes are enough because code points above 0x10FFFF were replaced above.
        char bytes[4];
        out.append(bytes, Utf8PutCP(bytes, cp));
    }
}

// An attribute value by its string type: UTF8String, BMPString (UCS-2 big
// endian) and UniversalString (UCS-4 big endian) are decoded strictly; the
// other types are read as ASCII, and a byte beyond it shows as '?'.
void AppendNameValue(std::string &out, const mbedtls_x509_buf &value)
{
    const unsigned char *p = value.p;
    // A null pointer is treated as length 0, whatever len says, so the loops below do not run.
    const size_t n = p ? value.len : 0;
    switch (value.tag) {
    case MBEDTLS_ASN1_UTF8_STRING:
        for (size_t i = 0; i < n;) {
            const int size = Utf8CPSize(p[i]);
            // A sequence is taken whole when it fits in the remaining bytes and is valid: C3 A9
            // gives U+00E9 and moves on by two. A lone C3 at the end announces two bytes with one
            // left and shows as '?'. ASCII comes through the else branch too, one byte at a time.
            if (size >= 2 && size <= 4 && static_cast<size_t>(size) <= n - i &&
                Utf8IsValid(std::string_view(reinterpret_cast<const char *>(p + i), static_cast<size_t>(size)))) {
                AppendNameChar(out, Utf8ToCP(p + i, size));
                i += static_cast<size_t>(size);
            } else {
                // 0xFFFFFFFF lies outside Unicode, so AppendNameChar prints '?'. Moving on by a
                // single byte lets decoding pick up again at the next valid character.
                AppendNameChar(out, p[i] < 0x80 ? p[i] : 0xFFFFFFFFu);
                ++i;
            }
        }
        return;
    case MBEDTLS_ASN1_BMP_STRING:
    case MBEDTLS_ASN1_UNIVERSAL_STRING: {
        const size_t unit = value.tag == MBEDTLS_ASN1_BMP_STRING ? 2 : 4;
        size_t i = 0;
        // The bytes 00 41 00 2C 00 give 'A', an escaped comma, and a '?' for the byte left over.
        // Comparing with n - i is sound because i never passes n. Surrogate halves in a BMPString
        // are not combined; each becomes '?'.
        for (; unit <= n - i; i += unit) {
            uint32_t cp = 0;
            for (size_t k = 0; k < unit; ++k)
                cp = (cp << 8) | p[i + k];
            AppendNameChar(out, cp);
        }
        if (i < n)  // a partial unit at the end
            out += '?';
        return;
    }
    default:
        for (size_t i = 0; i < n; ++i)
            AppendNameChar(out, p[i] < 0x80 ? p[i] : 0xFFFFFFFFu);
        return;
    }
}

// The name as "CN=..., O=..." in the order of its nodes, the attributes of
// one multi-valued RDN joined by " + ".
std::string FormatName(const mbedtls_x509_name *dn)
{
    std::string out;
    bool merged = false;
    for (const mbedtls_x509_name *name = dn; name; name = name->next) {
        // A node without an OID holds no attribute, as with the zeroed head of an empty name, and
        // adds neither text nor separator.
        if (!name->oid.p)
            continue;
        // merged comes from the node before: it says whether this attribute belongs to the same
        // RDN as that one.
        if (!out.empty())
            out += merged ? " + " : ", ";
        const char *short_name = nullptr;
        if (mbedtls_oid_get_attr_short_name(&name->oid, &short_name) == 0 && short_name)
            out += short_name;
        else
            out += "??";
        out += '=';
        AppendNameValue(out, name->val);
        // The accessor takes a non-const node because it is also used for writing; here the flag
        // is just read.
        merged = compat::NameNextMerged(const_cast<mbedtls_x509_name *>(name)) != 0;
    }
    return out;
}

}  // namespace

// Returns the text length without the terminator, or a negative mbedtls error. Text that does not
// fit is refused rather than cut, and the buffer then holds an empty string.
int DadAraUtilFormatX509Name(const mbedtls_x509_name *dn, char *text, size_t size)
{
    if (!text || size == 0)
        return MBEDTLS_ERR_X509_BAD_INPUT_DATA;
    std::string out;
    try {
        out = FormatName(dn);
    } catch (const std::bad_alloc &) {
        return MBEDTLS_ERR_X509_ALLOC_FAILED;
    }
    // The terminator needs room too: a 10-character name needs a size of at least 11. The INT_MAX
    // test protects the narrowing of the result.
    if (out.size() >= size || out.size() > INT_MAX) {
        text[0] = '\0';
        return MBEDTLS_ERR_X509_BUFFER_TOO_SMALL;
    }
    memcpy(text, out.c_str(), out.size() + 1);
    return static_cast<int>(out.size());
}

int DadAraUtilGetX509Name(const unsigned char *der, size_t length, char *text, size_t size)
{
    if (!der || !text || size == 0)
        return 1;
    unsigned char *p = const_cast<unsigned char *>(der);
    const unsigned char *end = der + length;
    size_t seq_length = 0;
    // Steps over the outer SEQUENCE header, leaving p at the first RDN and seq_length as the bytes
    // that follow, which mark the end for the name parser.
    if (mbedtls_asn1_get_tag(&p, end, &seq_length, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0 ||
        seq_length == 0)
        return 1;
    mbedtls_x509_name head;
    memset(&head, 0, sizeof head);
    int rc = mbedtls_x509_get_name(&p, p + seq_length, &head);
    // The head is on the stack while further nodes are allocated by mbedtls, so the chain has to
    // be released on each way out. The owner is set up before rc is tested to cover a parse that
    // stopped partway.
    struct NameChainOwner {
        mbedtls_x509_name *head;
        ~NameChainOwner() { compat::FreeX509NameChain(head); }
    } owner{&head};
    if (rc != 0)
        return 1;
    try {
        std::vector<mbedtls_x509_name *> nodes;
        for (mbedtls_x509_name *n = &head; n; n = n->next)
            nodes.push_back(n);
        // Names are encoded country first; people read them common name first.
        std::vector<mbedtls_x509_name> reversed(nodes.size());
        const size_t count = nodes.size();
        for (size_t i = 0; i < count; ++i) {
            const mbedtls_x509_name *from = nodes[count - 1 - i];
            memset(&reversed[i], 0, sizeof reversed[i]);
            reversed[i].oid = from->oid;
            reversed[i].val = from->val;
            reversed[i].next = i + 1 < count ? &reversed[i + 1] : nullptr;
            // Attributes of one multi-valued RDN stay joined in the new order.
            if (i + 1 < count)
                compat::NameNextMerged(&reversed[i]) = compat::NameNextMerged(nodes[count - 2 - i]);
        }
        const std::string out = FormatName(reversed.data());
        // Text longer than the buffer is cut to size - 1 bytes and still terminated.
        snprintf(text, size, "%s", out.c_str());
    } catch (const std::bad_alloc &) {
        return 0;
    }
    return 1;
}
