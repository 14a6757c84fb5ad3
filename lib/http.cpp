// HTTP/1.1 client: exchanges on a kept-alive connection and TCP connects
// with a time-out that shrinks after failures. The reply parser is
// httpreply.cpp's.
#include "http.h"

#include "http_internal.h"

#include "mbedtls_compat.h"
#include "secure.h"
#include "settings.h"
#include "textutil.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

using namespace http;

namespace {

// Consecutive failed connects: selects the connect time-out.
std::atomic<int> https_connect_fail_state{0};

}  // namespace

namespace http {

void SetText(char *error_text, const char *format, ...)
{
    if (!error_text)
        return;
    va_list ap;
    va_start(ap, format);
    vsnprintf(error_text, HTTP_ERROR_TEXT_SIZE, format, ap);
    va_end(ap);
}

void CopyText(char *dest, size_t size, std::string_view text)
{
    size_t n = std::min(text.size(), size - 1);
    if (n)
        memcpy(dest, text.data(), n);
    dest[n] = '\0';
}

// Peer text kept for display: control characters do not pass unseen.
void CopyPrintable(char *dest, size_t size, std::string_view text)
{
    CopyText(dest, size, text);
    MakePrintable(dest);
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::string_view TrimBlanks(std::string_view s)
{
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

std::string HostAndPort(const char *host, const char *port)
{
    std::string out;
    if (strchr(host, ':'))
        out.append("[").append(host).append("]");
    else
        out.append(host);
    return out.append(":").append(port);
}

}  // namespace http

namespace {

void IgnoreSigpipe()
{
    static std::once_flag once;
    std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

// Waits for events on fd for at most timeout_ms (0: no limit), resuming
// after interruptions. 1 ready, 0 timed out, -1 failed.
int PollWait(int fd, short events, int32_t timeout_ms, short *revents = nullptr)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int wait = -1;
        if (timeout_ms > 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
        struct pollfd pfd = {fd, events, 0};
        int rc = poll(&pfd, 1, wait);
        if (rc > 0) {
            if (revents)
                *revents = pfd.revents;
            return 1;
        }
        if (rc == 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

bool SetBlocking(int fd, bool blocking)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return false;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) == 0;
}

int32_t ClampTimeout(int32_t ms)
{
    return ms < 0 ? 0 : ms;
}

void RaiseFailState()
{
    int cur = https_connect_fail_state.load();
    while (cur < 2 && !https_connect_fail_state.compare_exchange_weak(cur, cur + 1)) {
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Session

HttpSession::HttpSession()
{
    mbedtls_net_init(&socket);
    response.status = 0;
}

// A session may still hold the last reply (a body not handed over, the
// receive buffer of an exchange cut short) and cookies: all of it may be a
// credential.
HttpSession::~HttpSession()
{
    https_close(this);
    SecureWipe(body, static_cast<size_t>(body_capacity));
    free(body);
    SecureWipe(receive_buffer, sizeof receive_buffer);
    SecureWipe(&request, sizeof request);
    SecureWipe(&response, sizeof response);
}

int DadAraGetNetworkFailLevel()
{
    return https_connect_fail_state.load();
}

void http_set_fail_level(int level)
{
    https_connect_fail_state.store(std::clamp(level, 0, 2));
}

int32_t http_connect_timeout(const HttpSession *hi)
{
    switch (https_connect_fail_state.load()) {
    case 0:
        return ClampTimeout(hi->network_timeout);
    case 1:
        return ClampTimeout(hi->first_error_timeout);
    default:
        return ClampTimeout(hi->multiple_error_timeout);
    }
}

void http_init(HttpSession *hi, uint32_t chain_validation)
{
    https_close(hi);
    hi->tls = 0;
    hi->chain_validation = chain_validation;
    hi->host[0] = hi->port[0] = hi->path[0] = '\0';
    http_reset_reply(hi);
}

void http_set_network_timeout(HttpSession *hi, int32_t network, int32_t first_error, int32_t multiple_error)
{
    hi->network_timeout = network;
    hi->first_error_timeout = first_error;
    hi->multiple_error_timeout = multiple_error;
}

int http_set_proxy(HttpSession *hi, uint32_t mode, const char *proxy_url, const char *bypass)
{
    hi->proxy_mode = mode;
    hi->proxy_host.clear();
    hi->proxy_port.clear();
    hi->proxy_error.clear();
    hi->proxy_bypass = bypass ? bypass : "";
    if (proxy_url && *proxy_url) {
        // Kept, so that requests fail with the reason instead of going
        // around a proxy that was asked for.
        std::string why;
        if (!proxy_parse_url(proxy_url, hi->proxy_host, hi->proxy_port, why)) {
            hi->proxy_host.clear();
            hi->proxy_port.clear();
            hi->proxy_error = proxy_refusal_text(proxy_url, why);
            return 0;
        }
    }
    return 1;
}

void http_close(HttpSession *hi)
{
    if (hi)
        https_close(hi);
}

void http_free(HttpSession *hi)
{
    if (!hi)
        return;
    hi->proxy_mode = 1;
    hi->proxy_host.clear();
    hi->proxy_port.clear();
    hi->proxy_bypass.clear();
    hi->proxy_error.clear();
}

// ---------------------------------------------------------------------------
// URLs

namespace {

// The one reading of a URL: its parts as the HTTP client uses them, or why
// it cannot use it (a static text, to follow "the URL ... is malformed: ").
const char *SplitUrl(const char *url, uint32_t *tls, char *host, size_t host_size, char *port, size_t port_size,
                     char *path, size_t path_size)
{
    if (!url || !*url)
        return "it names no host";
    std::string_view rest(url);
    uint32_t is_tls = 0;
    if (StartsWithIgnoreCase(rest, "https://")) {
        is_tls = 1;
        rest.remove_prefix(8);
    } else if (StartsWithIgnoreCase(rest, "http://")) {
        rest.remove_prefix(7);
    } else {
        // A URL without a scheme is taken whole as host and path; any other
        // scheme is not one this client speaks.
        size_t scheme = rest.find("://");
        if (scheme != std::string_view::npos && scheme < rest.find('/'))
            return "its scheme is not http:// or https://";
    }
    size_t slash = rest.find('/');
    std::string_view host_port = rest.substr(0, slash);
    std::string_view path_part = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    // A user name and password have no place in a server's URL: they would
    // be shown and stored with it.
    if (host_port.find('@') != std::string_view::npos)
        return "it holds a user name or password";
    const std::string_view default_port = is_tls ? "443" : "80";
    std::string_view host_part, port_part;
    if (!host_port.empty() && host_port.front() == '[') {
        // An IPv6 address in brackets, the port after them.
        size_t close = host_port.find(']');
        if (close == std::string_view::npos)
            return "its IPv6 address has no closing ']'";
        host_part = host_port.substr(1, close - 1);
        std::string_view after = host_port.substr(close + 1);
        if (!after.empty() && after.front() != ':')
            return "its IPv6 address is followed by something other than a port";
        port_part = after.empty() ? default_port : after.substr(1);
        if (host_part.find(':') == std::string_view::npos ||
            host_part.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos)
            return "its bracketed host is not an IPv6 address";
    } else {
        size_t colon = host_port.find(':');
        host_part = host_port.substr(0, colon);
        port_part = colon == std::string_view::npos ? default_port : host_port.substr(colon + 1);
    }

    // Whatever goes into the request line or the Host header must not be
    // able to change the request: no blanks, no control characters.
    auto clean = [](std::string_view s) {
        for (char c : s) {
            unsigned char u = static_cast<unsigned char>(c);
            if (u <= 0x20 || u == 0x7f)
                return false;
        }
        return true;
    };
    if (host_part.empty())
        return "it names no host";
    if (host_part.size() >= host_size)
        return "its host name is too long";
    if (!clean(host_part))
        return "its host name holds a blank or a control character";
    if (port_part.empty())
        return "its port is empty";
    unsigned long port_number = 0;
    for (char c : port_part) {
        if (c < '0' || c > '9' || port_number > 65535)
            return "its port is not a number from 1 to 65535";
        port_number = port_number * 10 + static_cast<unsigned long>(c - '0');
    }
    if (port_number == 0 || port_number > 65535 || port_part.size() > 5 || port_part.size() >= port_size)
        return "its port is not a number from 1 to 65535";
    if (path_part.size() >= path_size)
        return "its path is too long";
    if (!clean(path_part))
        return "its path holds a blank or a control character";
    if (tls)
        *tls = is_tls;
    CopyText(host, host_size, host_part);
    CopyText(port, port_size, port_part);
    CopyText(path, path_size, path_part);
    return nullptr;
}

}  // namespace

int parse_url(const char *url, uint32_t *tls, char *host, size_t host_size, char *port, size_t port_size,
              char *path, size_t path_size)
{
    if (!host || !port || !path || host_size == 0 || port_size == 0 || path_size == 0)
        return 0;
    return SplitUrl(url, tls, host, host_size, port, port_size, path, path_size) ? 0 : 1;
}

const char *UrlProblem(const char *url)
{
    uint32_t tls = 0;
    char host[HTTP_URL_HOST_SIZE], port[HTTP_URL_PORT_SIZE], path[HTTP_URL_PATH_SIZE];
    return SplitUrl(url, &tls, host, sizeof host, port, sizeof port, path, sizeof path);
}

// ---------------------------------------------------------------------------
// Sockets

int HttpNetSend(void *ctx, const unsigned char *buf, size_t len)
{
    auto *hi = static_cast<HttpSession *>(ctx);
    int fd = hi->socket.fd;
    if (fd < 0)
        return MBEDTLS_ERR_NET_INVALID_CONTEXT;
    for (;;) {
        ssize_t n = send(fd, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0)
            return static_cast<int>(n);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // The peer is not reading: wait as long as for a reply.
            int w = PollWait(fd, POLLOUT, ClampTimeout(hi->network_timeout));
            if (w == 1)
                continue;
            return MBEDTLS_ERR_NET_SEND_FAILED;
        }
        if (errno == EPIPE || errno == ECONNRESET)
            return MBEDTLS_ERR_NET_CONN_RESET;
        return MBEDTLS_ERR_NET_SEND_FAILED;
    }
}

int HttpNetRecv(void *ctx, unsigned char *buf, size_t len)
{
    auto *hi = static_cast<HttpSession *>(ctx);
    int fd = hi->socket.fd;
    if (fd < 0)
        return MBEDTLS_ERR_NET_INVALID_CONTEXT;
    ssize_t n = recv(fd, buf, len, 0);
    if (n >= 0)
        return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return MBEDTLS_ERR_SSL_WANT_READ;
    if (errno == EPIPE || errno == ECONNRESET)
        return MBEDTLS_ERR_NET_CONN_RESET;
    return MBEDTLS_ERR_NET_RECV_FAILED;
}

int HttpNetRecvTimeout(void *ctx, unsigned char *buf, size_t len, uint32_t timeout_ms)
{
    auto *hi = static_cast<HttpSession *>(ctx);
    int fd = hi->socket.fd;
    if (fd < 0)
        return MBEDTLS_ERR_NET_INVALID_CONTEXT;
    int32_t wait = timeout_ms > INT32_MAX ? INT32_MAX : static_cast<int32_t>(timeout_ms);
    // A peer that sends a byte now and then must not stretch the exchange
    // without end: the session's deadline caps every wait.
    bool capped = false;
    if (hi->read_deadline != std::chrono::steady_clock::time_point{}) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(hi->read_deadline -
                                                                          std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            hi->deadline_passed = 1;
            return MBEDTLS_ERR_SSL_TIMEOUT;
        }
        if (wait <= 0 || left < wait) {
            wait = static_cast<int32_t>(std::min<int64_t>(left, INT32_MAX));
            capped = true;
        }
    }
    int w = PollWait(fd, POLLIN, wait);
    if (w == 0) {
        if (capped)
            hi->deadline_passed = 1;
        return MBEDTLS_ERR_SSL_TIMEOUT;
    }
    if (w < 0)
        return MBEDTLS_ERR_NET_RECV_FAILED;
    return HttpNetRecv(ctx, buf, len);
}

int mbedtls_net_connect_timeout(HttpSession *hi, mbedtls_net_context *ctx, const char *host, const char *port,
                                int proto)
{
    const int32_t timeout = http_connect_timeout(hi);
    IgnoreSigpipe();

    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = proto == 1 ? SOCK_DGRAM : SOCK_STREAM;
    hints.ai_protocol = proto == 1 ? IPPROTO_UDP : IPPROTO_TCP;
    struct addrinfo *list = nullptr;
    if (getaddrinfo(host, port, &hints, &list) != 0 || !list)
        return MBEDTLS_ERR_NET_UNKNOWN_HOST;

    int ret = MBEDTLS_ERR_NET_SOCKET_FAILED;
    UniqueFd fd;
    for (struct addrinfo *ai = list; ai; ai = ai->ai_next) {
        fd.reset(socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
        if (fd.get() < 0) {
            ret = MBEDTLS_ERR_NET_SOCKET_FAILED;
            continue;
        }
        if (!SetBlocking(fd.get(), false)) {
            fd.reset();
            ret = MBEDTLS_ERR_NET_CONNECT_FAILED;
            break;
        }
        if (connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0)
            break;
        if (errno == EINPROGRESS) {
            if (PollWait(fd.get(), POLLOUT, timeout) != 1) {
                // Timed out: the time-out bounds the whole connect, so no
                // further address is tried.
                fd.reset();
                ret = MBEDTLS_ERR_NET_CONNECT_FAILED;
                break;
            }
            int so_error = 0;
            socklen_t so_len = sizeof so_error;
            if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &so_len) == 0 && so_error == 0)
                break;
        }
        // Refused or unreachable: another address of the host may answer.
        fd.reset();
        ret = MBEDTLS_ERR_NET_CONNECT_FAILED;
    }
    freeaddrinfo(list);

    if (fd.get() >= 0 && !SetBlocking(fd.get(), true)) {
        fd.reset();
        ret = MBEDTLS_ERR_NET_CONNECT_FAILED;
    }
    if (fd.get() < 0) {
        RaiseFailState();
        return ret;
    }
    ctx->fd = fd.release();
    https_connect_fail_state.store(0);
    return 0;
}

int https_write(HttpSession *hi, const unsigned char *bytes, size_t length)
{
    size_t done = 0;
    while (done < length) {
        int rc;
        if (hi->tls) {
            if (!hi->ssl)
                return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
            rc = mbedtls_ssl_write(hi->ssl, bytes + done, length - done);
            if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE)
                continue;
        } else {
            rc = HttpNetSend(hi, bytes + done, length - done);
        }
        if (rc <= 0)
            return rc;
        done += static_cast<size_t>(rc);
    }
    return static_cast<int>(std::min<size_t>(length, INT_MAX));
}

int https_read(HttpSession *hi, unsigned char *buffer, size_t size)
{
    if (hi->tls) {
        if (!hi->ssl)
            return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
        return mbedtls_ssl_read(hi->ssl, buffer, size);
    }
    return HttpNetRecvTimeout(hi, buffer, size, static_cast<uint32_t>(ClampTimeout(hi->network_timeout)));
}

void http_strerror_internal(int code, uint32_t verify_flags, char *text, size_t size)
{
    if (!text || size == 0)
        return;
    if (code == MBEDTLS_ERR_X509_FATAL_ERROR) {
        snprintf(text, size, "X509 error. Server not trusted, failed to verify chain or chain too long");
    } else if (code == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED && verify_flags) {
        int n = mbedtls_x509_crt_verify_info(text, size, "X509 - Certificate verification failed: ", verify_flags);
        if (n > 0 && static_cast<size_t>(n) < size && text[n - 1] == '\n')
            text[n - 1] = '\0';
    } else if (code == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED) {
        snprintf(text, size,
                 "X509 - Certificate verification failed, e.g. CRL or CA check failed or the certificate may be "
                 "using an unsupported signature algorithm (MD5, SHA1), or has an invalid signature.");
    } else {
        mbedtls_strerror(code, text, size);
    }
}

// ---------------------------------------------------------------------------
// Exchanges

namespace {

// Extra header text as callers pass it (lines separated by CRLF, with or
// without a final CRLF) becomes header lines each ending in CRLF: empty lines
// are dropped, so the head's closing empty line is written exactly once.
// Requests carry credentials (the authorisation header, grant bodies): their
// text is wiped whenever its memory is given back.
using RequestText = SecretString::string_type;

void AppendExtraHeaders(RequestText &out, const char *extra)
{
    if (!extra)
        return;
    std::string_view rest(extra);
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        while (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (TrimBlanks(line).empty())
            continue;
        size_t start = out.size();
        out.append(line);
        // A lone CR inside a line could end it for some servers.
        std::replace(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), '\r', ' ');
        out.append("\r\n");
    }
}

RequestText BuildRequest(bool post, const char *path, const char *host, const char *port, const char *extra,
                         const char *cookie, const char *body, size_t body_length)
{
    RequestText req;
    req.reserve(256 + (extra ? strlen(extra) : 0) + body_length);
    req.append(post ? "POST " : "GET ").append(path).append(" HTTP/1.1\r\n");
    req.append("User-Agent: OrvaltDadAra/")
        .append(std::to_string(HTTP_VERSION_MAJOR))
        .append(".")
        .append(std::to_string(HTTP_VERSION_MINOR))
        .append("\r\n");
    req.append("Host: ").append(HostAndPort(host, port)).append("\r\n");
    req.append("Connection: Keep-Alive\r\n");
    if (post) {
        req.append("Accept: */*\r\n");
        req.append("Content-Length: ").append(std::to_string(body_length)).append("\r\n");
    }
    if (cookie && *cookie)
        req.append("Cookie: ").append(cookie).append("\r\n");
    AppendExtraHeaders(req, extra);
    req.append("\r\n");
    if (post && body_length)
        req.append(body, body_length);
    return req;
}

// Why a connect failed: the connect's own detail when it has one, else the
// text of the code; a name mismatch says what the certificate is for, and a
// certificate not trusted why the trust store holds nothing to check it by.
void ConnectFailureText(const HttpSession *hi, const char *host, int rc, uint32_t flags, char *text, size_t size)
{
    if (hi->connect_error[0]) {
        snprintf(text, size, "%s", hi->connect_error);
        return;
    }
    const bool mismatch = (flags & MBEDTLS_X509_BADCERT_CN_MISMATCH) && !hi->name_mismatch.empty();
    const bool untrusted = (flags & MBEDTLS_X509_BADCERT_NOT_TRUSTED) && !hi->trust_note.empty();
    if (rc != MBEDTLS_ERR_X509_CERT_VERIFY_FAILED || (!mismatch && !untrusted)) {
        http_strerror_internal(rc, flags, text, size);
        return;
    }
    constexpr const char *kLead = "X509 - Certificate verification failed: ";
    uint32_t rest = flags;
    std::string out;
    try {
        if (mismatch) {
            rest &= ~static_cast<uint32_t>(MBEDTLS_X509_BADCERT_CN_MISMATCH);
            out.append(kLead).append("The certificate is not for ").append(host).append(": it names ");
            out.append(hi->name_mismatch);
            if (hi->target_ip_length)
                out.append(" (an address counts only as an IP entry of its subjectAltName)");
        }
        if (untrusted) {
            rest &= ~static_cast<uint32_t>(MBEDTLS_X509_BADCERT_NOT_TRUSTED);
            out.append(out.empty() ? "" : "\n").append(kLead);
            out.append(hi->trust_store_empty ? "No certificate is trusted: "
                                             : "The certificate is not correctly signed by the trusted CA; ");
            out.append(hi->trust_note);
        }
        if (rest) {
            char others[HTTP_ERROR_TEXT_SIZE] = "";
            http_strerror_internal(rc, rest, others, sizeof others);
            out.append("\n").append(others);
        }
    } catch (const std::bad_alloc &) {
        http_strerror_internal(rc, flags, text, size);
        return;
    }
    snprintf(text, size, "%s", out.c_str());
}

// True when the open connection can carry a request to this end point.
bool Reusable(HttpSession *hi, uint32_t tls, const char *host, const char *port)
{
    int fd = hi->socket.fd;
    if (fd < 0 || hi->tls != tls || strcmp(hi->host, host) != 0 || strcmp(hi->port, port) != 0)
        return false;
    int so_error = 0;
    socklen_t so_len = sizeof so_error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0 || so_error != 0)
        return false;
    if (tls && hi->ssl && mbedtls_ssl_get_bytes_avail(hi->ssl) > 0)
        return false;
    // An idle connection has nothing to read. A peer that closed it, or sent
    // bytes beyond its last reply, is seen here before a request is spent on
    // it, and the connection is replaced.
    struct pollfd pfd = {fd, POLLIN, 0};
    return poll(&pfd, 1, 0) == 0;
}

// The time a reply may take: its head, and a body read into memory, within
// a few network time-outs from the request; a body handed to the caller
// piece by piece for as long as it keeps coming at a useful pace.
class ReplyDeadline {
public:
    ReplyDeadline(HttpSession *hi, bool streamed)
        : hi_(hi), timeout_(ClampTimeout(hi->network_timeout)), streamed_(streamed)
    {
        hi_->deadline_passed = 0;
        if (timeout_ > 0)
            hi_->read_deadline = Clock::now() + std::chrono::milliseconds(int64_t{timeout_} * HTTP_REPLY_TIMEOUT_FACTOR);
    }
    ~ReplyDeadline() { hi_->read_deadline = {}; }
    ReplyDeadline(const ReplyDeadline &) = delete;
    ReplyDeadline &operator=(const ReplyDeadline &) = delete;

