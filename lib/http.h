// HTTP/1.1 client: the kept-alive connection of a handle (HttpSession), GET
// and POST exchanges, the incremental reply parser, TCP connects with a
// time-out that shrinks after failures, and the TLS and proxy leg of a
// connection.
#pragma once

#include "dadara/tls.h"
#include "dadara/web.h"
#include "uniquefd.h"
#include "x509chain.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

inline constexpr int HTTP_VERSION_MAJOR = 24;
inline constexpr int HTTP_VERSION_MINOR = 3;
// Error texts of this layer are written into buffers of this size.
inline constexpr size_t HTTP_ERROR_TEXT_SIZE = 512;
inline constexpr size_t HTTP_RECEIVE_BUFFER_SIZE = 2048;
// Bounds on what a peer can make us hold.
inline constexpr size_t HTTP_MAX_HEAD_BYTES = 64 * 1024;
inline constexpr uint64_t HTTP_MAX_BODY_BYTES = 256ull * 1024 * 1024;
// A reply head, a reply read into memory and a connection's set-up (proxy
// tunnel, TLS handshake) must be complete within this many network
// time-outs, however the peer paces its bytes.
inline constexpr int HTTP_REPLY_TIMEOUT_FACTOR = 3;
// A body handed piece by piece to a caller may take as long as it needs, but
// must bring at least this many bytes within every network time-out.
inline constexpr uint64_t HTTP_MIN_PROGRESS_BYTES = 1024;

// One set of header values: the request's or the reply's.
struct HttpHeaderFields {
    char method[8];
    int32_t status;          // -1 after a parse failure
    char status_text[512];   // reason phrase
    char content_type[512];
    int64_t content_length;  // chunked: sum of the chunk sizes so far
    uint32_t chunked;
    uint32_t close;          // the peer closes after this reply
    char location[512];
    char referer[512];
    char cookie[512];
    uint32_t content_length_present;  // a Content-Length header was seen
    uint32_t transfer_encoding_present;  // a Transfer-Encoding header was seen
};

struct HttpSession;

// Where the parser stands inside one reply.
enum class HttpParsePhase : uint8_t {
    StatusLine,   // waiting for the status line (blank lines before it are skipped)
    Headers,
    Body,         // Content-Length body: `remaining` bytes still to come
    BodyToClose,  // no length given: the body runs to the end of the connection
    ChunkSize,
    ChunkData,
    ChunkEnd,     // the CRLF after a chunk's data
    Trailer,      // trailer lines after the last chunk, up to the empty line
    Done,
};

using HttpVerifyHook = int (*)(void *session, mbedtls_x509_crt *crt, int depth, uint32_t *flags);
// Makes `body` hold at least `needed` bytes plus a terminator; 0 or -1 with
// the error text (HTTP_ERROR_TEXT_SIZE bytes) filled.
using HttpAllocateBody = int (*)(HttpSession *session, uint64_t needed, char *error_text);
using HttpDrainBody = void (*)(HttpSession *session, const char *piece, size_t length);

// The TLS objects of one connection (created by https_init, freed by
// https_close). Holding them keeps the process's PSA crypto layer started.
struct HttpTlsObjects {
    HttpTlsObjects();
    ~HttpTlsObjects();
    HttpTlsObjects(const HttpTlsObjects &) = delete;
    HttpTlsObjects &operator=(const HttpTlsObjects &) = delete;

    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_entropy_context entropy;
    mbedtls_x509_crt empty_chain;  // stands in for a missing trust store: nothing is trusted
    bool psa_held = false;
};

struct HttpSession {
    HttpSession();
    ~HttpSession();
    HttpSession(const HttpSession &) = delete;
    HttpSession &operator=(const HttpSession &) = delete;

