// OAuth grants against the simulator's authentication server over TLS:
// password and JWT grants, renewal with and without rotation, verification
// and revocation; what is sent, and what the handle and the configuration
// file keep afterwards.
#include "config.h"
#include "configenv.h"
#include "errors.h"
#include "handle.h"
#include "oauth.h"
#include "rest.h"
#include "sim_client.h"
#include "sim_fixture.h"
#include "testjson.h"
#include "testutil.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace oauth_sim_test {

// Drives the OAuth functions of a handle against a simulated authentication server and checks
// three records of each grant: the handle's fields, the user configuration file and the
// simulator's token state. Start launches the simulator, writes the file and only then opens the
// handle, which loads its grant from there. A test then makes a call, reads the request log to see
// what was sent, and compares the records. Tests that need a race stall one reply until a file
// appears and change the configuration meanwhile; those that need a failed save redirect it
// through a hook.
ORVALT_ISOLATE_CONFIG("oauthsim");

using testutil::ClientHandle;
using testutil::ConfigValues;
using testutil::ErrorText;
using testutil::Json;
using testutil::RequestsTo;
using testutil::SimOptions;
using testutil::SimServer;
using testutil::SimTokens;
using testutil::UserValue;

// The same name as given to ORVALT_ISOLATE_CONFIG above. The machine-file test also reads an
// environment variable that begins with it in capitals, so the three change together.
const std::string kInstance = "oauthsim";
const char *const kScope = "sigmountclient";

// The names of the stored grant, removed between tests.
const ConfigValues kNoGrant = {
    {"Access Token", ""}, {"Refresh Token", ""}, {"Access Expires", ""}, {"Grantee", ""}, {"API Key", ""}};

// An unsigned JWT for a subject (the simulator checks no signature unless
// told to).
std::string Jwt(const std::string &subject)
{
    // Joins header, payload and a fixed third part with dots. The subject is pasted into the JSON
    // as it stands, so it must not contain characters that JSON would need escaped.
    return testutil::Base64Url(R"({"alg":"none","typ":"JWT"})") + "." + testutil::Base64Url(R"({"sub":")" + subject + R"("})") +
           ".c2ln";
}

// Reply handler for requests whose body does not matter: the tests look at the return value and at
// what the simulator logged.
int NoOp(DadAraHandle *, int32_t, char *, int64_t, void *)
{
    return 0;
}

// Every save of the configuration fails as on a full file system while
// this lives.
class FullDisk {
public:
    // The hook is one global pointer, and the destructor sets it to null instead of restoring an
    // earlier value. Two of these must therefore not overlap: the end of the inner one would let
    // saves through again while the outer one still lives.
    FullDisk() { DadAraConfSaveRedirect = Fail; }
    ~FullDisk() { DadAraConfSaveRedirect = nullptr; }
    FullDisk(const FullDisk &) = delete;
    FullDisk &operator=(const FullDisk &) = delete;
    static constexpr const char *kMessage = "Failed to save configuration file 'f': write failed: No space left on device";

private:
    static int Fail(ConfigHandle *, DadAraError **error)
    {
        // A caller may pass no error pointer; the save still reports failure through the return
        // value 0.
        if (error)
            *error = CreateError("DadAraConfSave", DADARA_ERR_FILE_WRITE, kMessage);
        return 0;
    }
};

// The state of a token of the simulator's state file.
Json SimToken(const SimServer &sim, const std::string &token)
{
    // Each call takes a fresh snapshot, so a test sees the token as it is now. Keeping it in a
    // named variable holds the parsed tree alive while the loop refers into it.
    const Json state = sim.State();
    for (const Json &t : state["tokens"].array())
        if (t["token"].str() == token)
            return t;
    // A token the simulator does not list gives a default Json, not a failure of the test.
    return Json();
}

class OAuthSimTest : public ::testing::Test {
protected:
    // Brings up simulator, configuration file and handle, in that order: the file needs the
    // server's values, and the handle loads what the file holds. Entries in `more` are laid over
    // an empty grant, so a test names just the values it cares about.
    void Start(const std::string &scenario, const ConfigValues &more = {})
    {
        SimOptions o;
        o.scenario = scenario;
        sim_ = std::make_unique<SimServer>(o);
        ConfigValues values = testutil::SimServerValues(*sim_);
        // The blank grant goes before the test's own values so that those win. With {"Access
        // Token", "AT-1"} in `more`, the list first clears the name and then sets AT-1; the other
        // way round each test would start without a grant.
        values.insert(values.end(), kNoGrant.begin(), kNoGrant.end());
        values.insert(values.end(), more.begin(), more.end());
        testutil::SetUserValues(kInstance, values);
        h_ = std::make_unique<ClientHandle>(kInstance);
    }
    // Closes the handle while the simulator is still running, as sim_ is destroyed only later with
    // the fixture.
    void TearDown() override { h_.reset(); }

    DadAraHandle *h() const { return h_->get(); }
    // Gives "<absent>" for a name that is missing from the file, which keeps it apart from a name
    // stored with an empty value.
    std::string Stored(const std::string &name) const { return UserValue(kInstance, name).value_or("<absent>"); }
    // The stored grant: file and handle.
    void ExpectGrant(const std::string &access, const std::string &refresh, const std::string &expires)
    {
        EXPECT_EQ(Stored("Access Token"), access);
        EXPECT_EQ(Stored("Refresh Token"), refresh);
        EXPECT_EQ(Stored("Access Expires"), expires);
        EXPECT_EQ(h()->access_token.view(), access == "<absent>" ? "" : access);
        EXPECT_EQ(h()->refresh_token.view(), refresh == "<absent>" ? "" : refresh);
        EXPECT_EQ(std::to_string(h()->access_expiry), expires == "<absent>" ? "0" : expires);
    }
    // The expiry of the newest access token the simulator issued.
    std::string LastAccessExpiry() const
    {
        std::string out = "<none>";
        const Json state = sim_->State();
        for (const Json &t : state["tokens"].array())
            if (t["type"].str() == "access")
                out = t["expires"].is_null() ? "0" : std::to_string(static_cast<int64_t>(t["expires"].number()));
        return out;
    }
    // Sends an authorized request by the ordinary REST path, which renews a grant that is due
    // before it sends anything. Tests use it both to trigger such a renewal and to prove that the
    // current grant works; 1 means success.
    int Whoami()
    {
        return HsmRestExecute(h(), "GET", "__sim/whoami", nullptr, nullptr, 0, NoOp, nullptr);
    }

    std::unique_ptr<SimServer> sim_;
    std::unique_ptr<ClientHandle> h_;
};

