// The GnuPG helpers of the utility, against the real GnuPG: finding the
// installation through gpgconf, editing gpg.conf and gpg-agent.conf (also
// when the process dies halfway), gpg-agent starting the program the edit
// names, resets and lock files, the daemon's path, and the card list file.
#include "clientconfig.h"
#include "capture.h"
#include "child.h"
#include "gnupg.h"
#include "gnupg_internal.h"
#include "gpgstate.h"
#include "process.h"
#include "program.h"
#include "testutil.h"
#include "verbosity.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <functional>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace clientconfig_gnupg_test {

using testutil::ReadFile;
using testutil::RunProgram;
using testutil::StdoutCapture;
using testutil::Verbosity;
using testutil::WriteFile;
using Args = std::vector<std::string>;


// A short directory for a GnuPG home (socket paths must stay short); the
// agents started for it are stopped and everything is removed at the end.
class ShortDir {
public:
    ShortDir()
    {
        char name[] = "/tmp/gXXXXXX";
        if (!mkdtemp(name))
            throw std::runtime_error("mkdtemp failed");
        path_ = name;
    }
    ~ShortDir()
    {
        for (const std::string &home : homes_)
            RunProgram({"gpgconf", "--homedir", home, "--kill", "all"});
        RunProgram({"rm", "-rf", path_});
    }
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    // A GnuPG home below this directory (empty name: the directory itself).
    std::string Home(const std::string &name = "")
    {
        std::string home = name.empty() ? path_ : file(name);
        if (!name.empty())
            mkdir(home.c_str(), 0700);
        homes_.push_back(home);
        return home;
    }

private:
    std::string path_;
    std::vector<std::string> homes_;
};

// An instance for a home without probing: GnuPG's programs from PATH.
void Describe(GpgInstance &instance, const std::string &home)
{
    instance.homeDir = home + "/";
    instance.homeOption = {"--homedir", home};
}

// A stand-in for the smart-card daemon: each run leaves its arguments, one a
// line, in a file "call.<pid>" beside itself, and exits 0.
std::string WriteStubDaemon(const std::string &dir)
{
    mkdir(dir.c_str(), 0700);
    std::string path = dir + "/orvaltscd";
    WriteFile(path,
              "#!/bin/sh\n"
              "d=$(dirname \"$0\")\n"
              "printf '%s\\n' \"$@\" > \"$d/tmp.$$\" && mv \"$d/tmp.$$\" \"$d/call.$$\"\n",
              0755);
    return path;
}

// The argument lists of the stub's runs so far.
std::vector<std::string> StubCalls(const std::string &dir)
{
    std::vector<std::string> calls;
    for (const std::string &name : testutil::DirectoryEntries(dir))
        if (name.rfind("call.", 0) == 0)
            calls.push_back(ReadFile(dir + "/" + name));
    return calls;
}

// ---------------------------------------------------------------------------
// Finding the installation

TEST(ParseGpgDirs, DecodesGpgconfEscapes)
{
    struct Case {
        const char *line;
        const char *home;
    } cases[] = {
        {"homedir:/a%3ab", "/a:b"},
        {"homedir:/x%25y%2Cz", "/x%y,z"},
        {"homedir:/plus+and blank", "/plus+and blank"},  // gpgconf writes both as they are
        {"HomeDir:/case", "/case"},
        {"homedir:/cut%4", "/cut"},                     // '%' without two characters ends it
        {"homedir:/cut%", "/cut"},
        {"homedir:/odd%zz", "/odd%zz"},
        {"homedir:/nul%00rest", "/nul"},
        {"homedir", ""},                                 // no ':'
        {"socketdir:/run/x", ""},
    };
    for (const Case &c : cases) {
        GpgInstance instance;
        std::string home;
        EXPECT_EQ(parseGpgDirs(c.line, &instance, &home), 0);
        EXPECT_EQ(home, c.home) << c.line;
    }

    GpgInstance instance;
    std::string home = "/first";
    parseGpgDirs("bindir:/usr/bin", &instance, &home);
    parseGpgDirs("bindir:/other", &instance, &home);
    parseGpgDirs("homedir:/second", &instance, &home);
    EXPECT_EQ(instance.binDir, "/usr/bin");  // filled slots stay
    EXPECT_EQ(home, "/first");
    EXPECT_EQ(parseGpgDirs(nullptr, &instance, &home), -1);
}

