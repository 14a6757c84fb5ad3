// The simulator's authentication server and the credential check of the
// signing server's endpoints, driven over HTTPS with curl and the test CA.
#include <cstdlib>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mbedtls_compat.h"
#include "program.h"
#include "sim_fixture.h"
#include "testjson.h"
#include "testutil.h"

namespace sim_auth_test {

using testutil::Json;
using testutil::SimOptions;
using testutil::SimServer;

// Default client id of the request builders below. The "other client" case passes a different id
// to PasswordBody and gets "Unknown client_id", so the server does compare this value.
const std::string kClientId = "OrvaltSigmountClient";
// Compared with the body byte for byte, so the slash must stay escaped as "\/"; the raw string
// keeps that backslash. A wrong password, an unknown user and an empty password share this one
// text, so the reply does not tell which of them was wrong.
const std::string kBadCredentials = R"({"Success": false, "Error": "Username\/password combination not valid"})";

// One HTTP answer as Call() read it back from curl's files. Refusals such as 400 or 401 are
// ordinary values here; a request that got no answer is an exception instead.
struct Reply {
    int status = 0;
    std::string reason;
    std::string head;  // status line and header lines
    std::string body;

    // Parses the body again on each call, so callers that read several members keep the result in
    // a variable.
    Json json() const { return Json::Parse(body); }
    std::string error() const { return json()["Error"].str(); }
    // The text must run up to the end of its line, and case counts. "WWW-Authenticate: Bearer"
    // therefore does not match a line that goes on with error="invalid_token", which lets tests
    // tell the two challenges apart. The start is not anchored, so pass the header from its name
    // on.
    bool HasHeader(const std::string &line) const { return head.find(line + "\r\n") != std::string::npos; }
};

// One HTTPS request with curl: a body makes it a POST.
Reply Call(const SimServer &sim, const std::string &method, const std::string &path,
           const std::vector<std::string> &headers = {}, const std::optional<std::string> &body = {})
{
    // Each call has its own directory, so headers or bodies of an earlier request cannot be read
    // as this one's.
    testutil::TempDir dir;
    const std::string head_file = dir.file("head"), body_file = dir.file("body"), out_file = dir.file("out");
    // --cacert makes curl verify the simulator's certificate against the test CA, and --max-time
    // bounds a request that hangs. There is no --fail option: with it a 4xx answer would become a
    // curl error, and the tests for refusals could not see status and body.
    std::vector<std::string> args = {"/usr/bin/curl", "-sS", "--max-time", "60", "--cacert", sim.ca_path(),
                                     "-X", method, "-D", head_file, "-o", out_file};
    for (const auto &h : headers)
        args.insert(args.end(), {"-H", h});
    if (body) {
        // The body goes through a file and --data-binary so that it is sent unchanged; curl's
        // plain --data would drop line breaks read from a file.
        testutil::WriteFile(body_file, *body);
        args.insert(args.end(), {"--data-binary", "@" + body_file});
    }
    args.push_back(sim.url(path));
    testutil::ProgramResult run = testutil::RunProgram(args);
    // Only transport trouble ends here, such as a refused connection, a failed certificate check
    // or the time limit. The exception leaves the test body, which GoogleTest reports as a
    // failure.
    if (run.status != 0)
        throw std::runtime_error("curl failed: " + run.out + run.err);
    Reply r;
    r.head = testutil::ReadFile(head_file);
    r.body = testutil::ReadFile(out_file);
    // "HTTP/1.1 200 OK"
    size_t eol = r.head.find("\r\n");
    // Fixed offsets: "HTTP/1.1 " takes 9 characters, the code 3 and a blank 1, so the reason
    // starts at 13. For "HTTP/1.1 404 Not Found" the line ends at 22, which gives 22 - 13 = 9
    // characters, "Not Found". A protocol version of another length would shift all of this.
    r.status = std::stoi(r.head.substr(9, 3));
    r.reason = r.head.substr(13, eol - 13);
    return r;
}

// Needed with each JSON body: curl labels --data-binary as a form by default, and the grant
// endpoint answers a form content type with 400 before credentials matter.
const std::string kJson = "Content-type: application/json";

// The bodies exactly as the client writes them.
std::string PasswordBody(const std::string &user, const std::string &password, const std::string &client = kClientId)
{
    // The arguments are pasted in without escaping, so the caller passes text that is already
    // valid inside a JSON string. The fixed "state" value is what the tests expect to find echoed
    // in the reply.
    return R"({ "username": ")" + user + R"(", "password": ")" + password + R"(", "client_id": ")" + client +
           R"(", "scope": "sigmountclient", "state": "6f1c2a9e-0b1d-4c55-9a0e-3f1e2d4c5b6a" })";
}
std::string JwtBody(const std::string &jwt)
{
    // Same scope and state as the password request, with the token in place of user and password.
    // A JWT needs no escaping, being base64url text and dots.
    return R"({ "client_id": ")" + kClientId + R"(", "jwt":")" + jwt +
           R"(","scope": "sigmountclient", "state": "6f1c2a9e-0b1d-4c55-9a0e-3f1e2d4c5b6a" })";
}
std::string RefreshBody(const std::string &refresh)
{
    // Carries neither scope nor state. The refresh test relies on that: the scope in its reply
    // comes from the token's record, and the reply has no state at all.
    return R"({ "refresh_token": ")" + refresh + R"(", "client_id": ")" + kClientId + R"(" })";
}

