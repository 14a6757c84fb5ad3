// clientconfig in a real terminal: tmux runs an interactive bash with job
// control, and the pane (scrollback included) is read as the user would see
// it. Skipped when tmux is not installed.
#include "configenv.h"
#include "program.h"
#include "sim_client.h"
#include "sim_fixture.h"
#include "testutil.h"
#include "tmux.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace clientconfig_tmux_test {

ORVALT_ISOLATE_CONFIG("pkcs11");

using testutil::ProgramResult;
using testutil::RunProgram;

using testutil::kClientConfig;

using testutil::HaveTmux;
using testutil::Tmux;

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

    tmux.Text(kClientConfig + " --p11 getgrant");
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

}  // namespace clientconfig_tmux_test
