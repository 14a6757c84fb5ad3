// The process-wide trace log.
#include "trace.h"

#include "child.h"
#include "configenv.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace trace_test {

using testutil::ReadFile;
using testutil::WriteFile;

ORVALT_ISOLATE_CONFIG("tr");

std::string LogOf(const std::string &prefix, pid_t pid = getpid())
{
    return prefix + std::to_string(pid) + ".log";
}

TEST(TraceSettings, ReadingTheTraceConfiguration)
{
    struct Case {
        std::string text;
        bool have_path;
        std::string path;
        int console;
        bool path_disabled, console_disabled;
    } cases[] = {
        {"Trace Log Path = /var/tmp/lib\n", true, "/var/tmp/lib", 0, false, false},
        {"  \"TRACE LOG PATH\" = \"/a b/\"  \r\n", true, "/a b/", 0, false, false},
        {"trace log path=/first\ntrace log path=/second\n", true, "/second", 0, false, false},
        {"#Trace Log Path = /commented\n", false, "", 0, false, false},
        {" #x=1\nTrace Log Path\n", false, "", 0, false, false},
        {"Trace Log Path = /p\nTrace Log Path Disabled = Yes\n", true, "/p", 0, true, false},
        {"Trace Log Path Disabled = true\n", false, "", 0, true, false},
        {"Trace Log Path Disabled = 1\n", false, "", 0, true, false},
        {"Trace Log Path Disabled = no\n", false, "", 0, false, false},
        {"Trace Log Console = STDERR\n", false, "", 2, false, false},
        {"Trace Log Console = stdout\n", false, "", 1, false, false},
        {"Trace Log Console = stdout\nTrace Log Console = syslog\n", false, "", 1, false, false},
        {"Trace Log Console = stderr\nTrace Log Console Disabled = y\n", false, "", 2, false, true},
        {"Pkcs11 Module = /usr/lib/x.so\nPkcs11 Trace File = /tmp/p\n", false, "", 0, false, false},
        // Names or values over 4096 bytes are ignored.
        {"Trace Log Path = /" + std::string(4095, 'v') + "\n", true, "/" + std::string(4095, 'v'), 0, false, false},
        {"Trace Log Path = /" + std::string(4096, 'v') + "\n", false, "", 0, false, false},
        // An overlong line is skipped whole: its tail is not read as a line.
        {"#" + std::string(8191, 'x') + "Trace Log Path = /evil\n", false, "", 0, false, false},
        {"Trace Log Path = /" + std::string(9000, 'v') + "\nTrace Log Console = stderr", false, "", 2, false,
         false},
    };
    for (const auto &c : cases) {
        TraceSettings s;
        ParseTraceConfiguration(c.text, s);
        std::string shown = c.text.substr(0, 60);
        EXPECT_EQ(s.have_path, c.have_path) << shown;
        EXPECT_EQ(s.path_prefix, c.path) << shown;
        EXPECT_EQ(s.console, c.console) << shown;
        EXPECT_EQ(s.path_disabled, c.path_disabled) << shown;
        EXPECT_EQ(s.console_disabled, c.console_disabled) << shown;
    }
}

TEST(Trace, SharedLogFileIsCountedAndReopenedForAppending)
{
    testutil::TempDir dir;
    std::string prefix = dir.file("t");
    testutil::ScopedEnv env("DADARATRACEFILE", prefix.c_str());
    QTraceNameInit("a");
    QTraceNameInit("b");
    QTraceMessage("one");
    QTraceShutdown();
    QTraceMessageArgs("%s %d", "two", 2);
    QTraceShutdown();
    QTraceMessage("dropped");
    EXPECT_EQ(ReadFile(LogOf(prefix)), "one\r\ntwo 2\r\n");
    QTraceNameInit(nullptr);
    QTraceMessageArgs("%s", std::string(5000, 'L').c_str());  // longer than the stack buffer
    QTraceShutdown();
    EXPECT_EQ(ReadFile(LogOf(prefix)), "one\r\ntwo 2\r\n" + std::string(5000, 'L') + "\r\n");
}

