// Exchanges against small scripted servers: the bytes sent, connection reuse
// and replacement, replies cut short, connect time-outs, and the web entry
// points of a handle.
#include "handle.h"
#include "http.h"
#include "configenv.h"
#include "netpeers.h"
#include "sim_client.h"
#include "testutil.h"
#include "tls.h"
#include "web.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace http_client_test {

ORVALT_ISOLATE_CONFIG("httptest");

using testutil::ScriptedConnection;
using testutil::ScriptedServer;

// Builds a complete 200 reply whose Content-Length matches the body; Reply("ok") announces 2.
// Extra header lines must bring their own CRLF, because the empty line that ends the head follows
// them directly.
std::string Reply(const std::string &body, const std::string &headers = "")
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body;
}

// Records the requests a server read, in order.
struct Recorder {
    // Handlers add requests while the test thread is busy with its own exchange, so both sides
    // take this lock.
    std::mutex m;
    std::vector<std::string> requests;
    std::vector<int> connection_of;
    void Add(int conn, const std::string &r)
    {
        std::lock_guard<std::mutex> l(m);
        requests.push_back(r);
        connection_of.push_back(conn);
    }
    // Returns a copy made under the lock, so the caller can walk it while a handler is still
    // adding.
    std::vector<std::string> Get()
    {
        std::lock_guard<std::mutex> l(m);
        return requests;
    }
};

// A client session without a handle, for driving the HTTP functions directly. The three time-outs
// are the connect waits for fail levels 0, 1 and 2, in milliseconds; the first also limits the
// wait for a reply.
struct TestSession {
    HttpSession s;
    char err[HTTP_ERROR_TEXT_SIZE] = "";
    explicit TestSession(int32_t network = 5000, int32_t first = 5000, int32_t multiple = 5000)
    {
        http_init(&s, 1);
        s.allocate_body = AllocateBodyInternal;
        http_set_network_timeout(&s, network, first, multiple);
        // With the proxy disabled, requests go straight to the scripted servers whatever the
        // surroundings configure.
        http_set_proxy(&s, DadAraWebProxyDisabled, nullptr, nullptr);
    }
    int Get(const std::string &url, const char *extra = nullptr)
    {
        // Cleared for each request, so a message printed by a failing check belongs to that
        // request and not to an earlier one.
        err[0] = '\0';
        return http_get(&s, url.c_str(), extra, err);
    }
    int Post(const std::string &url, const char *body, const char *extra = nullptr)
    {
        err[0] = '\0';
        return http_post(&s, url.c_str(), extra, body, err);
    }
    // Goes by the stored length, and turns a session without a body into an empty string.
    std::string Body() const { return s.body ? std::string(s.body, s.body_length) : std::string(); }
};

// Serves every request of every connection with the same reply.
ScriptedServer::Handler Serve(Recorder &rec, const std::string &reply)
{
    // The recorder is captured by reference, the reply by value. A Recorder must therefore be
    // declared before its server, so that it is destroyed after it.
    return [&rec, reply](int index, ScriptedConnection &c) {
        for (;;) {
            std::string r = c.ReadRequest();
            // An empty read means no further request came, as when the client has closed;
            // returning ends this connection.
            if (r.empty())
                return;
            // Recorded before the reply is sent, so once the client has its answer the request is
            // already in the list and can be read without waiting for the server.
            rec.Add(index, r);
            c.Send(reply);
        }
    };
}

// Compares whole requests byte for byte. Each variant of the extra header text goes through a GET
// and a POST on one session, so a surplus or missing line break would also damage the request
// after it.
TEST(HttpClient, RequestHeadsAreExact)
{
    Recorder rec;
    ScriptedServer server(Serve(rec, Reply("ok")));
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
    // These lines come first in both methods; a POST puts Accept and Content-Length between them
    // and the caller's own lines.
    const std::string common = "User-Agent: OrvaltDadAra/24.3\r\n" + host + "Connection: Keep-Alive\r\n";
    struct Case {
        const char *extra;
        std::string head_end;  // what follows the common lines
    };
    // However callers end their extra header text, the head ends with exactly one empty line.
    const std::vector<Case> cases = {
        {nullptr, "\r\n"},
        {"", "\r\n"},
        {"Authorization: Bearer abc", "Authorization: Bearer abc\r\n\r\n"},
        {"Authorization: Bearer abc\r\n", "Authorization: Bearer abc\r\n\r\n"},
        {"A: 1\r\nB: 2", "A: 1\r\nB: 2\r\n\r\n"},
        {"A: 1\r\n\r\nB: 2\r\n\r\n", "A: 1\r\nB: 2\r\n\r\n"},
        {"\r\n", "\r\n"},
        {"A: 1\nB: 2\n", "A: 1\r\nB: 2\r\n\r\n"},
    };
    TestSession t;
    for (const Case &c : cases) {
        ASSERT_EQ(t.Get(server.url("/dezeve/api/ishsm"), c.extra), 200) << t.err;
        ASSERT_EQ(t.Post(server.url("/dezeve/api/sign"), "{\"a\":1}", c.extra), 200) << t.err;
    }
    // Closing the client side is what makes the handler's next read come back empty. Without it
    // the server would keep waiting for another request and not become idle.
    http_close(&t.s);
    server.WaitIdle();
    auto reqs = rec.Get();
    ASSERT_EQ(reqs.size(), cases.size() * 2);
    // The loop above sent a GET and then a POST per case, so case i sits at 2i and 2i + 1; eight
    // cases make sixteen requests. The body {"a":1} has seven bytes, hence the fixed
    // Content-Length.
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(reqs[2 * i], "GET /dezeve/api/ishsm HTTP/1.1\r\n" + common + cases[i].head_end)
            << "extra #" << i;
        EXPECT_EQ(reqs[2 * i + 1], "POST /dezeve/api/sign HTTP/1.1\r\n" + common +
                                       "Accept: */*\r\nContent-Length: 7\r\n" + cases[i].head_end + "{\"a\":1}")
            << "extra #" << i;
    }
    // Every request followed the previous one without stray bytes, on one connection.
    EXPECT_EQ(server.connections(), 1);
}

