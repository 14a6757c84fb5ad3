// Plain HTTP conformance against a real server: nginx on a loopback port with
// its own configuration.
#include "http.h"
#include "netpeers.h"
#include "testutil.h"
#include "tls.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace http_nginx_test {

// Runs the plain HTTP client functions against a live nginx and checks what each side saw. The
// suite starts one server over one temporary directory, and the tests share both, along with the
// server's access log, while each test sets up its own session. Get and Post build the URL from
// the server's port and leave the reply in s_ and any failure text in err_. The tests then compare
// status, headers and body, and read connection_count to tell whether a connection was reused or
// replaced.
class NginxTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new testutil::TempDir();
        mkdir((dir_->path() + "/www").c_str(), 0755);
        big_ = std::string(300000, 'x');
        // With a step of 13, i % 26 alternates between 0 and 13, so the marks run 'A' at 0, 'N' at
        // 13, 'A' at 26 and so on. A piece of the reply that arrives shifted by 13 bytes, or by
        // one, therefore differs from the original.
        for (size_t i = 0; i < big_.size(); i += 13)
            big_[i] = static_cast<char>('A' + i % 26);
        testutil::WriteFile(dir_->path() + "/www/big.txt", big_, 0644);
        testutil::WriteFile(dir_->path() + "/www/small.json", "{\"Success\":true}", 0644);
        nginx_ = new testutil::NginxServer(
            dir_->path(), "    root " + dir_->path() + "/www;\n"
                          "    location /echo { echo_read_request_body; echo_request_body; }\n"
                          "    location /headers { echo \"host=$http_host|ua=$http_user_agent|len=$content_length"
                          "|x=$http_x_extra|conn=$http_connection\"; }\n"
                          "    location /nocontent { return 204; }\n"
                          "    location /closing { keepalive_requests 1; return 200 \"last\"; }\n"
                          "    location /shortidle { keepalive_timeout 200ms; return 200 \"idle\"; }\n");
    }
    static void TearDownTestSuite()
    {
        // The server goes first, because its document root lies inside the directory that dir_
        // owns.
        delete nginx_;
        delete dir_;
    }
    void SetUp() override
    {
        ASSERT_TRUE(nginx_->ok()) << nginx_->error_log();
        // s_ has no initializer of its own, so this must run before the fields and settings below
        // are applied to it.
        http_init(&s_, 1);
        s_.allocate_body = AllocateBodyInternal;
        http_set_network_timeout(&s_, 10000, 10000, 10000);
        http_set_proxy(&s_, DadAraWebProxyDisabled, nullptr, nullptr);
    }
    int Get(const std::string &path, const char *extra = nullptr)
    {
        return http_get(&s_, nginx_->url(path).c_str(), extra, err_);
    }
    int Post(const std::string &path, const std::string &body, const char *extra = nullptr)
    {
        return http_post(&s_, nginx_->url(path).c_str(), extra, body.c_str(), err_);
    }
    std::string Body() const { return s_.body ? std::string(s_.body, s_.body_length) : std::string(); }

    static testutil::TempDir *dir_;
    static testutil::NginxServer *nginx_;
    static std::string big_;
    HttpSession s_;
    char err_[HTTP_ERROR_TEXT_SIZE] = "";
};

testutil::TempDir *NginxTest::dir_;
testutil::NginxServer *NginxTest::nginx_;
std::string NginxTest::big_;

TEST_F(NginxTest, StaticFilesAndStatusTexts)
{
    ASSERT_EQ(Get("/big.txt"), 200) << err_;
    EXPECT_STREQ(s_.response.status_text, "OK");
    EXPECT_EQ(Body(), big_);
    EXPECT_EQ(s_.response.content_length, static_cast<int64_t>(big_.size()));
    EXPECT_STREQ(s_.response.content_type, "text/plain");

    ASSERT_EQ(Get("/nothing-here"), 404) << err_;
    EXPECT_STREQ(s_.response.status_text, "Not Found");
    EXPECT_NE(Body().find("404 Not Found"), std::string::npos);

    ASSERT_EQ(Get("/nocontent"), 204) << err_;
    EXPECT_EQ(Body(), "");
    // The 404 page and the bodyless 204 must both be read to their exact end, or the connection
    // could not serve the next request.
    EXPECT_EQ(s_.connection_count, 1u);
}

