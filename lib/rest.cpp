// REST execution: base URL plus API path, the authorisation header (cached in
// the handle), renewal of an expired grant, one resend after 401 and after
// 407, and the reply handed to the caller's handler.
#include "rest.h"

#include "errors.h"
#include "handle.h"
#include "oauth.h"
#include "http.h"
#include "secure.h"
#include "textutil.h"
#include "tls.h"
#include "trace.h"
#include "settings.h"
#include "web.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

namespace {

constexpr const char *kCtxHeader = "GetAccessTokenHeader";
constexpr const char *kCtxExecute = "RestExecute";
constexpr const char *kCtxHsm = "HsmRestExecute";
constexpr const char *kCtxAuth = "AuthRestExecute";

constexpr std::string_view kApiKeyPrefix = "qrel-api-key: ";
constexpr std::string_view kBearerPrefix = "Authorization: Bearer ";

// A text that DadAraWebRequest handed out; a reply may hold credentials
// (grant replies), so it is wiped before it is freed.
class ReplyText {
public:
    ReplyText(char *text, size_t length) : p_(text), n_(text ? length + 1 : 0) {}
    ~ReplyText()
    {
        SecureWipe(p_, n_);
        free(p_);
    }
    ReplyText(const ReplyText &) = delete;
    ReplyText &operator=(const ReplyText &) = delete;
    char *get() const { return p_; }

private:
    char *p_;
    size_t n_;
};

// A credential goes into a header line as it stands: one with a control
// character would end the line and start another.
bool FitsHeaderLine(std::string_view text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F)
            return false;
    return true;
}

// The header line of a key or token; false with errors pushed.
bool HeaderLine(DadAraHandle *h, std::string_view prefix, std::string_view credential, SecretString &line)
{
    if (!FitsHeaderLine(credential)) {
        SetError(h, kCtxHeader, DADARA_ERR_INVALID_ARGUMENT,
                 "The stored credential holds control characters and cannot be sent");
        return false;
    }
    try {
        line.str().reserve(prefix.size() + credential.size() + 2);
        line.str().append(prefix.data(), prefix.size());
        line.str().append(credential.data(), credential.size());
    } catch (const std::bad_alloc &) {
        line.clear();
        SetError(h, kCtxHeader, DADARA_ERR_NO_MEMORY, "Could not allocate access header");
        return false;
    }
    return true;
}

// Builds the cached line from the key or token; false with errors pushed.
bool BuildHeader(DadAraHandle *h, std::string_view prefix, const SecretString &credential)
{
    SecretString line;
    h->authorization_header.clear();
    if (!HeaderLine(h, prefix, credential.view(), line))
        return false;
    try {
        h->authorization_header = line;
    } catch (const std::bad_alloc &) {
        h->authorization_header.clear();
        SetError(h, kCtxHeader, DADARA_ERR_NO_MEMORY, "Could not allocate access header");
        return false;
    }
    return true;
}

// Pushes the status error of one reply, then its body when there is one.
void PushStatusError(DadAraHandle *h, const std::string &url, int status, char *status_text, char *body)
{
    if (status > 0 && status_text && *status_text) {
        MakePrintable(status_text);
        SetErrorArgs(h, kCtxExecute, DADARA_ERR_REQUEST, "DadAraWebRequest %s returned HTTP status %d: %s",
                     url.c_str(), status, status_text);
    } else {
        // A failed exchange leaves no reason phrase of its own.
        SetErrorArgs(h, kCtxExecute, DADARA_ERR_REQUEST, "DadAraWebRequest %s returned HTTP status %d",
                     url.c_str(), status);
    }
    if (body && *body) {
        MakePrintable(body);
        SetErrorArgs(h, kCtxExecute, DADARA_ERR_REQUEST, "Returned body: %s", body);
    }
}

