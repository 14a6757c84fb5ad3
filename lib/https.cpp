// TLS leg of a connection (Mbed TLS client set-up, handshake, relaxed chain
// validation, certificate collection) and the proxy leg (CONNECT tunnel,
// bypass list).
#include "http.h"
#include "http_internal.h"

#include "mbedtls_compat.h"
#include "settings.h"
#include "textutil.h"
#include "tls.h"

#include <mbedtls/asn1.h>
#include <mbedtls/oid.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

HttpTlsObjects::HttpTlsObjects()
{
    mbedtls_ssl_init(&ssl);
    mbedtls_ssl_config_init(&conf);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_entropy_init(&entropy);
    mbedtls_x509_crt_init(&empty_chain);
}

HttpTlsObjects::~HttpTlsObjects()
{
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&conf);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
    mbedtls_x509_crt_free(&empty_chain);
    if (psa_held)
        compat::PsaCryptoRelease();
}

namespace {

constexpr uint32_t kNotTrustedFlags = MBEDTLS_X509_BADCERT_NOT_TRUSTED | MBEDTLS_X509_BADCRL_NOT_TRUSTED;

void ClearTlsReferences(HttpSession *hi)
{
    hi->ssl = nullptr;
    hi->ssl_config = nullptr;
    hi->drbg = nullptr;
    hi->entropy = nullptr;
}

bool InTrustStore(const mbedtls_x509_crt *store, const mbedtls_x509_crt *crt)
{
    for (const mbedtls_x509_crt *c = store; c && c->version != 0; c = c->next) {
        if (c->raw.len == crt->raw.len && memcmp(c->raw.p, crt->raw.p, crt->raw.len) == 0)
            return true;
    }
    return false;
}

void SetConnectError(HttpSession *hi, const char *format, ...) __attribute__((format(printf, 2, 3)));
void SetConnectError(HttpSession *hi, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsnprintf(hi->connect_error, sizeof hi->connect_error, format, ap);
    va_end(ap);
}

}  // namespace

int https_init(HttpSession *hi, uint32_t tls, uint32_t chain_validation)
{
    if (hi->socket.fd >= 0)
        https_close(hi);
    hi->tls_objects.reset();
    ClearTlsReferences(hi);
    int rc = 0;
    if (tls) {
        int status = compat::PsaCryptoAcquire();
        if (status != 0) {
            printf("error %d initializing psa_crypto\n", status);
            rc = -1;
        } else {
            std::unique_ptr<HttpTlsObjects> objects;
            try {
                objects = std::make_unique<HttpTlsObjects>();
            } catch (const std::bad_alloc &) {
            }
            if (!objects) {
                compat::PsaCryptoRelease();
                rc = -1;
            } else {
                objects->psa_held = true;
                hi->tls_objects = std::move(objects);
                hi->ssl = &hi->tls_objects->ssl;
                hi->ssl_config = &hi->tls_objects->conf;
                hi->drbg = &hi->tls_objects->drbg;
                hi->entropy = &hi->tls_objects->entropy;
#if defined(MBEDTLS_SSL_RENEGOTIATION)
                mbedtls_ssl_conf_renegotiation(hi->ssl_config, MBEDTLS_SSL_RENEGOTIATION_ENABLED);
#endif
            }
        }
    }
    hi->socket.fd = -1;
    hi->tls = tls;
    hi->chain_validation = chain_validation;
    return rc;
}

void https_close(HttpSession *hi)
{
    if (hi->tls && hi->ssl && hi->socket.fd >= 0)
        mbedtls_ssl_close_notify(hi->ssl);
    if (hi->socket.fd >= 0) {
        close(hi->socket.fd);
        hi->socket.fd = -1;
    }
    hi->tls_objects.reset();
    ClearTlsReferences(hi);
}

int VerifyCertificate(void *session, mbedtls_x509_crt *crt, int, uint32_t *flags)
{
    auto *hi = static_cast<HttpSession *>(session);
    if (hi->chain_validation)
        return 0;
    // With chain validation off, a certificate is trusted when that very
    // certificate is in the trust store; every other complaint stays.
    if (InTrustStore(hi->trust_chain, crt))
        *flags &= ~kNotTrustedFlags;
    return 0;
}

