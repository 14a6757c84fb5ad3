// The HTTP client of a handle against the signing-server simulator over TLS:
// what arrives on the server, kept-alive connections, and replies that the
// simulator cuts short, drops or stalls.
#include "config.h"
#include "configenv.h"
#include "handle.h"
#include "http.h"
#include "netpeers.h"
#include "sim_client.h"
#include "sim_fixture.h"
#include "testutil.h"
#include "web.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace http_sim_test {

ORVALT_ISOLATE_CONFIG("httpsim");

using testutil::SimOptions;
using testutil::SimServer;

// A body the simulator's echo endpoint takes.
const char kEcho[] = R"({"ClientInfo": {"ClientLibraryName": "t", "ClientLibraryVersion": "1"}})";

class HttpSimTest : public ::testing::Test {
protected:
    // Starts the simulator and a handle that trusts its CA through the
    // user configuration file.
    void Start(const std::string &scenario = "{}", double idle_timeout = 0, uint64_t network_timeout = 30000)
    {
        SimOptions o;
        o.scenario = scenario;
        o.idle_timeout = idle_timeout;
        sim_ = std::make_unique<SimServer>(o);
        ConfigHandle *conf = nullptr;
        DadAraError *error = nullptr;
        ASSERT_EQ(DadAraConfLoadCreate("httpsim", 0, &conf, 1, &error), 1);
        ASSERT_EQ(DadAraConfSetValueString(conf, "CA Trust", sim_->ca_path().c_str(), &error), 1);
        ASSERT_EQ(DadAraConfSave(conf, &error), 1);
        DadAraConfFree(conf, &error);
        char *failure = nullptr;
        ASSERT_EQ(DadAraInitialize(&h_, 0, "httpsim", nullptr, &failure), 1);
        h_->network_timeout = network_timeout;
        ASSERT_EQ(DadAraReinitialize(h_), 1);
        ASSERT_EQ(h_->trust_store.count(), 1u);
    }
    void TearDown() override { DadAraShutdown(h_); }

    int Request(const char *method, const std::string &path, const char *body = nullptr,
                const char *extra = nullptr)
    {
        char *out = nullptr;
        size_t length = 0;
        int status = DadAraWebRequest(h_, method, sim_->url(path).c_str(), extra, body, 0, nullptr, &out, &length);
        body_.assign(out, length);
        DadAraFreeResult(out);
        errors_.clear();
        char *text = nullptr;
        if (DadAraGetErrorText(h_, 1, nullptr, &text) == 1)
            errors_ = text;
        DadAraFreeErrorText(text);
        return status;
    }

    std::unique_ptr<SimServer> sim_;
    DadAraHandle *h_ = nullptr;
    std::string body_, errors_;
};

TEST_F(HttpSimTest, RequestsArriveAsSentOnOneConnection)
{
    Start();
    ASSERT_EQ(Request("GET", "dezeve/api/ishsm"), 200) << errors_;
    EXPECT_NE(body_.find("\"vavared\""), std::string::npos) << body_;
    const std::string json = "{\"username\":\"nobody\",\"password\":\"x\"}";
    EXPECT_EQ(Request("POST", "vavared/authorize/oauth", json.c_str(), "Content-type: application/json"), 400)
        << errors_;
    ASSERT_EQ(Request("get", "dezeve/api/ishsm", nullptr, "Authorization: Bearer abc\r\n"), 200) << errors_;

    auto log = sim_->Requests();
    ASSERT_EQ(log.size(), 3u);
    const std::string host = "localhost:" + std::to_string(sim_->port());
    for (const auto &r : log) {
        EXPECT_TRUE(r.tls);
        EXPECT_EQ(r.conn, 1u) << "every request on the first connection";
        EXPECT_EQ(r.version, "HTTP/1.1");
        EXPECT_EQ(r.Header("Host"), host);
        EXPECT_EQ(r.Header("User-Agent"), "OrvaltDadAra/24.3");
        EXPECT_EQ(r.Header("Connection"), "Keep-Alive");
        EXPECT_TRUE(r.error.empty()) << r.error;
    }
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].path, "/dezeve/api/ishsm");
    EXPECT_EQ(log[1].method, "POST");
    EXPECT_EQ(log[1].Header("Content-Length"), std::to_string(json.size()));
    EXPECT_EQ(log[1].Header("Content-type"), "application/json");
    EXPECT_EQ(log[1].Header("Accept"), "*/*");
    EXPECT_EQ(log[1].body, json);
    EXPECT_EQ(log[2].Header("Authorization"), "Bearer abc");
    EXPECT_EQ(log[2].seq, 3u);
}