TEST_F(OAuthSimTest, PasswordGrantSendsEscapedCredentialsAndStoresTheGrant)
{
    const std::string user = "a\"l\\i%c'e", password = "p\"w\\d%s'x";
    // The earlier grantee is there to be overwritten: the test ends by expecting the new user's
    // name in its place.
    Start(R"({"users": {"a\"l\\i%c'e": "p\"w\\d%s'x"}})", {{"Grantee", "someone else"}});
    ASSERT_EQ(DadAraOAuthRequestGrant(h(), user.c_str(), password.c_str(), kScope), 1) << ErrorText(h());

    auto sent = RequestsTo(*sim_, "/vavared/authorize/oauth");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].tls);
    EXPECT_EQ(sent[0].Header("Content-type").value_or(""), "application/json");
    EXPECT_FALSE(sent[0].Header("Authorization"));
    // The body in the client's form, each text escaped; it reads back as
    // the very texts given.
    const std::string prefix = "{ \"username\": \"a\\\"l\\\\i\\u0025c\\u0027e\", "
                               "\"password\": \"p\\\"w\\\\d\\u0025s\\u0027x\", "
                               "\"client_id\": \"OrvaltSigmountClient\", \"scope\": \"sigmountclient\", "
                               "\"state\": \"";
    // The comparison stops where the state value begins; that value is checked below by its length
    // alone.
    EXPECT_EQ(sent[0].body.substr(0, prefix.size()), prefix);
    Json body = Json::Parse(sent[0].body);
    EXPECT_EQ(body["username"].str(), user);
    EXPECT_EQ(body["password"].str(), password);
    EXPECT_EQ(body["state"].str().size(), 36u);

    ASSERT_EQ(SimTokens(*sim_, "access").size(), 1u);
    ASSERT_EQ(SimTokens(*sim_, "refresh").size(), 1u);
    ExpectGrant(SimTokens(*sim_, "access")[0], SimTokens(*sim_, "refresh")[0], LastAccessExpiry());
    EXPECT_EQ(Stored("Grantee"), user);
    // The handle keeps a ready-made authorization header. It must be empty after a new grant, so
    // that the next request builds it from the new access token.
    EXPECT_TRUE(h()->authorization_header.empty());
}

TEST_F(OAuthSimTest, RefusedPasswordIsSentOnceAndKeepsTheStoredGrant)
{
    Start(R"({"users": {"alice": "wonder/land"}})",
          {{"Access Token", "AT-OLD"}, {"Refresh Token", "RT-OLD"}, {"Access Expires", "0"}});
    EXPECT_EQ(DadAraOAuthRequestGrant(h(), "alice", "wrong", kScope), 0);
    // A refused password must not be tried again, unlike a refused access token, which the
    // verification test sees sent twice.
    EXPECT_EQ(RequestsTo(*sim_, "/vavared/authorize/oauth").size(), 1u);
    const std::string errors = ErrorText(h());
    EXPECT_EQ(DadAraGetError(h()), DADARA_ERR_REQUEST);
    // rfind with start position 0 can match only at the beginning, so this and the similar checks
    // below test for a prefix: the newest error comes first in the text.
    EXPECT_EQ(errors.rfind("authorize/oauth failed; ", 0), 0u) << errors;
    // The grant command looks for the server's text as its JSON writes it.
    EXPECT_NE(errors.find("Username\\/password combination not valid"), std::string::npos) << errors;
    EXPECT_NE(errors.find("returned HTTP status 400"), std::string::npos) << errors;
    // The password that was tried must not appear in the error text.
    EXPECT_EQ(errors.find("wrong"), std::string::npos) << errors;
    // The refusal must leave file and handle exactly as Start set them up.
    ExpectGrant("AT-OLD", "RT-OLD", "0");
}

