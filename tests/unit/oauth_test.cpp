// The pieces of the REST and OAuth layers that need no server: grant expiry,
// which URLs may carry credentials without TLS, the grant-reply reader,
// token checks, and the refusal of foreign handles.
#include "configenv.h"
#include "errors.h"
#include "handle.h"
#include "http.h"
#include "oauth.h"
#include "rest.h"
#include "textutil.h"
#include "testutil.h"
#include "tls.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

namespace oauth_test {

ORVALT_ISOLATE_CONFIG("oauthunit");

// A grant counts as expired from its expiry on, and is renewed from 60
// seconds before it.
TEST(GrantExpiry, RenewedSixtySecondsAheadExpiredFromTheExpiryOn)
{
    const int64_t now = 1700000000;
    struct Case {
        int64_t expiry;
        bool expired, renew;
    } cases[] = {
        {0, false, false},              // unknown: never
        {now + 3600, false, false},     // ahead
        {now + 61, false, false},
        {now + 60, false, true},        // 60 seconds left: renewed first
        {now + 1, false, true},
        {now, true, true},              // just now
        {now - 30, true, true},
        {now - 61, true, true},
        {1, true, true},
        {-5, true, true},
        {INT64_MIN, true, true},
        {INT64_MIN + 30, true, true},
        {INT64_MAX, false, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(GrantExpired(c.expiry, now), c.expired) << c.expiry;
        EXPECT_EQ(GrantDueForRenewal(c.expiry, now), c.renew) << c.expiry;
    }
}

TEST(Transport, CredentialsWithoutTlsOnlyToLoopback)
{
    struct Case {
        const char *url;
        bool tls, loopback;
    } cases[] = {
        {"https://sign.example.com/dezeve/", true, false},
        {"HTTPS://sign.example.com/dezeve/", true, false},
        {"http://sign.example.com/dezeve/", false, false},
        {"sign.example.com/dezeve/", false, false},
        {"http://localhost:8080/vavared/", false, true},
        {"http://LocalHost/", false, true},
        {"http://127.0.0.1:4711/", false, true},
        {"http://127.8.9.10/", false, true},
        {"http://128.0.0.1/", false, false},
        {"http://10.0.0.1/", false, false},
        {"http://0.0.0.0:80/", false, false},
        {"http://localhost.example.com/", false, false},
        {"http://127.0.0.1.example.com/", false, false},
        {"http://user@127.0.0.1/", false, false},  // the HTTP client would not take that host either
        {"http://127.1/", false, false},           // only the dotted form counts
        {"http:///", false, false},
        {"", false, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(UrlUsesTls(c.url), c.tls) << c.url;
        EXPECT_EQ(UrlIsLoopback(c.url), c.loopback) << c.url;
    }
    EXPECT_FALSE(UrlIsLoopback(nullptr));
    EXPECT_FALSE(UrlUsesTls(nullptr));
}

// Through a proxy a loopback target is no longer local: the proxy would see
// the credentials in the clear.
TEST(Transport, LoopbackThroughAProxyIsNotLocal)
{
    testutil::ScopedEnv lower("https_proxy", nullptr), upper("HTTPS_PROXY", nullptr), plain("http_proxy", nullptr);
    testutil::ScopedEnv all("all_proxy", nullptr), all_upper("ALL_PROXY", nullptr);
    DadAraHandle h;
    h.proxy_mode = DadAraWebProxyUrl;
    h.proxy_url = "http://proxy.example.com:3128";
    EXPECT_FALSE(UrlIsLoopback("http://localhost:8080/vavared/", &h));
    h.proxy_bypass = "example.org,localhost";
    EXPECT_TRUE(UrlIsLoopback("http://localhost:8080/vavared/", &h));
    EXPECT_FALSE(UrlIsLoopback("http://127.0.0.1:8080/vavared/", &h));
    h.proxy_mode = DadAraWebProxyDisabled;
    EXPECT_TRUE(UrlIsLoopback("http://127.0.0.1:8080/vavared/", &h));
    h.proxy_mode = DadAraWebProxyAutomatic;
    h.proxy_url.clear();  // automatic, and the environment names no proxy
    EXPECT_TRUE(UrlIsLoopback("http://127.0.0.1:8080/vavared/", &h));
}

// The connection takes the proxy from the handle's session, whose settings
// catch up with the handle's only when the transport is prepared again (and,
// in automatic mode, from the environment at connect time): a proxy there
// makes a loopback target just as remote.
TEST(Transport, LoopbackThroughTheSessionsProxyIsNotLocal)
{
    testutil::ScopedEnv lower("https_proxy", nullptr), upper("HTTPS_PROXY", nullptr), plain("http_proxy", nullptr);
    testutil::ScopedEnv all("all_proxy", nullptr), all_upper("ALL_PROXY", nullptr);
    testutil::ScopedEnv no_lower("no_proxy", nullptr), no_upper("NO_PROXY", nullptr);
    const char *url = "http://127.0.0.1:8080/vavared/";
    DadAraHandle h;
    h.proxy_mode = DadAraWebProxyDisabled;  // as after DadAraWebSetProxy, before re-initialisation
    ASSERT_EQ(http_set_proxy(&h.session, DadAraWebProxyUrl, "http://proxy.example.com:3128", "example.org"), 1);
    EXPECT_FALSE(UrlIsLoopback(url, &h));
    ASSERT_EQ(http_set_proxy(&h.session, DadAraWebProxyUrl, "http://proxy.example.com:3128", "example.org,127.0.0.1"),
              1);
    EXPECT_TRUE(UrlIsLoopback(url, &h));
    ASSERT_EQ(http_set_proxy(&h.session, DadAraWebProxyDisabled, nullptr, nullptr), 1);
    EXPECT_TRUE(UrlIsLoopback(url, &h));

    ASSERT_EQ(http_set_proxy(&h.session, DadAraWebProxyAutomatic, nullptr, nullptr), 1);
    EXPECT_TRUE(UrlIsLoopback(url, &h));
    // The environment's proxy for the URL's scheme, as curl picks it: a
    // plain URL goes through http_proxy (or all_proxy), never https_proxy.
    testutil::ScopedEnv proxy("https_proxy", "proxy.example.com:3128");
    EXPECT_TRUE(UrlIsLoopback(url, &h));
    EXPECT_FALSE(UrlIsLoopback("https://127.0.0.1:8443/vavared/", &h));
    {
        testutil::ScopedEnv any("all_proxy", "proxy.example.com:3128");
        EXPECT_FALSE(UrlIsLoopback(url, &h));
    }
    testutil::ScopedEnv http("http_proxy", "proxy.example.com:3128");
    EXPECT_FALSE(UrlIsLoopback(url, &h));
    testutil::ScopedEnv bypass("no_proxy", "127.0.0.0/8");
    EXPECT_TRUE(UrlIsLoopback(url, &h));
}

TEST(Transport, ServerTextMadePrintable)
{
    char text[] = "a\tb\r\nc\x1b[31m\x7f" "d\xc3\xa9";
    MakePrintable(text);
    EXPECT_STREQ(text, "a b  c?[31m?d\xc3\xa9");
    MakePrintable(nullptr);
}

struct Reply {
    AuthServerResponse r{};
    int rc = 0;
    explicit Reply(const std::string &body) { rc = ParseAuthServerResponse(body.data(), body.size(), &r); }
    ~Reply() { FreeAuthServerResponse(&r); }
    static std::string Text(const char *t) { return t ? t : "<null>"; }
};

TEST(GrantReply, ReadsTheMembersOfAFlatObject)
{
    Reply full(R"({"access_token": "AT\/1", "token_type": "Bearer", "expires": 1700003600,
                  "refresh_token": "RT-1", "scope": "sigmountclient", "identity": "Al\u00efce",
                  "state": "x", "Success": true})");
    EXPECT_EQ(full.rc, 0);
    EXPECT_EQ(Reply::Text(full.r.access_token), "AT/1");
    EXPECT_EQ(Reply::Text(full.r.refresh_token), "RT-1");
    EXPECT_EQ(Reply::Text(full.r.token_type), "Bearer");
    EXPECT_EQ(Reply::Text(full.r.scope), "sigmountclient");
    EXPECT_EQ(Reply::Text(full.r.identity), "Al\xc3\xaf" "ce");
    EXPECT_EQ(full.r.expires, 1700003600);
}

TEST(GrantReply, Cases)
{
    struct Case {
        const char *body;
        const char *access;
        const char *refresh;
        int64_t expires;
    } cases[] = {
        // Nested values are skipped whole: their members are not the reply's.
        {R"({"data": {"access_token": "inner", "x": [1, {"refresh_token": "r"}]}, "access_token": "outer"})",
         "outer", "<null>", 0},
        // The first occurrence counts.
        {R"({"access_token": "first", "access_token": "second", "expires": 5, "expires": 6})", "first", "<null>",
         5},
        // null, numbers and other kinds are no text.
        {R"({"access_token": null, "refresh_token": 12})", "<null>", "<null>", 0},
        {R"({"access_token": true, "refresh_token": ["RT"]})", "<null>", "<null>", 0},
        // A refused escape makes the member absent; a later one still counts.
        {R"({"access_token": "a\u0000b", "access_token": "ok"})", "ok", "<null>", 0},
        // "expires" as a number or a text; anything else is 0.
        {R"({"access_token": "A", "expires": "1700000000"})", "A", "<null>", 1700000000},
        {R"({"access_token": "A", "expires": -3})", "A", "<null>", -3},
        {R"({"access_token": "A", "expires": 99999999999999999999})", "A", "<null>", 0},
        {R"({"access_token": "A", "expires": "soon"})", "A", "<null>", 0},
        {R"({"access_token": "A", "expires": null})", "A", "<null>", 0},
        // Not an object, broken, empty.
        {R"(["access_token", "A"])", "<null>", "<null>", 0},
        {R"("access_token")", "<null>", "<null>", 0},
        {R"({"access_token": "A")", "<null>", "<null>", 0},
        {R"({"access_token": "A"}} trailing)", "<null>", "<null>", 0},
        {"", "<null>", "<null>", 0},
        {"{}", "<null>", "<null>", 0},
    };
    for (const Case &c : cases) {
        Reply reply(c.body);
        EXPECT_EQ(reply.rc, 0) << c.body;
        EXPECT_EQ(Reply::Text(reply.r.access_token), c.access) << c.body;
        EXPECT_EQ(Reply::Text(reply.r.refresh_token), c.refresh) << c.body;
        EXPECT_EQ(reply.r.expires, c.expires) << c.body;
    }
}

TEST(GrantReply, ManyMembersAndLimits)
{
    // Far more tokens than the first room of 20.
    std::string body = "{";
    for (int i = 0; i < 500; ++i)
        body += "\"k" + std::to_string(i) + "\": [" + std::to_string(i) + ", {\"a\": 1}], ";
    body += "\"access_token\": \"late\"}";
    Reply many(body);
    EXPECT_EQ(Reply::Text(many.r.access_token), "late");

    // A reply past the limit is not read.
    std::string big = R"({"access_token": "A", "pad": ")" + std::string(AUTH_MAX_REPLY, 'x') + "\"}";
    Reply too_big(big);
    EXPECT_EQ(too_big.rc, 0);
    EXPECT_EQ(too_big.r.access_token, nullptr);

    // The reader takes no more than the length it is given.
    const char text[] = R"({"access_token": "A"}{"refresh_token": "R"})";
    AuthServerResponse r{};
    EXPECT_EQ(ParseAuthServerResponse(text, strlen(R"({"access_token": "A"})"), &r), 0);
    EXPECT_STREQ(r.access_token, "A");
    EXPECT_EQ(r.refresh_token, nullptr);
    FreeAuthServerResponse(&r);
    EXPECT_EQ(r.access_token, nullptr);
    FreeAuthServerResponse(nullptr);
    EXPECT_EQ(ParseAuthServerResponse(text, sizeof text - 1, nullptr), 3);
}

TEST(GrantReply, ReplyHandlers)
{
    AuthServerResponse r{};
    char body[] = R"({"access_token": "AT", "expires": 7})";
    EXPECT_EQ(ProcessAuthServerResult(nullptr, 200, body, static_cast<int64_t>(strlen(body)), &r), 0);
    EXPECT_STREQ(r.access_token, "AT");
    EXPECT_EQ(r.expires, 7);
    FreeAuthServerResponse(&r);
    EXPECT_EQ(ProcessAuthServerResult(nullptr, 200, body, -1, &r), 3);

    int32_t status = 0;
    EXPECT_EQ(ProcessResponseCode(nullptr, 202, body, 0, &status), 0);
    EXPECT_EQ(status, 202);
    EXPECT_EQ(ProcessVerifyResult(nullptr, 200, body, 0, &status), 0);
    EXPECT_EQ(status, 200);
}

TEST(GrantReply, UsableTokens)
{
    EXPECT_TRUE(UsableToken("abcDEF-._~+/=="));
    EXPECT_TRUE(UsableToken("eyJ.eyJ.sig"));
    EXPECT_TRUE(UsableToken(std::string(AUTH_MAX_TOKEN, 'a').c_str()));
    EXPECT_FALSE(UsableToken(std::string(AUTH_MAX_TOKEN + 1, 'a').c_str()));
    for (const char *bad : {"", "a b", "a\tb", "a\r\nX: y", "a\x7f", "caf\xc3\xa9"})
        EXPECT_FALSE(UsableToken(bad)) << bad;
    EXPECT_FALSE(UsableToken(nullptr));
}

TEST(GrantOperations, ForeignHandlesAreRefusedWithoutError)
{
    DadAraHandle foreign;
    foreign.magic = 0;
    foreign.access_token = "AT";
    for (DadAraHandle *h : {static_cast<DadAraHandle *>(nullptr), &foreign}) {
        EXPECT_EQ(DadAraOAuthRequestGrant(h, "u", "p", "s"), 0);
        EXPECT_EQ(DadAraOAuthRequestGrantJwt(h, "s", "j"), 0);
        EXPECT_EQ(DadAraOAuthRefreshAccessToken(h), 0);
        EXPECT_EQ(DadAraOAuthRevokeGrant(h), 0);
        EXPECT_EQ(DadAraOAuthVerifyGrant(h), 0);
        EXPECT_EQ(DadAraHoldsAccessToken(h, "AT"), 0);
    }
    EXPECT_EQ(foreign.errors, nullptr);
}

// The held token is compared whole; it is never handed out.
TEST(GrantOperations, HeldAccessTokenIsComparedWhole)
{
    DadAraHandle *h = nullptr;
    char *failure = nullptr;
    ASSERT_EQ(DadAraInitialize(&h, 0, "oauthunit", nullptr, &failure), 1);
    EXPECT_EQ(DadAraHoldsAccessToken(h, ""), 0) << "no token held";
    h->access_token = "AT-1";
    EXPECT_EQ(DadAraHoldsAccessToken(h, "AT-1"), 1);
    for (const char *other : {"AT-", "AT-12", "at-1", "", static_cast<const char *>(nullptr)})
        EXPECT_EQ(DadAraHoldsAccessToken(h, other), 0) << (other ? other : "(null)");
    DadAraShutdown(h);
}

// A handle whose configuration names no servers: every operation fails
// before anything is sent, with the loading errors beneath its own.
TEST(GrantOperations, UnconfiguredHandle)
{
    DadAraHandle *h = nullptr;
    char *failure = nullptr;
    ASSERT_EQ(DadAraInitialize(&h, 0, "oauthunit", nullptr, &failure), 1);
    auto text = [h] {
        char *t = nullptr;
        std::string out;
        if (DadAraGetErrorText(h, 1, nullptr, &t) == 1)
            out = t;
        DadAraFreeErrorText(t);
        return out;
    };
    EXPECT_EQ(DadAraOAuthVerifyGrant(h), 0);
    EXPECT_EQ(text().rfind("Failed to load configuration; Missing 'HSM Server URL' configuration value; "
                           "Missing 'Auth Server URL' configuration value",
                           0),
              0u)
        << text();
    EXPECT_EQ(DadAraOAuthRequestGrant(h, "u", "p", "s"), 0);
    EXPECT_EQ(DadAraGetError(h), DADARA_ERR_CONFIG_LOAD);
    EXPECT_EQ(DadAraOAuthRevokeGrant(h), 0);
    EXPECT_EQ(DadAraGetError(h), DADARA_ERR_CONFIG_LOAD);
    EXPECT_EQ(DadAraOAuthRefreshAccessToken(h), 0);
    EXPECT_EQ(text(), "No refresh token available");
    const char *header = nullptr;
    EXPECT_EQ(GetAccessTokenHeader(h, &header), 0);
    EXPECT_EQ(header, nullptr);
    DadAraShutdown(h);
}

}  // namespace oauth_test
