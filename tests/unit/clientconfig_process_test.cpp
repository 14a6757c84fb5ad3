// The utility's child processes: the literal-line tokenizer, arguments that
// reach the child unchanged, exit statuses, where the output goes (console,
// /dev/null, a capture shown only on failure), the child's signal state, and
// the path and file helpers.
#include "clientconfig.h"
#include "capture.h"
#include "configenv.h"
#include "process.h"
#include "testutil.h"
#include "verbosity.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace clientconfig_process_test {

using testutil::StdoutCapture;
using testutil::Verbosity;
using testutil::TempDir;
using Args = std::vector<std::string>;


// Capture files this process has left in /tmp.
std::vector<std::string> LeftCaptureFiles()
{
    std::vector<std::string> left;
    const std::string prefix = "OrvaltConfigOutput-" + std::to_string(getpid());
    if (DIR *d = opendir("/tmp")) {
        while (struct dirent *e = readdir(d))
            if (std::string(e->d_name).rfind(prefix, 0) == 0)
                left.push_back(e->d_name);
        closedir(d);
    }
    return left;
}

struct SplitCase {
    const char *line;
    Args words;
};

TEST(SplitCommandLine, FollowsTheQuotingRules)
{
    const SplitCase cases[] = {
        {"gpg \"--list-secret-keys\" 'AB12 CD34'", {"gpg", "--list-secret-keys", "AB12 CD34"}},
        {"x\"a b\"y", {"xa by"}},                         // a quoted stretch inside a word
        {"\"open quote runs on", {"open quote runs on"}},  // an open quote runs to the end
        {"\"tab\tand\vff\f\" out\tside", {"tab\tand\vff\f", "out", "side"}},
        {"a\\qb", {"ab"}},                                // unknown escape: both dropped
        {"a\\\"b a\\'b", {"a\"b", "a\"b"}},
        {"a\\\\b", {"a\\b"}},
        {"\\n\\r\\t\\v", {"\n\r\t\v"}},
        {"ab\\\ncd next", {"abcd", "next"}},             // an escaped line break continues
        {"ab\\", {"ab"}},                                 // a backslash at the end
        {"one two\nthree", {"one", "two"}},               // a line feed ends the line
        {"one \"two\nthree\"", {"one", "two"}},           // also inside quotes
        {"a\rb", {"a"}},
        {"a\\0bc d", {"a", "d"}},                         // \0 ends the word's text
        {"first \\0x third", {"first"}},                  // ... and an empty word ends the list
        {"first \"\" third", {"first"}},
        {"", {}},
        {" \t  ", {}},
        {"  lead  and   trail  ", {"lead", "and", "trail"}},
    };
    for (const SplitCase &c : cases)
        EXPECT_EQ(SplitCommandLine(c.line), c.words) << "line: " << c.line;
    EXPECT_TRUE(SplitCommandLine(nullptr).empty());
}

TEST(SplitCommandLine, TakesAtMost99Words)
{
    std::string line;
    for (int i = 1; i <= 120; ++i)
        line += "w" + std::to_string(i) + " ";
    Args words = SplitCommandLine(line.c_str());
    ASSERT_EQ(words.size(), 99u);
    EXPECT_EQ(words.back(), "w99");
}