namespace {

// Calls visit(tag, value, length) for each GeneralName of the certificate's
// subjectAltName, until it returns true; false when there is none, the
// extension cannot be read, or no call returned true. Every length below is
// checked by Mbed TLS's ASN.1 readers against the end of what contains it.
template <class Visit>
bool ForEachSubjectAltName(const mbedtls_x509_crt *crt, Visit visit)
{
    const mbedtls_x509_buf &extensions = compat::CrtExtensions(crt);
    if (!extensions.p || extensions.len == 0)
        return false;
    unsigned char *p = extensions.p;
    const unsigned char *end = extensions.p + extensions.len;
    size_t len = 0;
    if (mbedtls_asn1_get_tag(&p, end, &len, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0)
        return false;
    end = p + len;
    while (p < end) {
        // Extension ::= SEQUENCE { extnID, critical BOOLEAN DEFAULT FALSE, extnValue OCTET STRING }
        if (mbedtls_asn1_get_tag(&p, end, &len, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0)
            return false;
        const unsigned char *extension_end = p + len;
        mbedtls_asn1_buf oid{};
        if (mbedtls_asn1_get_tag(&p, extension_end, &oid.len, MBEDTLS_ASN1_OID) != 0)
            return false;
        oid.p = p;
        p += oid.len;
        int critical = 0;
        if (p < extension_end && *p == MBEDTLS_ASN1_BOOLEAN && mbedtls_asn1_get_bool(&p, extension_end, &critical) != 0)
            return false;
        if (mbedtls_asn1_get_tag(&p, extension_end, &len, MBEDTLS_ASN1_OCTET_STRING) != 0)
            return false;
        if (MBEDTLS_OID_CMP(MBEDTLS_OID_SUBJECT_ALT_NAME, &oid) != 0) {
            p = const_cast<unsigned char *>(extension_end);
            continue;
        }
        // GeneralNames ::= SEQUENCE OF GeneralName
        const unsigned char *value_end = p + len;
        if (mbedtls_asn1_get_tag(&p, value_end, &len, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0)
            return false;
        const unsigned char *names_end = p + len;
        while (p < names_end) {
            const unsigned char tag = *p++;
            if (mbedtls_asn1_get_len(&p, names_end, &len) != 0)
                return false;
            if (visit(tag, p, len))
                return true;
            p += len;
        }
        return false;  // a certificate has one subjectAltName
    }
    return false;
}

constexpr unsigned char kSanDns = MBEDTLS_ASN1_CONTEXT_SPECIFIC | 2;  // dNSName [2] IA5String
constexpr unsigned char kSanIp = MBEDTLS_ASN1_CONTEXT_SPECIFIC | MBEDTLS_X509_SAN_IP_ADDRESS;

}  // namespace

bool X509CrtNamesIpAddress(const mbedtls_x509_crt *crt, const unsigned char *ip, size_t ip_length)
{
    if (!crt || !ip || ip_length == 0)
        return false;
    // iPAddress [7] IMPLICIT OCTET STRING.
    return ForEachSubjectAltName(crt, [&](unsigned char tag, const unsigned char *value, size_t length) {
        return tag == kSanIp && length == ip_length && memcmp(value, ip, ip_length) == 0;
    });
}

std::string X509CrtHostNames(const mbedtls_x509_crt *crt)
{
    constexpr size_t kMostShown = 8;
    std::string out;
    size_t count = 0;
    auto add = [&](const std::string &name) {
        if (count++ < kMostShown)
            out += (out.empty() ? "" : ", ") + name;
    };
    auto text = [](const unsigned char *p, size_t n) {
        std::string t(reinterpret_cast<const char *>(p), n);
        for (char &c : t)
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
                c = '?';
        return t;
    };
    bool has_san = false;
    if (crt) {
        ForEachSubjectAltName(crt, [&](unsigned char tag, const unsigned char *value, size_t length) {
            has_san = true;
            char address[INET6_ADDRSTRLEN] = "?";
            if (tag == kSanDns) {
                add("DNS:" + text(value, length));
            } else if (tag == kSanIp && (length == 4 || length == 16)) {
                inet_ntop(length == 4 ? AF_INET : AF_INET6, value, address, sizeof address);
                add(std::string("IP:") + address);
            }
            return false;
        });
    }
    // Without a subjectAltName a name is matched against the common name.
    if (crt && !has_san) {
        for (const mbedtls_x509_name *name = &crt->subject; name; name = name->next)
            if (name->oid.p && MBEDTLS_OID_CMP(MBEDTLS_OID_AT_CN, &name->oid) == 0)
                add("CN=" + text(name->val.p, name->val.len));
    }
    if (count > kMostShown)
        out += " and " + std::to_string(count - kMostShown) + " more";
    return out.empty() ? "no host name" : out;
}

namespace {

// Mbed TLS matches a host name against DNS names and the CN only: for an
// address the server's own certificate (depth 0) must list it as an
// iPAddress, else it counts as a name mismatch. Then the session's hook.
int VerifySessionCertificate(void *session, mbedtls_x509_crt *crt, int depth, uint32_t *flags)
{
    auto *hi = static_cast<HttpSession *>(session);
    if (depth == 0 && hi->target_ip_length != 0 &&
        !X509CrtNamesIpAddress(crt, hi->target_ip, hi->target_ip_length))
        *flags |= MBEDTLS_X509_BADCERT_CN_MISMATCH;
    int rc = (hi->verify_hook ? hi->verify_hook : VerifyCertificate)(session, crt, depth, flags);
    // Mbed TLS's own text names neither the host nor what the certificate
    // holds; both are kept for the report.
    if (depth == 0 && (*flags & MBEDTLS_X509_BADCERT_CN_MISMATCH)) {
        try {
            hi->name_mismatch = X509CrtHostNames(crt);
        } catch (const std::bad_alloc &) {
            hi->name_mismatch.clear();
        }
    }
    return rc;
}

// The host as an IP address, when it is one (dotted IPv4 or IPv6).
uint32_t HostAddress(const char *host, unsigned char out[16])
{
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, host, &v4) == 1) {
        memcpy(out, &v4, 4);
        return 4;
    }
    if (inet_pton(AF_INET6, host, &v6) == 1) {
        memcpy(out, &v6, 16);
        return 16;
    }
    return 0;
}

}  // namespace

int CopyCertificate(void *session, mbedtls_x509_crt *crt, int depth, uint32_t *flags)
{
    auto *hi = static_cast<HttpSession *>(session);
    VerifyCertificate(session, crt, depth, flags);
    if (*flags)
        hi->trust_state = 2;
    else if (hi->trust_state == 0)
        hi->trust_state = 1;
    if (depth != hi->last_depth && hi->hook_context) {
        auto *chain = static_cast<mbedtls_x509_crt *>(hi->hook_context);
        bool self_issued = crt->issuer_raw.len == crt->subject_raw.len &&
                           memcmp(crt->issuer_raw.p, crt->subject_raw.p, crt->subject_raw.len) == 0;
        bool take = hi->first_only ? hi->last_depth == -1 : (compat::CrtIsCa(crt) || self_issued);
        if (take)
            mbedtls_x509_crt_parse_der(chain, crt->raw.p, crt->raw.len);
    }
    hi->last_depth = depth;
    // The fetch exists to show certificates that are not trusted yet.
    *flags &= ~kNotTrustedFlags;
    return 0;
}

int strcicmp(const char *a, const char *b)
{
    for (;; ++a, ++b) {
        int d = tolower(static_cast<unsigned char>(*a)) - tolower(static_cast<unsigned char>(*b));
        if (d != 0 || !*a)
            return d;
    }
}

namespace {

// "/bits" of a no_proxy entry as curl reads it (atoi): the leading digits
// after an optional sign, 0 without any; -1 for a negative or absurd count.
int PrefixBits(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    long bits = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            break;
        bits = bits * 10 + (c - '0');
        if (bits > 1000)
            return -1;
    }
    return negative && bits ? -1 : static_cast<int>(bits);
}

// An address entry, optionally with "/bits" (0 or none: the whole address),
// against the target address of the same family.
bool AddressMatches(const unsigned char *target, uint32_t length, std::string_view entry)
{
    const size_t slash = entry.find('/');
    int bits = slash == std::string_view::npos ? 0 : PrefixBits(entry.substr(slash + 1));
    const std::string address(entry.substr(0, slash));
    unsigned char want[16];
    if (HostAddress(address.c_str(), want) != length)
        return false;
    const int width = static_cast<int>(length) * 8;
    if (bits == 0)
        bits = width;
    if (bits < 0 || bits > width)
        return false;
    const int bytes = bits / 8, rest = bits % 8;
    if (memcmp(target, want, static_cast<size_t>(bytes)) != 0)
        return false;
    if (rest == 0)
        return true;
    const unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (target[bytes] & mask) == (want[bytes] & mask);
}

// A host name against a name entry: the name itself or a name below it,
// without regard to case; one final dot of either, and one leading dot of
// the entry, do not count.
bool NameMatches(std::string_view host, std::string_view entry)
{
    if (!entry.empty() && entry.back() == '.')
        entry.remove_suffix(1);
    if (!entry.empty() && entry.front() == '.')
        entry.remove_prefix(1);
    if (entry.empty() || entry.size() > host.size())
        return false;
    if (entry.size() == host.size())
        return EqualsIgnoreCase(entry, host);
    return host[host.size() - entry.size() - 1] == '.' && EndsWithIgnoreCase(host, entry);
}

}  // namespace

