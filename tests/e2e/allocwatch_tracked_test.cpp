// Tracked builds end to end. A fixture program with three known faults is
// built with the allocation tracker and plain: the tracker's report names the
// same lines and sizes as valgrind does for the plain build. The programs
// (clientconfig, the library demo against the simulator, the smart-card
// daemon with concurrent socket connections), built with every allocation
// tracked, run as usual and report no leak.
#include "configenv.h"
#include "program.h"
#include "scd_scenario.h"
#include "sim_fixture.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The report a tracked program appended to a new file in /tmp at its end;
// the last line of its standard output names the file, which is removed. (A
// program that points its standard output at standard error prints it there.)
struct TrackedReport {
    bool found = false;
    std::string text;
    std::vector<std::string> records;
    long leaks = -1, frees = -1, reallocs = -1, overwrites = -1;
};

long SummaryValue(const std::string &text, const std::string &label)
{
    size_t at = text.rfind("\n" + label + ":");
    return at == std::string::npos ? -1 : strtol(text.c_str() + at + label.size() + 2, nullptr, 10);
}

TrackedReport ReportOf(const std::string &out)
{
    TrackedReport r;
    static const std::regex path("Error details in     : (/tmp/allocwatch-[0-9]+)");
    std::smatch m;
    if (!std::regex_search(out, m, path))
        return r;
    r.found = true;
    r.text = testutil::ReadFile(m[1].str());
    unlink(m[1].str().c_str());
    size_t start = r.text.find("]:\n"), end = r.text.find("\nLeaks ");
    if (start != std::string::npos && end != std::string::npos) {
        std::istringstream body(r.text.substr(start + 3, end - start - 3));
        for (std::string line; std::getline(body, line);)
            r.records.push_back(line);
    }
    r.leaks = SummaryValue(r.text, "Leaks                ");
    r.frees = SummaryValue(r.text, "Illegal Free's       ");
    r.reallocs = SummaryValue(r.text, "Illegal Realloc's    ");
    r.overwrites = SummaryValue(r.text, "Memory overwrites    ");
    return r;
}

// No leak, no illegal free or reallocation, and no copy or fill past the end
// of a block, in what a tracked program printed. Copies into memory the
// tracker does not own (the stack, C++ containers) are listed as "Dest.
// unknown" and allowed; so is a leak record that begins with kept, a block
// the program keeps for its whole life on purpose. Returns how many tracked
// allocations the program made.
long ExpectClean(const std::string &printed, const std::string &kept = "")
{
    TrackedReport r = ReportOf(printed);
    EXPECT_TRUE(r.found) << printed;
    long keptLeaks = 0;
    for (const std::string &record : r.records) {
        if (!kept.empty() && record.rfind(kept, 0) == 0)
            ++keptLeaks;
        else
            EXPECT_EQ(record.rfind("Dest. unknown", 0), 0u) << record;
    }
    EXPECT_LE(keptLeaks, 1) << r.text;
    EXPECT_EQ(r.leaks, keptLeaks) << r.text;
    EXPECT_EQ(r.frees, 0) << r.text;
    EXPECT_EQ(r.reallocs, 0) << r.text;
    for (const char *message : {"Illegal free!", "Freeing known memory", "Realloc of unknown block!",
                                "Reassign of unknown block!", "NULL Strdup!", "dict free!", "Out of memory!"})
        EXPECT_EQ(printed.find(message), std::string::npos) << message;
    return SummaryValue(r.text, "Malloc's executed    ") + SummaryValue(r.text, "Strdup's executed    ");
}

long ExpectClean(const testutil::ProgramResult &run, const std::string &kept = "")
{
    return ExpectClean(run.out + run.err, kept);
}

// The number of the first line of a source file that holds text.
int SourceLine(const std::string &path, const std::string &text)
{
    std::istringstream source(testutil::ReadFile(path));
    int number = 0;
    for (std::string line; std::getline(source, line);) {
        ++number;
        if (line.find(text) != std::string::npos)
            return number;
    }
    return 0;
}

// The lines of the fixture's source marked "// fault: <name>".
std::map<std::string, int> FaultLines()
{
    std::map<std::string, int> lines;
    std::istringstream source(testutil::ReadFile(ALLOCWATCH_FIXTURE_SOURCE));
    int number = 0;
    for (std::string line; std::getline(source, line);) {
        ++number;
        size_t at = line.find("// fault: ");
        if (at != std::string::npos)
            lines[line.substr(at + 10)] = number;
    }
    return lines;
}

// One error or leak of valgrind's report: its first line, the line of main
// it happened on, and the line of main that allocated the block it concerns.
struct ValgrindError {
    std::string what;
    int line = 0;
    std::string about;  // "Address ... is ..." for invalid accesses
    int allocatedAt = 0;
};