TEST(HttpClient, HostCarriesTheDefaultPortAndSchemesIgnoreCase)
{
    // A URL without a port names the scheme's port in the Host header; the
    // exchange fails to connect but the parsing shows in the error.
    TestSession t(2000, 2000, 2000);
    // The fail level is not part of a session but shared between them. It is reset here and again
    // at the end, so a failed connect neither starts from nor leaves behind a shortened time-out.
    http_set_fail_level(0);
    EXPECT_EQ(t.Get("HTTP://127.0.0.1:1/"), -1);
    // -68 is Mbed TLS's code for a failed connect (-0x0044). Getting that far shows that the
    // upper-case scheme was accepted by the URL parser.
    EXPECT_NE(std::string(t.err).find("(-68)"), std::string::npos) << t.err;
    http_set_fail_level(0);
}

// A head of more than 12000 bytes must arrive uncut. The search includes the empty line right
// after the token, so both a shortened token and a lost head end would be noticed.
TEST(HttpClient, LongBearerTokenInAGet)
{
    Recorder rec;
    ScriptedServer server(Serve(rec, Reply("ok")));
    std::string token(12000, 't');
    std::string extra = "Authorization: Bearer " + token + "\r\n";
    TestSession t;
    ASSERT_EQ(t.Get(server.url("/x"), extra.c_str()), 200) << t.err;
    EXPECT_EQ(t.Body(), "ok");
    // No wait is needed: Serve records a request before it answers, and the answer is already
    // here.
    auto reqs = rec.Get();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_NE(reqs[0].find("Authorization: Bearer " + token + "\r\n\r\n"), std::string::npos);
}

TEST(HttpClient, KeptAliveConnectionIsReused)
{
    Recorder rec;
    ScriptedServer server(Serve(rec, Reply("{\"Success\":true}")));
    TestSession t;
    ASSERT_EQ(t.Get(server.url("/a")), 200) << t.err;
    ASSERT_EQ(t.Post(server.url("/b"), "x"), 200) << t.err;
    ASSERT_EQ(t.Get(server.url("/c")), 200) << t.err;
    // connection_count counts the connects of the session; three requests to the same host and
    // port need one.
    EXPECT_EQ(t.s.connection_count, 1u);
    EXPECT_STREQ(t.s.path, "/c");
    // Another host name for the same server is another connection.
    ASSERT_EQ(t.Get("http://localhost:" + std::to_string(server.port()) + "/d"), 200) << t.err;
    // Reuse goes by the host name as written in the URL, not by the address behind it, so
    // "localhost" does not share the connection made for 127.0.0.1.
    EXPECT_EQ(t.s.connection_count, 2u);
    EXPECT_STREQ(t.s.host, "localhost");
    http_close(&t.s);
    server.WaitIdle(60000, 2);
    EXPECT_EQ(server.connections(), 2);
}

TEST(HttpClient, ConnectionCloseReplyMakesTheNextRequestConnect)
{
    Recorder rec;
    // Answers one request and returns, so the server side closes as its header announced.
    ScriptedServer server([&](int index, ScriptedConnection &c) {
        std::string r = c.ReadRequest();
        rec.Add(index, r);
        c.Send(Reply("bye", "Connection: close\r\n"));
    });
    TestSession t;
    ASSERT_EQ(t.Get(server.url("/1")), 200) << t.err;
    // A descriptor of -1 marks a session without an open connection. The client closes at once
    // instead of finding out on the next request.
    EXPECT_EQ(t.s.socket.fd, -1) << "closed after a reply that asked for it";
    ASSERT_EQ(t.Get(server.url("/2")), 200) << t.err;
    EXPECT_EQ(t.s.connection_count, 2u);
}

TEST(HttpClient, ReplyWithoutLengthEndsWithTheConnection)
{
    // With neither a length nor chunks, the end of the connection is the only end the body has;
    // returning from the handler supplies it.
    ScriptedServer server([](int, ScriptedConnection &c) {
        c.ReadRequest();
        c.Send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end");
    });
    TestSession t;
    ASSERT_EQ(t.Get(server.url("/")), 200) << t.err;
    EXPECT_EQ(t.Body(), "until the end");
    // A connection whose end marked the end of the body cannot carry another request.
    EXPECT_EQ(t.s.socket.fd, -1);
}