TEST(Trace, LogFileIsPrivateAndNeverFollowsALink)
{
    testutil::TempDir dir;
    std::string prefix = dir.file("t");
    testutil::ScopedEnv env("DADARATRACEFILE", prefix.c_str());
    mode_t old = umask(0);
    QTraceNameInit("x");
    QTraceMessage("m");
    QTraceShutdown();
    umask(old);
    struct stat st {};
    ASSERT_EQ(stat(LogOf(prefix).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    int flags = 0;
    // The descriptor does not leak into child processes.
    QTraceNameInit("x");
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(e.path(), ec) == LogOf(prefix))
            flags = fcntl(std::stoi(e.path().filename().string()), F_GETFD);
    }
    QTraceShutdown();
    EXPECT_TRUE(flags & FD_CLOEXEC);

    // A link in the log file's place: tracing stays off, the target untouched.
    std::string linked = dir.file("l");
    std::string target = dir.file("target");
    WriteFile(target, "");
    ASSERT_EQ(symlink(target.c_str(), LogOf(linked).c_str()), 0);
    testutil::ScopedEnv env2("DADARATRACEFILE", linked.c_str());
    QTraceNameInit("x");
    QTraceMessage("must not appear");
    QTraceShutdown();
    EXPECT_EQ(ReadFile(target), "");
}

// In a shared directory another user may take the log's name first, to read
// what we trace: a log file that is not our own is never written.
TEST(Trace, LogFileOfAnotherUserIsNeverWritten)
{
    uid_t uid;
    gid_t gid;
    std::string why;
    if (!testutil::ThrowawayUser(uid, gid, why))
        GTEST_SKIP() << why;
    testutil::TempDir dir;
    std::string prefix = dir.file("t");
    WriteFile(LogOf(prefix), "theirs\n", 0666);
    ASSERT_EQ(chmod(LogOf(prefix).c_str(), 0666), 0);
    ASSERT_EQ(chown(LogOf(prefix).c_str(), uid, gid), 0);
    testutil::ScopedEnv env("DADARATRACEFILE", prefix.c_str());
    QTraceNameInit("x");
    QTraceMessage("must not appear");
    QTraceShutdown();
    EXPECT_EQ(ReadFile(LogOf(prefix)), "theirs\n");
}

TEST(Trace, LogInAMissingDirectoryLeavesTracingOff)
{
    testutil::TempDir dir;
    std::string prefix = dir.file("missing/t");
    testutil::ScopedEnv env("DADARATRACEFILE", prefix.c_str());
    QTraceNameInit("x");
    QTraceMessage("nowhere");
    QTraceShutdown();  // no reference was taken: nothing to drop
    EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
    // A later start with a usable path works as usual.
    testutil::ScopedEnv env2("DADARATRACEFILE", dir.file("ok").c_str());
    QTraceNameInit("x");
    QTraceMessage("here");
    QTraceShutdown();
    EXPECT_EQ(ReadFile(LogOf(dir.file("ok"))), "here\r\n");
}

TEST(Trace, FifoInTheLogFilesPlaceLeavesTracingOffWithoutWaiting)
{
    testutil::TempDir dir;
    std::string prefix = dir.file("t");
    // The child's own process id names the log, so the FIFO is made there.
    auto r = testutil::RunInChild([&] {
        testutil::Checks check;
        std::string log = LogOf(prefix);
        check(mkfifo(log.c_str(), 0600) == 0, "FIFO made");
        setenv("DADARATRACEFILE", prefix.c_str(), 1);
        alarm(20);  // a start that waits for a reader never returns
        QTraceNameInit("x");
        QTraceMessage("nowhere");
        QTraceShutdown();
        alarm(0);
        return check.failures();
    });
    EXPECT_TRUE(r.exited) << "killed by signal " << r.status;
    EXPECT_EQ(r.status, 0) << r.report << r.err;
}

// The trace configuration file lies in the home directory from the password
// database: these run in a child that sees a temporary directory there.
class TraceHomeTest : public ::testing::Test {
protected:
    testutil::ChildResult Run(const std::function<std::string()> &body)
    {
        testutil::ChildOptions options;
        options.private_home = home.path();
        return testutil::RunInChild(body, options);
    }
    testutil::TempDir home, logs;
    testutil::ScopedEnv no_env{"DADARATRACEFILE", nullptr}, no_inst{"DADARAINSTANCE", nullptr};
};

