// The simulator's own tests: what it puts on the wire, driven through the
// test fixture with raw sockets (exact bytes) and curl/openssl (TLS).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netpeers.h"
#include "program.h"
#include "sim_fixture.h"
#include "testjson.h"
#include "testutil.h"

namespace sim_test {

using testutil::Json;
using testutil::SimOptions;
using testutil::SimServer;

// Options for a server without TLS, so that RawClient can speak to it in clear bytes. The scenario
// is JSON text, and the default is an empty object, which leaves the built-in replies in place.
SimOptions Plain(std::string scenario = "{}")
{
    SimOptions o;
    o.tls = false;
    o.scenario = std::move(scenario);
    return o;
}

// What ReadReply could parse before it returned. If complete is false the fields are partial:
// status stays 0 when the head never arrived whole, and body may hold only the chunks read so far.
struct RawReply {
    bool complete = false;
    int status = 0;
    std::string head;                 // status line and header lines
    std::string body;                 // decoded body
    std::vector<size_t> chunk_sizes;  // of a chunked reply, without the last chunk
    // Matches one whole header line, case-sensitively. The CRLF in front keeps the status line and
    // partial names from matching; the CRLF behind works for the last header too, because head
    // keeps its final line ending.
    bool HasHeader(const std::string &line) const { return head.find("\r\n" + line + "\r\n") != std::string::npos; }
};

// A plain TCP client, for exact control over the bytes sent and seen.
class RawClient {
public:
    // Connects at once to the loopback address and throws if that fails, so a test never goes on
    // with a dead socket. The time-out bounds a wait for bytes, and a silent server then gives a
    // failed expectation instead of a hung test.
    explicit RawClient(int port, int timeout_seconds = 30)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            throw std::runtime_error("cannot connect to the simulator");
        SetTimeout(timeout_seconds);
    }
    ~RawClient() { close(fd_); }
    // Not copyable, because the destructor closes fd_ and a second owner would close the same
    // descriptor again.
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    void SetTimeout(int seconds)
    {
        // The limit applies to each recv call, not to a whole reply, so a slow sender that keeps
        // delivering bytes can take longer in total. Zero would mean no limit.
        timeval tv{seconds, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }

    void Send(std::string_view data)
    {
        // send may accept only part of the data, so the loop goes on with what is left.
        while (!data.empty()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
            // SIGPIPE would kill the test program.
            ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0)
                throw std::runtime_error("send failed");
            data.remove_prefix(static_cast<size_t>(n));
        }
    }

    // One whole reply (Content-Length or chunked); complete is false when
    // the stream ended or timed out first.
    RawReply ReadReply()
    {
        RawReply r;
        size_t end;
        // Bytes are read in arbitrary pieces, so the search runs again after each Fill until the
        // blank line is in the buffer. Bytes beyond this reply stay in buf_ for the next call,
        // which is what makes several replies on one connection work.
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
            if (!Fill())
                return r;
        // Keeps the first CRLF of the four-byte terminator, which HasHeader needs to match the
        // last header line; the erase then removes all four bytes.
        r.head = buf_.substr(0, end + 2);
        buf_.erase(0, end + 4);
        // "HTTP/1.1 " is nine characters long, so the three digits of the status start at offset
        // 9.
        r.status = std::stoi(r.head.substr(9, 3));
        if (r.HasHeader("Transfer-Encoding: chunked")) {
            for (;;) {
                size_t eol;
                while ((eol = buf_.find("\r\n")) == std::string::npos)
                    if (!Fill())
                        return r;
                // The size is hexadecimal: "a" means 10 bytes. Parsing stops at the first
                // character that is not a hex digit, so a chunk extension after a semicolon would
                // be ignored.
                size_t size = std::stoul(buf_.substr(0, eol), nullptr, 16);
                // Waits for the size line, its CRLF, the data and the CRLF behind the data. For
                // "4\r\nabcd\r\n", eol is 1 and 1 + 2 + 4 + 2 = 9 bytes are needed.
                while (buf_.size() < eol + 2 + size + 2)
                    if (!Fill())
                        return r;
                r.body += buf_.substr(eol + 2, size);
                buf_.erase(0, eol + 2 + size + 2);
                // The last chunk has size 0 and goes through the same steps: "0\r\n\r\n" is
                // exactly the five bytes erased. This assumes that no trailer lines follow it.
                if (size == 0)
                    break;
                r.chunk_sizes.push_back(size);
            }
        } else {
            size_t at = r.head.find("Content-Length: ");
            // "Content-Length: " is 16 characters, and stoul stops at the CR behind the number.
            // Without the header the length counts as 0, so the reply is complete with an empty
            // body.
            size_t length = at == std::string::npos ? 0 : std::stoul(r.head.substr(at + 16));
            while (buf_.size() < length)
                if (!Fill())
                    return r;
            r.body = buf_.substr(0, length);
            buf_.erase(0, length);
        }
        r.complete = true;
        return r;
    }