Reply PasswordGrant(const SimServer &sim, const std::string &user, const std::string &password)
{
    // The status is left unchecked, here and in the two helpers below, so that the same call
    // serves tests that expect a grant and tests that expect a refusal.
    return Call(sim, "POST", "vavared/authorize/oauth", {kJson}, PasswordBody(user, password));
}
Reply Refresh(const SimServer &sim, const std::string &refresh)
{
    return Call(sim, "POST", "vavared/authorize/token", {kJson}, RefreshBody(refresh));
}
Reply Bearer(const SimServer &sim, const std::string &path, const std::string &token)
{
    return Call(sim, "GET", path, {"Authorization: Bearer " + token});
}

SimOptions Scenario(std::string json)
{
    // Everything but the scenario keeps the defaults of SimOptions.
    SimOptions o;
    o.scenario = std::move(json);
    return o;
}

// The state file's record of one token.
Json TokenState(const SimServer &sim, const std::string &token)
{
    // Reads the state anew on each call, so a test sees changes such as "revoked" or "retired" by
    // calling again. The record is returned as a copy because the parsed state ends with this
    // function.
    const Json state = sim.State();
    for (const Json &t : state["tokens"].array())
        if (t["token"].str() == token)
            return t;
    // A missing token is an error, not an empty record, so a check on its members cannot pass by
    // accident.
    throw std::runtime_error("token not in the state file: " + token);
}

// A compact JWT, signed with HMAC-SHA256 under the secret (or "none" without one).
std::string MakeJwt(const std::string &payload, const std::optional<std::string> &secret,
                    const std::string &alg = "HS256")
{
    // This text, encoded header, dot, encoded payload, is exactly what gets signed. "alg" is only
    // written into the header and does not choose how to sign: without a secret the header still
    // says HS256 unless the caller passes "none".
    std::string input = testutil::Base64Url(R"({"alg":")" + alg + R"(","typ":"JWT"})") + "." + testutil::Base64Url(payload);
    std::string signature;
    // Without a secret the signature stays empty, but its dot is still appended, so the token
    // keeps its three parts and is refused or accepted for its signature and not for its shape.
    if (secret) {
        unsigned char mac[32];
        if (mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256),
                            reinterpret_cast<const unsigned char *>(secret->data()), secret->size(),
                            reinterpret_cast<const unsigned char *>(input.data()), input.size(), mac) != 0)
            throw std::runtime_error("HMAC failed");
        // The length is given explicitly because the MAC is binary and may contain zero bytes,
        // which would otherwise end the string early.
        signature = testutil::Base64Url(std::string(reinterpret_cast<char *>(mac), sizeof mac));
    }
    return input + "." + signature;
}

