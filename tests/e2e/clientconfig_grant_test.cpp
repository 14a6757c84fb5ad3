// The grant commands of clientconfig against the simulator's authentication
// server: getgrant, setgrant, checkgrant and revokegrant with their exit
// statuses, answers piped to prompts and questions, API keys, and where the
// password and the tokens end up (the user's 0600 file, nowhere else).
#include "child.h"
#include "clientconfig_run.h"
#include "configenv.h"
#include "netpeers.h"
#include "program.h"
#include "sim_client.h"
#include "sim_fixture.h"
#include "testjson.h"
#include "testutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace clientconfig_grant_test {

ORVALT_ISOLATE_CONFIG("pkcs11", "scd");

using ::testing::HasSubstr;
using ::testing::Not;

using testutil::ConfigValues;
using testutil::Json;
using testutil::ProgramResult;
using testutil::RequestsTo;
using testutil::SimOptions;
using testutil::SimServer;
using testutil::SimTokens;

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

class GrantTest : public testutil::ClientConfigTest {
protected:
    // A configuration in a directory of its own, pointing at a simulator
    // that plays the scenario's members.
    void Start(const std::string &members, const ConfigValues &values = {}, const std::string &instance = "pkcs11")
    {
        instance_ = instance;
        sim_.reset();
        Isolate({"pkcs11", "scd"});
        SimOptions o;
        o.scenario = "{" + members + "}";
        sim_ = std::make_unique<SimServer>(o);
        ConfigValues all = testutil::SimServerValues(*sim_);
        all.insert(all.end(), values.begin(), values.end());
        testutil::SetUserValues(instance_, all);
    }

    size_t Sent(const std::string &path) const { return RequestsTo(*sim_, path).size(); }

    std::unique_ptr<SimServer> sim_;
};

// What /proc/PID/cmdline of a running clientconfig shows (words joined by
// blanks) once the secrets have left it, or the last text seen when they
// never do. Its standard output is a pipe that is already full, so the run
// stops at its first message, after it has read its command line, and stays
// until it is killed here.
std::string CommandLineOnceHidden(const std::vector<std::string> &args, const std::vector<std::string> &secrets)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return "<no pipe>";
    fcntl(out[1], F_SETFL, O_NONBLOCK);
    const std::string block(4096, '.');
    while (write(out[1], block.data(), block.size()) > 0) {
    }
    fcntl(out[1], F_SETFL, 0);
    std::vector<std::string> argv = {testutil::kClientConfig, "--p11"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> pointers;
    for (std::string &a : argv)
        pointers.push_back(a.data());
    pointers.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(null, 2);
        setenv("NO_ANSI", "1", 1);
        unsetenv("LRX_CONFIG_FORCE_INTERACTIVE");
        execv(pointers[0], pointers.data());
        _exit(127);
    }
    close(out[1]);
    std::string seen = "<not started>";
    const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
    testutil::WaitUntil([&] {
        std::string text = testutil::ReadFile(path);
        for (char &c : text)
            c = c ? c : ' ';
        // Before exec, and once ended, it shows other words (or none).
        if (text.find(args[0]) == std::string::npos)
            return false;
        seen = text;
        for (const std::string &secret : secrets)
            if (text.find(secret) != std::string::npos)
                return false;
        return true;
    });
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(out[0]);
    return seen;
}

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

