// The maintenance commands of clientconfig: option (named values, with the
// credentials hidden), reset (grant revocation against the simulator, one
// instance or all, the preserve option), trace (the trace configuration file
// as the client library reads it) and version.
#include "child.h"
#include "clientconfig_run.h"
#include "configenv.h"
#include "program.h"
#include "sim_client.h"
#include "sim_fixture.h"
#include "testjson.h"
#include "testutil.h"
#include "trace.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mbedtls/version.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace clientconfig_options_test {

ORVALT_ISOLATE_CONFIG("pkcs11", "scd");

using ::testing::HasSubstr;
using ::testing::Not;

using testutil::ClientConfigCommand;
using testutil::PlainOptions;
using testutil::ConfigValues;
using testutil::ProgramOptions;
using testutil::ProgramResult;
using testutil::ReadFile;
using testutil::WriteFile;

using testutil::kClientConfig;
const std::string kHeader = "#\n# Orvalt DadARA Configuration File\n#\n\n";

std::string In(int64_t seconds)
{
    return std::to_string(static_cast<int64_t>(time(nullptr)) + seconds);
}

// Whether the simulator's state file shows the token as revoked.
bool Revoked(const testutil::SimServer &sim, const std::string &token)
{
    testutil::Json state = sim.State();
    if (const testutil::Json *tokens = state.find("tokens"))
        for (const testutil::Json &t : tokens->array())
            if (t["token"].str() == token)
                return t["revoked"].boolean();
    ADD_FAILURE() << "no token " << token << " in the simulator's state";
    return false;
}

class CommandTest : public testutil::ClientConfigTest {
protected:
    CommandTest() { Isolate({"pkcs11", "scd"}); }

    std::string UserFile() const { return config_->UserFile("pkcs11"); }
};

// ---------------------------------------------------------------------------
// option

using OptionTest = CommandTest;