    // Everything until the server closes; eof() tells an end of stream from a time-out.
    std::string ReadToEnd()
    {
        // Fill also returns false on a time-out, so this returns in either case; a test that needs
        // the server to have closed must check eof() afterwards.
        while (Fill()) {
        }
        // Hands out the buffered bytes and leaves buf_ empty, including anything left over from an
        // earlier ReadReply.
        return std::exchange(buf_, {});
    }
    bool eof() const { return eof_; }

private:
    bool Fill()
    {
        char tmp[4096];
        ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
        if (n > 0) {
            buf_.append(tmp, static_cast<size_t>(n));
            return true;
        }
        // Only a recv result of 0 is an orderly end of stream. A time-out or a connection reset
        // gives a negative result and leaves eof_ false.
        eof_ = n == 0;
        return false;
    }

    int fd_ = -1;
    std::string buf_;
    bool eof_ = false;
};

// The extra text must consist of whole header lines, each with its own CRLF, because the blank
// line that ends the head is added directly behind it.
std::string Get(const std::string &path, const std::string &extra = "")
{
    return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n";
}

struct RunResult {
    int status = -1;
    std::string output;  // standard output, then standard error
};

// Runs a program with an argument vector (no shell), capturing its output.
RunResult Run(const std::vector<std::string> &args)
{
    testutil::ProgramResult r = testutil::RunProgram(args);
    return {r.status, r.out + r.err};
}

// The option -D - writes the reply headers to standard output, so tests can look for the status
// line in the output; -sS hides the progress meter but keeps error messages. An empty ca leaves
// curl with its default trust store.
RunResult Curl(const std::string &url, const std::string &ca = "")
{
    std::vector<std::string> args = {"/usr/bin/curl", "-sS", "--max-time", "60", "-D", "-"};
    if (!ca.empty())
        args.insert(args.end(), {"--cacert", ca});
    args.push_back(url);
    return Run(args);
}

TEST(SimServer, KeepAliveServesRequestsOnOneConnectionAndToleratesStrayBlankLine)
{
    SimServer sim(Plain());
    RawClient first(sim.port());
    // The extra CRLF after the head is what a GET with an authorisation line sends.
    first.Send(Get("/dezeve/api/ishsm", "Authorization: Bearer abc\r\nX-Order: 1\r\n") + "\r\n");
    EXPECT_EQ(first.ReadReply().status, 200);
    first.Send(Get("/dezeve/api/ishsm"));
    EXPECT_EQ(first.ReadReply().status, 200);
    // The first client is still open here, so the server has to serve a second connection beside
    // an idle one.
    RawClient second(sim.port());
    second.Send(Get("/dezeve/api/ishsm"));
    EXPECT_EQ(second.ReadReply().status, 200);

    auto log = sim.Requests();
    // Exactly three entries: had the stray CRLF been taken for a request, there would be a fourth.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].conn, log[1].conn);
    EXPECT_EQ(log[0].seq, 1u);
    EXPECT_EQ(log[1].seq, 2u);
    EXPECT_NE(log[2].conn, log[0].conn);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].path, "/dezeve/api/ishsm");
    EXPECT_FALSE(log[0].tls);
    using Headers = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(log[0].headers, (Headers{{"Host", "localhost"}, {"Authorization", "Bearer abc"}, {"X-Order", "1"}}));
    // Lookup by name ignores case, while the list compared above keeps the spelling and order of
    // the wire. A missing header gives nullopt, not an empty string.
    EXPECT_EQ(log[0].Header("authorization"), "Bearer abc");
    EXPECT_EQ(log[1].Header("Authorization"), std::nullopt);
}