// Follows one password grant from the reply through the state file to the endpoints that accept or
// refuse its tokens, then looks at how a user's identity is written in the reply.
TEST(SimAuth, PasswordGrantIssuesTokensTheServersKnow)
{
    // The client escapes quote, apostrophe, percent sign and backslash.
    SimServer sim(Scenario(R"({"users": {"alice": "q\"u'o%te\\", "bob": {"password": "pw", "identity": null},
                                         "carol": {"password": "pw", "identity": "CN=Carol/O=Test"}}})"));
    // The clock is read on both sides of the request. The token is issued somewhere between, so
    // its expiry must lie from before + 3600 to after + 3600, however slow the request is.
    const long before = static_cast<long>(time(nullptr));
    Reply r = PasswordGrant(sim, "alice", R"(q\"u\u0027o\u0025te\\)");
    const long after = static_cast<long>(time(nullptr));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.HasHeader("Content-Type: application/json"));
    Json j = r.json();
    const std::string access = j["access_token"].str(), refresh = j["refresh_token"].str();
    // The scenario fixes no token values, so only a minimum length and the difference between the
    // two can be checked.
    EXPECT_GE(access.size(), 32u);
    EXPECT_NE(access, refresh);
    EXPECT_EQ(j["token_type"].str(), "Bearer");
    // Alice's entry is a bare password string, and her identity is then her user name. Bob and
    // Carol use the object form, which sets it explicitly.
    EXPECT_EQ(j["identity"].str(), "alice");
    EXPECT_EQ(j["scope"].str(), "sigmountclient");
    EXPECT_EQ(j["state"].str(), "6f1c2a9e-0b1d-4c55-9a0e-3f1e2d4c5b6a");
    // "expires" is a Unix time, by default an hour ahead.
    EXPECT_GE(j["expires"].number(), before + 3600);
    EXPECT_LE(j["expires"].number(), after + 3600);
    // The client reads the grant reply as one flat object.
    for (const auto &[name, value] : j.members())
        EXPECT_FALSE(value.is_object() || value.is_array()) << name;

    // Both tokens are recorded, and the access token opens the servers.
    ASSERT_EQ(sim.State()["tokens"].array().size(), 2u);
    // Both records carry the same grant number, which ties the refresh token to its access token.
    // The null expiry means that the refresh token has no time limit unless one is set.
    Json a = TokenState(sim, access), rt = TokenState(sim, refresh);
    EXPECT_EQ(a["type"].str(), "access");
    EXPECT_EQ(a["user"].str(), "alice");
    EXPECT_EQ(a["via"].str(), "authorize/oauth");
    EXPECT_EQ(a["expires"].number(), j["expires"].number());
    EXPECT_EQ(rt["type"].str(), "refresh");
    EXPECT_EQ(rt["grant"].number(), a["grant"].number());
    EXPECT_TRUE(rt["expires"].is_null());
    EXPECT_EQ(Bearer(sim, "vavared/Authorize/verify", access).status, 200);
    EXPECT_EQ(Bearer(sim, "__sim/whoami", access).json()["user"].str(), "alice");
    // A refresh token is known to the server but is no credential for an endpoint.
    EXPECT_EQ(Bearer(sim, "__sim/whoami", refresh).status, 401);

    // A user without identity gets none in the reply; a "/" in one is sent as "\/".
    Json bob = PasswordGrant(sim, "bob", "pw").json();
    // A null identity leaves the member out of the reply; it is not sent as null or as an empty
    // string.
    EXPECT_FALSE(bob.has("identity"));
    Reply carol = PasswordGrant(sim, "carol", "pw");
    // The escape is visible only in the raw body, since parsing turns "\/" back into "/". The next
    // check confirms that the decoded value is unchanged.
    EXPECT_NE(carol.body.find(R"("identity": "CN=Carol\/O=Test")"), std::string::npos) << carol.body;
    EXPECT_EQ(carol.json()["identity"].str(), "CN=Carol/O=Test");
}

