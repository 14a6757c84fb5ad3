// The reply parser fed from tables: every reply split at every byte boundary
// must parse to the same status, text and body; malformed framing fails.
#include "http.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace http_parser_test {

struct Parsed {
    int rc = 0;  // 1 complete, -1 failed, 0 still waiting
    int status = 0;
    std::string status_text;
    std::string body;
    int64_t content_length = 0;
    bool close = false;
    std::string error;
    std::vector<std::string> pieces;  // what a drain hook received
};

void Drain(HttpSession *s, const char *piece, size_t length)
{
    static_cast<Parsed *>(s->hook_context)->pieces.emplace_back(piece, length);
}

// Feeds the pieces as separate reads; `end` reports the end of the stream
// after the last one.
Parsed Feed(const std::vector<std::string> &pieces, bool end, bool drain = false)
{
    Parsed out;
    HttpSession s;
    s.allocate_body = AllocateBodyInternal;
    if (drain) {
        s.drain_body = Drain;
        s.hook_context = &out;
    }
    http_reset_reply(&s);
    char err[HTTP_ERROR_TEXT_SIZE] = "";
    int rc = 0;
    for (const std::string &piece : pieces) {
        size_t off = 0;
        while (rc == 0 && off < piece.size()) {
            size_t room = HTTP_RECEIVE_BUFFER_SIZE - 1 - s.received;
            EXPECT_GT(room, 0u) << "parser left no room in the receive buffer";
            if (room == 0)
                return out;
            size_t n = std::min(room, piece.size() - off);
            memcpy(s.receive_buffer + s.received, piece.data() + off, n);
            s.received += n;
            s.receive_buffer[s.received] = '\0';
            off += n;
            rc = http_parse(&s, err);
        }
        if (rc != 0)
            break;
    }
    if (rc == 0 && end)
        rc = http_parse_end(&s, err);
    out.rc = rc;
    out.status = s.response.status;
    out.status_text = s.response.status_text;
    if (s.body) {
        EXPECT_EQ(s.body[s.body_length], '\0') << "body not zero-terminated";
        out.body.assign(s.body, s.body_length);
    }
    out.content_length = s.response.content_length;
    out.close = s.response.close;
    out.error = err;
    return out;
}

std::vector<std::vector<std::string>> EverySplit(const std::string &reply)
{
    std::vector<std::vector<std::string>> splits;
    splits.push_back({reply});
    for (size_t k = 1; k < reply.size(); ++k)
        splits.push_back({reply.substr(0, k), reply.substr(k)});
    std::vector<std::string> bytes;
    for (char c : reply)
        bytes.emplace_back(1, c);
    splits.push_back(bytes);
    return splits;
}

struct GoodCase {
    const char *name;
    std::string reply;
    bool needs_end;  // complete only when the stream ends
    int status;
    std::string text;
    std::string body;
};