// Every element of the vector arrives as one unchanged argument.
TEST(RunCmdArgs, ValuesReachTheChildUnchanged)
{
    Verbosity quiet(0);
    const Args values = {"it's",     "two  blanks", "line\nfeed", "back\\slash\\", "\"quoted\"",
                         "$HOME `x`", "*",          "",           "semi;colon|&", "-v"};
    Args args = {"/bin/sh", "-c", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done", "sh"};
    args.insert(args.end(), values.begin(), values.end());
    StdoutCapture out;
    ASSERT_EQ(RunCmdArgs(RUNCMD_CONSOLE, 1, args), 0);
    std::string expected;
    for (const std::string &v : values)
        expected += "[" + v + "]\n";
    EXPECT_EQ(out.Text(), expected);
}

TEST(RunCmdArgs, ReportsExitStatuses)
{
    Verbosity quiet(0);
    TempDir dir;
    testutil::WriteFile(dir.file("not-executable"), "#!/bin/sh\nexit 0\n", 0644);
    struct Case {
        Args args;
        int status;
    } cases[] = {
        {{"/bin/sh", "-c", "exit 0"}, 0},
        {{"/bin/sh", "-c", "exit 2"}, 2},
        {{"sh", "-c", "exit 3"}, 3},                       // looked up in PATH
        {{"/bin/sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
        {{"/no/such/program"}, 127},
        {{"no-such-program-anywhere"}, 127},
        {{dir.file("not-executable")}, 127},
        {{}, 127},
    };
    for (const Case &c : cases) {
        StdoutCapture out;
        EXPECT_EQ(RunCmdArgs(RUNCMD_DISCARD, 1, c.args), c.status) << (c.args.empty() ? "" : c.args.back());
    }
}

TEST(RunCmd, LiteralLinesAreSplitAndEchoed)
{
    Verbosity loud(2);
    StdoutCapture out;
    char line[] = "printf [%s] 'a b' \"c\"";
    EXPECT_EQ(RunCmd(RUNCMD_CONSOLE, 2, line), 0);
    // The single quotes were turned into double quotes in the caller's buffer.
    EXPECT_STREQ(line, "printf [%s] \"a b\" \"c\"");
    std::string text = out.Take();
    EXPECT_NE(text.find("Executing: 'printf [%s] \"a b\" \"c\"'"), std::string::npos) << text;
    EXPECT_NE(text.find("[a b][c]"), std::string::npos) << text;

    // Below the echo level nothing is echoed.
    EXPECT_EQ(RunCmdF(RUNCMD_DISCARD, 3, "/bin/sh -c 'exit %d'", 4), 4);
    EXPECT_EQ(out.Take(), "");
    EXPECT_EQ(RunCmdF(RUNCMD_CONSOLE, 1, nullptr), -1);
}

TEST(RunCmdArgs, EchoShowsValuesQuotedAndControlCharactersVisible)
{
    Verbosity loud(1);
    StdoutCapture out;
    EXPECT_EQ(RunCmdArgs(RUNCMD_DISCARD, 1, {"/bin/true", "two words", "esc\x1b[2J", "q\"t"}), 0);
    std::string text = out.Text();
    EXPECT_NE(text.find("Executing: '/bin/true \"two words\" esc^[[2J \"q\\\"t\"'"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

// Where the output goes, by output mode, echo level and verbosity.
TEST(RunCmdArgs, OutputFollowsModeAndVerbosity)
{
    // The output ("out2") differs from the command's text, which the echo shows.
    const Args say = {"/bin/sh", "-c", "echo out$((1+1)); echo err >&2"};
    struct Case {
        int mode, echo, verbosity;
        bool shown;
    } cases[] = {
        {RUNCMD_CAPTURE, 1, 0, false},  // captured; succeeded, so not shown
        {RUNCMD_CAPTURE, 1, 1, true},   // echoed: on the console
        {RUNCMD_DISCARD, 3, 2, false},
        {RUNCMD_DISCARD, 2, 2, false},  // echoed, but discarded below verbosity 3
        {RUNCMD_DISCARD, 3, 3, true},
        {RUNCMD_CONSOLE, 3, 0, true},
        {7, 3, 0, true},                // any other mode is the console
    };
    for (const Case &c : cases) {
        Verbosity v(c.verbosity);
        StdoutCapture out;
        // Standard error of the child goes to our stderr unless redirected,
        // so only the redirected modes can show it in the capture.
        ASSERT_EQ(RunCmdArgs(c.mode, c.echo, say), 0);
        std::string text = out.Text();
        EXPECT_EQ(text.find("out2") != std::string::npos, c.shown)
            << "mode " << c.mode << " echo " << c.echo << " verbosity " << c.verbosity << ": " << text;
        EXPECT_EQ(text.find("Executing:") != std::string::npos, c.verbosity >= c.echo);
    }
    EXPECT_TRUE(LeftCaptureFiles().empty());
}

TEST(RunCmdArgs, CapturedOutputIsShownOnlyWhenTheCommandFails)
{
    Verbosity quiet(0);
    StdoutCapture out;
    EXPECT_EQ(RunCmdArgs(RUNCMD_CAPTURE, 1, {"/bin/sh", "-c", "echo all fine; echo warn >&2"}), 0);
    EXPECT_EQ(out.Take(), "");
    EXPECT_EQ(RunCmdArgs(RUNCMD_CAPTURE, 1, {"/bin/sh", "-c", "echo went wrong; echo detail >&2; exit 2"}), 2);
    EXPECT_EQ(out.Take(), "went wrong\ndetail\n");
    EXPECT_TRUE(LeftCaptureFiles().empty());
}

// The library ignores SIGPIPE and a caller may block signals; the child
// starts with SIGPIPE at its default and nothing blocked.
TEST(RunCmdArgs, ChildStartsWithDefaultSignalState)
{
    Verbosity quiet(0);
    struct sigaction ignore = {}, savedPipe = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &savedPipe);
    sigset_t block, savedMask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigprocmask(SIG_BLOCK, &block, &savedMask);

    StdoutCapture out;
    int status = RunCmdArgs(RUNCMD_CONSOLE, 1, {"/bin/grep", "-E", "^Sig(Ign|Blk)", "/proc/self/status"});
    std::string text = out.Text();
    sigprocmask(SIG_SETMASK, &savedMask, nullptr);
    sigaction(SIGPIPE, &savedPipe, nullptr);

    ASSERT_EQ(status, 0);
    auto mask = [&](const char *name) {
        size_t at = text.find(name);
        return at == std::string::npos ? ~0ull : std::stoull(text.substr(at + strlen(name)), nullptr, 16);
    };
    EXPECT_EQ(mask("SigBlk:\t"), 0ull) << text;
    EXPECT_EQ(mask("SigIgn:\t") & (1ull << (SIGPIPE - 1)), 0ull) << text;
}

TEST(SkipSpace, FindsTheFirstNonBlank)
{
    const char twoBlanks[] = "  x y";
    EXPECT_EQ(SkipSpace(twoBlanks), twoBlanks + 2);
    EXPECT_EQ(SkipSpace(" \t\r\n\v\f"), nullptr);
    EXPECT_EQ(SkipSpace(""), nullptr);
    EXPECT_EQ(SkipSpace(nullptr), nullptr);
}

TEST(AppendPath, JoinsDirectoryAndName)
{
    struct Case {
        const char *dir, *name, *path;
    } cases[] = {
        {"/home/u//", "", "/home/u/"},
        {"/home/u", "/file", "/home/u/file"},
        {"/home/u\\", "\\file", "/home/u/file"},
        {"/home/u/gpg.conf", ".bak", "/home/u/gpg.conf.bak"},
        {"/", "name", "/name"},
        {"///", "", "/"},
        {"rel", "sub/file", "rel/sub/file"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(AppendPath(c.dir, c.name, 0), c.path) << c.dir << " + " << c.name;
    EXPECT_EQ(AppendPath(nullptr, "x", 0), "");
    EXPECT_EQ(AppendPath("/tmp", nullptr, 0), "");

    TempDir dir;
    testutil::WriteFile(dir.file("there"), "x");
    EXPECT_EQ(AppendPath(dir.path().c_str(), "there", 1), dir.file("there"));
    EXPECT_EQ(AppendPath(dir.path().c_str(), "missing", 1), "");
}

TEST(ReadDataFromFile, ReadsTrimmedTextAndReportsFailures)
{
    TempDir dir;
    std::string data = "unchanged";
    testutil::WriteFile(dir.file("word"), "  \t word \n");
    EXPECT_EQ(ReadDataFromFile(dir.file("word").c_str(), data), 1);
    EXPECT_EQ(data, "word");

    testutil::WriteFile(dir.file("nul"), std::string("ab\0cd", 5));
    EXPECT_EQ(ReadDataFromFile(dir.file("nul").c_str(), data), 1);
    EXPECT_EQ(data, "ab");

    testutil::WriteFile(dir.file("empty"), "");
    StdoutCapture out;
    EXPECT_EQ(ReadDataFromFile(dir.file("empty").c_str(), data), 0);
    EXPECT_NE(out.Take().find("Error reading " + dir.file("empty") + ". [1/0]"), std::string::npos);
    EXPECT_EQ(ReadDataFromFile(dir.file("missing").c_str(), data), 0);
    EXPECT_NE(out.Take().find("Error reading " + dir.file("missing") + ". [2/2]"), std::string::npos);
    EXPECT_EQ(ReadDataFromFile(dir.path().c_str(), data), 0);
    EXPECT_NE(out.Take().find("Cannot access " + dir.path() + "."), std::string::npos);
    EXPECT_EQ(ReadDataFromFile(nullptr, data), 0);
    EXPECT_NE(out.Take().find("filename cannot be NULL"), std::string::npos);
    EXPECT_EQ(data, "ab");
}

}  // namespace clientconfig_process_test