TEST_F(OAuthSimTest, PasswordGrantArgumentChecks)
{
    Start("{}");
    // Null and empty count alike as not given. With neither value the call is taken as a request
    // for automatic logon; with just one of them it is incomplete. These cases must fail before
    // anything is sent, which the empty request log confirms after the loop.
    struct Case {
        const char *user, *password, *error;
    } cases[] = {
        {nullptr, nullptr, "Auto logon is not supported on this platform"},
        {"", "", "Auto logon is not supported on this platform"},
        {"alice", nullptr, "Username and password must both be provided"},
        {nullptr, "pw", "Username and password must both be provided"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(DadAraOAuthRequestGrant(h(), c.user, c.password, kScope), 0);
        EXPECT_EQ(DadAraGetError(h()), DADARA_ERR_MISSING_ARGUMENT);
        EXPECT_EQ(ErrorText(h()), c.error);
    }
    EXPECT_TRUE(sim_->Requests().empty());
    // A null handle has nowhere to record an error, so only the return value is checked.
    EXPECT_EQ(DadAraOAuthRequestGrant(nullptr, "alice", "pw", kScope), 0);
}

// JSON carries only UTF-8: a value that is not is refused before anything is
// sent, and the message names the member, never the value.
TEST_F(OAuthSimTest, ValuesThatAreNotUtf8AreRefusedBeforeSending)
{
    Start("{}");
    // The bad bytes stand in a different argument from row to row, and the expected message names
    // that argument. The rows cover a byte that cannot occur in UTF-8, a truncated sequence, an
    // encoded surrogate and an overlong form, so a check that just looks at lead bytes would not
    // pass them all.
    struct Case {
        const char *user, *password, *scope, *member;
    } cases[] = {
        {"al\xFFice", "pw", kScope, "username"},
        {"alice", "p\xC3", kScope, "password"},       // a cut-off character
        {"alice", "pw", "\xED\xA0\x80", "scope"},    // a surrogate
        {"alice", "\xC0\xAF", kScope, "password"},    // an overlong form
    };
    for (const Case &c : cases) {
        EXPECT_EQ(DadAraOAuthRequestGrant(h(), c.user, c.password, c.scope), 0);
        EXPECT_EQ(DadAraGetError(h()), DADARA_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(ErrorText(h()), std::string("The value of ") + c.member + " is not valid UTF-8");
    }
    EXPECT_EQ(DadAraOAuthRequestGrantJwt(h(), kScope, "eyJ\xF5"), 0);
    EXPECT_EQ(ErrorText(h()), "The value of jwt is not valid UTF-8");
    EXPECT_TRUE(sim_->Requests().empty());
    // Well-formed text beyond ASCII goes through.
    EXPECT_EQ(DadAraOAuthRequestGrant(h(), "J\xC3\xBCrgen", "p\xE2\x82\xAC", kScope), 0);
    // The scenario defines no users, so this grant need not succeed. What counts is that it was
    // not refused for its encoding and that a request reached the server.
    EXPECT_NE(DadAraGetError(h()), DADARA_ERR_INVALID_ARGUMENT);
    EXPECT_FALSE(sim_->Requests().empty());
}

TEST_F(OAuthSimTest, GrantWithoutRefreshTokenOrExpiry)
{
    // The server's reply will hold neither a refresh token nor an expiry, while the file starts
    // with both. Values left over from the old grant would be paired with the new access token.
    Start(R"({"users": {"alice": "pw"}, "grants": {"refresh_token": false, "access_expires_in": null}})",
          {{"Access Token", "AT-OLD"}, {"Refresh Token", "RT-OLD"}, {"Access Expires", "12345"}});
    ASSERT_EQ(DadAraOAuthRequestGrant(h(), "alice", "pw", kScope), 1) << ErrorText(h());
    const std::string access = SimTokens(*sim_, "access").back();
    // The old refresh token is gone from the file too; no expiry is "0".
    ExpectGrant(access, "<absent>", "0");
    // Such a grant is never renewed on its own.
    ASSERT_EQ(Whoami(), 1) << ErrorText(h());
    EXPECT_TRUE(RequestsTo(*sim_, "/vavared/authorize/token").empty());
}

TEST_F(OAuthSimTest, JwtGrantStoresOrRemovesTheGrantee)
{
    // The subject "ci-bot" is known with a display name and "anon" with none, which gives one
    // grant that stores a grantee and one that must remove it.
    Start(R"({"grants": {"jwt": {"subjects": {"ci-bot": "CI Bot", "anon": null}}}})");
    const std::string jwt = Jwt("ci-bot");
    ASSERT_EQ(DadAraOAuthRequestGrantJwt(h(), "sig\"mount", jwt.c_str()), 1) << ErrorText(h());
    auto sent = RequestsTo(*sim_, "/vavared/authorize/jwt");
    ASSERT_EQ(sent.size(), 1u);
    // The scope's quote appears escaped, while the JWT can be compared as it is: base64url text
    // and dots hold nothing that JSON escapes.
    const std::string prefix =
        "{ \"client_id\": \"OrvaltSigmountClient\", \"jwt\":\"" + jwt + "\",\"scope\": \"sig\\\"mount\", \"state\": \"";
    EXPECT_EQ(sent[0].body.substr(0, prefix.size()), prefix);
    EXPECT_EQ(Json::Parse(sent[0].body)["scope"].str(), "sig\"mount");
    EXPECT_EQ(Stored("Grantee"), "CI Bot");
    EXPECT_EQ(Stored("Access Token"), SimTokens(*sim_, "access").back());

    // A grantee without identity: "Grantee" goes.
    ASSERT_EQ(DadAraOAuthRequestGrantJwt(h(), kScope, Jwt("anon").c_str()), 1) << ErrorText(h());
    EXPECT_EQ(Stored("Grantee"), "<absent>");
    EXPECT_EQ(Stored("Access Token"), SimTokens(*sim_, "access").back());

    // A JWT is escaped like every other text: the server reads the body and
    // refuses the token itself.
    EXPECT_EQ(DadAraOAuthRequestGrantJwt(h(), kScope, "not\"a.jwt\\"), 0);
    EXPECT_NE(ErrorText(h()).find("JWT not valid"), std::string::npos) << ErrorText(h());
}

TEST_F(OAuthSimTest, ValueThatCannotBeStoredFailsTheGrantButTheRestIsKept)
{
    // A grantee name with a line feed cannot stand in the file.
    Start(R"({"grants": {"jwt": {"subjects": {"ci-bot": "CI\nBot"}}}})", {{"Grantee", "old"}});
    EXPECT_EQ(DadAraOAuthRequestGrantJwt(h(), kScope, Jwt("ci-bot").c_str()), 0);
    EXPECT_EQ(DadAraGetError(h()), DADARA_ERR_VALUE_WRITE);
    EXPECT_EQ(ErrorText(h()).rfind("Failed to write Grantee; ", 0), 0u) << ErrorText(h());
    // The call returns 0 because of the one value that could not be written, yet the new tokens
    // and expiry must be in file and handle. Dropping them would leave a live grant at the server
    // that nobody holds.
    ExpectGrant(SimTokens(*sim_, "access").back(), SimTokens(*sim_, "refresh").back(), LastAccessExpiry());
    EXPECT_EQ(Stored("Grantee"), "old");
}

// A machine file others may read takes no credentials: a grant obtained for
// it cannot be stored, so it is revoked at once and the handle forgets it;
// when the revocation fails too, the caller learns that the grant stays live.
TEST_F(OAuthSimTest, NewGrantThatCannotBeStoredIsRevoked)
{
    // The two rows differ in what the revoke endpoint answers. A revocation that works gives
    // result 1 and no live grant; one that meets status 500 gives 2 and leaves one grant live at
    // the server.
    struct Case {
        const char *what;
        // Pasted into the scenario directly after the users object, so it is either empty or
        // starts with its own comma.
        std::string revokeScript;  // the revoke endpoint's steps
        int unsaved;
    };
    const Case cases[] = {
        {"revoked", "", 1},
        {"revocation refused", R"(, "scripts": {"/vavared/revoke/token": [{"status": 500}]})", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Start(R"({"users": {"alice": "pw"})" + c.revokeScript + "}");
        ConfigHandle *machine = nullptr;
        // The second argument selects the machine configuration here, where the fixture's own
        // handle uses the user file. The server's values are copied in so that a handle opened on
        // it can reach the simulator.
        ASSERT_EQ(DadAraConfLoadCreate(kInstance.c_str(), 1, &machine, 1, nullptr), 1);
        for (const auto &[name, value] : testutil::SimServerValues(*sim_))
            ASSERT_EQ(DadAraConfSetValueString(machine, name.c_str(), value.c_str(), nullptr), 1);
        ASSERT_EQ(DadAraConfSave(machine, nullptr), 1);
        DadAraConfFree(machine, nullptr);
        DadAraHandle *raw = nullptr;
        char *failure = nullptr;
        ASSERT_EQ(DadAraInitialize(&raw, 1, kInstance.c_str(), nullptr, &failure), 1) << failure;
        // The guard shuts the handle down on every way out of the iteration, including the early
        // return of a failed ASSERT. The plain pointer stays in use for the calls below.
        std::unique_ptr<DadAraHandle, void (*)(DadAraHandle *)> mh(raw, [](DadAraHandle *p) { DadAraShutdown(p); });

        EXPECT_EQ(DadAraOAuthRequestGrant(raw, "alice", "pw", kScope), 0);
        EXPECT_EQ(DadAraOAuthUnsavedGrant(raw), c.unsaved);
        EXPECT_EQ(ErrorText(raw).rfind("A new grant was obtained but could not be saved: Configuration file '", 0), 0u)
            << ErrorText(raw);
        EXPECT_NE(ErrorText(raw).find("' and try again. It "), std::string::npos)
            << ErrorText(raw);
        EXPECT_TRUE(raw->access_token.empty());
        EXPECT_TRUE(raw->refresh_token.empty());
        const std::vector<std::string> issued = SimTokens(*sim_, "access");
        ASSERT_EQ(issued.size(), 1u);
        ASSERT_EQ(RequestsTo(*sim_, "/vavared/revoke/token").size(), 1u);
        // The revocation must carry the token just issued, although the handle's own fields are
        // already empty when the call returns.
        EXPECT_EQ(RequestsTo(*sim_, "/vavared/revoke/token")[0].Header("Authorization").value_or(""), "Bearer " + issued[0]);
        const Json state = sim_->State();
        // The scenario seeds no tokens, so the first entry belongs to the grant issued in this
        // iteration.
        EXPECT_EQ(state["tokens"][0]["revoked"].boolean(), c.unsaved == 1);
        EXPECT_EQ(testutil::UnrecordedLiveGrants(*sim_, std::vector<std::string>{}).size(), c.unsaved == 1 ? 0u : 1u);
        if (c.unsaved == 2) {
            EXPECT_NE(ErrorText(raw).find("revoke/token failed"), std::string::npos) << ErrorText(raw);
        }
        // The next request starts afresh.
        EXPECT_EQ(DadAraOAuthRequestGrant(raw, "alice", "wrong", kScope), 0);
        EXPECT_EQ(DadAraOAuthUnsavedGrant(raw), 0);
        // Removes the machine file so that the next case writes a new one and later tests do not
        // find its values.
        unlink(getenv("OAUTHSIMMACHINECONFIG"));
    }
}

TEST_F(OAuthSimTest, JwtGrantAgainstServerWithoutIt)
{
    // The empty scenario configures no JWT grant, and the simulator then answers 404 on that
    // endpoint.
    Start("{}");
    EXPECT_EQ(DadAraOAuthRequestGrantJwt(h(), kScope, Jwt("ci-bot").c_str()), 0);
    const std::string errors = ErrorText(h());
    EXPECT_EQ(errors.rfind("authorize/jwt failed; ", 0), 0u) << errors;
    EXPECT_NE(errors.find("HTTP status 404: Not Found"), std::string::npos) << errors;
    EXPECT_EQ(RequestsTo(*sim_, "/vavared/authorize/jwt").size(), 1u);
}

TEST_F(OAuthSimTest, RenewalWithRotationStoresTheNewRefreshToken)
{
    Start(R"({"tokens": [{"user": "alice", "access_token": "AT-1", "refresh_token": "RT-1"}]})",
          {{"Access Token", "AT-1"}, {"Refresh Token", "RT-1"}, {"Access Expires", "0"}, {"Grantee", "alice"}});
    ASSERT_EQ(DadAraOAuthRefreshAccessToken(h()), 1) << ErrorText(h());
    auto sent = RequestsTo(*sim_, "/vavared/authorize/token");
    ASSERT_EQ(sent.size(), 1u);
    // The body is compared whole, as it has no part that changes from run to run. The renewal must
    // also go out without an Authorization header, since it identifies itself by the refresh
    // token.
    EXPECT_EQ(sent[0].body, "{ \"refresh_token\": \"RT-1\", \"client_id\": \"OrvaltSigmountClient\" }");
    EXPECT_FALSE(sent[0].Header("Authorization"));
    const std::string access = SimTokens(*sim_, "access").back(), refresh = SimTokens(*sim_, "refresh").back();
    // If the server had not rotated the token, the checks below could not tell a stored new token
    // from the old one left in place.
    ASSERT_NE(refresh, "RT-1");
    ExpectGrant(access, refresh, LastAccessExpiry());
    EXPECT_EQ(Stored("Grantee"), "alice");
    // The retired token is not used again.
    ASSERT_EQ(DadAraOAuthRefreshAccessToken(h()), 1) << ErrorText(h());
    EXPECT_NE(RequestsTo(*sim_, "/vavared/authorize/token").back().body.find(refresh), std::string::npos);
}

TEST_F(OAuthSimTest, RenewalWithoutRefreshTokenInTheReplyKeepsTheCurrentOne)
{
    Start(R"({"grants": {"rotate_refresh": false, "refresh_token": false},
              "tokens": [{"user": "alice", "access_token": "AT-1", "refresh_token": "RT-1"}]})",
          {{"Access Token", "AT-1"}, {"Refresh Token", "RT-1"}, {"Access Expires", "0"}});
    // The second round is the real test: it can only succeed if the first one, whose reply named
    // no refresh token, left RT-1 in place.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(DadAraOAuthRefreshAccessToken(h()), 1) << ErrorText(h());
        const std::string access = SimTokens(*sim_, "access").back();
        ASSERT_NE(access, "AT-1");
        EXPECT_EQ(Stored("Access Token"), access);
        EXPECT_EQ(Stored("Refresh Token"), "RT-1");
        EXPECT_EQ(h()->refresh_token.view(), "RT-1");
    }
    for (const auto &r : RequestsTo(*sim_, "/vavared/authorize/token"))
        EXPECT_NE(r.body.find("\"RT-1\""), std::string::npos);
}