// Joins the authorisation line and the extra header line ("%s\r\n%s").
bool JoinHeaders(DadAraHandle *h, const char *context, const char *auth, const char *extra, SecretString &out)
{
    try {
        out.str().append(auth);
        out.str().append("\r\n");
        if (extra)
            out.str().append(extra);
    } catch (const std::bad_alloc &) {
        out.clear();
        SetError(h, context, DADARA_ERR_NO_MEMORY, "Could not allocate headers");
        return false;
    }
    return true;
}

}  // namespace

bool BearerHeaders(DadAraHandle *h, std::string_view token, SecretString &headers)
{
    headers.clear();
    if (!HeaderLine(h, kBearerPrefix, token, headers))
        return false;
    try {
        headers.str().append("\r\n");
    } catch (const std::bad_alloc &) {
        headers.clear();
        SetError(h, kCtxHeader, DADARA_ERR_NO_MEMORY, "Could not allocate access header");
        return false;
    }
    return true;
}

bool GrantExpired(int64_t expiry, int64_t now)
{
    return expiry != 0 && now >= expiry;
}

bool GrantDueForRenewal(int64_t expiry, int64_t now)
{
    // Compared without forming expiry - REST_RENEW_AHEAD, which could
    // overflow for a stored expiry near the smallest value.
    return expiry != 0 && (now >= expiry || expiry - now <= REST_RENEW_AHEAD);
}

bool UrlUsesTls(const char *url)
{
    uint32_t tls = 0;
    char host[256], port[10], path[1024];  // as the HTTP client splits it
    return url && parse_url(url, &tls, host, sizeof host, port, sizeof port, path, sizeof path) && tls;
}

bool UrlIsLoopback(const char *url, const DadAraHandle *h)
{
    // The host as the HTTP client will connect to it.
    uint32_t tls = 0;
    char host[256], port[10], path[1024];  // as the HTTP client splits it
    if (!url || !parse_url(url, &tls, host, sizeof host, port, sizeof port, path, sizeof path) || !*host)
        return false;
    // Through a proxy the bytes leave this machine, whatever the target. The
    // connection takes its proxy from the session (and in automatic mode from
    // the environment at connect time), whose settings catch up with the
    // handle's only when the transport is prepared again: either counts.
    if (h) {
        try {
            if (h->proxy_mode == DadAraWebProxyUrl && !h->proxy_url.empty() &&
                !proxy_detect_bypass(host, h->proxy_bypass.c_str()))
                return false;
            std::string proxy_url, proxy_host, proxy_port, bypass;
            if (h->proxy_mode == DadAraWebProxyAutomatic && EnvironmentProxy(tls != 0, proxy_url, bypass) &&
                !proxy_detect_bypass(host, bypass.c_str()))
                return false;
            if (proxy_get_options(&h->session, tls, proxy_host, proxy_port, bypass) &&
                !proxy_detect_bypass(host, bypass.c_str()))
                return false;
        } catch (const std::bad_alloc &) {
            return false;
        }
    }
    if (strcasecmp(host, "localhost") == 0)
        return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host, &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host, &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    return false;
}

