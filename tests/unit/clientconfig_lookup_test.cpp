// The label and file prompts of the configuration utility: the candidate
// text and matching of labels (the bracketed GnuPG form), the file
// completion's candidates, the file prompt reading piped answers (asked
// again, given values, the end of input), and "~/sub/ab" completed on a
// real pseudo-terminal in a private home directory.
#include "capture.h"
#include "child.h"
#include "cli_internal.h"
#include "console_child.h"
#include "lookup.h"
#include "piped_stdin.h"
#include "pty_harness.h"
#include "testutil.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace clientconfig_lookup_test {

using testutil::PtyHarness;
using testutil::PtyOptions;
using testutil::TempDir;

HsmObject Object(const char *label, uint32_t environment)
{
    HsmObject o;
    memset(&o, 0, sizeof o);
    o.Label = const_cast<char *>(label);
    o.EnvironmentType = environment;
    return o;
}

TEST(LabelLookup, CandidatesAndMatches)
{
    struct Case {
        const char *label;
        uint32_t environment;
        const char *candidate;
        std::vector<const char *> matches, misses;
    };
    const Case cases[] = {
        {"Build-Prod", HSM_ENV_CERTIFICATE, "Build-Prod", {"build-prod", "BUILD-PROD"}, {"Build", "Build-Prod "}},
        // GnuPG labels: the word in the last brackets stands for the label.
        {"Alice Builder [Signer]", HSM_ENV_GPG, "Signer", {"signer", "alice builder [signer]"}, {"Alice Builder"}},
        {"[a] and [b]", HSM_ENV_GPG, "b", {"B", "[A] and [B]"}, {"a"}},
        {"odd ] and [ order", HSM_ENV_GPG, "odd ] and [ order", {"ODD ] and [ order"}, {" and ", ""}},
        {"empty []", HSM_ENV_GPG, "", {"EMPTY []", ""}, {"empty"}},
        // Brackets mean nothing outside GnuPG environments.
        {"Cert [x]", HSM_ENV_CERTIFICATE, "Cert [x]", {"cert [X]"}, {"x"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        HsmObject o = Object(c.label, c.environment);
        EXPECT_EQ(LabelCandidate(&o), c.candidate);
        for (const char *answer : c.matches)
            EXPECT_TRUE(LabelMatches(&o, answer)) << answer;
        for (const char *answer : c.misses)
            EXPECT_FALSE(LabelMatches(&o, answer)) << answer;
    }
    HsmObject none = Object(nullptr, HSM_ENV_GPG);
    EXPECT_EQ(LabelCandidate(&none), "");
    EXPECT_FALSE(LabelMatches(&none, ""));
}

// ---------------------------------------------------------------------------
// File completion.

std::set<std::string> Candidates(CliTable *table)
{
    std::set<std::string> out;
    for (int row = 0; table && row < table->rows; ++row)
        out.insert(CLITableGetCell(table, 0, row, 0)->text);
    return out;
}

// The candidates the file completion gives for a typed text.
std::set<std::string> Complete(const std::string &typed, unsigned char mode, std::string *rewritten = nullptr)
{
    std::vector<char> text(4096, '\0');
    memcpy(text.data(), typed.data(), typed.size());
    CliTable *table = nullptr;
    EXPECT_EQ(cliPromptFileCB(text.data(), text.size(), &table, &mode), 0);
    std::set<std::string> out = Candidates(table);
    if (rewritten)
        *rewritten = text.data();
    // The closing call frees the table.
    cliPromptFileCB(nullptr, 0, &table, &mode);
    EXPECT_EQ(table, nullptr);
    return out;
}

class FileCompletion : public ::testing::Test {
protected:
    void SetUp() override
    {
        d_ = dir_.file("d");
        ASSERT_EQ(mkdir(d_.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((d_ + "/alpine").c_str(), 0700), 0);
        testutil::WriteFile(d_ + "/Alpha.txt", "a");
        testutil::WriteFile(d_ + "/beta.txt", "b");
        ASSERT_EQ(symlink("Alpha.txt", (d_ + "/link").c_str()), 0);
        ASSERT_EQ(mkfifo((d_ + "/fifo").c_str(), 0600), 0);
    }
    TempDir dir_;
    std::string d_;
};

TEST_F(FileCompletion, EntriesOfTheTypedDirectory)
{
    const unsigned char files = PROMPT_FILE_FILES, dirs = PROMPT_FILE_DIRS;
    struct Case {
        std::string typed;
        unsigned char mode;
        std::set<std::string> candidates;
    };
    const std::string d = d_;
    const Case cases[] = {
        // Names that begin with the typed name in any case; directories with
        // "/"; links count as files; a pipe is never offered.
        {d + "/al", files, {d + "/Alpha.txt", d + "/alpine/"}},
        {d + "/", files, {d + "/Alpha.txt", d + "/alpine/", d + "/beta.txt", d + "/link"}},
        // Directories stay candidates to walk into, files only when allowed.
        {d + "/", dirs, {d + "/alpine/"}},
        {d + "/zz", files, {}},
        {d + "/missing/a", files, {}},
        {d + "/Alpha.txt/x", files, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(Complete(c.typed, c.mode), c.candidates);
    }
    // Without a slash the current directory is searched; a first slash is
    // the root directory.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(d_.c_str()), 0);
    std::set<std::string> here = Complete("AL", files);
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(here, (std::set<std::string>{"Alpha.txt", "alpine/"}));
    EXPECT_TRUE(Complete("/et", dirs).count("/etc/"));
}

TEST_F(FileCompletion, TildeStandsForTheHomeDirectory)
{
    struct passwd *pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    const std::string home = pw->pw_dir;
    std::string rewritten;
    // Only the text is rewritten here: the home directory's entries are not
    // looked at (the terminal test below does that in a home of its own).
    Complete("~///nothing-here-xyz/ab", PROMPT_FILE_FILES, &rewritten);
    EXPECT_EQ(rewritten, home + "/nothing-here-xyz/ab");
    Complete("~nothing", PROMPT_FILE_FILES, &rewritten);
    EXPECT_EQ(rewritten, "~nothing");
}

// ---------------------------------------------------------------------------
// The file prompt with answers from a pipe.

class FilePromptPipe : public FileCompletion {
protected:
    void TearDown() override
    {
        input_.reset();
        cliResetState();
    }
    // A fresh command line and standard input.
    void Parse(std::vector<const char *> args)
    {
        input_.reset();  // the previous pipe gives standard input back first
        cliResetState();
        cliState.interactive = 1;  // as under LRX_CONFIG_FORCE_INTERACTIVE
        input_ = std::make_unique<testutil::PipedStdin>();
        ASSERT_EQ(CLICmd(Handler, "getc(ertificate)", "summary", nullptr), 1);
        ASSERT_EQ(CLIArg('S', "fi(lename) :file", "file"), 1);
        args.insert(args.begin(), {"prog", "getcertificate"});
        ASSERT_EQ(CLIParse(static_cast<int>(args.size()), args.data()), 0);
    }
    static int Handler() { return 0; }
    std::string Ask(int force, int files, int directories, int mustExist)
    {
        const char *got = CLIPromptFile("filename", force, "File: ", files, directories, mustExist);
        return got ? got : "(null)";
    }
    std::unique_ptr<testutil::PipedStdin> input_;
};

TEST_F(FilePromptPipe, KindsAskedAgainAndTheEndOfInput)
{
    testutil::StdoutCapture out;
    const std::string file = d_ + "/Alpha.txt", dir = d_ + "/alpine", fifo = d_ + "/fifo";
    struct Case {
        std::string typed;  // lines; the input then ends
        int files, directories, mustExist;
        std::string result;
    };
    const Case cases[] = {
        // A directory where a file is wanted is asked for again.
        {dir + "\n" + file + "\n", 1, 0, 0, file},
        {dir + "\n", 0, 1, 1, dir},
        // Something else (a pipe) only where the path need not exist.
        {fifo + "\n" + file + "\n", 1, 0, 1, file},
        {fifo + "\n", 1, 0, 0, fifo},
        // A missing path: taken where it need not exist.
        {d_ + "/new.pem\n", 1, 0, 0, d_ + "/new.pem"},
        {d_ + "/new.pem\n" + file + "\n", 1, 0, 1, file},
        // No answer; the end of input ends the asking too.
        {"\n", 1, 0, 0, "(null)"},
        {d_ + "/new.pem\n", 1, 0, 1, "(null)"},
        {dir + "\n", 1, 0, 0, "(null)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.typed);
        Parse({});
        input_->Type(c.typed);
        input_->EndInput();
        EXPECT_EQ(Ask(0, c.files, c.directories, c.mustExist), c.result);
        EXPECT_EQ(input_->Unread(), "");
    }
}

TEST_F(FilePromptPipe, GivenValues)
{
    testutil::StdoutCapture out;
    Parse({"--filename", "given.pem"});
    input_->Type("typed.pem\n");
    // Taken as given, unchecked, unless asked again where someone can answer.
    EXPECT_EQ(Ask(0, 1, 0, 1), "given.pem");
    cliState.interactive = 0;
    EXPECT_EQ(Ask(1, 1, 0, 0), "given.pem");
    EXPECT_EQ(input_->Unread(), "typed.pem\n");  // nothing was read (Unread takes it)
    input_->Type("typed.pem\n");
    cliState.interactive = 1;
    EXPECT_EQ(Ask(1, 1, 0, 0), "typed.pem");
    EXPECT_STREQ(CLIGetS("filename"), "typed.pem");
}

// ---------------------------------------------------------------------------
// On a terminal: "~/sub/ab" lists that subdirectory of the home directory.

TEST(FilePromptTerminal, CompletesInTheHomeDirectory)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a private home directory needs root";
    struct passwd *pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    const std::string home = pw->pw_dir;
    TempDir dir;
    const std::string sub = dir.file("sub");
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    for (const char *name : {"abc.txt", "ABD.pem", "xyz.txt"})
        testutil::WriteFile(sub + "/" + name, "x");
    ASSERT_EQ(mkdir((sub + "/abdir").c_str(), 0700), 0);

    PtyHarness pty(PtyOptions{.cols = 80, .rows = 16});
    pty.Start([&] {
        std::string why = testutil::EnterPrivateHome(dir.path());
        if (!why.empty()) {
            fprintf(stderr, "%s\r\n", why.c_str());
            return 2;
        }
        testutil::StartTestConsole();
        const char *argv[] = {"prog", "getcertificate"};
        CHILD_CHECK(CLICmd([] { return 0; }, "getc(ertificate)", "summary", nullptr) == 1);
        CHILD_CHECK(CLIArg('S', "fi(lename) :file", "file") == 1);
        CHILD_CHECK(CLIParse(2, argv) == 0);
        const char *got = CLIPromptFile("filename", 1, "Output file: ", 1, 0, 0);
        CLIOutF(0, 0, -1, -1, "[%s]\n", got ? got : "(null)");
        CLISetConsoleMode('B');
        return 0;
    });
    const auto &s = pty.Screen();
    ASSERT_TRUE(pty.WaitForScreen("Output file:")) << pty.Output();
    pty.Send("~/sub/ab");
    ASSERT_TRUE(pty.WaitForScreen("Output file: " + home + "/sub/ab")) << pty.Output();
    ASSERT_TRUE(pty.WaitForScreen("abdir/")) << pty.Output();
    // The candidates below the line, indented by the prompt, in any case.
    std::set<std::string> shown;
    for (int row = 1; row <= 3; ++row)
        shown.insert(s.Row(row));
    const std::string indent(13, ' ');
    EXPECT_EQ(shown, (std::set<std::string>{indent + home + "/sub/abc.txt", indent + home + "/sub/ABD.pem",
                                            indent + home + "/sub/abdir/"}))
        << s.Text();
    EXPECT_EQ(s.Text().find("xyz"), std::string::npos);
    // A directory is asked for again, on the same line and starting from it
    // (the keys wait for the second prompt).
    pty.Send("dir\r/new.pem\r");
    EXPECT_EQ(pty.Wait(), 0) << pty.Output();
    EXPECT_NE(pty.Output().find("[" + home + "/sub/abdir/new.pem]"), std::string::npos) << pty.Output();
    EXPECT_EQ(s.Row(0), "Output file: " + home + "/sub/abdir/new.pem");
}

}  // namespace clientconfig_lookup_test