// A home whose name needs gpgconf's escapes and holds '+' and a blank.
TEST(FindGPGInstance, FindsTheInstallationThroughGpgconf)
{
    ShortDir dir;
    const std::string home = dir.Home("a%b:c,d+e f");
    testutil::ScopedEnv env("GNUPGHOME", home.c_str());
    Verbosity quiet(0);
    const time_t run = time(nullptr);

    GpgInstanceList list;
    GpgInstance *found = FindGPGInstance("", run, list);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found, list.get());
    EXPECT_EQ(found->homeDir, home + "/");
    EXPECT_EQ(found->homeOption, (Args{"--homedir", home}));
    EXPECT_EQ(found->binDir.back(), '/');
    EXPECT_TRUE(testutil::Exists(found->binDir + "gpg"));
    EXPECT_EQ(found->stamp, 1u);

    // The run stamp lies inside the home, not beside it.
    const std::string stamp = home + "/" + kGpgStampFile;
    EXPECT_EQ(ReadFile(stamp), std::to_string(run));
    EXPECT_EQ(testutil::DirectoryEntries(dir.path()), Args{"a%b:c,d+e f"});

    // The same home twice in one run is taken once.
    EXPECT_EQ(FindGPGInstance(found->binDir.c_str(), run, list), nullptr);
    EXPECT_EQ(list->next, nullptr);
    // A stamp of another run does not count.
    ASSERT_NE(FindGPGInstance(found->binDir.c_str(), run + 1, list), nullptr);
    ASSERT_NE(list->next, nullptr);

    FreeGPGInstances(list);
    EXPECT_EQ(list, nullptr);
    EXPECT_FALSE(testutil::Exists(stamp));
}

TEST(FindGPGInstance, RefusesADirectoryWithoutGpg)
{
    ShortDir dir;
    Verbosity loud(2);
    GpgInstanceList list;
    StdoutCapture out;
    EXPECT_EQ(FindGPGInstance(dir.path().c_str(), time(nullptr), list), nullptr);
    EXPECT_EQ(list, nullptr);
    EXPECT_NE(out.Text().find("Could not find a usable GPG executable in \"" + dir.path() + "\""),
              std::string::npos)
        << out.Text();
}

// ---------------------------------------------------------------------------
// Option files

// The rows of the editors' table, one line about one option each.
TEST(EditOptionText, DecidesEachLineByTheTable)
{
    const char *const withValue[] = {"scdaemon-program", nullptr};
    const char *const value[] = {"/opt/orvaltscd", nullptr};
    const char *const noValueNames[] = {"auto-key-retrieve", nullptr};
    const char *const noValue[] = {nullptr, nullptr};
    struct Case {
        bool set, listedValue;
        const char *line;
        const char *rest;  // what becomes of the line
    } cases[] = {
        {true, true, "scdaemon-program \"/OPT/orvaltscd\"", ""},
        {true, true, "scdaemon-program /other", "# scdaemon-program /other\n"},
        {true, true, "scdaemon-program", "# scdaemon-program\n"},
        {true, false, "no-auto-key-retrieve", ""},
        {true, false, "auto-key-retrieve yes", "# auto-key-retrieve yes\n"},
        {false, true, "scdaemon-program /opt/orvaltscd", "# scdaemon-program /opt/orvaltscd\n"},
        {false, true, "scdaemon-program /other", ""},
        {false, true, "SCDAEMON-PROGRAM", ""},
        {false, false, "auto-key-retrieve", "# auto-key-retrieve\n"},
        {false, false, "auto-key-retrieve yes", ""},
        // Lines about no listed option stay as they are.
        {true, true, "  scdaemon-program /indented", "  scdaemon-program /indented\n"},
        {true, true, "#scdaemon-program /x", "#scdaemon-program /x\n"},
        {false, false, "keyserver hkps://keys.example", "keyserver hkps://keys.example\n"},
    };
    for (const Case &c : cases) {
        const char *const *names = c.listedValue ? withValue : noValueNames;
        const char *const *values = c.listedValue ? value : noValue;
        std::string head = c.set ? (c.listedValue ? "scdaemon-program \"/opt/orvaltscd\"\n" : "auto-key-retrieve\n")
                                 : "";
        EXPECT_EQ(EditOptionText(c.line, names, values, c.set), head + c.rest)
            << (c.set ? "set: " : "remove: ") << c.line;
    }
}

