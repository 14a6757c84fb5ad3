// The smart-card daemon under the real peer, GnuPG's agent: the agent starts
// it from gpg-agent.conf and talks to it over the pipe, uses its socket when
// the pipe is busy, stops it with KILLSCD, and a second start of the daemon
// relays to the instance the agent runs.
#include "configenv.h"
#include "program.h"
#include "scd_scenario.h"
#include "testutil.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace scd_gpg_agent_test {

ORVALT_ISOLATE_CONFIG("scd");

using ::testing::HasSubstr;
using ::testing::Not;

using testutil::ProgramResult;

const std::string kGreeting = testutil::kScdGreeting;

// A process that still runs: present and not a zombie.
bool Alive(pid_t pid)
{
    std::string stat = testutil::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Present at all (a zombie counts: its parent has not noticed its end yet).
bool Exists(pid_t pid)
{
    return std::filesystem::exists("/proc/" + std::to_string(pid));
}

// The first "D n" of a reply as a number, or -1.
pid_t DataPid(const std::string &out)
{
    std::smatch m;
    static const std::regex kData("(^|\n)D ([0-9]+)\n");
    return std::regex_search(out, m, kData) ? static_cast<pid_t>(std::stol(m[2])) : -1;
}

std::vector<std::string> CommandLine(pid_t pid)
{
    std::string raw = testutil::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    size_t start = 0;
    while (start < raw.size()) {
        size_t end = raw.find('\0', start);
        if (end == std::string::npos)
            end = raw.size();
        args.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

// A short GnuPG home (socket paths must stay short) with gpg-agent.conf
// naming our daemon, written before any GnuPG program runs. Every agent and
// daemon seen is stopped when the test ends, also when it fails.
class ScdAgentTest : public testutil::ScdDaemonTest {
protected:
    void SetUp() override
    {
        home_ = NewGnupgHome();
        UseDaemonInAgent(home_);
        testutil::ConfigureScdUnreachable();
        env_ = {"GNUPGHOME=" + home_, "DADARATRACEFILE=" + home_ + "/trace"};
        ProgramResult r = Connect({"GETINFO pid"});
        agent_ = DataPid(r.out);
        ASSERT_GT(agent_, 0) << r.out << r.err;
    }

    // The agent and every daemon seen have ended before the home goes.
    void TearDown() override
    {
        for (const auto &home : homes_)
            home->StopAgents();
        std::set<pid_t> pids = daemons_;
        if (agent_ > 0)
            pids.insert(agent_);
        for (pid_t pid : pids) {
            if (!testutil::WaitUntil([&] { return !Alive(pid); }, 60000))
                kill(pid, SIGKILL);
        }
        ScdDaemonTest::TearDown();
    }

    // gpg-connect-agent with the commands and /bye.
    ProgramResult Connect(const std::vector<std::string> &commands) { return ConnectAgent(home_, commands, env_); }

    // The daemon the agent runs now (started on demand).
    pid_t DaemonPid()
    {
        ProgramResult r = Connect({"SCD GETINFO pid"});
        pid_t pid = DataPid(r.out);
        EXPECT_GT(pid, 0) << r.out << r.err;
        if (pid > 0)
            daemons_.insert(pid);
        return pid;
    }

    std::string Trace(pid_t pid) { return testutil::ReadFile(home_ + "/trace" + std::to_string(pid) + ".log"); }

    std::string home_;
    std::vector<std::string> env_;
    pid_t agent_ = -1;
    std::set<pid_t> daemons_;
};

TEST_F(ScdAgentTest, AgentStartsTheDaemonAndTalksToIt)
{
    ProgramResult r = Connect({"SCD GETINFO version", "SCD GETINFO socket_name", "SCD NOP"});
    EXPECT_EQ(r.out, "D 24.3.0\nOK\nD " + home_ + "/S.scdaemon\nOK\nOK\n") << r.err;
    pid_t daemon = DaemonPid();
    ASSERT_GT(daemon, 0);

    // Started as the agent's smart-card daemon for this home, from "/".
    std::vector<std::string> args = CommandLine(daemon);
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(std::filesystem::path(args[0]).filename(), "orvaltscd");
    EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()),
              (std::vector<std::string>{"--multi-server", "--homedir", home_}));
    std::error_code ec;
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(daemon) + "/cwd", ec), "/");

    // The agent's opening and the end of each of its sessions, all answered.
    std::string trace = Trace(daemon);
    size_t name = trace.find("[-99] <<< GETINFO socket_name");
    size_t option = trace.find("[-99] <<< OPTION event-signal=");
    size_t version = trace.find("[-99] <<< GETINFO version");
    EXPECT_TRUE(name < option && option < version && version != std::string::npos) << trace;
    EXPECT_THAT(trace, HasSubstr("[-99] <<< RESTART\r\n[-99]   > OK"));
    EXPECT_THAT(trace, Not(HasSubstr("  > ERR")));
}