TEST(SimAuth, RefusedGrantRequestsGetTheErrorBodiesTheClientLooksFor)
{
    // "Secret" in the first row differs from this password only in case, so the comparison must be
    // exact. The content type row has valid credentials, so nothing but its header can cause the
    // refusal.
    SimServer sim(Scenario(R"({"users": {"alice": "secret"}})"));
    struct Case {
        const char *name;
        std::vector<std::string> headers;
        std::string body;
        std::string expected_body;
    } cases[] = {
        {"wrong password", {kJson}, PasswordBody("alice", "Secret"), kBadCredentials},
        {"unknown user", {kJson}, PasswordBody("mallory", "secret"), kBadCredentials},
        {"empty password", {kJson}, PasswordBody("alice", ""), kBadCredentials},
        {"other client", {kJson}, PasswordBody("alice", "secret", "SomeClient"),
         R"({"Success": false, "Error": "Unknown client_id"})"},
        {"no password", {kJson}, R"({ "username": "alice", "client_id": "OrvaltSigmountClient" })",
         R"({"Success": false, "Error": "Missing \"password\""})"},
        {"not JSON", {kJson}, "username=alice&password=secret",
         R"({"Success": false, "Error": "Request body must be a JSON object"})"},
        {"form content type", {"Content-Type: application/x-www-form-urlencoded"}, PasswordBody("alice", "secret"),
         R"({"Success": false, "Error": "Content-Type must be application\/json"})"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        Reply r = Call(sim, "POST", "vavared/authorize/oauth", tc.headers, tc.body);
        // Bad credentials in a grant request give 400 as well; 401 is kept for requests whose own
        // authorization fails.
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.reason, "Bad Request");
        EXPECT_EQ(r.body, tc.expected_body);
    }
    // None of the refusals above may have issued a token, not even one that never reached the
    // client.
    EXPECT_EQ(sim.State()["tokens"].array().size(), 0u);
    // The grant requests are POSTs, the token checks GETs.
    EXPECT_EQ(Call(sim, "GET", "vavared/authorize/oauth").status, 405);
    // The path exists but takes only GET, hence 405. The next line differs only in the small "a"
    // of "authorize" and gives 404, so paths are matched with case.
    EXPECT_EQ(Call(sim, "POST", "vavared/Authorize/verify", {kJson}, "{}").status, 405);
    EXPECT_EQ(Call(sim, "GET", "vavared/authorize/verify").status, 404);
}

TEST(SimAuth, RefreshRotatesOrKeepsTheRefreshToken)
{
    // The two settings are independent. In the third row the old refresh token is used up and none
    // comes back, so the client cannot renew a second time; in the fourth none comes back either,
    // but the old one goes on working.
    struct Case {
        const char *grants;
        bool rotated;       // the old refresh token is used up
        bool refresh_back;  // the reply carries a refresh token
    } cases[] = {
        {R"({})", true, true},
        {R"({"rotate_refresh": false})", false, true},
        {R"({"refresh_token": false})", true, false},
        {R"({"refresh_token": false, "rotate_refresh": false})", false, false},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.grants);
        // A new simulator for each row, since refreshing changes the tokens' state. The seeded
        // names AT-1 and RT-1 make it possible to tell an old token from a new one.
        SimServer sim(Scenario(std::string(R"({"grants": )") + tc.grants + R"(,
            "tokens": [{"user": "alice", "access_token": "AT-1", "refresh_token": "RT-1", "scope": "sigmountclient"}]})"));
        Reply r = Refresh(sim, "RT-1");
        ASSERT_EQ(r.status, 200) << r.body;
        Json j = r.json();
        const std::string access = j["access_token"].str();
        EXPECT_NE(access, "AT-1");
        EXPECT_EQ(j["identity"].str(), "alice");
        EXPECT_EQ(j["scope"].str(), "sigmountclient");
        EXPECT_FALSE(j.has("state"));
        ASSERT_EQ(j.has("refresh_token"), tc.refresh_back);
        if (tc.refresh_back) {
            // Compares two truths: with rotation the returned token must not be RT-1, without
            // rotation it must be RT-1 itself.
            EXPECT_EQ(j["refresh_token"].str() == "RT-1", !tc.rotated);
        }

        // The old access token stays valid until it expires; the new one works.
        EXPECT_EQ(Bearer(sim, "__sim/whoami", "AT-1").status, 200);
        EXPECT_EQ(Bearer(sim, "__sim/whoami", access).status, 200);

        // Presenting RT-1 a second time shows whether the first refresh used it up.
        Reply again = Refresh(sim, "RT-1");
        if (tc.rotated) {
            EXPECT_EQ(again.status, 400);
            EXPECT_EQ(again.error(), "Refresh token already used");
            // A used-up token stays on record, marked as retired, which is how the server can say
            // "already used" and not "not valid".
            EXPECT_TRUE(TokenState(sim, "RT-1")["retired"].boolean());
        } else {
            EXPECT_EQ(again.status, 200) << again.body;
        }
        // Without a returned token there is nothing to try, and without rotation it is RT-1, which
        // was just tried.
        if (tc.rotated && tc.refresh_back) {
            EXPECT_EQ(Refresh(sim, j["refresh_token"].str()).status, 200);
        }
        EXPECT_EQ(TokenState(sim, access)["via"].str(), "authorize/token");
        // Renewal continues the old grant: the new access token gets the grant number of the
        // seeded one.
        EXPECT_EQ(TokenState(sim, access)["grant"].number(), TokenState(sim, "AT-1")["grant"].number());
    }
}