int proxy_detect_bypass(const char *host, const char *bypass)
{
    if (!host || !bypass || !*host)
        return 0;
    // The rules of curl's no_proxy, which users' environments are written
    // for: "*" alone bypasses every host; entries are separated by commas,
    // blanks or tabs; an address is matched by address entries, with an
    // optional "/bits" prefix length, and never by names; a name by the
    // entries that name it or a domain above it. Ports do not count.
    if (strcmp(bypass, "*") == 0)
        return 1;
    unsigned char address[16];
    const uint32_t address_length = HostAddress(host, address);
    std::string_view target(host);
    if (!address_length && target.size() > 1 && target.back() == '.')
        target.remove_suffix(1);
    std::string_view rest(bypass);
    while (!rest.empty()) {
        const size_t end = rest.find_first_of(", \t");
        std::string entry(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (entry.empty())
            continue;
        // Beyond curl: an entry written as a URL stands for its host.
        if (entry.find("://") != std::string::npos) {
            uint32_t tls = 0;
            char h[HTTP_URL_HOST_SIZE], p[HTTP_URL_PORT_SIZE], path[HTTP_URL_PATH_SIZE];
            if (!parse_url(entry.c_str(), &tls, h, sizeof h, p, sizeof p, path, sizeof path))
                continue;
            entry = h;
        }
        if (address_length ? AddressMatches(address, address_length, entry) : NameMatches(target, entry))
            return 1;
    }
    return 0;
}

bool EnvironmentProxy(bool tls, std::string &url, std::string &bypass)
{
    // As curl reads them: an empty variable counts as unset; http_proxy is
    // read in lower case only (a web server's CGI sets HTTP_PROXY from a
    // request's "Proxy:" header).
    auto env = [](const char *name) -> const char * {
        const char *v = getenv(name);
        return v && *v ? v : nullptr;
    };
    const char *proxy = tls ? env("https_proxy") : env("http_proxy");
    if (!proxy && tls)
        proxy = env("HTTPS_PROXY");
    if (!proxy)
        proxy = env("all_proxy");
    if (!proxy)
        proxy = env("ALL_PROXY");
    url.clear();
    bypass.clear();
    if (!proxy)
        return false;
    if (!strstr(proxy, "://"))
        url = "http://";
    url += proxy;
    const char *no_proxy = env("no_proxy");
    if (!no_proxy)
        no_proxy = env("NO_PROXY");
    if (no_proxy)
        bypass = no_proxy;
    return true;
}

namespace {

// The one reading of a proxy URL: why the transport cannot use it, or null
// with its host and port (when asked for).
const char *ReadProxyUrl(const char *url, std::string *host, std::string *port)
{
    std::string_view text(url ? url : "");
    size_t scheme = text.find("://");
    // The proxy is spoken to in plain HTTP: an https:// proxy would get the
    // CONNECT request, and what the tunnel carries, in clear.
    if (scheme != std::string_view::npos && !StartsWithIgnoreCase(text, "http://"))
        return "only http:// proxy URLs are supported";
    std::string_view rest = scheme == std::string_view::npos ? text : text.substr(scheme + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // Any "@": a password may hold "/" as well.
    if (rest.find('@') != std::string_view::npos)
        return "user names and passwords in proxy URLs are not supported";
    if (!authority.empty() && authority.front() == '[')
        return "IPv6 address literals are not supported in proxy URLs";
    uint32_t tls = 0;
    char h[HTTP_URL_HOST_SIZE], p[HTTP_URL_PORT_SIZE], path[HTTP_URL_PATH_SIZE];
    if (!parse_url(url ? url : "", &tls, h, sizeof h, p, sizeof p, path, sizeof path))
        return UrlProblem(url ? url : "");
    if (host)
        *host = h;
    if (port)
        *port = p;
    return nullptr;
}

}  // namespace

const char *ProxyUrlProblem(const char *url)
{
    return ReadProxyUrl(url, nullptr, nullptr);
}

bool proxy_parse_url(const char *url, std::string &host, std::string &port, std::string &why)
{
    if (const char *problem = ReadProxyUrl(url, &host, &port)) {
        why = problem;
        return false;
    }
    return true;
}

std::string proxy_refusal_text(const char *url, const std::string &why)
{
    return "proxy URL " + ProxyUrlForTrace(url) + " cannot be used: " + why;
}

int proxy_get_options(const HttpSession *hi, uint32_t tls, std::string &host, std::string &port, std::string &bypass,
                      std::string *unusable)
{
    if (hi->proxy_mode == DadAraWebProxyAutomatic) {
        // The environment's proxy for the target's scheme, read as each
        // connection is made.
        std::string url;
        if (!EnvironmentProxy(tls != 0, url, bypass))
            return 0;
        std::string why;
        if (proxy_parse_url(url.c_str(), host, port, why))
            return 1;
        if (unusable)
            *unusable = "proxy URL " + ProxyUrlForTrace(url.c_str()) + " of the environment cannot be used: " + why;
        return -1;
    }
    if (hi->proxy_mode != DadAraWebProxyUrl)
        return 0;
    bypass = hi->proxy_bypass;
    if (!hi->proxy_host.empty() && !hi->proxy_port.empty()) {
        host = hi->proxy_host;
        port = hi->proxy_port;
        return 1;
    }
    // A proxy that was asked for and cannot be used is never quietly left out.
    if (unusable)
        *unusable = hi->proxy_error.empty() ? "proxy mode is 'url', but no proxy URL is configured" : hi->proxy_error;
    return -1;
}

int proxy_net_connect_timeout(HttpSession *hi, mbedtls_net_context *ctx, const char *host, const char *port,
                              const char *proxy_host, const char *proxy_port, const char *bypass)
{
    if (proxy_detect_bypass(host, bypass) || !proxy_host || !*proxy_host || !proxy_port || !*proxy_port)
        return mbedtls_net_connect_timeout(hi, ctx, host, port, 0);

    // The tunnel is set up in plain text whatever runs inside it.
    struct TlsFlagRestore {
        HttpSession *hi;
        uint32_t saved;
        ~TlsFlagRestore() { hi->tls = saved; }
    } restore{hi, hi->tls};
    hi->tls = 0;

    int rc = mbedtls_net_connect_timeout(hi, ctx, proxy_host, proxy_port, 0);
    if (rc != 0) {
        SetConnectError(hi, "cannot connect to proxy %s:%s", proxy_host, proxy_port);
        return rc;
    }
    char connect_line[1024];
    const std::string target = http::HostAndPort(host, port);
    int n = snprintf(connect_line, sizeof connect_line,
                     "CONNECT %s HTTP/1.1\r\nHost: %s\r\nProxy-Connection: Keep-Alive\r\n"
                     "User-Agent: OrvaltDadAra/%d.%d\r\n\r\n",
                     target.c_str(), target.c_str(), HTTP_VERSION_MAJOR, HTTP_VERSION_MINOR);
    if (n < 0 || static_cast<size_t>(n) >= sizeof connect_line) {
        close(ctx->fd);
        ctx->fd = -1;
        SetConnectError(hi, "target name too long for the proxy request");
        return MBEDTLS_ERR_NET_CONNECT_FAILED;
    }
    rc = https_write(hi, reinterpret_cast<const unsigned char *>(connect_line), static_cast<size_t>(n));
    if (rc <= 0) {
        close(ctx->fd);
        ctx->fd = -1;
        SetConnectError(hi, "cannot send CONNECT to proxy %s:%s", proxy_host, proxy_port);
        return rc < 0 ? rc : MBEDTLS_ERR_NET_SEND_FAILED;
    }

    http_reset_reply(hi);
    hi->head_only = 1;
    char error_text[HTTP_ERROR_TEXT_SIZE] = "";
    int parsed = 0;
    int result = 0;
    while (parsed == 0) {
        size_t room = HTTP_RECEIVE_BUFFER_SIZE - 1 - hi->received;
        int r = https_read(hi, reinterpret_cast<unsigned char *>(hi->receive_buffer + hi->received), room);
        if (compat::SslReadAgain(r))
            continue;
        if (r == 0) {
            SetConnectError(hi, "proxy %s:%s closed the connection without answering CONNECT", proxy_host,
                            proxy_port);
            result = MBEDTLS_ERR_NET_CONN_RESET;
            break;
        }
        if (r < 0) {
            SetConnectError(hi, "no answer from proxy %s:%s to CONNECT", proxy_host, proxy_port);
            result = r;
            break;
        }
        hi->received += static_cast<uint64_t>(r);
        hi->receive_buffer[hi->received] = '\0';
        parsed = http_parse(hi, error_text);
    }
    hi->head_only = 0;
    if (result == 0 && parsed < 0) {
        SetConnectError(hi, "malformed answer from proxy %s:%s to CONNECT: %s", proxy_host, proxy_port, error_text);
        result = MBEDTLS_ERR_NET_CONNECT_FAILED;
    }
    int status = hi->response.status;
    if (result == 0 && (status < 200 || status > 299)) {
        SetConnectError(hi, "proxy %s:%s refused the tunnel with HTTP status %d %s", proxy_host, proxy_port, status,
                        hi->response.status_text);
        result = MBEDTLS_ERR_NET_CONNECT_FAILED;
    }
    // Whatever the proxy sent with its answer is not part of the tunnel.
    http_reset_reply(hi);
    if (result != 0) {
        close(ctx->fd);
        ctx->fd = -1;
    }
    return result;
}

int https_connect(HttpSession *hi, const char *host, const char *port, int *proxy_failure, uint32_t *verify_flags)
{
    hi->connect_error[0] = '\0';
    hi->name_mismatch.clear();
    if (proxy_failure)
        *proxy_failure = 0;
    if (verify_flags)
        *verify_flags = 0;
    int rc;
    if (hi->tls) {
        if (!hi->tls_objects) {
            SetConnectError(hi, "TLS is not available: the PSA crypto layer could not be started");
            return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
        }
        HttpTlsObjects &t = *hi->tls_objects;
        if ((rc = mbedtls_ctr_drbg_seed(&t.drbg, mbedtls_entropy_func, &t.entropy, nullptr, 0)) != 0)
            return rc;
        if ((rc = mbedtls_ssl_config_defaults(&t.conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                              MBEDTLS_SSL_PRESET_DEFAULT)) != 0)
            return rc;
        compat::SslConfClient(&t.conf);
        // The verification result is read after the handshake, so that the
        // failure can be reported with its reasons.
        mbedtls_ssl_conf_authmode(&t.conf, MBEDTLS_SSL_VERIFY_OPTIONAL);
        mbedtls_ssl_conf_ca_chain(&t.conf, hi->trust_chain ? hi->trust_chain : &t.empty_chain, nullptr);
        mbedtls_ssl_conf_rng(&t.conf, mbedtls_ctr_drbg_random, &t.drbg);
        mbedtls_ssl_conf_read_timeout(&t.conf, static_cast<uint32_t>(hi->network_timeout > 0 ? hi->network_timeout : 0));
        mbedtls_ssl_conf_verify(&t.conf, VerifySessionCertificate, hi);
        if ((rc = mbedtls_ssl_setup(&t.ssl, &t.conf)) != 0)
            return rc;
        // A name goes into server name indication and Mbed TLS's name check;
        // an address goes into neither (no SNI for addresses) and is checked
        // against the certificate's iPAddress entries instead.
        hi->target_ip_length = HostAddress(host, hi->target_ip);
        std::string name;
        if (!hi->target_ip_length) {
            // "example.org." is the same host written fully qualified: SNI
            // carries no final dot (RFC 6066, 3), and certificates name the
            // host without it.
            name = host;
            if (name.size() > 1 && name.back() == '.')
                name.pop_back();
        }
        if ((rc = mbedtls_ssl_set_hostname(&t.ssl, hi->target_ip_length ? nullptr : name.c_str())) != 0)
            return rc;
    }

    // The proxy answer and the handshake come within a few network
    // time-outs, however the peer paces its bytes.
    struct SetUpDeadline {
        HttpSession *hi;
        ~SetUpDeadline() { hi->read_deadline = {}; }
    } set_up{hi};
    hi->deadline_passed = 0;
    if (hi->network_timeout > 0)
        hi->read_deadline = std::chrono::steady_clock::now() +
                            std::chrono::milliseconds(int64_t{hi->network_timeout} * HTTP_REPLY_TIMEOUT_FACTOR);

    std::string proxy_host, proxy_port, bypass, unusable;
    int proxy = proxy_get_options(hi, hi->tls, proxy_host, proxy_port, bypass, &unusable);
    if (proxy < 0 && !proxy_detect_bypass(host, bypass.c_str())) {
        SetConnectError(hi, "%s", unusable.c_str());
        if (proxy_failure)
            *proxy_failure = 1;
        return MBEDTLS_ERR_NET_CONNECT_FAILED;
    }
    if (proxy > 0) {
        rc = proxy_net_connect_timeout(hi, &hi->socket, host, port, proxy_host.c_str(), proxy_port.c_str(),
                                       bypass.c_str());
        if (rc != 0) {
            if (proxy_failure)
                *proxy_failure = 1;
            return rc;
        }
    } else if ((rc = mbedtls_net_connect_timeout(hi, &hi->socket, host, port, 0)) != 0) {
        return rc;
    }

    if (hi->tls) {
        mbedtls_ssl_set_bio(hi->ssl, hi, HttpNetSend, HttpNetRecv, HttpNetRecvTimeout);
        while ((rc = mbedtls_ssl_handshake(hi->ssl)) != 0) {
            if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE)
                continue;
            if (rc == MBEDTLS_ERR_SSL_TIMEOUT) {
                if (hi->deadline_passed)
                    SetConnectError(hi, "The TLS handshake was not complete within %lld ms",
                                    static_cast<long long>(hi->network_timeout) * HTTP_REPLY_TIMEOUT_FACTOR);
                else
                    SetConnectError(hi, "The server sent nothing for %ld ms during the TLS handshake",
                                    static_cast<long>(hi->network_timeout));
            } else if (const char *limit = compat::SslHandshakeLimitText(hi->ssl, rc)) {
                SetConnectError(hi, "%s", limit);
            }
            return rc;
        }
        uint32_t flags = mbedtls_ssl_get_verify_result(hi->ssl);
        if (flags != 0) {
            if (verify_flags)
                *verify_flags = flags;
            return MBEDTLS_ERR_X509_CERT_VERIFY_FAILED;
        }
    }
    return 0;
}