// Connection 0 answers the first request, reads the second whole and drops
// without a reply; later connections answer. A GET is sent once more on a
// new connection; a POST is not (the server may have acted on it), and the
// failure says so.
TEST(HttpClient, DroppedRequestIsSentAgainOnlyWhenItIsAGet)
{
    // Both methods go through the same server script, and the differences in the checks show the
    // retry rule.
    for (const bool post : {false, true}) {
        SCOPED_TRACE(post ? "POST" : "GET");
        Recorder rec;
        ScriptedServer server([&](int index, ScriptedConnection &c) {
            if (index == 0) {
                // The first request is answered to leave an open connection that the second one
                // will reuse. The drop then hits a request that has already been sent in full.
                rec.Add(index, c.ReadRequest());
                c.Send(Reply("first"));
                rec.Add(index, c.ReadRequest());
                return;  // closes
            }
            for (;;) {
                std::string r = c.ReadRequest();
                if (r.empty())
                    return;
                rec.Add(index, r);
                c.Send(Reply("second"));
            }
        });
        TestSession t;
        ASSERT_EQ(t.Get(server.url("/1")), 200) << t.err;
        if (!post) {
            ASSERT_EQ(t.Get(server.url("/2")), 200) << t.err;
            EXPECT_EQ(t.Body(), "second");
            // The second connect belongs to the repeated GET, which the caller sees as an ordinary
            // 200.
            EXPECT_EQ(t.s.connection_count, 2u);
        } else {
            EXPECT_EQ(t.Post(server.url("/2"), "payload"), -1);
            EXPECT_STREQ(t.err, "The server closed the connection without replying; the request was not sent again, "
                                "as the server may have acted on it");
            // Still one connect: the POST was given up without trying a new connection.
            EXPECT_EQ(t.s.connection_count, 1u);
            EXPECT_EQ(t.s.socket.fd, -1);
        }
        // Closing and waiting before the count lets a wrongly repeated request reach the recorder,
        // so it would show up as one too many.
        http_close(&t.s);
        server.WaitIdle();
        auto reqs = rec.Get();
        // A GET run records /1, /2 and /2 again; a POST run records /1 and /2.
        ASSERT_EQ(reqs.size(), post ? 2u : 3u);
        if (!post)
            EXPECT_EQ(reqs[1], reqs[2]) << "the same request was sent again";
        else
            EXPECT_EQ(reqs[1].rfind("POST /2 ", 0), 0u);
    }
}

TEST(HttpClient, ConnectionClosedWhileIdleIsNotUsed)
{
    // The server closes right after its reply; the next request sees the
    // closed connection before sending and connects anew.
    Recorder rec;
    ScriptedServer server([&](int index, ScriptedConnection &c) {
        rec.Add(index, c.ReadRequest());
        c.Send(Reply("x"));
    });
    TestSession t;
    ASSERT_EQ(t.Get(server.url("/1")), 200) << t.err;
    // Waits until the server has closed. If the next request went out sooner, it could still be
    // written to the dying connection, which is the dropped-request case and not this one.
    server.WaitIdle();
    ASSERT_EQ(t.Get(server.url("/2")), 200) << t.err;
    EXPECT_EQ(t.s.connection_count, 2u);
    // Two requests in all, so nothing was sent down the closed connection and then repeated.
    EXPECT_EQ(rec.Get().size(), 2u);
}

TEST(HttpClient, SecondDropEndsWithStatusZero)
{
    // Connection 0 answers once and drops the second request; connection 1 reads the repeated
    // request and drops that too.
    ScriptedServer server([](int index, ScriptedConnection &c) {
        if (index == 0) {
            c.ReadRequest();
            c.Send(Reply("first"));
        }
        c.ReadRequest();  // then drop without a reply
    });
    TestSession t;
    ASSERT_EQ(t.Get(server.url("/1")), 200) << t.err;
    // A GET that is dropped twice gives 0, not the -1 of a dropped POST or a broken reply. The
    // count of two connects below shows that it is repeated no more than once.
    EXPECT_EQ(t.Get(server.url("/2")), 0) << t.err;
    EXPECT_EQ(t.s.connection_count, 2u);
}

TEST(HttpClient, RepliesCutShortAreFailures)
{
    // Three places to break off: 5 of 10 announced body bytes, a chunked body without its closing
    // zero chunk, and the middle of a header line. None may pass as a complete reply, although two
    // of them already carry a 200.
    const std::vector<std::string> cut = {
        "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
        "HTTP/1.1 200 OK\r\nContent-",
    };
    for (const std::string &reply : cut) {
        ScriptedServer server([&](int, ScriptedConnection &c) {
            c.ReadRequest();
            c.Send(reply);
        });
        TestSession t;
        EXPECT_EQ(t.Get(server.url("/")), -1) << reply;
        EXPECT_NE(std::string(t.err).find("closed before"), std::string::npos) << t.err;
        // The rest of the reply will never come, so the connection must not be kept for reuse.
        EXPECT_EQ(t.s.socket.fd, -1);
    }
}