std::vector<ValgrindError> ParseValgrind(const std::string &err)
{
    static const std::regex prefix("^==[0-9]+== *");
    static const std::regex frame("by 0x[0-9A-F]+: main \\(leak_fixture\\.cpp:([0-9]+)\\)");
    std::vector<ValgrindError> errors;
    ValgrindError current;
    bool inBlock = false, afterAddress = false;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        line = std::regex_replace(line, prefix, "");
        if (line.empty()) {
            if (inBlock && current.line)
                errors.push_back(current);
            current = {};
            inBlock = afterAddress = false;
            continue;
        }
        if (!inBlock) {
            inBlock = true;
            current.what = line;
            continue;
        }
        if (line.rfind("Address ", 0) == 0) {
            current.about = line;
            afterAddress = true;
            continue;
        }
        std::smatch m;
        if (std::regex_search(line, m, frame)) {
            int number = std::stoi(m[1].str());
            if (afterAddress && !current.allocatedAt)
                current.allocatedAt = number;
            else if (!afterAddress && !current.line)
                current.line = number;
        }
    }
    return errors;
}

TEST(AllocWatchTracked, FixtureReportMatchesValgrind)
{
    const std::map<std::string, int> faults = FaultLines();
    ASSERT_EQ(faults.size(), 4u);
    const int leakLine = faults.at("leak"), blockLine = faults.at("overwritten block"),
              copyLine = faults.at("overwrite"), doubleFreeLine = faults.at("double free");

    testutil::ProgramResult tracked = testutil::RunProgram({ALLOCWATCH_FIXTURE_TRACKED});
    ASSERT_EQ(tracked.status, 0) << tracked.out << tracked.err;
    EXPECT_NE(tracked.out.find("Illegal free!\n"), std::string::npos) << tracked.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(tracked.out, m, std::regex("block at (0x[0-9a-f]+)")));
    const uintptr_t block = std::stoull(m[1].str(), nullptr, 16);
    TrackedReport report = ReportOf(tracked.out);
    ASSERT_TRUE(report.found) << tracked.out;
    EXPECT_EQ(report.leaks, 1);
    EXPECT_EQ(report.frees, 1);
    EXPECT_EQ(report.reallocs, 0);
    EXPECT_EQ(report.overwrites, 1);
    ASSERT_EQ(report.records.size(), 3u) << report.text;

    static const std::regex leak("Leak in         : leak_fixture\\.cpp, line +([0-9]+)\\. Size: ([0-9]+) \\(ptr: 0x[0-9a-f]+\\)");
    static const std::regex overwrite("Overwrite       : leak_fixture\\.cpp, line +([0-9]+)\\. ptr: (0x[0-9a-f]+) , "
                                      "Size: ([0-9]+) \\(memcpy writes over end\\)");
    static const std::regex illegalFree(
        "Illegal free    : leak_fixture\\.cpp, line +([0-9]+)\\. ptr: 0x[0-9a-f]+ \\(Block never allocated\\)");
    int trackedLeakLine = 0, trackedLeakSize = 0, trackedCopyLine = 0, trackedFreeLine = 0;
    uintptr_t copyTo = 0;
    size_t copySize = 0;
    for (const std::string &record : report.records) {
        if (std::regex_match(record, m, leak)) {
            trackedLeakLine = std::stoi(m[1].str());
            trackedLeakSize = std::stoi(m[2].str());
        } else if (std::regex_match(record, m, overwrite)) {
            trackedCopyLine = std::stoi(m[1].str());
            copyTo = std::stoull(m[2].str(), nullptr, 16);
            copySize = std::stoul(m[3].str());
        } else if (std::regex_match(record, m, illegalFree)) {
            trackedFreeLine = std::stoi(m[1].str());
        } else {
            ADD_FAILURE() << "unexpected record: " << record;
        }
    }

    testutil::ProgramResult vg = testutil::RunProgram(
        {"valgrind", "--leak-check=full", "--show-leak-kinds=definite", ALLOCWATCH_FIXTURE_PLAIN});
    ASSERT_EQ(vg.status, 0) << vg.err;
    std::vector<ValgrindError> errors = ParseValgrind(vg.err);
    ASSERT_EQ(errors.size(), 3u) << vg.err;
    static const std::regex invalidWrite("Invalid write of size ([0-9]+)");
    static const std::regex after("Address 0x[0-9a-f]+ is 0 bytes after a block of size ([0-9]+) alloc'd");
    static const std::regex lost("([0-9]+) bytes in 1 blocks are definitely lost in loss record .*");
    int checked = 0;
    for (const ValgrindError &e : errors) {
        SCOPED_TRACE(e.what);
        std::smatch v;
        if (std::regex_match(e.what, v, invalidWrite)) {
            // The same copy, at the same line: it runs past the end of the
            // same 16-byte block by as many bytes as valgrind saw written there.
            EXPECT_EQ(e.line, copyLine);
            EXPECT_EQ(trackedCopyLine, copyLine);
            EXPECT_EQ(e.allocatedAt, blockLine);
            std::smatch a;
            ASSERT_TRUE(std::regex_match(e.about, a, after)) << e.about;
            const size_t blockSize = std::stoul(a[1].str());
            EXPECT_EQ(blockSize, 16u);
            EXPECT_EQ(copySize, 10u);
            EXPECT_EQ(copyTo - block + copySize - blockSize, std::stoul(v[1].str()));
            ++checked;
        } else if (e.what.rfind("Invalid free()", 0) == 0) {
            EXPECT_EQ(e.line, doubleFreeLine);
            EXPECT_EQ(trackedFreeLine, doubleFreeLine);
            ++checked;
        } else if (std::regex_match(e.what, v, lost)) {
            EXPECT_EQ(std::stoi(v[1].str()), trackedLeakSize);
            EXPECT_EQ(trackedLeakSize, 24);
            EXPECT_EQ(e.line, leakLine);
            EXPECT_EQ(trackedLeakLine, leakLine);
            ++checked;
        } else {
            ADD_FAILURE() << "unexpected valgrind report";
        }
    }
    EXPECT_EQ(checked, 3);
}

