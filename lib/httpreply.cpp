// HTTP/1.1 reply parser: the status line, the headers, and a body framed by
// Content-Length, by chunks or by the end of the connection, within bounds
// on what a peer can make us hold.
#include "http.h"

#include "http_internal.h"

#include "encoding.h"
#include "secure.h"
#include "textutil.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

using namespace http;

namespace {

// Chunk-size lines are short; a longer one is refused before it fills the buffer.
constexpr size_t kMaxChunkSizeLine = 1024;
// A chunk's room is made up to this much before its bytes arrive.
constexpr uint64_t kChunkPreallocate = 4ull * 1024 * 1024;

}  // namespace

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
    r.transfer_encoding_present = 0;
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
    // The announced length at once (within the limit above): growing the
    // buffer on the way would copy, and wipe, the body again each time.
    uint64_t size = announced ? announced : hi->body_capacity + 10240;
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
        r.transfer_encoding_present = 0;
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
    // Two framings at once: the one we would not pick could be how a party
    // between us and the server reads the reply (RFC 9112, section 6.3).
    if (r.transfer_encoding_present && r.content_length_present) {
        SetText(error_text, "Reply carries both Content-Length and Transfer-Encoding");
        return false;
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
        // A list of codings, possibly over several lines: the body is
        // chunked when chunked is the last one applied (RFC 9112, 6.3).
        r.transfer_encoding_present = 1;
        std::string_view rest = value;
        while (!rest.empty()) {
            size_t comma = rest.find(',');
            std::string_view coding = rest.substr(0, comma);
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            coding = TrimBlanks(coding.substr(0, coding.find(';')));
            if (!coding.empty())
                r.chunked = EqualsIgnoreCase(coding, "chunked") ? 1 : 0;
        }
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
                // Room for the chunk (up to kChunkPreallocate before its bytes
                // arrive), and at least twice what is held: every growth copies
                // the body, so many small chunks must not grow it each time.
                uint64_t want = std::min<uint64_t>(static_cast<uint64_t>(r.content_length),
                                                   hi->body_length + kChunkPreallocate);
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
