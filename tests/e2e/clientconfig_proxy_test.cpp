// The proxy command: modes and URLs by option, the menu on a terminal, the
// masked display of a proxy's credentials, and tinyproxy (with Basic
// authentication, cross-checked with curl) carrying the client's own
// connections.
#include "clientconfig_run.h"
#include "configenv.h"
#include "netpeers.h"
#include "program.h"
#include "pty_harness.h"
#include "sim_client.h"
#include "sim_fixture.h"
#include "testutil.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace clientconfig_proxy_test {

ORVALT_ISOLATE_CONFIG("pkcs11", "scd");

using ::testing::HasSubstr;
using ::testing::Not;

using testutil::ProgramResult;
using testutil::TempDir;

using testutil::kClientConfig;

class ProxyTest : public testutil::ClientConfigTest {
protected:
    void SetUp() override { Configure(); }
    void Configure()
    {
        Isolate({"pkcs11", "scd"});
        testutil::SetUserValues("pkcs11", {{"CA Trust", dir_.file("store.pem")}});
    }
    // No proxy from the environment unless a test gives one.
    ProgramResult Run(std::vector<std::string> args, const std::string &input = "",
                      std::vector<std::string> env = {})
    {
        env.insert(env.begin(), {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"});
        return ClientConfigTest::Run(std::move(args), input, false, env);
    }

    TempDir dir_;
};

TEST_F(ProxyTest, OptionsSetAndShowTheSettings)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string out;
        const char *mode;  // "Proxy Mode" afterwards
        const char *url;   // "Proxy Url" afterwards
    };
    const Case cases[] = {
        {"nothing stored yet", {}, "", 0, "INFO: Proxy mode: automatic\n", "<absent>", "<absent>"},
        {"host and port", {"--proxyurl", "127.0.0.1:3128", "--noproxy", "localhost,intra.example"}, "", 0,
         "INFO: Proxy mode: url\nINFO: Proxy Url:  http://127.0.0.1:3128\n"
         "INFO: Proxy Bypass Hosts:  localhost,intra.example\nSUCCESS: Proxy configuration saved.\n",
         "url", "http://127.0.0.1:3128"},
        {"shown", {"--show"}, "", 0,
         "INFO: Proxy mode: url\nINFO: Proxy Url:  http://127.0.0.1:3128\n"
         "INFO: Proxy Bypass Hosts:  localhost,intra.example\n",
         "url", "http://127.0.0.1:3128"},
        {"https proxy", {"--proxyurl", "https://127.0.0.1:3128"}, "", 255,
         "ERROR: Failed to set proxy options.\n          proxy URL https://127.0.0.1:3128 cannot be used: only "
         "http:// proxy URLs are supported\n",
         "url", "http://127.0.0.1:3128"},
        {"automatic drops a URL", {"--proxymode", "auto", "--proxyurl", "127.0.0.1:1"}, "", 0,
         "WARNING: A proxy URL was provided, but is not required for the specified proxy mode; The URL value will "
         "be discarded\nINFO: Proxy mode: automatic\nSUCCESS: Proxy configuration saved.\n",
         "automatic", "<absent>"},
        {"shown with a mode: stored as given",
         {"--show", "--proxymode", "auto", "--proxyurl", "127.0.0.1:1"}, "", 255,
         "ERROR: Failed to set proxy options.\n          url must be NULL or empty if mode is not "
         "DadAraWebProxyUrl\n",
         "automatic", "<absent>"},
        {"url mode asks", {"--proxymode", "url"}, "127.0.0.1:8080\n", 0,
         "Enter the proxy URL: \nINFO: Proxy mode: url\nINFO: Proxy Url:  http://127.0.0.1:8080\n"
         "SUCCESS: Proxy configuration saved.\n",
         "url", "http://127.0.0.1:8080"},
        {"url mode without an answer", {"--proxymode", "u"}, "", 255,
         "Enter the proxy URL: \nERROR: Proxy URL cannot be empty.\n", "url", "http://127.0.0.1:8080"},
        {"disabled", {"--proxymode", "disable"}, "", 0,
         "INFO: Proxy mode: disabled\nSUCCESS: Proxy configuration saved.\n", "disabled", "<absent>"},
        {"only a bypass list chooses nothing", {"--noproxy", "x"}, "", 0, "INFO: Proxy mode: disabled\n", "disabled",
         "<absent>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"proxy"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProgramResult r = Run(args, c.input);
        EXPECT_EQ(r.status, c.status) << Describe();
        // A refusal carries the library's reasons behind the first.
        if (c.status == 0)
            EXPECT_EQ(r.out, c.out);
        else
            EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
        EXPECT_THAT(r.out + r.err, Not(HasSubstr("s3cret")));
        EXPECT_EQ(Stored("Proxy Mode"), c.mode);
        EXPECT_EQ(Stored("Proxy Url"), c.url);
    }

    // The environment's proxy in automatic mode, its password masked too.
    Configure();
    ProgramResult r = Run({"proxy"}, "", {"https_proxy=http://me:pa55@proxy.example:8080", "no_proxy=.example"});
    EXPECT_EQ(r.out, "INFO: Proxy mode: automatic\nINFO: Proxy Url:  http://***@proxy.example:8080 (System-defined)\n"
                     "INFO: Proxy Bypass Hosts:  .example (System-defined)\n");
}

// A proxy URL that requests would refuse is refused when it is saved, by
// the proxy and the option commands alike, with the reason requests give;
// the settings stay as they were.
TEST_F(ProxyTest, UrlsThatRequestsRefuseAreNotSaved)
{
    ASSERT_EQ(Run({"proxy", "--proxyurl", "127.0.0.1:3128"}).status, 0) << Describe();
    struct Case {
        std::string given;  // to the proxy command, which adds "http://" to a URL without a scheme
        std::string url;    // as stored by the option command
        std::string reason;
    };
    const Case cases[] = {
        {"user:s3cret@127.0.0.1:3128", "http://user:s3cret@127.0.0.1:3128",
         "proxy URL http://***@127.0.0.1:3128 cannot be used: user names and passwords in proxy URLs are not "
         "supported"},
        {"https://127.0.0.1:3128", "https://127.0.0.1:3128",
         "proxy URL https://127.0.0.1:3128 cannot be used: only http:// proxy URLs are supported"},
        {"socks5://127.0.0.1:1080", "socks5://127.0.0.1:1080",
         "proxy URL socks5://127.0.0.1:1080 cannot be used: only http:// proxy URLs are supported"},
        {"http://[::1]:3128", "http://[::1]:3128",
         "proxy URL http://[::1]:3128 cannot be used: IPv6 address literals are not supported in proxy URLs"},
        {"127.0.0.1:65536", "http://127.0.0.1:65536",
         "proxy URL http://127.0.0.1:65536 cannot be used: its port is not a number from 1 to 65535"},
        {"127.0.0.1:0", "http://127.0.0.1:0",
         "proxy URL http://127.0.0.1:0 cannot be used: its port is not a number from 1 to 65535"},
        {"127.0.0.1:http", "http://127.0.0.1:http",
         "proxy URL http://127.0.0.1:http cannot be used: its port is not a number from 1 to 65535"},
        {"http://:3128", "http://:3128", "proxy URL http://:3128 cannot be used: it names no host"},
        // The part at fault is named: a blank in the host is no bad port.
        {"pro xy:3128", "http://pro xy:3128",
         "proxy URL http://pro xy:3128 cannot be used: its host name holds a blank or a control character"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.given);
        ProgramResult r = Run({"proxy", "--proxyurl", c.given});
        EXPECT_EQ(r.status, 255) << Describe();
        EXPECT_EQ(r.out, "ERROR: Failed to set proxy options.\n          " + c.reason + "\n");
        r = Run({"option", "--name", "Proxy Url", "--value", c.url});
        EXPECT_EQ(r.status, 255) << Describe();
        EXPECT_EQ(r.out, "ERROR: Failed to store value. [" + c.reason + "]\n");
        EXPECT_FALSE(testutil::Contains(r.out + r.err, "s3cret"));
        EXPECT_EQ(Stored("Proxy Mode"), "url");
        EXPECT_EQ(Stored("Proxy Url"), "http://127.0.0.1:3128");

        // The same reason where a request meets such a URL stored by hand.
        testutil::SetUserValues("pkcs11", {{"Proxy Url", c.url}});
        r = Run({"trust", "--check", "--hostname", "localhost:1"});
        EXPECT_NE(r.status, 0) << Describe();
        EXPECT_TRUE(testutil::Contains(r.out + r.err, c.reason)) << Describe();
        EXPECT_FALSE(testutil::Contains(r.out + r.err, "s3cret"));
        testutil::SetUserValues("pkcs11", {{"Proxy Url", "http://127.0.0.1:3128"}});
    }
    // Other values of the option command are stored as they are.
    ProgramResult r = Run({"option", "--name", "Proxy Url", "--value", "http://proxy.example:8080"});
    EXPECT_EQ(r.status, 0) << Describe();
    EXPECT_EQ(Stored("Proxy Url"), "http://proxy.example:8080");
}

TEST_F(ProxyTest, MenuOnATerminal)
{
    auto menu = [&](const std::string &keys) {
        testutil::PtyHarness pty(
            {.cols = 120, .rows = 30, .env = {"NO_COLOR", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}});
        pty.StartProgram({kClientConfig, "--p11", "proxy"});
        EXPECT_TRUE(pty.WaitForScreen("Specify a proxy URL")) << pty.Output();
        pty.Send(keys);
        int status = pty.Wait();
        return std::make_pair(status, pty.Screen().Text());
    };
    // Down from "Automatic" to "Disabled", Enter.
    auto [status, screen] = menu("\033[B\r");
    EXPECT_EQ(status, 0) << screen;
    EXPECT_THAT(screen, HasSubstr("Current proxy options:\nINFO: Proxy mode: automatic\n"));
    EXPECT_THAT(screen, HasSubstr("Proxy configuration saved."));
    EXPECT_EQ(Stored("Proxy Mode"), "disabled");
    // Leaving the menu without a choice (a filter that matches nothing, or
    // Escape with another row highlighted) changes nothing.
    for (const char *keys : {"zzz\r", "\033[B\033"}) {
        std::tie(status, screen) = menu(keys);
        EXPECT_EQ(status, 0) << screen;
        EXPECT_FALSE(testutil::Contains(screen, "saved")) << screen;
        EXPECT_EQ(Stored("Proxy Mode"), "disabled");
    }
}

TEST_F(ProxyTest, ThroughTinyproxy)
{
    TempDir pkiDir;
    testutil::TestPki pki(pkiDir.path());
    ASSERT_TRUE(pki.ok);
    testutil::TlsServer server(dir_.path(), pki.leaf_cert, pki.leaf_key, pki.chain_file);
    ASSERT_TRUE(server.ok());
    const std::string target = "localhost:" + std::to_string(server.port());

    // A proxy that wants a user name and password (which a real client
    // such as curl could give it): the client sends none, so such a URL is
    // refused when it is saved, its credentials never shown.
    ASSERT_EQ(mkdir((dir_.path() + "/guarded").c_str(), 0700), 0);
    testutil::TinyProxy proxy(dir_.path() + "/guarded", "BasicAuth tester s3cret\n");
    ASSERT_TRUE(proxy.ok());
    const std::string hostPort = "127.0.0.1:" + std::to_string(proxy.port());
    ProgramResult r = Run({"proxy", "--proxyurl", "tester:s3cret@" + hostPort});
    EXPECT_EQ(r.status, 255) << Describe();
    EXPECT_TRUE(testutil::Contains(r.out, "proxy URL http://***@" + hostPort + " cannot be used")) << r.out;
    EXPECT_FALSE(testutil::Contains(r.out + r.err, "s3cret"));
    EXPECT_EQ(Stored("Proxy Url"), "<absent>");
    auto curl = [&](const std::string &proxyUrl) {
        return testutil::RunProgram({"curl", "-sS", "-o", "/dev/null", "-x", proxyUrl, "--cacert", pki.root_cert,
                                     "https://" + target + "/"});
    };
    ProgramResult c = curl("http://tester:s3cret@" + hostPort);
    EXPECT_EQ(c.status, 0) << c.err;
    c = curl("http://" + hostPort);
    EXPECT_NE(c.status, 0);
    EXPECT_THAT(c.err, HasSubstr("407"));

    // The client's own connections take the proxy stored by the command.
    ASSERT_EQ(mkdir((dir_.path() + "/open").c_str(), 0700), 0);
    testutil::TinyProxy open(dir_.path() + "/open");
    ASSERT_TRUE(open.ok());
    r = Run({"proxy", "--proxyurl", "127.0.0.1:" + std::to_string(open.port())});
    ASSERT_EQ(r.status, 0) << Describe();
    r = Run({"trust", "--check", "--hostname", target});
    EXPECT_EQ(r.status, 0) << Describe();
    EXPECT_EQ(r.out, "INFO: Server " + target + " is NOT trusted.\n");
    EXPECT_THAT(open.log(), HasSubstr("CONNECT " + target + " HTTP/1.1"));

    // A proxy given to getgrant carries that command's own requests.
    testutil::SimOptions o;
    o.scenario = R"({"users": {"alice": "wonder"}})";
    testutil::SimServer sim(o);
    testutil::SetUserValues("pkcs11", testutil::SimServerValues(sim));
    r = Run({"proxy", "--proxymode", "disable"});
    ASSERT_EQ(r.status, 0) << Describe();
    r = Run({"getgrant", "--proxyurl", "127.0.0.1:" + std::to_string(open.port()), "--username", "alice", "--password",
             "wonder"});
    EXPECT_EQ(r.status, 0) << Describe();
    EXPECT_THAT(open.log(), HasSubstr("CONNECT localhost:" + std::to_string(sim.port()) + " HTTP/1.1"));
}

}  // namespace clientconfig_proxy_test