TEST(AllocWatchTracked, ClientconfigReportsNoLeak)
{
    testutil::IsolatedConfig config({"pkcs11", "scd"});
    struct Run {
        std::vector<std::string> argv;
        int status;
    };
    const Run runs[] = {
        {{CLIENTCONFIG_TRACKED, "--p11", "help"}, 0},
        {{CLIENTCONFIG_TRACKED, "--gpg", "help", "sign"}, 0},
        {{CLIENTCONFIG_TRACKED}, 1},                      // no driver: the usage
        {{CLIENTCONFIG_TRACKED, "--p11", "getgrant"}, 255},  // a command not built yet
    };
    long allocations = 0;
    for (const Run &run : runs) {
        SCOPED_TRACE(run.argv.size() > 1 ? run.argv[1] + " " + run.argv.back() : "no arguments");
        testutil::ProgramResult r = testutil::RunProgram(run.argv);
        EXPECT_EQ(r.status, run.status) << r.out << r.err;
        allocations += ExpectClean(r);
    }
    EXPECT_GT(allocations, 0);  // the tracker saw the library's allocations
}

TEST(AllocWatchTracked, LibraryDemoAgainstTheSimulatorReportsNoLeak)
{
    testutil::SimOptions options;
    options.scenario = R"({"users": {"demo": "s3cret pass"}})";
    testutil::SimServer sim(options);
    testutil::TempDir dir;
    testutil::ProgramResult r = testutil::RunLibraryDemo(DADARA_DEMO_TRACKED, sim, dir, "s3cret pass");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("demo finished"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out;
    EXPECT_GT(ExpectClean(r), 0);
}

// Sends the lines over the daemon's socket and reads until it closes.
std::string Converse(const std::string &path, const std::string &lines)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return "no socket";
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    std::string got;
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0 &&
        send(fd, lines.data(), lines.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(lines.size())) {
        char buffer[4096];
        for (;;) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0)
                break;
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            got.append(buffer, static_cast<size_t>(n));
        }
    }
    close(fd);
    return got;
}

// The daemon keeps its command mutex for the life of the process (a
// connection thread may still wait for it while the process ends): the one
// block its report may list.
std::string DaemonMutexRecord()
{
    const int mutexLine = SourceLine(ORVALT_SOURCE_DIR "/lib/handle.cpp", "malloc(sizeof(pthread_mutex_t))");
    EXPECT_GT(mutexLine, 0);
    char kept[96];
    snprintf(kept, sizeof kept, "Leak in         : %12s, line %5d. Size: %zu ", "handle.cpp", mutexLine,
             sizeof(pthread_mutex_t));
    return kept;
}