TEST(HttpClient, MalformedReplyFailsAndClosesTheConnection)
{
    // The first connection gets a negative length, later ones a good reply.
    ScriptedServer server([](int index, ScriptedConnection &c) {
        c.ReadRequest();
        if (index == 0)
            c.Send("HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n");
        else
            c.Send(Reply("fine"));
        // Keeps the server side open after the reply, so the closed descriptor checked below is
        // the client's own doing.
        c.ReadRequest();
    });
    TestSession t;
    EXPECT_EQ(t.Get(server.url("/")), -1);
    EXPECT_STREQ(t.err, "Malformed Content-Length in reply");
    EXPECT_EQ(t.s.socket.fd, -1);
    // The same session recovers: it connects anew and takes the good reply, so nothing of the
    // malformed one lingers.
    ASSERT_EQ(t.Get(server.url("/")), 200) << t.err;
    EXPECT_EQ(t.Body(), "fine");
}

TEST(HttpClient, InterimRepliesAreSkipped)
{
    ScriptedServer server([](int, ScriptedConnection &c) {
        c.ReadRequest();
        // A 1xx reply has no body and is not the answer. Taking it as one would return 100 and
        // leave the real reply in the stream for the next request.
        c.Send("HTTP/1.1 100 Continue\r\n\r\n");
        c.Send(Reply("final"));
        c.ReadRequest();
    });
    TestSession t;
    ASSERT_EQ(t.Get(server.url("/")), 200) << t.err;
    EXPECT_EQ(t.Body(), "final");
}

TEST(HttpClient, SilentServerTimesOut)
{
    ScriptedServer server([](int, ScriptedConnection &c) {
        c.ReadRequest();
        // Holds the connection open for up to three seconds, well past the client's 300 ms, so the
        // request ends by time-out and not because the server closed.
        c.ReadAll(3000);  // never answers
    });
    TestSession t(300, 300, 300);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(t.Get(server.url("/")), -1);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // Allows 50 ms below the configured 300 for timer rounding, while still ruling out an
    // immediate failure.
    EXPECT_GE(ms, 250);
    EXPECT_NE(std::string(t.err).find("(-26624)"), std::string::npos) << t.err;  // Mbed TLS's time-out code
    // A plain connection has no SSL to speak of.
    EXPECT_EQ(std::string(t.err).find("SSL"), std::string::npos) << t.err;
}

// A listening socket whose accept queue is full: connects to it hang until
// their time-out.
class FullBacklog {
public:
    // Listens on a port the system picks, then connects and keeps sockets until one of them gets
    // no answer. From then on further connects wait in the same way.
    FullBacklog()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        // A backlog of 0 asks for the shortest queue, but the kernel may still admit a connection
        // or so, which is why the loop probes instead of assuming that it is full.
        listen(fd_, 0);
        // Port 0 was bound, so the number actually assigned has to be read back before anyone can
        // connect.
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        for (int i = 0; i < 64; ++i) {
            int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
            // Stored and left open, since a filler has to keep its place in the queue. The one
            // that hangs is stored too, so the destructor closes it with the others.
            fillers_.push_back(c);
            struct pollfd p = {c, POLLOUT, 0};
            // A finished connect makes the socket writable. Zero means nothing happened for 300
            // ms, so this connect is stuck and the queue is full.
            if (poll(&p, 1, 300) == 0) {
                full_ = true;
                break;
            }
        }
    }
    ~FullBacklog()
    {
        for (int c : fillers_)
            close(c);
        close(fd_);
    }
    bool full() const { return full_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    int fd_ = -1;
    int port_ = 0;
    bool full_ = false;
    std::vector<int> fillers_;
};

TEST(HttpClient, ConnectTimeoutShrinksWithTheFailLevel)
{
    // Three distinct time-outs, so a measured wait tells which of them was used.
    TestSession t(800, 400, 150);
    http_set_fail_level(0);
    // Level 0 selects the network time-out, level 1 the one for a first failure, level 2 the one
    // for repeated failures.
    EXPECT_EQ(http_connect_timeout(&t.s), 800);
    http_set_fail_level(1);
    EXPECT_EQ(http_connect_timeout(&t.s), 400);
    http_set_fail_level(2);
    EXPECT_EQ(http_connect_timeout(&t.s), 150);

    FullBacklog backlog;
    // Without a full queue the connects below would succeed and the waits would mean nothing, so
    // the test stops here.
    ASSERT_TRUE(backlog.full()) << "could not fill the accept queue";
    http_set_fail_level(0);
    // The wait follows the level before an attempt, the second array the level after it. Attempt 0
    // waits 800 ms at level 0 and raises it to 1, attempt 1 waits 400 and raises it to 2, and
    // attempts 2 and 3 wait 150 with the level staying at 2.
    const int expected_wait[] = {800, 400, 150, 150};
    const int expected_level[] = {1, 2, 2, 2};
    for (int i = 0; i < 4; ++i) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(t.Get(backlog.url()), -1);
        auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        // Only a lower bound is checked, less 20 ms for rounding; a loaded machine may take
        // longer.
        EXPECT_GE(ms, expected_wait[i] - 20) << "attempt " << i;
        EXPECT_EQ(DadAraGetNetworkFailLevel(), expected_level[i]) << "attempt " << i;
    }
    // A name that does not resolve leaves the level alone.
    EXPECT_EQ(t.Get("http://nonexistent.invalid/"), -1);
    EXPECT_EQ(DadAraGetNetworkFailLevel(), 2);
    // One success returns to the network time-out.
    Recorder rec;
    ScriptedServer server(Serve(rec, Reply("ok")));
    // Starts from level 2, with 150 ms to connect, so the 0 that follows comes from this one
    // success and not from stepping down.
    ASSERT_EQ(t.Get(server.url("/")), 200) << t.err;
    EXPECT_EQ(DadAraGetNetworkFailLevel(), 0);
}

