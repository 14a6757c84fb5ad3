// REST execution against the simulator over TLS: the authorisation header,
// the resend after 401 and 407, status errors with the returned body,
// renewal of an expired grant before the request, API-key mode, and the
// refusal to send credentials without TLS.
#include "configenv.h"
#include "errors.h"
#include "handle.h"
#include "ishsm.h"
#include "netpeers.h"
#include "oauth.h"
#include "rest.h"
#include "settings.h"
#include "sim_client.h"
#include "sim_fixture.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

namespace rest_sim_test {

ORVALT_ISOLATE_CONFIG("restsim");

using testutil::ClientHandle;
using testutil::ConfigValues;
using testutil::ErrorText;
using testutil::RequestsTo;
using testutil::SimOptions;
using testutil::SimServer;

const std::string kInstance = "restsim";
const std::string kWhoami = "/__sim/whoami";

// What the reply handler saw.
struct Seen {
    int calls = 0;
    int32_t status = 0;
    std::string body;
};

int Record(DadAraHandle *, int32_t status, char *body, int64_t length, void *record)
{
    auto *seen = static_cast<Seen *>(record);
    ++seen->calls;
    seen->status = status;
    seen->body.assign(body, static_cast<size_t>(length));
    return 7;  // not examined
}

class RestSimTest : public ::testing::Test {
protected:
    // A simulator with alice's grant seeded (valid on the server for ever)
    // and a user configuration that holds it with the given expiry.
    void Start(const std::string &extra_scenario = "", int64_t client_expiry = 0,
               const ConfigValues &more = {})
    {
        SimOptions o;
        o.scenario = R"({"users": {"alice": "pw"},
                         "tokens": [{"user": "alice", "access_token": "AT-SEEDED", "refresh_token": "RT-SEEDED"}],
                         "api_keys": {"QREL-KEY-1": "alice"})" +
                     extra_scenario + "}";
        sim_ = std::make_unique<SimServer>(o);
        ConfigValues values = testutil::SimServerValues(*sim_);
        values.push_back({"Access Token", "AT-SEEDED"});
        values.push_back({"Refresh Token", "RT-SEEDED"});
        values.push_back({"Access Expires", std::to_string(client_expiry)});
        values.insert(values.end(), more.begin(), more.end());
        testutil::SetUserValues(kInstance, values);
        h_ = std::make_unique<ClientHandle>(kInstance);
    }
    void TearDown() override
    {
        h_.reset();
        testutil::SetUserValues(kInstance, {{"Access Token", ""},
                                            {"Refresh Token", ""},
                                            {"Access Expires", ""},
                                            {"API Key", ""},
                                            {"Grantee", ""},
                                            {"Proxy Mode", ""},
                                            {"Proxy Url", ""}});
    }

    int Whoami(Seen &seen, const char *body = nullptr)
    {
        return HsmRestExecute(*h_, "GET", "__sim/whoami", body ? "Content-type: application/json" : nullptr, body,
                              body ? strlen(body) : 0, Record, &seen);
    }

    std::unique_ptr<SimServer> sim_;
    std::unique_ptr<ClientHandle> h_;
};

TEST_F(RestSimTest, BearerHeaderAndReplyToTheHandler)
{
    Start();
    Seen seen;
    ASSERT_EQ(Whoami(seen), 1) << ErrorText(*h_);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.status, 200);
    EXPECT_NE(seen.body.find("\"via\": \"bearer\""), std::string::npos) << seen.body;
    EXPECT_NE(seen.body.find("\"user\": \"alice\""), std::string::npos) << seen.body;

    // A body makes it a POST with the JSON content type after the
    // authorisation line.
    ASSERT_EQ(Whoami(seen, "{\"x\": 1}"), 1) << ErrorText(*h_);
    auto log = RequestsTo(*sim_, kWhoami);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].Header("Authorization").value_or(""), "Bearer AT-SEEDED");
    EXPECT_EQ(log[1].method, "POST");
    EXPECT_EQ(log[1].Header("Authorization").value_or(""), "Bearer AT-SEEDED");
    EXPECT_EQ(log[1].Header("Content-type").value_or(""), "application/json");
    EXPECT_EQ(log[1].body, "{\"x\": 1}");
}

