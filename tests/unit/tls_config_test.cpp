// The transport's switches, trust store files and proxy settings, without a
// network peer.
#include "config.h"
#include "handle.h"
#include "http.h"
#include "mbedtls_compat.h"
#include "configenv.h"
#include "netpeers.h"
#include "program.h"
#include "testutil.h"
#include "tls.h"
#include "settings.h"
#include "web.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tls_config_test {

// The same name is given to DadAraInitialize in SetUp and used by Stored and Store. They have to
// agree, or the tests would write settings that the handle does not load.
ORVALT_ISOLATE_CONFIG("tlstest");

// Gives each test its own initialised handle and its own directory, as GoogleTest builds a new
// fixture object per test. TearDown runs before the members are destroyed, so the handle is shut
// down while the directory object still exists.
class TransportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char *failure = nullptr;
        ASSERT_EQ(DadAraInitialize(&h, 0, "tlstest", nullptr, &failure), 1);
    }
    void TearDown() override { DadAraShutdown(h); }
    // Points both trust files into the test's directory, where nothing exists until a test writes
    // it. Tests that start from these settings therefore do not depend on certificates installed
    // on the machine.
    TlsTransportSettings Paths()
    {
        TlsTransportSettings s;
        s.machine_ca_trust = dir.file("machine.pem");
        s.user_ca_trust = dir.file("user.pem");
        return s;
    }
    DadAraHandle *h = nullptr;
    testutil::TempDir dir;
};

TEST_F(TransportTest, ChainValidationAndExperimentalSwitches)
{
    struct Case {
        // No value means the setting is absent, which is a different case from a setting that is
        // present but empty.
        std::optional<std::string> value;
        uint32_t expected;
    };
    // Validation stays on unless the value is a recognised refusal, compared without regard to
    // case. "off" and "false" are not among them and leave it on, so a misspelt value errs on the
    // strict side.
    const Case validation[] = {{std::nullopt, 1}, {"", 1},  {"no", 0},   {"N", 0},     {"disabled", 0},
                               {"Disable", 0},     {"0", 0}, {"off", 1},  {"false", 1}, {"yes", 1}};
    for (const Case &c : validation) {
        TlsTransportSettings s = Paths();
        s.chain_validation = c.value;
        ASSERT_EQ(InitializeTlsTransportWith(h, s), 1);
        // The setting is visible in three places: the handle, its session and the public getter. A
        // change to one that forgets the others would fail here.
        EXPECT_EQ(h->chain_validation, c.expected) << c.value.value_or("(absent)");
        EXPECT_EQ(h->session.chain_validation, c.expected) << c.value.value_or("(absent)");
        EXPECT_EQ(DadAraWebGetChainValidation(h), static_cast<int>(c.expected)) << c.value.value_or("(absent)");
    }
    // The rule is turned round for a value that is present: it must be a recognised "on" word, so
    // "2" switches the feature off. Only an absent setting falls back to on.
    const Case experimental[] = {{std::nullopt, 1}, {"off", 0}, {"TRUE", 1}, {"Enabled", 1},
                                 {"on", 1},         {"1", 1},   {"no", 0},   {"2", 0}};
    for (const Case &c : experimental) {
        TlsTransportSettings s = Paths();
        s.pq_experimental = c.value;
        ASSERT_EQ(InitializeTlsTransportWith(h, s), 1);
        EXPECT_EQ(DadAraWebGetPQEnabled(h), static_cast<int>(c.expected)) << c.value.value_or("(absent)");
    }
}