TEST(SimAuth, RefreshTokensExpireAndUnknownOnesAreRefused)
{
    // A lifetime of -1 puts the expiry one second before the start, so no test has to wait for it.
    SimServer sim(Scenario(R"({"tokens": [
        {"user": "a", "refresh_token": "RT-PAST", "refresh_expires_in": -1},
        {"user": "b", "refresh_token": "RT-FAR", "refresh_expires_in": 86400},
        {"user": "c", "access_token": "AT-C"}]})"));
    EXPECT_EQ(Refresh(sim, "RT-PAST").error(), "Refresh token expired");
    EXPECT_EQ(Refresh(sim, "RT-UNKNOWN").error(), "Refresh token not valid");
    // An access token offered as a refresh token gets the same answer as an unknown one.
    EXPECT_EQ(Refresh(sim, "AT-C").error(), "Refresh token not valid");
    EXPECT_EQ(Refresh(sim, "RT-FAR").status, 200);
}

TEST(SimAuth, RevokedGrantIsRefusedEverywhere)
{
    // Revoking works on the whole grant: the access token is used to revoke itself, after which
    // its refresh token is refused too.
    SimServer sim(Scenario(R"({"users": {"alice": "pw"}})"));
    Json grant = PasswordGrant(sim, "alice", "pw").json();
    const std::string access = grant["access_token"].str(), refresh = grant["refresh_token"].str();

    Reply verify = Bearer(sim, "vavared/Authorize/verify", access);
    ASSERT_EQ(verify.status, 200) << verify.body;
    EXPECT_EQ(verify.json()["identity"].str(), "alice");

    // The token to revoke is the one in the Authorization header. That is why the second attempt
    // further down gets 401: by then the credential itself is no longer accepted.
    Reply revoke = Bearer(sim, "vavared/revoke/token", access);
    EXPECT_EQ(revoke.status, 200) << revoke.body;
    // The record must still exist, since TokenState throws on a missing token. Revoking marks a
    // token and does not delete it.
    EXPECT_TRUE(TokenState(sim, access)["revoked"].boolean());

    verify = Bearer(sim, "vavared/Authorize/verify", access);
    EXPECT_EQ(verify.status, 401);
    EXPECT_EQ(verify.reason, "Unauthorized");
    EXPECT_TRUE(verify.HasHeader(R"(WWW-Authenticate: Bearer error="invalid_token")"));
    EXPECT_EQ(verify.body, R"({"Success": false, "Error": "Access token revoked"})");
    EXPECT_EQ(Bearer(sim, "__sim/whoami", access).error(), "Access token revoked");
    EXPECT_EQ(Bearer(sim, "vavared/revoke/token", access).status, 401);
    // The refresh token was never named in the revocation; it falls with the grant it shares.
    EXPECT_EQ(Refresh(sim, refresh).error(), "Grant revoked");

    // Without a token, or with one the server never issued.
    Reply bare = Call(sim, "GET", "vavared/Authorize/verify");
    EXPECT_EQ(bare.status, 401);
    // With no credentials the challenge ends after "Bearer", without the error="invalid_token"
    // that a refused token gets.
    EXPECT_TRUE(bare.HasHeader("WWW-Authenticate: Bearer"));
    EXPECT_EQ(bare.error(), "Authorization required");
    EXPECT_EQ(Bearer(sim, "vavared/revoke/token", "nonsense").error(), "Access token not recognised");
}