TEST_F(OAuthSimTest, RenewalErrors)
{
    // The server knows this grant as revoked, while the file lacks its refresh token. The first
    // call therefore fails locally, and only the second, after the token is added, gets as far as
    // the server's refusal.
    Start(R"({"tokens": [{"user": "alice", "access_token": "AT-1", "refresh_token": "RT-1", "revoked": true}]})",
          {{"Access Token", "AT-1"}, {"Access Expires", "0"}});
    // No refresh token: nothing is sent.
    EXPECT_EQ(DadAraOAuthRefreshAccessToken(h()), 0);
    EXPECT_EQ(DadAraGetError(h()), DADARA_ERR_NO_HSM);
    EXPECT_EQ(ErrorText(h()), "No refresh token available");
    EXPECT_TRUE(sim_->Requests().empty());

    // A refused renewal keeps what is stored.
    testutil::SetUserValues(kInstance, {{"Refresh Token", "RT-1"}});
    // The first handle was opened before the refresh token was in the file; a new one loads it.
    h_ = std::make_unique<ClientHandle>(kInstance);
    EXPECT_EQ(DadAraOAuthRefreshAccessToken(h()), 0);
    EXPECT_NE(ErrorText(h()).find("Grant revoked"), std::string::npos) << ErrorText(h());
    // A refusal is no reason to discard the grant: tokens and expiry stay as they were in file and
    // handle.
    ExpectGrant("AT-1", "RT-1", "0");
}

// A success reply without a usable access token changes nothing.
TEST_F(OAuthSimTest, SuccessReplyWithoutAccessTokenIsAFailure)
{
    // Each reply has status 200, so success has to be judged by the body. The rows cover a
    // missing, null and empty access token, one with a line break that would split a header line,
    // one nested too deep, a refresh token with a space, an array in place of an object, and text
    // that is not JSON.
    struct Case {
        const char *reply;
        bool bad_refresh;  // else: no usable access token
    } cases[] = {
        {R"({"token_type": "Bearer", "refresh_token": "RT-X", "expires": 99})", false},
        {R"({"access_token": null, "refresh_token": "RT-X"})", false},
        {R"({"access_token": "", "refresh_token": "RT-X"})", false},
        {R"({"access_token": "AT\r\nX-Injected: 1"})", false},
        {R"({"nested": {"access_token": "AT-X"}})", false},
        {R"({"access_token": "AT-X", "refresh_token": "RT X"})", true},
        {R"(["access_token", "AT-X"])", false},
        {R"(not json)", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reply);
        // The reply becomes a JSON string inside the scenario, so quotes and backslashes need one
        // more level of escaping. In the row with \r\n the raw literal holds backslashes, not
        // control characters; doubling them keeps the escapes in the reply, and they turn into a
        // real line break only when the client parses it.
        std::string quoted;
        for (const char *p = c.reply; *p; ++p) {
            if (*p == '"' || *p == '\\')
                quoted += '\\';
            if (*p == '\r')
                quoted += "\\r";
            else if (*p == '\n')
                quoted += "\\n";
            else
                quoted += *p;
        }
        const std::string step = R"([{"status": 200, "body": ")" + quoted + R"("}])";
        Start(R"({"users": {"alice": "pw"}, "scripts": {"/vavared/authorize/oauth": )" + step +
                  R"(, "/vavared/authorize/token": )" + step + "}}",
              {{"Access Token", "AT-OLD"}, {"Refresh Token", "RT-OLD"}, {"Access Expires", "0"},
               {"Grantee", "bob"}});
        // Both calls run on one handle and get the same reply, so the grant and the renewal must
        // reject it alike, and the first failure must not disturb the second.
        for (const char *path : {"authorize/oauth", "authorize/token"}) {
            int rc = std::string(path) == "authorize/oauth" ? DadAraOAuthRequestGrant(h(), "alice", "pw", kScope)
                                                            : DadAraOAuthRefreshAccessToken(h());
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(DadAraGetError(h()), DADARA_ERR_SERVER);
            EXPECT_EQ(ErrorText(h()), std::string("The reply of ") + path +
                                          (c.bad_refresh ? " holds a refresh token that cannot be used"
                                                         : " holds no usable access token"));
            ExpectGrant("AT-OLD", "RT-OLD", "0");
            EXPECT_EQ(Stored("Grantee"), "bob");
        }
        // Start runs again for the next case. Closing the handle first keeps it from outliving the
        // server it is connected to, which the assignment to sim_ would otherwise end.
        h_.reset();
        sim_.reset();
    }
}