// The output with every run of white space as one blank: messages are
// wrapped to the width and their further lines indented.
std::string Flat(const std::string &text)
{
    std::string out;
    for (char c : text) {
        const bool blank = c == ' ' || c == '\n';
        if (!blank)
            out += c;
        else if (!out.empty() && out.back() != ' ')
            out += ' ';
    }
    if (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

// The state of a token in the simulator's state file.
Json SimToken(const SimServer &sim, const std::string &token)
{
    const Json state = sim.State();
    for (const Json &t : state["tokens"].array())
        if (t["token"].str() == token)
            return t;
    return Json();
}

// The access tokens the server still accepts.
std::vector<std::string> LiveAccessTokens(const SimServer &sim)
{
    std::vector<std::string> out;
    const Json state = sim.State();
    for (const Json &t : state["tokens"].array())
        if (t["type"].str() == "access" && !t["revoked"].boolean() && !t["retired"].boolean())
            out.push_back(t["token"].str());
    return out;
}

// Runs body in a child where the configuration directory is a small file
// system that is full: the files of the directory are copied onto it, then
// a filler takes the rest. It exists in that child only. The body adds its
// failed checks.
testutil::ChildResult OnFullDisk(const std::string &dir, const std::function<void(testutil::Checks &)> &body)
{
    std::vector<std::pair<std::string, std::string>> files;
    for (const std::string &name : testutil::DirectoryEntries(dir))
        files.push_back({dir + "/" + name, testutil::ReadFile(dir + "/" + name)});
    testutil::TempDir home;
    testutil::ChildOptions child;
    child.private_home = home.path();  // a mount namespace of its own
    return testutil::RunInChild(
        [&]() -> std::string {
            testutil::Checks check;
            if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") != 0)
                return "cannot mount a tmpfs over the configuration directory";
            for (const auto &[path, content] : files) {
                testutil::WriteFile(path, content);
                chmod(path.c_str(), 0600);
            }
            int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            const std::string block(1024, 'f');
            while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {
            }
            check(errno == ENOSPC, "the file system filled up");
            if (fd >= 0)
                close(fd);
            try {
                body(check);
            } catch (const std::exception &e) {
                check(false, e.what());
            }
            return check.failures();
        },
        child);
}

#define ORVALT_SKIP_UNLESS_ROOT() \
    if (geteuid() != 0)           \
    GTEST_SKIP() << "needs root (a small tmpfs in a mount namespace of its own)"

// getgrant --force on a configuration that cannot be saved (a full file
// system): the new grant is revoked again and the stored one kept, so no
// grant stays live at the server that the file does not hold, and the
// command says so.
TEST_F(GrantTest, GetGrantThatCannotBeSavedIsRevokedAndTheStoredOneKept)
{
    ORVALT_SKIP_UNLESS_ROOT();
    Start(std::string(kUsers) + R"(, "grants": {"jwt": true})");
    ASSERT_EQ(Run({"getgrant", "--username", "alice", "--password", kPassword}).status, 0) << Describe();
    const std::string held = Stored("Access Token");
    testutil::TempDir jwtDir;
    testutil::WriteFile(jwtDir.file("grant.jwt"), "eyJhbGciOiJub25lIn0.eyJzdWIiOiJjaS1ib3QifQ.c2ln");
    const std::string file = config_->UserFile("pkcs11");
    const struct {
        const char *what;
        std::vector<std::string> args;
    } runs[] = {
        {"credentials", {"getgrant", "--force", "--username", "alice", "--password", kPassword}},
        {"JWT", {"getgrant", "--force", "--jwtfile", jwtDir.file("grant.jwt")}},
    };
    for (const auto &run : runs) {
        SCOPED_TRACE(run.what);
        const size_t requests = Sent("/vavared/authorize/oauth") + Sent("/vavared/authorize/jwt");
        auto c = OnFullDisk(config_->dir(), [&](testutil::Checks &check) {
            const std::string before = testutil::ReadFile(file);
            ProgramResult r = Run(run.args);
            check(r.status == 255, "status " + std::to_string(r.status) + "\n" + r.out);
            check(r.out == "ERROR: A new grant was obtained but could not be saved: Failed to save configuration file '" +
                               file + "': write failed: No space left on device. It has been revoked.\n",
                  r.out);
            check(testutil::ReadFile(file) == before, "the file is as it was");
            // Whatever the server still accepts, the file holds.
            for (const std::string &live : testutil::UnrecordedLiveGrants(*sim_, "pkcs11"))
                check(false, "live at the server, held nowhere: " + live);
        });
        EXPECT_FALSE(c.setup_failed) << c.report;
        EXPECT_EQ(c.status, 0) << c.report << c.err;
        // A new grant was obtained each time; the one held was not revoked.
        EXPECT_EQ(Sent("/vavared/authorize/oauth") + Sent("/vavared/authorize/jwt"), requests + 1);
    }
    EXPECT_EQ(Stored("Access Token"), held);
    EXPECT_FALSE(SimToken(*sim_, held)["revoked"].boolean());
    EXPECT_EQ(Sent("/vavared/revoke/token"), 2u);  // the two new grants
    EXPECT_TRUE(testutil::UnrecordedLiveGrants(*sim_, "pkcs11").empty());
}

// A renewal inside a command (list) or by getgrant that cannot be saved,
// with rotating refresh tokens: the renewal is revoked, the command fails
// and says that only a new grant helps; nothing stays live that the file
// does not hold.
TEST_F(GrantTest, RenewalThatCannotBeSavedFailsTheCommand)
{
    ORVALT_SKIP_UNLESS_ROOT();
    const struct {
        const char *what;
        std::vector<std::string> args;
        std::string start;  // what the output begins with
    } runs[] = {
        {"list", {"list"}, "ERROR: Failed to retrieve objects REST call api/getobjects failed "},
        {"getgrant", {"getgrant"}, "ERROR: Failed to refresh access token. "},
    };
    for (const auto &run : runs) {
        SCOPED_TRACE(run.what);
        Start(std::string(kUsers) + R"(, "grants": {"access_expires_in": 30, "rotate_refresh": true})");
        ASSERT_EQ(Run({"getgrant", "--username", "alice", "--password", kPassword}).status, 0) << Describe();
        const std::string held = Stored("Access Token"), heldRefresh = Stored("Refresh Token");
        const size_t renewals = Sent("/vavared/authorize/token");
        const std::string path = config_->UserFile("pkcs11");
        auto c = OnFullDisk(config_->dir(), [&](testutil::Checks &check) {
            ProgramResult r = Run(run.args);
            const std::string out = Flat(r.out);
            check(r.status != 0, "status 0\n" + r.out);
            check(!testutil::Contains(r.out, "SUCCESS"), r.out);
            check(out.rfind(run.start + "The grant was renewed but could not be saved: Failed to save configuration "
                                        "file '" + path + "': write failed: No space left on device. The renewal has "
                                        "been revoked, and the stored grant can no longer be used (its refresh token "
                                        "was used up): obtain a new grant once the configuration can be saved.",
                            0) == 0,
                  r.out);
            if (std::string(run.what) == "getgrant")
                check(testutil::Contains(out, "INFO: Obtain a new grant with '" + std::string(testutil::kClientConfig) +
                                                  " --p11 getgrant --force' once the configuration can be saved."),
                      r.out);
            check(testutil::UserValue("pkcs11", "Access Token").value_or("") == held, "the file kept its grant");
            for (const std::string &live : testutil::UnrecordedLiveGrants(*sim_, "pkcs11"))
                check(false, "live at the server, held nowhere: " + live);
        });
        EXPECT_FALSE(c.setup_failed) << c.report;
        EXPECT_EQ(c.status, 0) << c.report << c.err;
        EXPECT_EQ(Sent("/vavared/authorize/token"), renewals + 1);
        EXPECT_EQ(Sent("/vavared/revoke/token"), 1u);
        EXPECT_TRUE(SimToken(*sim_, heldRefresh)["retired"].boolean());
        // Once the file can be saved, a new grant replaces the unusable one.
        ProgramResult r = Run({"getgrant", "--force", "--username", "alice", "--password", kPassword});
        EXPECT_EQ(r.status, 0) << Describe();
        EXPECT_THAT(r.out, Not(HasSubstr("could not be revoked")));
        EXPECT_TRUE(testutil::UnrecordedLiveGrants(*sim_, "pkcs11").empty());
    }
}

// Full file system and --force: the stored grant is revoked only after a
// new one is saved, and a revocation is reported as what the server did.
TEST_F(GrantTest, FullDiskWithForceKeepsTheFileAndTheServerAgreeing)
{
    ORVALT_SKIP_UNLESS_ROOT();
    const std::string other = LongToken('O', 40);
    const struct {
        const char *what;
        std::vector<std::string> args;
        std::string out;  // %F: the file's path
        bool revoked;     // the stored grant
    } runs[] = {
        {"revokegrant", {"revokegrant", "--force"},
         "ERROR: The grant was revoked at the server, but the configuration could not be updated and still holds "
         "its tokens.\n   Failed to save configuration file '%F': write failed: No space left on device\n"
         "INFO: Obtain a new grant with '" + std::string(testutil::kClientConfig) +
             " --p11 getgrant --force' once the configuration can be saved.\n",
         true},
        {"setgrant", {"setgrant", "--force", "--token", other},
         "ERROR: Failed to save configuration. [Failed to save configuration file '%F': write failed: No space left "
         "on device]",
         false},
    };
    for (const auto &run : runs) {
        SCOPED_TRACE(run.what);
        Start(kUsers);
        ASSERT_EQ(Run({"getgrant", "--username", "alice", "--password", kPassword}).status, 0) << Describe();
        const std::string held = Stored("Access Token");
        std::string expected = run.out;
        expected.replace(expected.find("%F"), 2, config_->UserFile("pkcs11"));
        auto c = OnFullDisk(config_->dir(), [&](testutil::Checks &check) {
            const std::string before = testutil::ReadFile(config_->UserFile("pkcs11"));
            ProgramResult r = Run(run.args);
            check(r.status == 255, "status " + std::to_string(r.status) + "\n" + r.out);
            check(Flat(r.out) == Flat(expected), r.out);
            check(testutil::ReadFile(config_->UserFile("pkcs11")) == before, "the file is as it was");
        });
        EXPECT_FALSE(c.setup_failed) << c.report;
        EXPECT_EQ(c.status, 0) << c.report << c.err;
        EXPECT_EQ(SimToken(*sim_, held)["revoked"].boolean(), run.revoked);
        EXPECT_EQ(Sent("/vavared/revoke/token"), run.revoked ? 1u : 0u);
        EXPECT_TRUE(testutil::UnrecordedLiveGrants(*sim_, "pkcs11").empty());
    }
}

// Two getgrant at once (alice's waits for the server while bob's runs):
// the second to save finds the first's grant stored, keeps it, and revokes
// its own; one success, one failure, and the file and the server agree.
TEST_F(GrantTest, TwoGetGrantsAtOnceLeaveOneGrant)
{
    testutil::TempDir release;
    const std::string go = release.file("go");
    Start(R"("users": {"alice": "wonder/land", "bob": "builder"},
             "scripts": {"/vavared/authorize/oauth": [{"action": "stall", "until": ")" + go + R"("}, "pass"]})",
          {{"Network Timeout", "600000"}});
    testutil::ChildRun alice([&]() -> std::string {
        ProgramResult r = Run({"getgrant", "--username", "alice", "--password", kPassword});
        if (r.status != 255)
            return Describe();
        if (r.out != "ERROR: Another program stored a grant while this one was requested; that grant is kept, and "
                     "the new one has been revoked.\n")
            return Describe();
        return "";
    });
    ASSERT_TRUE(testutil::WaitUntil([&] { return Sent("/vavared/authorize/oauth") == 1; }));
    ProgramResult r = Run({"getgrant", "--username", "bob", "--password", "builder"});
    EXPECT_EQ(r.status, 0) << Describe();
    EXPECT_THAT(r.out, HasSubstr("SUCCESS: New grant obtained.\n"));
    const std::string bobs = Stored("Access Token");
    testutil::WriteFile(go, "");
    testutil::ChildResult done = alice.Wait();
    EXPECT_EQ(done.status, 0) << done.report << done.err;
    EXPECT_EQ(Stored("Grantee"), "bob");
    EXPECT_EQ(Stored("Access Token"), bobs);
    const std::vector<std::string> issued = SimTokens(*sim_, "access");
    ASSERT_EQ(issued.size(), 2u);
    EXPECT_TRUE(SimToken(*sim_, issued[1])["revoked"].boolean());  // alice's, issued last
    EXPECT_FALSE(SimToken(*sim_, bobs)["revoked"].boolean());
    EXPECT_TRUE(testutil::UnrecordedLiveGrants(*sim_, "pkcs11").empty());
}

// The grant held is revoked only once the new one is in the file: while the
// server is asked to revoke it, the file already holds the new grant. When
// the server does not revoke it, getgrant warns (the new grant stands);
// setgrant puts the old grant back and does not keep the token given.
TEST_F(GrantTest, ForceRevokesTheHeldGrantOnlyAfterTheNewOneIsStored)
{
    const std::string token = LongToken('N', 40);
    const std::string grant = R"("tokens": [{"user": "alice", "access_token": "AT-OLD", "refresh_token": "RT-OLD"}])";
    const ConfigValues held = {{"Access Token", "AT-OLD"}, {"Refresh Token", "RT-OLD"}, {"Access Expires", In(kDay)}};
    const struct {
        const char *what;
        std::vector<std::string> args;
        const char *revoke;  // the revoke endpoint's script: "stall" holds it; null: the server is stopped first
        int status;
        std::vector<std::string> shown;
        bool replaced;  // the file holds the new grant at the end
    } cases[] = {
        {"getgrant", {"getgrant", "--force", "--username", "alice", "--password", kPassword}, "stall", 0,
         {"INFO: Revoked existing grant.\n", "SUCCESS: New grant obtained.\n"}, true},
        {"setgrant", {"setgrant", "--force", "--token", token}, "stall", 255,
         {"INFO: Revoked existing grant.\n"}, true},
        {"getgrant, refused", {"getgrant", "--force", "--username", "alice", "--password", kPassword},
         R"([{"status": 500}])", 0,
         {"WARNING: The existing grant could not be revoked; it stays valid at the server until it expires.\n   "
          "revoke/token failed\n   DadAraWebRequest ",
          "SUCCESS: New grant obtained.\n"},
         true},
        {"setgrant, refused", {"setgrant", "--force", "--token", token}, R"([{"status": 500}])", 255,
         {"ERROR: The existing grant could not be revoked, so it is kept and the new token was not stored.\n   "
          "revoke/token failed\n   DadAraWebRequest "},
         false},
        {"setgrant, server unreachable", {"setgrant", "--force", "--token", token}, nullptr, 255,
         {"ERROR: The existing grant could not be revoked, so it is kept and the new token was not stored.\n   "
          "revoke/token failed\n   "},
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        testutil::TempDir release;
        const std::string go = release.file("go");
        std::string script;
        if (c.revoke)
            script = std::string(R"(, "scripts": {"/vavared/revoke/token": )") +
                     (std::string(c.revoke) == "stall" ? R"([{"action": "stall", "until": ")" + go + R"("}])"
                                                       : std::string(c.revoke)) +
                     "}";
        ConfigValues values = held;
        values.push_back({"Network Timeout", "600000"});
        Start(std::string(kUsers) + ", " + grant + script, values);
        const std::string before = testutil::ReadFile(config_->UserFile("pkcs11"));
        if (!c.revoke)
            sim_->Stop();
        testutil::ChildRun run([&]() -> std::string {
            ProgramResult r = Run(c.args);
            std::string failures;
            if (r.status != c.status)
                failures += "status " + std::to_string(r.status) + "\n";
            for (const std::string &part : c.shown)
                if (!testutil::Contains(Flat(r.out), Flat(part)))
                    failures += "missing: " + part + "\n";
            return failures.empty() ? "" : failures + r.out;
        });
        if (c.revoke && std::string(c.revoke) == "stall") {
            EXPECT_TRUE(testutil::WaitUntil([&] { return Sent("/vavared/revoke/token") == 1; }));
            // The server is being asked to revoke the old grant: the new one
            // is stored already.
            EXPECT_NE(Stored("Access Token"), "AT-OLD");
            EXPECT_EQ(Stored("Refresh Token"), c.args[0] == "setgrant" ? "<absent>" : SimTokens(*sim_, "refresh").back());
            testutil::WriteFile(go, "");
        }
        testutil::ChildResult done = run.Wait();
        EXPECT_EQ(done.status, 0) << done.report << done.err;
        if (c.replaced) {
            EXPECT_NE(Stored("Access Token"), "AT-OLD");
        } else {
            EXPECT_EQ(testutil::ReadFile(config_->UserFile("pkcs11")), before);
        }
        if (c.revoke && std::string(c.revoke) == "stall") {
            EXPECT_TRUE(SimToken(*sim_, "AT-OLD")["revoked"].boolean());
            EXPECT_TRUE(testutil::UnrecordedLiveGrants(*sim_, "pkcs11").empty());
        }
    }
}

// While getgrant waits for the authentication server, the configuration is
// not held: option reads and saves it meanwhile, and getgrant's save keeps
// what option saved.
TEST_F(GrantTest, ConfigurationIsFreeWhileGetGrantWaits)
{
    testutil::TempDir release;
    const std::string go = release.file("go");
    Start(std::string(kUsers) + R"(, "scripts": {"/vavared/authorize/oauth": [{"action": "stall", "until": ")" + go +
              R"("}]})",
          {{"Network Timeout", "600000"}, {"Label Filter", "before"}});
    testutil::ChildRun getgrant([&]() -> std::string {
        ProgramResult r = Run({"getgrant", "--username", "alice", "--password", kPassword});
        return r.status == 0 ? "" : Describe();
    });
    ASSERT_TRUE(testutil::WaitUntil([&] { return Sent("/vavared/authorize/oauth") == 1; }));

    ProgramResult r = Run({"option", "--name", "Label Filter", "--show"});
    EXPECT_EQ(r.status, 0) << Describe();
    EXPECT_EQ(r.out, "   Label Filter = before\n") << Describe();
    r = Run({"option", "--name", "Label Filter", "--value", "during"});
    EXPECT_EQ(r.status, 0) << Describe();
    EXPECT_EQ(r.out, "SUCCESS: Value saved.\n") << Describe();
    r = Run({"option", "--show"});
    EXPECT_EQ(r.status, 0) << Describe();
    EXPECT_TRUE(testutil::Contains(r.out, "LABEL FILTER    │ during")) << Describe();

    testutil::WriteFile(go, "");
    testutil::ChildResult done = getgrant.Wait();
    EXPECT_EQ(done.status, 0) << done.report << done.err;
    EXPECT_EQ(Stored("Access Token"), SimTokens(*sim_, "access").back());
    EXPECT_EQ(Stored("Label Filter"), "during");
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
    // A FIFO would hold the command until something writes to it.
    ASSERT_EQ(mkfifo(dir.file("grant.fifo").c_str(), 0600), 0);
    r = Run({"getgrant", "--force", "--jwtfile", dir.file("grant.fifo")});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "ERROR: Could not access file: " + dir.file("grant.fifo") + ": it is a FIFO.\n");
    // A file larger than any JWT (a sparse GiB) is refused unread, before
    // the grant held is revoked: it stays live, and no other grant is made.
    const std::string huge = dir.file("huge.jwt");
    testutil::WriteFile(huge, "");
    ASSERT_EQ(truncate(huge.c_str(), 1LL << 30), 0);
    const std::string held = Stored("Access Token");
    const std::vector<std::string> live = LiveAccessTokens(*sim_);
    ASSERT_THAT(live, ::testing::Contains(held));
    const size_t revocations = Sent("/vavared/revoke/token");
    r = Run({"getgrant", "--force", "--jwtfile", huge});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "ERROR: File '" + huge + "' exceeds maximum allowed size 1048576.\n");
    EXPECT_EQ(Sent("/vavared/revoke/token"), revocations);
    EXPECT_EQ(Stored("Access Token"), held);
    EXPECT_EQ(LiveAccessTokens(*sim_), live);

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

    // Another token: it is stored, then the one held is revoked. The held
    // grant's expiry goes with it, so without a refresh token the new grant
    // cannot be judged valid.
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

    // Another access token with the stored refresh token is the same grant:
    // nothing is revoked.
    r = Run({"setgrant", "--force", "--token", LongToken('X', 40), "--refresh", Stored("Refresh Token")});
    ASSERT_EQ(r.status, 0) << Describe();
    EXPECT_THAT(r.out, Not(HasSubstr("Revoked")));
    EXPECT_EQ(Sent("/vavared/revoke/token"), 1u);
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
        // Expired without a refresh token: reported as expired, not as
        // unknown to the server, which was not asked.
        {"expired for good", {{"Access Token", "AT-OK"}, {"Access Expires", In(-3 * kDay)}}, {}, 1,
         {"ERROR: Expired grant found. Grant cannot be refreshed. Grant expired ", " days ago.\n\n"},
         {"SUCCESS", "not known"}},
        // Without an expiry time the grant counts as expired: the line says
        // so, as the status does.
        {"no expiry", {{"Access Token", "AT-OK"}}, {}, 1,
         {"ERROR: Expired grant found. Grant cannot be refreshed. The grant has no expiry time.\n\n"},
         {"Valid", "SUCCESS"}},
        {"zero expiry", {{"Access Token", "AT-OK"}, {"Refresh Token", "RT-OK"}, {"Access Expires", "0"}}, {}, 1,
         {"ERROR: Expired grant and refresh token found. The grant has no expiry time.\n\n"},
         {"Valid", "SUCCESS"}},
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