// Scripted statuses: how many requests went out and whether the call
// succeeded.
TEST_F(RestSimTest, ResendOnceAfter401And407)
{
    struct Case {
        const char *script;
        int result;
        size_t requests;
        int last_status;
    } cases[] = {
        {R"([{"status": 401, "json": {"Success": false}}, "pass"])", 1, 2, 200},
        {R"([{"status": 401, "reason": "Unauthorized", "json": {"Success": false, "Error": "no"}}])", 0, 2, 401},
        {R"([{"status": 407, "reason": "Proxy Authentication Required"}, {"status": 401}, {"status": 401}])", 0,
         3, 401},
        {R"([{"status": 407}, {"status": 401}, "pass"])", 1, 3, 200},
        {R"([{"status": 407}, {"status": 401}, {"status": 407}, "pass"])", 0, 3, 407},
        {R"([{"status": 202, "body": "accepted"}])", 1, 1, 202},
        {R"([{"status": 500, "reason": "Internal Server Error"}])", 0, 1, 500},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        Start(std::string(R"(, "scripts": {"/__sim/whoami": )") + c.script + "}");
        Seen seen;
        EXPECT_EQ(Whoami(seen), c.result) << ErrorText(*h_);
        EXPECT_EQ(RequestsTo(*sim_, kWhoami).size(), c.requests);
        EXPECT_EQ(seen.calls, c.result);
        if (c.result) {
            EXPECT_EQ(seen.status, c.last_status);
        }
        h_.reset();
        sim_.reset();
    }
}

TEST_F(RestSimTest, StatusErrorsCarryUrlStatusAndBody)
{
    Start(R"(, "scripts": {"/__sim/whoami": [
                {"status": 401, "reason": "Unauthorized", "body": "bad\u001b[1mtoken\r\nexpired"},
                {"status": 401, "reason": "Unauthorized", "body": "bad\u001b[1mtoken\r\nexpired"},
                {"status": 500, "reason": "Internal Server Error", "json": {"Success": false, "Error": "boom"}},
                {"status": 500, "reason": "Internal Server Error"}]})");
    const std::string url = sim_->base_url() + "__sim/whoami";
    Seen seen;
    ASSERT_EQ(Whoami(seen), 0);
    // Twice 401: the status error once, then the body as the newest error.
    // The control characters of the server's text do not reach the message.
    EXPECT_EQ(ErrorText(*h_), "Returned body: bad?[1mtoken  expired; "
                              "DadAraWebRequest " + url + " returned HTTP status 401: Unauthorized");
    EXPECT_EQ(RequestsTo(*sim_, kWhoami).size(), 2u);
    EXPECT_EQ(DadAraGetError(*h_), DADARA_ERR_REQUEST);

    ASSERT_EQ(Whoami(seen), 0);
    EXPECT_EQ(ErrorText(*h_), "Returned body: {\"Success\": false, \"Error\": \"boom\"}; "
                              "DadAraWebRequest " + url + " returned HTTP status 500: Internal Server Error");
    ASSERT_EQ(Whoami(seen), 0);
    EXPECT_EQ(ErrorText(*h_), "DadAraWebRequest " + url + " returned HTTP status 500: Internal Server Error");
    EXPECT_EQ(seen.calls, 0);
}