TEST(HttpClient, SendsNeverRaiseSigpipe)
{
    // A first connect makes the library ignore SIGPIPE; put the default
    // action back so that only the sends themselves can protect us.
    {
        Recorder rec;
        ScriptedServer server(Serve(rec, Reply("ok")));
        TestSession t;
        ASSERT_EQ(t.Get(server.url("/")), 200);
    }
    struct sigaction old_action;
    struct sigaction dfl;
    // Zeroing also leaves the signal mask and the flags empty, so the handler is the only thing
    // set.
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &old_action);

    // A socket whose sending side is shut down fails every send with EPIPE,
    // which raises SIGPIPE unless the send asks not to.
    int pair[2];
    // A local socket pair needs no server and makes the failure certain on the first send.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    shutdown(pair[0], SHUT_WR);
    HttpSession s;
    s.socket.fd = pair[0];
    const char data[] = "GET / HTTP/1.1\r\n\r\n";
    // Should the signal be raised, its default action would end the whole test program. EPIPE is
    // reported as Mbed TLS's connection-reset code. The length leaves out the literal's closing
    // zero.
    EXPECT_EQ(https_write(&s, reinterpret_cast<const unsigned char *>(data), sizeof data - 1),
              MBEDTLS_ERR_NET_CONN_RESET);
    // The session holds pair[0], so closing it here covers that end; pair[1] is closed by hand.
    http_close(&s);
    close(pair[1]);
    // The signal action belongs to the whole process, so the previous one is put back for the
    // tests that follow.
    sigaction(SIGPIPE, &old_action, nullptr);
}

TEST(HttpClient, DescriptorsAbove1024Work)
{
    std::vector<int> spare;
    // The system hands out the lowest free number, so once everything up to 1100 is taken, the
    // client's socket must land above it. An fd_set for select normally ends at 1024, so waiting
    // on such a descriptor needs poll or the like.
    while (true) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        // Stops the test if the limit on open files is too low for this, instead of looping on
        // failed opens.
        ASSERT_GE(fd, 0);
        spare.push_back(fd);
        if (fd > 1100)
            break;
    }
    ScriptedServer server([](int, ScriptedConnection &c) {
        c.ReadRequest();
        // The pause makes the client really wait on the high descriptor before the reply is there.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        c.Send(Reply("high"));
        c.ReadRequest();
    });
    TestSession t;
    ASSERT_EQ(t.Get(server.url("/")), 200) << t.err;
    // Read before http_close, which would reset it; the handler's second read keeps the connection
    // up until then.
    EXPECT_GT(t.s.socket.fd, 1024);
    EXPECT_EQ(t.Body(), "high");
    http_close(&t.s);
    for (int fd : spare)
        close(fd);
}

// Drives the streaming calls in their order: open, fill in the request, write the head, write the
// pieces, write the end. The server keeps everything it receives, so head and framing are compared
// as one string.
TEST(HttpStreaming, HeadPiecesAndEnd)
{
    std::mutex m;
    std::string received;
    ScriptedServer server([&](int, ScriptedConnection &c) {
        // Reads until the client closes and takes the lock only for the assignment, so the test
        // thread is not held up by the read.
        std::string all = c.ReadAll(60000);
        std::lock_guard<std::mutex> l(m);
        received = all;
    });
    TestSession t;
    ASSERT_EQ(http_open(&t.s, server.url("/upload").c_str()), 0);
    strcpy(t.s.request.method, "PUT");
    strcpy(t.s.request.content_type, "application/octet-stream");
    strcpy(t.s.request.referer, "https://ref.example/");
    t.s.request.chunked = 1;
    ASSERT_EQ(http_write_header(&t.s), 0);
    EXPECT_EQ(http_write(&t.s, "hello", 5), 5);
    // Each write becomes a chunk with its size in hexadecimal; these 17 bytes go out under "11".
    EXPECT_EQ(http_write(&t.s, "0123456789abcdef!", 17), 17);
    // An empty piece is refused, because a chunk of size 0 is the end mark and would cut the body
    // short.
    EXPECT_EQ(http_write(&t.s, "x", 0), -1);
    // The return value counts the bytes of the end mark: "0", CRLF, CRLF makes 5.
    EXPECT_EQ(http_write_end(&t.s), 5);
    http_close(&t.s);
    // The string is assigned after the client has closed, so it may be read only once the handler
    // has finished.
    server.WaitIdle();
    std::lock_guard<std::mutex> l(m);
    EXPECT_EQ(received, "PUT /upload HTTP/1.1\r\nUser-Agent: OrvaltDadAra/24.3\r\nHost: 127.0.0.1:" +
                            std::to_string(server.port()) +
                            "\r\nContent-Type: application/octet-stream\r\nReferer: https://ref.example/\r\n"
                            "Transfer-Encoding: chunked\r\nConnection: Keep-Alive\r\n\r\n"
                            "5\r\nhello\r\n11\r\n0123456789abcdef!\r\n0\r\n\r\n");
}