TEST(AllocWatchTracked, DaemonReportsNoLeakBesideItsCommandMutex)
{
    const std::string kept = DaemonMutexRecord();

    testutil::TempDir dir;
    const std::string home = dir.file("home");
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    testutil::WriteFile(dir.file("user.conf"),
                        "Auth Server Url = https://127.0.0.1:9/vavared/\nHsm Server Url = https://127.0.0.1:9/dezeve/\n");
    const std::vector<std::string> env = {"SCDUSERCONFIG=" + dir.file("user.conf"),
                                          "SCDMACHINECONFIG=" + dir.file("machine.conf"),
                                          "DADARATRACEFILE=" + dir.file("trace")};

    // The console protocol, and one-shot commands.
    struct Run {
        std::vector<std::string> argv;
        std::string input;
        int status;
    };
    const Run runs[] = {
        {{ORVALTSCD_TRACKED, "--homedir", home},
         "GETINFO version\nSETDATA 0011\nSETDATA --append 22\nHELP nop\nSERIALNO\nGETATTR KEY-FPR\nNOP\n", 0},
        {{ORVALTSCD_TRACKED, "version"}, "", 0},
        {{ORVALTSCD_TRACKED, "--homedir", home, "list"}, "", 0},  // no server: no cards
    };
    for (const Run &run : runs) {
        SCOPED_TRACE(run.argv.back());
        testutil::ProgramOptions options;
        options.env = env;
        options.input = run.input;
        testutil::ProgramResult r = testutil::RunProgram(run.argv, options);
        EXPECT_EQ(r.status, run.status) << r.out << r.err;
        ExpectClean(r, kept);
    }

    // Connections on the socket, three at a time, each on a thread of the
    // daemon's own, while its console stays open.
    testutil::BackgroundOptions background;
    background.output_file = dir.file("daemon.out");
    background.error_file = dir.file("daemon.err");
    background.input_pipe = true;
    background.env = env;
    testutil::BackgroundProcess daemon({ORVALTSCD_TRACKED, "--homedir", home}, background);
    ASSERT_TRUE(testutil::WaitUntil([&] {
        return testutil::ReadFile(dir.file("daemon.err")).find("Listening on path:") != std::string::npos ||
               !daemon.running();
    }));
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int c = 0; c < 3; ++c) {
        clients.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                std::string reply = Converse(home + "/S.scdaemon", "GETINFO version\nSETDATA 00FF\nHELP nop\nBYE\n");
                if (reply.find("D 24.3.0\nOK\n") != std::string::npos)
                    ++answered;
            }
        });
    }
    for (std::thread &t : clients)
        t.join();
    EXPECT_EQ(answered, 30);
    daemon.CloseInput();
    ASSERT_TRUE(testutil::WaitUntil([&] { return !daemon.running(); }));
    EXPECT_TRUE(WIFEXITED(daemon.wait_status()) && WEXITSTATUS(daemon.wait_status()) == 0);
    ExpectClean(testutil::ReadFile(dir.file("daemon.out")) + testutil::ReadFile(dir.file("daemon.err")), kept);
}

// Virtual cards discovered from the simulator: the card and key commands,
// public keys as S-expressions, and the one-shot list and ownertrust with
// their output files.
TEST(AllocWatchTracked, DaemonWithCardsFromTheSimulatorReportsNoLeak)
{
    const std::string kept = DaemonMutexRecord();
    testutil::IsolatedConfig config({"scd"});
    testutil::SimOptions options;
    options.scenario = testutil::CardScenario({{"ec", "generate:p256"}, {"ed", "generate:ed25519"}},
                                              {{"env-a", "signing", "ec", "Build Key [prod]"},
                                               {"env-a", "authentication", "ed", "Build Key [prod]"},
                                               {"env-b", "signing", "ed", "Other Key"}});
    testutil::SimServer sim(options);
    testutil::ConfigureScdForSim(sim);
    testutil::TempDir dir;
    const std::string home = dir.file("home");
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);

    struct Run {
        std::vector<std::string> args;
        std::string input;
        std::string expect;  // in standard output or the --out file
    };
    const Run runs[] = {
        {{"--no-server"},
         "SERIALNO --demand [prod]\nLEARN --force\nREADKEY OPENPGP.1\nREADKEY OPENPGP.3\nKEYINFO --list\n"
         "GETATTR KEY-FPR\nGETATTR CARD_LIST_HUMAN\nSERIALNO --index 2\nGETATTR DISP-NAME\n",
         "S KEYPAIRINFO "},
        {{"--no-server", "--out", dir.file("list"), "list"}, "", "Build Key"},
        {{"--no-server", "--out", dir.file("trust"), "ownertrust"}, "", ":"},
    };
    for (const Run &run : runs) {
        SCOPED_TRACE(run.args.back());
        std::vector<std::string> argv = {ORVALTSCD_TRACKED, "--homedir", home};
        argv.insert(argv.end(), run.args.begin(), run.args.end());
        testutil::ProgramOptions programOptions;
        programOptions.input = run.input;
        programOptions.timeout_ms = 60000;
        testutil::ProgramResult r = testutil::RunProgram(argv, programOptions);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const std::string &outFile = run.args.size() > 2 ? run.args[2] : std::string();
        const std::string written = outFile.empty() ? r.out : testutil::ReadFile(outFile);
        EXPECT_NE(written.find(run.expect), std::string::npos) << written << r.err;
        ExpectClean(r, kept);
    }
}

}  // namespace