TEST_F(NginxTest, ServerSeesTheRequestWeMeant)
{
    ASSERT_EQ(Get("/headers", "X-Extra: one\r\n"), 200) << err_;
    // A GET carries no Content-Length, so nginx prints nothing after "len="; the five-byte POST
    // below prints 5. The extra header is passed once with its line ending and once without, and
    // must arrive the same.
    EXPECT_EQ(Body(), "host=127.0.0.1:" + std::to_string(nginx_->port()) +
                          "|ua=OrvaltDadAra/24.3|len=|x=one|conn=Keep-Alive\n");
    ASSERT_EQ(Post("/headers", "12345", "X-Extra: two"), 200) << err_;
    EXPECT_EQ(Body(), "host=127.0.0.1:" + std::to_string(nginx_->port()) +
                          "|ua=OrvaltDadAra/24.3|len=5|x=two|conn=Keep-Alive\n");
}

TEST_F(NginxTest, PostedBodiesComeBackChunked)
{
    for (size_t size : {size_t(0), size_t(1), size_t(4096), size_t(2 * 1024 * 1024)}) {
        std::string body(size, 'p');
        for (size_t i = 0; i < body.size(); i += 101)
            body[i] = static_cast<char>('0' + i % 10);
        ASSERT_EQ(Post("/echo", body, "Content-type: application/json"), 200) << err_;
        EXPECT_EQ(s_.body_length, size);
        EXPECT_TRUE(Body() == body) << "echo of " << size << " bytes differs";
    }
    EXPECT_EQ(s_.connection_count, 1u);
}

TEST_F(NginxTest, OneConnectionCarriesManyRequests)
{
    for (int i = 0; i < 20; ++i) {
        if (i % 2)
            ASSERT_EQ(Get("/small.json"), 200) << err_;
        else
            ASSERT_EQ(Post("/echo", "{\"n\":" + std::to_string(i) + "}"), 200) << err_;
    }
    EXPECT_EQ(s_.connection_count, 1u);
    http_close(&s_);
    // The server's own log agrees: every request of this test on one
    // connection. nginx writes a line after its reply, so wait for the last.
    int max = 0;
    // The log belongs to the whole suite, so lines of other tests may be counted too; hence the
    // check is for at least 20. The loop sends ten GETs (odd i) and ten POSTs (even i).
    testutil::WaitUntil([&] {
        std::map<std::string, int> per_connection;
        std::istringstream log(nginx_->access_log());
        std::string line;
        while (std::getline(log, line)) {
            if (line.find("/small.json") == std::string::npos && line.find("/echo") == std::string::npos)
                continue;
            per_connection[line.substr(0, line.find(' '))]++;
        }
        for (auto &[conn, n] : per_connection)
            max = std::max(max, n);
        return max >= 20;
    }, 60000);
    EXPECT_GE(max, 20);
}

TEST_F(NginxTest, ServerClosingTheConnectionIsFollowed)
{
    ASSERT_EQ(Get("/closing"), 200) << err_;
    EXPECT_EQ(Body(), "last");
    EXPECT_TRUE(s_.response.close);
    EXPECT_EQ(s_.socket.fd, -1);
    ASSERT_EQ(Get("/small.json"), 200) << err_;
    EXPECT_EQ(s_.connection_count, 2u);
}

TEST_F(NginxTest, IdleConnectionClosedByTheServerIsReplaced)
{
    ASSERT_EQ(Get("/shortidle"), 200) << err_;
    // Waiting for the close makes sure that the second request meets a dead connection, and not
    // one still inside its 200 ms.
    ASSERT_TRUE(testutil::WaitForPeerClose(s_.socket.fd)) << "nginx kept the idle connection";
    ASSERT_EQ(Get("/shortidle"), 200) << err_;
    EXPECT_EQ(Body(), "idle");
    EXPECT_EQ(s_.connection_count, 2u);
}

}  // namespace http_nginx_test