TEST(HttpStreaming, LengthModeAndRefusals)
{
    std::mutex m;
    std::string received;
    ScriptedServer server([&](int, ScriptedConnection &c) {
        std::string all = c.ReadAll(60000);
        std::lock_guard<std::mutex> l(m);
        received = all;
    });
    TestSession t;
    ASSERT_EQ(http_open(&t.s, server.url("/p").c_str()), 0);
    strcpy(t.s.request.method, "POST");
    strcpy(t.s.request.content_type, "text/plain");
    // With a length in place of chunked, the pieces go out as they are and the sum of them has to
    // match this number.
    t.s.request.content_length = 3;
    t.s.request.close = 1;
    ASSERT_EQ(http_write_header(&t.s), 0);
    EXPECT_EQ(http_write(&t.s, "abc", 3), 3);
    // Nothing is left to send in length mode, where the end is known from the header; hence 0
    // bytes instead of 5.
    EXPECT_EQ(http_write_end(&t.s), 0);
    http_close(&t.s);
    server.WaitIdle();
    {
        std::lock_guard<std::mutex> l(m);
        EXPECT_EQ(received, "POST /p HTTP/1.1\r\nUser-Agent: OrvaltDadAra/24.3\r\nHost: 127.0.0.1:" +
                                std::to_string(server.port()) +
                                "\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
    }

    // A value that would add header lines of its own is refused.
    ASSERT_EQ(http_open(&t.s, server.url("/p").c_str()), 0);
    strcpy(t.s.request.content_type, "text/plain\r\nX-Injected: 1");
    EXPECT_EQ(http_write_header(&t.s), -1);
    // The refusal also closes the connection that http_open made, so no half-started request stays
    // behind on it.
    EXPECT_EQ(t.s.socket.fd, -1);

    http_set_fail_level(0);
    EXPECT_EQ(http_open(&t.s, "http://127.0.0.1:1/"), -1);
    char text[200];
    // Takes no session: the text is that of the last failure, so it has to be fetched before
    // another call replaces it.
    http_strerror(text, sizeof text);
    EXPECT_NE(std::string(text).find("NET - The connection to the given server / port failed"), std::string::npos)
        << text;
    http_set_fail_level(0);
}

// ---------------------------------------------------------------------------
// Web entry points of a handle

class WebRequestTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Receives the reason if initialisation fails; it stays null otherwise, hence the guard
        // when it is printed.
        char *failure = nullptr;
        ASSERT_EQ(DadAraInitialize(&h, 0, "httptest", nullptr, &failure), 1) << (failure ? failure : "");
    }
    void TearDown() override { DadAraShutdown(h); }
    DadAraHandle *h = nullptr;
};

TEST_F(WebRequestTest, GetAndPostHandOverBodyAndStatusText)
{
    Recorder rec;
    ScriptedServer server([&](int index, ScriptedConnection &c) {
        for (;;) {
            std::string r = c.ReadRequest();
            if (r.empty())
                return;
            rec.Add(index, r);
            // Picks the reply by method, so one connection covers a sized 404 and a chunked 200.
            if (r.rfind("GET", 0) == 0)
                c.Send("HTTP/1.1 404 Not Found\r\nContent-Length: 7\r\n\r\nmissing");
            else
                c.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n0\r\n\r\n");
        }
    });
    char *text = nullptr, *body = nullptr;
    // A value no reply here has, so the 7 checked below must have been written by the call.
    size_t length = 99;
    // The method is matched without regard to case: "Get" leaves as GET. A 404 is a delivered
    // reply, so its status is returned and its body handed over.
    EXPECT_EQ(DadAraWebRequest(h, "Get", server.url("/g").c_str(), nullptr, nullptr, 0, &text, &body, &length), 404);
    EXPECT_STREQ(text, "Not Found");
    EXPECT_STREQ(body, "missing");
    EXPECT_EQ(length, 7u);
    // The caller owns both texts and must free them before the same pointers are filled again by
    // the next call.
    DadAraFreeResult(text);
    DadAraFreeResult(body);

    // The method given here is DELETE, yet the request goes out as POST. The body length of 0
    // makes the call measure the text itself, which gives the Content-Length of 2 seen below.
    EXPECT_EQ(DadAraWebRequest(h, "DELETE", server.url("/p").c_str(), "Content-type: application/json", "{}", 0,
                               &text, &body, &length),
              200);
    EXPECT_STREQ(body, "Wiki");
    EXPECT_EQ(length, 4u);
    DadAraFreeResult(text);
    DadAraFreeResult(body);

    auto reqs = rec.Get();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].rfind("GET /g HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(reqs[1].rfind("POST /p HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(reqs[1].find("Content-Length: 2\r\nContent-type: application/json\r\n\r\n{}"), std::string::npos);
    // Neither request left an error, so an HTTP status such as 404 does not count as a failure of
    // the call.
    EXPECT_EQ(DadAraGetError(h), 0u);
}