#define SKIP_IF_NO_HOME(result) \
    if ((result).setup_failed)  \
    GTEST_SKIP() << "needs root and a private mount namespace: " << (result).report

TEST_F(TraceHomeTest, FileSettingsAndTheEnvironmentVariableThatOverridesThem)
{
    std::string from_file = logs.file("file"), from_env = logs.file("env");
    WriteFile(home.file(".orvalttrtrace"), "Trace Log Path = " + from_file + "\n");
    auto r = Run([&] {
        testutil::Checks check;
        const char *path = GetDadAraLogPath("tr");
        check(path && std::string(path) == LogOf(from_file), "path from the file");
        setenv("DADARATRACEFILE", from_env.c_str(), 1);
        QTraceNameInit("tr");
        QTraceMessage("via env");
        QTraceShutdown();
        check(ReadFile(LogOf(from_env)) == "via env\r\n", "log named by the variable");
        check(!std::filesystem::exists(LogOf(from_file)), "no log from the file");
        unsetenv("DADARATRACEFILE");
        QTraceNameInit("tr");
        QTraceMessage("via file");
        QTraceShutdown();
        check(ReadFile(LogOf(from_file)) == "via file\r\n", "log named by the file");
        return check.failures();
    });
    SKIP_IF_NO_HOME(r);
    EXPECT_EQ(r.status, 0) << r.report << r.err;
    EXPECT_EQ(r.err, "");  // no console lines
}

TEST_F(TraceHomeTest, DisabledPathGivesNoLogFile)
{
    std::string prefix = logs.file("lib");
    WriteFile(home.file(".orvalttrtrace"), "Trace Log Path = " + prefix + "\nTrace Log Path Disabled = Yes\n");
    auto r = Run([&] {
        testutil::Checks check;
        check(GetDadAraLogPath("tr") == nullptr, "no path");
        QTraceNameInit("tr");
        QTraceMessage("x");
        QTraceShutdown();
        return check.failures();
    });
    SKIP_IF_NO_HOME(r);
    EXPECT_EQ(r.status, 0) << r.report << r.err;
    EXPECT_TRUE(std::filesystem::is_empty(logs.path()));
}

TEST_F(TraceHomeTest, ConsoleOnlyOnStandardError)
{
    // Without an instance name the file is .libhsmtrace.
    WriteFile(home.file(".libhsmtrace"), "Trace Log Console = stderr\n");
    std::string out = logs.file("stdout");
    auto r = Run([&] {
        testutil::Checks check;
        freopen(out.c_str(), "w", stdout);
        QTraceNameInit(nullptr);
        QTraceMessage("hello");
        QTraceMessageArgs("n=%d", 5);
        QTraceShutdown();
        fflush(stdout);
        return check.failures();
    });
    SKIP_IF_NO_HOME(r);
    EXPECT_EQ(r.status, 0) << r.report << r.err;
    EXPECT_EQ(r.err, "TRACE: hello\r\nTRACE: n=5\r\n");
    EXPECT_EQ(ReadFile(out), "");
    EXPECT_EQ(std::filesystem::directory_iterator(logs.path())->path().filename(), "stdout");  // no log file
}

TEST_F(TraceHomeTest, ConsoleWithAnotherWordOrDisabledStaysOff)
{
    for (const char *text : {"Trace Log Console = syslog\n", "Trace Log Console = stderr\nTrace Log Console Disabled = t\n"}) {
        WriteFile(home.file(".orvalttr-bluetrace"), text);
        auto r = Run([] {
            setenv("DADARAINSTANCE", "blue", 1);
            QTraceNameInit("tr");
            QTraceMessage("hello");
            QTraceShutdown();
            return std::string();
        });
        SKIP_IF_NO_HOME(r);
        EXPECT_EQ(r.status, 0) << r.report;
        EXPECT_EQ(r.err, "") << text;
    }
    // The suffix of DADARAINSTANCE is part of the file name.
    WriteFile(home.file(".orvalttr-bluetrace"), "Trace Log Console = stderr\n");
    auto r = Run([] {
        setenv("DADARAINSTANCE", "blue", 1);
        QTraceNameInit("tr");
        QTraceMessage("blue");
        return std::string();
    });
    EXPECT_EQ(r.err, "TRACE: blue\r\n");
}

}  // namespace trace_test

#undef SKIP_IF_NO_HOME