TEST_F(TransportTest, TrustStoreIsMachineThenUserFile)
{
    testutil::TestPki pki(dir.path());
    ASSERT_TRUE(pki.ok) << testutil::ReadFile(dir.file("pki.log"));
    const std::string root = testutil::ReadFile(pki.root_cert);
    const std::string inter = testutil::ReadFile(pki.inter_cert);

    // Both missing: an empty store.
    ASSERT_EQ(InitializeTlsTransportWith(h, Paths()), 1);
    EXPECT_EQ(h->trust_store.count(), 0u);
    // The session points at the handle's own store and does not hold a second one, so the pointer
    // has to be right after an initialisation that loads the store.
    EXPECT_EQ(h->session.trust_chain, h->trust_store.get());

    // Both present, with text between and around the blocks.
    testutil::WriteFile(dir.file("machine.pem"), "machine bundle\n" + root);
    // The user file gets the intermediate and the machine file the root, so that a certificate's
    // name later tells which file it came from.
    testutil::WriteFile(dir.file("user.pem"), "# user\n" + inter + "trailing words\n");
    ASSERT_EQ(InitializeTlsTransportWith(h, Paths()), 1);
    EXPECT_EQ(h->trust_store.count(), 2u);
    const char *user = nullptr, *machine = nullptr;
    // The user path comes first in the argument list and the machine path second, the opposite of
    // the order in which the store is filled.
    ASSERT_EQ(DadAraGetTrustStore(h, &user, &machine), 1);
    EXPECT_EQ(std::string(machine), dir.file("machine.pem"));
    EXPECT_EQ(std::string(user), dir.file("user.pem"));

    // A machine "file" that cannot be read contributes nothing.
    TlsTransportSettings s = Paths();
    // A directory exists but cannot be read as a file, which differs from the absent files tried
    // first. Initialisation still succeeds.
    s.machine_ca_trust = dir.path();
    ASSERT_EQ(InitializeTlsTransportWith(h, s), 1);
    // The store was rebuilt and not added to: the two certificates from before are gone and only
    // the one from the user file is left. Its name is checked next to prove that.
    ASSERT_EQ(h->trust_store.count(), 1u);
    char name[256] = "";
    DadAraUtilGetX509Name(h->trust_store.get()->subject_raw.p, h->trust_store.get()->subject_raw.len, name,
                          sizeof name);
    EXPECT_STREQ(name, "CN=Orvalt Test Intermediate, O=Orvalt Test, C=DE");

    // Defaults when nothing is configured: the machine path and the user's home.
    ASSERT_EQ(InitializeTlsTransportWith(h, {}), 1);
    ASSERT_EQ(DadAraGetTrustStore(h, &user, &machine), 1);
    EXPECT_STREQ(machine, "/etc/orvalt/trust");
    const std::string user_path = user;
    // "/.libhsmtrust" has 13 characters. The length must be greater, both to keep the subtraction
    // below from wrapping around and to show that a directory stands in front of the name.
    ASSERT_GT(user_path.size(), 13u);
    EXPECT_EQ(user_path.substr(user_path.size() - 13), "/.libhsmtrust");
    EXPECT_EQ(user_path[0], '/');
}

TEST_F(TransportTest, ReinitialisingClosesTheConnection)
{
    // Answers requests on one connection until the client closes it. The Content-Length of 2 tells
    // the client where the body "ok" ends, so the connection can stay open for another request.
    testutil::ScriptedServer server([](int, testutil::ScriptedConnection &c) {
        for (;;) {
            if (c.ReadRequest().empty())
                return;
            c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        }
    });
    char *body = nullptr;
    size_t length = 0;
    ASSERT_EQ(DadAraWebRequest(h, "GET", server.url().c_str(), nullptr, nullptr, 0, nullptr, &body, &length), 200);
    DadAraFreeResult(body);
    // An open descriptor after the request shows that the connection was kept. Without this check,
    // the -1 expected below would prove nothing about reinitialising.
    EXPECT_GE(h->session.socket.fd, 0);
    EXPECT_EQ(DadAraReinitialize(h), 1);
    EXPECT_EQ(h->session.socket.fd, -1);
    // Reinitialising must leave the session with its body allocator in place, because the next
    // request needs it to hand back a body that DadAraFreeResult can release.
    EXPECT_EQ(h->session.allocate_body, AllocateBodyInternal);
    // The same handle has to connect again by itself after its socket was closed.
    ASSERT_EQ(DadAraWebRequest(h, "GET", server.url().c_str(), nullptr, nullptr, 0, nullptr, &body, &length), 200);
    EXPECT_STREQ(body, "ok");
    DadAraFreeResult(body);
}