int GetAccessTokenHeader(DadAraHandle *h, const char **header)
{
    ClearErrors(h);
    errno = 0;
    time_t now = time(nullptr);
    if (now == static_cast<time_t>(-1)) {
        SetErrorArgs(h, kCtxHeader, DADARA_ERR_FAILED, "time64 return error %d", errno);
        return 0;
    }
    if (!EnsureConfigured(h))
        return 0;

    if (h->api_key_mode) {
        // API-key mode can be switched on by URL detection before a key is
        // stored: an empty key is never sent.
        if (h->api_key.empty()) {
            SetError(h, kCtxHeader, DADARA_ERR_NO_AUTH, "No API key stored");
            return 0;
        }
        // The mode can be switched on while a bearer line is cached.
        if (h->authorization_header.view().substr(0, kApiKeyPrefix.size()) != kApiKeyPrefix &&
            !BuildHeader(h, kApiKeyPrefix, h->api_key))
            return 0;
        if (header)
            *header = h->authorization_header.c_str();
        return 1;
    }

    // A token that expires on its way to the server fails the request (and
    // its resend): the grant is renewed shortly before its expiry. Another
    // program may have renewed it already (rotating its refresh token, so
    // that ours is used up): what it stored is taken first. A token that is
    // still valid is sent when it cannot be renewed; an expired one never
    // is, nor one whose renewal could not be stored.
    if (GrantDueForRenewal(h->access_expiry, now))
        AdoptStoredGrant(h);
    if (GrantDueForRenewal(h->access_expiry, now)) {
        if (h->refresh_token.empty()) {
            if (GrantExpired(h->access_expiry, now)) {
                SetError(h, kCtxHeader, DADARA_ERR_GRANT_EXPIRED,
                         "The grant expired and no refresh token is available");
                return 0;
            }
        } else {
            switch (RenewHeldGrant(h)) {
            case GrantRenewal::Renewed:
                break;
            case GrantRenewal::Unsaved:
                return 0;
            case GrantRenewal::Failed:
                if (h->access_token.empty() || GrantExpired(h->access_expiry, now))
                    return 0;
                QTraceMessage("Renewing the grant before its expiry failed; its access token is still used");
                ClearErrors(h);
                break;
            }
        }
    }
    if (h->access_token.empty()) {
        SetError(h, kCtxHeader, DADARA_ERR_NO_AUTH, "No access token stored");
        return 0;
    }
    if (h->authorization_header.view().substr(0, kBearerPrefix.size()) != kBearerPrefix &&
        !BuildHeader(h, kBearerPrefix, h->access_token))
        return 0;
    if (header)
        *header = h->authorization_header.c_str();
    return 1;
}

int RestExecuteStatus(DadAraHandle *h, int server, const char *method, const char *path, const char *headers,
                      const char *body, size_t body_length, RestResponseCallback callback, void *record,
                      int32_t *last_status)
{
    if (last_status)
        *last_status = -1;
    ClearErrors(h);
    if (!EnsureConfigured(h))
        return 0;
    // The authentication server has no part in API-key mode; the calling
    // operation reports its own failure.
    if (server == REST_SERVER_AUTH && h->api_key_mode)
        return 0;

    const std::string &base = h->urls[(server == REST_SERVER_AUTH ? DadAraUrlTypeAuth : DadAraUrlTypeHsm) - 1];
    if (base.empty()) {
        if (server == REST_SERVER_AUTH)
            SetError(h, kCtxExecute, DADARA_ERR_NO_AUTH, "Missing 'Auth Server URL' configuration value");
        else
            SetError(h, kCtxExecute, DADARA_ERR_NO_HSM, "Missing 'HSM Server URL' configuration value");
        return 0;
    }
    // A URL the transport cannot use says what is wrong with it, before
    // any judgement of its scheme.
    if (const char *problem = UrlProblem(base.c_str())) {
        try {
            SetErrorArgs(h, kCtxExecute, DADARA_ERR_REQUEST, "The configured %s %s is malformed: %s",
                         server == REST_SERVER_AUTH ? "Auth Server Url" : "Hsm Server Url",
                         ProxyUrlForTrace(base.c_str()).c_str(), problem);
        } catch (const std::bad_alloc &) {
            SetError(h, kCtxExecute, DADARA_ERR_NO_MEMORY, "Could not allocate URL");
        }
        return 0;
    }
    std::string url;
    try {
        url = base + (path ? path : "");
    } catch (const std::bad_alloc &) {
        SetError(h, kCtxExecute, DADARA_ERR_NO_MEMORY, "Could not allocate URL");
        return 0;
    }
    if (url.size() > REST_MAX_URL) {
        SetErrorArgs(h, kCtxExecute, DADARA_ERR_INVALID_ARGUMENT, "Request URL is longer than %zu characters",
                     REST_MAX_URL);
        return 0;
    }
    // Every request of this layer carries a credential, in its header or in
    // its body: none leaves the machine without TLS.
    const bool carries_credential = (headers && *headers) || body;
    if (carries_credential && !UrlUsesTls(url.c_str()) && !UrlIsLoopback(url.c_str(), h)) {
        SetErrorArgs(h, kCtxExecute, DADARA_ERR_REQUEST,
                     "Refusing to send credentials to %s over a connection without TLS; use an https URL",
                     url.c_str());
        return 0;
    }
    const char *send_method = body ? "POST" : (method ? method : "GET");

    bool resent_401 = false, resent_407 = false;
    int previous = 0;
    for (;;) {
        char *status_raw = nullptr, *reply_raw = nullptr;
        size_t reply_length = 0;
        int status = DadAraWebRequest(h, send_method, url.c_str(), headers, body, body_length, &status_raw,
                                      &reply_raw, &reply_length);
        ReplyText status_text(status_raw, status_raw ? strlen(status_raw) : 0), reply(reply_raw, reply_length);
        if (last_status)
            *last_status = status;
        if (status == 200 || status == 202) {
            if (callback) {
                // The handler may write into the body; it always gets a text.
                char empty[1] = "";
                char *b = reply.get() ? reply.get() : empty;
                callback(h, status, b, static_cast<int64_t>(reply.get() ? reply_length : 0), record);
            }
            return 1;
        }
        // One resend after each of the two statuses, and never twice in a row
        // for the same one; the header is not rebuilt.
        bool *resent = status == 401 ? &resent_401 : status == 407 ? &resent_407 : nullptr;
        if (resent && !*resent && previous != status) {
            *resent = true;
            previous = status;
            continue;
        }
        PushStatusError(h, url, status, status_text.get(), reply.get());
        return 0;
    }
}