// The stored grant's expiry decides whether it is renewed before the
// request: from 60 seconds before the expiry on it is. A token that is still
// valid is sent when it cannot be renewed; an expired one never is.
TEST_F(RestSimTest, GrantRenewedBeforeItExpires)
{
    const char *refused = R"(, "scripts": {"/vavared/authorize/token": [
                                 {"status": 400, "json": {"Success": false, "Error": "Refresh token already used"}}]})";
    struct Case {
        const char *name;
        int64_t expires_in;  // of the stored grant, from now
        const char *scenario;
        bool refresh_token;
        size_t renewals;
        bool sent_fresh;  // the renewed token went out (else the stored one)
        int result;
    } cases[] = {
        {"an hour left", 3600, "", true, 0, false, 1},
        {"30 seconds left", 30, "", true, 1, true, 1},
        {"30 seconds past", -30, "", true, 1, true, 1},
        {"61 seconds past", -61, "", true, 1, true, 1},
        {"30 seconds left, nothing to renew with", 30, "", false, 0, false, 1},
        {"30 seconds left, renewal refused", 30, refused, true, 1, false, 1},
        {"30 seconds past, renewal refused", -30, refused, true, 1, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ConfigValues more;
        if (!c.refresh_token)
            more.push_back({"Refresh Token", ""});
        Start(c.scenario, time(nullptr) + c.expires_in, more);
        Seen seen;
        EXPECT_EQ(Whoami(seen), c.result) << ErrorText(*h_);
        EXPECT_EQ(RequestsTo(*sim_, "/vavared/authorize/token").size(), c.renewals);
        auto sent = RequestsTo(*sim_, kWhoami);
        if (!c.result) {
            EXPECT_TRUE(sent.empty());
            EXPECT_NE(ErrorText(*h_).find("authorize/token failed"), std::string::npos) << ErrorText(*h_);
        } else {
            // Sent once: the server did not refuse the token.
            ASSERT_EQ(sent.size(), 1u);
            const std::string token = c.sent_fresh ? testutil::SimTokens(*sim_, "access").back() : "AT-SEEDED";
            EXPECT_EQ(sent[0].Header("Authorization").value_or(""), "Bearer " + token);
            if (c.sent_fresh) {
                EXPECT_NE(token, "AT-SEEDED");
                EXPECT_EQ(testutil::UserValue(kInstance, "Access Token").value_or(""), token);
            }
        }
        h_.reset();
        sim_.reset();
    }

    // The renewed grant (an hour long) is used from now on without another
    // renewal.
    Start("", time(nullptr) - 61);
    Seen seen;
    ASSERT_EQ(Whoami(seen), 1) << ErrorText(*h_);
    ASSERT_EQ(Whoami(seen), 1) << ErrorText(*h_);
    EXPECT_EQ(RequestsTo(*sim_, "/vavared/authorize/token").size(), 1u);
    auto log = sim_->Requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].path, "/vavared/authorize/token");
    EXPECT_FALSE(log[0].Header("Authorization"));
    const std::string fresh = testutil::SimTokens(*sim_, "access").back();
    EXPECT_EQ(log[1].Header("Authorization").value_or(""), "Bearer " + fresh);
    EXPECT_EQ(log[2].Header("Authorization").value_or(""), "Bearer " + fresh);
}

// A grant whose token lives 25 seconds (the server counts it expired from
// its expiry on): the next request renews it first and goes through once,
// however long the client took to send it.
TEST_F(RestSimTest, ShortLivedTokenIsRenewedBeforeTheNextRequest)
{
    Start(R"(, "grants": {"access_expires_in": [25, 3600]})");
    ASSERT_EQ(DadAraOAuthRequestGrant(*h_, "alice", "pw", "sigmountclient"), 1) << ErrorText(*h_);
    auto issued = testutil::SimTokens(*sim_, "access");
    Seen seen;
    ASSERT_EQ(Whoami(seen), 1) << ErrorText(*h_);
    auto log = sim_->Requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].path, "/vavared/authorize/oauth");
    EXPECT_EQ(log[1].path, "/vavared/authorize/token");
    EXPECT_EQ(log[2].path, kWhoami);
    auto now_issued = testutil::SimTokens(*sim_, "access");
    ASSERT_EQ(now_issued.size(), issued.size() + 1);
    EXPECT_EQ(log[2].Header("Authorization").value_or(""), "Bearer " + now_issued.back());
}