TEST(ProxyDetection, FromTheEnvironment)
{
    struct Case {
        const char *lower, *upper, *no_lower, *no_upper;
        const char *url, *bypass;
    };
    const Case cases[] = {
        {"proxy.example:3128", nullptr, "a,b", nullptr, "http://proxy.example:3128", "a,b"},
        {nullptr, "http://upper:8080", nullptr, "c", "http://upper:8080", "c"},
        {"http://lower:1", "http://upper:2", "x", "y", "http://lower:1", "x"},
        {nullptr, nullptr, "only-bypass", nullptr, nullptr, nullptr},
        {"", nullptr, "z", nullptr, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        // The all_proxy pair is set to null in each round; a value from the shell that runs the
        // tests would otherwise answer for the rows that expect no proxy.
        testutil::ScopedEnv a("https_proxy", c.lower), b("HTTPS_PROXY", c.upper), d("no_proxy", c.no_lower),
            e("NO_PROXY", c.no_upper), f("all_proxy", nullptr), g("ALL_PROXY", nullptr);
        DadAraError *error = nullptr;
        ProxyInfo *info = DadAraWebDetectProxy(nullptr, nullptr, &error);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(error, nullptr);
        // std::string cannot be built from a null pointer, so null is turned into a marker text.
        // This also keeps null apart from an empty string.
        EXPECT_EQ(info->url ? std::string(info->url) : "(null)", c.url ? c.url : "(null)");
        EXPECT_EQ(info->bypass ? std::string(info->bypass) : "(null)", c.bypass ? c.bypass : "(null)");
        DadAraWebFreeProxyInfo(info);
    }
}

TEST(ProxyDetection, BypassList)
{
    struct Case {
        const char *host, *list;
        int bypassed;
    };
    const Case cases[] = {
        {"b.example", "a.example,,B.EXAMPLE", 1},
        {"c.example", "http://c.example:8080/path", 1},
        {"e.example", "", 0},
        {"LOCALHOST", "localhost", 1},
        // Blanks around entries do not count.
        {"d.example", " d.example", 1},
        {"d.example", "x.example ,\td.example\t, y", 1},
        {"d.example", " , ", 0},
        // A domain covers its subdomains, written with or without a dot.
        {"sub.example.com", "example.com", 1},
        {"a.b.Example.COM", "other.org, .example.com", 1},
        {"example.com", ".example.com", 1},
        {"badexample.com", "example.com", 0},
        {"example.com", "sub.example.com", 0},
        {"example.com.evil", "example.com", 0},
        {"com", ".", 0},
        // Addresses are matched whole.
        {"127.0.0.1", "127.0.0.1", 1},
        {"127.0.0.1", "0.0.1", 0},
        {"127.0.0.1", ".0.0.1", 0},
        {"::1", "::1", 1},

        // curl 7.88's answers for its no_proxy, run on the same values
        // (curl -v through an https_proxy: direct = 1, through it = 0).
        // "*" alone is every host; anywhere else it is no wildcard.
        {"localhost", "*", 1},
        {"localhost", " * ", 0},
        {"localhost", "*,foo", 0},
        {"localhost", "foo,*", 0},
        {"localhost", "**", 0},
        {"localhost", "local*", 0},
        {"a.example", "*.example", 0},
        // Addresses by address entries, with a prefix length.
        {"127.0.0.1", "127.0.0.0/8", 1},
        {"127.0.0.1", "127.0.0.0/24", 1},
        {"127.0.1.1", "127.0.0.0/24", 0},
        {"127.0.0.1", "127.0.0.0/31", 1},
        {"127.0.0.1", "127.0.0.0/32", 0},
        {"127.0.0.1", "127.0.0.5", 0},
        {"127.0.0.1", "127.0.0.1/0", 1},  // no length: the whole address
        {"127.0.0.1", "0.0.0.0/0", 0},
        {"127.0.0.1", "127.0.0.1/33", 0},
        {"127.0.0.1", "127.0.0.0/-1", 0},
        {"127.0.0.1", "127.0.0.0/8x", 1},   // the digits count, as atoi reads them
        {"127.0.0.1", "127.0.0.0/abc", 0},  // none: the whole address
        {"127.0.0.1", "10.0.0.0/8,127.0.0.0/8", 1},
        {"127.0.0.1", "127.1", 0},
        {"127.0.0.1", "127.0.0.1.", 0},
        // ... and never by names, as names never by addresses.
        {"127.0.0.1", "localhost", 0},
        {"localhost", "127.0.0.1", 0},
        {"localhost", "127.0.0.0/8", 0},
        // One final dot of the host or the entry, and one leading dot of
        // the entry, do not count.
        {"localhost", "localhost.", 1},
        {"localhost.", "localhost", 1},
        {"localhost.", ".localhost", 1},
        {"localhost.", "localhost.", 1},
        {"localhost", ".localhost.", 1},
        {"a.b.example.com", "b.example.com.", 1},
        {"localhost..", "localhost", 0},
        {"localhost", "..localhost", 0},
        {"localhost", "localhost..", 0},
        {"localhost", ".", 0},
        {"LOCALHOST", "localhost", 1},
        // Entries are separated by commas, blanks and tabs; a port is no
        // part of a name.
        {"localhost", "foo localhost", 1},
        {"localhost", "localhost foo", 1},
        {"localhost", "foo\tlocalhost", 1},
        {"localhost", ",,localhost,,", 1},
        {"localhost", "localhost:1", 0},
        // IPv6 addresses without brackets. curl 7.88 compares them as text
        // (only "::1" for "::1"); its documentation, followed here, matches
        // them as addresses with prefix lengths, as later curl does.
        {"::1", "[::1]", 0},
        {"::1", "0:0:0:0:0:0:0:1", 1},
        {"::1", "::/64", 1},
        {"::1", "::/127", 1},
        {"::1", "::2/127", 0},
        {"::1", "::/0", 0},
        {"fe80::1", "fe80::/10", 1},
        {"fe80::1", "fe80::/121", 1},
        {"fe80::1", "fe81::/16", 0},
        // Beyond curl (which matches nothing here): an entry written as a
        // URL stands for its host.
        {"localhost", "http://localhost:8/path", 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(proxy_detect_bypass(c.host, c.list), c.bypassed) << c.host << " in " << c.list;
    // Zero means equal here, as with strcmp and unlike EqualsIgnoreCase. For unequal texts only
    // the sign of the result is fixed.
    EXPECT_EQ(strcicmp("Abc", "aBC"), 0);
    EXPECT_LT(strcicmp("abc", "abd"), 0);
    EXPECT_GT(strcicmp("abd", "ABC"), 0);
}

// The proxy variables as curl 7.88 reads them, side by side on the same
// values: the scheme's own variable (http_proxy in lower case only), then
// all_proxy; lower case before upper case; an empty variable counts as
// unset and the next one is read.
TEST(ProxyDetection, VariablesAsCurlReadsThem)
{
    const char *const names[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",
                                 "all_proxy",   "ALL_PROXY",   "no_proxy",   "NO_PROXY"};
    struct Case {
        // Lists only the variables that a row sets; the loop below passes null for the rest of the
        // names.
        std::vector<std::pair<const char *, const char *>> env;
        const char *https;   // the proxy for an https target; null: none
        const char *plain;   // for an http target
        const char *bypass;  // with a proxy
    };
    // The two targets are resolved independently. With https_proxy "p:1" and all_proxy "a:4", an
    // https target finds its own variable and uses p:1, while an http target has none and falls
    // through to a:4.
    const Case cases[] = {
        {{{"https_proxy", "p:1"}}, "http://p:1", nullptr, ""},
        {{{"HTTPS_PROXY", "http://P:2"}}, "http://P:2", nullptr, ""},
        {{{"https_proxy", ""}, {"HTTPS_PROXY", "http://P:2"}}, "http://P:2", nullptr, ""},
        {{{"http_proxy", "h:3"}}, nullptr, "http://h:3", ""},
        {{{"HTTP_PROXY", "h:3"}}, nullptr, nullptr, ""},
        {{{"all_proxy", "a:4"}}, "http://a:4", "http://a:4", ""},
        {{{"ALL_PROXY", "A:5"}}, "http://A:5", "http://A:5", ""},
        {{{"all_proxy", ""}, {"ALL_PROXY", "A:5"}}, "http://A:5", "http://A:5", ""},
        {{{"all_proxy", "a:4"}, {"ALL_PROXY", "A:5"}}, "http://a:4", "http://a:4", ""},
        {{{"https_proxy", "p:1"}, {"all_proxy", "a:4"}}, "http://p:1", "http://a:4", ""},
        {{{"http_proxy", ""}, {"all_proxy", "a:4"}}, "http://a:4", "http://a:4", ""},
        {{{"https_proxy", "p:1"}, {"no_proxy", "x,y"}, {"NO_PROXY", "z"}}, "http://p:1", nullptr, "x,y"},
        {{{"https_proxy", "p:1"}, {"no_proxy", ""}, {"NO_PROXY", "z"}}, "http://p:1", nullptr, "z"},
    };
    for (const Case &c : cases) {
        // Held through pointers so that growth of the vector moves the pointers and not the
        // ScopedEnv objects. They live until the end of the row, so the settings hold for both
        // targets and for the library call below.
        std::vector<std::unique_ptr<testutil::ScopedEnv>> env;
        for (const char *name : names) {
            const char *value = nullptr;
            for (const auto &[n, v] : c.env)
                if (strcmp(n, name) == 0)
                    value = v;
            env.push_back(std::make_unique<testutil::ScopedEnv>(name, value));
        }
        const std::string what = ::testing::PrintToString(c.env);
        for (bool tls : {true, false}) {
            const char *expected = tls ? c.https : c.plain;
            // Declared inside the loop so that the result for the https target cannot pass for
            // that of the http target.
            std::string url, bypass;
            EXPECT_EQ(EnvironmentProxy(tls, url, bypass), expected != nullptr) << what << (tls ? " https" : " http");
            EXPECT_EQ(url, expected ? expected : "") << what;
            // The bypass list is expected only together with a proxy. In the row with no_proxy
            // "x,y" and https_proxy alone, the http target has no proxy, and its list stays empty
            // although the variable is set.
            EXPECT_EQ(bypass, expected ? c.bypass : "") << what;
        }
        // What the library reports as the environment's proxy is the one for
        // its servers, which are reached over TLS.
        DadAraError *error = nullptr;
        ProxyInfo *info = DadAraWebDetectProxy(nullptr, nullptr, &error);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->url ? std::string(info->url) : "(null)", c.https ? c.https : "(null)") << what;
        DadAraWebFreeProxyInfo(info);
    }
}

TEST(ProxyDetection, ProxyUrlsTheTransportCanUse)
{
    struct Case {
        const char *url;
        const char *problem;  // null: usable
    };
    const Case cases[] = {
        {"http://proxy.example:3128", nullptr},
        {"HTTP://proxy.example:3128/", nullptr},
        {"proxy.example:3128", nullptr},  // no scheme: http
        {"proxy.example", nullptr},
        {"https://proxy.example:3128", "only http:// proxy URLs are supported"},
        {"Https://proxy.example", "only http:// proxy URLs are supported"},
        {"socks5://proxy.example:1080", "only http:// proxy URLs are supported"},
        {"http://user:pw@proxy.example:3128", "user names and passwords in proxy URLs are not supported"},
        {"http://[::1]:3128", "IPv6 address literals are not supported in proxy URLs"},
        {"http://:3128", "it names no host"},
        {"", "it names no host"},
        {nullptr, "it names no host"},
        {"http://proxy.example:0", "its port is not a number from 1 to 65535"},
        // The part at fault is named: a blank in the host is no bad port.
        {"http://proxy example", "its host name holds a blank or a control character"},
        {"http://proxy example:3128", "its host name holds a blank or a control character"},
        {"http://proxy.example:", "its port is empty"},
    };
    for (const Case &c : cases) {
        const char *problem = ProxyUrlProblem(c.url);
        // EXPECT_STREQ takes two null pointers as equal and null as different from any text, so
        // usable URLs need no branch of their own. The returned text is not freed here.
        EXPECT_STREQ(problem, c.problem) << (c.url ? c.url : "(null)");
    }
}

TEST_F(TransportTest, ProxySettingsAreCheckedBeforeStoring)
{
    struct Case {
        uint32_t mode;
        const char *url;
        const char *message;
    };
    // Mode 2 is the one that takes a URL; 1 is automatic and 3 is disabled. A scheme is required
    // here: "p:1" is refused, although the environment variables may leave it out. The message for
    // a URL with a user name and password shows "***" in their place, so the password does not
    // reach error output.
    const Case cases[] = {
        {2, nullptr, "url cannot be NULL or empty if mode is DadAraWebProxyUrl"},
        {2, "", "url cannot be NULL or empty if mode is DadAraWebProxyUrl"},
        {1, "http://p:1", "url must be NULL or empty if mode is not DadAraWebProxyUrl"},
        {3, "http://p:1", "url must be NULL or empty if mode is not DadAraWebProxyUrl"},
        {7, nullptr, "Unknown proxy mode"},
        // What requests would refuse is refused with their reason.
        {2, "https://p:1", "proxy URL https://p:1 cannot be used: only http:// proxy URLs are supported"},
        {2, "http://u:pw@p:1",
         "proxy URL http://***@p:1 cannot be used: user names and passwords in proxy URLs are not supported"},
        {2, "p:1", "Unsupported proxy URL scheme"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(DadAraWebSetProxy(h, c.mode, c.url, nullptr), 0);
        // The call itself only returns 0; the code and the text are kept on the handle and fetched
        // separately. The text belongs to the caller and goes back through DadAraFreeErrorText.
        EXPECT_EQ(DadAraGetError(h), 5u);
        char *text = nullptr;
        ASSERT_EQ(DadAraGetErrorText(h, 0, nullptr, &text), 1);
        EXPECT_STREQ(text, c.message);
        DadAraFreeErrorText(text);
    }
    // A configured handle: the call reports what it holds without loading.
    h->configured = 1;
    h->proxy_mode = DadAraWebProxyDisabled;
    h->proxy_url = "http://ignored:1";
    uint32_t mode = 0;
    // The pointers start out non-null so that the null results below must have been written by the
    // getter.
    const char *url = "x", *bypass = "y";
    ASSERT_EQ(DadAraWebGetProxy(h, &mode, &url, &bypass), 1);
    EXPECT_EQ(mode, 3u);
    EXPECT_EQ(url, nullptr);
    EXPECT_EQ(bypass, nullptr);
    // Disabling hid the URL without erasing it: once the mode is switched back, the getter reports
    // the same field again.
    h->proxy_mode = DadAraWebProxyUrl;
    ASSERT_EQ(DadAraWebGetProxy(h, &mode, &url, &bypass), 1);
    EXPECT_STREQ(url, "http://ignored:1");
}

// Values of the handle's own configuration file (user scope).
std::optional<std::string> Stored(const char *name)
{
    // Loads the file anew on each call, so the tests see what was really saved and not what the
    // handle remembers. No value is returned both when the file cannot be loaded and when it lacks
    // the name.
    ConfigHandle *conf = nullptr;
    DadAraError *error = nullptr;
    if (!DadAraConfLoad("tlstest", 0, &conf, &error)) {
        DadAraFreeError(error);
        return std::nullopt;
    }
    char *value = nullptr;
    std::optional<std::string> out;
    if (DadAraConfGetValueString(conf, name, &value))
        out = value;
    // The value is an allocated copy owned by this function. When the name was not found the
    // pointer is still null, which free accepts.
    free(value);
    DadAraConfFree(conf, &error);
    DadAraFreeError(error);
    return out;
}

void Store(int machine, const std::vector<std::pair<const char *, std::string>> &values)
{
    // Returns void because the ASSERT macros need that. A failed assertion leaves only this
    // helper; the calling test goes on, with the failure recorded.
    ConfigHandle *conf = nullptr;
    DadAraError *error = nullptr;
    ASSERT_EQ(DadAraConfLoadCreate("tlstest", machine, &conf, 1, &error), 1);
    for (auto &[name, value] : values)
        ASSERT_EQ(DadAraConfSetValueString(conf, name, value.c_str(), &error), 1);
    ASSERT_EQ(DadAraConfSave(conf, &error), 1);
    DadAraConfFree(conf, &error);
    DadAraFreeError(error);
}

TEST_F(TransportTest, SettingsComeFromTheConfigurationFiles)
{
    // The first argument picks the file: 1 for the machine's, 0 for the user's. The CA Trust entry
    // is read from both, since each file names its own store.
    Store(1, {{"CA Trust", dir.file("m.pem")}, {"Chain Validation", "no"}, {"Enable PQ Experimental", "off"}});
    Store(0, {{"CA Trust", dir.file("u.pem")}});
    ASSERT_EQ(DadAraReinitialize(h), 1);
    const char *user = nullptr, *machine = nullptr;
    ASSERT_EQ(DadAraGetTrustStore(h, &user, &machine), 1);
    EXPECT_EQ(std::string(machine), dir.file("m.pem"));
    EXPECT_EQ(std::string(user), dir.file("u.pem"));
    EXPECT_EQ(h->chain_validation, 0u) << "the machine file decides when the user file is silent";
    EXPECT_EQ(DadAraWebGetPQEnabled(h), 1) << "only the user file switches experimental features";

    // With its URLs the configuration loads without errors as well.
    Store(0, {{"Chain Validation", "yes"}, {"Enable PQ Experimental", "off"}, {"Hsm Server Url", "https://h/dezeve/"},
              {"Auth Server Url", "https://h/vavared/"}});
    ASSERT_EQ(DadAraReinitialize(h), 1);
    // The machine file still says "no" from the first part of the test, so a 1 here shows that the
    // user's value overrides it.
    EXPECT_EQ(h->chain_validation, 1u);
    // The same "off" that had no effect in the machine file counts now that it stands in the
    // user's.
    EXPECT_EQ(DadAraWebGetPQEnabled(h), 0);
    EXPECT_EQ(DadAraGetError(h), 0u);
}

TEST_F(TransportTest, ProxySettingsAreStored)
{
    // These variables are set throughout the test but must not show up while an explicit URL is in
    // force; only the automatic mode reads them.
    testutil::ScopedEnv p("https_proxy", "envproxy:3128"), np("no_proxy", "internal.example");
    // A configured handle: the proxy calls do not load the files again.
    Store(0, {{"Hsm Server Url", "https://h/dezeve/"}, {"Auth Server Url", "https://h/vavared/"}});
    ASSERT_EQ(DadAraLoadConfiguration(h), 1);
    // Remembered before the first change, to be compared after three changes of the stored mode.
    uint32_t session_mode = h->session.proxy_mode;
    ASSERT_EQ(DadAraWebSetProxy(h, DadAraWebProxyUrl, "http://proxy.example:8080", "a.example,b.example"), 1)
        << DadAraGetError(h);
    // The file holds the mode as a word, while the getter further down reports the same mode as
    // the number 2.
    EXPECT_EQ(Stored("Proxy Mode"), "url");
    EXPECT_EQ(Stored("Proxy Url"), "http://proxy.example:8080");
    EXPECT_EQ(Stored("Proxy Bypass Hosts"), "a.example,b.example");
    uint32_t mode = 0;
    const char *url = nullptr, *bypass = nullptr;
    ASSERT_EQ(DadAraWebGetProxy(h, &mode, &url, &bypass), 1);
    EXPECT_EQ(mode, 2u);
    EXPECT_STREQ(url, "http://proxy.example:8080");
    EXPECT_STREQ(bypass, "a.example,b.example");

    // Without bypass hosts the stored list stays; the handle holds none.
    ASSERT_EQ(DadAraWebSetProxy(h, DadAraWebProxyUrl, "http://other:1", nullptr), 1);
    EXPECT_EQ(Stored("Proxy Bypass Hosts"), "a.example,b.example");
    ASSERT_EQ(DadAraWebGetProxy(h, &mode, &url, &bypass), 1);
    EXPECT_EQ(bypass, nullptr);

    // Automatic: the URL values go, the environment's proxy is taken.
    ASSERT_EQ(DadAraWebSetProxy(h, DadAraWebProxyAutomatic, "", nullptr), 1);
    EXPECT_EQ(Stored("Proxy Mode"), "automatic");
    EXPECT_EQ(Stored("Proxy Url"), std::nullopt);
    EXPECT_EQ(Stored("Proxy Bypass Hosts"), std::nullopt);
    ASSERT_EQ(DadAraWebGetProxy(h, &mode, &url, &bypass), 1);
    EXPECT_EQ(mode, 1u);
    EXPECT_STREQ(url, "http://envproxy:3128");
    EXPECT_STREQ(bypass, "internal.example");

    ASSERT_EQ(DadAraWebSetProxy(h, DadAraWebProxyDisabled, nullptr, nullptr), 1);
    EXPECT_EQ(Stored("Proxy Mode"), "disabled");
    ASSERT_EQ(DadAraWebGetProxy(h, &mode, &url, &bypass), 1);
    EXPECT_EQ(mode, 3u);
    EXPECT_EQ(url, nullptr);
    // The session keeps its settings until the transport is prepared again.
    EXPECT_EQ(h->session.proxy_mode, session_mode);
    ASSERT_EQ(DadAraReinitialize(h), 1);
    // Preparing the transport again brings the session to the last stored mode, disabled.
    EXPECT_EQ(h->session.proxy_mode, 3u);
}

TEST(X509Name, BadInputLeavesTheText)
{
    char text[32] = "unchanged";
    const unsigned char junk[] = {0x30, 0x05, 0x31, 0x03, 0x02, 0x01};
    // The result is 1 even for bytes that are no name, so it does not tell success from failure. A
    // caller that needs to know has to fill the buffer beforehand and see whether it changed.
    EXPECT_EQ(DadAraUtilGetX509Name(junk, sizeof junk, text, sizeof text), 1);
    EXPECT_STREQ(text, "unchanged");
    const unsigned char not_a_sequence[] = {0x04, 0x01, 0x00};
    EXPECT_EQ(DadAraUtilGetX509Name(not_a_sequence, sizeof not_a_sequence, text, sizeof text), 1);
    EXPECT_STREQ(text, "unchanged");
}

// A one-attribute name (common name) with the value's string type and bytes.
std::vector<unsigned char> CommonName(unsigned char tag, const std::string &value)
{
    // Lengths are written as single bytes, which DER allows only up to 127. The largest one is the
    // outer length, the value's size plus 11, so values of up to 116 bytes can be encoded.
    std::vector<unsigned char> atv = {0x06, 0x03, 0x55, 0x04, 0x03, tag, static_cast<unsigned char>(value.size())};
    atv.insert(atv.end(), value.begin(), value.end());
    // Three nested headers of two bytes each, whose lengths count everything that follows them.
    // For a value of one byte, the attribute takes 8 bytes, the lengths are 12, 10 and 8, and the
    // whole name is 14 bytes long.
    const unsigned char header[] = {0x30, static_cast<unsigned char>(atv.size() + 4), 0x31,
                                    static_cast<unsigned char>(atv.size() + 2), 0x30,
                                    static_cast<unsigned char>(atv.size())};
    // Sized at once: GCC 12 sees a false out-of-bounds copy in growing a
    // vector whose first size it knows.
    std::vector<unsigned char> name(sizeof header + atv.size());
    std::copy(std::begin(header), std::end(header), name.begin());
    std::copy(atv.begin(), atv.end(), name.begin() + sizeof header);
    return name;
}

TEST(X509Name, StringTypesShowAsUtf8)
{
    const unsigned char kUtf8 = 0x0C, kPrintable = 0x13, kIa5 = 0x16, kT61 = 0x14, kBmp = 0x1E, kUniversal = 0x1C;
    struct Case {
        unsigned char tag;
        std::string value;
        std::string text;
    } cases[] = {
        {kUtf8, "Z\xc3\xbcrich \xe6\x9d\xb1\xe4\xba\xac", "CN=Z\xc3\xbcrich \xe6\x9d\xb1\xe4\xba\xac"},
        {kUtf8, "\xf0\x9f\x94\x91 key", "CN=\xf0\x9f\x94\x91 key"},
        {kUtf8, "a\xff" "b\xc3", "CN=a?b?"},                       // not UTF-8, cut short
        {kUtf8, "a\xc2\x85\x01\x7f", "CN=a???"},               // C1 and C0 controls
        {kUtf8, "\xed\xa0\x80", "CN=???"},                      // an encoded surrogate
        {kUtf8, "a\xe2\x80\xae" "b", "CN=a\xe2\x80\xae" "b"},         // shown escaped by the console
        {kPrintable, "a,b+c=d", "CN=a\\,b\\+c\\=d"},
        {kIa5, "x\"<>#;\\y", "CN=x\\\"\\<\\>\\#\\;\\\\y"},
        {kT61, "Z\xfcrich", "CN=Z?rich"},                      // 8-bit bytes of other types
        {kBmp, std::string("\0Z\0\xfc\x67\x71", 6), "CN=Z\xc3\xbc\xe6\x9d\xb1"},
        {kBmp, std::string("\0Z\0", 3), "CN=Z?"},                // odd length
        {kBmp, std::string("\xd8\x3d\xdd\x11\0\x07", 6), "CN=???"},  // surrogates, a control
        {kUniversal, std::string("\0\0\0Z\0\x01\xf5\x11", 8), "CN=Z\xf0\x9f\x94\x91"},
        {kUniversal, std::string("\0\x11\0\0\0\0", 6), "CN=??"},  // beyond U+10FFFF, a partial unit
    };
    for (const Case &c : cases) {
        const std::vector<unsigned char> der = CommonName(c.tag, c.value);
        char text[128] = "";
        EXPECT_EQ(DadAraUtilGetX509Name(der.data(), der.size(), text, sizeof text), 1);
        EXPECT_EQ(std::string(text), c.text) << "tag " << int(c.tag);
    }
}

TEST(X509Name, ParsedNamesOfARealCertificate)
{
    // Made by openssl with UTF-8 values; read as the trust command reads
    // its certificates, in the order of the name.
    testutil::TempDir dir;
    const std::string cert = dir.file("utf8.pem");
    // The subject is written with a backslash before the comma because openssl takes that as an
    // escape; the certificate itself holds the plain value "a,b". The backslash in the expected
    // text is therefore added by the formatter.
    ASSERT_EQ(testutil::RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                    "ec_paramgen_curve:P-256", "-noenc", "-keyout", dir.file("utf8.key"), "-out",
                                    cert, "-days", "1", "-utf8", "-subj",
                                    "/CN=Z\xc3\xbcrich \xe6\x9d\xb1\xe4\xba\xac/O=a\\,b"})
                  .status,
              0);
    X509Chain chain;
    std::string pem = testutil::ReadFile(cert);
    // For PEM input mbedTLS requires the length to include the terminating zero. c_str() supplies
    // that byte, and the size has to be raised by one to count it.
    ASSERT_EQ(mbedtls_x509_crt_parse(chain.get(), reinterpret_cast<const unsigned char *>(pem.c_str()),
                                     pem.size() + 1),
              0);
    char text[256] = "";
    // The result is the length of the text without its terminator, counted in bytes and not in
    // characters.
    EXPECT_EQ(DadAraUtilFormatX509Name(&chain.get()->subject, text, sizeof text),
              static_cast<int>(strlen("CN=Z\xc3\xbcrich \xe6\x9d\xb1\xe4\xba\xac, O=a\\,b")));
    EXPECT_STREQ(text, "CN=Z\xc3\xbcrich \xe6\x9d\xb1\xe4\xba\xac, O=a\\,b");
    char small[8] = "x";
    // A buffer that is too small gives an error and an empty text, not a shortened name. The 8
    // bytes here cannot hold even the common name.
    EXPECT_EQ(DadAraUtilFormatX509Name(&chain.get()->subject, small, sizeof small), MBEDTLS_ERR_X509_BUFFER_TOO_SMALL);
    EXPECT_STREQ(small, "");
}

TEST(X509Name, ReversedWithMultiValuedRdnsKeptTogether)
{
    testutil::TempDir dir;
    const std::string cert = dir.file("multi.pem");
    // The -multivalue-rdn option makes openssl read "CN=a+OU=b" as one name component with two
    // attributes. Without it, older releases could take the plus sign as part of the value.
    ASSERT_EQ(testutil::RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                    "ec_paramgen_curve:P-256", "-noenc", "-keyout", dir.file("multi.key"), "-out",
                                    cert, "-days", "1", "-multivalue-rdn", "-subj", "/C=DE/O=Org/CN=a+OU=b"})
                  .status,
              0);
    X509Chain chain;
    std::string pem = testutil::ReadFile(cert);
    ASSERT_EQ(mbedtls_x509_crt_parse(chain.get(), reinterpret_cast<const unsigned char *>(pem.c_str()),
                                     pem.size() + 1),
              0);
    // A reference into the parsed certificate, so chain has to outlive its use. This function
    // takes the encoded bytes of the name, where DadAraUtilFormatX509Name takes mbedTLS's parsed
    // list.
    const mbedtls_x509_buf &raw = chain.get()->subject_raw;
    char text[256] = "";
    EXPECT_EQ(DadAraUtilGetX509Name(raw.p, raw.len, text, sizeof text), 1);
    // The components appear last first, and the attributes within the joined one are reversed as
    // well. " + " holds them together, while ", " separates components.
    EXPECT_STREQ(text, "OU=b + CN=a, O=Org, C=DE");
    char small[8] = "";
    EXPECT_EQ(DadAraUtilGetX509Name(raw.p, raw.len, small, sizeof small), 1);
    // Here a small buffer shortens the text and the result is still 1: 8 bytes hold the 7
    // characters of "OU=b + " and the terminator.
    EXPECT_STREQ(small, "OU=b + ");
}

}  // namespace tls_config_test