    uint32_t tls = 0;
    char host[256] = {};  // of the last completed exchange on this connection
    char port[8] = {};
    char path[512] = {};
    HttpHeaderFields request{};
    HttpHeaderFields response{};
    uint32_t chain_validation = 1;
    mbedtls_net_context socket;  // fd -1 when closed
    mbedtls_ssl_context *ssl = nullptr;  // these four point into tls_objects
    mbedtls_ssl_config *ssl_config = nullptr;
    mbedtls_ctr_drbg_context *drbg = nullptr;
    mbedtls_entropy_context *entropy = nullptr;
    mbedtls_x509_crt *trust_chain = nullptr;  // borrowed from the handle
    // The trust store holds no certificate; and why it lacks what "CA
    // Trust" names (or that it is empty), for verification failures.
    uint32_t trust_store_empty = 0;
    std::string trust_note;
    int32_t network_timeout = 30000;  // also the read time-out
    int32_t first_error_timeout = 15000;
    int32_t multiple_error_timeout = 2000;
    uint32_t proxy_mode = 1;
    std::string proxy_host, proxy_port, proxy_bypass;
    // Why the proxy URL given to http_set_proxy cannot be used; empty when it
    // can, or when none was given.
    std::string proxy_error;
    int64_t remaining = 0;
    char receive_buffer[HTTP_RECEIVE_BUFFER_SIZE] = {};
    uint64_t received = 0;
    uint32_t headers_done = 0;
    char *body = nullptr;  // malloc'd, zero-terminated after body_length bytes
    uint64_t body_capacity = 0, body_length = 0;
    void *hook_context = nullptr;
    int32_t last_depth = -1, trust_state = 0, first_only = 0;
    HttpVerifyHook verify_hook = nullptr;
    HttpAllocateBody allocate_body = nullptr;
    HttpDrainBody drain_body = nullptr;

    // Internal state.
    std::unique_ptr<HttpTlsObjects> tls_objects;
    HttpParsePhase phase = HttpParsePhase::StatusLine;
    uint64_t head_bytes = 0;      // bytes of head lines of the current reply
    uint32_t chunk_end_seen = 0;  // bytes of the CRLF after a chunk's data seen
    uint32_t head_only = 0;       // the reply has no body whatever it says (CONNECT)
    char connect_error[256] = {}; // detail of the last failed connect, when known
    uint64_t reply_bytes = 0;     // bytes read for the current reply
    uint64_t connection_count = 0;  // connections opened by this session
    // Reads wait no longer than this (when set), whatever their own time-out.
    std::chrono::steady_clock::time_point read_deadline{};
    uint32_t deadline_passed = 0;  // a read ended because of read_deadline
    // The connection's host when it is an IP address (4 or 16 bytes; length
    // 0 for a name): the server's certificate must list it as an iPAddress.
    unsigned char target_ip[16] = {};
    uint32_t target_ip_length = 0;
    // After a handshake whose certificate does not name the host: the names
    // it holds (X509CrtHostNames), for the report.
    std::string name_mismatch;
};

void http_init(HttpSession *hi, uint32_t chain_validation);
void http_set_network_timeout(HttpSession *hi, int32_t network, int32_t first_error, int32_t multiple_error);
int http_set_proxy(HttpSession *hi, uint32_t mode, const char *proxy_url, const char *bypass);
void http_close(HttpSession *hi);
void http_free(HttpSession *hi);
int http_get(HttpSession *hi, const char *url, const char *extra_headers, char *error_text);
int http_post(HttpSession *hi, const char *url, const char *extra_headers, const char *body, char *error_text);
int parse_url(const char *url, uint32_t *tls, char *host, size_t host_size, char *port, size_t port_size,
              char *path, size_t path_size);
// The sizes of the parts an exchange splits a URL into.
inline constexpr size_t HTTP_URL_HOST_SIZE = 256;
inline constexpr size_t HTTP_URL_PORT_SIZE = 10;
inline constexpr size_t HTTP_URL_PATH_SIZE = 1024;
// Why an exchange cannot use a URL (a static text such as "its port is
// empty", to follow "... is malformed: "), or null when it can.
const char *UrlProblem(const char *url);
int mbedtls_net_connect_timeout(HttpSession *hi, mbedtls_net_context *ctx, const char *host, const char *port,
                                int proto);
int https_write(HttpSession *hi, const unsigned char *bytes, size_t length);
int https_read(HttpSession *hi, unsigned char *buffer, size_t size);
void http_strerror_internal(int code, uint32_t verify_flags, char *text, size_t size);
int AllocateBodyInternal(HttpSession *hi, uint64_t needed, char *error_text);

// Streaming requests: the caller sets request.method, request.content_type,
// request.chunked or request.content_length, request.close, and optionally
// request.referer and request.cookie, then opens, writes the head, the body
// pieces and the end. Replies are not read here. Nothing in the library uses
// this; it is kept for embedding programs.
int http_open(HttpSession *hi, const char *url);
int http_write_header(HttpSession *hi);
int http_write(HttpSession *hi, const char *bytes, int64_t length);
int http_write_end(HttpSession *hi);
void http_strerror(char *text, size_t size);