TEST(SetupGPGConf, KeepsLongCommentsAndOtherOptions)
{
    ShortDir dir;
    const std::string home = dir.Home();
    GpgInstance instance;
    Describe(instance, home);
    const std::string longComment = "# " + std::string(10000, 'c');
    const std::string original = longComment + "\nno-auto-key-retrieve\nkeyserver hkps://keys.example\n"
                                               "  indented text\nwith-colons";  // no line end
    WriteFile(home + "/gpg.conf", original, 0644);

    StdoutCapture out;
    ASSERT_EQ(SetupGPGConf(&instance, 1), 1);
    const std::string set = "auto-key-retrieve\n" + longComment +
                            "\nkeyserver hkps://keys.example\n  indented text\nwith-colons\n";
    EXPECT_EQ(ReadFile(home + "/gpg.conf"), set);
    EXPECT_EQ(ReadFile(home + "/gpg.conf.bak"), original);
    struct stat st;
    ASSERT_EQ(stat((home + "/gpg.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // Removing gives back what setting changed, byte for byte, and leaves
    // the backup of the user's file alone.
    ASSERT_EQ(SetupGPGConf(&instance, 0), 1);
    EXPECT_EQ(ReadFile(home + "/gpg.conf"), original);
    EXPECT_EQ(ReadFile(home + "/gpg.conf.bak"), original);
    EXPECT_EQ(out.Text(), "");
    EXPECT_EQ(testutil::DirectoryEntries(home).size(), 2u) << "no temporary or state file left behind";

    // GnuPG reads the edited file.
    ASSERT_EQ(SetupGPGConf(&instance, 1), 1);
    EXPECT_EQ(RunProgram({"gpg", "--homedir", home, "--batch", "-k"}).status, 0);
}

TEST(SetupGPGAgentConf, ReplacesAndRemovesTheDaemonLine)
{
    ShortDir dir;
    const std::string home = dir.Home();
    GpgInstance instance;
    Describe(instance, home);
    const std::string conf = home + "/gpg-agent.conf";
    const std::string daemon = "/opt/my dir/orvaltscd";
    WriteFile(conf, "scdaemon-program /usr/lib/other\ndefault-cache-ttl 600\n");

    ASSERT_EQ(SetupGPGAgentConf(&instance, daemon.c_str(), 1), 1);
    const std::string set = "scdaemon-program \"" + daemon +
                            "\"\n# scdaemon-program /usr/lib/other\ndefault-cache-ttl 600\n";
    EXPECT_EQ(ReadFile(conf), set);
    // What the edit changed is given back.
    ASSERT_EQ(SetupGPGAgentConf(&instance, daemon.c_str(), 0), 1);
    EXPECT_EQ(ReadFile(conf), "scdaemon-program /usr/lib/other\ndefault-cache-ttl 600\n");

    // Without a record of the edit (a home set up before records were
    // kept), removing turns the daemon's line into a comment.
    ASSERT_EQ(SetupGPGAgentConf(&instance, daemon.c_str(), 1), 1);
    ASSERT_EQ(unlink((home + "/" + kGpgStateFile).c_str()), 0);
    ASSERT_EQ(SetupGPGAgentConf(&instance, daemon.c_str(), 0), 1);
    EXPECT_EQ(ReadFile(conf), "# " + set);

    // Removing drops a line that names another program.
    WriteFile(conf, "scdaemon-program /usr/lib/other\n");
    ASSERT_EQ(SetupGPGAgentConf(&instance, daemon.c_str(), 0), 1);
    EXPECT_EQ(ReadFile(conf), "");

    // Values that cannot be written as one quoted value are refused.
    StdoutCapture out;
    for (const char *bad : {"/a\"b/orvaltscd", "/a\nscdaemon-program /evil", "/a\rb"}) {
        EXPECT_EQ(SetupGPGAgentConf(&instance, bad, 1), 0);
        EXPECT_EQ(ReadFile(conf), "");
    }
    EXPECT_NE(out.Text().find("holds a double quote or a line break"), std::string::npos);
    EXPECT_EQ(SetupGPGAgentConf(&instance, nullptr, 1), 0);
    EXPECT_EQ(SetConfigOptions(nullptr, "gpg.conf", nullptr, nullptr), 0);
}

TEST(SetupGPGConf, RemovingFromAMissingFileCreatesItEmpty)
{
    ShortDir dir;
    const std::string home = dir.Home();
    GpgInstance instance;
    Describe(instance, home);
    WriteFile(home + "/gpg.conf.bak", "stale");
    ASSERT_EQ(SetupGPGConf(&instance, 0), 1);
    EXPECT_EQ(ReadFile(home + "/gpg.conf"), "");
    // Removing never touches a backup: it may be the only copy of the
    // user's own file.
    EXPECT_EQ(ReadFile(home + "/gpg.conf.bak"), "stale");

    // A backup name taken by a directory stops the edit; the file stays.
    WriteFile(home + "/gpg.conf", "keep\n");
    unlink((home + "/gpg.conf.bak").c_str());
    mkdir((home + "/gpg.conf.bak").c_str(), 0700);
    StdoutCapture out;
    EXPECT_EQ(SetupGPGConf(&instance, 1), 0);
    EXPECT_EQ(ReadFile(home + "/gpg.conf"), "keep\n");
    EXPECT_NE(out.Text().find("Backup file '" + home + "/gpg.conf.bak' already exists"), std::string::npos)
        << out.Text();
}

GpgEditStep killAt;

// Ends the process at once, as kill -9 would, at the chosen step of an edit.
void KillAtStep(GpgEditStep step)
{
    if (step == killAt)
        kill(getpid(), SIGKILL);
}

// Runs the edit in a child process that is killed at the step; true when it
// was (a step the edit does not take lets it run to its end).
bool KilledAt(GpgEditStep step, const std::function<void()> &edit)
{
    killAt = step;
    testutil::ChildResult r = testutil::RunInChild([&] {
        gpgEditStepHook = KillAtStep;
        edit();
        return std::string();
    });
    return !r.exited && r.status == SIGKILL;
}

// kill -9 at each step of a sync's edit and of an unsync's: the file is the
// old one or the new one, never a cut one, and a later sync and unsync give
// the user's file back byte for byte, with its backup intact.
TEST(SetupGPGAgentConf, AKillAtAnyStepLeavesNothingThatUnsyncCannotGiveBack)
{
    ShortDir dir;
    const std::string home = dir.Home();
    GpgInstance instance;
    Describe(instance, home);
    const std::string conf = home + "/gpg-agent.conf";
    const std::string state = home + "/" + kGpgStateFile;
    // A line the sync comments out, a long one, and one it drops as its own,
    // without a final line end.
    const std::string old = "scdaemon-program /usr/lib/other\n" + std::string(100000, '#') +
                            "\nscdaemon-program /opt/orvaltscd";
    const std::string updated = "scdaemon-program \"/opt/orvaltscd\"\n# scdaemon-program /usr/lib/other\n" +
                                std::string(100000, '#') + "\n";
    auto sync = [&] { return SetupGPGAgentConf(&instance, "/opt/orvaltscd", 1); };
    auto unsync = [&] { return SetupGPGAgentConf(&instance, "/opt/orvaltscd", 0); };
    const GpgEditStep steps[] = {GpgEditStep::TempCreated, GpgEditStep::NewOptionsWritten, GpgEditStep::TempSynced,
                                 GpgEditStep::BackupMade,  GpgEditStep::StateWritten,      GpgEditStep::Replaced};
    StdoutCapture out;
    for (bool killUnsync : {false, true}) {
        for (GpgEditStep step : steps) {
            SCOPED_TRACE((killUnsync ? "unsync killed at step " : "sync killed at step ") +
                         std::to_string(static_cast<int>(step)));
            for (const std::string &name : {conf, conf + ".bak", state})
                unlink(name.c_str());
            WriteFile(conf, old, 0644);
            bool replaced;
            if (!killUnsync) {
                ASSERT_TRUE(KilledAt(step, sync));
                replaced = step == GpgEditStep::Replaced;
            } else {
                ASSERT_EQ(sync(), 1);
                // Giving back makes no backup: it replaces the file, then
                // writes the state.
                if (!KilledAt(step, unsync)) {
                    ASSERT_EQ(step, GpgEditStep::BackupMade);
                    continue;
                }
                replaced = step != GpgEditStep::Replaced && step != GpgEditStep::StateWritten;
            }
            // Compared whole but not printed: the texts are long.
            EXPECT_TRUE(ReadFile(conf) == (replaced ? updated : old));
            if (testutil::Exists(conf + ".bak")) {
                EXPECT_TRUE(ReadFile(conf + ".bak") == old);
            }

            // The next sync and unsync run over what the killed one left.
            ASSERT_EQ(sync(), 1);
            EXPECT_TRUE(ReadFile(conf) == updated);
            EXPECT_TRUE(ReadFile(conf + ".bak") == old);
            ASSERT_EQ(unsync(), 1);
            EXPECT_TRUE(ReadFile(conf) == old);
            EXPECT_TRUE(ReadFile(conf + ".bak") == old);
            EXPECT_FALSE(testutil::Exists(state));
            struct stat st;
            ASSERT_EQ(stat(conf.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0644u);
        }
    }
    EXPECT_EQ(out.Text(), "");
}

TEST(GPGAgentConfHasOrvaltSetup, LooksForTheDaemonInOptionValues)
{
    ShortDir dir;
    const std::string home = dir.Home();
    GpgInstance instance;
    Describe(instance, home);
    struct Case {
        const char *content;
        int found;
    } cases[] = {
        {"scdaemon-program \"/opt/x/OrvaltSCD\"\n", 1},
        {"default-cache-ttl 60\nother-option /x/orvaltscd/y", 1},  // any option's value
        {"# scdaemon-program /opt/x/orvaltscd\n", 0},
        {"keep\norvaltscd", 0},                                  // a last word without line end
        {"orvaltscd-option value\n", 0},
        {"", 0},
    };
    for (const Case &c : cases) {
        WriteFile(home + "/gpg-agent.conf", c.content);
        int found = -1;
        EXPECT_EQ(GPGAgentConfHasOrvaltSetup(&instance, &found), c.found) << c.content;
        EXPECT_EQ(found, c.found);
    }
    unlink((home + "/gpg-agent.conf").c_str());
    int found = -1;
    EXPECT_EQ(GPGAgentConfHasOrvaltSetup(&instance, &found), 0);
    EXPECT_EQ(found, 0);
}

TEST(OptionNames, CompareWithoutNoPrefixAndFindWhiteSpace)
{
    EXPECT_EQ(SkipNoCmp("no-auto-key-retrieve", "Auto-Key-Retrieve"), 0);
    EXPECT_EQ(SkipNoCmp("NO-x", "no-X"), 0);
    EXPECT_NE(SkipNoCmp("no-x", "x-y"), 0);
    EXPECT_EQ(SkipNoCmp(nullptr, ""), 0);
    EXPECT_LT(SkipNoCmp("a", "b"), 0);
    const char text[] = "name\tvalue";
    EXPECT_EQ(StrSpace(text), text + 4);
    EXPECT_EQ(StrSpace("word"), nullptr);
    EXPECT_EQ(StrSpace(nullptr), nullptr);
}

// ---------------------------------------------------------------------------
// gpg-agent, resets and locks

// The edited gpg-agent.conf makes the real agent start the program at the
// written path, even one whose directory holds a blank.
TEST(SetupGPGAgentConf, TheAgentStartsTheConfiguredProgram)
{
    ShortDir dir;
    const std::string home = dir.Home("home");
    const std::string stubDir = dir.file("scd dir");
    WriteStubDaemon(stubDir);
    const std::string daemon = FindOrvaltSCDIn(stubDir.c_str(), {});
    ASSERT_EQ(daemon, stubDir + "/orvaltscd");

    GpgInstance instance;
    Describe(instance, home);
    ASSERT_EQ(SetupGPGAgentConf(&instance, daemon.c_str(), 1), 1);
    EXPECT_EQ(GPGAgentConfHasOrvaltSetup(&instance, nullptr), 1);

    RunProgram({"gpg-connect-agent", "--homedir", home, "SCD GETINFO version", "/bye"});
    std::vector<std::string> calls;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         calls.empty() && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        calls = StubCalls(stubDir);
    }
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].substr(0, calls[0].find('\n')), "--multi-server");

    ASSERT_EQ(SetupGPGAgentConf(&instance, daemon.c_str(), 0), 1);
    EXPECT_EQ(GPGAgentConfHasOrvaltSetup(&instance, nullptr), 0);
}

// Locks of GnuPG's format ("%10d\n<host>\n"): only one of this host whose
// process is gone is removed.
TEST(RemoveFileLocks, RemovesOnlyStaleLocksOfThisHost)
{
    ShortDir dir;
    const std::string home = dir.Home("home");
    const std::string stubDir = dir.file("scd");
    const std::string daemon = WriteStubDaemon(stubDir);
    char host[HOST_NAME_MAX + 1] = "";
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);

    pid_t gone;
    {
        testutil::BackgroundOptions options;
        options.output_file = dir.file("true.out");
        testutil::BackgroundProcess p({"/bin/true"}, options);
        gone = p.pid();
        p.Stop();
    }
    auto lock = [&](pid_t pid, const std::string &node) {
        char line[16];
        snprintf(line, sizeof line, "%10d\n", static_cast<int>(pid));
        return std::string(line) + node + "\n";
    };
    WriteFile(home + "/gnupg_spawn_agent_sentinel.lock", lock(gone, host));
    WriteFile(home + "/pubring.kbx.lock", lock(getpid(), host));
    WriteFile(home + "/trustdb.gpg.lock", lock(gone, std::string(host) + "-elsewhere"));

    GpgInstance instance;
    Describe(instance, home);
    Verbosity quiet(0);
    RemoveFileLocks(&instance, daemon.c_str());
    EXPECT_FALSE(testutil::Exists(home + "/gnupg_spawn_agent_sentinel.lock"));
    EXPECT_TRUE(testutil::Exists(home + "/pubring.kbx.lock"));
    EXPECT_TRUE(testutil::Exists(home + "/trustdb.gpg.lock"));

    // The reset before it shut the daemon down for this home.
    EXPECT_EQ(StubCalls(stubDir), Args{"--homedir\n" + home + "\nshutdown\n"});

    // Locks that cannot be read as GnuPG's stay too.
    for (const std::string &content : {std::string("garbage\n"), lock(gone, host).substr(0, 11), std::string()}) {
        WriteFile(home + "/x.lock", content);
        EXPECT_EQ(RemoveStaleLock(home + "/x.lock"), 0) << content;
    }
}

