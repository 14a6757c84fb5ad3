// What the utility's start-up reads: the executable's hash goes only into
// crypto and JWT requests, so commands that send none (version, help, those
// that fail first, listings) never open the executable. Watched with strace:
// the files a run opens, children included.
#include "configenv.h"
#include "program.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace clientconfig_startup_test {

ORVALT_ISOLATE_CONFIG("pkcs11", "scd", "hsmreq");

using testutil::ProgramResult;

struct Traced {
    ProgramResult result;
    std::vector<std::string> opened;  // the strace lines of open calls
};

// Runs argv under strace, which logs every open call of the process and its
// children into a file.
Traced RunTraced(const testutil::TempDir &dir, const std::vector<std::string> &argv)
{
    const std::string log = dir.file("strace.log");
    std::vector<std::string> traced = {"strace", "-f", "-qq", "-e", "trace=open,openat,openat2", "-o", log, "--"};
    traced.insert(traced.end(), argv.begin(), argv.end());
    testutil::ProgramOptions options;
    options.env = {"COLUMNS=200", "NO_ANSI", "NO_COLOR"};
    // The leak checker of a sanitized build cannot work under ptrace.
    const char *asan = getenv("ASAN_OPTIONS");
    options.env.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                          "detect_leaks=0");
    Traced t;
    t.result = testutil::RunProgram(traced, options);
    std::istringstream lines(testutil::ReadFile(log));
    for (std::string line; std::getline(lines, line);)
        t.opened.push_back(line);
    return t;
}

bool OpensExecutable(const Traced &t)
{
    for (const std::string &line : t.opened)
        if (line.find("\"/proc/self/exe\"") != std::string::npos)
            return true;
    return false;
}

// strace needs ptrace, which a container may refuse.
bool StraceWorks(const testutil::TempDir &dir)
{
    Traced t = RunTraced(dir, {"/bin/true"});
    return t.result.status == 0 && !t.opened.empty();
}

TEST(ClientConfigStartup, ExecutableReadOnlyByRequestsThatCarryItsHash)
{
    testutil::TempDir dir;
    if (!StraceWorks(dir))
        GTEST_SKIP() << "strace cannot trace here (not installed, or ptrace refused)";

    // The watch sees the executable opened when a crypto body is built: the
    // probe builds one.
    Traced probe = RunTraced(dir, {std::string(ORVALT_BINARY_DIR) + "/tests/procinfo-probe"});
    ASSERT_EQ(probe.result.status, 0) << probe.result.err;
    EXPECT_TRUE(OpensExecutable(probe));

    const struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"--p11", "version"}, 0},
        {{"--gpg", "version"}, 0},
        {{"--p11", "--help"}, 0},
        {{"--p11", "help", "sign"}, 0},
        {{}, 1},                    // no driver
        {{"--p11", "sign"}, 255},   // fails before any request: no server configured
        {{"--p11", "list"}, 255},   // object requests carry no process description
        {{"--p11", "bogus"}, 255},  // a parse error
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {testutil::kClientConfig};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string line;
        for (const std::string &a : c.args)
            line += " " + a;
        SCOPED_TRACE("clientconfig" + line);
        Traced t = RunTraced(dir, argv);
        EXPECT_EQ(t.result.status, c.status) << t.result.out << t.result.err;
        EXPECT_FALSE(t.opened.empty());
        EXPECT_FALSE(OpensExecutable(t));
    }
}

}  // namespace clientconfig_startup_test