// The server reads a renewal on the kept-alive connection and drops it
// without a reply: the renewal is not sent again (the server may have spent
// the refresh token), the request fails without the expired token going
// out, and the next request renews anew.
TEST_F(RestSimTest, DroppedRenewalIsNotSentAgain)
{
    Start(R"(, "scripts": {"/vavared/authorize/token": ["drop", "pass"]})");
    Seen seen;
    ASSERT_EQ(Whoami(seen), 1) << ErrorText(*h_);
    DadAraHandle *h = *h_;
    h->access_expiry = time(nullptr) - 5;
    EXPECT_EQ(Whoami(seen), 0);
    EXPECT_NE(ErrorText(*h_).find("authorize/token failed"), std::string::npos) << ErrorText(*h_);
    EXPECT_NE(ErrorText(*h_).find("the request was not sent again"), std::string::npos) << ErrorText(*h_);
    EXPECT_EQ(RequestsTo(*sim_, "/vavared/authorize/token").size(), 1u);
    EXPECT_EQ(RequestsTo(*sim_, kWhoami).size(), 1u);

    ASSERT_EQ(Whoami(seen), 1) << ErrorText(*h_);
    auto log = sim_->Requests();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[1].conn, log[0].conn) << "the renewal went out on the kept-alive connection";
    EXPECT_EQ(log[2].path, "/vavared/authorize/token");
    EXPECT_EQ(log[3].Header("Authorization").value_or(""), "Bearer " + testutil::SimTokens(*sim_, "access").back());
}

TEST_F(RestSimTest, ExpiredGrantWithoutRefreshTokenIsNotSent)
{
    Start("", time(nullptr) - 3600, {{"Refresh Token", ""}});
    Seen seen;
    EXPECT_EQ(Whoami(seen), 0);
    EXPECT_EQ(DadAraGetError(*h_), DADARA_ERR_GRANT_EXPIRED);
    EXPECT_EQ(ErrorText(*h_), "The grant expired and no refresh token is available");
    EXPECT_TRUE(sim_->Requests().empty());
}

TEST_F(RestSimTest, NewGrantIsSentOnTheNextRequest)
{
    Start();
    Seen seen;
    ASSERT_EQ(Whoami(seen), 1) << ErrorText(*h_);
    ASSERT_EQ(DadAraOAuthRequestGrant(*h_, "alice", "pw", "sigmountclient"), 1) << ErrorText(*h_);
    const std::string fresh = testutil::SimTokens(*sim_, "access").back();
    ASSERT_NE(fresh, "AT-SEEDED");
    ASSERT_EQ(Whoami(seen), 1) << ErrorText(*h_);
    EXPECT_EQ(RequestsTo(*sim_, kWhoami).back().Header("Authorization").value_or(""), "Bearer " + fresh);
}

TEST_F(RestSimTest, ApiKeyModeSendsTheKeyAndNeverTheAuthenticationServer)
{
    // An expired grant in the file makes no difference: no renewal happens.
    Start("", time(nullptr) - 3600, {{"API Key", "QREL-KEY-1"}});
    ASSERT_EQ(DadAraSupportsCloudApiKey(*h_), 1);
    Seen seen;
    ASSERT_EQ(Whoami(seen), 1) << ErrorText(*h_);
    EXPECT_NE(seen.body.find("\"via\": \"api-key\""), std::string::npos) << seen.body;
    ASSERT_EQ(Whoami(seen, "{}"), 1) << ErrorText(*h_);
    for (const auto &r : RequestsTo(*sim_, kWhoami)) {
        EXPECT_EQ(r.Header("qrel-api-key").value_or(""), "QREL-KEY-1");
        EXPECT_FALSE(r.Header("Authorization"));
    }

    // Requests to the authentication server are not sent, without an error
    // of their own; the operations report theirs.
    EXPECT_EQ(AuthRestExecute(*h_, 0, "POST", "authorize/token", "Content-type: application/json", "{}", 2,
                              Record, &seen),
              0);
    EXPECT_FALSE(DadAraInError(*h_));
    EXPECT_EQ(DadAraOAuthVerifyGrant(*h_), 0);
    EXPECT_EQ(ErrorText(*h_), "Authorize/verify failed");
    EXPECT_EQ(DadAraOAuthRefreshAccessToken(*h_), 0);
    EXPECT_EQ(ErrorText(*h_), "authorize/token failed");
    EXPECT_EQ(DadAraOAuthRequestGrant(*h_, "alice", "pw", "sigmountclient"), 0);
    EXPECT_EQ(ErrorText(*h_), "authorize/oauth failed");
    for (const auto &r : sim_->Requests())
        EXPECT_EQ(r.path, kWhoami);
}

