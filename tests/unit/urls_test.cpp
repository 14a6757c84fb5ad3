// Server URLs and configuration loading, against real machine and user files
// in temporary directories.
#include "ishsm.h"
#include "settings.h"
#include "urls.h"

#include "config.h"
#include "configenv.h"
#include "handle.h"
#include "rest.h"
#include "testutil.h"
#include "textutil.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace urls_test {

using testutil::ReadFile;
using testutil::WriteFile;

ORVALT_ISOLATE_CONFIG("urltest", "other");

const std::string kHeader(CONFIG_FILE_HEADER);
constexpr const char *kInstance = "urltest";

std::string Str(const char *s)
{
    return s ? s : "<null>";
}

std::string Owned(char *s)
{
    std::string out = Str(s);
    DadAraFreeResult(s);
    return out;
}

// The value a file holds, read through the store.
std::string FileValue(const char *instance, int machine, const char *name)
{
    ConfigHandle *c = nullptr;
    DadAraError *e = nullptr;
    if (!DadAraConfLoad(instance, machine, &c, &e)) {
        std::string m = e && e->message ? e->message : "?";
        DadAraFreeError(e);
        return "<cannot open: " + m + ">";
    }
    char *v = nullptr;
    std::string out = DadAraConfGetValueString(c, name, &v) ? std::string(v) : "<absent>";
    free(v);
    DadAraConfFree(c, nullptr);
    return out;
}

// Writes the trace of the handles started while it lives into a file.
class TraceCapture {
public:
    TraceCapture() : env_("DADARATRACEFILE", dir_.file("t").c_str()) {}
    std::string Text() const { return ReadFile(dir_.file("t") + std::to_string(getpid()) + ".log"); }

private:
    testutil::TempDir dir_;
    testutil::ScopedEnv env_;
};

class UrlsTest : public ::testing::Test {
protected:
    void TearDown() override { DadAraShutdown(h); }

    void Machine(const std::string &lines) { WriteFile(config.MachineFile(), kHeader + lines, 0644); }
    void User(const std::string &lines) { WriteFile(config.UserFile(kInstance), kHeader + lines, 0600); }
    void Start(int machine = 0)
    {
        DadAraShutdown(h);
        h = nullptr;
        char *failure = nullptr;
        ASSERT_EQ(DadAraInitialize(&h, machine, kInstance, nullptr, &failure), 1) << Str(failure);
    }
    // The error stack, newest first, as "code context: message".
    std::vector<std::string> Errors() const
    {
        std::vector<std::string> out;
        for (DadAraError *e = h->errors; e; e = e->older)
            out.push_back(std::to_string(e->code) + " " + Str(e->context) + ": " + Str(e->message));
        return out;
    }
    std::string Newest() const
    {
        auto e = Errors();
        return e.empty() ? "<none>" : e.front();
    }
    std::string Url(DadAraUrlType type) const { return h->urls[type - 1]; }

    testutil::IsolatedConfig config{{kInstance, "other"}};
    // Proxy detection reads these; the machine's own settings stay out.
    testutil::ScopedEnv p1{"https_proxy", nullptr}, p2{"HTTPS_PROXY", nullptr}, p3{"no_proxy", nullptr},
        p4{"NO_PROXY", nullptr};
    DadAraHandle *h = nullptr;
};

