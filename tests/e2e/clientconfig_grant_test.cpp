// The grant commands of clientconfig against the simulator's authentication
// server: getgrant, setgrant, checkgrant and revokegrant with their exit
// statuses, answers piped to prompts and questions, API keys, and where the
// password and the tokens end up (the user's 0600 file, nowhere else).
#include "configenv.h"
#include "netpeers.h"
#include "program.h"
#include "sim_client.h"
#include "sim_fixture.h"
#include "testjson.h"
#include "testutil.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

ORVALT_ISOLATE_CONFIG("pkcs11", "scd");

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using testutil::ConfigValues;
using testutil::Json;
using testutil::ProgramOptions;
using testutil::ProgramResult;
using testutil::RequestsTo;
using testutil::SimOptions;
using testutil::SimServer;
using testutil::SimTokens;

using testutil::kClientConfig;
const std::string kPassword = "wonder/land";
const char *const kUsers = R"("users": {"alice": "wonder/land"})";

// A token of n characters in the simulator's alphabet.
std::string LongToken(char first, size_t n)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string t(1, first);
    for (size_t i = 1; i < n; ++i)
        t += alphabet[(i * 31 + 7) % 64];
    return t;
}

std::string In(int64_t seconds)
{
    return std::to_string(static_cast<int64_t>(time(nullptr)) + seconds);
}

constexpr int64_t kDay = 86400;

class GrantTest : public ::testing::Test {
protected:
    // A configuration in a directory of its own, pointing at a simulator
    // that plays the scenario's members.
    void Start(const std::string &members, const ConfigValues &values = {}, const std::string &instance = "pkcs11")
    {
        instance_ = instance;
        sim_.reset();
        config_.reset();  // its environment goes first, so the new one stays in force
        config_ = std::make_unique<testutil::IsolatedConfig>(std::vector<std::string>{"pkcs11", "scd"});
        SimOptions o;
        o.scenario = "{" + members + "}";
        sim_ = std::make_unique<SimServer>(o);
        ConfigValues all = testutil::SimServerValues(*sim_);
        all.insert(all.end(), values.begin(), values.end());
        testutil::SetUserValues(instance_, all);
    }

    // Runs a command; input goes to its standard input. Questions are
    // answered only when asked for (forced interactive).
    ProgramResult Run(std::vector<std::string> args, const std::string &input = "", bool answers = false,
                      std::vector<std::string> env = {})
    {
        ProgramOptions o;
        o.env = {"COLUMNS=200", "NO_COLOR", "NO_ANSI",
                 answers ? "LRX_CONFIG_FORCE_INTERACTIVE=1" : "LRX_CONFIG_FORCE_INTERACTIVE"};
        o.env.insert(o.env.end(), env.begin(), env.end());
        o.input = input;
        args.insert(args.begin(), instance_ == "scd" ? "--gpg" : "--p11");
        args.insert(args.begin(), kClientConfig);
        last_ = testutil::RunProgram(args, o);
        return last_;
    }

    std::string Stored(const std::string &name) const
    {
        return testutil::UserValue(instance_, name).value_or("<absent>");
    }
    size_t Sent(const std::string &path) const { return RequestsTo(*sim_, path).size(); }
    std::string Describe() const { return "status " + std::to_string(last_.status) + "\n" + last_.out + last_.err; }

    std::unique_ptr<testutil::IsolatedConfig> config_;
    std::unique_ptr<SimServer> sim_;
    std::string instance_ = "pkcs11";
    ProgramResult last_;
};

// ---------------------------------------------------------------------------
// getgrant