TEST_F(HttpSimTest, IdleConnectionClosedWithCloseNotifyIsReplaced)
{
    Start("{}", 0.3);
    ASSERT_EQ(Request("GET", "dezeve/api/ishsm"), 200) << errors_;
    ASSERT_TRUE(testutil::WaitForPeerClose(h_->session.socket.fd)) << "the simulator kept the idle connection";
    ASSERT_EQ(Request("GET", "dezeve/api/ishsm"), 200) << errors_;
    EXPECT_EQ(h_->session.connection_count, 2u);
    auto log = sim_->Requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].conn, 2u);
}

// After a GET on a kept-alive connection the server reads the next request
// whole and drops the connection without a reply: a GET is sent once more on
// a new connection, a POST never (the server may have acted on it).
TEST_F(HttpSimTest, DroppedGetIsSentOnceMoreDroppedPostNever)
{
    Start(R"({"scripts": {"/dezeve/api/ishsm": ["pass", "drop", "pass"],
                          "/__sim/jsonecho": ["drop", "pass"]}})");
    ASSERT_EQ(Request("GET", "dezeve/api/ishsm"), 200) << errors_;
    ASSERT_EQ(Request("GET", "dezeve/api/ishsm"), 200) << errors_;
    auto log = sim_->Requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1].conn, 1u);
    EXPECT_EQ(log[2].conn, 2u);

    EXPECT_EQ(Request("POST", "__sim/jsonecho", kEcho, "Content-type: application/json"), -1);
    EXPECT_NE(errors_.find("Post request to " + sim_->url("__sim/jsonecho") +
                           " failed: The server closed the connection without replying; the request was not sent "
                           "again, as the server may have acted on it"),
              std::string::npos)
        << errors_;
    log = sim_->Requests();
    ASSERT_EQ(log.size(), 4u) << "the POST went out once";
    EXPECT_EQ(log[3].method, "POST");
    EXPECT_EQ(log[3].conn, 2u);
    EXPECT_EQ(h_->session.socket.fd, -1);

    // The next request goes out on a new connection.
    ASSERT_EQ(Request("POST", "__sim/jsonecho", kEcho, "Content-type: application/json"), 200) << errors_;
    log = sim_->Requests();
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[4].conn, 3u);
}

// A dropped connection with a reset instead of an orderly close: the same.
TEST_F(HttpSimTest, ResetAfterAPostIsNotSentAgain)
{
    Start(R"({"scripts": {"/__sim/jsonecho": ["pass", {"action": "drop", "reset": true}]}})");
    ASSERT_EQ(Request("POST", "__sim/jsonecho", kEcho, "Content-type: application/json"), 200) << errors_;
    EXPECT_EQ(Request("POST", "__sim/jsonecho", kEcho, "Content-type: application/json"), -1);
    EXPECT_EQ(sim_->Requests().size(), 2u);
}

// A kept-alive connection that the server closed while idle is seen before
// the request is written: a POST goes out on a new connection and succeeds.
TEST_F(HttpSimTest, IdleConnectionClosedBeforeAPostIsReplaced)
{
    Start("{}", 0.3);
    ASSERT_EQ(Request("GET", "dezeve/api/ishsm"), 200) << errors_;
    ASSERT_TRUE(testutil::WaitForPeerClose(h_->session.socket.fd)) << "the simulator kept the idle connection";
    ASSERT_EQ(Request("POST", "__sim/jsonecho", kEcho, "Content-type: application/json"), 200) << errors_;
    auto log = sim_->Requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].conn, 2u);
}

TEST_F(HttpSimTest, SecondDropIsStatusZero)
{
    Start(R"({"scripts": {"/dezeve/api/ishsm": ["pass", "drop"]}})");
    ASSERT_EQ(Request("GET", "dezeve/api/ishsm"), 200) << errors_;
    EXPECT_EQ(Request("GET", "dezeve/api/ishsm"), 0) << errors_;
    EXPECT_EQ(sim_->Requests().size(), 3u);
}