TEST_F(OptionTest, SetShowAndClearValues)
{
    ProgramResult r = Run({"option", "--name", "Label Filter", "--value", "signing,build"});
    ASSERT_EQ(r.status, 0) << Describe();
    EXPECT_EQ(r.out, "SUCCESS: Value saved.\n");
    EXPECT_EQ(Stored("Label Filter"), "signing,build");

    // With show the value comes back under the name as typed.
    r = Run({"option", "--name", "label filter", "--show"});
    EXPECT_EQ(r.status, 0) << Describe();
    EXPECT_EQ(r.out, "   label filter = signing,build\n");
    // Without show and value a name is shown too; a missing one shows nothing.
    r = Run({"option", "--name", "Network Timeout"});
    EXPECT_EQ(r.status, 0) << Describe();
    EXPECT_EQ(r.out, "");

    // A value and clear together: the value is dropped, the name cleared.
    r = Run({"option", "--name", "Label Filter", "--value", "other", "--clear"});
    EXPECT_EQ(r.status, 0) << Describe();
    EXPECT_EQ(r.out, "WARNING: The same value is being set and cleared; The provided value will be discarded.\n"
                     "SUCCESS: Value cleared.\n");
    EXPECT_EQ(Stored("Label Filter"), "<absent>");

    // Clearing what is not there fails; so does a value the file cannot hold.
    r = Run({"option", "--name", "Label Filter", "--clear"});
    EXPECT_EQ(r.status, 255) << Describe();
    EXPECT_EQ(r.out, "ERROR: Failed to delete value for \"Label Filter\".\n");
    r = Run({"option", "--name", "Label Filter", "--value", "a\nLabel Filter = injected"});
    EXPECT_EQ(r.status, 255) << Describe();
    EXPECT_THAT(r.out, HasSubstr("ERROR: Failed to store value. ["));
    EXPECT_EQ(Stored("Label Filter"), "<absent>");

    // A value or clear without a name does nothing.
    const std::string before = ReadFile(UserFile());
    for (std::vector<std::string> args : {std::vector<std::string>{"option", "--value", "x"},
                                          std::vector<std::string>{"option", "--clear"}}) {
        r = Run(args);
        EXPECT_EQ(r.status, 0) << Describe();
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(ReadFile(UserFile()), before);
}

TEST_F(OptionTest, CredentialsAreNeverShown)
{
    const std::string access = "AT-" + std::string(40, 'a'), refresh = "RT-" + std::string(51, 'r');
    const std::string key = "QREL-KEY-0123456789";
    const std::string proxy = "http://bob:pr0xy-s3cret@proxy.example:3128";
    testutil::SetUserValues("pkcs11", {{"Access Token", access},
                                       {"Refresh Token", refresh},
                                       {"Proxy Url", proxy},
                                       {"Grantee", "alice"}});
    // The API key may be set by name; shown, only its length appears.
    ProgramResult r = Run({"option", "--name", "API Key", "--value", key, "--show"});
    ASSERT_EQ(r.status, 0) << Describe();
    EXPECT_EQ(r.out, "   API Key = <19 characters redacted>\nSUCCESS: Value saved.\n");
    EXPECT_EQ(Stored("API Key"), key);
    r = Run({"option", "--name", "Proxy Url"});
    EXPECT_EQ(r.out, "   Proxy Url = http://***@proxy.example:3128\n");

    r = Run({"option"});
    ASSERT_EQ(r.status, 0) << Describe();
    EXPECT_EQ(r.out.rfind("INFO: User configuration holds 5 values:\n", 0), 0u) << r.out;
    const std::regex row(R"(\n(ACCESS TOKEN|REFRESH TOKEN|API KEY|PROXY URL|GRANTEE)\s+\S+ (.*\S)\s*(?=\n|$))");
    std::map<std::string, std::string> shown;
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), row), end; it != end; ++it)
        shown[(*it)[1]] = (*it)[2];
    EXPECT_EQ(shown["ACCESS TOKEN"], "<43 characters redacted>") << r.out;
    EXPECT_EQ(shown["REFRESH TOKEN"], "<54 characters redacted>") << r.out;
    EXPECT_EQ(shown["API KEY"], "<19 characters redacted>") << r.out;
    EXPECT_EQ(shown["PROXY URL"], "http://***@proxy.example:3128") << r.out;
    EXPECT_EQ(shown["GRANTEE"], "alice") << r.out;
    for (const std::string &secret : {access, refresh, key, std::string("pr0xy-s3cret")})
        EXPECT_THAT(r.out + r.err, Not(HasSubstr(secret))) << secret;

    // The tokens cannot be read, set or cleared by name, in any case.
    for (const char *name : {"Access Token", "refresh TOKEN"}) {
        for (std::vector<std::string> extra : {std::vector<std::string>{},
                                               std::vector<std::string>{"--value", "forged"},
                                               std::vector<std::string>{"--clear"}}) {
            std::vector<std::string> args = {"option", "--name", name};
            args.insert(args.end(), extra.begin(), extra.end());
            r = Run(args);
            EXPECT_EQ(r.status, 255) << Describe();
            EXPECT_EQ(r.out, "ERROR: Cannot get or set token values.\n");
        }
    }
    EXPECT_EQ(Stored("Access Token"), access);
    EXPECT_EQ(Stored("Refresh Token"), refresh);
}

TEST_F(OptionTest, MachineScopeAsAnotherUser)
{
    uid_t uid;
    gid_t gid;
    std::string why;
    if (!testutil::ThrowawayUser(uid, gid, why))
        GTEST_SKIP() << why;
    // The machine file as an administrator left it: readable by all, written
    // by root only. A credential in it was put there by hand.
    testutil::TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string machineFile = dir.file("dadara.conf");
    const std::string content = kHeader + "Label Filter = shared\n\nApi Key = MACHINE-KEY-1\n\n";
    WriteFile(machineFile, content, 0644);
    ASSERT_EQ(chmod(machineFile.c_str(), 0644), 0);

    const std::vector<std::string> env = {"PKCS11MACHINECONFIG=" + machineFile,
                                          "PKCS11USERCONFIG=" + dir.file("user-config")};
    auto run = [&](std::vector<std::string> args) {
        testutil::ChildOptions child;
        child.switch_user = true;
        child.uid = uid;
        child.gid = gid;
        auto c = testutil::RunInChild(
            [&] {
                ProgramResult p =
                    testutil::RunProgram(ClientConfigCommand("--p11", args), PlainOptions("", false, env));
                return std::to_string(p.status) + "\n" + p.out;
            },
            child);
        EXPECT_FALSE(c.setup_failed) << c.report;
        return c.report;
    };
    std::string out = run({"option", "--machine"});
    EXPECT_EQ(out.rfind("0\nINFO: Machine configuration holds 2 values:\n", 0), 0u) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(\nLABEL FILTER\s+\S+ shared)"))) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(\nAPI KEY\s+\S+ <13 characters redacted>)"))) << out;
    EXPECT_THAT(out, Not(HasSubstr("MACHINE-KEY-1")));

    // Another user may not change it; the file stays as it was.
    out = run({"option", "--machine", "--name", "Label Filter", "--value", "mine"});
    EXPECT_EQ(out, "255\nERROR: Failed to save value. [Configuration file is read-only.]\n");
    EXPECT_EQ(ReadFile(machineFile), content);
}

