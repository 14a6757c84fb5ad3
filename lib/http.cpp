// HTTP/1.1 client: exchanges on a kept-alive connection, the reply parser and
// TCP connects with a time-out that shrinks after failures.
#include "http.h"

#include "encoding.h"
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
#include <cctype>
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

namespace {

// Consecutive failed connects: selects the connect time-out.
std::atomic<int> https_connect_fail_state{0};

// Chunk-size lines are short; a longer one is refused before it fills the buffer.
constexpr size_t kMaxChunkSizeLine = 1024;
// The body buffer is sized from Content-Length up to this much at once and
// grows with what arrives beyond it.
constexpr uint64_t kBodyPreallocate = 4ull * 1024 * 1024;

void SetText(char *error_text, const char *format, ...) __attribute__((format(printf, 2, 3)));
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

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    return strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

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
            hi->proxy_error = "proxy URL " + ProxyUrlForTrace(proxy_url) + " cannot be used: " + why;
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

int parse_url(const char *url, uint32_t *tls, char *host, size_t host_size, char *port, size_t port_size,
              char *path, size_t path_size)
{
    if (!url || !host || !port || !path || host_size == 0 || port_size == 0 || path_size == 0)
        return 0;
    std::string_view rest(url);
    uint32_t is_tls = 0;
    if (StartsWithIgnoreCase(rest, "https://")) {
        is_tls = 1;
        rest.remove_prefix(8);
    } else if (StartsWithIgnoreCase(rest, "http://")) {
        rest.remove_prefix(7);
    }
    size_t slash = rest.find('/');
    std::string_view host_port = rest.substr(0, slash);
    std::string_view path_part = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    size_t colon = host_port.find(':');
    std::string_view host_part = host_port.substr(0, colon);
    std::string_view port_part = colon == std::string_view::npos ? std::string_view(is_tls ? "443" : "80")
                                                                 : host_port.substr(colon + 1);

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
    if (host_part.empty() || host_part.size() >= host_size || !clean(host_part))
        return 0;
    if (port_part.empty() || port_part.size() > 5 || port_part.size() >= port_size)
        return 0;
    unsigned long port_number = 0;
    for (char c : port_part) {
        if (c < '0' || c > '9')
            return 0;
        port_number = port_number * 10 + static_cast<unsigned long>(c - '0');
    }
    if (port_number == 0 || port_number > 65535)
        return 0;
    if (path_part.size() >= path_size || !clean(path_part))
        return 0;
    if (tls)
        *tls = is_tls;
    CopyText(host, host_size, host_part);
    CopyText(port, port_size, port_part);
    CopyText(path, path_size, path_part);
    return 1;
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
// Reply parser

int AllocateBodyInternal(HttpSession *hi, uint64_t needed, char *error_text)
{
    if (needed < hi->body_capacity)
        return 0;
    if (needed >= SIZE_MAX - 1) {
        SetText(error_text, "Failed to allocate %lu bytes HTTP receive buffer", static_cast<unsigned long>(needed));
        return -1;
    }
    size_t size = static_cast<size_t>(needed) + 1;
    if (!hi->body) {
        hi->body = static_cast<char *>(malloc(size));
        if (!hi->body) {
            SetText(error_text, "Failed to allocate %lu bytes HTTP receive buffer", static_cast<unsigned long>(size));
            return -1;
        }
        hi->body[0] = '\0';
        hi->body_length = 0;
    } else {
        // Not realloc: the old block is wiped before it is given back, as a
        // body may hold credentials.
        char *grown = static_cast<char *>(malloc(size));
        if (!grown) {
            SetText(error_text, "Failed to re-allocate %lu bytes HTTP receive buffer",
                    static_cast<unsigned long>(size));
            return -1;
        }
        memcpy(grown, hi->body, static_cast<size_t>(hi->body_capacity));
        SecureWipe(hi->body, static_cast<size_t>(hi->body_capacity));
        free(hi->body);
        hi->body = grown;
    }
    hi->body_capacity = size;
    return 0;
}

void http_reset_reply(HttpSession *hi)
{
    HttpHeaderFields &r = hi->response;
    r.status = 0;
    r.status_text[0] = '\0';
    r.content_type[0] = '\0';
    r.content_length = 0;
    r.content_length_present = 0;
    r.chunked = 0;
    r.close = 0;
    r.location[0] = '\0';
    SecureWipe(r.cookie, sizeof r.cookie);  // a session cookie is a credential
    hi->received = 0;
    hi->receive_buffer[0] = '\0';
    hi->headers_done = 0;
    SecureWipe(hi->body, static_cast<size_t>(hi->body_capacity));
    free(hi->body);
    hi->body = nullptr;
    hi->body_capacity = 0;
    hi->body_length = 0;
    hi->remaining = 0;
    hi->phase = HttpParsePhase::StatusLine;
    hi->head_bytes = 0;
    hi->chunk_end_seen = 0;
    hi->reply_bytes = 0;
}

const char *strtoken(const char *text, char *token, size_t size)
{
    if (size > 0)
        token[0] = '\0';
    if (!text)
        return nullptr;
    while (IsBlank(*text))
        ++text;
    const char *start = text;
    while (*text && *text != ' ' && *text != '\n')
        ++text;
    std::string_view word(start, static_cast<size_t>(text - start));
    while (!word.empty() && IsBlank(word.back()))
        word.remove_suffix(1);
    if (size > 0)
        CopyText(token, size, word);
    if (*text == ' ' && text[1] != '\0')
        return text + 1;
    return nullptr;
}

namespace {

// "HTTP/1.1 404 Not Found": a version beginning "HTTP/", a three-digit code,
// the reason phrase.
bool ParseStatusLine(HttpSession *hi, const char *line)
{
    char version[256];
    char code[512];
    const char *rest = strtoken(line, version, sizeof version);
    if (strncmp(version, "HTTP/", 5) != 0)
        return false;
    rest = strtoken(rest, code, sizeof code);
    if (strlen(code) != 3 || !isdigit(static_cast<unsigned char>(code[0])) ||
        !isdigit(static_cast<unsigned char>(code[1])) || !isdigit(static_cast<unsigned char>(code[2])) ||
        code[0] == '0')
        return false;
    hi->response.status = atoi(code);
    CopyPrintable(hi->response.status_text, sizeof hi->response.status_text,
                  TrimBlanks(rest ? std::string_view(rest) : std::string_view()));
    return true;
}

// A decimal Content-Length: digits only, no sign, no overflow.
bool ParseContentLength(std::string_view value, int64_t *out)
{
    if (value.empty() || value.size() > 19)
        return false;
    int64_t v = 0;
    for (char c : value) {
        if (c < '0' || c > '9')
            return false;
        int d = c - '0';
        if (v > (INT64_MAX - d) / 10)
            return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

// A chunk-size line: hexadecimal digits, then optionally blanks and chunk
// extensions, which are ignored.
bool ParseChunkSize(std::string_view line, int64_t *out)
{
    uint64_t v = 0;
    size_t i = 0;
    for (; i < line.size(); ++i) {
        int d = HexDigitValue(static_cast<unsigned char>(line[i]));
        if (d < 0)
            break;
        if (i == 16)
            return false;
        v = v * 16 + static_cast<uint64_t>(d);
    }
    if (i == 0 || v > static_cast<uint64_t>(INT64_MAX))
        return false;
    std::string_view rest = TrimBlanks(line.substr(i));
    if (!rest.empty() && rest.front() != ';')
        return false;
    *out = static_cast<int64_t>(v);
    return true;
}

// Hands body bytes to the drain hook or appends them to the body buffer.
bool DeliverBody(HttpSession *hi, const char *piece, size_t length, char *error_text)
{
    if (length == 0)
        return true;
    if (hi->drain_body) {
        hi->drain_body(hi, piece, length);
        return true;
    }
    uint64_t needed = hi->body_length + length;
    if (needed > HTTP_MAX_BODY_BYTES) {
        SetText(error_text, "Reply body larger than %llu bytes", static_cast<unsigned long long>(HTTP_MAX_BODY_BYTES));
        return false;
    }
    if (!hi->body || needed >= hi->body_capacity) {
        if (!hi->allocate_body) {
            SetText(error_text, "Parameter 'hi->allocate_body' or 'hi->drain_body' must be non-NULL");
            return false;
        }
        // Grow geometrically so a body of unknown length is copied a bounded number of times.
        uint64_t want = std::max<uint64_t>(needed, hi->body_capacity * 2);
        want = std::min<uint64_t>(want, HTTP_MAX_BODY_BYTES);
        if (hi->allocate_body(hi, want, error_text) != 0)
            return false;
        if (!hi->body || hi->body_capacity <= needed) {
            SetText(error_text, "Failed to allocate %lu bytes HTTP receive buffer",
                    static_cast<unsigned long>(needed + 1));
            return false;
        }
    }
    memcpy(hi->body + hi->body_length, piece, length);
    hi->body_length = needed;
    hi->body[hi->body_length] = '\0';
    return true;
}

// Sizes the body buffer before the first byte of a body of known length.
bool PrepareBody(HttpSession *hi, uint64_t announced, char *error_text)
{
    if (hi->drain_body || hi->body)
        return true;
    if (announced > HTTP_MAX_BODY_BYTES) {
        SetText(error_text, "Reply body larger than %llu bytes", static_cast<unsigned long long>(HTTP_MAX_BODY_BYTES));
        return false;
    }
    if (!hi->allocate_body) {
        SetText(error_text, "Parameter 'hi->allocate_body' or 'hi->drain_body' must be non-NULL");
        return false;
    }
    uint64_t size = announced ? std::min(announced, kBodyPreallocate) : hi->body_capacity + 10240;
    return hi->allocate_body(hi, size, error_text) == 0;
}

// The empty line after the headers: decides how the body is framed.
bool EndOfHead(HttpSession *hi, char *error_text)
{
    HttpHeaderFields &r = hi->response;
    if (r.status >= 100 && r.status < 200) {
        // An interim reply; the final one follows on the same connection.
        r.status = 0;
        r.status_text[0] = '\0';
        r.content_length = 0;
        r.content_length_present = 0;
        r.chunked = 0;
        r.close = 0;
        hi->phase = HttpParsePhase::StatusLine;
        return true;
    }
    hi->headers_done = 1;
    if (hi->head_only || r.status == 204 || r.status == 304) {
        r.chunked = 0;
        hi->phase = HttpParsePhase::Done;
        return true;
    }
    if (r.chunked) {
        r.content_length = 0;
        hi->remaining = -1;
        hi->phase = HttpParsePhase::ChunkSize;
        return true;
    }
    if (r.content_length_present) {
        hi->remaining = r.content_length;
        if (r.content_length == 0) {
            hi->phase = HttpParsePhase::Done;
            return true;
        }
        hi->phase = HttpParsePhase::Body;
        return PrepareBody(hi, static_cast<uint64_t>(r.content_length), error_text);
    }
    // Neither length nor chunks: the body ends with the connection.
    r.close = 1;
    hi->remaining = 0;
    hi->phase = HttpParsePhase::BodyToClose;
    return true;
}

}  // namespace

int http_parse_header(HttpSession *hi, const char *line, char *error_text)
{
    HttpHeaderFields &r = hi->response;
    if (strncmp(line, "HTTP", 4) == 0) {
        if (!ParseStatusLine(hi, line)) {
            SetText(error_text, "Malformed status line in reply");
            return -1;
        }
        return 0;
    }
    std::string_view text(line);
    size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return 0;
    std::string_view name = TrimBlanks(text.substr(0, colon));
    std::string_view value = TrimBlanks(text.substr(colon + 1));
    if (value.empty())
        return 0;
    // Text values keep their first word, as a content type keeps "type;".
    std::string_view first = value.substr(0, std::min(value.find_first_of(" \t"), value.size()));

    if (EqualsIgnoreCase(name, "content-length")) {
        int64_t length = 0;
        if (!ParseContentLength(value, &length) || (r.content_length_present && r.content_length != length)) {
            SetText(error_text, "Malformed Content-Length in reply");
            return -1;
        }
        r.content_length = length;
        r.content_length_present = 1;
    } else if (EqualsIgnoreCase(name, "transfer-encoding")) {
        if (StartsWithIgnoreCase(first, "chunked"))
            r.chunked = 1;
    } else if (EqualsIgnoreCase(name, "connection")) {
        if (StartsWithIgnoreCase(first, "close"))
            r.close = 1;
    } else if (EqualsIgnoreCase(name, "content-type")) {
        CopyPrintable(r.content_type, sizeof r.content_type, first);
    } else if (EqualsIgnoreCase(name, "location")) {
        CopyPrintable(r.location, sizeof r.location, first);
    } else if (EqualsIgnoreCase(name, "set-cookie")) {
        CopyPrintable(r.cookie, sizeof r.cookie, first);
    }
    return 0;
}

int http_parse(HttpSession *hi, char *error_text)
{
    char *buf = hi->receive_buffer;
    const size_t len = std::min<uint64_t>(hi->received, HTTP_RECEIVE_BUFFER_SIZE - 1);
    size_t pos = 0;
    HttpHeaderFields &r = hi->response;

    auto fail = [&]() {
        r.status = -1;
        hi->phase = HttpParsePhase::Done;
        hi->received = 0;
        buf[0] = '\0';
        return -1;
    };
    // Finds the CRLF that ends the line starting at pos.
    auto line_end = [&]() -> size_t {
        for (size_t i = pos; i + 1 < len; ++i)
            if (buf[i] == '\r' && buf[i + 1] == '\n')
                return i;
        return std::string_view::npos;
    };

    for (;;) {
        switch (hi->phase) {
        case HttpParsePhase::StatusLine:
        case HttpParsePhase::Headers:
        case HttpParsePhase::Trailer: {
            size_t end = line_end();
            if (end == std::string_view::npos) {
                if (len - pos >= HTTP_RECEIVE_BUFFER_SIZE - 1) {
                    SetText(error_text, "Reply header line longer than %zu bytes", HTTP_RECEIVE_BUFFER_SIZE - 2);
                    return fail();
                }
                goto need_more;
            }
            size_t line_length = end - pos;
            hi->head_bytes += line_length + 2;
            if (hi->head_bytes > HTTP_MAX_HEAD_BYTES) {
                SetText(error_text, "Reply header larger than %zu bytes", HTTP_MAX_HEAD_BYTES);
                return fail();
            }
            buf[end] = '\0';
            const char *line = buf + pos;
            pos = end + 2;
            if (hi->phase == HttpParsePhase::StatusLine) {
                if (line_length == 0)
                    continue;  // stray empty lines before a reply are tolerated
                if (!ParseStatusLine(hi, line)) {
                    SetText(error_text, "Malformed status line in reply");
                    return fail();
                }
                hi->phase = HttpParsePhase::Headers;
            } else if (hi->phase == HttpParsePhase::Trailer) {
                if (line_length == 0)
                    hi->phase = HttpParsePhase::Done;
            } else if (line_length != 0) {
                if (strncmp(line, "HTTP", 4) != 0 && http_parse_header(hi, line, error_text) != 0)
                    return fail();
            } else if (!EndOfHead(hi, error_text)) {
                return fail();
            }
            break;
        }
        case HttpParsePhase::Body:
        case HttpParsePhase::ChunkData: {
            size_t n = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(hi->remaining), len - pos));
            if (n == 0)
                goto need_more;
            if (!DeliverBody(hi, buf + pos, n, error_text))
                return fail();
            pos += n;
            hi->remaining -= static_cast<int64_t>(n);
            if (hi->remaining == 0) {
                if (hi->phase == HttpParsePhase::Body) {
                    hi->phase = HttpParsePhase::Done;
                } else {
                    hi->phase = HttpParsePhase::ChunkEnd;
                    hi->chunk_end_seen = 0;
                }
            }
            break;
        }
        case HttpParsePhase::BodyToClose:
            if (!DeliverBody(hi, buf + pos, len - pos, error_text))
                return fail();
            pos = len;
            goto need_more;
        case HttpParsePhase::ChunkSize: {
            size_t end = line_end();
            if (end == std::string_view::npos) {
                if (len - pos > kMaxChunkSizeLine) {
                    SetText(error_text, "Malformed chunk size in reply");
                    return fail();
                }
                goto need_more;
            }
            int64_t size = 0;
            if (end - pos > kMaxChunkSizeLine || !ParseChunkSize(std::string_view(buf + pos, end - pos), &size)) {
                SetText(error_text, "Malformed chunk size in reply");
                return fail();
            }
            pos = end + 2;
            if (size == 0) {
                hi->phase = HttpParsePhase::Trailer;
                break;
            }
            if (r.content_length > INT64_MAX - size) {
                SetText(error_text, "Malformed chunk size in reply");
                return fail();
            }
            r.content_length += size;
            if (!hi->drain_body && static_cast<uint64_t>(r.content_length) > HTTP_MAX_BODY_BYTES) {
                SetText(error_text, "Reply body larger than %llu bytes",
                        static_cast<unsigned long long>(HTTP_MAX_BODY_BYTES));
                return fail();
            }
            if (!hi->drain_body && hi->body_length + static_cast<uint64_t>(size) >= hi->body_capacity) {
                if (!hi->allocate_body) {
                    SetText(error_text, "Parameter 'hi->allocate_body' or 'hi->drain_body' must be non-NULL");
                    return fail();
                }
                // Room for the chunk (up to kBodyPreallocate before its bytes
                // arrive), and at least twice what is held: every growth copies
                // the body, so many small chunks must not grow it each time.
                uint64_t want = std::min<uint64_t>(static_cast<uint64_t>(r.content_length),
                                                   hi->body_length + kBodyPreallocate);
                want = std::max<uint64_t>(want, std::min<uint64_t>(hi->body_capacity * 2, HTTP_MAX_BODY_BYTES));
                if (hi->allocate_body(hi, want, error_text) != 0)
                    return fail();
            }
            hi->remaining = size;
            hi->phase = HttpParsePhase::ChunkData;
            break;
        }
        case HttpParsePhase::ChunkEnd:
            while (pos < len && hi->chunk_end_seen < 2) {
                char expected = hi->chunk_end_seen == 0 ? '\r' : '\n';
                if (buf[pos] != expected) {
                    SetText(error_text, "Malformed chunked reply: chunk data not followed by CRLF");
                    return fail();
                }
                ++pos;
                ++hi->chunk_end_seen;
            }
            if (hi->chunk_end_seen < 2)
                goto need_more;
            hi->remaining = -1;
            hi->phase = HttpParsePhase::ChunkSize;
            break;
        case HttpParsePhase::Done:
            if (pos < len && !hi->head_only) {
                // Bytes beyond the reply that was announced.
                SetText(error_text, "Failed to process chunked response");
                return fail();
            }
            r.chunked = 0;
            hi->received = 0;
            buf[0] = '\0';
            return 1;
        }
    }

need_more:
    if (pos > 0) {
        memmove(buf, buf + pos, len - pos);
    }
    hi->received = len - pos;
    buf[hi->received] = '\0';
    return 0;
}

int http_parse_end(HttpSession *hi, char *error_text)
{
    if (hi->phase == HttpParsePhase::BodyToClose || hi->phase == HttpParsePhase::Done) {
        hi->phase = HttpParsePhase::Done;
        hi->response.chunked = 0;
        return 1;
    }
    // remaining is -1 while a chunk-size line is awaited: nothing is missing then.
    const int64_t received = hi->response.content_length - std::max<int64_t>(hi->remaining, 0);
    if (hi->headers_done && hi->response.chunked)
        SetText(error_text, "Connection closed before the chunked reply body was complete (%lld bytes received)",
                static_cast<long long>(received));
    else if (hi->headers_done)
        SetText(error_text, "Connection closed before the reply body was complete (%lld of %lld bytes received)",
                static_cast<long long>(received), static_cast<long long>(hi->response.content_length));
    else
        SetText(error_text, "Connection closed before the reply header was complete");
    hi->response.status = -1;
    hi->phase = HttpParsePhase::Done;
    return -1;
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
    req.append("Host: ").append(host).append(":").append(port).append("\r\n");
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
    char host[256], port[10], path[1024];
    if (!parse_url(url, &tls, host, sizeof host, port, sizeof port, path, sizeof path)) {
        SetText(error_text, "parse_url failed");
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
                if (hi->connect_error[0])
                    snprintf(text, sizeof text, "%s", hi->connect_error);
                else
                    http_strerror_internal(rc, flags, text, sizeof text);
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
        while (parsed == 0) {
            deadline.BeforeRead();
            size_t room = HTTP_RECEIVE_BUFFER_SIZE - 1 - hi->received;
            int n = https_read(hi, reinterpret_cast<unsigned char *>(hi->receive_buffer + hi->received), room);
            if (compat::SslReadAgain(n))
                continue;
            if (n == 0 || n == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) {
                ended = true;
                break;
            }
            // A reset before any byte of the reply on a reused connection is
            // the same idle drop as an orderly close.
            if (n == MBEDTLS_ERR_NET_CONN_RESET && hi->reply_bytes == 0 && !connected_anew && !retried) {
                ended = true;
                break;
            }
            if (n < 0) {
                https_close(hi);
                if (deadline.Passed()) {
                    deadline.Describe(error_text);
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
                // A kept-alive connection that the server dropped is replaced once.
                if (!retried && !connected_anew) {
                    retried = true;
                    continue;
                }
                return 0;  // closed without a reply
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

}  // namespace

// Replies may carry credentials (grant replies): what is left of one in the
// receive buffer is wiped once the exchange is over.
int http_get(HttpSession *hi, const char *url, const char *extra_headers, char *error_text)
{
    int status = Exchange(hi, false, url, extra_headers, nullptr, error_text);
    if (hi)
        SecureWipe(hi->receive_buffer, sizeof hi->receive_buffer);
    return status;
}

int http_post(HttpSession *hi, const char *url, const char *extra_headers, const char *body, char *error_text)
{
    int status = Exchange(hi, true, url, extra_headers, body, error_text);
    if (hi)
        SecureWipe(hi->receive_buffer, sizeof hi->receive_buffer);
    return status;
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
        head.append("Host: ").append(hi->host).append(":").append(hi->port).append("\r\n");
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