TEST_F(GrantTest, GetGrantWithCredentialsRefreshAndForce)
{
    Start(kUsers);
    ProgramResult r = Run({"getgrant", "--username", "alice", "--password", kPassword});
    ASSERT_EQ(r.status, 0) << Describe();
    EXPECT_THAT(r.out, HasSubstr("INFO: Valid grant and refresh token available. Grant expires "));
    EXPECT_THAT(r.out, HasSubstr("SUCCESS: New grant obtained.\n"));
    EXPECT_EQ(Stored("Access Token"), SimTokens(*sim_, "access").back());
    EXPECT_EQ(Stored("Refresh Token"), SimTokens(*sim_, "refresh").back());

    // A stored refresh token wins over the credentials given, with a warning.
    r = Run({"getgrant", "--username", "alice", "--password", "ignored"});
    ASSERT_EQ(r.status, 0) << Describe();
    EXPECT_EQ(r.out.rfind("WARNING: The existing grant will be refreshed using the existing refresh token.", 0), 0u)
        << r.out;
    EXPECT_THAT(r.out, HasSubstr("SUCCESS: Grant refreshed.\n"));
    EXPECT_EQ(Sent("/vavared/authorize/token"), 1u);
    EXPECT_EQ(Sent("/vavared/authorize/oauth"), 1u);

    // --force: the grant held is revoked first, then a new one requested.
    r = Run({"getgrant", "--force", "--username", "alice", "--password", kPassword});
    ASSERT_EQ(r.status, 0) << Describe();
    EXPECT_THAT(r.out, HasSubstr("INFO: Revoked existing grant.\n"));
    EXPECT_EQ(Sent("/vavared/revoke/token"), 1u);
    EXPECT_EQ(Sent("/vavared/authorize/oauth"), 2u);

    // Wrong credentials given as options: one attempt, no question.
    r = Run({"getgrant", "--force", "--username", "alice", "--password", "wrong"}, "y\n", true);
    EXPECT_EQ(r.status, 255) << Describe();
    EXPECT_THAT(r.out, HasSubstr("ERROR: Failed to obtain grant; Invalid credentials\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("Retry?")));
    EXPECT_EQ(Sent("/vavared/authorize/oauth"), 3u);
}

TEST_F(GrantTest, GetGrantWithAJwtFile)
{
    testutil::TempDir dir;
    const std::string jwt = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJjaS1ib3QifQ.c2ln";
    testutil::WriteFile(dir.file("grant.jwt"), "\n  " + jwt + " \n");
    testutil::WriteFile(dir.file("empty.jwt"), "");

    Start(R"("grants": {"jwt": true})");
    ProgramResult r = Run({"getgrant", "--jwtfile", dir.file("grant.jwt")});
    ASSERT_EQ(r.status, 0) << Describe();
    EXPECT_THAT(r.out, HasSubstr("SUCCESS: New grant obtained.\n"));
    auto sent = RequestsTo(*sim_, "/vavared/authorize/jwt");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Json::Parse(sent[0].body)["jwt"].str(), jwt);  // trimmed
    // With a refresh token held the JWT file is not used, and no warning.
    r = Run({"getgrant", "--jwtfile", dir.file("grant.jwt")});
    ASSERT_EQ(r.status, 0) << Describe();
    EXPECT_THAT(r.out, Not(HasSubstr("WARNING")));
    EXPECT_THAT(r.out, HasSubstr("SUCCESS: Grant refreshed.\n"));

    // Files that give no JWT.
    r = Run({"getgrant", "--force", "--jwtfile", dir.file("missing.jwt")});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "ERROR: Could not read file: " + dir.file("missing.jwt") + ". [2]\n");
    r = Run({"getgrant", "--force", "--jwtfile", dir.file("empty.jwt")});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "ERROR: Could not read file: " + dir.file("empty.jwt") + ". [0]\n");

    // A server without the JWT grant: the error without the library's
    // text, and the warning.
    Start("");
    r = Run({"getgrant", "--jwtfile", dir.file("grant.jwt")});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out,
              "ERROR: Failed to obtain a new grant using the provided JWT.\n"
              "WARNING: Obtaining a grant using a JWT is NOT supported by the installed version of Quillet\n");
}