    // Before each read: in a streamed body, every HTTP_MIN_PROGRESS_BYTES
    // that arrived buy another network time-out.
    void BeforeRead()
    {
        if (timeout_ <= 0 || !streamed_ || !hi_->headers_done)
            return;
        if (!in_body_ || hi_->reply_bytes - mark_ >= HTTP_MIN_PROGRESS_BYTES) {
            in_body_ = true;
            mark_ = hi_->reply_bytes;
            hi_->read_deadline = Clock::now() + std::chrono::milliseconds(timeout_);
        }
    }
    bool Passed() const { return hi_->deadline_passed != 0; }
    void Describe(char *error_text) const
    {
        const auto received = static_cast<unsigned long long>(hi_->reply_bytes);
        if (in_body_)
            SetText(error_text, "The download made no progress for %ld ms (%llu bytes received)",
                    static_cast<long>(timeout_), received);
        else
            SetText(error_text, "The server did not send its reply within %lld ms (%llu bytes received)",
                    static_cast<long long>(timeout_) * HTTP_REPLY_TIMEOUT_FACTOR, received);
    }

private:
    using Clock = std::chrono::steady_clock;
    HttpSession *hi_;
    int32_t timeout_;
    bool streamed_;
    bool in_body_ = false;
    uint64_t mark_ = 0;
};

int Exchange(HttpSession *hi, bool post, const char *url, const char *extra, const char *body, char *error_text)
{
    if (!hi) {
        SetText(error_text, "Parameter 'hi' cannot be NULL");
        return -1;
    }
    if (!hi->allocate_body && !hi->drain_body) {
        SetText(error_text, "Parameter 'hi->allocate_body' or 'hi->drain_body' must be non-NULL");
        return -1;
    }
    uint32_t tls = 0;
    char host[HTTP_URL_HOST_SIZE], port[HTTP_URL_PORT_SIZE], path[HTTP_URL_PATH_SIZE];
    if (const char *problem = SplitUrl(url, &tls, host, sizeof host, port, sizeof port, path, sizeof path)) {
        SetText(error_text, "parse_url failed: %s", problem);
        return -1;
    }
    if (!body)
        body = "";
    RequestText request;
    try {
        request = BuildRequest(post, path, host, port, extra, hi->request.cookie, body, post ? strlen(body) : 0);
    } catch (const std::bad_alloc &) {
        SetText(error_text, "out of memory allocating request header");
        return -1;
    }

    bool retried = false;
    for (;;) {
        bool connected_anew = false;
        if (!Reusable(hi, tls, host, port)) {
            https_close(hi);
            https_init(hi, tls, hi->chain_validation);
            int proxy_failure = 0;
            uint32_t flags = 0;
            int rc = https_connect(hi, host, port, &proxy_failure, &flags);
            if (rc != 0) {
                char text[HTTP_ERROR_TEXT_SIZE];
                ConnectFailureText(hi, host, rc, flags, text, sizeof text);
                SetText(error_text, "%s%s (%d)", proxy_failure ? "Proxy failure: " : "", text, rc);
                https_close(hi);
                hi->response.status = -1;
                return -1;
            }
            connected_anew = true;
            ++hi->connection_count;
            hi->host[0] = hi->port[0] = '\0';
        }

        int wrc = https_write(hi, reinterpret_cast<const unsigned char *>(request.data()), request.size());
        if (wrc <= 0) {
            https_close(hi);
            // The request was not written whole: the server cannot have
            // acted on it, and it may be sent again, a POST too.
            if (wrc == MBEDTLS_ERR_NET_CONN_RESET && !retried) {
                retried = true;
                continue;
            }
            char text[HTTP_ERROR_TEXT_SIZE];
            http_strerror_internal(wrc, 0, text, sizeof text);
            SetText(error_text, "%s (%d)", text, wrc);
            hi->response.status = -1;
            return -1;
        }

        http_reset_reply(hi);
        ReplyDeadline deadline(hi, hi->drain_body != nullptr);
        int parsed = 0;
        bool ended = false;
        bool close_notify = false;  // the stream ended with TLS close_notify
        while (parsed == 0) {
            deadline.BeforeRead();
            size_t room = HTTP_RECEIVE_BUFFER_SIZE - 1 - hi->received;
            int n = https_read(hi, reinterpret_cast<unsigned char *>(hi->receive_buffer + hi->received), room);
            if (compat::SslReadAgain(n))
                continue;
            if (n == 0 || n == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || n == MBEDTLS_ERR_SSL_CONN_EOF) {
                ended = true;
                close_notify = n == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY;
                break;
            }
            // A reset before any byte of the reply on a reused connection is
            // the same idle drop as an orderly close.
            if (n == MBEDTLS_ERR_NET_CONN_RESET && hi->reply_bytes == 0 && !connected_anew && !retried && !post) {
                ended = true;
                break;
            }
            if (n < 0) {
                https_close(hi);
                if (deadline.Passed()) {
                    deadline.Describe(error_text);
                } else if (n == MBEDTLS_ERR_SSL_TIMEOUT) {
                    // Mbed TLS's own text ("SSL - The operation timed out")
                    // says neither who was silent nor for how long.
                    SetText(error_text, "The server sent nothing for %ld ms (%d)",
                            static_cast<long>(ClampTimeout(hi->network_timeout)), n);
                } else {
                    char text[HTTP_ERROR_TEXT_SIZE];
                    http_strerror_internal(n, 0, text, sizeof text);
                    SetText(error_text, "%s (%d)", text, n);
                }
                hi->response.status = -1;
                return -1;
            }
            hi->reply_bytes += static_cast<uint64_t>(n);
            hi->received += static_cast<uint64_t>(n);
            hi->receive_buffer[hi->received] = '\0';
            parsed = http_parse(hi, error_text);
        }
        if (parsed < 0) {
            https_close(hi);
            return -1;
        }
        if (ended) {
            https_close(hi);
            if (hi->reply_bytes == 0) {
                // A kept-alive connection that the server dropped is replaced
                // once. A POST is not sent again: the server read it whole
                // and may have acted on it (a signature made, a refresh token
                // spent). An idle connection that the server closed is
                // replaced before the request is written (Reusable).
                if (post) {
                    SetText(error_text,
                            "The server closed the connection without replying; the request was not sent again, "
                            "as the server may have acted on it");
                    hi->response.status = -1;
                    return -1;
                }
                if (!retried && !connected_anew) {
                    retried = true;
                    continue;
                }
                return 0;  // closed without a reply
            }
            // A body that runs to the end of the connection is complete
            // under TLS only when the server said so with close_notify: a
            // bare end of the stream may be an attacker's cut.
            if (hi->tls && !close_notify && hi->phase == HttpParsePhase::BodyToClose) {
                SetText(error_text,
                        "The reply was cut short: the connection ended without TLS close_notify (%llu body bytes "
                        "received)",
                        static_cast<unsigned long long>(hi->body_length));
                hi->response.status = -1;
                return -1;
            }
            if (http_parse_end(hi, error_text) != 1)
                return -1;
            return hi->response.status;
        }
        if (hi->response.close) {
            https_close(hi);
        } else {
            CopyText(hi->host, sizeof hi->host, host);
            CopyText(hi->port, sizeof hi->port, port);
            CopyText(hi->path, sizeof hi->path, path);
        }
        return hi->response.status;
    }
}

// Replies may carry credentials (grant replies): what is left of one in the
// receive buffer is wiped once the exchange is over. A failed exchange
// leaves no reason phrase: that of an earlier reply, or of a reply that
// failed after its status line, is not this exchange's.
int FinishExchange(HttpSession *hi, int status)
{
    if (!hi)
        return status;
    SecureWipe(hi->receive_buffer, sizeof hi->receive_buffer);
    if (status < 0) {
        hi->response.status = -1;
        hi->response.status_text[0] = '\0';
    }
    return status;
}

}  // namespace