TEST(UrlTable, DetailsOfEveryType)
{
    struct Case {
        uint32_t type;
        const char *value_name, *display_name, *scheme, *segment;
    } cases[] = {
        {1, "Auth Server Url", "Auth Server Url", "https", "vavared"},
        {2, "Hsm Server Url", "Hsm Server Url", "https", "dezeve"},
        {3, "Timestamp Server Url", "Timestamping Service Url", "https", "timestamp"},
        {4, "Pks Server Url", "GPG Public Key Server Url", "http", "pks"},
        {5, "LRX Server Url", "Client Distribution Url", "https", "lrx"},
    };
    for (const auto &c : cases) {
        const char *name = nullptr, *display = nullptr, *scheme = nullptr, *segment = nullptr;
        std::string *slot = reinterpret_cast<std::string *>(0x1);
        ASSERT_EQ(DadAraGetUrlTypeDetails(nullptr, static_cast<DadAraUrlType>(c.type), &name, &display, &slot,
                                          &scheme, &segment),
                  1);
        EXPECT_STREQ(name, c.value_name);
        EXPECT_STREQ(display, c.display_name);
        EXPECT_STREQ(scheme, c.scheme);
        EXPECT_STREQ(segment, c.segment);
        EXPECT_EQ(slot, nullptr);  // no handle, no slot
    }
    for (uint32_t type : {0u, 6u, 0xFFFFFFFFu}) {
        const char *name = "x", *display = "x", *scheme = "keep";
        std::string *slot = reinterpret_cast<std::string *>(0x1);
        EXPECT_EQ(DadAraGetUrlTypeDetails(nullptr, static_cast<DadAraUrlType>(type), &name, &display, &slot, &scheme,
                                          nullptr),
                  0);
        EXPECT_EQ(name, nullptr);
        EXPECT_EQ(display, nullptr);
        EXPECT_EQ(slot, nullptr);
        EXPECT_STREQ(scheme, "keep");
    }
    EXPECT_EQ(DadAraGetUrlTypeDetails(nullptr, DadAraUrlTypeHsm, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
}

TEST(UrlTable, BuildingUrls)
{
    struct Case {
        uint32_t type;
        const char *host, *suffix, *expected;
    } cases[] = {
        {2, "hsm.example", "api/ishsm", "https://hsm.example/dezeve/api/ishsm"},
        {2, "hsm.example", nullptr, "https://hsm.example/dezeve/"},
        {1, "hsm.example", "", "https://hsm.example/vavared/"},
        {3, "h", nullptr, "https://h/timestamp/"},
        {4, "h:11371", nullptr, "http://h:11371/pks/"},
        {5, "h", "clients/", "https://h/lrx/clients/"},
        {0, "h", nullptr, nullptr},
        {6, "h", nullptr, nullptr},
        {2, nullptr, "x", nullptr},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Owned(DadAraBuildUrl(static_cast<DadAraUrlType>(c.type), c.host, c.suffix)), Str(c.expected))
            << c.type << " " << Str(c.host);

    std::pair<const char *, const char *> slashify[] = {
        {"https://h/dezeve", "https://h/dezeve/"},
        {"https://h/dezeve/", "https://h/dezeve/"},
        {"https://h/dezeve//", "https://h/dezeve//"},
        {"h", "h/"},
        {"", "/"},
        {nullptr, nullptr},
    };
    for (const auto &[in, out] : slashify)
        EXPECT_EQ(Owned(Slashify(in)), Str(out)) << Str(in);
}

TEST(UrlTable, DetectionHostOfAText)
{
    std::pair<const char *, const char *> cases[] = {
        {"hsm.example", "hsm.example"},
        {"hsm.example:8443", "hsm.example"},
        {"https://hsm.example:8443/dezeve/api#x", "hsm.example"},
        {"https://hsm.example/dezeve", "hsm.example"},
        {"http://hsm.example", "hsm.example"},
        {"hsm.example/dezeve/", "hsm.example"},
        {"hsm.example#frag", "hsm.example"},
        {"https://", ""},
        {":443", ""},
        {"", ""},
    };
    for (const auto &[in, out] : cases)
        EXPECT_EQ(DetectionHost(in), out) << in;
}

// Proxy URLs reach the trace without the user name and password in them,
// whatever characters the password holds.
TEST(UrlTable, ProxyUrlForTheTrace)
{
    std::pair<const char *, const char *> cases[] = {
        {"http://proxy:8080", "http://proxy:8080"},
        {"http://proxy:8080/", "http://proxy:8080/"},
        {"http://user:pw@proxy:8080", "http://***@proxy:8080"},
        {"http://user:pw@proxy:8080/", "http://***@proxy:8080/"},
        {"user:pw@proxy:8080", "***@proxy:8080"},
        {"http://user:p@ss@proxy:8080", "http://***@proxy:8080"},
        {"http://user:pa/ss@proxy:8080", "http://***@proxy:8080"},
        {"http://user:pa?ss@proxy:8080/", "http://***@proxy:8080/"},
        {"http://user:pa#ss@proxy:8080", "http://***@proxy:8080"},
        {"", ""},
    };
    for (const auto &[in, out] : cases)
        EXPECT_EQ(ProxyUrlForTrace(in), out) << in;
    EXPECT_EQ(ProxyUrlForTrace(nullptr), "");
}

TEST_F(UrlsTest, UserValuesOverrideMachineValuesKeyByKey)
{
    Machine("Hsm Server Url = https://machine/dezeve\n\nAuth Server Url = https://machine/vavared/\n\n"
            "Network Timeout = 1000\n\nFirst Error Timeout = 900\n\nLabel Filter = machine-label\n\n"
            "Pks Server Url = http://machine/pks\n");
    User("Hsm Server Url = https://user/dezeve\n\nFirst Error Timeout = 700\n\nLabel Filter = user-label\n\n"
         "Timestamp Server Url = https://user/timestamp\n");
    Start();
    EXPECT_EQ(h->configured, 1u);
    EXPECT_EQ(Url(DadAraUrlTypeHsm), "https://user/dezeve/");
    EXPECT_EQ(Url(DadAraUrlTypeAuth), "https://machine/vavared/");
    EXPECT_EQ(Url(DadAraUrlTypePks), "http://machine/pks/");
    EXPECT_EQ(Url(DadAraUrlTypeTimestamp), "https://user/timestamp/");
    EXPECT_EQ(Url(DadAraUrlTypeDistribution), "");
    EXPECT_EQ(h->network_timeout, 1000u);
    EXPECT_EQ(h->first_error_timeout, 700u);
    EXPECT_EQ(h->multiple_error_timeout, 2000u);
    EXPECT_STREQ(DadAraGetLabelFilter(h), "user-label");
    EXPECT_EQ(Errors(), std::vector<std::string>{});

    // Only the machine file sets the signing server: it is used.
    User("Auth Server Url = https://user/vavared\n");
    Start();
    EXPECT_EQ(Url(DadAraUrlTypeHsm), "https://machine/dezeve/");
    EXPECT_EQ(Url(DadAraUrlTypeAuth), "https://user/vavared/");
    EXPECT_STREQ(DadAraGetLabelFilter(h), "machine-label");

    // A machine-scope handle reads the machine file alone.
    User("Hsm Server Url = https://user/dezeve\n\nNetwork Timeout = 5\n");
    Start(1);
    EXPECT_EQ(Url(DadAraUrlTypeHsm), "https://machine/dezeve/");
    EXPECT_EQ(h->network_timeout, 1000u);
}

TEST_F(UrlsTest, MissingMachineFileIsReportedAndLoadingGoesOn)
{
    User("Hsm Server Url = https://u/dezeve/\n\nAuth Server Url = https://u/vavared/\n");
    Start();
    EXPECT_EQ(h->configured, 1u);
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_EQ(Newest(), "24 DadAraConfLoadCreate: Machine configuration file '" + config.MachineFile() +
                            "' does not exist");
    EXPECT_EQ(DadAraGetLabelFilter(h), nullptr);
}

TEST_F(UrlsTest, CredentialsComeFromTheOwnScopeOnly)
{
    Machine("Hsm Server Url = https://m/dezeve/\n\nAuth Server Url = https://m/vavared/\n\n"
            "Access Token = machine-at\n\nRefresh Token = machine-rt\n\nAccess Expires = 1900000000\n\n"
            "API Key = machine-key\n");
    User("");
    Start();
    EXPECT_TRUE(h->access_token.empty());
    EXPECT_TRUE(h->refresh_token.empty());
    EXPECT_TRUE(h->api_key.empty());
    EXPECT_EQ(h->api_key_mode, 0u);
    EXPECT_EQ(h->access_expiry, 0);
    EXPECT_EQ(DadAraHasCloudApiKey(h), 0);

    User("Access Token = user-at\n\nRefresh Token = user-rt\n\nAccess Expires = 1800000000\n");
    Start();
    EXPECT_EQ(h->access_token.view(), "user-at");
    EXPECT_EQ(h->refresh_token.view(), "user-rt");
    EXPECT_EQ(h->access_expiry, 1800000000);
    EXPECT_EQ(h->api_key_mode, 0u);

    // In machine scope the machine file is the own file.
    Start(1);
    EXPECT_EQ(h->access_token.view(), "machine-at");
    EXPECT_EQ(h->api_key.view(), "machine-key");
    EXPECT_EQ(h->api_key_mode, 1u);
}

TEST_F(UrlsTest, RefreshTokenAndExpiryOnlyBesideAnAccessToken)
{
    User("Hsm Server Url = https://u/dezeve/\n\nAuth Server Url = https://u/vavared/\n\n"
         "Refresh Token = lonely-rt\n\nAccess Expires = 1800000000\n");
    Start();
    EXPECT_TRUE(h->refresh_token.empty());
    EXPECT_EQ(h->access_expiry, 0);

    // Values missing from the files keep what the handle holds.
    h->refresh_token = std::string_view("held-rt");
    h->access_expiry = 42;
    User("Hsm Server Url = https://u/dezeve/\n\nAuth Server Url = https://u/vavared/\n\nAccess Token = at\n");
    EXPECT_EQ(DadAraLoadConfiguration(h), 1);
    EXPECT_EQ(h->access_token.view(), "at");
    EXPECT_EQ(h->refresh_token.view(), "held-rt");
    EXPECT_EQ(h->access_expiry, 42);
}

TEST_F(UrlsTest, TimeoutDefaultsAndMalformedNumbers)
{
    User("");
    Start();
    EXPECT_EQ(h->network_timeout, 30000u);
    EXPECT_EQ(h->first_error_timeout, 15000u);
    EXPECT_EQ(h->multiple_error_timeout, 2000u);
    EXPECT_EQ(h->proxy_mode, 1u);

    struct Case {
        const char *value;
        uint64_t expected;  // the machine's 1000 stays for a refused value
    } cases[] = {
        {"250", 250},
        {"250ms", 250},
        {"0", 0},
        {"007", 7},
        {"9223372036854775807", 9223372036854775807ull},
        {"9223372036854775808", 1000},
        {"99999999999999999999999", 1000},
        {"abc", 1000},
        {"-5", 1000},
        {"+5", 1000},
        {"", 1000},
    };
    Machine("Network Timeout = 1000\n\nFirst Error Timeout = 1000\n\nMultiple Error Timeout = 1000\n");
    for (const auto &c : cases) {
        std::string v = c.value;
        User("Network Timeout = " + v + "\n\nFirst Error Timeout = " + v + "\n\nMultiple Error Timeout = " + v +
             "\n");
        DadAraLoadConfiguration(h);
        EXPECT_EQ(h->network_timeout, c.expected) << v;
        EXPECT_EQ(h->first_error_timeout, c.expected) << v;
        EXPECT_EQ(h->multiple_error_timeout, c.expected) << v;
    }

    // An expiry that is not a number is unknown.
    for (const char *v : {"soon", "99999999999999999999999", ""}) {
        User(std::string("Access Token = at\n\nAccess Expires = ") + v + "\n");
        h->access_expiry = 5;
        DadAraLoadConfiguration(h);
        EXPECT_EQ(h->access_expiry, 0) << v;
    }
}

TEST_F(UrlsTest, ProxyModeByFirstLetter)
{
    testutil::ScopedEnv proxy("https_proxy", "env-proxy:3128");
    struct Case {
        const char *mode;
        uint32_t expected;
        const char *url;
    } cases[] = {
        {"disabled", 3, ""},
        {"D", 3, ""},
        {"direct", 3, ""},
        {"url", 2, "http://configured:8080"},
        {"Unusual", 2, "http://configured:8080"},
        {"automatic", 1, "http://env-proxy:3128"},
        {"none", 1, "http://env-proxy:3128"},
        {"", 1, "http://env-proxy:3128"},
    };
    User("");
    Start();
    for (const auto &c : cases) {
        User(std::string("Proxy Mode = ") + c.mode + "\n\nProxy Url = http://configured:8080\n");
        DadAraLoadConfiguration(h);
        EXPECT_EQ(h->proxy_mode, c.expected) << c.mode;
        EXPECT_EQ(h->proxy_url, c.url) << c.mode;
    }
}

TEST_F(UrlsTest, ProxyFromTheEnvironmentInAutomaticMode)
{
    User("");
    Start();
    EXPECT_EQ(h->proxy_mode, 1u);
    EXPECT_EQ(h->proxy_url, "");

    {
        testutil::ScopedEnv upper("HTTPS_PROXY", "https://upper:1");
        testutil::ScopedEnv lower("https_proxy", "lower:2");
        testutil::ScopedEnv bypass_upper("NO_PROXY", "upper.example");
        testutil::ScopedEnv bypass_lower("no_proxy", "a.example,B.example");
        DadAraLoadConfiguration(h);
        EXPECT_EQ(h->proxy_url, "http://lower:2");
        EXPECT_EQ(h->proxy_bypass, "a.example,B.example");
    }
    {
        testutil::ScopedEnv upper("HTTPS_PROXY", "https://upper:1");
        testutil::ScopedEnv bypass_upper("NO_PROXY", "upper.example");
        DadAraLoadConfiguration(h);
        EXPECT_EQ(h->proxy_url, "https://upper:1");
        EXPECT_EQ(h->proxy_bypass, "upper.example");
    }
    {
        // No proxy: no bypass list either.
        testutil::ScopedEnv bypass_lower("no_proxy", "a.example");
        DadAraLoadConfiguration(h);
        EXPECT_EQ(h->proxy_url, "");
        EXPECT_EQ(h->proxy_bypass, "");
    }
}

TEST_F(UrlsTest, ProxySettingsOfTheMachineHoldUnlessTheUserFileOverridesThem)
{
    testutil::ScopedEnv proxy("https_proxy", "env-proxy:3128");
    Machine("Proxy Mode = url\n\nProxy Url = http://machine-proxy:8080\n\nProxy Bypass Hosts = m.example\n");
    struct Case {
        const char *user;
        uint32_t mode;
        const char *url, *bypass;
    } cases[] = {
        {"", 2, "http://machine-proxy:8080", "m.example"},
        {"Proxy Url = http://user-proxy:1\n", 2, "http://user-proxy:1", "m.example"},
        {"Proxy Url = http://user-proxy:1\n\nProxy Bypass Hosts = u.example\n", 2, "http://user-proxy:1",
         "u.example"},
        {"Proxy Bypass Hosts = u.example\n", 2, "http://machine-proxy:8080", "u.example"},
        {"Proxy Mode = url\n", 2, "http://machine-proxy:8080", "m.example"},
        {"Proxy Mode = disabled\n", 3, "", ""},
        {"Proxy Mode = automatic\n", 1, "http://env-proxy:3128", ""},
        // The user emptied the URL: no configured proxy is left.
        {"Proxy Url = \n", 1, "http://env-proxy:3128", ""},
    };
    for (const auto &c : cases) {
        User(c.user);
        Start();
        EXPECT_EQ(h->proxy_mode, c.mode) << c.user;
        EXPECT_EQ(h->proxy_url, c.url) << c.user;
        EXPECT_EQ(h->proxy_bypass, c.bypass) << c.user;
    }

    // A mode of url without a URL in either file falls back to automatic.
    TraceCapture trace;
    Machine("Proxy Mode = url\n");
    User("");
    Start();
    EXPECT_EQ(h->proxy_mode, 1u);
    EXPECT_EQ(h->proxy_url, "http://env-proxy:3128");
    DadAraShutdown(h);
    h = nullptr;
    EXPECT_NE(trace.Text().find("Proxy mode is URL but no URL is configured. Switching proxy mode to automatic."),
              std::string::npos);
}

TEST_F(UrlsTest, TracesNameWhatWasReadButNoSecret)
{
    TraceCapture trace;
    time_t expiry = time(nullptr) + 3 * 86400 + 3600;
    Machine("Hsm Server Url = https://m/dezeve/\n\nProxy Mode = url\n\n"
            "Proxy Url = http://proxyuser:proxy-secret@proxy:8080\n\nLabel Filter = a,b\n");
    User("Auth Server Url = https://u/vavared/\n\nAccess Token = secret-access-token\n\n"
         "Refresh Token = secret-refresh-token\n\nAccess Expires = " +
         std::to_string(expiry) + "\n\nNetwork Timeout = 1234\n");
    Start();
    DadAraShutdown(h);
    h = nullptr;
    std::string log = trace.Text();
    for (const std::string &line :
         {std::string("Machine : Hsm Server Url"), std::string("User : Auth Server Url"),
          std::string("Machine Proxy Mode: url"), std::string("Machine Proxy Url: http://***@proxy:8080"),
          std::string("Machine Label Filter: a,b"), std::string("User Network Timeout: 1234"),
          std::string("User Access Token configured"), std::string("User Refresh Token configured"),
          "User grant expires in 3 days (Unixtime " + std::to_string(expiry) + ")"})
        EXPECT_NE(log.find(line + "\r\n"), std::string::npos) << line << "\n" << log;
    for (const char *secret : {"secret-access-token", "secret-refresh-token", "proxy-secret"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST_F(UrlsTest, Utf16CredentialsAreNarrowed)
{
    User("Hsm Server Url = https://u/dezeve/\n\nAuth Server Url = https://u/vavared/\n");
    {
        ConfigHandle *c = nullptr;
        ASSERT_EQ(DadAraConfLoad(kInstance, 0, &c, nullptr), 1);
        const unsigned char wide[] = {'t', 0, 'o', 0, 'k', 0, 'e', 0, 'n', 0};
        ASSERT_EQ(DadAraConfSetValueData(c, "Access Token", wide, sizeof wide, 1, nullptr), 1);
        const unsigned char wide_odd[] = {'r', 0, 't'};  // a last half unit counts as one
        ASSERT_EQ(DadAraConfSetValueData(c, "Refresh Token", wide_odd, sizeof wide_odd, 1, nullptr), 1);
        const unsigned char key[] = {'k', 0};  // two bytes stored with the zero: 3 > 2
        ASSERT_EQ(DadAraConfSetValueData(c, "API Key", key, sizeof key, 1, nullptr), 1);
        ASSERT_EQ(DadAraConfSave(c, nullptr), 1);
        DadAraConfFree(c, nullptr);
    }
    Start();
    EXPECT_EQ(h->refresh_token.view(), "rt");
    EXPECT_EQ(h->api_key.view(), "k");
    EXPECT_EQ(h->access_token.view(), "token");

    // One byte and its zero is plain 8-bit text.
    User("Hsm Server Url = https://u/dezeve/\n\nAuth Server Url = https://u/vavared/\n\nAccess Token = x\n");
    DadAraLoadConfiguration(h);
    EXPECT_EQ(h->access_token.view(), "x");
}

TEST_F(UrlsTest, ConfiguredFlagAndMissingUrlErrors)
{
    struct Case {
        const char *user;
        uint32_t configured;
        std::vector<std::string> errors;
    } cases[] = {
        {"Hsm Server Url = https://u/dezeve/\n\nAuth Server Url = https://u/vavared/\n", 1, {}},
        {"",
         0,
         {"18 DadAraSetUrls: Missing 'HSM Server URL' configuration value",
          "17 DadAraSetUrls: Missing 'Auth Server URL' configuration value"}},
        {"Auth Server Url = https://u/vavared/\n", 0, {"18 DadAraSetUrls: Missing 'HSM Server URL' configuration value"}},
        {"Hsm Server Url = https://u/dezeve/\n", 0, {"17 DadAraSetUrls: Missing 'Auth Server URL' configuration value"}},
        // API-key mode needs the signing server only.
        {"API Key = k\n\nHsm Server Url = https://u/dezeve/\n", 1, {}},
        {"API Key = k\n", 0, {"17 DadAraSetUrls: Missing 'Auth Server URL' configuration value"}},
        {"API Key = k\n\nAuth Server Url = https://u/vavared/\n",
         0,
         {"18 DadAraSetUrls: Missing 'HSM Server URL' configuration value"}},
    };
    Machine("");
    for (const auto &c : cases) {
        User(c.user);
        Start();
        EXPECT_EQ(h->configured, c.configured) << c.user;
        EXPECT_EQ(Errors(), c.errors) << c.user;
        EXPECT_EQ(DadAraLoadConfiguration(h), static_cast<int>(c.configured));
        EXPECT_EQ(Errors(), c.errors) << c.user;
    }
}

TEST_F(UrlsTest, ApiKeyBecomesTheAccessTokenAndModeStays)
{
    User("API Key = the-key\n\nHsm Server Url = https://u/dezeve/\n");
    Start();
    EXPECT_EQ(h->api_key.view(), "the-key");
    EXPECT_EQ(h->access_token.view(), "the-key");
    EXPECT_EQ(DadAraSupportsCloudApiKey(h), 1);
    EXPECT_EQ(DadAraHasCloudApiKey(h), 1);
    int has_access = -1;
    ASSERT_EQ(DadAraGetGrantStatus(h, &has_access, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(has_access, 1);

    // Gone from the file: the handle keeps the key and the mode.
    User("Hsm Server Url = https://u/dezeve/\n");
    EXPECT_EQ(DadAraLoadConfiguration(h), 1);
    EXPECT_EQ(DadAraSupportsCloudApiKey(h), 1);
    EXPECT_EQ(h->api_key.view(), "the-key");

    // A stored access token beside the key replaces the key's copy.
    User("API Key = the-key\n\nAccess Token = at\n\nHsm Server Url = https://u/dezeve/\n");
    DadAraLoadConfiguration(h);
    EXPECT_EQ(h->access_token.view(), "at");
    EXPECT_EQ(h->api_key.view(), "the-key");
}

TEST_F(UrlsTest, SetCloudApiKeyStoresAndKeepsACopyOnly)
{
    User("Hsm Server Url = https://u/dezeve/\n\nAuth Server Url = https://u/vavared/\n\nAccess Token = at\n");
    Start();
    EXPECT_EQ(DadAraHasCloudApiKey(h), 0);
    DadAraClearErrors(h);
    DadAraSetError(h, 99, "kept");
    EXPECT_EQ(DadAraConfSetCloudApiKey(h, kInstance, 0, "new-key"), 1);
    EXPECT_EQ(FileValue(kInstance, 0, "API Key"), "new-key");
    EXPECT_EQ(DadAraHasCloudApiKey(h), 1);
    EXPECT_EQ(h->api_key.view(), "new-key");
    EXPECT_EQ(DadAraSupportsCloudApiKey(h), 0);
    EXPECT_EQ(h->access_token.view(), "at");
    EXPECT_EQ(Errors(), std::vector<std::string>{"99 <null>: kept"});

    // The next load switches to API-key mode.
    DadAraLoadConfiguration(h);
    EXPECT_EQ(DadAraSupportsCloudApiKey(h), 1);
    EXPECT_EQ(h->access_token.view(), "at");

    // Failures are traced, never pushed, and leave the handle's key alone.
    TraceCapture trace;
    Start();
    DadAraClearErrors(h);
    EXPECT_EQ(DadAraConfSetCloudApiKey(h, "other", 0, "other-key"), 0);  // no such file
    EXPECT_EQ(access(config.UserFile("other").c_str(), F_OK), -1);
    EXPECT_EQ(DadAraConfSetCloudApiKey(h, kInstance, 0, nullptr), 0);
    {
        ConfigHandle *held = nullptr;
        ASSERT_EQ(DadAraConfLoad(kInstance, 0, &held, nullptr), 1);
        EXPECT_EQ(DadAraConfSetCloudApiKey(h, kInstance, 0, "locked-key"), 0);
        DadAraConfFree(held, nullptr);
    }
    EXPECT_EQ(Errors(), std::vector<std::string>{});
    EXPECT_EQ(h->api_key.view(), "new-key");
    DadAraShutdown(h);
    h = nullptr;
    std::string log = trace.Text();
    EXPECT_NE(log.find("Failed getting conf [User configuration file '" + config.UserFile("other") +
                       "' does not exist]"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Failed getting conf [Obtaining configuration lock failed with error 11: another clientconfig, "
                       "or another program of this client, is saving '" +
                       config.UserFile(kInstance) + "'; try again when it is done]"),
              std::string::npos)
        << log;
    for (const char *key : {"new-key", "other-key", "locked-key"})
        EXPECT_EQ(log.find(key), std::string::npos) << log;
}

// The authorisation line is cached; a key stored in its place is the one
// sent from then on.
TEST_F(UrlsTest, ReplacedApiKeyIsTheOneSent)
{
    User("API Key = old-key\n\nHsm Server Url = https://u/dezeve/\n");
    Start();
    const char *line = nullptr;
    ASSERT_EQ(GetAccessTokenHeader(h, &line), 1);
    EXPECT_STREQ(line, "qrel-api-key: old-key");
    ASSERT_EQ(DadAraConfSetCloudApiKey(h, kInstance, 0, "new-key"), 1);
    ASSERT_EQ(GetAccessTokenHeader(h, &line), 1);
    EXPECT_STREQ(line, "qrel-api-key: new-key");
}

TEST_F(UrlsTest, StoringUrlsAndReadingThemBack)
{
    Machine("");
    User("");
    Start();
    ASSERT_EQ(DadAraSetUrl(h, DadAraUrlTypeHsm, "https://h/dezeve"), 1) << Newest();
    EXPECT_EQ(FileValue(kInstance, 0, "Hsm Server Url"), "https://h/dezeve/");
    EXPECT_STREQ(DadAraGetHsmUrl(h), "https://h/dezeve/");
    ASSERT_EQ(DadAraSetUrl(h, DadAraUrlTypeAuth, "https://h/vavared/"), 1);
    EXPECT_STREQ(DadAraGetAuthUrl(h), "https://h/vavared/");
    ASSERT_EQ(DadAraSetUrl(h, DadAraUrlTypeDistribution, "https://h/lrx"), 1);
    EXPECT_STREQ(DadAraGetUrl(h, DadAraUrlTypeDistribution), "https://h/lrx/");
    EXPECT_EQ(FileValue(kInstance, 0, "LRX Server Url"), "https://h/lrx/");
    EXPECT_EQ(DadAraGetUrl(h, DadAraUrlTypePks), nullptr);
    EXPECT_EQ(DadAraGetUrl(h, static_cast<DadAraUrlType>(9)), nullptr);

    // A new handle reads them back.
    Start();
    EXPECT_EQ(h->configured, 1u);
    EXPECT_STREQ(DadAraGetHsmUrl(h), "https://h/dezeve/");
    EXPECT_STREQ(DadAraGetUrl(h, DadAraUrlTypeDistribution), "https://h/lrx/");

    // Removal deletes the value from the file; the handle keeps its URL.
    for (const char *empty : {"", static_cast<const char *>(nullptr)}) {
        ASSERT_EQ(DadAraSetUrl(h, DadAraUrlTypeDistribution, empty), 1);
        EXPECT_EQ(FileValue(kInstance, 0, "LRX Server Url"), "<absent>");
        EXPECT_STREQ(DadAraGetUrl(h, DadAraUrlTypeDistribution), "https://h/lrx/");
    }

    EXPECT_EQ(DadAraSetUrl(h, static_cast<DadAraUrlType>(6), "https://x/"), 0);
    EXPECT_EQ(Errors(), std::vector<std::string>{"5 DadAraSetUrl: Unknown URL type"});
    EXPECT_EQ(DadAraSetUrl(h, DadAraUrlTypeHsm, "https://x/\r\nX-Injected: 1"), 0);
    EXPECT_EQ(Newest(), "5 DadAraSetUrl: URL must not contain control characters");
    EXPECT_STREQ(DadAraGetHsmUrl(h), "https://h/dezeve/");
    EXPECT_EQ(FileValue(kInstance, 0, "Hsm Server Url"), "https://h/dezeve/");
}

TEST_F(UrlsTest, StoringIntoAFileThatCannotBeOpened)
{
    User("");
    Start();
    ConfigHandle *held = nullptr;
    ASSERT_EQ(DadAraConfLoad(kInstance, 0, &held, nullptr), 1);
    EXPECT_EQ(DadAraSetUrl(h, DadAraUrlTypeHsm, "https://h/dezeve/"), 0);
    std::vector<std::string> errors = Errors();
    ASSERT_GE(errors.size(), 2u);
    EXPECT_EQ(errors[0], "8 DadAraSetUrl: Failed to load or create the configuration");
    EXPECT_EQ(errors[1].rfind("23 DadAraConfLoadCreate: Obtaining configuration lock failed with error 11: another "
                              "clientconfig, or another program of this client, is saving '",
                              0),
              0u);
    EXPECT_EQ(Url(DadAraUrlTypeHsm), "");
    EXPECT_EQ(DadAraSetUrls(h, "https://a/", nullptr), 0);
    EXPECT_EQ(Newest(), "8 DadAraSetUrls: Failed to load or create the configuration");
    DadAraConfFree(held, nullptr);

    // A file that is missing is created.
    unlink(config.UserFile(kInstance).c_str());
    ASSERT_EQ(DadAraSetUrl(h, DadAraUrlTypeHsm, "https://h/dezeve/"), 1);
    EXPECT_EQ(FileValue(kInstance, 0, "Hsm Server Url"), "https://h/dezeve/");
}

TEST_F(UrlsTest, MachineScopeHandleFollowsOnlyWhatTheMachineFileHeld)
{
    Machine("Hsm Server Url = https://m/dezeve\n\nAuth Server Url = https://m/vavared/\n");
    Start(1);
    ASSERT_EQ(Url(DadAraUrlTypeHsm), "https://m/dezeve/");
    // The file's value lacks the final "/"; the handle still held it.
    ASSERT_EQ(DadAraSetUrl(h, DadAraUrlTypeHsm, "https://m2/dezeve/"), 1);
    EXPECT_EQ(Url(DadAraUrlTypeHsm), "https://m2/dezeve/");
    EXPECT_EQ(FileValue(kInstance, 1, "Hsm Server Url"), "https://m2/dezeve/");

    // A URL the handle did not take from the file stays.
    h->urls[DadAraUrlTypeAuth - 1] = "https://elsewhere/vavared/";
    ASSERT_EQ(DadAraSetUrl(h, DadAraUrlTypeAuth, "https://m2/vavared/"), 1);
    EXPECT_EQ(Url(DadAraUrlTypeAuth), "https://elsewhere/vavared/");
    EXPECT_EQ(FileValue(kInstance, 1, "Auth Server Url"), "https://m2/vavared/");
    // So does a value the file lacks.
    ASSERT_EQ(DadAraSetUrl(h, DadAraUrlTypeTimestamp, "https://m2/timestamp/"), 1);
    EXPECT_EQ(Url(DadAraUrlTypeTimestamp), "");

    // The same rule for both main URLs at once.
    h->urls[DadAraUrlTypeHsm - 1] = "https://m2/dezeve/";
    ASSERT_EQ(DadAraSetUrls(h, "https://m3/vavared", "https://m3/dezeve"), 1);
    EXPECT_EQ(Url(DadAraUrlTypeHsm), "https://m3/dezeve/");
    EXPECT_EQ(Url(DadAraUrlTypeAuth), "https://elsewhere/vavared/");
}

TEST_F(UrlsTest, StoringBothMainUrls)
{
    User("");
    Start();
    EXPECT_EQ(DadAraSetUrls(h, nullptr, ""), 0);
    EXPECT_EQ(Newest(), "5 DadAraSetUrls: auth_url and hsm_url cannot both be NULL or empty");

    ASSERT_EQ(DadAraSetUrls(h, "https://a/vavared", "https://a/dezeve"), 1);
    // Stored as given; held ending in "/", as request paths are appended.
    EXPECT_EQ(FileValue(kInstance, 0, "Auth Server Url"), "https://a/vavared");
    EXPECT_EQ(FileValue(kInstance, 0, "Hsm Server Url"), "https://a/dezeve");
    EXPECT_STREQ(DadAraGetAuthUrl(h), "https://a/vavared/");
    EXPECT_STREQ(DadAraGetHsmUrl(h), "https://a/dezeve/");

    ASSERT_EQ(DadAraSetUrls(h, "", "https://b/dezeve/"), 1);
    EXPECT_EQ(FileValue(kInstance, 0, "Auth Server Url"), "https://a/vavared");
    EXPECT_EQ(FileValue(kInstance, 0, "Hsm Server Url"), "https://b/dezeve/");
    EXPECT_STREQ(DadAraGetAuthUrl(h), "https://a/vavared/");
    EXPECT_STREQ(DadAraGetHsmUrl(h), "https://b/dezeve/");

    Start();
    EXPECT_STREQ(DadAraGetAuthUrl(h), "https://a/vavared/");
    EXPECT_EQ(h->configured, 1u);
}

TEST_F(UrlsTest, GrantStatus)
{
    const std::string urls = "Hsm Server Url = https://u/dezeve/\n\nAuth Server Url = https://u/vavared/\n\n";
    time_t now = time(nullptr);
    struct Case {
        const char *credentials;
        int64_t expires_in;  // seconds from now, added to the file when not 0
        int access, refresh;
        int64_t days;
    } cases[] = {
        {"Access Token = at\n\nRefresh Token = rt\n\n", 11 * 3600, 1, 1, 0},
        {"Access Token = at\n\nRefresh Token = rt\n\n", 13 * 3600, 1, 1, 1},
        {"Access Token = at\n\n", 30 * 86400 + 100, 1, 0, 30},
        {"Access Token = at\n\n", -(13 * 3600), 1, 0, 0},
        {"Access Token = at\n\n", -(37 * 3600), 1, 0, -1},
        {"", 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        time_t expiry = c.expires_in ? now + c.expires_in : 0;
        User(urls + c.credentials + (c.expires_in ? "Access Expires = " + std::to_string(expiry) + "\n" : ""));
        Start();
        int access = -1, refresh = -1;
        int64_t days = 99;
        time_t got = -1;
        ASSERT_EQ(DadAraGetGrantStatus(h, &access, &refresh, &days, &got), 1);
        EXPECT_EQ(access, c.access) << c.credentials;
        EXPECT_EQ(refresh, c.refresh) << c.credentials;
        EXPECT_EQ(got, expiry);
        if (c.expires_in)
            EXPECT_EQ(days, c.days) << c.expires_in;
        else
            EXPECT_LT(days, 0);  // no expiry known
        EXPECT_EQ(DadAraGetGrantStatus(h, nullptr, nullptr, nullptr, nullptr), 1);
    }

    // Expiry times at the ends of the range do not overflow.
    for (const char *v : {"9223372036854775807", "-9223372036854775808"}) {
        User(urls + "Access Token = at\n\nAccess Expires = " + v + "\n");
        DadAraLoadConfiguration(h);
        int64_t days = 0;
        ASSERT_EQ(DadAraGetGrantStatus(h, nullptr, nullptr, &days, nullptr), 1);
        EXPECT_NE(days, 0) << v;
    }

    // Not configured and loading fails: every output is 1.
    User("Access Token = at\n");
    Start();
    int access = 0, refresh = 0;
    int64_t days = 0;
    time_t expiry = 0;
    DadAraClearErrors(h);
    DadAraSetError(h, 99, "earlier");
    EXPECT_EQ(DadAraGetGrantStatus(h, &access, &refresh, &days, &expiry), 0);
    EXPECT_EQ(access, 1);
    EXPECT_EQ(refresh, 1);
    EXPECT_EQ(days, 1);
    EXPECT_EQ(expiry, 1);
    // The stack is not cleared: the load's errors stand on the earlier one.
    EXPECT_EQ(Errors().back(), "99 <null>: earlier");
}

TEST_F(UrlsTest, LabelFilter)
{
    User("");
    Start();
    EXPECT_EQ(DadAraGetLabelFilter(h), nullptr);
    Machine("Label Filter = signing,release\n");
    DadAraLoadConfiguration(h);
    EXPECT_STREQ(DadAraGetLabelFilter(h), "signing,release");
    User("Label Filter = mine\n");
    DadAraLoadConfiguration(h);
    EXPECT_STREQ(DadAraGetLabelFilter(h), "mine");
    // An empty user value overrides the machine's filter with none.
    User("Label Filter = \n");
    DadAraLoadConfiguration(h);
    EXPECT_EQ(DadAraGetLabelFilter(h), nullptr);
    DadAraHandle foreign;
    EXPECT_EQ(DadAraGetLabelFilter(&foreign), nullptr);
}

TEST_F(UrlsTest, CleanupForgetsUrlsAndTokensButNotTheApiKey)
{
    testutil::ScopedEnv proxy("https_proxy", "p:1");
    User("API Key = key\n\nAccess Token = at\n\nRefresh Token = rt\n\nHsm Server Url = https://u/dezeve/\n\n"
         "Auth Server Url = https://u/vavared/\n\nLabel Filter = l\n");
    Start();
    h->authorization_header = std::string_view("qrel-api-key: key");
    ASSERT_EQ(h->proxy_url, "http://p:1");
    DadAraConfigurationCleanup(h);
    for (int t = 1; t <= DADARA_URL_COUNT; ++t)
        EXPECT_EQ(h->urls[t - 1], "");
    EXPECT_TRUE(h->access_token.empty());
    EXPECT_TRUE(h->refresh_token.empty());
    EXPECT_TRUE(h->authorization_header.empty());
    EXPECT_EQ(h->proxy_url, "");
    EXPECT_EQ(DadAraGetLabelFilter(h), nullptr);
    EXPECT_EQ(h->api_key.view(), "key");
    EXPECT_EQ(DadAraSupportsCloudApiKey(h), 1);
    EXPECT_EQ(h->configured, 0u);
    // The next use reads the files again.
    EXPECT_STREQ(DadAraGetHsmUrl(h), "https://u/dezeve/");
    EXPECT_EQ(h->refresh_token.view(), "rt");
    DadAraConfigurationCleanup(nullptr);
}

TEST_F(UrlsTest, LoadingDropsTheCachedAuthorisationHeader)
{
    User("Hsm Server Url = https://u/dezeve/\n\nAuth Server Url = https://u/vavared/\n\nAccess Token = new\n");
    Start();
    h->authorization_header = std::string_view("Authorization: Bearer old");
    DadAraLoadConfiguration(h);
    EXPECT_TRUE(h->authorization_header.empty());
}

TEST_F(UrlsTest, StartUpAndReinitialisationLoadTheConfiguration)
{
    User("Hsm Server Url = https://u/dezeve/\n");
    Start();
    // Start-up keeps the load's errors on the stack.
    EXPECT_EQ(DadAraGetError(h), 17u);
    EXPECT_EQ(h->configured, 0u);
    User("Hsm Server Url = https://u/dezeve/\n\nAuth Server Url = https://u/vavared/\n");
    EXPECT_EQ(DadAraReinitialize(h), 1);
    EXPECT_EQ(h->configured, 1u);
    EXPECT_STREQ(DadAraGetAuthUrl(h), "https://u/vavared/");

    // A handle held open for writing keeps no start-up from its settings.
    DadAraShutdown(h);
    h = nullptr;
    ConfigHandle *held = nullptr;
    ASSERT_EQ(DadAraConfLoad(kInstance, 0, &held, nullptr), 1);
    Start();
    EXPECT_EQ(h->configured, 1u);
    EXPECT_STREQ(DadAraGetHsmUrl(h), "https://u/dezeve/");
    DadAraConfFree(held, nullptr);
}

TEST_F(UrlsTest, ForeignHandlesAreRefusedSilently)
{
    DadAraHandle foreign;
    EXPECT_EQ(DadAraLoadConfiguration(&foreign), 0);
    EXPECT_EQ(DadAraGetUrl(&foreign, DadAraUrlTypeHsm), nullptr);
    EXPECT_EQ(DadAraSetUrl(&foreign, DadAraUrlTypeHsm, "https://x/"), 0);
    EXPECT_EQ(DadAraSetUrls(&foreign, "https://x/", "https://y/"), 0);
    EXPECT_EQ(DadAraCheck(&foreign), 0);
    int access = 7;
    EXPECT_EQ(DadAraGetGrantStatus(&foreign, &access, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(access, 7);
    EXPECT_EQ(DadAraSupportsCloudApiKey(&foreign), 0);
    EXPECT_EQ(DadAraHasCloudApiKey(&foreign), 0);
    EXPECT_EQ(DadAraConfSetCloudApiKey(&foreign, kInstance, 0, "k"), 0);
    EXPECT_EQ(DadAraAuthenticationRequired(&foreign), 0);
    const char *name = "keep";
    EXPECT_EQ(DadAraGetUrlTypeDetails(&foreign, DadAraUrlTypeHsm, &name, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_STREQ(name, "keep");
    EXPECT_EQ(foreign.errors, nullptr);
    EXPECT_EQ(DadAraLoadConfiguration(nullptr), 0);
    EXPECT_EQ(DadAraGetHsmUrl(nullptr), nullptr);
}

TEST_F(UrlsTest, SlotOfAHandle)
{
    User("");
    Start();
    std::string *slot = nullptr;
    ASSERT_EQ(DadAraGetUrlTypeDetails(h, DadAraUrlTypePks, nullptr, nullptr, &slot, nullptr, nullptr), 1);
    EXPECT_EQ(slot, &h->urls[DadAraUrlTypePks - 1]);
    EXPECT_EQ(DadAraAuthenticationRequired(h), 0);
}

// The "api/ishsm" reply, read without the network.
struct Parsed {
    int rc = -1;
    IsHsmResponse r{};
    ~Parsed() { FreeIsHsmResponse(&r); }
};

void Parse(const std::string &body, Parsed &p)
{
    p.rc = ParseIsHsmResponse(body.data(), body.size(), &p.r);
}

std::string Features(const IsHsmResponse &r)
{
    if (!r.experimental_features)
        return "<null>";
    std::string out;
    for (char **f = r.experimental_features; *f; ++f)
        out += std::string(out.empty() ? "" : ",") + *f;
    return "[" + out + "]";
}

TEST(IsHsmReply, MembersReadFromReplyBodies)
{
    const std::string big_unknown = [] {
        std::string s = R"("padding": [)";
        for (int i = 0; i < 300; ++i)
            s += std::string(i ? "," : "") + "{\"a\": [1, 2, {\"b\": null}]}";
        return s + "]";
    }();
    struct Case {
        std::string body;
        const char *lrx, *pks, *timestamp, *vavared, *api_key;
        std::string features;
    } cases[] = {
        {R"({"vavared": "https://h:1/vavared/", "timestamp": "https://h:1/timestamp/", "pks": "https://h:1/pks/",
            "lrx": "https://h:1/lrx/", "supportsQrelApiKey": false, "Experimental-Features": []})",
         "https://h:1/lrx/", "https://h:1/pks/", "https://h:1/timestamp/", "https://h:1/vavared/", "false", "[]"},
        {R"({"pks": "http:\/\/k\/pks", "supportsQrelApiKey": "TRUE"})", nullptr, "http://k/pks", nullptr, nullptr,
         "TRUE", "<null>"},
        {R"({"supportsQrelApiKey": true, "Experimental-Features": ["pq", "mldsa"]})", nullptr, nullptr, nullptr,
         nullptr, "true", "[pq,mldsa]"},
        // Not an object, not JSON, cut short, empty: no values.
        {R"(["lrx", "x"])", nullptr, nullptr, nullptr, nullptr, nullptr, "<null>"},
        {"<html>lrx</html>", nullptr, nullptr, nullptr, nullptr, nullptr, "<null>"},
        {R"({"lrx": "https://x/", "pks": )", nullptr, nullptr, nullptr, nullptr, nullptr, "<null>"},
        {"", nullptr, nullptr, nullptr, nullptr, nullptr, "<null>"},
        // Unknown members are skipped whole, nested values included.
        {R"({"about": {"lrx": "https://inner/"}, "list": [1, [2, 3]], "lrx": "https://outer/"})", "https://outer/",
         nullptr, nullptr, nullptr, nullptr, "<null>"},
        {"{" + big_unknown + R"(, "vavared": "https://after/"})", nullptr, nullptr, nullptr, "https://after/",
         nullptr, "<null>"},
        // The first occurrence of a member counts; null is no value.
        {R"({"lrx": "https://first/", "lrx": "https://second/", "pks": null})", "https://first/", nullptr, nullptr,
         nullptr, nullptr, "<null>"},
        // Reading stops at a member of an unexpected kind, keeping what was read.
        {R"({"lrx": "https://x/", "pks": 42, "timestamp": "https://t/"})", "https://x/", nullptr, nullptr, nullptr,
         nullptr, "<null>"},
        {R"({"lrx": "https://x/", "vavared": {"u": 1}, "timestamp": "https://t/"})", "https://x/", nullptr, nullptr,
         nullptr, nullptr, "<null>"},
        {R"({"lrx": "https://x/", "Experimental-Features": "pq", "pks": "https://p/"})", "https://x/", nullptr,
         nullptr, nullptr, nullptr, "<null>"},
        {R"({"Experimental-Features": ["pq", 1], "pks": "https://p/"})", nullptr, nullptr, nullptr, nullptr, nullptr,
         "<null>"},
        {R"({"lrx": "https://x/", "pks": "bad\u0000zero", "timestamp": "https://t/"})", "https://x/", nullptr,
         nullptr, nullptr, nullptr, "<null>"},
        // Escapes are undone.
        {R"({"vavared": "https://h\u00e9/\"q\"/"})", nullptr, nullptr, nullptr, "https://h\xc3\xa9/\"q\"/", nullptr,
         "<null>"},
    };
    for (const auto &c : cases) {
        Parsed p;
        Parse(c.body, p);
        std::string shown = c.body.substr(0, 80);
        EXPECT_EQ(p.rc, 1) << shown;
        EXPECT_EQ(Str(p.r.lrx), Str(c.lrx)) << shown;
        EXPECT_EQ(Str(p.r.pks), Str(c.pks)) << shown;
        EXPECT_EQ(Str(p.r.timestamp), Str(c.timestamp)) << shown;
        EXPECT_EQ(Str(p.r.vavared), Str(c.vavared)) << shown;
        EXPECT_EQ(Str(p.r.supports_qrel_api_key), Str(c.api_key)) << shown;
        EXPECT_EQ(Features(p.r), c.features) << shown;
    }

    // Beyond the size limit nothing is read.
    Parsed p;
    std::string body = R"({"lrx": "https://x/", "pad": ")" + std::string(ISHSM_MAX_REPLY, 'a') + "\"}";
    Parse(body, p);
    EXPECT_EQ(p.rc, 1);
    EXPECT_EQ(p.r.lrx, nullptr);
    FreeIsHsmResponse(nullptr);
}

TEST(IsHsmReply, CopyJsonStringRefusesASecondCopy)
{
    const char json[] = R"("a\/b")";
    jsmntok_t token{JSMN_STRING, 1, 5, 0};
    char *out = nullptr;
    ASSERT_EQ(copyJsonString(&out, json, &token, 4), 0);
    EXPECT_STREQ(out, "a/b");
    char *kept = out;
    EXPECT_EQ(copyJsonString(&out, json, &token, 4), -1);
    EXPECT_EQ(out, kept);
    free(out);
}

class DetectionTest : public UrlsTest {
protected:
    void SetUp() override
    {
        User("LRX Server Url = https://old/lrx/\n\nTimestamp Server Url = https://old/timestamp/\n\n"
             "Pks Server Url = http://old/pks/\n\nAuth Server Url = https://old/vavared/\n\n"
             "Hsm Server Url = https://old/dezeve/\n");
        Start();
    }
    int Apply(const std::string &body, const char *host = "hsm.example")
    {
        Parsed p;
        Parse(body, p);
        return ApplyIsHsmResponse(h, host, &p.r);
    }
    std::string File(const char *name) { return FileValue(kInstance, 0, name); }
};

TEST_F(DetectionTest, ReplyWithOnlyTheKeyServer)
{
    ASSERT_EQ(Apply(R"({"pks": "http://keys.example/pks", "supportsQrelApiKey": false})"), 1) << Newest();
    EXPECT_EQ(File("Pks Server Url"), "http://keys.example/pks/");
    EXPECT_EQ(File("Auth Server Url"), "https://hsm.example/vavared/");
    EXPECT_EQ(File("Hsm Server Url"), "https://hsm.example/dezeve/");
    EXPECT_EQ(File("Timestamp Server Url"), "<absent>");
    EXPECT_EQ(File("LRX Server Url"), "<absent>");
    EXPECT_EQ(Url(DadAraUrlTypePks), "http://keys.example/pks/");
    EXPECT_EQ(Url(DadAraUrlTypeAuth), "https://hsm.example/vavared/");
    EXPECT_EQ(Url(DadAraUrlTypeHsm), "https://hsm.example/dezeve/");
    // Removal leaves the handle's URLs until a new handle is made.
    EXPECT_EQ(Url(DadAraUrlTypeDistribution), "https://old/lrx/");
    EXPECT_EQ(DadAraSupportsCloudApiKey(h), 0);
    Start();
    EXPECT_EQ(Url(DadAraUrlTypeDistribution), "");
}

TEST_F(DetectionTest, ReplyWithEveryUrl)
{
    ASSERT_EQ(Apply(R"({"vavared": "https://auth.example/vavared/", "timestamp": "https://ts.example/timestamp",
                       "pks": "http://keys.example/pks/", "lrx": "https://dist.example/lrx",
                       "Experimental-Features": ["x"]})"),
              1);
    EXPECT_EQ(File("Auth Server Url"), "https://auth.example/vavared/");
    EXPECT_EQ(File("Timestamp Server Url"), "https://ts.example/timestamp/");
    EXPECT_EQ(File("LRX Server Url"), "https://dist.example/lrx/");
    EXPECT_EQ(File("Hsm Server Url"), "https://hsm.example/dezeve/");
}

TEST_F(DetectionTest, ApiKeySupportStoresOnlyTheSigningServer)
{
    for (const char *body : {R"({"supportsQrelApiKey": "TRUE", "vavared": "https://auth.example/vavared/"})",
                             R"({"supportsQrelApiKey": true})"}) {
        SetUp();
        ASSERT_EQ(DadAraSupportsCloudApiKey(h), 0);
        ASSERT_EQ(Apply(body, "api.example"), 1);
        EXPECT_EQ(DadAraSupportsCloudApiKey(h), 1);
        EXPECT_EQ(File("Hsm Server Url"), "https://api.example/dezeve/");
        EXPECT_EQ(File("Auth Server Url"), "https://old/vavared/");
        EXPECT_EQ(File("LRX Server Url"), "https://old/lrx/");
    }
    // Once in API-key mode, a reply without support changes nothing of that.
    ASSERT_EQ(Apply(R"({"supportsQrelApiKey": false, "lrx": "https://new/lrx/"})", "again.example"), 1);
    EXPECT_EQ(DadAraSupportsCloudApiKey(h), 1);
    EXPECT_EQ(File("Hsm Server Url"), "https://again.example/dezeve/");
    EXPECT_EQ(File("LRX Server Url"), "https://old/lrx/");
}

TEST_F(DetectionTest, AReplyUrlThatIsRefusedFailsDetectionAfterEveryStore)
{
    EXPECT_EQ(Apply(R"({"lrx": "https://x/\u001b[2J", "pks": "http://keys/pks/"})"), 0);
    EXPECT_EQ(File("LRX Server Url"), "https://old/lrx/");
    EXPECT_EQ(File("Pks Server Url"), "http://keys/pks/");
    EXPECT_EQ(File("Hsm Server Url"), "https://hsm.example/dezeve/");
    // The stack holds the errors of the last store only.
    EXPECT_EQ(Errors(), std::vector<std::string>{});
}

TEST_F(DetectionTest, HostTextsThatCannotBeDetected)
{
    EXPECT_EQ(DadAraSetUrl(h, DadAraUrlTypeDetect, nullptr), 0);
    EXPECT_EQ(Errors(), std::vector<std::string>{"5 DadAraSetUrl: Hostname is required for URL auto detection"});
    EXPECT_EQ(DadAraSetUrl(h, DadAraUrlTypeDetect, "https://:443/"), 0);
    EXPECT_EQ(Newest(), "5 DadAraSetUrl: Hostname is required for URL auto detection");
    EXPECT_EQ(DadAraSetUrl(h, DadAraUrlTypeDetect, "bad\nhost"), 0);
    EXPECT_EQ(Newest(), "5 DadAraSetUrl: URL must not contain control characters");
}

}  // namespace urls_test