TEST_F(OAuthSimTest, VerifyGrant)
{
    // The verify steps are used up one per request. The first call takes the first "pass"; the
    // refused token takes two, as it is sent again; the 202 and the 302 then serve one call each.
    // One request more or less would shift the later answers to the wrong call.
    Start(R"({"tokens": [{"user": "alice", "access_token": "AT-1", "refresh_token": "RT-1"},
                         {"user": "bob", "access_token": "AT-REVOKED", "revoked": true}],
              "scripts": {"/vavared/Authorize/verify": ["pass", "pass", "pass", {"status": 202, "body": "{}"},
                                                        {"status": 302, "headers": {"Location": "https://x.example/"}}]}})",
          {{"Access Token", "AT-1"}, {"Refresh Token", "RT-1"}, {"Access Expires", "0"}});
    ASSERT_EQ(DadAraOAuthVerifyGrant(h()), 1) << ErrorText(h());
    auto sent = RequestsTo(*sim_, "/vavared/Authorize/verify");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].Header("Authorization").value_or(""), "Bearer AT-1");

    // A token the server refuses (twice, by the resend): the request fails,
    // and the server's refusal is told apart from a request that got no
    // such answer (error 12 on top of the request's failure).
    h()->access_token = "AT-REVOKED";
    h()->authorization_header.clear();
    EXPECT_EQ(DadAraOAuthVerifyGrant(h()), 0);
    EXPECT_EQ(DadAraGetError(h()), DADARA_ERR_SERVER);
    EXPECT_EQ(ErrorText(h()).rfind("Server did not recognize access token; Authorize/verify failed; ", 0), 0u)
        << ErrorText(h());
    EXPECT_NE(ErrorText(h()).find("returned HTTP status 401"), std::string::npos);

    // A 202 reaches the handler and is no confirmation.
    EXPECT_EQ(DadAraOAuthVerifyGrant(h()), 0);
    EXPECT_EQ(DadAraGetError(h()), DADARA_ERR_SERVER);
    EXPECT_EQ(ErrorText(h()), "Server did not recognize access token");

    // A redirect says nothing about the token: only the request failed.
    EXPECT_EQ(DadAraOAuthVerifyGrant(h()), 0);
    EXPECT_EQ(DadAraGetError(h()), DADARA_ERR_REQUEST);
    EXPECT_EQ(DadAraHasError(h(), DADARA_ERR_SERVER, nullptr), 0) << ErrorText(h());
    EXPECT_NE(ErrorText(h()).find("returned HTTP status 302"), std::string::npos) << ErrorText(h());

    h()->access_token.clear();
    EXPECT_EQ(DadAraOAuthVerifyGrant(h()), 0);
    EXPECT_EQ(DadAraGetError(h()), DADARA_ERR_NO_AUTH);
    EXPECT_EQ(ErrorText(h()), "No access token available");
}

TEST_F(OAuthSimTest, VerifyOfAnExpiredGrantRenewsItFirst)
{
    // The token is expired on both sides: the simulator would refuse it, and the file's time tells
    // the handle to renew before it asks. Exactly two requests show that the old token was not
    // tried first.
    Start(R"({"tokens": [{"user": "alice", "access_token": "AT-1", "expires_in": -3600, "refresh_token": "RT-1"}]})",
          {{"Access Token", "AT-1"},
           {"Refresh Token", "RT-1"},
           {"Access Expires", std::to_string(time(nullptr) - 3600)}});
    ASSERT_EQ(DadAraOAuthVerifyGrant(h()), 1) << ErrorText(h());
    auto log = sim_->Requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].path, "/vavared/authorize/token");
    EXPECT_EQ(log[1].Header("Authorization").value_or(""), "Bearer " + SimTokens(*sim_, "access").back());
}

TEST_F(OAuthSimTest, RevokeForgetsTheGrantTheServerRevoked)
{
    Start(R"({"tokens": [{"user": "alice", "access_token": "AT-1", "refresh_token": "RT-1"}]})",
          {{"Access Token", "AT-1"}, {"Refresh Token", "RT-1"}, {"Access Expires", "0"}, {"Grantee", "alice"}});
    ASSERT_EQ(DadAraOAuthRevokeGrant(h()), 1) << ErrorText(h());
    auto sent = RequestsTo(*sim_, "/vavared/revoke/token");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].Header("Authorization").value_or(""), "Bearer AT-1");
    // The first entry of the state is the seeded token, so this proves that the server acted and
    // not just that the local copy was dropped.
    EXPECT_TRUE(sim_->State()["tokens"][0]["revoked"].boolean());
    ExpectGrant("<absent>", "<absent>", "<absent>");
    EXPECT_TRUE(h()->authorization_header.empty());
    // Revoking clears the tokens and their expiry; the grantee's name stays in the file.
    EXPECT_EQ(Stored("Grantee"), "alice");

    EXPECT_EQ(DadAraOAuthRevokeGrant(h()), 0);
    EXPECT_EQ(ErrorText(h()), "No access token available");
}

TEST_F(OAuthSimTest, RevokeKeepsTheGrantUnlessTheServerConfirmsOrForgot)
{
    // The stored grant goes only if the server's answer shows that the token is of no more use to
    // it. No answer or a 500 leaves that open, so the tokens are kept for another try; a 401 or a
    // 202 removes them, although the call still returns 0.
    struct Case {
        const char *name;
        const char *script;  // null: the server is stopped
        bool kept;
        const char *newest_error;
    } cases[] = {
        {"stopped server", nullptr, true, "revoke/token failed"},
        {"server error", R"([{"status": 500, "reason": "Internal Server Error"}])", true, "revoke/token failed"},
        {"token unknown", R"([{"status": 401, "reason": "Unauthorized"}])", false, "revoke/token failed"},
        {"accepted, not confirmed", R"([{"status": 202, "body": "{}"}])", false,
         "Server did not recognize access token"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string scenario = R"({"tokens": [{"user": "alice", "access_token": "AT-1", "refresh_token": "RT-1"}])";
        if (c.script)
            scenario += std::string(R"(, "scripts": {"/vavared/revoke/token": )") + c.script + "}";
        Start(scenario + "}", {{"Access Token", "AT-1"}, {"Refresh Token", "RT-1"}, {"Access Expires", "0"}});
        // Stopped only after Start, which needs the running server for its configuration values
        // and the handle.
        if (!c.script)
            sim_->Stop();
        EXPECT_EQ(DadAraOAuthRevokeGrant(h()), 0);
        std::string errors = ErrorText(h());
        EXPECT_EQ(errors.substr(0, strlen(c.newest_error)), c.newest_error) << errors;
        if (c.kept)
            ExpectGrant("AT-1", "RT-1", "0");
        else
            ExpectGrant("<absent>", "<absent>", "<absent>");
        h_.reset();
        sim_.reset();
    }
}

TEST_F(OAuthSimTest, RevokeOfAnExpiredGrantRenewsBeforeLockingTheFile)
{
    Start(R"({"tokens": [{"user": "alice", "access_token": "AT-1", "expires_in": -10, "refresh_token": "RT-1"}]})",
          {{"Access Token", "AT-1"},
           {"Refresh Token", "RT-1"},
           {"Access Expires", std::to_string(time(nullptr) - 10)}});
    ASSERT_EQ(DadAraOAuthRevokeGrant(h()), 1) << ErrorText(h());
    // Two requests and no more: the expired token is renewed first, and the revocation then
    // carries the new one. Afterwards neither the old nor the renewed grant may remain in file or
    // handle.
    auto log = sim_->Requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].path, "/vavared/authorize/token");
    EXPECT_EQ(log[1].path, "/vavared/revoke/token");
    EXPECT_EQ(log[1].Header("Authorization").value_or(""), "Bearer " + SimTokens(*sim_, "access").back());
    ExpectGrant("<absent>", "<absent>", "<absent>");
}