TEST_F(GrantTest, CheckGrantTellsAnUnreachableServerFromAnUnknownGrant)
{
    // Only the server's refusal of the token says that it does not know the
    // grant. A server whose certificate names another host, a port where
    // nothing listens, a URL that cannot be used, a reply dropped, a
    // redirect or a server error leave the grant unchecked: status 255 and
    // the reason.
    testutil::TempDir pkiDir;
    testutil::TestPki pki(pkiDir.path());
    ASSERT_TRUE(pki.ok);
    SimOptions o;
    o.scenario = R"({"tokens": [{"user": "alice", "access_token": "AT-OK", "refresh_token": "RT-OK"}]})";
    o.cert_file = pki.wrong_cert;
    o.key_file = pki.wrong_key;
    o.chain_file = pki.inter_cert;
    SimServer wrongHost(o);
    const ConfigValues valid = {{"Access Token", "AT-OK"}, {"Refresh Token", "RT-OK"}, {"Access Expires", In(kDay)}};
    // Expired: the renewal is the exchange that fails.
    const ConfigValues expired = {
        {"Access Token", "AT-OK"}, {"Refresh Token", "RT-OK"}, {"Access Expires", In(-3 * kDay)}};
    const std::string tokens = R"("tokens": [{"user": "alice", "access_token": "AT-OK", "refresh_token": "RT-OK"}])";
    auto verifyReplies = [&](const std::string &steps) {
        return tokens + R"(, "scripts": {"/vavared/Authorize/verify": )" + steps + "}";
    };
    struct Case {
        const char *name;
        std::string members;  // the simulator's scenario
        std::string authUrl;  // empty: the simulator's
        ConfigValues grant;
        std::string reason;
        int status;
    };
    const Case cases[] = {
        {"certificate of another host", tokens, wrongHost.url("vavared/"), valid,
         "X509 - Certificate verification failed: The certificate is not for localhost: it names DNS:wrong.example",
         255},
        {"nothing listening", tokens, "https://127.0.0.1:1/vavared/", valid, "/vavared/Authorize/verify failed: ",
         255},
        {"renewal cannot reach it", tokens, "https://127.0.0.1:1/vavared/", expired,
         "/vavared/authorize/token failed: ", 255},
        {"URL without a port number", tokens, "https://localhost:/vavared/", valid,
         "The configured Auth Server Url https://localhost:/vavared/ is malformed: its port is empty", 255},
        {"dropped twice", verifyReplies(R"(["drop"])"), "", valid, "returned HTTP status 0", 255},
        {"redirect", verifyReplies(R"([{"status": 302, "headers": {"Location": "https://elsewhere.example/"}}])"),
         "", valid, "returned HTTP status 302", 255},
        {"server error", verifyReplies(R"([{"status": 500, "json": {"Success": false, "Error": "db down"}}])"), "",
         valid, "returned HTTP status 500", 255},
        // The server's own answer: the token is refused.
        {"refused", tokens + R"(, "scripts": {"/vavared/Authorize/verify": [{"status": 401, "json": {"Success": false, "Error": "Access token not recognised"}}]})",
         "", valid, "returned HTTP status 401", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ConfigValues values = c.grant;
        if (!c.authUrl.empty()) {
            values.push_back({"Auth Server Url", c.authUrl});
            values.push_back({"CA Trust", pki.root_cert});
        }
        Start(c.members, values);
        ProgramResult r = Run({"checkgrant"});
        EXPECT_EQ(r.status, c.status) << Describe();
        if (c.status == 255) {
            EXPECT_THAT(r.out, HasSubstr("ERROR: The grant could not be checked with the authentication server.\n"));
            EXPECT_THAT(r.out, Not(HasSubstr("not known")));
        } else {
            EXPECT_THAT(r.out, HasSubstr("ERROR: Configured grant is not known to the configured authentication "
                                         "server.\n"));
            EXPECT_THAT(r.out, HasSubstr("   Server did not recognize access token\n"));
        }
        EXPECT_THAT(r.out, HasSubstr(c.reason));
        // The tokens stay as they were.
        EXPECT_EQ(Stored("Access Token"), "AT-OK");
        EXPECT_EQ(Stored("Refresh Token"), "RT-OK");
    }
    // The refused handshake carried no request, and so no token.
    EXPECT_EQ(wrongHost.Requests().size(), 0u);
}

TEST_F(GrantTest, CheckGrantOnAFirstRunNamesTheFirstStep)
{
    // No configuration at all: the status of a missing grant, and the
    // commands that make one; twice, since the first run leaves a file.
    // (Wide columns: the line holds the program's path twice.)
    Isolate({"pkcs11", "scd"});
    const std::string step = "INFO: To configure the client, run '" + testutil::kClientConfig +
                             " --p11 seturls --hostname <server>' or '" + testutil::kClientConfig +
                             " --p11 getgrant --authurl <url> --hsmurl <url>'.\n";
    for (int run = 0; run < 2; ++run) {
        ProgramResult r = Run({"checkgrant"}, "", false, {"COLUMNS=1000"});
        EXPECT_EQ(r.status, 1) << Describe();
        EXPECT_EQ(r.out, "ERROR: No configuration was found.\n" + step);
    }
    // On a console the offer stands; declined, the same line follows.
    ProgramResult r = Run({"checkgrant"}, "n\n", true, {"COLUMNS=1000"});
    EXPECT_EQ(r.status, 1) << Describe();
    EXPECT_EQ(r.out, "ERROR: No configuration was found.\nWould you like to configure the client now? (Y/n) n\n" + step);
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

// ---------------------------------------------------------------------------
// Secrets given on the command line leave the process list once read: their
// text is overwritten in the process's own argument strings, each byte by
// an 'x'; other values stay as given.

TEST_F(GrantTest, SecretsLeaveTheProcessList)
{
    Start(kUsers);
    const std::string key = "QREL-KEY-0123456789";
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> secrets;
        std::string shown;  // what the command line shows instead
    };
    const Case cases[] = {
        {{"getgrant", "--username", "alice", "--password", kPassword},
         {kPassword},
         "getgrant --username alice --password xxxxxxxxxxx"},
        {{"getgrant", "-us", "alice", "--password=" + kPassword},
         {kPassword},
         "getgrant -us alice --password=xxxxxxxxxxx"},
        {{"setgrant", "--token", "AT-SECRET-1", "--refresh:RT-SECRET-2", "--force"},
         {"AT-SECRET-1", "RT-SECRET-2"},
         "setgrant --token xxxxxxxxxxx --refresh:xxxxxxxxxxx --force"},
        {{"option", "--name", "API Key", "--value", key}, {key}, "option --name API Key --value xxxxxxxxxxxxxxxxxxx"},
        {{"storekey", "--label", "Pair", "--private", "/nonexistent.key", "--password", "k3y-pass"},
         {"k3y-pass"},
         "storekey --label Pair --private /nonexistent.key --password xxxxxxxx"},
        // Other values stay.
        {{"option", "--name", "Grantee", "--value", "alice"}, {}, "option --name Grantee --value alice"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        const std::string shown = CommandLineOnceHidden(c.args, c.secrets);
        EXPECT_EQ(shown, testutil::kClientConfig + " --p11 " + c.shown + " ");
    }
}

#undef ORVALT_SKIP_UNLESS_ROOT

}  // namespace clientconfig_grant_test
