// Line prompts and yes/no questions: the line editor and the questions on a
// real pseudo-terminal (editing keys, masking, completion candidates, a long
// paste, a window-size change, stopping and continuing, the end of input),
// and plain lines read from a pipe.
#include "capture.h"
#include "console_child.h"
#include "piped_stdin.h"
#include "pty_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace cli_prompt_test {

using testutil::PtyHarness;
using testutil::PtyOptions;

// What a prompt gave, as the child reports it.
void Report(int number, const char *result)
{
    CLIOutF(0, 0, -1, -1, "[%d:%s]\n", number, result ? result : "(null)");
    CLIFlush();
}

bool Echoes(const struct termios &t)
{
    return (t.c_lflag & ECHO) != 0;
}

// ---------------------------------------------------------------------------
// Questions.

TEST(CliAsk, AnswersOnATerminal)
{
    struct Case {
        const char *answers;
        std::string keys;  // empty: the terminal hangs up instead
        int result;
        const char *shown;
    };
    const Case cases[] = {
        {"yN", "\r", 'n', "Retry? (y/N) N"},
        {"Yn", "\r", 'y', "Retry? (Y/n) Y"},
        {"yN", "Y", 'y', "Retry? (y/N) y"},
        {"Yn", "N", 'n', "Retry? (Y/n) n"},
        {"yN", "x\033[A q\tn", 'n', "Retry? (y/N) N"},  // other keys ignored; the echo as answers spells it
        {"y, N", "y", 'y', "Retry? (y/N) y"},
        {"yn", "\r", 0, "Retry? (y/n)"},  // Enter without a default: no answer, no echo
        {"yN", "", 0, "Retry? (y/N)"},   // the end of input
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.answers) + " keys " + std::to_string(c.keys.size()));
        PtyHarness pty(PtyOptions{.cols = 60, .rows = 8});
        pty.Start([&] {
            signal(SIGHUP, SIG_IGN);  // a hang-up ends the input, not the process
            testutil::StartTestConsole();
            int answer = CLIAsk("Retry?", c.answers);
            CLISetConsoleMode('B');
            return answer;
        });
        ASSERT_TRUE(pty.WaitForScreen("Retry? (")) << pty.Output();
        if (c.keys.empty())
            pty.CloseMaster();
        else
            pty.Send(c.keys);
        EXPECT_EQ(pty.Wait(), c.result) << pty.Output();
        EXPECT_EQ(pty.Screen().Row(0), c.shown);
    }
}

// ---------------------------------------------------------------------------
// Plain lines from a pipe (console mode 'B'): prompts and questions read the
// same way, one whole line each, and nothing beyond it.

class CliPromptPipeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        cliResetState();
        cliState.interactive = 1;  // as under LRX_CONFIG_FORCE_INTERACTIVE
        input_ = std::make_unique<testutil::PipedStdin>();
        ASSERT_EQ(CLICmd(Handler, "getg(rant)", "summary", nullptr), 1);
        ASSERT_EQ(CLIArg('S', "us(ername) :user", "user"), 1);
        ASSERT_EQ(CLIArg('S', "pas(sword) :pass", "password"), 1);
        ASSERT_EQ(CLIArg('B', "forc(e) f!", "force"), 1);
        const char *argv[] = {"prog", "getgrant", "--force"};
        ASSERT_EQ(CLIParse(3, argv), 0);
    }
    void TearDown() override
    {
        input_.reset();
        cliResetState();
    }
    static int Handler() { return 0; }
    void Type(const std::string &bytes) { input_->Type(bytes); }
    void EndInput() { input_->EndInput(); }
    std::string Unread() { return input_->Unread(); }
    std::string Value(const char *name)
    {
        const char *v = CLIGetS(name);
        return v ? v : "(null)";
    }
    std::unique_ptr<testutil::PipedStdin> input_;
};