TEST(SimAuth, JwtGrantSwitchedOffIsNotFound)
{
    SimServer sim(Scenario(R"({"users": {"alice": "pw"}})"));
    // The scenario has no "grants", so the JWT endpoint is off and the content of this token,
    // unsigned as it is, plays no part.
    Reply r = Call(sim, "POST", "vavared/authorize/jwt", {kJson}, JwtBody(MakeJwt(R"({"sub":"ci"})", std::nullopt)));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.reason, "Not Found");
    EXPECT_FALSE(r.json()["Success"].boolean());
    // The refused request is logged all the same. The logged path starts with a slash, which the
    // paths given to Call() leave out.
    EXPECT_EQ(sim.Requests().back().path, "/vavared/authorize/jwt");
}

TEST(SimAuth, JwtGrantChecksSignatureSubjectAndExpiry)
{
    // Setting a secret and a list of subjects turns on both checks. The null for "anon" accepts
    // that subject but gives it no identity.
    SimServer sim(Scenario(R"({"grants": {"jwt": {"hmac_secret": "s3cret",
                                          "subjects": {"ci": "ci@example.org", "anon": null}}}})"));
    const std::string secret = "s3cret";
    // "exp" is in Unix seconds: 4102444800 lies in the year 2100 and 1000000000 in 2001. The
    // "anon" row has none and is accepted, so the claim is optional. "abc.def" fails with two
    // parts, while the last row has three and fails on its payload.
    struct Case {
        const char *name;
        std::string jwt;
        int status;
        std::string error_or_identity;  // "" for a grant without identity
    } cases[] = {
        {"signed, known subject", MakeJwt(R"({"sub":"ci","exp":4102444800})", secret), 200, "ci@example.org"},
        {"subject without identity", MakeJwt(R"({"sub":"anon"})", secret), 200, ""},
        {"other secret", MakeJwt(R"({"sub":"ci"})", std::string("guess")), 400, "JWT signature not valid"},
        {"unsigned", MakeJwt(R"({"sub":"ci"})", std::nullopt, "none"), 400, "JWT signature not valid"},
        {"unknown subject", MakeJwt(R"({"sub":"eve"})", secret), 400, "JWT subject not accepted"},
        {"no subject", MakeJwt(R"({"iss":"x"})", secret), 400, "JWT subject not accepted"},
        {"expired", MakeJwt(R"({"sub":"ci","exp":1000000000})", secret), 400, "JWT expired"},
        {"not a JWT", "abc.def", 400, "JWT not valid"},
        {"payload not JSON", testutil::Base64Url("{}") + "." + testutil::Base64Url("sub=ci") + ".", 400, "JWT not valid"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        Reply r = Call(sim, "POST", "vavared/authorize/jwt", {kJson}, JwtBody(tc.jwt));
        ASSERT_EQ(r.status, tc.status) << r.body;
        // The last column has two meanings: the error text for a refusal, the identity for a
        // grant. A refusal ends here because its reply has no token to look at.
        if (tc.status != 200) {
            EXPECT_EQ(r.error(), tc.error_or_identity);
            continue;
        }
        Json j = r.json();
        // An identity must be present exactly when the row names one, so the "anon" row also
        // proves that the member is left out.
        EXPECT_EQ(j.has("identity"), !tc.error_or_identity.empty());
        if (!tc.error_or_identity.empty()) {
            EXPECT_EQ(j["identity"].str(), tc.error_or_identity);
        }
        EXPECT_EQ(j["state"].str(), "6f1c2a9e-0b1d-4c55-9a0e-3f1e2d4c5b6a");
        EXPECT_EQ(TokenState(sim, j["access_token"].str())["via"].str(), "authorize/jwt");
        EXPECT_EQ(Bearer(sim, "vavared/Authorize/verify", j["access_token"].str()).status, 200);
    }

    // Switched on without checks: any token with a subject, which is the identity.
    SimServer open(Scenario(R"({"grants": {"jwt": true}})"));
    // Without a secret or a subject list, the unsigned token passes and "eve", refused above as
    // unknown, is accepted.
    Reply r = Call(open, "POST", "vavared/authorize/jwt", {kJson}, JwtBody(MakeJwt(R"({"sub":"eve"})", std::nullopt)));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["identity"].str(), "eve");
}