// ---------------------------------------------------------------------------
// reset

const char *const kTwoGrants = R"({"tokens": [
    {"user": "alice", "access_token": "AT-PKCS", "refresh_token": "RT-PKCS"},
    {"user": "bob", "access_token": "AT-SCD", "refresh_token": "RT-SCD"}]})";

class ResetTest : public CommandTest {
protected:
    void StartSim(const std::string &scenario = kTwoGrants)
    {
        testutil::SimOptions o;
        o.scenario = scenario;
        sim_ = std::make_unique<testutil::SimServer>(o);
    }
    ConfigValues Grant(const std::string &access, const std::string &refresh) const
    {
        ConfigValues values = testutil::SimServerValues(*sim_);
        values.insert(values.end(),
                      {{"Access Token", access}, {"Refresh Token", refresh}, {"Access Expires", In(5 * 86400)}});
        return values;
    }
    size_t Revocations() const { return testutil::RequestsTo(*sim_, "/vavared/revoke/token").size(); }

    std::unique_ptr<testutil::SimServer> sim_;
};

TEST_F(ResetTest, CurrentConfigurationIsRevokedAndDeleted)
{
    StartSim();
    testutil::SetUserValues("pkcs11", Grant("AT-PKCS", "RT-PKCS"));
    const std::string before = ReadFile(UserFile());

    // Not confirmed: without a console, declined, or at the end of input.
    for (auto [input, answers] : {std::pair<const char *, bool>{"y\n", false}, {"n\n", true}, {"", true}}) {
        ProgramResult r = Run({"reset"}, input, answers);
        EXPECT_EQ(r.status, 255) << Describe();
        EXPECT_THAT(r.out, Not(HasSubstr("ERROR")));
        EXPECT_THAT(r.out, Not(HasSubstr("starting to process request")));
    }
    EXPECT_EQ(ReadFile(UserFile()), before);
    EXPECT_EQ(Revocations(), 0u);

    // A machine configuration with values is named, and left alone.
    const std::string machine = kHeader + "Label Filter = shared\n\n";
    WriteFile(config_->MachineFile(), machine, 0644);
    ProgramResult r = Run({"reset"}, "y\n", true);
    ASSERT_EQ(r.status, 0) << Describe();
    EXPECT_EQ(r.out, "Confirm you want to reset the current configuration (y/N) y\n"
                     "INFO: starting to process request\n"
                     "NOTICE: Resetting instance pkcs11\n"
                     "WARNING: A machine configuration exists but was not reset.\n"
                     "SUCCESS: Revoked grant for pkcs11.\n"
                     "SUCCESS: Reset pkcs11\n");
    EXPECT_FALSE(testutil::Exists(UserFile()));
    EXPECT_TRUE(Revoked(*sim_, "AT-PKCS"));
    EXPECT_TRUE(Revoked(*sim_, "RT-PKCS"));
    EXPECT_FALSE(Revoked(*sim_, "AT-SCD"));
    EXPECT_EQ(ReadFile(config_->MachineFile()), machine);

    // With current, all resets only the current configuration.
    r = Run({"reset", "--current", "--all"}, "y\n", true);
    EXPECT_EQ(r.status, 0) << Describe();
    EXPECT_THAT(r.out, HasSubstr("Confirm you want to reset the current configuration (y/N) y\n"));
    EXPECT_THAT(r.out, HasSubstr("SUCCESS: Reset pkcs11\n"));
    EXPECT_EQ(Revocations(), 1u);
}

