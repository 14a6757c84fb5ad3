// Start and end of the console framework, and the usage and command help.
// Start-up changes the process's terminal and signal handlers: those tests
// run in a forked child whose standard input is /dev/null. The spinner test
// is one to run under ThreadSanitizer (-DORVALT_TSAN=ON).
#include "capture.h"
#include "child.h"
#include "cli_internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace cli_lifecycle_test {

using testutil::Checks;
using testutil::RunInChild;
using testutil::StdoutCapture;

int Handler() { return 0; }

// Output of the child goes to a file, so its checks can read it.
void NoTerminal()
{
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    dup2(null, STDIN_FILENO);
    close(null);
}

TEST(CliLifecycle, StartWithoutATerminal)
{
    struct Case {
        std::vector<const char *> set;
        int interactive;
        int colour;
    };
    const Case cases[] = {
        {{}, 0, 1},
        {{"NO_COLOR="}, 0, 0},  // present, even empty
        {{"LRX_CONFIG_FORCE_INTERACTIVE=1"}, 1, 1},
        {{"LRX_CONFIG_FORCE_INTERACTIVE=", "NO_COLOR=x"}, 1, 0},
    };
    for (const Case &c : cases) {
        auto result = RunInChild([&c] {
            NoTerminal();
            unsetenv("NO_COLOR");
            unsetenv("LRX_CONFIG_FORCE_INTERACTIVE");
            for (const char *e : c.set)
                putenv(const_cast<char *>(e));
            StdoutCapture out;
            Checks check;
            check(CLIInit("Title") == 1, "CLIInit");
            check(cliState.interactive == c.interactive, "interactive " + std::to_string(cliState.interactive));
            check(cliState.colour == c.colour, "colour");
            check(CLIGetConsoleMode() == 'B', "mode B without a terminal");
            check(cliState.active == 1, "active");
            check(CLIShutdown() == 1, "CLIShutdown");
            check(cliState.active == 0, "inactive after shut-down");
            check(out.Text().find('\033') == std::string::npos, "no escape sequence: " + out.Text());
            return check.failures();
        });
        EXPECT_TRUE(result.exited && result.status == 0) << result.report << result.err;
    }
}

TEST(CliLifecycle, BuiltInDiagnosticIsHiddenButRuns)
{
    auto result = RunInChild([] {
        NoTerminal();
        unsetenv("LRX_CONFIG_FORCE_INTERACTIVE");
        StdoutCapture out;
        Checks check;
        check(CLIInit("Title") == 1, "CLIInit");
        // The first CLIArg after start-up is a global option.
        CLIArg('B', "verb(ose) v!", "Increase verbosity");
        check(cliState.globalHead != nullptr, "global option");
        CLICmd(Handler, "li(st)", "List things", nullptr);
        CLIUsage();
        check(out.Text().find("inputtest") == std::string::npos, "listed: " + out.Text());
        check(out.Text().find("list") != std::string::npos, "list missing: " + out.Text());
        out.Take();
        const char *argv[] = {"prog", "inputtest"};
        check(CLIParse(2, argv) == 0, "parse");
        // Without interactive input the diagnostic has nothing to read: it ends.
        check(CLIRun() == 0, "run");
        check(out.Text() == "Starting cursor position: -1,-1\nWaiting for keyboard input:\n", "text: " + out.Text());
        CLIShutdown();
        // A second start has an empty registry again.
        CLIInit(nullptr);
        check(cliState.globalHead == nullptr && cliState.commandHead->next == nullptr, "fresh registry");
        CLIShutdown();
        return check.failures();
    });
    EXPECT_TRUE(result.exited && result.status == 0) << result.report << result.err;
}

TEST(CliLifecycle, KeyDiagnosticReadsForcedInputToItsEnd)
{
    auto result = RunInChild([] {
        int fds[2];
        if (pipe(fds) != 0)
            return std::string("pipe");
        (void)!write(fds[1], "q", 1);
        close(fds[1]);
        dup2(fds[0], STDIN_FILENO);
        close(fds[0]);
        setenv("LRX_CONFIG_FORCE_INTERACTIVE", "1", 1);
        StdoutCapture out;
        Checks check;
        CLIInit(nullptr);
        const char *argv[] = {"prog", "inputtest"};
        check(CLIParse(2, argv) == 0, "parse");
        check(CLIRun() == 0, "ends at the end of input");
        check(out.Text().find("Keyboard event: q\n") != std::string::npos, "event: " + out.Text());
        CLIShutdown();
        return check.failures();
    });
    EXPECT_TRUE(result.exited && result.status == 0) << result.report << result.err;
}

TEST(CliLifecycle, ShutdownStopsRunningSpinnersFirst)
{
    auto result = RunInChild([] {
        NoTerminal();
        StdoutCapture out;
        Checks check;
        CLIInit(nullptr);
        CLIArg('B', "verb(ose) v!", "Increase verbosity");
        CLICmd(Handler, "run", "Run", nullptr);
        // A parse state for the spinner to read (its verbosity lookup).
        const char *argv[] = {"prog", "run", "-v"};
        check(CLIParse(3, argv) == 0, "parse");
        cliState.interactive = 1;
        CliBusy *busy = CLISetBusy("working");
        check(busy != nullptr, "spinner started");
        // Shut down while it is turning: once it has drawn a frame.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (out.Text().empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        check(!out.Text().empty(), "spinner drew nothing");
        CLIShutdown();  // frees the parse state and the registry
        check(cliState.spinners.load() == 0, "spinner still running after shut-down");
        check(busy && busy->running.load() == 0, "spinner thread not done");
        std::string after = out.Text();
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        check(out.Text() == after, "output after shut-down");
        CLIClearBusy(&busy);
        check(!busy, "handle freed");
        return check.failures();
    });
    EXPECT_TRUE(result.exited && result.status == 0) << result.report << result.err;
}