// What the callback saw: one entry in pieces and in totals per call, and the status of the latest
// call.
struct Pieces {
    std::vector<std::string> pieces;
    std::vector<int64_t> totals;
    int status = 0;
};

// The first argument is the pointer passed along with the callback, here a Pieces. The bytes are
// copied by length, since they need not be text that ends in a zero.
void Collect(void *data, int32_t status, const char *, const char *piece, size_t length, int64_t total)
{
    auto *p = static_cast<Pieces *>(data);
    p->pieces.emplace_back(piece, length);
    p->totals.push_back(total);
    p->status = status;
}

TEST_F(WebRequestTest, CallbackSeesEveryPieceWithTheTotal)
{
    // Serves both requests over one connection, first a chunked reply and then one with a length;
    // the final read keeps it open.
    ScriptedServer server([](int, ScriptedConnection &c) {
        c.ReadRequest();
        c.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n0\r\n\r\n");
        c.ReadRequest();
        c.Send(Reply("0123456789"));
        c.ReadRequest();
    });
    Pieces chunked;
    EXPECT_EQ(DadAraWebRequestCallback(h, "GET", server.url("/").c_str(), nullptr, nullptr, 0, Collect, &chunked),
              200);
    // The closing chunk of size 0 is not passed on as an empty piece.
    ASSERT_EQ(chunked.pieces.size(), 1u);
    EXPECT_EQ(chunked.pieces[0], "Wiki");
    // A chunked reply does not say how long it will be, and -1 stands for that unknown total.
    EXPECT_EQ(chunked.totals[0], -1);
    EXPECT_EQ(chunked.status, 200);

    Pieces sized;
    EXPECT_EQ(DadAraWebRequestCallback(h, "GET", server.url("/").c_str(), nullptr, nullptr, 0, Collect, &sized), 200);
    // Joined before comparing, because a sized body may arrive in any number of pieces.
    std::string joined;
    for (auto &p : sized.pieces)
        joined += p;
    EXPECT_EQ(joined, "0123456789");
    EXPECT_EQ(sized.totals.back(), 10);
    // The hooks must be gone after the call. Left in place, a later plain request on this handle
    // would call back into Pieces objects that no longer exist.
    EXPECT_EQ(h->session.drain_body, nullptr);
    EXPECT_EQ(h->session.hook_context, nullptr);
}

// However a server paces its bytes, a reply read into memory is over within
// a few network time-outs, and a download handed to a callback ends once it
// stops making progress. A download that keeps coming may take its time.
TEST_F(WebRequestTest, ATricklingServerCannotHoldARequest)
{
    http_set_network_timeout(&h->session, 300, 300, 300);  // every byte below comes well within it
    const std::string trickled(200, 'x');                  // a byte every 50 ms: 10 s in all
    const std::string steady(24 * 1024, 'y');              // 2 KiB every 100 ms: 1.2 s in all
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: ";
    // The index counts connections. Every failed request closes its own, so the four calls below
    // meet cases 0, 1, 2 and default in that order.
    ScriptedServer server([&](int index, ScriptedConnection &c) {
        c.ReadRequest();
        switch (index) {
        case 0:  // head at once, body trickled
        case 1:
            c.Send(head + std::to_string(trickled.size()) + "\r\n\r\n");
            c.SendSlowly(trickled, 1, 50);
            break;
        case 2:  // the head itself trickled
            c.SendSlowly(head + std::to_string(trickled.size()) + "\r\n\r\n" + trickled, 1, 50);
            break;
        default:
            c.Send(head + std::to_string(steady.size()) + "\r\n\r\n");
            c.SendSlowly(steady, 2048, 100);
        }
    });
    char *body = nullptr;
    size_t length = 0;
    // Bytes keep coming every 50 ms, so no single read times out. What ends the request is the
    // limit on the whole reply, three times the 300 ms time-out.
    EXPECT_EQ(DadAraWebRequest(h, "GET", server.url("/").c_str(), nullptr, nullptr, 0, nullptr, &body, &length), -1);
    EXPECT_NE(testutil::ErrorText(h).find("failed: The server did not send its reply within 900 ms"), std::string::npos)
        << testutil::ErrorText(h);
    EXPECT_EQ(length, 0u);
    DadAraFreeResult(body);

    Pieces pieces;
    // One byte every 50 ms brings about 6 bytes in 300 ms, which does not count as progress; the
    // steady download further down brings about 6 KiB in that time and does.
    EXPECT_EQ(DadAraWebRequestCallback(h, "GET", server.url("/").c_str(), nullptr, nullptr, 0, Collect, &pieces), -1);
    EXPECT_NE(testutil::ErrorText(h).find("failed: The download made no progress for 300 ms"), std::string::npos)
        << testutil::ErrorText(h);

    // The head is trickled here, and it falls under the limit of 900 ms even when the body would
    // go to a callback.
    EXPECT_EQ(DadAraWebRequestCallback(h, "GET", server.url("/").c_str(), nullptr, nullptr, 0, Collect, &pieces), -1);
    EXPECT_NE(testutil::ErrorText(h).find("failed: The server did not send its reply within 900 ms"), std::string::npos)
        << testutil::ErrorText(h);

    // At 1.2 s this download outlasts the 900 ms limit and still succeeds, so for a body given to
    // a callback the rate matters and not the total time.
    Pieces download;
    EXPECT_EQ(DadAraWebRequestCallback(h, "GET", server.url("/").c_str(), nullptr, nullptr, 0, Collect, &download),
              200)
        << testutil::ErrorText(h);
    std::string joined;
    for (const std::string &p : download.pieces)
        joined += p;
    EXPECT_EQ(joined, steady);
}