TEST_F(ResetTest, FailedRevocationDoesNotStopTheReset)
{
    StartSim(R"({"tokens": [{"user": "alice", "access_token": "AT-PKCS", "refresh_token": "RT-PKCS"}],
                 "scripts": {"/vavared/revoke/token": [
                     {"status": 500, "json": {"Success": false, "Error": "database unavailable"}}]}})");
    testutil::SetUserValues("pkcs11", Grant("AT-PKCS", "RT-PKCS"));
    ProgramResult r = Run({"reset", "--preserve"}, "y\n", true);
    ASSERT_EQ(r.status, 0) << Describe();
    EXPECT_THAT(r.out, HasSubstr("NOTICE: Failed to revoke grant for pkcs11. ["));
    EXPECT_EQ(Revocations(), 1u);
    EXPECT_FALSE(Revoked(*sim_, "AT-PKCS"));
    // The local tokens go all the same.
    EXPECT_THAT(r.out, HasSubstr("NOTICE:    ACCESS TOKEN\nSUCCESS: Deleted ACCESS TOKEN\n"));
    EXPECT_THAT(r.out, HasSubstr("SUCCESS: Saved the conf file for pkcs11\n"));
    EXPECT_EQ(Stored("Access Token"), "<absent>");
    EXPECT_EQ(Stored("Refresh Token"), "<absent>");
}

TEST_F(ResetTest, PreserveKeepsOnlyTheServerUrls)
{
    StartSim();
    ConfigValues values = Grant("AT-PKCS", "RT-PKCS");
    values.insert(values.end(), {{"Timestamp Server Url", "https://ts.example/"},
                                 {"PKS SERVER URL", "https://pks.example/"},
                                 {"LRX Server Url", "https://lrx.example/"},
                                 {"Auth Server Url Fallback", "https://auth2.example/"},
                                 {"Proxy Mode", "disabled"},
                                 {"Url", "https://not-a-server-url.example/"}});
    testutil::SetUserValues("pkcs11", values);
    ProgramResult r = Run({"reset", "--preserve"}, "y\n", true);
    ASSERT_EQ(r.status, 0) << Describe();
    EXPECT_THAT(r.out, HasSubstr("SUCCESS: Revoked grant for pkcs11.\n"));
    EXPECT_THAT(r.out, HasSubstr("NOTICE:    skipped AUTH SERVER URL\n"));
    EXPECT_THAT(r.out, HasSubstr("NOTICE:    PROXY MODE\nSUCCESS: Deleted PROXY MODE\n"));
    EXPECT_THAT(r.out, HasSubstr("SUCCESS: Saved the conf file for pkcs11\n"));
    EXPECT_TRUE(Revoked(*sim_, "AT-PKCS"));

    const std::string file = ReadFile(UserFile());
    std::vector<std::string> names;
    const std::regex entry(R"((?:^|\n)([^#\n][^=\n]*) = )");
    for (std::sregex_iterator it(file.begin(), file.end(), entry), end; it != end; ++it)
        names.push_back((*it)[1]);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Auth Server Url", "Auth Server Url Fallback", "Hsm Server Url",
                                               "Lrx Server Url", "Pks Server Url", "Timestamp Server Url"}))
        << file;
    EXPECT_EQ(Stored("Hsm Server Url"), sim_->base_url());

    // Again: no grant is left to revoke.
    r = Run({"reset", "--preserve"}, "y\n", true);
    EXPECT_EQ(r.status, 0) << Describe();
    EXPECT_THAT(r.out, HasSubstr("NOTICE: pkcs11 has no grant\n"));
    EXPECT_EQ(Revocations(), 1u);
}

TEST_F(ResetTest, AllIsRefusedWhileAnOverrideIsSet)
{
    testutil::SetUserValues("pkcs11", {{"Label Filter", "kept"}});
    const std::string before = ReadFile(UserFile());
    // The test environment points the user files elsewhere.
    ProgramResult r = Run({"reset", "--all"}, "y\n", true);
    EXPECT_EQ(r.status, 255) << Describe();
    EXPECT_TRUE(std::regex_match(r.out, std::regex("ERROR: Reset -all does not permit (PKCS11|SCD)USERCONFIG in the "
                                                   "environment. Please remove and retry.\n")))
        << r.out;
    r = Run({"reset", "--all", "--machine"}, "y\n", true);
    EXPECT_EQ(r.status, 255) << Describe();
    EXPECT_THAT(r.out, HasSubstr("MACHINECONFIG in the environment"));
    r = Run({"reset", "--all"}, "y\n", true, {"DADARAINSTANCE=lab"});
    EXPECT_EQ(r.status, 255) << Describe();
    EXPECT_EQ(r.out,
              "ERROR: Reset -all does not permit DADARAINSTANCE in the environment. Please remove and retry.\n");
    EXPECT_EQ(ReadFile(UserFile()), before);
}