// The file is not held while the server is asked to revoke: another program
// may save it meanwhile, and a grant it stores there stays.
TEST_F(OAuthSimTest, RevokeKeepsAGrantStoredWhileTheServerWasAsked)
{
    // The simulator holds its reply back until the file "go" exists, which lets the test act while
    // the request is under way.
    testutil::TempDir release;
    const std::string go = release.file("go");
    Start(R"({"tokens": [{"user": "alice", "access_token": "AT-1", "refresh_token": "RT-1"}],
              "scripts": {"/vavared/revoke/token": [{"action": "stall", "until": ")" + go + R"("}]}})",
          {{"Access Token", "AT-1"}, {"Refresh Token", "RT-1"}, {"Network Timeout", "600000"}});
    int revoked = -1;
    std::thread revoke([&] { revoked = DadAraOAuthRevokeGrant(h()); });
    bool stored = false;
    // Once the request is in the log, the revoking thread is past its preparations and waiting for
    // the reply. Saving the file earlier would not test the window between sending and storing.
    if (testutil::WaitUntil([&] { return RequestsTo(*sim_, "/vavared/revoke/token").size() == 1; })) {
        // An exception that left this function with the thread still joinable would end the whole
        // program, so it is recorded as a test failure and the thread is released as usual.
        try {
            testutil::SetUserValues(kInstance, {{"Access Token", "AT-2"}, {"Refresh Token", "RT-2"}});
            stored = true;
        } catch (const std::exception &e) {
            ADD_FAILURE() << "another program could not save the file: " << e.what();
        }
    } else {
        ADD_FAILURE() << "the revocation never reached the server";
    }
    // Reached on every path, since the thread waits for this file and must be joined before any
    // ASSERT may return. `revoked` is read only after the join, when the thread no longer writes
    // it.
    testutil::WriteFile(go, "");
    revoke.join();
    ASSERT_TRUE(stored);
    EXPECT_EQ(revoked, 1) << ErrorText(h());
    EXPECT_EQ(Stored("Access Token"), "AT-2");
    EXPECT_EQ(Stored("Refresh Token"), "RT-2");
    // The handle gives up the grant it revoked, while the file keeps AT-2. The two differ here on
    // purpose of the rule: only the revoked grant is removed.
    EXPECT_TRUE(h()->access_token.empty());
}

// A renewal that cannot be stored is undone: with a rotated refresh token
// (the stored one is used up) it is revoked and the stored grant is known
// to be unusable; without rotation nothing is revoked and the stored grant
// stays usable. Either way the handle holds the file's grant again, the
// request that needed the renewal fails, and no grant is left live that
// the file does not hold.
TEST_F(OAuthSimTest, RenewalThatCannotBeStoredIsUndone)
{
    // Rotation decides whether the old refresh token survives the renewal; the inner loop reaches
    // the same renewal once through a request and once by a direct call. The four combinations
    // must leave the same grant in file and handle.
    for (const bool rotate : {true, false}) {
        for (const bool viaRequest : {true, false}) {
            SCOPED_TRACE(std::string(rotate ? "rotated" : "not rotated") + (viaRequest ? ", before a request" : ""));
            const std::string expires = std::to_string(time(nullptr) + 30);  // due: renewed before a request
            Start(std::string(R"({"grants": {"rotate_refresh": )") + (rotate ? "true" : "false") +
                      R"(}, "tokens": [{"user": "alice", "access_token": "AT-1", "refresh_token": "RT-1", "expires_in": 30}]})",
                  {{"Access Token", "AT-1"}, {"Refresh Token", "RT-1"}, {"Access Expires", expires}});
            {
                // The block limits the failure to this one call. Saving works again afterwards,
                // which the retry at the end of the iteration depends on.
                FullDisk full;
                EXPECT_EQ(viaRequest ? Whoami() : DadAraOAuthRefreshAccessToken(h()), 0);
            }
            ASSERT_EQ(RequestsTo(*sim_, "/vavared/authorize/token").size(), 1u);
            // The request that set off the renewal must not go out with a token that could not be
            // stored.
            EXPECT_TRUE(RequestsTo(*sim_, "/__sim/whoami").empty());
            const std::string renewed = SimTokens(*sim_, "access").back();
            ASSERT_NE(renewed, "AT-1");
            const std::string errors = ErrorText(h());
            const std::string first = std::string("The grant was renewed but could not be saved: ") + FullDisk::kMessage +
                                      (rotate ? ". The renewal has been revoked, and the stored grant can no longer be "
                                                "used (its refresh token was used up): obtain a new grant once the "
                                                "configuration can be saved."
                                              : ". The stored grant stays usable and is renewed again once the "
                                                "configuration can be saved.");
            EXPECT_EQ(errors.substr(0, first.size()), first) << errors;
            EXPECT_EQ(DadAraOAuthUnsavedGrant(h()), rotate ? DADARA_UNSAVED_REVOKED : DADARA_UNSAVED_NONE);
            EXPECT_EQ(RequestsTo(*sim_, "/vavared/revoke/token").size(), rotate ? 1u : 0u);
            // With rotation the renewed token is revoked, as the file cannot record it. Without
            // rotation it is not, and the check below still expects no live grant outside the
            // file.
            EXPECT_EQ(SimToken(*sim_, renewed)["revoked"].boolean(), rotate);
            ExpectGrant("AT-1", "RT-1", expires);
            EXPECT_TRUE(testutil::UnrecordedLiveGrants(*sim_, kInstance).empty());
            // Without rotation the stored grant renews once the file can be saved.
            if (!rotate) {
                // RT-1 was not used up, and the stored expiry is still near, so this request
                // renews once more and now saves the result.
                ASSERT_EQ(Whoami(), 1) << ErrorText(h());
                EXPECT_EQ(Stored("Access Token"), SimTokens(*sim_, "access").back());
            }
            h_.reset();
            sim_.reset();
        }
    }
}

// Two programs renew the same grant with the same refresh token, which the
// server rotates: the one that loses is refused ("already used") and takes
// the grant the winner stored, renewing that once more when it is due too.
TEST_F(OAuthSimTest, RenewalRefusedAsUsedTakesTheGrantAnotherProgramStored)
{
    // The lifetime decides how the loser goes on. Tokens of 3600 s are not due when it takes over
    // the winner's grant, so two renewals are sent in all; tokens of 30 s are due at once, and the
    // loser sends a third.
    for (const int lifetime : {3600, 30}) {
        SCOPED_TRACE("tokens living " + std::to_string(lifetime) + " s");
        testutil::TempDir release;
        const std::string go = release.file("go");
        Start(R"({"grants": {"access_expires_in": )" + std::to_string(lifetime) + R"(},
                  "tokens": [{"user": "alice", "access_token": "AT-1", "refresh_token": "RT-1"}],
                  "scripts": {"/vavared/authorize/token": [{"action": "stall", "until": ")" +
                  go + R"("}, "pass"]}})",
              {{"Access Token", "AT-1"}, {"Refresh Token", "RT-1"}, {"Access Expires", "0"}, {"Network Timeout", "600000"}});
        int renewed = -1;
        std::thread first([&] { renewed = DadAraOAuthRefreshAccessToken(h()); });
        bool other = false;
        // Waiting for the first request fixes the order: it holds the stalled step, so the second
        // handle gets "pass" and wins. The first is let go only after that, when RT-1 has already
        // been used.
        if (testutil::WaitUntil([&] { return RequestsTo(*sim_, "/vavared/authorize/token").size() == 1; })) {
            // A second handle on the same configuration plays the other program. It is closed at
            // the end of this block, before the first renewal continues.
            ClientHandle another(kInstance);
            other = DadAraOAuthRefreshAccessToken(another) == 1;
            EXPECT_TRUE(other) << ErrorText(another);
        } else {
            ADD_FAILURE() << "the first renewal never reached the server";
        }
        testutil::WriteFile(go, "");
        first.join();
        // Stands after the join, because returning earlier would destroy a thread that is still
        // running.
        ASSERT_TRUE(other);
        EXPECT_EQ(renewed, 1) << ErrorText(h());
        auto sent = RequestsTo(*sim_, "/vavared/authorize/token");
        ASSERT_EQ(sent.size(), lifetime > 60 ? 2u : 3u);
        EXPECT_NE(sent[0].body.find("\"RT-1\""), std::string::npos);
        EXPECT_NE(sent[1].body.find("\"RT-1\""), std::string::npos);
        // The list starts with the seeded RT-1, so index 1 is the token issued to the winner. A
        // third renewal must send that one, not the used RT-1.
        const std::vector<std::string> refresh = SimTokens(*sim_, "refresh");
        if (lifetime <= 60) {
            EXPECT_NE(sent[2].body.find("\"" + refresh[1] + "\""), std::string::npos);  // the winner's
        }
        // The handle and the file hold the newest grant; nothing else lives.
        ExpectGrant(SimTokens(*sim_, "access").back(), refresh.back(), LastAccessExpiry());
        EXPECT_TRUE(testutil::UnrecordedLiveGrants(*sim_, kInstance).empty());
        ASSERT_EQ(Whoami(), 1) << ErrorText(h());
        h_.reset();
        sim_.reset();
    }
}