TEST_F(GrantTest, GetGrantReadsPipedAnswers)
{
    Start(kUsers);
    // Both credentials from standard input, one line each.
    ProgramResult r = Run({"getgrant"}, "alice\n" + kPassword + "\n");
    ASSERT_EQ(r.status, 0) << Describe();
    EXPECT_EQ(r.out.rfind("Enter your username: \nEnter your password: \n", 0), 0u) << r.out;

    // The user name given: only the password is asked for.
    r = Run({"getgrant", "--force", "--username", "alice"}, kPassword + "\n");
    ASSERT_EQ(r.status, 0) << Describe();
    EXPECT_THAT(r.out, Not(HasSubstr("Enter your username")));
    EXPECT_THAT(r.out, HasSubstr("Enter your password: \n"));

    // Answers to questions come from the same input, in order: a failed
    // attempt, yes to "Retry?", then both asked again.
    r = Run({"getgrant", "--force"}, "alice\nwrong\ny\nalice\n" + kPassword + "\n", true);
    ASSERT_EQ(r.status, 0) << Describe();
    EXPECT_THAT(r.out, HasSubstr("ERROR: Failed to obtain grant; Invalid credentials\nRetry? (y/N) y\n"
                                 "Enter your username: \nEnter your password: \n"));
    EXPECT_THAT(r.out, HasSubstr("SUCCESS: New grant obtained.\n"));

    // Without a console the question is declined: one attempt only.
    r = Run({"getgrant", "--force"}, "alice\nwrong\ny\nalice\n" + kPassword + "\n");
    EXPECT_EQ(r.status, 255) << Describe();
    EXPECT_THAT(r.out, Not(HasSubstr("Retry?")));

    // Nothing to read: no credentials.
    r = Run({"getgrant", "--force"}, "\n");
    EXPECT_EQ(r.status, 255) << Describe();
    EXPECT_THAT(r.out, HasSubstr("ERROR: Both a username and a password must be specified.\n"));
    r = Run({"getgrant", "--force", "--username", "alice"});
    EXPECT_EQ(r.status, 255) << Describe();
    EXPECT_THAT(r.out, HasSubstr("ERROR: Both a username and a password must be specified.\n"));
}

TEST_F(GrantTest, ProxyAndUrlOptionsRunTheirCommandsFirst)
{
    Start(kUsers);
    const std::string auth = "localhost:" + std::to_string(sim_->port());
    ProgramResult r = Run({"getgrant", "--proxymode", "disable", "--authurl", auth, "--username", "alice",
                           "--password", kPassword});
    ASSERT_EQ(r.status, 0) << Describe();
    EXPECT_EQ(r.out.rfind("INFO: Proxy mode: disabled\nSUCCESS: Proxy configuration saved.\n", 0), 0u) << r.out;
    EXPECT_THAT(r.out, HasSubstr("INFO: Authentication URL: https://" + auth + "/vavared/\nSUCCESS: URLs saved.\n"));
    EXPECT_THAT(r.out, HasSubstr("SUCCESS: New grant obtained.\n"));
    EXPECT_EQ(Stored("Proxy Mode"), "disabled");
    EXPECT_EQ(Stored("Auth Server Url"), "https://" + auth + "/vavared/");

    // A server of another authority: getgrant's --force does not answer the
    // trust question, so nothing is added and the grant cannot be had.
    testutil::TempDir pkiDir;
    testutil::TestPki pki(pkiDir.path());
    ASSERT_TRUE(pki.ok);
    SimOptions o;
    o.scenario = "{" + std::string(kUsers) + "}";
    o.cert_file = pki.leaf_cert;
    o.key_file = pki.leaf_key;
    o.chain_file = pki.inter_cert;
    SimServer other(o);
    const std::string store = testutil::ReadFile(sim_->ca_path());
    r = Run({"getgrant", "--force", "--authurl", "localhost:" + std::to_string(other.port()), "--username", "alice",
             "--password", kPassword});
    EXPECT_EQ(r.status, 255) << Describe();
    EXPECT_THAT(r.out, HasSubstr("NOTICE: Nothing was changed: the question needs an interactive console.\n"));
    EXPECT_THAT(r.out, HasSubstr("ERROR: Failed to obtain grant.\n"));
    EXPECT_EQ(testutil::ReadFile(sim_->ca_path()), store);
    EXPECT_TRUE(other.Requests().size() == 1u && other.Requests()[0].path == "/vavared/") << other.Requests().size();

    // Under the GnuPG driver a new grant is followed by the offer to
    // synchronise: declined, the grant stands; accepted, sync runs with
    // getgrant's options (no daemon directory: the daemon is not found here).
    Start(kUsers, {}, "scd");
    testutil::TempDir gpgHome;
    for (const char *answer : {"n\n", "y\n"}) {
        r = Run({"getgrant", "--username", "alice", "--password", kPassword}, answer, true,
                {"GNUPGHOME=" + gpgHome.path()});
        EXPECT_THAT(r.out, HasSubstr("Would you like to synchronize the GPG keychain with the Orvalt Sigmount Protect "
                                     "server now? (Y/n)"));
        EXPECT_THAT(r.out, HasSubstr(answer[0] == 'n' ? "SUCCESS: New grant obtained.\n" : "SUCCESS: Grant refreshed.\n"));
        if (answer[0] == 'n') {
            EXPECT_EQ(r.status, 0) << Describe();
            EXPECT_THAT(r.out, Not(HasSubstr("orvaltscd")));
        } else {
            EXPECT_EQ(r.status, 1) << Describe();
            EXPECT_THAT(r.out, HasSubstr("ERROR: Could not locate the orvaltscd executable\n"));
        }
    }
}

