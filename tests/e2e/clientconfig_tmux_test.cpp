// clientconfig in a real terminal: tmux runs an interactive bash with job
// control, and the pane (scrollback included) is read as the user would see
// it. Skipped when tmux is not installed.
#include "configenv.h"
#include "program.h"
#include "sim_client.h"
#include "sim_fixture.h"
#include "testutil.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

ORVALT_ISOLATE_CONFIG("pkcs11");

namespace {

using testutil::ProgramResult;
using testutil::RunProgram;

const std::string kProgram = CLIENTCONFIG_PATH;

bool HaveTmux()
{
    return RunProgram({"tmux", "-V"}).status == 0;
}

// One tmux server of its own (socket in a private directory) with one pane
// running bash; stopped at the end.
class Tmux {
public:
    Tmux(const std::string &dir, const std::vector<std::string> &env) : socket_(dir + "/tmux.sock")
    {
        std::vector<std::string> args = {"tmux", "-S", socket_, "-f", "/dev/null", "new-session", "-d",
                                         "-x", "120", "-y", "40", "--", "env", "-i"};
        for (const std::string &e : env)
            args.push_back(e);
        for (const char *e : {"TERM=xterm", "PATH=/usr/bin:/bin", "PS1=sh> ", "HOME=/nonexistent"})
            args.push_back(e);
        for (const char *a : {"bash", "--norc", "--noprofile", "-i"})
            args.push_back(a);
        started_ = RunProgram(args).status == 0;
    }
    ~Tmux() { RunProgram({"tmux", "-S", socket_, "kill-server"}); }
    Tmux(const Tmux &) = delete;
    Tmux &operator=(const Tmux &) = delete;

    bool started() const { return started_; }
    // Keys as tmux names them ("Enter", "C-z"), or literal text.
    void Keys(const std::string &keys) { RunProgram({"tmux", "-S", socket_, "send-keys", "-t", "0", keys}); }
    void Text(const std::string &text) { RunProgram({"tmux", "-S", socket_, "send-keys", "-t", "0", "-l", text}); }
    // The pane with all its scrollback.
    std::string Pane() { return RunProgram({"tmux", "-S", socket_, "capture-pane", "-p", "-S", "-", "-t", "0"}).out; }
    // Waits until the pane holds text after the first occurrence of after.
    bool WaitFor(const std::string &text, const std::string &after = "")
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            std::string pane = Pane();
            size_t from = after.empty() ? 0 : pane.find(after);
            if (from != std::string::npos && pane.find(text, from) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    std::string socket_;
    bool started_ = false;
};

TEST(ClientConfigTmux, PasswordNeverShownAlsoAcrossCtrlZAndFg)
{
    if (!HaveTmux())
        GTEST_SKIP() << "tmux is not installed: the real-terminal checks did not run";
    testutil::TempDir dir;
    testutil::IsolatedConfig config({"pkcs11"});
    testutil::SimServer sim(testutil::SimOptions{.scenario = R"({"users": {"alice": "wonder/land"}})"});
    testutil::SetUserValues("pkcs11", testutil::SimServerValues(sim));
    Tmux tmux(dir.path(), {"PKCS11USERCONFIG=" + config.UserFile("pkcs11"),
                           "PKCS11MACHINECONFIG=" + config.MachineFile(), "DADARATRACEFILE=" + dir.file("no/trace")});
    ASSERT_TRUE(tmux.started());
    ASSERT_TRUE(tmux.WaitFor("sh>")) << tmux.Pane();  // trailing blanks are not captured

    tmux.Text(kProgram + " --p11 getgrant");
    tmux.Keys("Enter");
    ASSERT_TRUE(tmux.WaitFor("Enter your username:")) << tmux.Pane();
    tmux.Text("alice");
    tmux.Keys("Enter");
    ASSERT_TRUE(tmux.WaitFor("Enter your password:")) << tmux.Pane();
    tmux.Text("wonder");
    ASSERT_TRUE(tmux.WaitFor("Enter your password: ******")) << tmux.Pane();
    // Stopped at the password prompt, and brought back.
    tmux.Keys("C-z");
    ASSERT_TRUE(tmux.WaitFor("Stopped")) << tmux.Pane();
    tmux.Text("fg");
    tmux.Keys("Enter");
    // The prompt is drawn again below the shell's lines, with what was typed.
    ASSERT_TRUE(tmux.WaitFor("Enter your password: ******", "Stopped")) << tmux.Pane();
    tmux.Text("/land");
    ASSERT_TRUE(tmux.WaitFor("Enter your password: ***********", "Stopped")) << tmux.Pane();
    tmux.Keys("Enter");
    ASSERT_TRUE(tmux.WaitFor("sh>", "SUCCESS: New grant obtained.")) << tmux.Pane();
    tmux.Text("echo status=$?");
    tmux.Keys("Enter");
    ASSERT_TRUE(tmux.WaitFor("status=", "SUCCESS")) << tmux.Pane();
    std::string pane = tmux.Pane();
    EXPECT_NE(pane.find("status=0"), std::string::npos) << pane;
    EXPECT_EQ(pane.find("wonder"), std::string::npos) << pane;
    EXPECT_EQ(pane.find("land"), std::string::npos) << pane;

    // The shell got its terminal back as it was: what is typed now echoes.
    tmux.Text("echo visible-again");
    ASSERT_TRUE(tmux.WaitFor("echo visible-again")) << tmux.Pane();
}

}  // namespace