// Runs the utility in a child that sees home as the home directory (a
// private mount namespace: root only); prepare runs in the child first.
class HomeTest : public testutil::ClientConfigTest {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for a private home directory";
    }
    ProgramResult RunAtHome(const std::vector<std::string> &argv, const ProgramOptions &options,
                            const std::function<std::string()> &prepare = {})
    {
        testutil::TempDir results;
        testutil::ChildOptions child;
        child.private_home = home_.path();
        auto c = testutil::RunInChild(
            [&] {
                if (prepare) {
                    std::string failed = prepare();
                    if (!failed.empty())
                        return "prepare: " + failed;
                }
                ProgramResult p = testutil::RunProgram(argv, options);
                WriteFile(results.file("status"), std::to_string(p.status));
                WriteFile(results.file("out"), p.out);
                WriteFile(results.file("err"), p.err);
                return std::string();
            },
            child);
        EXPECT_FALSE(c.setup_failed) << c.report;
        EXPECT_EQ(c.status, 0) << c.report << c.err;
        ProgramResult r;
        if (testutil::Exists(results.file("status"))) {
            r.status = std::stoi(ReadFile(results.file("status")));
            r.out = ReadFile(results.file("out"));
            r.err = ReadFile(results.file("err"));
        }
        return r;
    }
    // Runs a check in a child that sees the same home directory.
    std::string CheckAtHome(const std::function<std::string()> &body)
    {
        testutil::ChildOptions child;
        child.private_home = home_.path();
        auto c = testutil::RunInChild(body, child);
        return c.status == 0 ? "" : c.report + c.err;
    }
    std::string Home(const std::string &name) const { return home_.file(name); }

    testutil::TempDir home_;
};

class ResetAllTest : public HomeTest {
protected:
    // The user configuration overrides of the test program's environment,
    // to unset: reset --all refuses to run beside any of them.
    static std::vector<std::string> UserConfigOverrides()
    {
        std::vector<std::string> names;
        for (char **entry = environ; *entry; ++entry) {
            std::string_view name(*entry);
            name = name.substr(0, name.find('='));
            if (name.ends_with("USERCONFIG"))
                names.emplace_back(name);
        }
        return names;
    }
};

TEST_F(ResetAllTest, EveryUserConfigurationIsReset)
{
    testutil::SimOptions o;
    o.scenario = kTwoGrants;
    testutil::SimServer sim(o);
    auto seed = [&](const char *variable, const std::string &file, const char *instance, const std::string &access,
                    const std::string &refresh) {
        testutil::ScopedEnv env(variable, Home(file).c_str());
        ConfigValues values = testutil::SimServerValues(sim);
        values.insert(values.end(),
                      {{"Access Token", access}, {"Refresh Token", refresh}, {"Access Expires", In(5 * 86400)}});
        testutil::SetUserValues(instance, values);
    };
    // "pkcs11" with a grant, "scd-lab" (the suffix chooses the file) with
    // another, and a backup copy someone left beside them.
    seed("PKCS11USERCONFIG", ".orvaltpkcs11config", "pkcs11", "AT-PKCS", "RT-PKCS");
    seed("SCDUSERCONFIG", ".orvaltscd-labconfig", "scd", "AT-SCD", "RT-SCD");
    const std::string backup = ReadFile(Home(".orvaltpkcs11config"));
    WriteFile(Home(".orvaltpkcs11config.bak"), backup);

    ProgramResult r = RunAtHome(ClientConfigCommand("--p11", {"reset", "--all"}),
                                PlainOptions("y\n", true, UserConfigOverrides()));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("Confirm you want to reset ALL the user configurations (y/N) y\n"));
    for (const char *name : {"pkcs11", "scd-lab"}) {
        EXPECT_THAT(r.out, HasSubstr(std::string("NOTICE: Attempting reset of ") + name + "\n"));
        EXPECT_THAT(r.out, HasSubstr(std::string("SUCCESS: Reset ") + name + "\n"));
    }
    EXPECT_THAT(r.out, HasSubstr("SUCCESS: Revoked grant for scd.\n"));
    EXPECT_TRUE(Revoked(sim, "AT-PKCS"));
    EXPECT_TRUE(Revoked(sim, "AT-SCD"));
    // Only the backup is left, as it was (beside the writers' lock files,
    // which stay for good).
    std::vector<std::string> left;
    for (const std::string &name : testutil::DirectoryEntries(home_.path()))
        if (!(name.rfind("..", 0) == 0 && name.size() > 5 && name.compare(name.size() - 5, 5, ".lock") == 0))
            left.push_back(name);
    EXPECT_EQ(left, std::vector<std::string>{".orvaltpkcs11config.bak"});
    EXPECT_EQ(ReadFile(Home(".orvaltpkcs11config.bak")), backup);

    // Nothing left to reset.
    WriteFile(Home(".orvaltpkcs11config.bak"), kHeader);
    r = RunAtHome(ClientConfigCommand("--p11", {"reset", "--all"}), PlainOptions("y\n", true, UserConfigOverrides()));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("NOTICE: No instances exist to reset.\n"));

    // An instance suffix that is empty stops the reset, and its file stays.
    WriteFile(Home(".orvaltpkcs11-config"), kHeader + "Label Filter = x\n\n");
    r = RunAtHome(ClientConfigCommand("--p11", {"reset", "--all"}), PlainOptions("y\n", true, UserConfigOverrides()));
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("ERROR: cannot set environment as component is empty\nERROR: Failed reset of pkcs11-\n"));
    EXPECT_TRUE(testutil::Exists(Home(".orvaltpkcs11-config")));
}