// The reply parser. http_reset_reply prepares the session for a new reply;
// http_parse consumes the bytes in receive_buffer and returns 0 (more
// needed), 1 (reply complete) or -1 (failed, error text filled);
// http_parse_end is told that the stream ended and returns 1 when that
// completes the reply, -1 otherwise.
void http_reset_reply(HttpSession *hi);
int http_parse(HttpSession *hi, char *error_text);
int http_parse_end(HttpSession *hi, char *error_text);
int http_parse_header(HttpSession *hi, const char *line, char *error_text);
const char *strtoken(const char *text, char *token, size_t size);

// The connect time-out of the current fail level (milliseconds, 0 = no limit).
int32_t http_connect_timeout(const HttpSession *hi);
// Sets the process-wide fail level; for tests.
void http_set_fail_level(int level);

// TLS and proxy leg of a connection.
int https_init(HttpSession *hi, uint32_t tls, uint32_t chain_validation);
void https_close(HttpSession *hi);
int https_connect(HttpSession *hi, const char *host, const char *port, int *proxy_failure, uint32_t *verify_flags);
int VerifyCertificate(void *session, mbedtls_x509_crt *crt, int depth, uint32_t *flags);
// True when the certificate's subjectAltName lists this address (4 or 16
// bytes) as an iPAddress entry. DNS names and the CN never stand for an
// address.
bool X509CrtNamesIpAddress(const mbedtls_x509_crt *crt, const unsigned char *ip, size_t ip_length);
// The host names a certificate is for, as a name check reads them: its
// subjectAltName's DNS and IP entries ("DNS:a.example, IP:10.0.0.1"), or
// without one its common names ("CN=a.example"); "no host name" when it
// holds none. Control characters show as '?'; eight at most are listed.
std::string X509CrtHostNames(const mbedtls_x509_crt *crt);
int CopyCertificate(void *session, mbedtls_x509_crt *crt, int depth, uint32_t *flags);
// The proxy to use for a target of that scheme (tls): 1 with its host and
// port, 0 for none, -1 when one is configured (the session's URL in url
// mode, the environment's in automatic mode, read anew at each call) but
// cannot be used, with the reason in *unusable. The bypass list is filled in
// every case.
int proxy_get_options(const HttpSession *hi, uint32_t tls, std::string &host, std::string &port, std::string &bypass,
                      std::string *unusable = nullptr);
// The proxy the environment names for a target of that scheme, as curl
// reads it: https_proxy, HTTPS_PROXY (TLS) or http_proxy (plain; never
// HTTP_PROXY), then all_proxy, ALL_PROXY; empty variables count as unset.
// A URL without "://" gets "http://" in front. The bypass list is no_proxy,
// else NO_PROXY. False, both cleared, when no proxy is named.
bool EnvironmentProxy(bool tls, std::string &url, std::string &bypass);
// Splits a proxy URL into host and port; false with the reason when it
// cannot be used (ProxyUrlProblem). The one check of a proxy URL: requests
// and the places that store one both go by it.
bool proxy_parse_url(const char *url, std::string &host, std::string &port, std::string &why);
// Why the transport cannot use a proxy URL, or null when it can: a static
// text, to follow "cannot be used: ". The proxy is spoken to in plain HTTP,
// so the scheme must be http:// (any case; a URL without one counts as
// http://); user names and passwords, IPv6 address literals, a missing host
// and a bad port are refused too.
const char *ProxyUrlProblem(const char *url);
// The text a refused proxy URL is reported with ("proxy URL ... cannot be
// used: why"), its credentials left out.
std::string proxy_refusal_text(const char *url, const std::string &why);
// 1 when the bypass list (curl's no_proxy rules, plus entries written as
// URLs) says that the host is reached without the proxy.
int proxy_detect_bypass(const char *host, const char *bypass);
int strcicmp(const char *a, const char *b);
int proxy_net_connect_timeout(HttpSession *hi, mbedtls_net_context *ctx, const char *host, const char *port,
                              const char *proxy_host, const char *proxy_port, const char *bypass);

// Socket callbacks for Mbed TLS: sends never raise SIGPIPE and every wait
// uses poll, so any descriptor number works.
// ctx is the HttpSession.
int HttpNetSend(void *ctx, const unsigned char *buf, size_t len);
int HttpNetRecv(void *ctx, unsigned char *buf, size_t len);
int HttpNetRecvTimeout(void *ctx, unsigned char *buf, size_t len, uint32_t timeout_ms);