// The usage, on a registry built in the test process (no start-up needed).
class CliUsageTest : public ::testing::Test {
protected:
    void SetUp() override { cliResetState(); }
    void TearDown() override { cliResetState(); }

    std::string Usage(std::vector<const char *> words)
    {
        words.insert(words.begin(), "prog");
        EXPECT_EQ(CLIParse(static_cast<int>(words.size()), words.data()), 0);
        out.Take();
        CLIUsage();
        cliFreeParsedState();
        return out.Take();
    }

    StdoutCapture out;
};

TEST_F(CliUsageTest, CommandListByCategory)
{
    cliState.title = "The Title";
    CLIArg('B', "verb(ose) v!", "Increase verbosity");
    CLICmdCategory("First:");
    CLICmd(nullptr, "gra(nt)", nullptr, nullptr);  // word only, hidden
    CLICmd(Handler, "getg(rant) grant>get", "Gets", nullptr);
    CLICmd(Handler, "che(ckgrant)", "Checks", nullptr);
    CLICmd(Handler, "hid(den)", nullptr, "Not listed");
    CLICmdCategory(nullptr);
    CLICmd(Handler, "li(st) ls list*", "Lists", nullptr);
    CLICmd(Handler, "help h! ?!", "Usage", nullptr);
    // The longest listed name (checkgrant, 10) plus 9 is the summary column.
    EXPECT_EQ(Usage({}),
              "The Title\n"
              "\n  First:\n"
              "     getgrant      Gets\n"
              "     checkgrant    Checks\n"
              "\n  Common Commands:\n"
              "     list          Lists\n"
              "     help          Usage\n"
              "\nRun with '--help <command>' for more details about a specific command, or '--envhelp' to see "
              "details about supported environment variables.\n");
    // The help command's own word does not count; a word-only command has no help.
    EXPECT_EQ(Usage({"help"}), Usage({}));
    EXPECT_EQ(Usage({"grant"}), Usage({}));
    EXPECT_EQ(Usage({"help", "grant"}), Usage({}));
}

TEST_F(CliUsageTest, FlagOnlyListHasNoHint)
{
    CLICmdCategory("Pick one:");
    CLICmd(Handler, "--p11 pk(cs11)", "First", nullptr);
    CLICmd(Handler, "--gpg gnupg", "Second", nullptr);
    EXPECT_EQ(Usage({}), "\n  Pick one:\n     --p11    First\n     --gpg    Second\n");
}

TEST_F(CliUsageTest, CommandHelpWithCategoriesAndValues)
{
    CLICmd(Handler, "help h! ?!", "Usage", nullptr);
    CLICmd(Handler, "pro(xy)", "Proxy", "Configures the proxy.");
    CLIArg('B', "sh(ow)", "Shows it");  // leading option without category: no heading
    CLIArg('S', "hidden :thing", nullptr);  // no help: not listed, not measured
    CLIArg('S', "a-very-long-hidden-option-name :placeholder", nullptr);
    CLIArgCategory("Proxy options:");
    CLIArg('S', "proxym(ode) mo(de) :mode", "Mode");
    CLIAllowValue("a(uto)", "auto", "Automatic");
    CLIAllowValue("d(isable)", "disable", "Off");
    CLIAllowValue("x86_64 x86-64", "x86_64", "Arch");
    CLIArgCategory(nullptr);
    CLIArg('B', "forc(e) f!", "Forces");  // after a category: an empty heading
    // "proxymode" (9) + ":mode" (5) + 2 = 16, plus 11: the help column is 27.
    const std::string expected =
        "proxy\n"
        "     Configures the proxy.\n\n"
        "Command options:\n"
        "     --show                Shows it\n"
        "\n  Proxy options:\n"
        "     --proxymode=<mode>    Mode\n"
        "                           (Options: auto, disable, x86_64)\n"
        "\n  \n"
        "     --force               Forces\n";
    EXPECT_EQ(Usage({"help", "proxy"}), expected);
    EXPECT_EQ(Usage({"proxy", "--help"}), expected);
    EXPECT_EQ(Usage({"/help", "pro"}), expected);
    // An option of the command names it too.
    EXPECT_EQ(Usage({"help", "proxy", "--show"}), expected);
}

TEST_F(CliUsageTest, HelpWithoutDescription)
{
    CLICmd(Handler, "help h! ?!", "Usage", nullptr);
    CLICmd(Handler, "se(turls)", "Sets", nullptr);
    CLIArg('S', "ho(stname) :name", "Host name\nsecond line");
    CLICmd(Handler, "bare", "Bare", nullptr);
    EXPECT_EQ(Usage({"help", "seturls"}),
              "Command options:\n"
              "     --hostname=<name>    Host name\n"
              "                          second line\n");
    // Nothing of its own to show: the list stands in.
    EXPECT_EQ(Usage({"help", "bare"}), Usage({}));
}

}  // namespace cli_lifecycle_test
