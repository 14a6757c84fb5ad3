// The list command in a real terminal (tmux, 100 x 30): the table fits the
// window, pages with space and ends with 'q' (printed once more whole), a
// window resize redraws it narrower, blocks with a hostile long label stay
// one line each, the pending countdown counts down and a key skips it, and
// the terminal comes back as it was after 'q' and after Ctrl+C. Skipped
// when tmux is not installed.
#include "configenv.h"
#include "program.h"
#include "sim_client.h"
#include "sim_fixture.h"
#include "testutil.h"
#include "pty_harness.h"
#include "tmux.h"
#include "utf8strings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace clientconfig_list_tmux_test {

ORVALT_ISOLATE_CONFIG("pkcs11");

using testutil::Lines;
using testutil::Tmux;

using testutil::kClientConfig;
const std::string kLongLabel(300, 'L');

std::string Scenario()
{
    std::string alice;
    for (int i = 1; i <= 40; ++i) {
        char id[8];
        snprintf(id, sizeof id, "k%02d", i);
        alice += std::string("{\"class\": \"public\", \"key\": \"p256\", \"KeyId\": \"") + id + "\", \"Label\": \"Key " +
                 id + "\"}, ";
    }
    alice += R"({"class": "public", "key": "p384", "KeyId": "long", "Label": ")" + kLongLabel + R"("})";
    return R"({"users": {"alice": "pw", "dave": "pw", "emma": "pw"},
      "tokens": [{"user": "alice", "access_token": "AT-ALICE"}, {"user": "dave", "access_token": "AT-DAVE"},
                 {"user": "emma", "access_token": "AT-EMMA"}],
      "keys": {"p256": {"generate": "p256"}, "p384": {"generate": "p384"}},
      "objects": {"alice": [)" +
           alice + R"(],
        "emma": [{"class": "public", "key": "p256", "KeyId": "ascii", "Label": "release-signing-key-for-the-build-farm-2026"},
                 {"class": "public", "key": "p256", "KeyId": "cjk", "Label": "東京の署名鍵ラベル東京の署名鍵ラベル東京"},
                 {"class": "public", "key": "p384", "KeyId": "emoji", "Label": "🔑🔐 key 🗝 release signing 🔑🔐🔑🔐 more"}],
        "dave": {"objects": [{"class": "public", "key": "p256", "Label": "Ready"},
                             {"class": "public", "key": "p384", "Label": "Coming", "pending": true}],
                 "pending": true}}})";
}

// Display columns of a captured line (every character here is one wide).
int Width(const std::string &line)
{
    int width = 0;
    for (unsigned char c : line)
        width += (c & 0xC0) != 0x80;
    return width;
}

int Count(const std::string &text, const std::string &part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

class ListTmux : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!testutil::HaveTmux())
            return;
        sim_ = new testutil::SimServer(testutil::SimOptions{.scenario = Scenario()});
    }
    static void TearDownTestSuite()
    {
        delete sim_;
        sim_ = nullptr;
    }
    void SetUp() override
    {
        if (!testutil::HaveTmux())
            GTEST_SKIP() << "tmux is not installed: the real-terminal checks did not run";
    }

    // A pane running bash for the user's listing.
    std::unique_ptr<Tmux> Start(const std::string &user, int columns = 100, int rows = 30)
    {
        testutil::ConfigValues values = testutil::SignedInValues(*sim_, "AT-" + user);
        testutil::SetUserValues("pkcs11", values);
        auto tmux = std::make_unique<Tmux>(
            dir_.path(),
            std::vector<std::string>{"PKCS11USERCONFIG=" + config_.UserFile("pkcs11"),
                                     "PKCS11MACHINECONFIG=" + config_.MachineFile(),
                                     "DADARATRACEFILE=" + dir_.file("no/trace")},
            columns, rows);
        EXPECT_TRUE(tmux->started());
        EXPECT_TRUE(tmux->WaitFor("sh>")) << tmux->Pane();
        tmux->Text("stty -g > " + dir_.file("stty.before"));
        tmux->Keys("Enter");
        return tmux;
    }

    // The shell has its terminal back: modes as before, cursor shown, echo.
    void ExpectTerminalRestored(Tmux &tmux, const std::string &marker)
    {
        tmux.Text("stty -g > " + dir_.file("stty.after") + "; echo " + marker + "-$?");
        tmux.Keys("Enter");
        ASSERT_TRUE(tmux.WaitFor(marker + "-0")) << tmux.Pane();
        EXPECT_EQ(testutil::ReadFile(dir_.file("stty.after")), testutil::ReadFile(dir_.file("stty.before")));
        EXPECT_EQ(tmux.Format("#{cursor_flag}"), "1");
    }

    testutil::TempDir dir_;
    testutil::IsolatedConfig config_{{"pkcs11"}};
    static testutil::SimServer *sim_;
};

testutil::SimServer *ListTmux::sim_ = nullptr;