TEST(SimServer, IshsmPointsBackAtTheSimulatorByDefault)
{
    SimServer sim(Plain());
    RawClient c(sim.port());
    c.Send(Get("/dezeve/api/ishsm"));
    RawReply r = c.ReadReply();
    ASSERT_TRUE(r.complete);
    EXPECT_TRUE(r.HasHeader("Content-Type: application/json"));
    Json j = Json::Parse(r.body);
    EXPECT_EQ(j["vavared"].str(), sim.url("vavared/"));
    EXPECT_EQ(j["timestamp"].str(), sim.url("timestamp/"));
    EXPECT_EQ(j["pks"].str(), sim.url("pks/"));
    EXPECT_EQ(j["lrx"].str(), sim.url("lrx/"));
    // Spelled out once without sim.url(), so the check does not rest on the fixture's helper
    // alone.
    EXPECT_EQ(j["vavared"].str(), "http://localhost:" + std::to_string(sim.port()) + "/vavared/");
    EXPECT_FALSE(j["supportsQrelApiKey"].boolean());
    EXPECT_TRUE(j["Experimental-Features"].array().empty());
}

TEST(SimServer, IshsmTakesItsMembersFromTheScenario)
{
    // Three rules are covered: null removes a member, any other value replaces it with its JSON
    // type intact (the string "TRUE" does not become a boolean), and a member not mentioned keeps
    // its default.
    SimServer sim(Plain(R"({"ishsm": {"pks": null, "supportsQrelApiKey": "TRUE",
                                       "timestamp": "https://ts.example/timestamp/",
                                       "Experimental-Features": ["a", "b"]}})"));
    RawClient c(sim.port());
    c.Send(Get("/dezeve/api/ishsm"));
    Json j = Json::Parse(c.ReadReply().body);
    EXPECT_FALSE(j.has("pks"));
    EXPECT_EQ(j["supportsQrelApiKey"].str(), "TRUE");
    EXPECT_EQ(j["timestamp"].str(), "https://ts.example/timestamp/");
    EXPECT_EQ(j["Experimental-Features"][1].str(), "b");
    EXPECT_EQ(j["vavared"].str(), sim.url("vavared/"));
}

TEST(SimServer, UnknownPathsAndMethodsGetJsonErrorsOnAKeptConnection)
{
    SimServer sim(Plain());
    RawClient c(sim.port());
    struct Case {
        std::string request;
        int status;
        std::string status_line;
    } cases[] = {
        {Get("/dezeve/api/nothing"), 404, "HTTP/1.1 404 Not Found\r\n"},
        {Get("/vavared/authorize/nothing"), 404, "HTTP/1.1 404 Not Found\r\n"},
        {Get("/dezeve/api/ishsm?x=1"), 200, "HTTP/1.1 200 OK\r\n"},
        {"POST /dezeve/api/ishsm HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", 405, "HTTP/1.1 405 Method Not Allowed\r\n"},
    };
    // All cases share one connection, so an error reply that closed it or left request bytes
    // unread would break the next case. The query string in the third case must not affect the
    // choice of path.
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.request);
        c.Send(tc.request);
        RawReply r = c.ReadReply();
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(r.status, tc.status);
        EXPECT_EQ(r.head.substr(0, tc.status_line.size()), tc.status_line);
        if (tc.status != 200) {
            Json j = Json::Parse(r.body);
            EXPECT_FALSE(j["Success"].boolean());
            EXPECT_FALSE(j["Error"].str().empty());
        }
    }
    auto log = sim.Requests();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[3].conn, log[0].conn);
}