TEST_F(CliPromptPipeTest, PromptsAndQuestionsTakeOneLineEach)
{
    testutil::StdoutCapture out;
    Type("alice\r\ny\n  n\nmaybe\n\nrest");
    EXPECT_STREQ(CLIPromptS("username", 0, "Enter your username: ", 0, nullptr, nullptr), "alice");
    EXPECT_EQ(CLIAsk("Retry?", "yN"), 'y');
    EXPECT_EQ(CLIAsk("Again?", "yN"), 'n');  // blanks before the answer
    EXPECT_EQ(CLIAsk("More?", "Yn"), 'y');   // "maybe" is no answer; the empty line is Enter
    // Nothing beyond the last line was read.
    EXPECT_EQ(Unread(), "rest");
    EXPECT_EQ(Value("username"), "alice");  // the typed value is the option's now
    EXPECT_EQ(out.Text(), "Enter your username: \nRetry? (y/N) y\nAgain? (y/N) N\nMore? (Y/n) Y\n");
}

TEST_F(CliPromptPipeTest, EmptyLinesLongLinesAndTheEndOfInput)
{
    testutil::StdoutCapture out;
    const std::string token(16 * 1024, 'T');
    const std::string tooLong(CLI_PROMPT_SIZE + 100, 'A');
    Type("\n" + token + "\r\n" + tooLong + "\ntail\n");
    // An empty line is a value of its own.
    EXPECT_STREQ(CLIPromptS("password", 0, "Password: ", 1, nullptr, nullptr), "");
    EXPECT_EQ(Value("password"), "");
    // The longest token the library takes fits whole.
    const char *got = CLIPromptS("token", 1, "Token: ", 1, nullptr, nullptr);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got), token);
    // A longer line is refused whole; its tail never becomes the next value.
    EXPECT_EQ(CLIPromptS("refresh", 1, "Refresh: ", 1, nullptr, nullptr), nullptr);
    EXPECT_EQ(Value("refresh"), "(null)");
    EXPECT_NE(out.Take().find("ERROR: The line entered is longer than"), std::string::npos);
    EXPECT_STREQ(CLIPromptS("refresh", 1, "Refresh: ", 1, nullptr, nullptr), "tail");
    // At the end of input a forced prompt gives nothing and keeps the value.
    Type("alice\n");
    ASSERT_STREQ(CLIPromptS("username", 0, nullptr, 0, nullptr, nullptr), "alice");
    EndInput();
    EXPECT_EQ(CLIPromptS("username", 1, "User: ", 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(Value("username"), "alice");
    EXPECT_EQ(CLIAsk("Retry?", "Yn"), 0);
}

TEST_F(CliPromptPipeTest, OptionsGivenNamedAndUnknown)
{
    testutil::StdoutCapture out;
    // A flag is not prompted for; a name no option knows becomes a hidden
    // global text option that later lookups find.
    EXPECT_STREQ(CLIPromptS("force", 0, nullptr, 0, nullptr, nullptr), "true");
    EXPECT_EQ(CLIPromptS("force", 1, nullptr, 0, nullptr, nullptr), nullptr);
    Type("hunter2\n");
    char temporary[] = "apikey";
    EXPECT_STREQ(CLIPromptS(temporary, 0, nullptr, 1, nullptr, nullptr), "hunter2");
    memset(temporary, 'x', sizeof temporary - 1);  // the registry keeps its own copy of the name
    EXPECT_EQ(Value("apikey"), "hunter2");
    EXPECT_EQ(Unread(), "");
    // Not interactive: a question answers no at once and reads nothing.
    cliState.interactive = 0;
    Type("y\n");
    EXPECT_EQ(CLIAsk("Retry?", "Yn"), 0);
    EXPECT_EQ(Unread(), "y\n");
    EXPECT_EQ(out.Text().find("Retry?"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The line editor.

TEST(CliPromptEditor, EditingKeys)
{
    PtyHarness pty(PtyOptions{.cols = 60, .rows = 12});
    pty.Start([] {
        testutil::StartTestConsole();
        char buf[64] = "";
        Report(1, CLIPrompt("Name: ", 0, buf, sizeof buf, nullptr, nullptr));
        strcpy(buf, "default");
        Report(2, CLIPrompt("Name: ", 0, buf, sizeof buf, nullptr, nullptr));
        strcpy(buf, "keep");
        Report(3, CLIPrompt(nullptr, 0, buf, sizeof buf, nullptr, nullptr));
        buf[0] = '\0';
        Report(4, CLIPrompt("Empty: ", 0, buf, sizeof buf, nullptr, nullptr));
        char small[20] = "";  // the text keeps 12 bytes free: 7 characters
        Report(5, CLIPrompt("Small: ", 0, small, sizeof small, nullptr, nullptr));
        CLISetConsoleMode('B');
        return 0;
    });
    ASSERT_TRUE(pty.WaitForScreen("Name:")) << pty.Output();
    // Insert, move, delete.
    pty.Send("abc\033[D\033[DX\033[HS\033[FEE\177");
    ASSERT_TRUE(pty.WaitForScreen("Name: SaXbcE")) << pty.Output();
    // Escape, a function key and the arrows without candidates change
    // nothing (one at a time: the key reader takes what arrives together as
    // one sequence); Enter ends.
    for (const char *key : {"\033", "\033OP", "\033[A", "\033[B"}) {
        size_t before = pty.Output().size();
        pty.Send(key);
        ASSERT_TRUE(pty.WaitFor([&] { return pty.Output().find("Name: ", before) != std::string::npos; }))
            << "no redraw after a key";
    }
    pty.Send("\r");
    ASSERT_TRUE(pty.WaitForOutput("[1:")) << pty.Output();
    // Ctrl+L clears the text.
    ASSERT_TRUE(pty.WaitForScreen("Name: default")) << pty.Output();
    pty.Send("\fok\r");
    // A window-size change redraws and keeps what was typed.
    ASSERT_TRUE(pty.WaitForScreen(": keep")) << pty.Output();
    pty.Send("er");
    ASSERT_TRUE(pty.WaitForScreen(": keeper")) << pty.Output();
    size_t before = pty.Output().size();
    pty.Resize(50, 12);
    ASSERT_TRUE(pty.WaitFor([&] { return pty.Output().find(": ", before) != std::string::npos; })) << pty.Output();
    pty.Send("s\r");
    ASSERT_TRUE(pty.WaitForScreen("Empty:")) << pty.Output();
    pty.Send("\r");
    ASSERT_TRUE(pty.WaitForScreen("Small:")) << pty.Output();
    pty.Send("abcdefghij\r");
    EXPECT_EQ(pty.Wait(), 0) << pty.Output();
    const std::string &out = pty.Output();
    EXPECT_NE(out.find("[1:SaXbcE]"), std::string::npos) << out;
    EXPECT_NE(out.find("[2:ok]"), std::string::npos) << out;
    EXPECT_NE(out.find("[3:keepers]"), std::string::npos) << out;
    EXPECT_NE(out.find("[4:(null)]"), std::string::npos) << out;
    EXPECT_NE(out.find("[5:abcdefg]"), std::string::npos) << out;
    // Once done the prompt stays with its text.
    EXPECT_NE(pty.Screen().Text().find("Name: SaXbcE"), std::string::npos) << pty.Screen().Text();
}

TEST(CliPromptEditor, LongTextScrollsWithTheCursor)
{
    PtyHarness pty(PtyOptions{.cols = 30, .rows = 6});
    pty.Start([] {
        testutil::StartTestConsole();
        char buf[64] = "";
        Report(1, CLIPrompt("Name: ", 0, buf, sizeof buf, nullptr, nullptr));
        CLISetConsoleMode('B');
        return 0;
    });
    const std::string text = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";  // 40 characters
    ASSERT_TRUE(pty.WaitForScreen("Name:")) << pty.Output();
    pty.Send(text);
    // 22 columns for the text: its end behind "…".
    ASSERT_TRUE(pty.WaitForScreen("Name: \u2026" + text.substr(19))) << pty.Screen().Text();
    // The cursor may be placed by a later write than the text.
    pty.WaitFor([&] { return pty.Screen().CursorColumn() == 28; });
    EXPECT_EQ(pty.Screen().CursorColumn(), 28);
    // At the start the beginning shows, and what is typed there.
    pty.Send("\033[HX");
    ASSERT_TRUE(pty.WaitForScreen("Name: X" + text.substr(0, 21))) << pty.Screen().Text();
    pty.WaitFor([&] { return pty.Screen().CursorColumn() == 7; });
    EXPECT_EQ(pty.Screen().CursorColumn(), 7);
    pty.Send("\r");
    EXPECT_EQ(pty.Wait(), 0) << pty.Output();
    EXPECT_NE(pty.Output().find("[1:X" + text + "]"), std::string::npos);
}

TEST(CliPromptEditor, MaskedInputShowsOneStarPerCharacter)
{
    PtyHarness pty(PtyOptions{.cols = 60, .rows = 8});
    pty.Start([] {
        testutil::StartTestConsole();
        char buf[64] = "";
        const char *got = CLIPrompt("Password: ", 1, buf, sizeof buf, nullptr, nullptr);
        CHILD_CHECK(got && strcmp(got, "p\u00e4ssw\u00f6rd") == 0);
        CLIOut(0, 0, -1, -1, "done\n");
        CLISetConsoleMode('B');
        return 0;
    });
    ASSERT_TRUE(pty.WaitForScreen("Password:")) << pty.Output();
    pty.Send("p\u00e4ssw\u00f6rd");
    ASSERT_TRUE(pty.WaitForScreen("Password: ********")) << pty.Output();
    EXPECT_FALSE(Echoes(pty.Attributes()));
    pty.Send("\r");
    EXPECT_EQ(pty.Wait(), 0) << pty.Output();
    EXPECT_EQ(pty.Screen().Row(0), "Password: ********");
    for (const char *part : {"p\u00e4ss", "w\u00f6rd", "\u00e4ssw"})
        EXPECT_EQ(pty.Output().find(part), std::string::npos) << part;
}

// Candidates for the completion tests: the words that begin with the typed
// text (in any case), Enter's choice as configured, and a record of the calls.
struct Words {
    std::vector<std::string> words;
    long result = 1;
    int calls = 0;
    bool closed = false;  // the final call came and freed the table
};

long WordsCallback(char *text, size_t, CliTable **table, void *data)
{
    Words *w = static_cast<Words *>(data);
    ++w->calls;
    if (!text) {
        w->closed = CLITableClose(table) == 0;
        return 0;
    }
    if (!*table) {
        *table = CLITableOpen(1);
        CLITableAdd(*table, "Label", nullptr);
        for (const std::string &word : w->words) {
            CLITableAddRow(*table);
            CLITableAdd(*table, word.c_str(), nullptr);
        }
    }
    size_t n = strlen(text);
    for (int row = 0; row < (*table)->rows; ++row) {
        const std::string &cell = CLITableGetCell(*table, 0, row, 0)->text;
        CLITableGetCell(*table, -1, row, 0)->hidden = strncasecmp(cell.c_str(), text, n) == 0 ? 0 : 1;
    }
    return w->result;
}

TEST(CliPromptEditor, CompletionCandidates)
{
    PtyHarness pty(PtyOptions{.cols = 60, .rows = 16});
    pty.Start([] {
        testutil::StartTestConsole();
        char buf[64] = "";
        Words a{{"alpha1", "Alpha2", "beta"}};
        Report(1, CLIPrompt("Label: ", 0, buf, sizeof buf, WordsCallback, &a));
        CHILD_CHECK(a.closed);
        buf[0] = '\0';
        Words b{{"alpha10", "alpha"}};
        Report(2, CLIPrompt("Label: ", 0, buf, sizeof buf, WordsCallback, &b));
        buf[0] = '\0';
        Words c{{"x\u00e91", "x\u00e82"}, 0};
        Report(3, CLIPrompt("Label: ", 0, buf, sizeof buf, WordsCallback, &c));
        buf[0] = '\0';
        Words d{{"alpha1"}};
        Report(4, CLIPrompt("Label: ", 0, buf, sizeof buf, WordsCallback, &d));
        CHILD_CHECK(d.closed && d.calls >= 4);
        CLISetConsoleMode('B');
        return 0;
    });
    const auto &s = pty.Screen();
    // Candidates below the input line, indented by the prompt, with the footer.
    ASSERT_TRUE(pty.WaitForScreen("(Press control+c to cancel)")) << pty.Output();
    EXPECT_EQ(s.Row(1), "       alpha1");
    EXPECT_EQ(s.Row(2), "       Alpha2");
    EXPECT_EQ(s.Row(3), "       beta");
    // Tab: the common beginning, in the first candidate's case; a second Tab
    // opens the menu, Down moves, Enter chooses; Enter then takes the
    // candidate equal to the text.
    pty.Send("al\t");
    ASSERT_TRUE(pty.WaitForScreen("Label: alpha")) << pty.Output();
    EXPECT_EQ(s.Text().find("beta"), std::string::npos);  // filtered out
    EXPECT_NE(s.Row(3).find("(Press control+c to cancel)"), std::string::npos);
    pty.Send("\t");
    ASSERT_TRUE(pty.WaitForScreen("escape to quit")) << pty.Output();
    pty.Send("\033[B\r");
    ASSERT_TRUE(pty.WaitForScreen("Label: Alpha2")) << pty.Output();
    pty.Send("\r");
    ASSERT_TRUE(pty.WaitForOutput("[1:")) << pty.Output();
    // Enter prefers the candidate equal to the text over the first one.
    pty.Send("alpha\r");
    ASSERT_TRUE(pty.WaitForOutput("[2:")) << pty.Output();
    // The common beginning stops on a character boundary: 'x', not 'x' and
    // the first byte that 'é' and 'è' share.
    pty.Send("\t\r");
    ASSERT_TRUE(pty.WaitForOutput("[3:")) << pty.Output();
    // Enter with no candidate shown does nothing.
    pty.Send("zz\r");
    ASSERT_TRUE(pty.WaitForScreen("-- No matches --")) << pty.Output();
    pty.Send("\177\177\r");
    EXPECT_EQ(pty.Wait(), 0) << pty.Output();
    const std::string &out = pty.Output();
    EXPECT_NE(out.find("[1:Alpha2]"), std::string::npos) << out;
    EXPECT_NE(out.find("[2:alpha]"), std::string::npos) << out;
    EXPECT_NE(out.find("[3:x]"), std::string::npos) << out;
    EXPECT_NE(out.find("[4:alpha1]"), std::string::npos) << out;
}

TEST(CliPromptEditor, PasteOfTheLongestToken)
{
    static const std::string token = [] {
        std::string t;
        for (size_t i = 0; i < 16 * 1024; ++i)
            t += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"[(i * 7) % 64];
        return t;
    }();
    PtyHarness pty(PtyOptions{.cols = 80, .rows = 8});
    pty.Start([] {
        testutil::StartTestConsole();
        std::vector<char> buf(CLI_PROMPT_SIZE, '\0');
        const char *got = CLIPrompt("Token: ", 1, buf.data(), buf.size(), nullptr, nullptr);
        CHILD_CHECK(got && std::string(got) == token);
        // More than fits is cut where the 12 spare bytes begin.
        buf.assign(buf.size(), '\0');
        got = CLIPrompt("Token: ", 1, buf.data(), buf.size(), nullptr, nullptr);
        CHILD_CHECK(got && strlen(got) == CLI_PROMPT_SIZE - 13);
        CLISetConsoleMode('B');
        return 0;
    });
    ASSERT_TRUE(pty.WaitForScreen("Token:")) << pty.Output();
    pty.Send(token + "\r");
    pty.Send(token + token + "\r");
    EXPECT_EQ(pty.Wait(), 0) << pty.Output().substr(pty.Output().size() > 2000 ? pty.Output().size() - 2000 : 0);
    // The stars fill the line but never wrap it.
    EXPECT_EQ(pty.Screen().Row(0), "Token: " + std::string(71, '*'));
    EXPECT_EQ(pty.Output().find("ABCDEFGH"), std::string::npos);
}

TEST(CliPromptEditor, TheEndOfInputEndsPromptAndQuestion)
{
    PtyHarness pty(PtyOptions{.cols = 60, .rows = 8});
    pty.Start([] {
        signal(SIGHUP, SIG_IGN);
        testutil::StartTestConsole();
        char buf[64] = "typed";
        Words w{{"alpha"}};
        const char *got = CLIPrompt("Label: ", 0, buf, sizeof buf, WordsCallback, &w);
        // No value, after the callback's final call; then a question ends at once.
        CHILD_CHECK(got == nullptr);
        CHILD_CHECK(w.closed);
        CHILD_CHECK(CLIAsk("Retry?", "Yn") == 0);
        return 42;
    });
    ASSERT_TRUE(pty.WaitForScreen("Label: typed")) << pty.Output();
    pty.CloseMaster();
    EXPECT_EQ(pty.Wait(), 42) << pty.Output();
}

TEST(CliPromptEditor, ContinuingPutsTheModesBackAndRedraws)
{
    PtyHarness pty(PtyOptions{.cols = 60, .rows = 8});
    pty.Start([] {
        testutil::StartTestConsole();
        char buf[64] = "";
        const char *got = CLIPrompt("Password: ", 1, buf, sizeof buf, nullptr, nullptr);
        CHILD_CHECK(got && strcmp(got, "secret-one") == 0);
        CLISetConsoleMode('B');
        return 0;
    });
    ASSERT_TRUE(pty.WaitForScreen("Password:")) << pty.Output();
    pty.Send("secret");
    ASSERT_TRUE(pty.WaitForScreen("Password: ******")) << pty.Output();
    // Stopped, the shell puts its own modes in force; continuing puts the
    // prompt's back and draws it again with what was typed.
    ASSERT_EQ(kill(pty.Pid(), SIGSTOP), 0);
    struct termios cooked = pty.Attributes();
    cooked.c_lflag |= ECHO | ICANON;
    ASSERT_EQ(tcsetattr(pty.Master(), TCSANOW, &cooked), 0);
    ASSERT_TRUE(Echoes(pty.Attributes()));
    size_t before = pty.Output().size();
    ASSERT_EQ(kill(pty.Pid(), SIGCONT), 0);
    ASSERT_TRUE(pty.WaitFor([&] { return !Echoes(pty.Attributes()); })) << "echo stays on";
    ASSERT_TRUE(pty.WaitFor([&] { return pty.Output().find("Password: ", before) != std::string::npos; }))
        << pty.Output();
    // Ctrl+Z: the handler gives the terminal back and takes it again (the
    // kernel drops the stop itself for this orphaned test process).
    before = pty.Output().size();
    pty.Send("\032");
    ASSERT_TRUE(pty.WaitFor([&] { return pty.Output().find("Password: ", before) != std::string::npos; }))
        << pty.Output();
    ASSERT_TRUE(pty.WaitFor([&] { return !Echoes(pty.Attributes()); })) << "echo stays on";
    pty.Send("-one");
    ASSERT_TRUE(pty.WaitForScreen("Password: **********")) << pty.Output();
    EXPECT_FALSE(Echoes(pty.Attributes()));
    pty.Send("\r");
    EXPECT_EQ(pty.Wait(), 0) << pty.Output();
    EXPECT_EQ(pty.Output().find("secret"), std::string::npos);
    EXPECT_EQ(pty.Output().find("-one"), std::string::npos);
}

TEST(CliPromptEditor, PlainLineOnATerminalHidesMaskedInput)
{
    // NO_ANSI on a terminal: console mode 'B', lines read as typed.
    PtyHarness pty(PtyOptions{.cols = 60, .rows = 8});
    pty.Start([] {
        cliResetState();
        cliSaveTerminalModes();
        cliInstallSignalHandlers();
        CLISetConsoleMode('B');
        char buf[64] = "";
        const char *got = CLIPrompt("Secret: ", 1, buf, sizeof buf, nullptr, nullptr);
        CHILD_CHECK(got && strcmp(got, "hunter2") == 0);
        struct termios t;
        tcgetattr(STDIN_FILENO, &t);
        CHILD_CHECK(t.c_lflag & ECHO);  // back on afterwards
        got = CLIPrompt("Name: ", 0, buf, sizeof buf, nullptr, nullptr);
        CHILD_CHECK(got && strcmp(got, "alice") == 0);
        return 0;
    });
    ASSERT_TRUE(pty.WaitForScreen("Secret:")) << pty.Output();
    ASSERT_TRUE(pty.WaitFor([&] { return !Echoes(pty.Attributes()); }));
    EXPECT_TRUE(pty.Attributes().c_lflag & ICANON);
    pty.Send("hunter2\n");
    ASSERT_TRUE(pty.WaitForScreen("Name:")) << pty.Output();
    pty.Send("alice\n");
    EXPECT_EQ(pty.Wait(), 0) << pty.Output();
    EXPECT_EQ(pty.Output().find("hunter2"), std::string::npos);
    EXPECT_NE(pty.Output().find("alice"), std::string::npos);  // echoed by the terminal
}

}  // namespace cli_prompt_test