const std::vector<GoodCase> &GoodCases()
{
    static const std::vector<GoodCase> cases = {
        {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: application/json\r\n\r\nhello", false,
         200, "OK", "hello"},
        {"chunked with extension", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5;x=1\r\npedia\r\n0\r\n\r\n",
         false, 200, "OK", "Wikipedia"},
        {"chunked with trailer", "HTTP/1.1 201 Created\r\ntransfer-encoding: Chunked\r\n\r\nA\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n",
         false, 201, "Created", "0123456789"},
        {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false, 404, "Not Found", ""},
        {"interim reply first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, 200,
         "OK", "ok"},
        {"no content", "HTTP/1.1 204 No Content\r\n\r\n", false, 204, "No Content", ""},
        {"not modified ignores length", "HTTP/1.1 304 Not Modified\r\nContent-Length: 100\r\n\r\n", false, 304,
         "Not Modified", ""},
        {"body to end of connection", "HTTP/1.0 200 ok\r\nContent-type: text/html\r\n\r\n<html>x</html>", true, 200,
         "ok", "<html>x</html>"},
        {"empty lines before status", "\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", false, 200, "OK", "x"},
        {"long reason", "HTTP/1.1 503 Service Temporarily Unavailable\r\nContent-Length: 0\r\n\r\n", false, 503,
         "Service Temporarily Unavailable", ""},
        {"no blank after colon", "HTTP/1.1 200 OK\r\nContent-Length:3\r\n\r\nabc", false, 200, "OK", "abc"},
        {"same length twice", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", false, 200, "OK",
         "abc"},
        {"no reason", "HTTP/1.1 200\r\nContent-Length: 1\r\n\r\nz", false, 200, "", "z"},
        // Chunked is the last transfer coding of the list, on one line or
        // over several (RFC 9112, 6.3).
        {"codings listed", "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity, chunked\r\n\r\n4\r\nWiki\r\n0\r\n\r\n",
         false, 200, "OK", "Wiki"},
        {"codings over two lines",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nTransfer-Encoding: CHUNKED\r\n\r\n2\r\nok\r\n0\r\n\r\n",
         false, 200, "OK", "ok"},
        {"coding parameters", "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity,chunked ;q=1\r\n\r\n1\r\nx\r\n0\r\n\r\n",
         false, 200, "OK", "x"},
        // Chunked before another coding is not the framing: the body runs to
        // the end of the connection.
        {"chunked not last", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, identity\r\n\r\n1\r\nx", true, 200, "OK",
         "1\r\nx"},
        {"chunked as a prefix", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunkedx\r\n\r\nabc", true, 200, "OK", "abc"},
    };
    return cases;
}

TEST(HttpParser, EveryByteBoundaryGivesTheSameReply)
{
    for (const GoodCase &c : GoodCases()) {
        for (const auto &split : EverySplit(c.reply)) {
            Parsed p = Feed(split, c.needs_end);
            std::string where = std::string(c.name) + " split into " + std::to_string(split.size()) + " pieces, first " +
                                std::to_string(split[0].size());
            ASSERT_EQ(p.rc, 1) << where << ": " << p.error;
            EXPECT_EQ(p.status, c.status) << where;
            EXPECT_EQ(p.status_text, c.text) << where;
            EXPECT_EQ(p.body, c.body) << where;
        }
    }
}

TEST(HttpParser, ChunkedContentLengthIsTheSumOfChunks)
{
    Parsed p = Feed({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n"}, false);
    ASSERT_EQ(p.rc, 1);
    EXPECT_EQ(p.content_length, 9);
}

TEST(HttpParser, ReplyWithoutLengthRunsToTheEndAndClosesTheConnection)
{
    Parsed waiting = Feed({"HTTP/1.1 200 OK\r\n\r\nabc"}, false);
    EXPECT_EQ(waiting.rc, 0) << "must wait for the end of the connection";
    Parsed done = Feed({"HTTP/1.1 200 OK\r\n\r\nabc", "def"}, true);
    ASSERT_EQ(done.rc, 1);
    EXPECT_EQ(done.body, "abcdef");
    EXPECT_TRUE(done.close);
}

TEST(HttpParser, DrainHookReceivesTheBody)
{
    Parsed p = Feed({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWi", "ki\r\n0\r\n\r\n"}, false, true);
    ASSERT_EQ(p.rc, 1);
    EXPECT_EQ(p.body, "");
    std::string joined;
    for (auto &piece : p.pieces)
        joined += piece;
    EXPECT_EQ(joined, "Wiki");
}

TEST(HttpParser, MalformedFramingFailsAtEverySplit)
{
    struct Bad {
        const char *name;
        std::string reply;
    };
    const std::vector<Bad> cases = {
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nabc"},
        {"signed length", "HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\nabcde"},
        {"overflowing length", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n"},
        {"length with junk", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nabcde"},
        {"two different lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"},
        {"huge length", "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775807\r\n\r\nabc"},
        {"negative chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\nx\r\n0\r\n\r\n"},
        {"chunk not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nx\r\n0\r\n\r\n"},
        {"chunk 17 digits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\nx\r\n"},
        // 2^64 + 4 would wrap to a size that fits the data that follows.
        {"chunk 17 digits that wrap", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000004\r\n"
                                      "Wiki\r\n0\r\n\r\n"},
        {"chunk above int64", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8000000000000000\r\nx\r\n"},
        {"huge chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7FFFFFFFFFFFFFFF\r\nx\r\n"},
        {"chunk sum overflows", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n7FFFFFFFFFFFFFFF\r\n"},
        {"chunk size with junk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4 x\r\nWiki\r\n0\r\n\r\n"},
        {"chunk data too long", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWikipedia\r\n0\r\n\r\n"},
        {"status line not http", "FOO/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
        {"four-digit status", "HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n"},
        {"two-digit status", "HTTP/1.1 20 OK\r\nContent-Length: 0\r\n\r\n"},
        // Two framings: whichever we picked, a party between us and the
        // server may have read the other (RFC 9112, 6.3).
        {"length and chunked", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
                               "4\r\nWiki\r\n0\r\n\r\n"},
        {"chunked and length", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 21\r\n\r\n"
                               "4\r\nWiki\r\n0\r\n\r\n"},
        {"length and another coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc"},
    };
    for (const Bad &c : cases) {
        for (const auto &split : EverySplit(c.reply)) {
            Parsed p = Feed(split, true);
            EXPECT_EQ(p.rc, -1) << c.name << " split at " << split[0].size();
            EXPECT_EQ(p.status, -1) << c.name;
            EXPECT_FALSE(p.error.empty()) << c.name;
        }
    }
}

TEST(HttpParser, BytesBeyondTheReplyInOneReadFail)
{
    Parsed p = Feed({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabcd"}, false);
    EXPECT_EQ(p.rc, -1);
    Parsed c = Feed({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\nHTTP"}, false);
    EXPECT_EQ(c.rc, -1);
}

TEST(HttpParser, ShortRepliesAreFailuresNotBodies)
{
    struct Short {
        const char *name;
        std::string reply;
    };
    const std::vector<Short> cases = {
        {"body short of its length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello"},
        {"chunk cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\nhalf"},
        {"last chunk missing", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n"},
        {"trailer cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n0\r\n"},
        {"head cut short", "HTTP/1.1 200 OK\r\nContent-Len"},
        {"status only", "HTTP/1.1 200 OK\r\n"},
    };
    for (const Short &c : cases) {
        Parsed p = Feed({c.reply}, true);
        EXPECT_EQ(p.rc, -1) << c.name;
        EXPECT_EQ(p.status, -1) << c.name;
        EXPECT_NE(p.error.find("closed before"), std::string::npos) << c.name << ": " << p.error;
    }
}

TEST(HttpParser, CutShortTextCountsTheBytesThatArrived)
{
    const std::pair<std::string, std::string> cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", "(5 of 10 bytes received)"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\nhalf", "(4 bytes received)"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n", "(4 bytes received)"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n2\r\n", "(4 bytes received)"},
    };
    for (const auto &[reply, text] : cases) {
        Parsed p = Feed({reply}, true);
        EXPECT_EQ(p.rc, -1) << reply;
        EXPECT_NE(p.error.find(text), std::string::npos) << reply << ": " << p.error;
    }
}

TEST(HttpParser, OverlongHeadIsRefused)
{
    std::string line = "HTTP/1.1 200 OK\r\nX-Long: " + std::string(3000, 'a') + "\r\nContent-Length: 0\r\n\r\n";
    Parsed p = Feed({line}, true);
    EXPECT_EQ(p.rc, -1);
    EXPECT_NE(p.error.find("longer than"), std::string::npos) << p.error;

    std::string many = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 2000; ++i)
        many += "X-Header-" + std::to_string(i) + ": " + std::string(40, 'b') + "\r\n";
    many += "\r\n";
    Parsed q = Feed({many}, true);
    EXPECT_EQ(q.rc, -1);
    EXPECT_NE(q.error.find("larger than"), std::string::npos) << q.error;
}

TEST(HttpParser, LargeBodiesGrowAcrossManyReads)
{
    std::string body(300000, 'q');
    for (size_t i = 0; i < body.size(); i += 7)
        body[i] = static_cast<char>('a' + i % 26);
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::vector<std::string> pieces;
    for (size_t off = 0; off < reply.size(); off += 1500)
        pieces.push_back(reply.substr(off, 1500));
    Parsed p = Feed(pieces, false);
    ASSERT_EQ(p.rc, 1) << p.error;
    EXPECT_EQ(p.body, body);

    std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t off = 0; off < body.size(); off += 4096) {
        std::string part = body.substr(off, 4096);
        char size[32];
        snprintf(size, sizeof size, "%zx\r\n", part.size());
        chunked += size + part + "\r\n";
    }
    chunked += "0\r\n\r\n";
    pieces.clear();
    for (size_t off = 0; off < chunked.size(); off += 1000)
        pieces.push_back(chunked.substr(off, 1000));
    Parsed c = Feed(pieces, false);
    ASSERT_EQ(c.rc, 1) << c.error;
    EXPECT_EQ(c.body, body);
    EXPECT_EQ(c.content_length, static_cast<int64_t>(body.size()));
}

// Every growth of the body copies what it holds: a reply of many small
// chunks must grow it a few times, not once per chunk.
int g_allocations = 0;
int CountingAllocate(HttpSession *s, uint64_t needed, char *error_text)
{
    ++g_allocations;
    return AllocateBodyInternal(s, needed, error_text);
}

// Parses a whole reply read by reads as large as the receive buffer takes,
// counting the body's allocations in g_allocations; the parser's result.
int ParseCountingAllocations(HttpSession &s, const std::string &reply, char *err)
{
    s.allocate_body = CountingAllocate;
    http_reset_reply(&s);
    g_allocations = 0;
    int rc = 0;
    for (size_t off = 0; rc == 0 && off < reply.size();) {
        size_t n = std::min(HTTP_RECEIVE_BUFFER_SIZE - 1 - s.received, reply.size() - off);
        memcpy(s.receive_buffer + s.received, reply.data() + off, n);
        s.received += n;
        s.receive_buffer[s.received] = '\0';
        off += n;
        rc = http_parse(&s, err);
    }
    return rc;
}

TEST(HttpParser, ManySmallChunksGrowTheBodyGeometrically)
{
    std::string reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::string body;
    for (int i = 0; i < 20000; ++i) {
        char c = static_cast<char>('a' + i % 26);
        body += c;
        reply += "1\r\n" + std::string(1, c) + "\r\n";
    }
    reply += "0\r\n\r\n";
    HttpSession s;
    char err[HTTP_ERROR_TEXT_SIZE] = "";
    ASSERT_EQ(ParseCountingAllocations(s, reply, err), 1) << err;
    ASSERT_NE(s.body, nullptr);
    EXPECT_EQ(std::string(s.body, s.body_length), body);
    EXPECT_LT(g_allocations, 40);
}

// A body of announced length is allocated once, at its length: growing it
// on the way would copy (and wipe) it again each time.
TEST(HttpParser, AnnouncedLengthIsAllocatedOnce)
{
    const size_t length = 10u * 1024 * 1024;
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    reply += std::string(length, 'x');
    HttpSession s;
    char err[HTTP_ERROR_TEXT_SIZE] = "";
    ASSERT_EQ(ParseCountingAllocations(s, reply, err), 1) << err;
    EXPECT_EQ(s.body_length, length);
    EXPECT_EQ(g_allocations, 1);
    EXPECT_EQ(s.body_capacity, length + 1);
}

TEST(HttpParser, PeerTextIsKeptPrintable)
{
    Parsed p = Feed({std::string("HTTP/1.1 500 Bad\x1b[31m news\r\nContent-Length: 0\r\n\r\n")}, false);
    ASSERT_EQ(p.rc, 1);
    EXPECT_EQ(p.status_text, "Bad?[31m news");
}

TEST(HttpParser, Strtoken)
{
    char tok[8];
    const char *rest = strtoken("  HTTP/1.1 200 OK", tok, sizeof tok);
    EXPECT_STREQ(tok, "HTTP/1.");  // truncated to the buffer
    ASSERT_NE(rest, nullptr);
    EXPECT_STREQ(rest, "200 OK");
    rest = strtoken("last\t ", tok, sizeof tok);
    EXPECT_STREQ(tok, "last");
    EXPECT_EQ(rest, nullptr);
    rest = strtoken("", tok, sizeof tok);
    EXPECT_STREQ(tok, "");
    EXPECT_EQ(rest, nullptr);
}

TEST(HttpUrl, ParseUrl)
{
    struct Case {
        const char *url;
        int ok;
        uint32_t tls;
        const char *host, *port, *path;
    };
    const Case cases[] = {
        {"https://example.org/dezeve/api/sign", 1, 1, "example.org", "443", "/dezeve/api/sign"},
        {"HTTPS://Example.org:8443", 1, 1, "Example.org", "8443", "/"},
        {"http://127.0.0.1:8080/x?y=1", 1, 0, "127.0.0.1", "8080", "/x?y=1"},
        {"HtTp://h/", 1, 0, "h", "80", "/"},
        {"host.only:81/p", 1, 0, "host.only", "81", "/p"},
        {"http://h:0/", 0, 0, "", "", ""},
        {"http://h:65536/", 0, 0, "", "", ""},
        {"http://h:8x/", 0, 0, "", "", ""},
        {"http:///path", 0, 0, "", "", ""},
        {"ftp://h/", 0, 0, "", "", ""},
        {"https://user:pw@h/", 0, 0, "", "", ""},
        {"https://user@h/", 0, 0, "", "", ""},
        {"http://h/a b", 0, 0, "", "", ""},
        {"http://h/a\r\nX: y", 0, 0, "", "", ""},
        // IPv6 addresses stand in brackets, the port after them.
        {"https://[::1]:8443/p", 1, 1, "::1", "8443", "/p"},
        {"https://[fe80::1:2]/", 1, 1, "fe80::1:2", "443", "/"},
        {"http://[::1]", 1, 0, "::1", "80", "/"},
        {"https://[::1/", 0, 0, "", "", ""},
        {"https://[::1]x/", 0, 0, "", "", ""},
        {"https://[host]/", 0, 0, "", "", ""},
        {"https://[::1]:/", 0, 0, "", "", ""},
    };
    for (const Case &c : cases) {
        uint32_t tls = 9;
        char host[256] = "", port[10] = "", path[1024] = "";
        int ok = parse_url(c.url, &tls, host, sizeof host, port, sizeof port, path, sizeof path);
        EXPECT_EQ(ok, c.ok) << c.url;
        if (ok && c.ok) {
            EXPECT_EQ(tls, c.tls) << c.url;
            EXPECT_STREQ(host, c.host) << c.url;
            EXPECT_STREQ(port, c.port) << c.url;
            EXPECT_STREQ(path, c.path) << c.url;
        }
    }
    std::string long_host = "http://" + std::string(300, 'h') + "/";
    uint32_t tls;
    char host[256], port[10], path[1024];
    EXPECT_EQ(parse_url(long_host.c_str(), &tls, host, sizeof host, port, sizeof port, path, sizeof path), 0);
}

// What is wrong with a URL the transport cannot use: the part at fault is
// named, as a configured server URL, a proxy URL and a URL given to seturls
// are reported.
TEST(HttpUrl, ProblemNamesThePart)
{
    const std::pair<const char *, const char *> cases[] = {
        {"https://localhost/dezeve/", nullptr},
        {"https://[::1]:8443/", nullptr},
        {"", "it names no host"},
        {"https:///dezeve/", "it names no host"},
        {"https://localhost:/dezeve/", "its port is empty"},
        {"https://localhost:99999/", "its port is not a number from 1 to 65535"},
        {"https://localhost:0/lrx/", "its port is not a number from 1 to 65535"},
        {"https://localhost:443x/", "its port is not a number from 1 to 65535"},
        {"https://localhost:000443/", "its port is not a number from 1 to 65535"},
        {"https://local host/", "its host name holds a blank or a control character"},
        {"https://localhost/a b", "its path holds a blank or a control character"},
        {"ftp://localhost/", "its scheme is not http:// or https://"},
        {"https://u:secretpw@localhost/", "it holds a user name or password"},
        {"https://u@localhost/", "it holds a user name or password"},
        {"https://[::1/", "its IPv6 address has no closing ']'"},
        {"https://[::1]x/", "its IPv6 address is followed by something other than a port"},
        {"https://[host]/", "its bracketed host is not an IPv6 address"},
        {"javascript:x", "its port is not a number from 1 to 65535"},
    };
    for (const auto &[url, problem] : cases)
        EXPECT_STREQ(UrlProblem(url), problem) << url;
    EXPECT_STREQ(UrlProblem(nullptr), "it names no host");
    EXPECT_STREQ(UrlProblem(("https://" + std::string(300, 'h') + "/").c_str()), "its host name is too long");
    EXPECT_STREQ(UrlProblem(("https://h/" + std::string(1100, 'p')).c_str()), "its path is too long");
}

TEST(HttpErrors, TextsForCodes)
{
    char text[HTTP_ERROR_TEXT_SIZE];
    http_strerror_internal(-0x3000, 0, text, sizeof text);
    EXPECT_STREQ(text, "X509 error. Server not trusted, failed to verify chain or chain too long");
    http_strerror_internal(-0x2700, 0, text, sizeof text);
    EXPECT_EQ(std::string(text).rfind("X509 - Certificate verification failed, e.g. CRL", 0), 0u);
    http_strerror_internal(-0x2700, MBEDTLS_X509_BADCERT_EXPIRED | MBEDTLS_X509_BADCERT_NOT_TRUSTED, text,
                           sizeof text);
    std::string flags = text;
    EXPECT_NE(flags.find("X509 - Certificate verification failed: The certificate validity has expired"),
              std::string::npos)
        << flags;
    EXPECT_NE(flags.find("\nX509 - Certificate verification failed: The certificate is not correctly signed"),
              std::string::npos)
        << flags;
    EXPECT_NE(flags.back(), '\n');
}

}  // namespace http_parser_test