TEST_F(RestSimTest, ApiKeyModeSwitchedOnByDetection)
{
    Start();
    Seen seen;
    ASSERT_EQ(Whoami(seen), 1) << ErrorText(*h_);  // a bearer line is cached now
    // Detection can switch the mode on before a key is stored: nothing is
    // sent, neither an empty key nor the bearer token.
    h_->get()->api_key_mode = 1;
    EXPECT_EQ(Whoami(seen), 0);
    EXPECT_EQ(DadAraGetError(*h_), DADARA_ERR_NO_AUTH);
    EXPECT_EQ(ErrorText(*h_), "No API key stored");
    EXPECT_EQ(RequestsTo(*sim_, kWhoami).size(), 1u);
    // Once a key is held it is sent in place of the cached bearer line.
    ASSERT_EQ(DadAraConfSetCloudApiKey(*h_, kInstance.c_str(), 0, "QREL-KEY-1"), 1);
    ASSERT_EQ(Whoami(seen), 1) << ErrorText(*h_);
    auto log = RequestsTo(*sim_, kWhoami);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].Header("qrel-api-key").value_or(""), "QREL-KEY-1");
    EXPECT_FALSE(log[1].Header("Authorization"));
}

TEST_F(RestSimTest, HandleWithoutSigningServerUrlFailsWithTheLoadErrors)
{
    Start("", 0, {{"Hsm Server Url", ""}});
    Seen seen;
    EXPECT_EQ(Whoami(seen), 0);
    EXPECT_NE(ErrorText(*h_).find("Missing 'HSM Server URL' configuration value"), std::string::npos)
        << ErrorText(*h_);
    EXPECT_TRUE(sim_->Requests().empty());
}

TEST_F(RestSimTest, OverlongUrlIsRefused)
{
    Start();
    Seen seen;
    std::string path = "__sim/whoami?" + std::string(300, 'a');
    EXPECT_EQ(HsmRestExecute(*h_, "GET", path.c_str(), nullptr, nullptr, 0, Record, &seen), 0);
    EXPECT_EQ(ErrorText(*h_), "Request URL is longer than 263 characters");
    EXPECT_TRUE(sim_->Requests().empty());
}

// The connectivity checks ask the signing server's "api/ishsm" with the
// handle's credentials.
TEST_F(RestSimTest, ConnectivityChecks)
{
    Start(R"(, "scripts": {"/dezeve/api/ishsm": ["pass", {"status": 202, "body": "{}"}, "pass"]})", 0,
          {{"Hsm Server Url", ""}});
    testutil::SetUserValues(kInstance, {{"Hsm Server Url", sim_->url("dezeve/")}});
    h_ = std::make_unique<ClientHandle>(kInstance);
    EXPECT_EQ(DadAraCheck(*h_), 1) << ErrorText(*h_);
    auto sent = RequestsTo(*sim_, "/dezeve/api/ishsm");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Header("Authorization").value_or(""), "Bearer AT-SEEDED");
    EXPECT_EQ(DadAraCheck(*h_), 0);
    EXPECT_EQ(ErrorText(*h_), "Could not verify connectivity");

    char *text = nullptr;
    EXPECT_EQ(DadAraVerifyConfiguration(0, kInstance.c_str(), &text), 1);
    EXPECT_STREQ(text, "200");
    DadAraFreeErrorText(text);

    sim_->Stop();
    EXPECT_EQ(DadAraCheck(*h_), 0);
    EXPECT_EQ(ErrorText(*h_).rfind("api/ishsm failed; DadAraWebRequest " + sim_->url("dezeve/api/ishsm") +
                                       " returned HTTP status -1; Get request to",
                                   0),
              0u)
        << ErrorText(*h_);
    text = nullptr;
    EXPECT_EQ(DadAraVerifyConfiguration(0, kInstance.c_str(), &text), 0);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(std::string(text).find("returned HTTP status -1"), std::string::npos) << text;
    DadAraFreeErrorText(text);

    // Without a signing server URL the text is the loading errors.
    testutil::SetUserValues(kInstance, {{"Hsm Server Url", ""}});
    text = nullptr;
    EXPECT_EQ(DadAraVerifyConfiguration(0, kInstance.c_str(), &text), 0);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(std::string(text).find("Missing 'HSM Server URL' configuration value"), std::string::npos) << text;
    DadAraFreeErrorText(text);
}