// ---------------------------------------------------------------------------
// trace

class TraceTest : public HomeTest {
protected:
    // The PKCS#11 driver is chosen by the invoked name here: its "pkcs11"
    // option would read as the driver word beside "--p11".
    ProgramResult Trace(std::vector<std::string> args, bool gpgDriver = false)
    {
        args.insert(args.begin(), "trace");
        if (gpgDriver)
            args = ClientConfigCommand("--gpg", std::move(args));
        else
            args.insert(args.begin(), kClientConfig.substr(0, kClientConfig.rfind('/') + 1) + "pkcs11-clientconfig");
        last_ = RunAtHome(args, PlainOptions("", false, {"DADARATRACEFILE"}));
        return last_;
    }
    std::string TraceFile() const { return Home(".orvaltpkcs11trace"); }

    testutil::TempDir logs_;
};

TEST_F(TraceTest, SettingsAreWrittenAsTheLibraryReadsThem)
{
    ASSERT_EQ(chmod(logs_.path().c_str(), 0700), 0);
    const std::string prefix = logs_.file("lib");
    WriteFile(TraceFile(), "# kept by hand\nColour = blue\n\"PKCS11 MODULE\" = /usr/lib/old.so\n"
                          "pkcs11 trace file=/var/tmp/p11-\n");
    ProgramResult r = Trace({"--filename", prefix, "--output", "STDERR", "--show"});
    ASSERT_EQ(r.status, 0) << Describe();
    EXPECT_EQ(r.out, "SUCCESS: Console trace logging will now be recorded to STDERR\n"
                     "SUCCESS: Trace logging will now be recorded to " + prefix + "<pid>.log files\n"
                     "PKCS#11 library       : /usr/lib/old.so\n"
                     "PKCS#11 trace file    : /var/tmp/p11-\n"
                     "Trace file            : " + prefix + "<pid>.log\n"
                     "File trace logging    : enabled\n"
                     "Console trace         : STDERR\n"
                     "Console trace logging : enabled\n");
    // The comment and the unknown name are not carried over.
    EXPECT_EQ(ReadFile(TraceFile()),
              "Trace Log Path = " + prefix +
                  "\nTrace Log Console = STDERR\nPkcs11 Trace File = /var/tmp/p11-\nPkcs11 Module = /usr/lib/old.so\n");
    struct stat st;
    ASSERT_EQ(stat(TraceFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // The library finds the log path in it, and the program traces there
    // and to standard error.
    EXPECT_EQ(CheckAtHome([&] {
                  unsetenv("DADARATRACEFILE");
                  const char *path = GetDadAraLogPath("pkcs11");
                  std::string expected = prefix + std::to_string(getpid()) + ".log";
                  return path && expected == path ? "" : "log path " + std::string(path ? path : "(none)");
              }),
              "");
    r = RunAtHome(ClientConfigCommand("--p11", {"version"}), PlainOptions("", false, {"DADARATRACEFILE"}));
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.err, HasSubstr("TRACE: "));
    std::vector<std::string> logs = testutil::DirectoryEntries(logs_.path());
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_TRUE(std::regex_match(logs[0], std::regex(R"(lib\d+\.log)"))) << logs[0];

    // Disabling applies to both, or to the one named.
    r = Trace({"--disable"});
    EXPECT_EQ(r.out, "SUCCESS: Console trace logging disabled\nSUCCESS: File trace logging disabled\n");
    r = Trace({"--enable", "--console", "--module=", "--pkcs11="});
    EXPECT_EQ(r.out, "SUCCESS: Console trace logging enabled\nSUCCESS: PKCS#11 API logging file cleared\n"
                     "SUCCESS: PKCS#11 library path cleared\n");
    EXPECT_EQ(ReadFile(TraceFile()),
              "Trace Log Path = " + prefix + "\nTrace Log Path Disabled = Yes\nTrace Log Console = STDERR\n");
    TraceSettings read;
    ParseTraceConfiguration(ReadFile(TraceFile()), read);
    EXPECT_TRUE(read.path_disabled);
    EXPECT_FALSE(read.console_disabled);
    EXPECT_EQ(read.console, 2);

    // Show without a change leaves the file untouched.
    ASSERT_EQ(stat(TraceFile().c_str(), &st), 0);
    r = Trace({"--show"});
    EXPECT_EQ(r.status, 0) << Describe();
    EXPECT_THAT(r.out, HasSubstr("PKCS#11 library       : <not configured>\n"
                                 "PKCS#11 trace file    : stdout\n"
                                 "Trace file            : " + prefix + "<pid>.log\n"
                                 "File trace logging    : disabled\n"));
    struct stat after;
    ASSERT_EQ(stat(TraceFile().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, st.st_ino);

    // The GnuPG driver has a file of its own and no PKCS#11 settings.
    r = Trace({"--log", "--disable", "--show"}, true);
    EXPECT_EQ(r.status, 0) << Describe();
    EXPECT_EQ(ReadFile(Home(".orvaltscdtrace")), "Trace Log Path Disabled = Yes\n");
}

// Logging without a target stays off, as --show says: enabling it is not
// reported as done, and says what is missing.
TEST_F(TraceTest, EnablingWithoutATargetSaysWhatIsMissing)
{
    ProgramResult r = Trace({"--enable", "--log", "--show"});
    EXPECT_EQ(r.status, 0) << Describe();
    EXPECT_EQ(r.out, "WARNING: No trace file is set: file trace logging stays off until one is set with --filename.\n"
                     "PKCS#11 library       : <not configured>\n"
                     "PKCS#11 trace file    : stdout\n"
                     "Trace file            : <not configured>\n"
                     "File trace logging    : disabled\n"
                     "Console trace         : <not configured>\n"
                     "Console trace logging : disabled\n");
    r = Trace({"--enable", "--console"});
    EXPECT_EQ(r.out, "WARNING: No console trace target is set: console trace logging stays off until one is set "
                     "with --output.\n");
    // With the target given at once, or set before, it is enabled.
    r = Trace({"--enable", "--log", "--filename", logs_.file("lib")});
    EXPECT_THAT(r.out, HasSubstr("SUCCESS: File trace logging enabled\n")) << Describe();
    r = Trace({"--enable", "--show"});
    EXPECT_THAT(r.out, HasSubstr("SUCCESS: File trace logging enabled\n")) << Describe();
    EXPECT_THAT(r.out, HasSubstr("File trace logging    : enabled\n")) << Describe();
    EXPECT_THAT(r.out, HasSubstr("WARNING: No console trace target is set")) << Describe();
}

TEST_F(TraceTest, ValuesThatWouldNotReadBackAreRefused)
{
    const std::string before = "Trace Log Path = /var/tmp/keep\n";
    WriteFile(TraceFile(), before);
    struct Case {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--filename", "/tmp/a\nTrace Log Console = stdout"},
         "ERROR: The filename value must not contain line breaks.\n"},
        {{"--module", "/lib/x.so\r"}, "ERROR: The module value must not contain line breaks.\n"},
        {{"--pkcs11", " /tmp/p"}, "ERROR: The pkcs11 value must not begin or end with blanks or double quotes.\n"},
        {{"--filename", "/" + std::string(4096, 'x')}, "ERROR: The filename value is longer than 4096 bytes.\n"},
        // The library reads no other console target.
        {{"--output", "syslog"}, "ERROR: The console output target must be 'stdout' or 'stderr'.\n"},
    };
    for (const Case &c : cases) {
        ProgramResult r = Trace(c.args);
        EXPECT_EQ(r.status, 255) << Describe();
        EXPECT_EQ(r.out, c.error);
    }
    EXPECT_EQ(ReadFile(TraceFile()), before);

    // A log directory other users can write to is accepted with a warning.
    ProgramResult r = Trace({"--filename", "/tmp/orvalt-trace-"});
    EXPECT_EQ(r.status, 0) << Describe();
    EXPECT_THAT(r.out, HasSubstr("WARNING: Other users can write to the directory '/tmp' "));
    r = Trace({"--filename", logs_.file("t")});
    EXPECT_THAT(r.out, Not(HasSubstr("WARNING")));

    // A file that cannot be read is not replaced by one without its settings.
    ASSERT_EQ(unlink(TraceFile().c_str()), 0);
    ASSERT_EQ(mkdir(TraceFile().c_str(), 0700), 0);
    r = Trace({"--enable"});
    EXPECT_EQ(r.status, 255) << Describe();
    EXPECT_EQ(r.out.rfind("ERROR: Could not read trace configuration from file '", 0), 0u) << r.out;
    struct stat st;
    EXPECT_TRUE(stat(TraceFile().c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

TEST_F(TraceTest, AFullDiskLeavesTheOldFile)
{
    const std::string before = "Trace Log Path = /nonexistent/old\nPkcs11 Module = /usr/lib/old.so\n";
    testutil::ChildOptions child;
    child.private_home = home_.path();
    // The home directory becomes a small file system that is then filled up;
    // it exists in the child only, so everything is checked there.
    auto c = testutil::RunInChild(
        [&]() -> std::string {
            testutil::Checks check;
            struct passwd *pw = getpwuid(getuid());
            if (!pw || mount("tmpfs", pw->pw_dir, "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") != 0)
                return "cannot mount a tmpfs over the home directory";
            const std::string home = pw->pw_dir;
            WriteFile(home + "/.orvaltpkcs11trace", before);
            int fd = open((home + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            const std::string block(4096, 'f');
            while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {
            }
            check(errno == ENOSPC, "the file system filled up");
            if (fd >= 0)
                close(fd);

            ProgramResult r = testutil::RunProgram(
                ClientConfigCommand("--p11", {"trace", "--filename", "/var/tmp/new", "--enable"}),
                PlainOptions("", false, {"DADARATRACEFILE"}));
            check(r.status == 255, "status " + std::to_string(r.status));
            check(testutil::Contains(r.out, "ERROR: Could not write trace configuration to file '" + home + "/.orvaltpkcs11trace'.\n"),
                  r.out);
            check(ReadFile(home + "/.orvaltpkcs11trace") == before, "the old file is whole");
            check(testutil::DirectoryEntries(home) == std::vector<std::string>{".orvaltpkcs11trace", "filler"}, "no temporary file left");
            return check.failures();
        },
        child);
    EXPECT_FALSE(c.setup_failed) << c.report;
    EXPECT_EQ(c.status, 0) << c.report << c.err;
}

// ---------------------------------------------------------------------------
// version

using VersionTest = CommandTest;

TEST_F(VersionTest, TextNamesTheLinkedMbedTls)
{
    char mbedtls[18] = {};
    mbedtls_version_get_string(mbedtls);
    ProgramResult r = Run({"version"});
    ASSERT_EQ(r.status, 0) << Describe();
    auto literal = [](const std::string &text) { return std::regex_replace(text, std::regex(R"([.+()])"), R"(\$&)"); };
    const std::regex text("Orvalt PKCS#11 Configuration Utility \\(" + literal(kClientConfig) +
                          " --p11\\)\n\nApplication: 24\\.3\\.0\n"
                          "DadARA:      24\\.3\\.0 \\(Crypto Libraries: Mbed TLS " + literal(mbedtls) +
                          ", liboqs [0-9.]+\\)\n"
                          "Timestamp:   [A-Z][a-z]{2} [ 0-9]\\d \\d{4} \\d{2}:\\d{2}:\\d{2}\n\n");
    EXPECT_TRUE(std::regex_match(r.out, text)) << r.out;

    r = Run({"version", "-v"});
    ASSERT_EQ(r.status, 0) << Describe();
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\n\nOS information\n   Name:    .+\n   Version: .+\n"
                                                    "\nBuild information:\n   .+ build\n(   Optimized for .+\n)?"
                                                    "   (Release|Debug) build\n\n$")))
        << r.out;
}

}  // namespace clientconfig_options_test