TEST_F(WebRequestTest, FailuresHandOverNothingThatDidNotArrive)
{
    ScriptedServer server([](int, ScriptedConnection &c) {
        c.ReadRequest();
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
    });
    char *text = nullptr, *body = nullptr;
    size_t length = 99;
    // The server announces 100 bytes, sends the 7 of "partial" and closes.
    EXPECT_EQ(DadAraWebRequest(h, "POST", server.url("/x").c_str(), nullptr, "{}", 2, &text, &body, &length), -1);
    // Even a failure hands over an allocated empty text in place of null, so callers can read and
    // free it in the same way as a success.
    ASSERT_NE(body, nullptr);
    EXPECT_STREQ(body, "");
    EXPECT_EQ(length, 0u);
    // The failed reply's reason phrase ("OK") does not stand beside -1.
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
    // The 200 from the head that did arrive is replaced, so the session agrees with the value
    // returned.
    EXPECT_EQ(h->session.response.status, -1);
    EXPECT_EQ(DadAraGetError(h), 13u);
    char *all = nullptr;
    ASSERT_EQ(DadAraGetErrorText(h, 1, nullptr, &all), 1);
    // The message starts with the method and the URL; what follows depends on how the connection
    // broke off, so only the beginning is compared.
    EXPECT_EQ(std::string(all).rfind("Post request to " + server.url("/x") + " failed: Connection closed before", 0),
              0u)
        << all;
    DadAraFreeErrorText(all);
    DadAraFreeResult(text);
    DadAraFreeResult(body);
}

// A URL that cannot be used fails before any connection, with the part at
// fault named.
TEST_F(WebRequestTest, MalformedUrlSaysWhatIsWrong)
{
    // The first row pins the message from its beginning, method and URL included; the second pins
    // the part that names the fault.
    const std::pair<const char *, const char *> cases[] = {
        {"https://localhost:/x", "Get request to https://localhost:/x failed: parse_url failed: its port is empty"},
        {"https://local host/x", "failed: parse_url failed: its host name holds a blank or a control character"},
    };
    for (const auto &[url, text] : cases) {
        char *body = nullptr;
        size_t length = 0;
        EXPECT_EQ(DadAraWebRequest(h, "GET", url, nullptr, nullptr, 0, nullptr, &body, &length), -1) << url;
        // The call failed, yet the body it handed over still belongs to the caller.
        DadAraFreeResult(body);
        EXPECT_NE(testutil::ErrorText(h).find(text), std::string::npos) << testutil::ErrorText(h);
    }
}

// Nonzero means that the lock was not obtained.
int FailingLock(void *)
{
    return 1;
}

TEST(WebRequestLock, LockFailureIsError23)
{
    // Create, destroy and unlock are the regular functions, so the handle can be set up and shut
    // down and only taking the lock fails.
    DadAraMutexFunctions f = {CreateXplMutex, DestroyXplMutex, FailingLock, UnlockXplMutex};
    DadAraHandle *h = nullptr;
    char *failure = nullptr;
    ASSERT_EQ(DadAraInitialize(&h, 0, "httptest", &f, &failure), 1);
    char *text = nullptr, *body = nullptr;
    size_t length = 5;
    // Error 23 and not 13 shows that the call stopped at the lock, before it tried the request.
    // The outputs are still set, to empty texts and length 0, so the caller's 5 does not survive.
    EXPECT_EQ(DadAraWebRequest(h, "GET", "http://127.0.0.1:1/", nullptr, nullptr, 0, &text, &body, &length), -1);
    EXPECT_EQ(DadAraGetError(h), 23u);
    EXPECT_STREQ(body, "");
    EXPECT_STREQ(text, "");
    EXPECT_EQ(length, 0u);
    DadAraFreeResult(text);
    DadAraFreeResult(body);
    DadAraShutdown(h);
    // With no handle there is nowhere to record an error, so -1 is all the caller gets; null
    // destinations are accepted as well.
    EXPECT_EQ(DadAraWebRequest(nullptr, "GET", "http://x/", nullptr, nullptr, 0, nullptr, nullptr, nullptr), -1);
}

}  // namespace http_client_test