TEST(SimServer, ScriptedStepsAreTakenInOrderAndTheLastRepeats)
{
    SimServer sim(Plain(R"({"scripts": {"/dezeve/api/ishsm": [
        {"status": 401, "json": {"Success": false, "Error": "token expired"}}, "pass"]}})"));
    RawClient c(sim.port());
    c.Send(Get("/dezeve/api/ishsm"));
    RawReply r = c.ReadReply();
    EXPECT_EQ(r.status, 401);
    EXPECT_TRUE(r.HasHeader("Content-Type: application/json"));
    EXPECT_EQ(Json::Parse(r.body)["Error"].str(), "token expired");
    // The first round shows that "pass" hands over to the built-in reply; the second shows that
    // the last step stays in force after the list is used up.
    for (int i = 0; i < 2; ++i) {
        c.Send(Get("/dezeve/api/ishsm"));
        r = c.ReadReply();
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(Json::Parse(r.body).has("vavared"));
    }
    EXPECT_EQ(sim.Requests().size(), 3u);
}

TEST(SimServer, ChunkedRepliesUseTheGivenChunkSize)
{
    // The first step gives neither status nor body, so it changes only the framing of the built-in
    // reply. The second script's key has no leading slash and still matches the request path.
    SimServer sim(Plain(R"({"scripts": {
        "/dezeve/api/ishsm": [{"chunked": true, "chunk_size": 16}],
        "dezeve/api/four": [{"status": 200, "body": "abcd", "chunked": true,
                             "split": [60], "split_delay": 0.05}]}})"));
    RawClient c(sim.port());
    c.Send(Get("/dezeve/api/ishsm"));
    RawReply r = c.ReadReply();
    ASSERT_TRUE(r.complete);
    EXPECT_TRUE(r.HasHeader("Transfer-Encoding: chunked"));
    EXPECT_EQ(r.head.find("Content-Length"), std::string::npos);
    // With a single chunk the loop below would compare nothing, so more than one is required
    // first. The loop leaves out the last data chunk, which may be shorter than 16 bytes.
    ASSERT_GT(r.chunk_sizes.size(), 1u);
    for (size_t i = 0; i + 1 < r.chunk_sizes.size(); ++i)
        EXPECT_EQ(r.chunk_sizes[i], 16u);
    EXPECT_EQ(Json::Parse(r.body)["lrx"].str(), sim.url("lrx/"));

    // One 4-byte chunk and the last chunk, sent in two pieces, on the same connection.
    c.Send(Get("/dezeve/api/four"));
    r = c.ReadReply();
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.body, "abcd");
    EXPECT_EQ(r.chunk_sizes, std::vector<size_t>{4});
}