int http_get(HttpSession *hi, const char *url, const char *extra_headers, char *error_text)
{
    return FinishExchange(hi, Exchange(hi, false, url, extra_headers, nullptr, error_text));
}

int http_post(HttpSession *hi, const char *url, const char *extra_headers, const char *body, char *error_text)
{
    return FinishExchange(hi, Exchange(hi, true, url, extra_headers, body, error_text));
}

// ---------------------------------------------------------------------------
// Streaming requests

namespace {

// The last error of the streaming calls, for http_strerror.
std::atomic<int> g_stream_error{0};

bool HasLineBreak(const char *text)
{
    return strpbrk(text, "\r\n") != nullptr;
}

// Streamed heads and pieces carry what callers send (cookies, bodies): their
// text is wiped like a request's.
int StreamSend(HttpSession *hi, std::string_view bytes)
{
    int rc = https_write(hi, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
    if (rc <= 0 && !bytes.empty()) {
        g_stream_error.store(rc < 0 ? rc : MBEDTLS_ERR_NET_SEND_FAILED);
        https_close(hi);
        return -1;
    }
    return 0;
}

}  // namespace

int http_open(HttpSession *hi, const char *url)
{
    if (!hi)
        return -1;
    uint32_t tls = 0;
    char host[256], port[10], path[1024];
    if (!parse_url(url, &tls, host, sizeof host, port, sizeof port, path, sizeof path) ||
        strlen(path) >= sizeof hi->path) {
        g_stream_error.store(MBEDTLS_ERR_NET_BAD_INPUT_DATA);
        return -1;
    }
    bool keep = false;
    if (hi->socket.fd >= 0 && hi->tls == tls && strcmp(hi->host, host) == 0 && strcmp(hi->port, port) == 0) {
        int so_error = 0;
        socklen_t so_len = sizeof so_error;
        keep = getsockopt(hi->socket.fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len) == 0 && so_error == 0;
    }
    if (!keep) {
        https_close(hi);
        https_init(hi, tls, hi->chain_validation);
        int proxy_failure = 0;
        uint32_t flags = 0;
        int rc = https_connect(hi, host, port, &proxy_failure, &flags);
        if (rc != 0) {
            g_stream_error.store(rc);
            https_close(hi);
            return -1;
        }
        ++hi->connection_count;
    }
    CopyText(hi->host, sizeof hi->host, host);
    CopyText(hi->port, sizeof hi->port, port);
    CopyText(hi->path, sizeof hi->path, path);
    return 0;
}

int http_write_header(HttpSession *hi)
{
    if (!hi)
        return -1;
    const HttpHeaderFields &q = hi->request;
    // Caller-set values go into header lines: a line break in one would
    // add lines of its own.
    if (!q.method[0] || HasLineBreak(q.method) || strchr(q.method, ' ') || HasLineBreak(q.content_type) ||
        HasLineBreak(q.referer) || HasLineBreak(q.cookie)) {
        g_stream_error.store(MBEDTLS_ERR_NET_BAD_INPUT_DATA);
        https_close(hi);
        return -1;
    }
    RequestText head;
    try {
        head.append(q.method).append(" ").append(hi->path).append(" HTTP/1.1\r\n");
        head.append("User-Agent: OrvaltDadAra/")
            .append(std::to_string(HTTP_VERSION_MAJOR))
            .append(".")
            .append(std::to_string(HTTP_VERSION_MINOR))
            .append("\r\n");
        head.append("Host: ").append(HostAndPort(hi->host, hi->port)).append("\r\n");
        head.append("Content-Type: ").append(q.content_type).append("\r\n");
        if (q.referer[0])
            head.append("Referer: ").append(q.referer).append("\r\n");
        if (q.chunked)
            head.append("Transfer-Encoding: chunked\r\n");
        else
            head.append("Content-Length: ").append(std::to_string(q.content_length)).append("\r\n");
        head.append(q.close ? "Connection: close\r\n" : "Connection: Keep-Alive\r\n");
        if (q.cookie[0])
            head.append("Cookie: ").append(q.cookie).append("\r\n");
        head.append("\r\n");
    } catch (const std::bad_alloc &) {
        g_stream_error.store(MBEDTLS_ERR_NET_SEND_FAILED);
        https_close(hi);
        return -1;
    }
    return StreamSend(hi, {head.data(), head.size()});
}

int http_write(HttpSession *hi, const char *bytes, int64_t length)
{
    if (!hi || !bytes || length <= 0 || length > INT_MAX)
        return -1;
    RequestText piece;
    try {
        if (hi->request.chunked) {
            char size[24];
            snprintf(size, sizeof size, "%llx\r\n", static_cast<unsigned long long>(length));
            piece.append(size).append(bytes, static_cast<size_t>(length)).append("\r\n");
        } else {
            piece.assign(bytes, static_cast<size_t>(length));
        }
    } catch (const std::bad_alloc &) {
        return -1;
    }
    if (StreamSend(hi, {piece.data(), piece.size()}) != 0)
        return -1;
    return static_cast<int>(length);
}

int http_write_end(HttpSession *hi)
{
    if (!hi)
        return -1;
    // A body of announced length ends with its last byte; anything more
    // would be read as the start of another request.
    if (!hi->request.chunked)
        return 0;
    if (StreamSend(hi, "0\r\n\r\n") != 0)
        return -1;
    return 5;
}

void http_strerror(char *text, size_t size)
{
    if (text && size)
        mbedtls_strerror(g_stream_error.load(), text, size);
}