TEST_F(ScdAgentTest, KillscdEndsTheDaemonAndTheAgentStartsAnother)
{
    pid_t first = DaemonPid();
    ASSERT_GT(first, 0);
    ProgramResult r = Connect({"SCD KILLSCD"});
    EXPECT_EQ(r.out, "OK\n") << r.err;
    EXPECT_TRUE(testutil::WaitUntil([&] { return !Alive(first); })) << "the daemon still runs";
    // The agent notices on its next tick and reaps it.
    EXPECT_TRUE(testutil::WaitUntil([&] { return !Exists(first); })) << "the agent did not notice";
    pid_t second = DaemonPid();
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
}

TEST_F(ScdAgentTest, SecondStartRelaysToTheAgentsDaemon)
{
    pid_t daemon = DaemonPid();
    ASSERT_GT(daemon, 0);
    ProgramResult r = Scd({"--homedir", home_}, "GETINFO pid\nNOP\n", env_);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kGreeting + "D " + std::to_string(daemon) + "\nOK\nOK\n") << r.err;
    EXPECT_THAT(r.err, HasSubstr("Connected to existing instance: " + home_ + "/S.scdaemon"));
    // The instance saw the relay's farewell on its socket connection.
    EXPECT_TRUE(std::regex_search(Trace(daemon), std::regex("\\[[0-9]+\\] <<< BYE --quiet"))) << Trace(daemon);
    EXPECT_TRUE(Alive(daemon));
}

TEST_F(ScdAgentTest, AgentUsesTheSocketWhileThePipeIsBusy)
{
    pid_t daemon = DaemonPid();
    ASSERT_GT(daemon, 0);
    // One session of the agent keeps its pipe connection to the daemon ...
    ProgramResult dirs = testutil::RunProgram({"gpgconf", "--homedir", home_, "--list-dirs", "agent-socket"});
    std::string socket_path = dirs.out.substr(0, dirs.out.find('\n'));
    int agent = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(connect(agent, reinterpret_cast<struct sockaddr *>(&address), sizeof address), 0) << socket_path;
    // Lines up to the one that ends a reply.
    auto reply = [&] {
        std::string got, line;
        char c;
        while (recv(agent, &c, 1, 0) == 1) {
            got.push_back(c);
            line.push_back(c);
            if (c != '\n')
                continue;
            if (line.rfind("OK", 0) == 0 || line.rfind("ERR", 0) == 0)
                break;
            line.clear();
        }
        return got;
    };
    EXPECT_EQ(reply().rfind("OK", 0), 0u);
    ASSERT_EQ(send(agent, "SCD GETINFO version\n", 20, MSG_NOSIGNAL), 20);
    EXPECT_EQ(reply(), "D 24.3.0\nOK\n");

    // ... so a second one reaches the same daemon through its socket.
    ProgramResult r = Connect({"SCD GETINFO pid"});
    EXPECT_EQ(r.out, "D " + std::to_string(daemon) + "\nOK\n") << r.err;
    EXPECT_TRUE(std::regex_search(Trace(daemon), std::regex("\\[[0-9]+\\] <<< GETINFO pid"))) << Trace(daemon);
    close(agent);
}

}  // namespace scd_gpg_agent_test