TEST(SimServer, BrokenRepliesEndTheConnection)
{
    // Each step is compared with the exact bytes received. Truncate announces the full
    // Content-Length of 10 even when chunked is set, and without "send" it stops halfway, after 5
    // bytes. In drop-mid the count covers the chunk framing: "a", CR, LF, "0" and "1" make the 5
    // bytes, "a" being 10 in hex.
    struct Case {
        const char *step;
        std::string wire;  // everything the client receives before the end of stream
    } cases[] = {
        {R"({"action": "truncate", "status": 200, "body": "0123456789", "send": 4})",
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123"},
        {R"({"action": "truncate", "status": 200, "body": "0123456789", "chunked": true})",
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234"},
        {R"({"action": "drop-mid", "status": 200, "body": "0123456789", "chunked": true, "send": 5})",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\n01"},
        {R"({"action": "close", "status": 200, "body": "0123456789"})",
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n0123456789"},
        {R"("drop")", ""},
        {R"({"action": "drop", "reset": true})", ""},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.step);
        // A new server for each case starts the script at the broken step and the log at zero. The
        // "pass" behind it serves the second connection.
        SimServer sim(Plain(std::string(R"({"scripts": {"/dezeve/api/x": [)") + tc.step + R"(, "pass"]}})"));
        {
            RawClient c(sim.port());
            c.Send(Get("/dezeve/api/x"));
            // Only the bytes are compared, not eof(), because a reset makes recv fail instead of
            // returning 0.
            EXPECT_EQ(c.ReadToEnd(), tc.wire);
        }
        // The request was logged all the same, and the server goes on serving.
        RawClient next(sim.port());
        next.Send(Get("/dezeve/api/x"));
        // No built-in reply exists for this path, so "pass" leads to a 404, which is enough to
        // show that the server still answers.
        EXPECT_EQ(next.ReadReply().status, 404);
        auto log = sim.Requests();
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[0].path, "/dezeve/api/x");
    }
}

TEST(SimServer, ConnectionCloseFromTheClientIsHonoured)
{
    SimServer sim(Plain());
    RawClient c(sim.port());
    c.Send(Get("/dezeve/api/ishsm", "Connection: close\r\n"));
    RawReply r = c.ReadReply();
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.HasHeader("Connection: close"));
    EXPECT_EQ(c.ReadToEnd(), "");
    // Tells a real close by the server from the client's own 30-second time-out, which would also
    // give an empty string.
    EXPECT_TRUE(c.eof());
}

TEST(SimServer, IdleKeptAliveConnectionsAreDropped)
{
    SimOptions o = Plain();
    // In seconds, and far below the client's 30-second time-out, so the end of stream seen below
    // must come from the server.
    o.idle_timeout = 0.3;
    SimServer sim(o);
    RawClient c(sim.port());
    // The stray CRLF behind the request must not count as the start of another one: the connection
    // still has to be dropped as idle, with no further bytes such as an error reply.
    c.Send(Get("/dezeve/api/ishsm") + "\r\n");
    RawReply r = c.ReadReply();
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.HasHeader("Connection: close"));
    EXPECT_EQ(c.ReadToEnd(), "");
    EXPECT_TRUE(c.eof());
}