TEST(SimAuth, SigningServerEndpointsCheckTokensAndApiKeys)
{
    // Covers the ways a seeded token can be given: a relative lifetime, an absolute time, none at
    // all, or revoked from the start.
    SimServer sim(Scenario(R"({
        "tokens": [
            {"user": "valid", "access_token": "AT-VALID", "expires_in": 3600, "refresh_token": "RT-VALID"},
            {"user": "never", "access_token": "AT-NEVER"},
            {"user": "past", "access_token": "AT-PAST", "expires_in": -1},
            {"user": "abs", "access_token": "AT-ABS-PAST", "expires": 1000000000},
            {"user": "revoked", "access_token": "AT-REVOKED", "revoked": true}],
        "api_keys": {"KEY-1": "keyuser"}})"));
    // The user names equal the states of their tokens, so the last column shows at once which
    // record the server matched.
    struct Case {
        const char *name;
        std::vector<std::string> headers;
        int status;
        std::string user_or_error;
    } cases[] = {
        {"valid token", {"Authorization: Bearer AT-VALID"}, 200, "valid"},
        {"scheme in lower case", {"Authorization: bearer AT-VALID"}, 200, "valid"},
        {"token without expiry", {"Authorization: Bearer AT-NEVER"}, 200, "never"},
        {"expired token", {"Authorization: Bearer AT-PAST"}, 401, "Access token expired"},
        {"expired at a given time", {"Authorization: Bearer AT-ABS-PAST"}, 401, "Access token expired"},
        {"revoked token", {"Authorization: Bearer AT-REVOKED"}, 401, "Access token revoked"},
        {"unknown token", {"Authorization: Bearer AT-OTHER"}, 401, "Access token not recognised"},
        {"refresh token", {"Authorization: Bearer RT-VALID"}, 401, "Access token not recognised"},
        {"no credentials", {}, 401, "Authorization required"},
        {"basic authorisation", {"Authorization: Basic dTpw"}, 401, "Authorization must be a bearer token"},
        {"API key", {"qrel-api-key: KEY-1"}, 200, "keyuser"},
        {"unknown API key", {"qrel-api-key: KEY-2"}, 401, "API key not recognised"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        Reply r = Call(sim, "GET", "__sim/whoami", tc.headers);
        ASSERT_EQ(r.status, tc.status) << r.body;
        if (tc.status == 200) {
            EXPECT_EQ(r.json()["user"].str(), tc.user_or_error);
            // The expected "via" follows from the header's name: one that starts with "qrel" is an
            // API key. Taking the first header is fine here because the row without headers
            // expects 401 and goes to the other branch.
            EXPECT_EQ(r.json()["via"].str(), tc.headers[0].rfind("qrel", 0) == 0 ? "api-key" : "bearer");
        } else {
            EXPECT_EQ(r.error(), tc.user_or_error);
            // Searches for the start of the challenge only, not with HasHeader, since some of
            // these refusals add an error after "Bearer" and others do not.
            EXPECT_NE(r.head.find("WWW-Authenticate: Bearer"), std::string::npos);
        }
    }
    // The servers' own discovery stays open, whatever the request carries.
    EXPECT_EQ(Bearer(sim, "dezeve/api/ishsm", "AT-PAST").status, 200);
    EXPECT_EQ(Call(sim, "GET", "dezeve/api/ishsm").status, 200);
    // Seeded tokens are in the state from the start.
    EXPECT_EQ(sim.State()["tokens"].array().size(), 6u);
}

TEST(SimAuth, IssuedAccessTokensTakeTheChosenLifetimesInOrder)
{
    // Already expired, then absent (never expires), then an hour.
    SimServer sim(Scenario(R"({"users": {"alice": "pw"}, "grants": {"access_expires_in": [-120, null, 3600]}})"));
    // Each issued access token takes the next entry, whether it comes from a password grant or a
    // refresh: first -120, second null, third 3600. The fourth finds the list used up and gets the
    // last entry again.
    const long now = static_cast<long>(time(nullptr));
    Json first = PasswordGrant(sim, "alice", "pw").json();
    // The expiry is 120 seconds before the moment of issue, which leaves room for the time that
    // passes between reading the clock and the grant.
    EXPECT_LT(first["expires"].number(), now);
    EXPECT_EQ(Bearer(sim, "__sim/whoami", first["access_token"].str()).error(), "Access token expired");
    EXPECT_EQ(Bearer(sim, "vavared/Authorize/verify", first["access_token"].str()).status, 401);

    // Renewal works with the expired access token's refresh token.
    Json second = Refresh(sim, first["refresh_token"].str()).json();
    // "Never expires" is a missing member in the replies, but a null in the state file.
    EXPECT_FALSE(second.has("expires"));
    EXPECT_EQ(Bearer(sim, "__sim/whoami", second["access_token"].str()).status, 200);
    Reply verify = Bearer(sim, "vavared/Authorize/verify", second["access_token"].str());
    EXPECT_FALSE(verify.json().has("expires"));
    EXPECT_TRUE(TokenState(sim, second["access_token"].str())["expires"].is_null());

    Json third = Refresh(sim, second["refresh_token"].str()).json();
    // The clock was read before all the grants, so only this lower bound is certain.
    EXPECT_GE(third["expires"].number(), now + 3600);
    Json fourth = PasswordGrant(sim, "alice", "pw").json();
    EXPECT_GE(fourth["expires"].number(), now + 3600);
}

TEST(SimAuth, ScriptsStillOverrideTheAuthenticationServer)
{
    // A fixed grant reply whose token the scenario seeds, so it is valid.
    SimServer sim(Scenario(R"({"users": {"alice": "pw"},
        "tokens": [{"user": "alice", "access_token": "AT-FIXED"}],
        "scripts": {"/vavared/authorize/oauth": [
            {"status": 200, "json": {"access_token": "AT-FIXED", "expires": 0}}, "pass"]}})"));
    // The first script entry answers in place of the server; "pass" then lets the next request
    // through to it.
    Json fixed = PasswordGrant(sim, "alice", "pw").json();
    EXPECT_EQ(fixed["access_token"].str(), "AT-FIXED");
    EXPECT_EQ(fixed["expires"].number(), 0);
    // The scripted "expires": 0 exists only in the reply. The server goes by the seeded record,
    // which has no expiry, so the token is accepted.
    EXPECT_EQ(Bearer(sim, "__sim/whoami", "AT-FIXED").status, 200);
    // This request reaches the real grant code, which issues a token of its own.
    EXPECT_NE(PasswordGrant(sim, "alice", "pw").json()["access_token"].str(), "AT-FIXED");
}

TEST(SimAuth, BadAuthenticationScenariosStopTheSimulator)
{
    // "expected" is a fragment of the simulator's message, long enough to show that the intended
    // check refused the scenario and not some other one.
    struct Case {
        const char *scenario;
        const char *expected;
    } cases[] = {
        {R"({"users": ["alice"]})", "users must be"},
        {R"({"users": {"alice": {"pass": "x"}}})", "unknown members"},
        {R"({"grants": {"rotate": true}})", "unknown members"},
        {R"({"grants": {"access_expires_in": "1h"}})", "seconds"},
        {R"({"grants": {"access_expires_in": []}})", "seconds"},
        {R"({"grants": {"jwt": {"secret": "x"}}})", "unknown members"},
        {R"({"tokens": [{"user": "a"}]})", "an access_token, a refresh_token or both"},
        {R"({"tokens": [{"user": "a", "access_token": "X", "expires": 1, "expires_in": 1}]})", "not both"},
        {R"({"tokens": [{"user": "a", "access_token": "X"}, {"user": "b", "refresh_token": "X"}]})", "given twice"},
        {R"({"api_keys": ["k"]})", "api_keys must be"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.scenario);
        try {
            // The simulator reads its scenario at start, so a bad one shows as an exception from
            // this constructor.
            SimServer sim(Scenario(tc.scenario));
            // Reached only if the scenario was accepted. The macro records the failure without
            // throwing, so the remaining rows still run.
            ADD_FAILURE() << "the simulator started";
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string(e.what()).find(tc.expected), std::string::npos) << e.what();
            // The message also has to name exit status 2, so a simulator that ended in another way
            // does not pass for one that refused its scenario.
            EXPECT_NE(std::string(e.what()).find("status 2"), std::string::npos) << e.what();
        }
    }
}

}  // namespace sim_auth_test