// Before a request renews a grant that is due, the handle reads what the
// file holds: a grant another program renewed or stored meanwhile is used
// as it is (renewed with its own refresh token when it is due as well).
TEST_F(OAuthSimTest, RenewalFirstTakesTheGrantTheFileHolds)
{
    Start(R"({"tokens": [{"user": "alice", "access_token": "AT-1", "refresh_token": "RT-1"},
                         {"user": "alice", "access_token": "AT-2", "refresh_token": "RT-2"},
                         {"user": "alice", "access_token": "AT-3", "refresh_token": "RT-3"}]})",
          {{"Access Token", "AT-1"}, {"Refresh Token", "RT-1"}, {"Access Expires", std::to_string(time(nullptr) + 10)}});
    // Changes the file behind the open handle, which still holds AT-1 with ten seconds left. The
    // request finds its grant due, reads the file and can use AT-2 without asking for a renewal.
    testutil::SetUserValues(kInstance, {{"Access Token", "AT-2"},
                                        {"Refresh Token", "RT-2"},
                                        {"Access Expires", std::to_string(time(nullptr) + 3600)}});
    ASSERT_EQ(Whoami(), 1) << ErrorText(h());
    EXPECT_TRUE(RequestsTo(*sim_, "/vavared/authorize/token").empty());
    EXPECT_EQ(RequestsTo(*sim_, "/__sim/whoami").back().Header("Authorization").value_or(""), "Bearer AT-2");

    // The handle now holds AT-2 with about an hour left, so an ordinary request would not look for
    // a change. The explicit renewal must read the file too, and send RT-3 instead of the RT-2 in
    // memory.
    testutil::SetUserValues(kInstance, {{"Access Token", "AT-3"},
                                        {"Refresh Token", "RT-3"},
                                        {"Access Expires", std::to_string(time(nullptr) + 10)}});
    // Not due for this handle yet: renewed explicitly.
    ASSERT_EQ(DadAraOAuthRefreshAccessToken(h()), 1) << ErrorText(h());
    auto sent = RequestsTo(*sim_, "/vavared/authorize/token");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Json::Parse(sent[0].body)["refresh_token"].str(), "RT-3");
    EXPECT_EQ(Stored("Access Token"), SimTokens(*sim_, "access").back());
}

// A renewal that returns after another program replaced the grant in the
// file is not stored over it: it is revoked, and the handle takes the grant
// the file holds.
TEST_F(OAuthSimTest, RenewalLosesToAGrantStoredMeanwhile)
{
    testutil::TempDir release;
    const std::string go = release.file("go");
    Start(R"({"tokens": [{"user": "alice", "access_token": "AT-1", "refresh_token": "RT-1"},
                         {"user": "bob", "access_token": "AT-B", "refresh_token": "RT-B"}],
              "scripts": {"/vavared/authorize/token": [{"action": "stall", "until": ")" + go + R"("}, "pass"]}})",
          {{"Access Token", "AT-1"}, {"Refresh Token", "RT-1"}, {"Access Expires", "0"}, {"Network Timeout", "600000"}});
    int renewed = -1;
    std::thread renewal([&] { renewed = DadAraOAuthRefreshAccessToken(h()); });
    bool stored = false;
    if (testutil::WaitUntil([&] { return RequestsTo(*sim_, "/vavared/authorize/token").size() == 1; })) {
        // Only the two tokens are written, so the expiry stays "0" from Start, and the grant check
        // at the end expects just that.
        testutil::SetUserValues(kInstance, {{"Access Token", "AT-B"}, {"Refresh Token", "RT-B"}});
        stored = true;
    }
    testutil::WriteFile(go, "");
    renewal.join();
    ASSERT_TRUE(stored) << "the renewal never reached the server";
    // bob's grant holds no expiry: it is used as it is.
    EXPECT_EQ(renewed, 1) << ErrorText(h());
    // The seeded tokens come first in the list, so the last one is the renewal that came back too
    // late. It must be revoked with its own token, leaving AT-B as the grant in use.
    const std::string lost = SimTokens(*sim_, "access").back();
    ASSERT_NE(lost, "AT-1");
    EXPECT_TRUE(SimToken(*sim_, lost)["revoked"].boolean());
    ASSERT_EQ(RequestsTo(*sim_, "/vavared/revoke/token").size(), 1u);
    EXPECT_EQ(RequestsTo(*sim_, "/vavared/revoke/token")[0].Header("Authorization").value_or(""), "Bearer " + lost);
    ExpectGrant("AT-B", "RT-B", "0");
    // Nothing is reported as unsaved: the handle ends up with a grant that the file holds, and the
    // call counts as a success.
    EXPECT_EQ(DadAraOAuthUnsavedGrant(h()), DADARA_UNSAVED_NONE);
    EXPECT_TRUE(testutil::UnrecordedLiveGrants(*sim_, kInstance).empty());
}