TEST_F(ListTmux, TableFitsPagesAndRedrawsOnResize)
{
    std::unique_ptr<Tmux> tmux = Start("ALICE");
    tmux->Text(kClientConfig + " --p11 list --table");
    tmux->Keys("Enter");
    ASSERT_TRUE(tmux->WaitForScreen("out of 41")) << tmux->Pane();
    ASSERT_TRUE(tmux->WaitForScreen("(press space for more or escape to quit)")) << tmux->Screen();

    // Every line fits the 100 columns, and every row has all its columns.
    auto checkFits = [&](int columns) {
        std::string screen = tmux->Screen();
        int rows = 0;
        for (const std::string &line : Lines(screen)) {
            EXPECT_LE(Width(line), columns) << line;
            if (line.find(" │ ") != std::string::npos) {
                EXPECT_EQ(Count(line, "│"), Count(Lines(screen)[0], "│")) << line << "\n" << screen;
                ++rows;
            }
        }
        return rows;
    };
    const int rowsOnPage = checkFits(100);
    EXPECT_GE(rowsOnPage, 20);
    EXPECT_TRUE(tmux->Screen().find(" 1-") != std::string::npos) << tmux->Screen();

    // Space: the next page, here the last one (it ends at the last row).
    tmux->Keys("Space");
    ASSERT_TRUE(tmux->WaitForScreen("-41 out of 41")) << tmux->Screen();
    EXPECT_NE(tmux->Screen().find("Key k40"), std::string::npos) << tmux->Screen();
    EXPECT_NE(tmux->Screen().find("(escape to quit)"), std::string::npos) << tmux->Screen();

    // A narrower window: the table is drawn again to fit it.
    tmux->Resize(70, 30);
    ASSERT_TRUE(tmux->WaitForScreen("out of 41")) << tmux->Screen();
    for (int tries = 0; tries < 100 && Width(Lines(tmux->Screen())[0]) > 70; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    checkFits(70);

    // 'q' ends the pager; the whole table is printed once below.
    tmux->Keys("q");
    ASSERT_TRUE(tmux->WaitFor("SUCCESS: 41 public keys")) << tmux->Pane();
    ASSERT_TRUE(tmux->WaitFor("sh>", "SUCCESS: 41 public keys")) << tmux->Pane();
    const std::string pane = tmux->Pane();
    // (narrowed to the 70 columns: the Key ID column shows in full)
    const size_t reprint = pane.rfind("Label │");
    ASSERT_NE(reprint, std::string::npos) << pane;
    EXPECT_NE(pane.find("│ k01 ", reprint), std::string::npos) << pane;
    EXPECT_NE(pane.find("│ k40 ", reprint), std::string::npos) << pane;
    EXPECT_EQ(pane.find("(press space", reprint), std::string::npos) << pane;
    ExpectTerminalRestored(*tmux, "after-q");
}

TEST_F(ListTmux, BlocksKeepOneLinePerLineAndCtrlCRestores)
{
    std::unique_ptr<Tmux> tmux = Start("ALICE");
    tmux->Text(kClientConfig + " --p11 list --sort keyid --reverse");
    tmux->Keys("Enter");
    ASSERT_TRUE(tmux->WaitForScreen("(press space for more or escape to quit)")) << tmux->Pane();
    // The long label comes first ("long" sorts last, reversed): its line is
    // cut at the window's edge, and the next line is the key type's.
    const std::vector<std::string> lines = Lines(tmux->Screen());
    size_t at = 0;
    while (at < lines.size() && lines[at].find("  Label:       LLL") != 0)
        ++at;
    ASSERT_LT(at + 1, lines.size()) << tmux->Screen();
    EXPECT_EQ(Width(lines[at]), 100) << lines[at];
    EXPECT_EQ(lines[at + 1], "  Key-Type:    ECC-P384");
    for (const std::string &line : lines)
        EXPECT_LE(Width(line), 100) << line;

    tmux->Keys("C-c");
    ASSERT_TRUE(tmux->WaitFor("sh>", "Key-Type:")) << tmux->Pane();
    ExpectTerminalRestored(*tmux, "after-ctrl-c");
}

// The table on terminals from 20 to 200 columns, with ASCII, CJK and emoji
// labels: every cut counts display columns, so the output stays valid UTF-8,
// no line runs past the last column, and the rule under the header spans
// the table.
TEST_F(ListTmux, TableFitsNarrowAndWideTerminals)
{
    testutil::ConfigValues values = testutil::SignedInValues(*sim_, "AT-EMMA");
    testutil::SetUserValues("pkcs11", values);
    for (int width : {20, 24, 30, 120, 200}) {
        testutil::PtyHarness pty(testutil::PtyOptions{
            .cols = width,
            .rows = 40,
            .env = {"PKCS11USERCONFIG=" + config_.UserFile("pkcs11"), "PKCS11MACHINECONFIG=" + config_.MachineFile(),
                    "DADARATRACEFILE=" + dir_.file("no/trace")}});
        pty.StartProgram({testutil::kClientConfig, "--p11", "list", "--table"});
        ASSERT_TRUE(pty.WaitForScreen("out of 3")) << pty.Output();
        pty.Send("q");
        ASSERT_EQ(pty.Wait(), 0) << pty.Output();
        const testutil::TermScreen &screen = pty.Screen();
        EXPECT_TRUE(Utf8IsValid(pty.Output())) << width << " columns:\n" << pty.Output();
        EXPECT_EQ(screen.Wraps(), 0) << width << " columns:\n" << screen.Text();
        EXPECT_NE(screen.Text().find("SUCCESS: 3 public"), std::string::npos) << screen.Text();
        // Under the header names, the rule is as wide as the widest row.
        const std::vector<std::string> rows = screen.Rows();
        int widest = 0, rule = -1;
        for (const std::string &row : rows) {
            if (row.find("\u2500") != std::string::npos)
                rule = Utf8DisplayLen(row.c_str(), -1);
            else if (row.find(" \u2502 ") != std::string::npos)
                widest = std::max(widest, Utf8DisplayLen(row.c_str(), -1));
        }
        EXPECT_GE(rule, widest) << width << " columns:\n" << screen.Text();
        if (width >= 120) {
            EXPECT_NE(screen.Text().find("東京の署名鍵ラベル東京の署名鍵ラベル東京"), std::string::npos) << screen.Text();
        }
    }
}

// Blocks on narrow terminals: a line that does not fit is cut at the last
// column with a mark, so a cut ID (40 hexadecimal digits) never passes for
// a whole one; a line that fits is shown whole.
TEST_F(ListTmux, BlocksMarkWhatTheyCut)
{
    testutil::ConfigValues values = testutil::SignedInValues(*sim_, "AT-EMMA");
    testutil::SetUserValues("pkcs11", values);
    for (int width : {20, 24, 40, 200}) {
        SCOPED_TRACE(width);
        testutil::PtyHarness pty(testutil::PtyOptions{
            .cols = width,
            .rows = 40,
            .env = {"PKCS11USERCONFIG=" + config_.UserFile("pkcs11"), "PKCS11MACHINECONFIG=" + config_.MachineFile(),
                    "DADARATRACEFILE=" + dir_.file("no/trace")}});
        pty.StartProgram({testutil::kClientConfig, "--p11", "list"});
        ASSERT_TRUE(pty.WaitForScreen(" 1-3")) << pty.Output();
        const std::vector<std::string> rows = pty.Screen().Rows();
        pty.Send("q");
        ASSERT_EQ(pty.Wait(), 0) << pty.Output();
        EXPECT_EQ(pty.Screen().Wraps(), 0) << pty.Screen().Text();
        int ids = 0;
        for (const std::string &row : rows) {
            EXPECT_LE(Utf8DisplayLen(row.c_str(), -1), width) << row;
            const bool cut = row.size() >= 3 && row.compare(row.size() - 3, 3, "\u2026") == 0;
            if (row.rfind("  ID:          ", 0) == 0) {
                ++ids;
                const std::string hex = row.substr(15, cut ? row.size() - 18 : std::string::npos);
                EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEFabcdef"), std::string::npos) << row;
                // Whole (40 digits) only where it fits; else cut at the edge, marked.
                EXPECT_EQ(cut, width < 15 + 40) << row;
                EXPECT_EQ(hex.size(), cut ? static_cast<size_t>(width - 15 - 1) : 40u) << row;
            }
            if (row.rfind("  Label:       release-signing", 0) == 0) {
                EXPECT_EQ(cut, width < 15 + 43) << row;
            }
        }
        EXPECT_EQ(ids, 3) << pty.Screen().Text();
    }
}

TEST_F(ListTmux, PendingCountdownAndAKeySkipsIt)
{
    const size_t before = testutil::RequestsTo(*sim_, "/dezeve/api/getobjects").size();
    std::unique_ptr<Tmux> tmux = Start("DAVE");
    tmux->Text(kClientConfig + " --p11 list --table");
    tmux->Keys("Enter");
    ASSERT_TRUE(tmux->WaitFor("Some objects are still being created. Waiting 10 seconds before trying again."))
        << tmux->Pane();
    ASSERT_TRUE(tmux->WaitForScreen("10 seconds remaining. (Press any key to retry immediately)")) << tmux->Pane();
    ASSERT_TRUE(tmux->WaitForScreen("9 seconds remaining. (Press any key to retry immediately)")) << tmux->Pane();
    // Unheeded, the countdown would go on for at least 8 s more.
    const auto pressed = std::chrono::steady_clock::now();
    tmux->Keys("x");
    ASSERT_TRUE(tmux->WaitForScreen("Coming")) << tmux->Pane();
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, std::chrono::seconds(8));
    EXPECT_EQ(testutil::RequestsTo(*sim_, "/dezeve/api/getobjects").size(), before + 2);
    // The countdown left no text behind.
    EXPECT_EQ(tmux->Screen().find("seconds remaining"), std::string::npos) << tmux->Screen();
    tmux->Keys("q");
    ASSERT_TRUE(tmux->WaitFor("NOTICE: Some objects are still pending creation or have not been uploaded yet."))
        << tmux->Pane();
    ASSERT_TRUE(tmux->WaitFor("sh>", "SUCCESS: 2 public keys")) << tmux->Pane();
    ExpectTerminalRestored(*tmux, "after-countdown");
}

}  // namespace clientconfig_list_tmux_test
