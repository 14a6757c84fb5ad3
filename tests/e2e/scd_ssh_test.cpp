// OpenSSH through gpg-agent and the daemon, many at once: parallel logins
// to a throwaway sshd on loopback and parallel ssh-keygen signatures, each
// with one card's authentication key. The agent walks the cards for every
// one of them (SERIALNO --demand, the key reference, READKEY) on parallel
// connections to the daemon, each of which must keep its own card.
#include "configenv.h"
#include "netpeers.h"
#include "program.h"
#include "scd_scenario.h"
#include "testutil.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace scd_ssh_test {

ORVALT_ISOLATE_CONFIG("scd");

using ::testing::HasSubstr;

using testutil::ProgramResult;

const char kSshd[] = "/usr/sbin/sshd";

// The user this process runs as: sshd lets its keys log in.
std::string UserName()
{
    const struct passwd *pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "";
}

// sshd on a free loopback port with its own host key and configuration in
// dir, accepting the keys of the authorized_keys file there for our user.
class SshServer {
public:
    explicit SshServer(const std::string &dir) : dir_(dir)
    {
        ProgramResult r = testutil::RunProgram(
            {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir + "/host_key"});
        if (r.status != 0) {
            why_ = "ssh-keygen: " + r.err;
            return;
        }
        port_ = testutil::FreePort();
        testutil::WriteFile(dir + "/sshd_config",
                            "ListenAddress 127.0.0.1\nPort " + std::to_string(port_) + "\nHostKey " + dir +
                                "/host_key\nAuthorizedKeysFile " + dir +
                                "/authorized_keys\nPidFile none\nStrictModes no\nUsePAM no\n"
                                "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                                "PubkeyAuthentication yes\nPermitRootLogin prohibit-password\n"
                                "MaxStartups 200\nMaxSessions 200\nLogLevel VERBOSE\n",
                            0600);
        testutil::BackgroundOptions options;
        options.output_file = dir + "/sshd.log";
        child_ = std::make_unique<testutil::BackgroundProcess>(
            std::vector<std::string>{kSshd, "-D", "-e", "-f", dir + "/sshd_config"}, options);
        if (!testutil::WaitForPort(port_)) {
            why_ = "sshd did not listen: " + log();
            child_.reset();
        }
    }
    bool ok() const { return child_ != nullptr; }
    const std::string &why() const { return why_; }
    int port() const { return port_; }
    std::string log() const { return testutil::ReadFile(dir_ + "/sshd.log"); }

private:
    std::string dir_;
    std::string why_;
    int port_ = 0;
    std::unique_ptr<testutil::BackgroundProcess> child_;
};

class ScdSshTest : public testutil::ScdDaemonTest {
protected:
    void SetUp() override
    {
        if (access(kSshd, X_OK) != 0)
            GTEST_SKIP() << kSshd << " is missing: scripts/install-deps.sh installs openssh-server";
        // Run as root, sshd separates privileges into this directory, which
        // the package makes only when its own service starts.
        if (geteuid() == 0 && access("/run/sshd", F_OK) != 0 && mkdir("/run/sshd", 0755) != 0)
            GTEST_SKIP() << "sshd runs as root here and /run/sshd cannot be made";
        home_ = NewGnupgHome();
        UseDaemonInAgent(home_, "enable-ssh-support\n");
    }

    testutil::ProgramOptions Options()
    {
        testutil::ProgramOptions o;
        o.env = {"GNUPGHOME=" + home_, "SSH_AUTH_SOCK=" + home_ + "/S.gpg-agent.ssh"};
        o.timeout_ms = 120000;
        return o;
    }
    ProgramResult Run(const std::vector<std::string> &argv) { return testutil::RunProgram(argv, Options()); }

    std::string home_;
};