// A new grant replaces the stored one in the file first; the replaced one
// is revoked when the caller asks, with what the server did as the result.
TEST_F(OAuthSimTest, ReplacedGrantIsRevokedOnRequest)
{
    // Each row sets the state of the old grant at the server and what may go wrong, and expects
    // one outcome. Only the expired row needs a renewal, because the revocation has to be
    // authorized by a token that is still valid.
    struct Case {
        const char *name;
        std::string stored;  // the tokens entry of the replaced grant
        std::string expires;
        const char *revokeScript;
        int outcome;
        size_t renewals;
    };
    const std::string past = std::to_string(time(nullptr) - 100);
    const Case cases[] = {
        {"valid", R"({"user": "alice", "access_token": "AT-OLD", "refresh_token": "RT-OLD"})", "0", nullptr,
         DADARA_REPLACED_REVOKED, 0},
        {"expired: renewed to be revoked",
         R"({"user": "alice", "access_token": "AT-OLD", "refresh_token": "RT-OLD", "expires_in": -100})", past,
         nullptr, DADARA_REPLACED_REVOKED, 1},
        {"revoked already", R"({"user": "alice", "access_token": "AT-OLD", "refresh_token": "RT-OLD", "revoked": true})",
         "0", nullptr, DADARA_REPLACED_GONE, 0},
        {"server error", R"({"user": "alice", "access_token": "AT-OLD", "refresh_token": "RT-OLD"})", "0",
         R"([{"status": 500}])", DADARA_REPLACED_LIVE, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string scenario = R"({"users": {"alice": "pw"}, "tokens": [)" + c.stored + "]";
        if (c.revokeScript)
            scenario += std::string(R"(, "scripts": {"/vavared/revoke/token": )") + c.revokeScript + "}";
        Start(scenario + "}", {{"Access Token", "AT-OLD"}, {"Refresh Token", "RT-OLD"}, {"Access Expires", c.expires}});
        ASSERT_EQ(DadAraOAuthRequestGrant(h(), "alice", "pw", kScope), 1) << ErrorText(h());
        // Stored first, nothing revoked yet.
        const std::string access = SimTokens(*sim_, "access").back(), refresh = SimTokens(*sim_, "refresh").back();
        const std::string expiry = LastAccessExpiry();
        EXPECT_EQ(Stored("Access Token"), access);
        EXPECT_TRUE(RequestsTo(*sim_, "/vavared/revoke/token").empty());

        EXPECT_EQ(DadAraOAuthRevokeReplacedGrant(h()), c.outcome) << ErrorText(h());
        EXPECT_EQ(RequestsTo(*sim_, "/vavared/authorize/token").size(), c.renewals);
        // In the expired row the revocation is sent with the renewed token, yet AT-OLD must count
        // as revoked too, since both come from one grant.
        EXPECT_EQ(SimToken(*sim_, "AT-OLD")["revoked"].boolean(), c.outcome != DADARA_REPLACED_LIVE);
        if (c.outcome == DADARA_REPLACED_LIVE) {
            EXPECT_EQ(ErrorText(h()).rfind("revoke/token failed; ", 0), 0u) << ErrorText(h());
        }
        // The new grant is untouched, and asked once only.
        EXPECT_FALSE(SimToken(*sim_, access)["revoked"].boolean());
        ExpectGrant(access, refresh, expiry);
        // The replaced grant is forgotten after one attempt, also when the server error left it
        // live; a second call finds nothing to do.
        EXPECT_EQ(DadAraOAuthRevokeReplacedGrant(h()), DADARA_REPLACED_NONE);
        h_.reset();
        sim_.reset();
    }
}

// The server revoked the grant but the file cannot be updated: not a
// failure to revoke, and the caller can tell.
TEST_F(OAuthSimTest, RevocationThatCannotBeStoredSaysTheServerRevoked)
{
    Start(R"({"tokens": [{"user": "alice", "access_token": "AT-1", "refresh_token": "RT-1"}]})",
          {{"Access Token", "AT-1"}, {"Refresh Token", "RT-1"}, {"Access Expires", "0"}});
    {
        // Covers just the revocation: the server can act on it, but the result cannot be written.
        FullDisk full;
        EXPECT_EQ(DadAraOAuthRevokeGrant(h()), 0);
    }
    EXPECT_EQ(DadAraOAuthUnsavedGrant(h()), DADARA_UNSAVED_REVOCATION);
    EXPECT_EQ(ErrorText(h()), std::string("The grant was revoked at the server, but the configuration could not be "
                                          "updated and still holds its tokens.; ") +
                                  FullDisk::kMessage);
    EXPECT_TRUE(SimToken(*sim_, "AT-1")["revoked"].boolean());
    // Handle and file part here: the handle drops the dead token, while the file keeps AT-1
    // because the save failed. This is why the caller gets a result of its own for the case.
    EXPECT_TRUE(h()->access_token.empty());
    EXPECT_EQ(Stored("Access Token"), "AT-1");
}

TEST_F(OAuthSimTest, NoSecretReachesTheTrace)
{
    testutil::TempDir dir;
    const std::string prefix = dir.file("trace");
    // Set before Start, so that the variable is in place when the handle is opened and its very
    // first steps are traced.
    testutil::ScopedEnv trace("DADARATRACEFILE", prefix.c_str());
    const std::string password = "s3cret\"pass";
    Start(R"({"users": {"alice": "s3cret\"pass"},
              "tokens": [{"user": "alice", "access_token": "AT-SEEDED-1", "expires_in": -3600,
                          "refresh_token": "RT-SEEDED-1"}],
              "api_keys": {"QREL-KEY-SECRET": "alice"},
              "scripts": {"/vavared/Authorize/verify": [{"status": 500, "body": "verify failed"}, "pass"]}})",
          {{"Access Token", "AT-SEEDED-1"},
           {"Refresh Token", "RT-SEEDED-1"},
           {"Access Expires", std::to_string(time(nullptr) - 3600)}});
    // Renewal before a request, a failed and a good verification, a refused
    // and a good password grant, revocation; every error stack traced.
    ASSERT_EQ(Whoami(), 1) << ErrorText(h());
    EXPECT_EQ(DadAraOAuthVerifyGrant(h()), 0);
    TraceErrors(h(), "verify");
    ASSERT_EQ(DadAraOAuthVerifyGrant(h()), 1) << ErrorText(h());
    EXPECT_EQ(DadAraOAuthRequestGrant(h(), "alice", "wrong-password", kScope), 0);
    TraceErrors(h(), "grant");
    ASSERT_EQ(DadAraOAuthRequestGrant(h(), "alice", password.c_str(), kScope), 1) << ErrorText(h());
    ASSERT_EQ(DadAraOAuthRefreshAccessToken(h()), 1) << ErrorText(h());
    ASSERT_EQ(DadAraOAuthRevokeGrant(h()), 1) << ErrorText(h());
    EXPECT_EQ(DadAraOAuthRevokeGrant(h()), 0);
    TraceErrors(h(), "revoke");
    h_.reset();
    // A handle in API-key mode loads and uses its key.
    testutil::SetUserValues(kInstance, {{"API Key", "QREL-KEY-SECRET"}});
    h_ = std::make_unique<ClientHandle>(kInstance);
    ASSERT_EQ(Whoami(), 1) << ErrorText(h());
    // Verification is expected to fail for a handle without an access token; the error it leaves
    // is traced as well.
    EXPECT_EQ(DadAraOAuthVerifyGrant(h()), 0);
    TraceErrors(h(), "api key");
    h_.reset();

    // The trace file's name is the given prefix followed by the process id and ".log".
    const std::string log = testutil::ReadFile(prefix + std::to_string(getpid()) + ".log");
    // Proves that tracing was on and that the error stacks were written; an empty log would pass
    // the search below without showing anything.
    ASSERT_NE(log.find("Error 13: Authorize/verify failed"), std::string::npos) << log;
    std::vector<std::string> secrets = {password, "wrong-password", "QREL-KEY-SECRET"};
    // The simulator's state also lists tokens that were renewed away or revoked, so these are
    // searched for as well as the last ones in use.
    for (const char *type : {"access", "refresh"})
        for (const std::string &t : SimTokens(*sim_, type))
            secrets.push_back(t);
    // Three fixed texts and at least six tokens. Fewer would mean that the steps above did not
    // issue what they should, and that the search covers too little.
    ASSERT_GE(secrets.size(), 9u);
    for (const std::string &s : secrets)
        EXPECT_EQ(log.find(s), std::string::npos) << "secret " << s << " in the trace:\n" << log;
}

}  // namespace oauth_sim_test