TEST(GPGReset, StopsTheComponentsAndShutsTheDaemonDown)
{
    ShortDir dir;
    const std::string home = dir.Home("home");
    const std::string stubDir = dir.file("scd");
    const std::string daemon = WriteStubDaemon(stubDir);
    GpgInstance instance;
    Describe(instance, home);
    ASSERT_EQ(RunProgram({"gpg-connect-agent", "--homedir", home, "/bye"}).status, 0);  // starts an agent
    ASSERT_TRUE(testutil::Exists(home + "/S.gpg-agent"));

    Verbosity loud(2);
    StdoutCapture out;
    EXPECT_EQ(GPGReset(daemon.c_str(), &instance), 1);
    EXPECT_EQ(verbose, 2);
    EXPECT_EQ(out.Text(), "");  // silent when all went well
    // The agent removes its socket as it ends.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (testutil::Exists(home + "/S.gpg-agent") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(testutil::Exists(home + "/S.gpg-agent"));
    EXPECT_EQ(StubCalls(stubDir).size(), 1u);

    // A daemon that fails makes the reset fail, and its output is shown.
    WriteFile(stubDir + "/orvaltscd", "#!/bin/sh\necho cannot shut down\nexit 1\n", 0755);
    EXPECT_EQ(GPGReset(daemon.c_str(), &instance), 0);
    EXPECT_NE(out.Text().find("cannot shut down"), std::string::npos);
    EXPECT_EQ(GPGReset(nullptr, &instance), 0);
    EXPECT_EQ(GPGReset(daemon.c_str(), nullptr), 0);
}