// Without TLS credentials go only to a loopback address.
class PlainRestTest : public RestSimTest {
protected:
    void StartPlain(const std::string &host, const ConfigValues &more = {})
    {
        SimOptions o;
        o.tls = false;
        o.scenario = R"({"users": {"alice": "pw"},
                         "tokens": [{"user": "alice", "access_token": "AT-SEEDED", "refresh_token": "RT-SEEDED"}]})";
        sim_ = std::make_unique<SimServer>(o);
        const std::string base = "http://" + host + ":" + std::to_string(sim_->port()) + "/";
        testutil::SetUserValues(kInstance, {{"Auth Server Url", base + "vavared/"},
                                            {"Hsm Server Url", base},
                                            {"CA Trust", ""},
                                            {"Access Token", "AT-SEEDED"},
                                            {"Refresh Token", "RT-SEEDED"},
                                            {"Access Expires", "0"}});
        testutil::SetUserValues(kInstance, more);
        h_ = std::make_unique<ClientHandle>(kInstance);
    }
};

TEST_F(PlainRestTest, LoopbackIsReachedWithoutTls)
{
    StartPlain("127.0.0.1");
    Seen seen;
    ASSERT_EQ(Whoami(seen), 1) << ErrorText(*h_);
    ASSERT_EQ(DadAraOAuthRequestGrant(*h_, "alice", "pw", "sigmountclient"), 1) << ErrorText(*h_);
    ASSERT_EQ(sim_->Requests().size(), 2u);
    EXPECT_FALSE(sim_->Requests()[0].tls);
}

TEST_F(PlainRestTest, OtherHostsGetNoCredentialWithoutTls)
{
    // 0.0.0.0 is no loopback address, yet a connection to it would reach the
    // simulator on this machine: had anything been sent, its log shows it.
    StartPlain("0.0.0.0");
    const std::string base = "http://0.0.0.0:" + std::to_string(sim_->port()) + "/";
    Seen seen;
    EXPECT_EQ(Whoami(seen), 0);
    EXPECT_EQ(ErrorText(*h_), "Refusing to send credentials to " + base +
                                  "__sim/whoami over a connection without TLS; use an https URL");
    // The password grant carries its credentials in the body.
    EXPECT_EQ(DadAraOAuthRequestGrant(*h_, "alice", "pw", "sigmountclient"), 0);
    EXPECT_EQ(ErrorText(*h_), "authorize/oauth failed; Refusing to send credentials to " + base +
                                  "vavared/authorize/oauth over a connection without TLS; use an https URL");
    EXPECT_EQ(DadAraOAuthRefreshAccessToken(*h_), 0);
    EXPECT_EQ(DadAraOAuthVerifyGrant(*h_), 0);
    EXPECT_EQ(DadAraOAuthRevokeGrant(*h_), 0);
    EXPECT_TRUE(sim_->Requests().empty());
    // Nothing went out, so the grant is kept.
    EXPECT_EQ(h_->get()->access_token.view(), "AT-SEEDED");
}

// Through the proxy of the handle's settings a loopback target is no longer
// local: the proxy would see the credentials. Nothing reaches the proxy or
// the listener behind it.
TEST_F(PlainRestTest, LoopbackBehindTheHandlesProxyGetsNoCredential)
{
    testutil::TempDir dir;
    testutil::TinyProxy proxy(dir.path());
    ASSERT_TRUE(proxy.ok());
    StartPlain("127.0.0.1", {{"Proxy Mode", "url"}, {"Proxy Url", proxy.url()}});
    ASSERT_EQ(h_->get()->proxy_url, proxy.url());
    const std::string base = "http://127.0.0.1:" + std::to_string(sim_->port()) + "/";
    Seen seen;
    EXPECT_EQ(Whoami(seen), 0);
    EXPECT_EQ(ErrorText(*h_), "Refusing to send credentials to " + base +
                                  "__sim/whoami over a connection without TLS; use an https URL");
    EXPECT_EQ(DadAraOAuthRequestGrant(*h_, "alice", "pw", "sigmountclient"), 0);
    EXPECT_TRUE(sim_->Requests().empty());
    EXPECT_EQ(proxy.log().find(" HTTP/1."), std::string::npos) << proxy.log();  // no request line
}

}  // namespace rest_sim_test
