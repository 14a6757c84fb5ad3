// The busy spinner and the detached-thread helper. The in-process tests are
// the ones to run under ThreadSanitizer (-DORVALT_TSAN=ON).
#include "capture.h"
#include "cli_internal.h"
#include "console_child.h"
#include "pty_harness.h"
#include "thread.h"

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace cli_spinner_test {

using namespace std::chrono_literals;

bool Eventually(const std::function<bool()> &done, std::chrono::milliseconds limit = 20s)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(CliThread, RunsDetached)
{
    static std::atomic<int> seen{0};
    static int value = 41;
    ASSERT_EQ(Thread([](void *arg) { seen.store(*static_cast<int *>(arg) + 1); }, &value), 0);
    EXPECT_TRUE(Eventually([] { return seen.load() == 42; }));
    EXPECT_EQ(Thread(nullptr, nullptr), -1);
}

class CliSpinnerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        cliResetState();
        cliState.interactive = 1;
        cliState.active = 1;
    }
    void TearDown() override
    {
        cliStopSpinners();
        cliResetState();
    }
    testutil::StdoutCapture out;
};

TEST_F(CliSpinnerTest, NotInteractiveGivesNoSpinner)
{
    cliState.interactive = 0;
    CliBusy *busy = CLISetBusy("Working");
    EXPECT_EQ(busy, nullptr);
    CLIClearBusy(&busy);  // accepted, does nothing
    CLIClearBusy(nullptr);
    EXPECT_EQ(out.Text(), "");
}

TEST_F(CliSpinnerTest, TurnsAndStopsCleanly)
{
    CliBusy *busy = CLISetBusy("Working");
    ASSERT_NE(busy, nullptr);
    // Four frames in turn: dash, backslash, bar, slash.
    ASSERT_TRUE(Eventually([&] { return out.Text().find("\r/ Working") != std::string::npos; })) << out.Text();
    CLIClearBusy(&busy);
    EXPECT_EQ(busy, nullptr);
    EXPECT_EQ(cliState.spinners.load(), 0);
    std::string text = out.Text();
    size_t dash = text.find("\r- Working"), back = text.find("\r\\ Working");
    size_t bar = text.find("\r| Working"), slash = text.find("\r/ Working");
    ASSERT_NE(dash, std::string::npos) << text;
    EXPECT_LT(dash, back);
    EXPECT_LT(back, bar);
    EXPECT_LT(bar, slash);
    EXPECT_EQ(text.back(), '\r');  // the line is given back
    EXPECT_EQ(cliState.outputColumn, 0);
    // Nothing is written after the clear returned.
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(out.Text(), text);
}

TEST_F(CliSpinnerTest, WithoutText)
{
    CliBusy *busy = CLISetBusy(nullptr);
    ASSERT_NE(busy, nullptr);
    ASSERT_TRUE(Eventually([&] { return out.Text().find("\r\\") != std::string::npos; }));
    CLIClearBusy(&busy);
    EXPECT_EQ(out.Text().find(' '), std::string::npos);
}

TEST_F(CliSpinnerTest, EndsWhenTheFrameworkStops)
{
    CliBusy *busy = CLISetBusy("Working");
    ASSERT_NE(busy, nullptr);
    ASSERT_TRUE(Eventually([&] { return !out.Text().empty(); }));
    cliStopSpinners();  // what the shut-down does: clears the active flag and waits
    EXPECT_EQ(busy->running.load(), 0);
    std::string text = out.Text();
    CLIClearBusy(&busy);  // still frees the handle
    EXPECT_EQ(busy, nullptr);
    EXPECT_EQ(out.Text(), text);
}

TEST_F(CliSpinnerTest, SeveralInTurn)
{
    for (int i = 0; i < 5; ++i) {
        CliBusy *busy = CLISetBusy("again");
        ASSERT_NE(busy, nullptr);
        CLIClearBusy(&busy);
        CLIOut(0, 0, -1, -1, "between\n");  // the main thread writes only between spinners
    }
    EXPECT_EQ(cliState.spinners.load(), 0);
}

TEST(CliSpinnerPty, FramesAndCleanStop)
{
    testutil::PtyHarness pty(testutil::PtyOptions{.cols = 40, .rows = 6});
    pty.Start([] {
        cliResetState();
        cliSaveTerminalModes();
        cliState.interactive = 1;
        cliState.active = 1;
        CLISetConsoleMode('A');
        CLIOut(0, 0, -1, -1, "before\n");
        CliBusy *busy = CLISetBusy("Contacting server");
        if (!busy)
            return 1;
        // Turning until the test has seen all four frames and presses a key.
        struct pollfd key = {STDIN_FILENO, POLLIN, 0};
        if (poll(&key, 1, 60000) != 1)
            return 3;
        CLIClearBusy(&busy);
        CLIOut(0, 0, -1, -1, "done\n");
        CLISetConsoleMode('B');
        return busy == nullptr ? 0 : 2;
    });
    ASSERT_TRUE(pty.WaitForOutput("\033[0K\033[1m\r/\033[0m Contacting server", 30000)) << pty.Output();
    pty.Send("k");
    EXPECT_EQ(pty.Wait(30000), 0) << pty.Output();
    const std::string &raw = pty.Output();
    for (const char *frame : {"\033[0K\033[1m\r-\033[0m Contacting server", "\033[0K\033[1m\r\\\033[0m Contacting server",
                              "\033[0K\033[1m\r|\033[0m Contacting server", "\033[0K\033[1m\r/\033[0m Contacting server"})
        EXPECT_NE(raw.find(frame), std::string::npos) << "frame missing: " << frame << "\nin: " << raw;
    EXPECT_NE(raw.find("\r\033[0Kdone"), std::string::npos) << raw;
    // The spinner's line is gone; the text after it starts at the line's beginning.
    EXPECT_EQ(pty.Screen().Row(0), "before");
    EXPECT_EQ(pty.Screen().Row(1), "done");
    EXPECT_EQ(pty.Screen().Text().find("Contacting"), std::string::npos);
}

// Ctrl+C while the spinner turns: its line is erased whole, so the shell's
// prompt that follows stands on an empty line.
TEST(CliSpinnerPty, InterruptErasesTheSpinnersLine)
{
    testutil::PtyHarness pty(testutil::PtyOptions{.cols = 40, .rows = 6});
    pty.Start([] {
        testutil::StartTestConsole();
        CLIOut(0, 0, -1, -1, "before\n");
        CliBusy *busy = CLISetBusy("Contacting server");
        if (!busy)
            return 1;
        struct pollfd none = {-1, 0, 0};
        poll(&none, 1, 60000);  // until the interrupt ends the process
        return 3;
    });
    ASSERT_TRUE(pty.WaitFor([&] { return pty.Screen().Row(1).find("Contacting server") != std::string::npos; }))
        << pty.Output();
    pty.Send("\003");  // Ctrl+C
    EXPECT_EQ(pty.Wait(30000), 255) << pty.Output();
    EXPECT_EQ(pty.Screen().Row(0), "before");
    EXPECT_EQ(pty.Screen().Row(1), "") << pty.Screen().Text();
    EXPECT_EQ(pty.Screen().CursorRow(), 1);
    EXPECT_EQ(pty.Screen().CursorColumn(), 0);
}

}  // namespace cli_spinner_test