TEST(SimServer, StallsDelayOrWithholdTheReply)
{
    SimServer sim(Plain(R"({"scripts": {"/dezeve/api/ishsm": [{"action": "stall", "seconds": 1}, "stall"]}})"));
    {
        RawClient c(sim.port());
        auto start = std::chrono::steady_clock::now();
        c.Send(Get("/dezeve/api/ishsm"));
        EXPECT_EQ(c.ReadReply().status, 200);
        // The stall is one second; the bound of 900 ms leaves some room for timing differences.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    }
    // The step "stall" without seconds sends nothing, so the client waits only one second before
    // it gives up.
    RawClient c(sim.port(), 1);
    c.Send(Get("/dezeve/api/ishsm"));
    EXPECT_EQ(c.ReadToEnd(), "");
    EXPECT_FALSE(c.eof());  // timed out, the connection still open
    // A request is logged even when its reply is withheld.
    EXPECT_EQ(sim.Requests().size(), 2u);
}

TEST(SimServer, RequestBodiesAreLoggedAsSent)
{
    SimServer sim(Plain());
    RawClient c(sim.port());
    c.Send("POST /dezeve/api/nosuch HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 8\r\n\r\n{\"a\": 1}");
    EXPECT_EQ(c.ReadReply().status, 404);
    // Chunks of 2 and 3 bytes, the second with an extension that must not reach the body: "ab" and
    // "cde" are logged as "abcde".
    c.Send("POST /dezeve/api/nosuch HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n3;x=y\r\ncde\r\n0\r\n\r\n");
    EXPECT_EQ(c.ReadReply().status, 404);
    // The length is passed explicitly because the data contains a zero byte, at which a plain C
    // string would end. The byte 0xff is not valid UTF-8, so the log has to carry bodies as raw
    // bytes.
    const std::string binary("\xff\x00\x01", 3);
    c.Send("POST /dezeve/api/nosuch HTTP/1.1\r\nContent-Length: 3\r\n\r\n" + binary);
    EXPECT_EQ(c.ReadReply().status, 404);

    auto log = sim.Requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(Json::Parse(log[0].body)["a"].number(), 1);
    EXPECT_FALSE(log[0].body_chunked);
    EXPECT_EQ(log[1].body, "abcde");
    EXPECT_TRUE(log[1].body_chunked);
    EXPECT_EQ(log[2].body, binary);
    // The same connection served all three, so each body was read to its end even though the path
    // is unknown; leftover bytes would have been parsed as the next request.
    EXPECT_EQ(log[2].conn, log[0].conn);
}

TEST(SimServer, MalformedRequestGets400AndIsLogged)
{
    SimServer sim(Plain());
    RawClient c(sim.port());
    c.Send("NONSENSE\r\n\r\n");
    EXPECT_EQ(c.ReadReply().status, 400);
    EXPECT_EQ(c.ReadToEnd(), "");
    auto log = sim.Requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_FALSE(log[0].error.empty());
}

TEST(SimServer, TlsWithTheGeneratedCa)
{
    // Default options mean TLS with a generated certificate, and ca_path() then names the CA file
    // that a client has to trust.
    SimServer sim;
    ASSERT_FALSE(sim.ca_path().empty());
    EXPECT_EQ(sim.base_url(), "https://localhost:" + std::to_string(sim.port()) + "/");

    RunResult ok = Curl(sim.url("dezeve/api/ishsm"), sim.ca_path());
    EXPECT_EQ(ok.status, 0) << ok.output;
    EXPECT_NE(ok.output.find("200 OK"), std::string::npos) << ok.output;
    // The addresses in the reply follow the scheme of the server, so they begin with https here.
    EXPECT_NE(ok.output.find("\"vavared\": \"https://localhost:"), std::string::npos) << ok.output;
    // The certificate names 127.0.0.1 too.
    RunResult by_ip = Curl("https://127.0.0.1:" + std::to_string(sim.port()) + "/dezeve/api/ishsm", sim.ca_path());
    EXPECT_EQ(by_ip.status, 0) << by_ip.output;
    // Without the test CA the server is not trusted.
    RunResult untrusted = Curl(sim.url("dezeve/api/ishsm"));
    EXPECT_NE(untrusted.status, 0) << untrusted.output;

    auto log = sim.Requests();
    // A lower bound only: the two successful requests must be there, and the test leaves open
    // whether the refused handshake adds an entry.
    ASSERT_GE(log.size(), 2u);
    EXPECT_TRUE(log[0].tls);
}

TEST(SimServer, TlsServesAGivenChainOrTheLeafAlone)
{
    testutil::TempDir dir;
    testutil::TestPki pki(dir.path());
    ASSERT_TRUE(pki.ok) << testutil::ReadFile(dir.file("pki.log"));
    const std::string leaf_and_chain = dir.file("leaf+int.pem");
    // The leaf has to come first in the combined file, as TLS libraries take the first certificate
    // as the server's own.
    testutil::WriteFile(leaf_and_chain, testutil::ReadFile(pki.leaf_cert) + testutil::ReadFile(pki.chain_file));
    struct Case {
        const char *name;
        std::string cert, chain;
        bool leaf_only;
        bool trusted;
    } cases[] = {
        {"leaf with chain file", pki.leaf_cert, pki.chain_file, false, true},
        {"leaf and chain in one file", leaf_and_chain, "", false, true},
        {"leaf alone", leaf_and_chain, "", true, false},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        SimOptions o;
        o.cert_file = tc.cert;
        o.key_file = pki.leaf_key;
        o.chain_file = tc.chain;
        o.leaf_only = tc.leaf_only;
        SimServer sim(o);
        // With a certificate supplied by the caller there is no generated CA to report.
        EXPECT_TRUE(sim.ca_path().empty());
        RunResult r = Curl(sim.url("dezeve/api/ishsm"), pki.root_cert);
        EXPECT_EQ(r.status == 0, tc.trusted) << r.output;
    }
}

TEST(SimServer, DistributionServesMetadataAndPackagesBelowClients)
{
    // A metadata key such as "arm64-deb" is served as updates-arm64-deb.json. A string value is
    // sent as it stands, which lets a scenario deliver invalid JSON.
    SimServer sim(Plain(R"({"distribution": {"metadata": {"x86_64-rpm": {"packages": []}, "arm64-deb": "not json"},
        "packages": {"sub dir/a.rpm": {"text": "package a"}, "é.deb": {"text": "e"}}}})"));
    RawClient c(sim.port());
    // Package paths are compared after percent-decoding, so %2F and a plain slash reach the same
    // file, and %C3%A9 is the UTF-8 form of é. A lone %FF is not valid UTF-8 and must give a 404
    // instead of upsetting the server.
    struct Case {
        std::string path;
        int status;
        std::string body;
    } cases[] = {
        {"/lrx/clients/updates-x86_64-rpm.json", 200, R"({"packages": []})"},
        {"/lrx/clients/updates-arm64-deb.json", 200, "not json"},
        {"/lrx/clients/sub%20dir%2Fa.rpm", 200, "package a"},
        {"/lrx/clients/sub%20dir/a.rpm", 200, "package a"},
        {"/lrx/clients/%C3%A9.deb", 200, "e"},
        {"/lrx/clients/%FF.deb", 404, ""},
        {"/lrx/clients/updates-x86_64-deb.json", 404, ""},
        {"/lrx/clients/", 404, ""},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.path);
        c.Send(Get(tc.path));
        RawReply r = c.ReadReply();
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(r.status, tc.status);
        if (tc.status == 200) {
            EXPECT_EQ(r.body, tc.body);
        }
    }
    // The package exists, so the wrong method gives 405 and not 404.
    c.Send("POST /lrx/clients/sub%20dir%2Fa.rpm HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(c.ReadReply().status, 405);
}

TEST(SimServer, FixtureReportsASimulatorThatCannotStart)
{
    // The options cover unreadable JSON, unknown sections, actions and members, and steps or
    // packages with unusable content; each must be rejected at start-up, not at the first request.
    struct Case {
        SimOptions options;
        const char *expected;
    } cases[] = {
        {Plain("{not json"), "cannot read"},
        {Plain(R"({"nonsense": []})"), "unknown scenario sections"},
        {Plain(R"({"scripts": {"/x": [{"action": "explode"}]}})"), "unknown action"},
        {Plain(R"({"scripts": {"/x": [{"body": "no status"}]}})"), "need a status"},
        {Plain(R"({"distribution": {"packages": {"a.rpm": {"path": "/x"}}}})"), "distribution.packages"},
        {Plain(R"({"distribution": {"mirrors": {}}})"), "unknown member"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.expected);
        try {
            // The constructor itself has to throw, with the simulator's message and its exit
            // status 2 in the text. Reaching the next line means that a bad scenario was accepted.
            SimServer sim(tc.options);
            ADD_FAILURE() << "the simulator started";
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string(e.what()).find(tc.expected), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("status 2"), std::string::npos) << e.what();
        }
    }
}

}  // namespace sim_test