TEST_F(ScdSshTest, ParallelLoginsAndSignaturesThroughTheAgentAllSucceed)
{
    // Three cards, each with an authentication key of its own type.
    StartSim({{"s1", "generate:p256"},
              {"s2", "generate:p256"},
              {"s3", "generate:p256"},
              {"ed", "generate:ed25519"},
              {"ec", "generate:p256"},
              {"rsa", "generate:rsa2048"}},
             {{"env-ed", "signing", "s1", "Ed Card"},
              {"env-ed", "authentication", "ed", "Ed Card"},
              {"env-ec", "signing", "s2", "EC Card"},
              {"env-ec", "authentication", "ec", "EC Card"},
              {"env-rsa", "signing", "s3", "RSA Card"},
              {"env-rsa", "authentication", "rsa", "RSA Card"}});
    ASSERT_EQ(Run({"gpgconf", "--homedir", home_, "--launch", "gpg-agent"}).status, 0);
    ProgramResult r = Run({"ssh-add", "-L"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> keys;
    {
        std::stringstream in(r.out);
        std::string line;
        while (std::getline(in, line))
            keys.push_back(line);
    }
    ASSERT_EQ(keys.size(), 3u) << r.out;
    std::string authorized;
    for (size_t i = 0; i < keys.size(); ++i) {
        testutil::WriteFile(dir_.file("key" + std::to_string(i) + ".pub"), keys[i] + "\n");
        authorized += keys[i] + "\n";
    }
    testutil::WriteFile(dir_.file("authorized_keys"), authorized);
    // Each key's SHA256 fingerprint, as ssh-keygen names the key it verified.
    std::vector<std::string> fingerprints;
    for (size_t i = 0; i < keys.size(); ++i) {
        r = Run({"ssh-keygen", "-l", "-f", dir_.file("key" + std::to_string(i) + ".pub")});
        ASSERT_EQ(r.status, 0) << r.err;
        const size_t start = r.out.find("SHA256:");
        ASSERT_NE(start, std::string::npos) << r.out;
        fingerprints.push_back(r.out.substr(start, r.out.find(' ', start) - start));
    }
    testutil::WriteFile(dir_.file("allowed"), "card " + keys[0] + "\ncard " + keys[1] + "\ncard " + keys[2] + "\n");
    const std::string message = dir_.file("message.txt");
    testutil::WriteFile(message, "Signed in parallel.\n");

    SshServer sshd(dir_.path());
    ASSERT_TRUE(sshd.ok()) << sshd.why();
    const std::string user = UserName();
    ASSERT_FALSE(user.empty());

    // Logins and signatures at once, each key in turn.
    constexpr int kLogins = 12, kSignatures = 6;
    std::vector<ProgramResult> logins(kLogins), signatures(kSignatures);
    std::vector<std::thread> threads;
    for (int i = 0; i < kLogins; ++i) {
        threads.emplace_back([&, i] {
            logins[static_cast<size_t>(i)] = Run(
                {"ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
                 "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o", "IdentitiesOnly=yes", "-i",
                 dir_.file("key" + std::to_string(i % 3) + ".pub"), "-p", std::to_string(sshd.port()),
                 user + "@127.0.0.1", "echo", "logged-in-" + std::to_string(i)});
        });
    }
    for (int i = 0; i < kSignatures; ++i) {
        threads.emplace_back([&, i] {
            const std::string signed_copy = dir_.file("message" + std::to_string(i) + ".txt");
            testutil::WriteFile(signed_copy, "Signed in parallel.\n");
            signatures[static_cast<size_t>(i)] =
                Run({"ssh-keygen", "-Y", "sign", "-f", dir_.file("key" + std::to_string(i % 3) + ".pub"), "-n",
                     "file", signed_copy});
        });
    }
    for (std::thread &t : threads)
        t.join();
    for (int i = 0; i < kLogins; ++i) {
        const ProgramResult &login = logins[static_cast<size_t>(i)];
        EXPECT_EQ(login.status, 0) << "login " << i << ": " << login.err;
        EXPECT_EQ(login.out, "logged-in-" + std::to_string(i) + "\n") << login.err;
    }
    for (int i = 0; i < kSignatures; ++i) {
        const ProgramResult &s = signatures[static_cast<size_t>(i)];
        ASSERT_EQ(s.status, 0) << "signature " << i << ": " << s.err;
        // Each signature is good, by the key it was asked of.
        testutil::ProgramOptions o = Options();
        o.input = testutil::ReadFile(message);
        ProgramResult v = testutil::RunProgram(
            {"ssh-keygen", "-Y", "verify", "-f", dir_.file("allowed"), "-I", "card", "-n", "file", "-s",
             dir_.file("message" + std::to_string(i) + ".txt.sig")},
            o);
        EXPECT_EQ(v.status, 0) << v.out << v.err;
        EXPECT_THAT(v.out, HasSubstr(" key " + fingerprints[static_cast<size_t>(i % 3)] + "\n")) << v.out;
    }
    if (HasFailure())
        ADD_FAILURE() << "sshd log (tail):\n" << sshd.log().substr(sshd.log().size() > 4000 ? sshd.log().size() - 4000 : 0);
}

}  // namespace scd_ssh_test