// ---------------------------------------------------------------------------
// setgrant

TEST_F(GrantTest, SetGrantStoresTokensAndKeepsTheGrantItAlreadyHolds)
{
    const std::string token = LongToken('A', 2000), other = LongToken('B', 64), refresh = LongToken('R', 1500);
    Start(std::string(kUsers) + R"(, "tokens": [{"user": "alice", "access_token": ")" + token +
              R"("}, {"user": "alice", "access_token": ")" + other + R"(", "refresh_token": ")" + refresh + R"("}])",
          {{"Access Expires", In(10 * kDay)}});
    // The token typed at the prompt, no refresh token.
    ProgramResult r = Run({"setgrant"}, token + "\n\n");
    ASSERT_EQ(r.status, 0) << Describe();
    EXPECT_EQ(r.out.rfind("Please enter the authentication token: \nEnter the refresh token: \n", 0), 0u) << r.out;
    EXPECT_THAT(r.out, HasSubstr("SUCCESS: Grant has been set.\n"));
    EXPECT_EQ(Stored("Access Token"), token);
    EXPECT_EQ(Stored("Refresh Token"), "<absent>");
    auto verify = RequestsTo(*sim_, "/vavared/Authorize/verify");
    ASSERT_EQ(verify.size(), 1u);
    EXPECT_EQ(verify[0].Header("Authorization").value_or(""), "Bearer " + token);

    // Provisioning run again with the same token keeps the grant.
    r = Run({"setgrant", "--force", "--token", token});
    ASSERT_EQ(r.status, 0) << Describe();
    EXPECT_EQ(Sent("/vavared/revoke/token"), 0u);
    EXPECT_EQ(Stored("Access Token"), token);

    // Another token: the one held is revoked first. The revocation drops
    // the stored expiry, so without a refresh token the new grant cannot be
    // judged valid.
    r = Run({"setgrant", "--force", "--token", other});
    EXPECT_EQ(r.status, 255) << Describe();
    EXPECT_THAT(r.out, HasSubstr("INFO: Revoked existing grant.\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("Grant has been set.")));
    EXPECT_EQ(Sent("/vavared/revoke/token"), 1u);
    EXPECT_EQ(Stored("Access Token"), other);

    // With its refresh token the grant is renewed and set.
    r = Run({"setgrant", "--force", "--token", other, "--refresh", refresh});
    ASSERT_EQ(r.status, 0) << Describe();
    auto renewals = RequestsTo(*sim_, "/vavared/authorize/token");
    ASSERT_EQ(renewals.size(), 1u);
    EXPECT_EQ(Json::Parse(renewals[0].body)["refresh_token"].str(), refresh);
    EXPECT_EQ(Stored("Access Token"), SimTokens(*sim_, "access").back());
}

TEST_F(GrantTest, SetGrantAsksAgainForAMissingToken)
{
    Start(kUsers, {{"Access Expires", In(kDay)}});
    ProgramResult r = Run({"setgrant"}, "\ny\n\n");
    EXPECT_EQ(r.status, 255) << Describe();
    // Nothing typed: required; yes to "Retry?"; nothing again; declined at
    // the end of input.
    EXPECT_THAT(r.out, HasSubstr("ERROR: An authentication token is required.\n"));
    r = Run({"setgrant"}, "\ny\n\n", true);
    EXPECT_EQ(r.status, 255) << Describe();
    EXPECT_EQ(r.out,
              "Please enter the authentication token: \nERROR: An authentication token is required.\n"
              "Retry? (y/N) y\n"
              "Please enter the authentication token: \nERROR: An authentication token is required.\n"
              "Retry? (y/N) \n");
    EXPECT_EQ(Stored("Access Token"), "<absent>");
}

TEST_F(GrantTest, ApiKeysAreSetNotRevoked)
{
    testutil::TempDir dir;
    testutil::WriteFile(dir.file("grant.jwt"), "a.b.c");
    Start(R"("api_keys": {"QREL-KEY-1": "alice", "QREL-KEY-2": "alice"})",
          {{"API Key", "QREL-KEY-1"}, {"Refresh Token", "RT-LEFT-OVER"}});
    // getgrant works as setgrant: it asks for the key, stores it and
    // drops the refresh token.
    ProgramResult r = Run({"getgrant", "--force"}, "QREL-KEY-2\n");
    ASSERT_EQ(r.status, 0) << Describe();
    EXPECT_EQ(r.out, "Please enter the Cloud API key: \nINFO: API key found.\nSUCCESS: Grant has been set.\n");
    EXPECT_EQ(Stored("API Key"), "QREL-KEY-2");
    EXPECT_EQ(Stored("Refresh Token"), "<absent>");
    EXPECT_TRUE(sim_->Requests().empty());  // nothing revoked, nothing verified

    r = Run({"getgrant", "--jwtfile", dir.file("grant.jwt")});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");

    r = Run({"checkgrant"});
    EXPECT_EQ(r.status, 0) << Describe();
    EXPECT_THAT(r.out, HasSubstr("INFO: API key found.\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("No Authentication Url")));

    // Revocation is refused; the clean-up still runs.
    r = Run({"revokegrant", "--force", "--clear"});
    EXPECT_EQ(r.status, 255) << Describe();
    EXPECT_EQ(r.out, "ERROR: Revocation is not supported for API keys.\nINFO: Configuration was removed\n");
    EXPECT_NE(access(config_->UserFile("pkcs11").c_str(), F_OK), 0);
}

// ---------------------------------------------------------------------------
// checkgrant

TEST_F(GrantTest, CheckGrantStatuses)
{
    struct Case {
        const char *name;
        ConfigValues values;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> shown;
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {"valid", {{"Access Token", "AT-OK"}, {"Refresh Token", "RT-OK"}, {"Access Expires", In(10 * kDay)}},
         {}, 0,
         {"INFO: Authentication Url: https://localhost:", "INFO: HSM Url:            https://localhost:",
          "INFO: Valid grant and refresh token found. Grant expires ", ", 10 days from now.\n\n",
          "SUCCESS: Grant is valid.\n"},
         {"ERROR"}},
        {"expiring", {{"Access Token", "AT-OK"}, {"Access Expires", In(10 * kDay)}}, {"--days", "30"}, 1,
         {"INFO: Valid grant found. Grant cannot be refreshed. Grant expires ",
          "ERROR: Grant expires in less than 30 days\n"},
         {"SUCCESS"}},
        {"today", {{"Access Token", "AT-OK"}, {"Access Expires", In(3600)}}, {}, 0,
         {", less than a day from now.\n", "SUCCESS: Grant is valid.\n"}, {}},
        // Expired: verifying renews it when it can, and the check reports
        // the renewed grant; without a refresh token the grant is refused.
        {"expired", {{"Access Token", "AT-OK"}, {"Refresh Token", "RT-OK"}, {"Access Expires", In(-3 * kDay)}},
         {}, 0, {", less than a day from now.\n", "SUCCESS: Grant is valid.\n"}, {"expired", "ERROR"}},
        {"expired for good", {{"Access Token", "AT-OK"}, {"Access Expires", In(-3 * kDay)}}, {}, 1,
         {"ERROR: Configured grant is not known to the configured authentication server.\n",
          "The grant expired and no refresh token is available\n"},
         {"SUCCESS"}},
        {"no expiry", {{"Access Token", "AT-OK"}}, {}, 1,
         {"INFO: Valid grant found. Grant cannot be refreshed.\n\n"}, {"ERROR", "SUCCESS"}},
        {"none", {}, {}, 1, {"ERROR: No grant found.\n"}, {"Would you like"}},
        {"unknown", {{"Access Token", "AT-REVOKED"}, {"Access Expires", In(kDay)}}, {}, 1,
         {"ERROR: Configured grant is not known to the configured authentication server.\n   "}, {"SUCCESS"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Start(R"("tokens": [{"user": "alice", "access_token": "AT-OK", "refresh_token": "RT-OK"},
                            {"user": "alice", "access_token": "AT-REVOKED", "revoked": true}])",
              c.values);
        std::vector<std::string> args = {"checkgrant"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProgramResult r = Run(args);
        EXPECT_EQ(r.status, c.status) << Describe();
        for (const std::string &part : c.shown)
            EXPECT_THAT(r.out, HasSubstr(part)) << part << "\n" << r.out;
        for (const std::string &part : c.absent)
            EXPECT_THAT(r.out, Not(HasSubstr(part))) << part << "\n" << r.out;
    }
}

TEST_F(GrantTest, CheckGrantOffersToGetAGrant)
{
    Start(kUsers);
    ProgramResult r = Run({"checkgrant"}, "y\nalice\n" + kPassword + "\n", true);
    EXPECT_EQ(r.status, 0) << Describe();
    EXPECT_THAT(r.out, HasSubstr("ERROR: No grant found.\nWould you like to get a grant now? (Y/n) Y\n"
                                 "Enter your username: \nEnter your password: \n"));
    EXPECT_THAT(r.out, HasSubstr("SUCCESS: New grant obtained.\n"));
    // Declined: the grant stays missing.
    Start(kUsers);
    r = Run({"checkgrant"}, "n\n", true);
    EXPECT_EQ(r.status, 1) << Describe();
}

// ---------------------------------------------------------------------------
// revokegrant

TEST_F(GrantTest, RevokeGrantConfirmationForceAndClear)
{
    const ConfigValues grant = {{"Access Token", "AT-1"}, {"Refresh Token", "RT-1"}, {"Access Expires", In(5 * kDay)}};
    const std::string tokens =
        R"("tokens": [{"user": "alice", "access_token": "AT-1", "refresh_token": "RT-1"}])";
    Start(tokens, grant);
    // Without a console nothing confirms: refused.
    ProgramResult r = Run({"revokegrant"});
    EXPECT_EQ(r.status, 255) << Describe();
    EXPECT_THAT(r.out, HasSubstr(", 5 days from now.\n"));
    EXPECT_THAT(r.out, HasSubstr("ERROR: Grant can not be revoked without confirmation\n"));
    EXPECT_EQ(Sent("/vavared/revoke/token"), 0u);
    // Declined, then confirmed.
    r = Run({"revokegrant"}, "n\n", true);
    EXPECT_EQ(r.status, 255) << Describe();
    EXPECT_EQ(Sent("/vavared/revoke/token"), 0u);
    r = Run({"revokegrant"}, "y\n", true);
    EXPECT_EQ(r.status, 0) << Describe();
    EXPECT_THAT(r.out, HasSubstr("Are you sure you wish to revoke this grant? (y/N) y\nSUCCESS: Grant revoked.\n"));
    EXPECT_EQ(Sent("/vavared/revoke/token"), 1u);
    EXPECT_EQ(Stored("Access Token"), "<absent>");
    EXPECT_EQ(Stored("Refresh Token"), "<absent>");
    // Nothing left to revoke.
    r = Run({"revokegrant", "--force"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "ERROR: No access token to revoke configured.\n");

    // --force --clear: revoked without a question, the file removed.
    Start(tokens, grant);
    r = Run({"revokegrant", "--force", "--clear"});
    EXPECT_EQ(r.status, 0) << Describe();
    EXPECT_EQ(r.out, "INFO: Configuration was removed\nSUCCESS: Grant revoked.\n");
    EXPECT_NE(access(config_->UserFile("pkcs11").c_str(), F_OK), 0);
}

// ---------------------------------------------------------------------------
// Secrets

std::vector<std::string> FilesIn(const std::string &dir)
{
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.' || strncmp(e->d_name, ".orvalt", 7) == 0)
                out.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    return out;
}

TEST_F(GrantTest, PasswordAndTokensOnlyInTheUserFile)
{
    const std::string password = "s3cret-Pa55-" + LongToken('P', 12);
    const std::string token = LongToken('T', 300), refresh = LongToken('U', 300);
    Start(R"("users": {"alice": ")" + password + R"("}, "tokens": [{"user": "alice", "access_token": ")" + token +
          R"(", "refresh_token": ")" + refresh + R"("}])");
    testutil::TempDir traces;
    const std::vector<std::string> trace = {"DADARATRACEFILE=" + traces.file("trace")};
    ProgramResult r = Run({"getgrant", "--username", "alice"}, password + "\n", false, trace);
    ASSERT_EQ(r.status, 0) << Describe();
    std::string shown = r.out + r.err;
    r = Run({"setgrant", "--force"}, token + "\n" + refresh + "\n", false, trace);
    ASSERT_EQ(r.status, 0) << Describe();
    shown += r.out + r.err;
    r = Run({"checkgrant", "-v", "-v"}, "", false, trace);
    ASSERT_EQ(r.status, 0) << Describe();
    shown += r.out + r.err;

    std::vector<std::string> secrets = {password, token, refresh};
    for (const std::string &t : SimTokens(*sim_, "access"))
        secrets.push_back(t);
    for (const std::string &t : SimTokens(*sim_, "refresh"))
        secrets.push_back(t);
    const std::vector<std::string> traceFiles = FilesIn(traces.path());
    ASSERT_EQ(traceFiles.size(), 3u) << "one trace per run";
    for (const std::string &s : secrets) {
        EXPECT_THAT(shown, Not(HasSubstr(s))) << "shown: " << s;
        for (const std::string &f : traceFiles)
            EXPECT_THAT(testutil::ReadFile(f), Not(HasSubstr(s))) << f << ": " << s;
        // Of the configuration directory only the user file may hold tokens.
        for (const std::string &f : FilesIn(config_->dir())) {
            if (f != config_->UserFile("pkcs11")) {
                EXPECT_THAT(testutil::ReadFile(f), Not(HasSubstr(s))) << f << ": " << s;
            }
        }
    }
    const std::string user = testutil::ReadFile(config_->UserFile("pkcs11"));
    EXPECT_THAT(user, Not(HasSubstr(password)));
    EXPECT_THAT(user, HasSubstr(SimTokens(*sim_, "access").back()));
    struct stat st;
    ASSERT_EQ(stat(config_->UserFile("pkcs11").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