int RestExecute(DadAraHandle *h, int server, const char *method, const char *path, const char *headers,
                const char *body, size_t body_length, RestResponseCallback callback, void *record)
{
    return RestExecuteStatus(h, server, method, path, headers, body, body_length, callback, record, nullptr);
}

int HsmRestExecute(DadAraHandle *h, const char *method, const char *path, const char *extra_header,
                   const char *body, size_t body_length, RestResponseCallback callback, void *record)
{
    ClearErrors(h);
    const char *auth = nullptr;
    if (!GetAccessTokenHeader(h, &auth))
        return 0;
    SecretString joined;
    if (!JoinHeaders(h, kCtxHsm, auth, extra_header, joined))
        return 0;
    return RestExecute(h, REST_SERVER_HSM, method, path, joined.c_str(), body, body_length, callback, record);
}

int AuthRestExecuteStatus(DadAraHandle *h, int with_authorization, const char *method, const char *path,
                          const char *extra_header, const char *body, size_t body_length,
                          RestResponseCallback callback, void *record, int32_t *last_status)
{
    if (last_status)
        *last_status = -1;
    ClearErrors(h);
    if (!with_authorization)
        return RestExecuteStatus(h, REST_SERVER_AUTH, method, path, extra_header, body, body_length, callback,
                                 record, last_status);
    const char *auth = nullptr;
    if (!GetAccessTokenHeader(h, &auth))
        return 0;
    SecretString joined;
    if (!JoinHeaders(h, kCtxAuth, auth, extra_header, joined))
        return 0;
    return RestExecuteStatus(h, REST_SERVER_AUTH, method, path, joined.c_str(), body, body_length, callback,
                             record, last_status);
}

int AuthRestExecute(DadAraHandle *h, int with_authorization, const char *method, const char *path,
                    const char *extra_header, const char *body, size_t body_length, RestResponseCallback callback,
                    void *record)
{
    return AuthRestExecuteStatus(h, with_authorization, method, path, extra_header, body, body_length, callback,
                                 record, nullptr);
}