// ---------------------------------------------------------------------------
// The daemon's executable

TEST(FindOrvaltSCD, TakesOnlyUsableExecutables)
{
    ShortDir dir;
    const std::string good = WriteStubDaemon(dir.file("good"));
    const std::string other = WriteStubDaemon(dir.file("other"));
    mkdir(dir.file("empty").c_str(), 0700);
    mkdir(dir.file("plain").c_str(), 0700);
    WriteFile(dir.file("plain/orvaltscd"), "data", 0644);
    mkdir(dir.file("bad\"dir").c_str(), 0700);
    WriteFile(dir.file("bad\"dir/orvaltscd"), "#!/bin/sh\n", 0755);
    mkdir(dir.file("link").c_str(), 0700);
    ASSERT_EQ(symlink(good.c_str(), dir.file("link/orvaltscd").c_str()), 0);

    EXPECT_EQ(FindOrvaltSCDIn(dir.file("good").c_str(), {other}), good);
    EXPECT_EQ(FindOrvaltSCDIn(dir.file("link/").c_str(), {}), good);  // the real path
    // A given directory without a usable daemon ends the search.
    EXPECT_EQ(FindOrvaltSCDIn(dir.file("empty").c_str(), {other}), "");
    EXPECT_EQ(FindOrvaltSCDIn(dir.file("plain").c_str(), {other}), "");
    StdoutCapture out;
    EXPECT_EQ(FindOrvaltSCDIn(dir.file("bad\"dir").c_str(), {other}), "");
    EXPECT_NE(out.Text().find("holds a double quote or a line break"), std::string::npos);
    // Without the option the places are tried in order.
    EXPECT_EQ(FindOrvaltSCDIn(nullptr, {dir.file("plain/orvaltscd"), other, good}), other);

    // The current directory is searched only when named.
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.file("good").c_str()), 0);
    std::string unnamed = FindOrvaltSCDIn(nullptr, {});
    std::string named = FindOrvaltSCDIn(".", {});
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(unnamed, "");
    EXPECT_EQ(named, good);
}