TEST_F(HttpSimTest, CutRepliesFailAndSplitRepliesComplete)
{
    Start(R"({"scripts": {"/dezeve/api/ishsm": [
        {"action": "truncate", "send": 10},
        {"action": "drop-mid", "chunked": true, "chunk_size": 5, "send": 12},
        {"chunked": true, "chunk_size": 3, "split": [1, 17, 40, 41, 60], "split_delay": 0.05},
        {"status": 200, "reason": "Fine", "body": "exact", "split": [3, 30], "split_delay": 0.05}
    ]}})");
    EXPECT_EQ(Request("GET", "dezeve/api/ishsm"), -1);
    EXPECT_NE(errors_.find("Connection closed before the reply body was complete (10 of "), std::string::npos)
        << errors_;
    EXPECT_EQ(body_, "");
    EXPECT_EQ(Request("GET", "dezeve/api/ishsm"), -1);
    EXPECT_NE(errors_.find("Connection closed before the chunked reply body was complete"), std::string::npos)
        << errors_;
    ASSERT_EQ(Request("GET", "dezeve/api/ishsm"), 200) << errors_;
    EXPECT_NE(body_.find("\"vavared\""), std::string::npos) << body_;
    EXPECT_EQ(body_.back(), '}');
    char *text = nullptr, *out = nullptr;
    size_t length = 0;
    ASSERT_EQ(DadAraWebRequest(h_, "GET", sim_->url("dezeve/api/ishsm").c_str(), nullptr, nullptr, 0, &text, &out,
                               &length),
              200);
    EXPECT_STREQ(text, "Fine");
    EXPECT_STREQ(out, "exact");
    DadAraFreeResult(text);
    DadAraFreeResult(out);
}

// A reply without Content-Length or chunking ends with the connection. Under
// TLS only close_notify says that it ended there: a bare end of the stream
// may be a cut, and the reply is refused.
TEST_F(HttpSimTest, ReplyRunningToTheCloseNeedsCloseNotify)
{
    Start(R"({"scripts": {"/__sim/jsonecho": [
        {"action": "close", "unframed": true},
        {"action": "close", "unframed": true, "notify": false}
    ]}})");
    const std::string body = kEcho;
    ASSERT_EQ(Request("POST", "__sim/jsonecho", body.c_str(), "Content-type: application/json"), 200) << errors_;
    EXPECT_NE(body_.find("ClientLibraryName"), std::string::npos) << body_;

    char *text = nullptr, *out = nullptr;
    size_t length = 9;
    EXPECT_EQ(DadAraWebRequest(h_, "POST", sim_->url("__sim/jsonecho").c_str(), "Content-type: application/json",
                               body.c_str(), 0, &text, &out, &length),
              -1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(length, 0u);
    EXPECT_STREQ(text, "");
    DadAraFreeResult(text);
    DadAraFreeResult(out);
    EXPECT_NE(testutil::ErrorText(h_).find("failed: The reply was cut short"), std::string::npos)
        << testutil::ErrorText(h_);
    auto log = sim_->Requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].conn, 2u);
}

TEST_F(HttpSimTest, StalledServerTimesOut)
{
    Start(R"({"scripts": {"/dezeve/api/ishsm": [{"action": "stall"}]}})", 0, 400);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Request("GET", "dezeve/api/ishsm"), -1);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(ms, 350);
    // Said as on a plain connection: who was silent, and for how long.
    EXPECT_NE(errors_.find("failed: The server sent nothing for 400 ms (-26624)"), std::string::npos) << errors_;
    EXPECT_EQ(errors_.find("SSL - The operation timed out"), std::string::npos) << errors_;
    EXPECT_EQ(h_->session.socket.fd, -1);
}

// How a reply is framed, as RFC 9112 reads it: chunked when chunked is the
// last transfer coding listed (the whole reply is read at once, not waited
// on until the time-out), and a reply with both Content-Length and
// Transfer-Encoding is refused.
TEST_F(HttpSimTest, TransferCodingsAndTwoFramings)
{
    Start(R"({"scripts": {"/dezeve/api/ishsm": [
        {"status": 200, "body": "chunks of seven", "chunked": true, "chunk_size": 7,
         "headers": {"Transfer-Encoding": "identity, chunked"}},
        {"status": 200, "body": "chunks of seven", "chunked": true, "chunk_size": 7,
         "headers": [["Transfer-Encoding", "identity"], ["Transfer-Encoding", "chunked"]]},
        {"status": 200, "body": "both framings", "chunked": true, "headers": {"Content-Length": "13"}},
        "pass"
    ]}})", 0, 5000);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(Request("GET", "dezeve/api/ishsm"), 200) << errors_;
        EXPECT_EQ(body_, "chunks of seven");
    }
    EXPECT_EQ(Request("GET", "dezeve/api/ishsm"), -1);
    EXPECT_NE(errors_.find("failed: Reply carries both Content-Length and Transfer-Encoding"), std::string::npos)
        << errors_;
    // The connection it came on is not used again.
    ASSERT_EQ(Request("GET", "dezeve/api/ishsm"), 200) << errors_;
    auto log = sim_->Requests();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_NE(log[3].conn, log[2].conn);
}

}  // namespace http_sim_test