// Without a directory given, the daemon is the one the home's gpg-agent.conf
// names, as sync wrote it; only a usable executable called orvaltscd counts,
// and the last such line is the one gpg-agent itself uses.
TEST(FindOrvaltSCD, TakesTheDaemonThatTheHomeConfigures)
{
    ShortDir dir;
    const std::string home = dir.Home("home");
    const std::string first = WriteStubDaemon(dir.file("first"));
    const std::string second = WriteStubDaemon(dir.file("second"));
    mkdir(dir.file("data").c_str(), 0700);
    WriteFile(dir.file("data/orvaltscd"), "data", 0644);
    const std::string otherName = dir.file("scdaemon");
    WriteFile(otherName, "#!/bin/sh\n", 0755);
    GpgInstance instance;
    Describe(instance, home);

    // No daemon lies at the default places here: what is found comes from
    // the home.
    struct Case {
        const char *name;
        std::string conf;
        std::string configured;  // what the home names
        std::string found;       // what is used without a directory given
    };
    const Case cases[] = {
        {"written by sync", "scdaemon-program \"" + first + "\"\n", first, first},
        {"unquoted, among other options", "default-cache-ttl 600\nscdaemon-program " + first + "\n", first, first},
        {"the last line counts", "scdaemon-program " + first + "\nscdaemon-program \"" + second + "\"\n", second,
         second},
        {"a comment is no option", "# scdaemon-program " + first + "\n", "", ""},
        {"another program", "scdaemon-program " + otherName + "\n", "", ""},
        {"a relative path", "scdaemon-program first/orvaltscd\n", "", ""},
        {"not executable", "scdaemon-program " + dir.file("data/orvaltscd") + "\n", dir.file("data/orvaltscd"), ""},
        {"no such option", "default-cache-ttl 600\n", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(home + "/gpg-agent.conf", c.conf);
        EXPECT_EQ(ConfiguredDaemon(&instance), c.configured);
        EXPECT_EQ(findOrvaltSCD(&instance), c.found);
    }
    // A missing file names nothing; a directory given still wins.
    unlink((home + "/gpg-agent.conf").c_str());
    EXPECT_EQ(ConfiguredDaemon(&instance), "");
    EXPECT_EQ(ConfiguredDaemon(nullptr), "");
    WriteFile(home + "/gpg-agent.conf", "scdaemon-program " + first + "\n");
    EXPECT_EQ(FindOrvaltSCDIn(dir.file("second").c_str(), {ConfiguredDaemon(&instance)}), second);
}

// ---------------------------------------------------------------------------
// The card list file

struct Card {
    uint32_t number;
    std::string fingerprint, name;
    bool operator==(const Card &o) const
    {
        return number == o.number && fingerprint == o.fingerprint && name == o.name;
    }
};

std::ostream &operator<<(std::ostream &os, const Card &c)
{
    return os << c.number << " [" << c.fingerprint << "] [" << c.name << "]";
}

int Collect(uint32_t number, const char *fingerprint, const char *name, void *data)
{
    auto *cards = static_cast<std::vector<Card> *>(data);
    cards->push_back({number, fingerprint, name});
    return cards->size() < 3;  // the third card stops the walk
}

TEST(EachCard, WalksTheDaemonsCardList)
{
    const std::string fp1 = "0123456789ABCDEF0123456789ABCDEF01234567";
    const std::string fp2 = "89abcdef0123456789abcdef0123456789abcdef";
    struct Case {
        std::string content;
        int result;
        std::vector<Card> cards;
    } cases[] = {
        {"  1   " + fp1 + " Build signing\n  2 * " + fp2 + " Release key two\r\n", 1,
         {{1, fp1, "Build signing"}, {2, fp2, "Release key two"}}},
        // A card without keys has an empty fingerprint, not its name's first word.
        {"  3     Alice Signing\n", 1, {{3, "", "Alice Signing"}}},
        {"  1   " + fp1 + " a\n\n  2   " + fp2 + " b\n", 1, {{1, fp1, "a"}}},  // a blank line ends it
        {"  0   " + fp1 + " zero\n", 1, {}},
        {"  1   " + fp1 + "\n", 1, {}},                                        // nothing after the fingerprint
        {"1000   " + fp1 + " wide\n", 1, {{1000, fp1, "wide"}}},
        {"  1   " + fp1 + " a\n  2   " + fp1 + " b\n  3   " + fp1 + " c\n  4   " + fp1 + " d\n", 0,
         {{1, fp1, "a"}, {2, fp1, "b"}, {3, fp1, "c"}}},                     // the handler stopped it
        // Anything else in the fingerprint field would reach gpg as a key search.
        {"  2 * Alice Signing\n", 0, {}},
        {"  1   " + fp1.substr(0, 39) + "G name\n", 0, {}},
        {"99999999999   " + fp1 + " big\n", 0, {}},
    };
    ShortDir dir;
    const std::string path = dir.file("cards");
    StdoutCapture out;
    for (const Case &c : cases) {
        WriteFile(path, c.content);
        std::vector<Card> cards;
        EXPECT_EQ(EachCard(path.c_str(), Collect, &cards), c.result) << c.content;
        EXPECT_EQ(cards, c.cards) << c.content;
    }
    std::vector<Card> cards;
    EXPECT_EQ(EachCard(dir.file("missing").c_str(), Collect, &cards), 0);
}

}  // namespace clientconfig_gnupg_test
