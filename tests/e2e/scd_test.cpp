// The smart-card daemon as a program: the line protocol over its console,
// the one-shot commands and their exit statuses, the socket (its mode, the
// peer check, path limits, clients that go away) and the relay to a running
// instance.
#include "child.h"
#include "configenv.h"
#include "program.h"
#include "scd_scenario.h"
#include "testutil.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace scd_test {

ORVALT_ISOLATE_CONFIG("scd");

using ::testing::HasSubstr;
using ::testing::Not;

using testutil::ProgramOptions;
using testutil::ProgramResult;

using testutil::kScdDaemon;
const std::string kGreeting = testutil::kScdGreeting;

using Client = testutil::ScdClient;

class ScdTest : public testutil::ScdDaemonTest {
protected:
    void SetUp() override { user_config_ = testutil::ConfigureScdUnreachable(); }

    // A home of the test's own directory.
    std::string Home()
    {
        std::string home = dir_.file("home");
        std::filesystem::create_directories(home);
        return home;
    }

    // Everything the daemons of this test traced (files "trace<pid>.log").
    std::string TraceText()
    {
        std::string trace;
        for (const auto &entry : std::filesystem::directory_iterator(dir_.path()))
            if (entry.path().filename().string().rfind("trace", 0) == 0)
                trace += testutil::ReadFile(entry.path().string());
        return trace;
    }

    std::string user_config_;
};

std::string Describe(const std::string &input, const ProgramResult &r)
{
    std::string shown = input.size() > 200 ? input.substr(0, 200) + "..." : input;
    return "input:\n" + shown + "\n--- status " + std::to_string(r.status) + ", stdout:\n" + r.out + "--- stderr:\n" +
           r.err;
}

// The protocol over the console, one run per row: what goes in, what comes out.
TEST_F(ScdTest, LineProtocolOverTheConsole)
{
    std::string setdata = "SETDATA " + std::string(4000, 'A') + "\n";
    std::string appends;
    for (int i = 0; i < 16; ++i)
        appends += "SETDATA --append " + std::string(4000, 'B') + "\n";
    std::string replies_of_appends;
    for (int i = 0; i < 15; ++i)
        replies_of_appends += "OK\n";

    struct Case {
        const char *what;
        std::string input;
        std::string output;  // after the greeting
    };
    const Case cases[] = {
        {"end of input right away", "", ""},
        {"comments and empty lines get no reply", "# comment\n\n\r\nNOP\n", "OK\n"},
        // Every other line is answered: one without a command word says so.
        {"leading blanks and NUL bytes get a syntax error", std::string("   \n\t\n  NOP \r\n\0NOP\n# c\nNOP\n", 27),
         "ERR 276 Syntax error: leading white-space\nERR 276 Syntax error: leading white-space\n"
         "ERR 276 Syntax error: leading white-space\nERR 276 Syntax error: leading white-space\nOK\n"},
        {"command words in any case", "nop\nNoP\nRESTART\nOPTION event-signal=12\nCHECKPIN x\n",
         "OK\nOK\nOK\nOK\nOK\n"},
        {"a last line without line feed is dropped", "NOP\nNOP", "OK\n"},
        {"carriage returns and blanks after a line", "NOP \t\r\nGETINFO version  \r\n", "OK\nD 24.3.0\nOK\n"},
        {"escapes decode in words and arguments", "N%4fP\nGETINFO ver%73ion\n", "OK\nD 24.3.0\nOK\n"},
        {"GETINFO forms",
         "GETINFO version\nGETINFO VERSION\nGETINFO status\nGETINFO\nGETINFO version extra\nGETINFO bogus\n"
         "GETINFO PUBKEY-URL\nGETINFO socket_name\nGETATTR READER\nGETATTR APPTYPE\nGETATTR CHV-STATUS\n"
         "GETATTR MANUFACTURER\n"
         "GETATTR EXTCAP\nGETATTR CERTINFO\n",
         "D 24.3.0\nOK\nD 24.3.0\nOK\nD u\nOK\nERR 280 Missing required argument\nERR 280 Unexpected argument\n"
         "ERR 280 Unknown attribute\nERR 280 Unsupported attribute\nERR 280 Unsupported attribute\n"
         "S READER Orvalt\nOK\nS APPTYPE OPENPGP\nOK\nS CHV-STATUS +1+127+127+127+3+0+3\nOK\n"
         "S MANUFACTURER 65359 Orvalt\nOK\n"
         "S EXTCAP gc=0 ki=1 fc=0 pd=0 mcl3=8192 aac=1 sm=0 si=0 dec=1 bt=0 kdf=1\nOK\nOK\n"},
        {"unknown and malformed command words, and inquiry answers outside an inquiry",
         "FOO bar\n\x01\x02\n%00NOP\nGETINFO %0Aversion\nCAN\nEND\n",
         "ERR 275 Unknown command\nERR 275 Unknown command\nERR 275 Unknown command\nERR 280 Unknown attribute\n"
         "ERR 275 Unknown command\nERR 275 Unknown command\n"},
        {"without cards the key commands find no key", "PKSIGN OPENPGP.1\nEXPORT\n",
         "ERR 27 Key not found\nS ORVALTSCD-STATUS 1\nERR 27 No card available\n"},
        {"without cards the card attributes answer nothing", "GETATTR KEY-FPR\nGETATTR CARD_LIST_HUMAN\n"
         "GETATTR DISP-NAME\nKEYINFO --list\nREADKEY OPENPGP.1\nGETATTR KEY-TIME\n",
         "OK\nOK\nOK\nOK\nERR 27 Key not found\nOK\n"},
        {"HELP of one command, of a hidden one, with too much", "HELP nop\nHELP EXPORT\nHELP a b\n",
         "# NOP\n#\n# No op\nOK\nERR 275 Unknown command\nERR 280 Unexpected argument\n"},
        {"SETATTR", "SETATTR CHV-STATUS 1\nSETATTR CHV-STATUS\nSETATTR KEY-ATTR x\n",
         "OK\nERR 280 Missing required argument\nERR 280 Unsupported attribute\n"},
        {"SETDATA arguments", "SETDATA\nSETDATA a b\nSETDATA -- 00FF\nSETDATA --append 11\n",
         "ERR 280 Missing required argument\nERR 280 Unknown argument\nOK\nOK\n"},
        // Only whole bytes in hex: nothing else reaches the data.
        {"SETDATA refuses what is not hex", "SETDATA ABC\nSETDATA ZZ\nSETDATA 0g\nSETDATA --append 1\nSETDATA aBcD\n",
         "ERR 280 Odd number of hex digits\nERR 280 Invalid hexstring\nERR 280 Invalid hexstring\n"
         "ERR 280 Odd number of hex digits\nOK\n"},
        {"SETDATA cannot grow without bound", setdata + appends + "NOP\n",
         "OK\n" + replies_of_appends + "ERR 67 Data too large\nOK\n"},
        {"RECORD", "RECORD\n", "ERR 280 Command not available\n"},
        {"BYE answers and closes", "BYE\nNOP\n", "OK closing connection\n"},
        {"QUIT and EXIT with any words answer and close", "QUIT --now\nNOP\n", "OK closing connection\n"},
        {"the relay's farewell closes without an answer", "BYE --quiet\nNOP\n", ""},
        {"KILLSCD answers and ends", "KILLSCD\nNOP\n", "OK\n"},
        {"a line of 4095 characters is read whole", std::string(4095, 'A') + "\nNOP\n",
         "ERR 275 Unknown command\nOK\n"},
        {"a longer line ends the connection without reply", std::string(5000, 'A') + "\nNOP\n", ""},
    };
    for (const Case &c : cases) {
        ProgramResult r = Scd({"--no-server"}, c.input);
        EXPECT_EQ(r.status, 0) << c.what << "\n" << Describe(c.input, r);
        EXPECT_EQ(r.out, kGreeting + c.output) << c.what << "\n" << Describe(c.input, r);
    }
}

TEST_F(ScdTest, PidAndSocketNameNameThisProcess)
{
    std::string home = Home();
    ProgramResult r = Scd({"--homedir", home}, "GETINFO pid\nGETINFO socket_name\n");
    ASSERT_EQ(r.status, 0) << Describe("", r);
    EXPECT_THAT(r.out, HasSubstr("D " + home + "/S.scdaemon\nOK\n"));
    EXPECT_THAT(r.err, HasSubstr("Listening on path: " + home + "/S.scdaemon"));
    size_t at = r.out.find("D ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_GT(std::stol(r.out.substr(at + 2)), 0);
}

TEST_F(ScdTest, TraceLeavesSetdataOut)
{
    std::string prefix = dir_.file("trace");
    ProgramResult r = Scd({"--no-server"}, "SETDATA 0123456789ABCDEF\nsetdata --append FEDCBA9876543210\nNOP\n",
                          {"DADARATRACEFILE=" + prefix});
    ASSERT_EQ(r.status, 0);
    std::string trace = TraceText();
    EXPECT_THAT(trace, HasSubstr("[-99] <<< SETDATA <value omitted>"));
    EXPECT_THAT(trace, HasSubstr("[-99] <<< NOP"));
    EXPECT_THAT(trace, Not(HasSubstr("0123456789")));
    EXPECT_THAT(trace, Not(HasSubstr("FEDCBA98")));
}

TEST_F(ScdTest, OneShotCommandsAndTheirExitStatuses)
{
    std::string home = Home();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string in_err;  // part of standard error
        std::string out;     // all of standard output
    };
    const Case cases[] = {
        {{"version"}, 0, "Orvalt Smart Card Daemon\n\nApplication: 24.3.0\nDadARA:      24.3.0", ""},
        {{"-v", "--version"}, 0, "\nOS information\n", ""},
        {{"--verbose", "vers"}, 0, "   Optimized build\n", ""},
        {{"help"}, 255, "Available commands:\n  export ", ""},
        {{"-h"}, 255, "  --verbose         Display more detailed output\n\n", ""},
        {{"-?"}, 255, "Orvalt Smart Card Daemon\n", ""},
        {{"--bogus"}, 255, "\nERROR: Unrecognized option '--bogus'.\n\n", ""},
        {{"--home", "/x"}, 255, "ERROR: Unrecognized option '--home'.", ""},
        {{"list", "ownertrust"}, 1, ": This command can not be used with the specified arguments\n", ""},
        {{"select", "2", "--ser", "x"}, 1, ": This command can not be used with the specified arguments\n", ""},
        {{"export", "shutdown"}, 1, ": This command can not be used with the specified arguments\n", ""},
        {{"--homedir"}, 1, "Missing argument for 'homedir'\n", ""},
        {{"select"}, 1, "Missing argument for 'select'\n", ""},
        {{"--homedir", home, "--client", "select", "2"}, 1, ": Could not connect to an existing instance\n", ""},
        {{"--homedir", home, "--out", dir_.file("no/such/dir"), "list"}, 1, ": Could not open output file: ", ""},
        // No cards: nothing to export.
        {{"--homedir", home, "export"}, 1, "OrvaltSCD: ERROR: No card available", ""},
        {{"--homedir", home, "export-all"}, 4, "Could not discover virtual cards", ""},
        // No server answers: no cards.
        {{"--homedir", home, "list"}, 0, "Could not discover virtual cards", "OK\n"},
        {{"--homedir", home, "select", "2"}, 2, "",
         "S ORVALTSCD-STATUS 2\nERR 112 The requested environment is not available\nOK\n"},
        // No instance runs: the script stops this process, which answers nothing.
        {{"--homedir", home, "shutdown"}, 0, "", ""},
    };
    for (const Case &c : cases) {
        ProgramResult r = Scd(c.args);
        std::string what;
        for (const std::string &a : c.args)
            what += a + " ";
        EXPECT_EQ(r.status, c.status) << what << "\n" << Describe("", r);
        EXPECT_THAT(r.err, HasSubstr(c.in_err)) << what << "\n" << Describe("", r);
        EXPECT_EQ(r.out, c.out) << what << "\n" << Describe("", r);
    }
    // One-shot commands never leave a listening socket behind.
    EXPECT_FALSE(std::filesystem::exists(home + "/S.scdaemon"));
}

TEST_F(ScdTest, WithoutServerConfigurationTheDaemonEnds)
{
    testutil::WriteFile(user_config_, "", 0600);
    ProgramResult r = Scd({"--no-server"}, "NOP\n");
    EXPECT_EQ(r.status, 1) << Describe("", r);
    EXPECT_THAT(r.err, HasSubstr(": Could not initialize configuration: Missing 'HSM Server URL' configuration value"));
    EXPECT_EQ(r.out, "");
}

TEST_F(ScdTest, OutputFileIsMadeAfreshAndNeverThroughALink)
{
    std::string home = Home();
    std::string out = dir_.file("out.txt");
    testutil::WriteFile(out, std::string(5000, 'S'), 0644);
    ProgramResult r = Scd({"--homedir", home, "--out", out, "ownertrust"});
    EXPECT_EQ(r.status, 0) << Describe("", r);  // no server answers: no cards
    EXPECT_EQ(testutil::ReadFile(out), "");     // no stale bytes remain

    std::string fresh = dir_.file("fresh.txt");
    r = Scd({"--homedir", home, "--out=" + fresh, "export"});
    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string target = dir_.file("target.txt");
    testutil::WriteFile(target, "keep", 0600);
    std::string link = dir_.file("link.txt");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    r = Scd({"--homedir", home, "--out", link, "list"});
    EXPECT_EQ(r.status, 1) << Describe("", r);
    EXPECT_THAT(r.err, HasSubstr(": Could not open output file: " + link));
    EXPECT_EQ(testutil::ReadFile(target), "keep");
}

TEST_F(ScdTest, ClosedStandardDescriptorsAreNotReused)
{
    // With standard output closed, the trace log would be opened as
    // descriptor 1 and then receive the protocol's replies.
    std::string prefix = dir_.file("trace");
    ProgramOptions options;
    options.input = "GETINFO version\n";
    options.env = {"DADARATRACEFILE=" + prefix};
    ProgramResult r = testutil::RunProgram(
        {"/bin/sh", "-c", "exec \"$0\" --no-server >&- 2>&-", kScdDaemon}, options);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string trace = TraceText();
    EXPECT_THAT(trace, HasSubstr("[-99] <<< GETINFO version"));
    EXPECT_THAT(trace, Not(HasSubstr("\nD 24.3.0\n")));
    EXPECT_THAT(trace, Not(HasSubstr("\r\nOK Orvalt Smartcard Server ready\n")));

    // Standard input closed: the console ends at once, like empty input.
    r = testutil::RunProgram({"/bin/sh", "-c", "exec \"$0\" --no-server <&-", kScdDaemon});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kGreeting);
}

TEST_F(ScdTest, SocketServesItsOwnUserAndRelays)
{
    std::string home = Home();
    auto daemon = StartDaemon(home);
    std::string path = home + "/S.scdaemon";
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    {
        Client client(path);
        ASSERT_TRUE(client.connected());
        EXPECT_EQ(client.Reply(), kGreeting);
        EXPECT_TRUE(client.Send("GETINFO version\n"));
        EXPECT_EQ(client.Reply(), "D 24.3.0\nOK\n");
    }

    // A second start relays to the running instance: its replies, its pid.
    ProgramResult r = Scd({"--homedir", home}, "GETINFO pid\nNOP\n");
    EXPECT_EQ(r.status, 0) << Describe("", r);
    EXPECT_EQ(r.out, kGreeting + "D " + std::to_string(daemon->pid()) + "\nOK\nOK\n") << Describe("", r);
    EXPECT_THAT(r.err, HasSubstr("Connected to existing instance: " + path));

    // A selection value cannot smuggle a command to the instance.
    // It names no card, and only GETATTR KEY-FPR after it answers OK.
    r = Scd({"--homedir", home, "ser", "x\nKILLSCD"});
    EXPECT_EQ(r.status, 1) << Describe("", r);
    // The status comes first; the library's errors as comments before the
    // ERR, which says why the cards could not be looked for.
    EXPECT_EQ(r.out.rfind("S ORVALTSCD-STATUS 1\n", 0), 0u) << r.out;
    EXPECT_THAT(r.out,
                HasSubstr("\nERR 314 The requested environment is not available: No access token stored\nOK\n"));
    EXPECT_EQ(r.out.find("\nOK\n"), r.out.rfind("\nOK\n")) << r.out;
    ASSERT_TRUE(daemon->running());

    // "export" and "list --out" never relay.
    r = Scd({"--homedir", home, "--out", dir_.file("list.txt"), "list"});
    EXPECT_THAT(r.err, Not(HasSubstr("Connected to existing instance")));

    // The console still serves beside the socket.
    ASSERT_TRUE(daemon->WriteInput("GETINFO version\n"));
    EXPECT_TRUE(testutil::WaitUntil([&] { return testutil::Contains(DaemonOut(), kGreeting + "D 24.3.0\nOK\n"); })) << DaemonOut();

    // "shutdown" is relayed and ends the instance (a one-shot command shows
    // no greeting).
    r = Scd({"--homedir", home, "shutdown"});
    EXPECT_EQ(r.status, 0) << Describe("", r);
    EXPECT_EQ(r.out, "OK\n");
    EXPECT_TRUE(testutil::WaitUntil([&] { return !daemon->running(); })) << DaemonErr();
    EXPECT_TRUE(WIFEXITED(daemon->wait_status()) && WEXITSTATUS(daemon->wait_status()) == 0);
}

TEST_F(ScdTest, ClientClosingMidReplyLeavesTheDaemonServing)
{
    std::string home = Home();
    auto daemon = StartDaemon(home);
    std::string path = home + "/S.scdaemon";
    for (int round = 0; round < 3; ++round) {
        Client client(path);
        ASSERT_TRUE(client.connected());
        std::string many;
        for (int i = 0; i < 2000; ++i)
            many += "HELP\n";
        EXPECT_TRUE(client.Send(many));  // about 1.6 MB of replies, none of them read
    }
    Client client(path);
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.Reply(), kGreeting);
    EXPECT_TRUE(client.Send("GETINFO version\n"));
    EXPECT_EQ(client.Reply(), "D 24.3.0\nOK\n");
    EXPECT_TRUE(daemon->running()) << DaemonErr();

    // The end of the console input ends the daemon.
    daemon->CloseInput();
    EXPECT_TRUE(testutil::WaitUntil([&] { return !daemon->running(); })) << DaemonErr();
}

TEST_F(ScdTest, StopsCleanlyWhileOtherClientsAreBusy)
{
    // Connections that are reading, waiting for the command mutex or running
    // a command when another client stops the daemon must not make its end
    // crash (the sanitizer build reports any use of what shut-down freed).
    std::string home = Home();
    auto daemon = StartDaemon(home);
    std::string path = home + "/S.scdaemon";
    std::vector<std::unique_ptr<Client>> busy;
    std::vector<std::thread> readers;
    std::string many;
    for (int i = 0; i < 300; ++i)
        many += "GETINFO version\nHELP\n";
    for (int i = 0; i < 6; ++i) {
        busy.push_back(std::make_unique<Client>(path));
        ASSERT_TRUE(busy.back()->connected());
        int fd = busy.back()->fd();
        readers.emplace_back([fd] {
            char buffer[4096];
            while (recv(fd, buffer, sizeof buffer, 0) > 0) {
            }
        });
        EXPECT_TRUE(busy.back()->Send(many));
    }
    Client stopper(path);
    ASSERT_TRUE(stopper.connected());
    EXPECT_EQ(stopper.Reply(), kGreeting);
    EXPECT_TRUE(stopper.Send("KILLSCD\n"));
    EXPECT_TRUE(testutil::WaitUntil([&] { return !daemon->running(); })) << DaemonErr();
    EXPECT_TRUE(WIFEXITED(daemon->wait_status()) && WEXITSTATUS(daemon->wait_status()) == 0)
        << daemon->wait_status() << "\n" << DaemonErr();
    daemon->Stop();  // its sockets close, so the readers end
    for (std::thread &t : readers)
        t.join();
}

TEST_F(ScdTest, SocketPathRules)
{
    // A path longer than a socket address holds is refused, not cut short.
    std::string deep = dir_.file(std::string(60, 'd') + "/" + std::string(60, 'e'));
    std::filesystem::create_directories(deep);
    ProgramResult r = Scd({"--homedir", deep}, "GETINFO socket_name\nNOP\n");
    EXPECT_EQ(r.status, 0) << Describe("", r);
    EXPECT_THAT(r.err, HasSubstr("Could not start listening on socket: \"" + deep + "/S.scdaemon\""));
    EXPECT_EQ(r.out, kGreeting + "ERR 280 Unsupported attribute\nOK\n");
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir_.path()))
        EXPECT_FALSE(entry.is_socket()) << entry.path();

    // A file that is not a socket is left alone; a stale socket is replaced.
    std::string home = Home();
    std::string path = home + "/S.scdaemon";
    testutil::WriteFile(path, "not a socket", 0600);
    r = Scd({"--homedir", home}, "GETINFO socket_name\n");
    EXPECT_THAT(r.err, HasSubstr("Could not start listening on socket"));
    EXPECT_EQ(testutil::ReadFile(path), "not a socket");

    std::filesystem::remove(path);
    int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(stale, reinterpret_cast<struct sockaddr *>(&address), sizeof address), 0);
    close(stale);
    r = Scd({"--homedir", home}, "GETINFO socket_name\n");
    EXPECT_EQ(r.out, kGreeting + "D " + path + "\nOK\n") << Describe("", r);

    // Without a home directory there is no socket: GNUPGHOME names a missing
    // directory and HOME has no .gnupg.
    r = Scd({}, "NOP\n", {"GNUPGHOME=" + dir_.file("missing"), "HOME=" + dir_.path()});
    EXPECT_THAT(r.err, HasSubstr("Could not determine GPG homedir; not listening on unix domain socket"));
    EXPECT_EQ(r.out, kGreeting + "OK\n");
}

TEST_F(ScdTest, PeersOfAnotherUserAreRefused)
{
    uid_t uid;
    gid_t gid;
    std::string why;
    if (!testutil::ThrowawayUser(uid, gid, why))
        GTEST_SKIP() << why;
    // The daemon runs as the throwaway user; this test, as root, is the
    // stranger that the socket's mode alone would not keep out.
    std::string home = Home();
    std::string config = dir_.file("user.conf");
    testutil::WriteFile(config, testutil::ReadFile(user_config_), 0600);
    for (const std::string &p : {dir_.path(), home, config})
        ASSERT_EQ(chown(p.c_str(), uid, gid), 0);
    std::string prefix = home + "/trace";
    auto daemon = StartDaemon(home,
                              {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
                               "--clear-groups"},
                              {"SCDUSERCONFIG=" + config, "SCDMACHINECONFIG=" + dir_.file("machine.conf"),
                               "HOME=" + home, "DADARATRACEFILE=" + prefix});
    std::string path = home + "/S.scdaemon";
    std::string trace_file = prefix + std::to_string(daemon->pid()) + ".log";
    {
        Client stranger(path);
        ASSERT_TRUE(stranger.connected());
        EXPECT_EQ(stranger.Reply(), "");  // closed without a greeting
    }
    EXPECT_TRUE(testutil::WaitUntil([&] {
        return testutil::Contains(testutil::ReadFile(trace_file), "Connection refused: the peer is not our user");
    })) << testutil::ReadFile(trace_file);

    // The daemon's own user is served.
    testutil::ChildOptions as_user;
    as_user.switch_user = true;
    as_user.uid = uid;
    as_user.gid = gid;
    testutil::ChildResult result = testutil::RunInChild(
        [&]() -> std::string {
            Client own(path);
            if (!own.connected())
                return "could not connect as the daemon's user";
            std::string greeting = own.Reply();
            return greeting == kGreeting ? "" : "greeting: " + greeting;
        },
        as_user);
    EXPECT_TRUE(result.exited && result.status == 0) << result.report << result.err;
    EXPECT_TRUE(daemon->running());
}

// The socket's mode is not what keeps others out: opened to everyone, a
// client of another user is still closed without a greeting, and the
// daemon's own user is served.
TEST_F(ScdTest, AnotherUserIsRefusedThroughAnOpenSocket)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "connecting as another user needs root";
    const uid_t nobody = 65534;
    std::string home = Home();
    std::string prefix = dir_.file("trace");
    auto daemon = StartDaemon(home, {}, {"DADARATRACEFILE=" + prefix});
    std::string path = home + "/S.scdaemon";
    for (const std::string &p : {dir_.path(), home})
        ASSERT_EQ(chmod(p.c_str(), 0711), 0);
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);

    testutil::ChildOptions as_nobody;
    as_nobody.switch_user = true;
    as_nobody.uid = nobody;
    as_nobody.gid = nobody;
    testutil::ChildResult result = testutil::RunInChild(
        [&]() -> std::string {
            Client stranger(path);
            if (!stranger.connected())
                return "could not connect to the open socket";
            // Everything until the daemon closes: nothing at all.
            std::string got;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (std::chrono::steady_clock::now() < deadline) {
                struct pollfd p = {stranger.fd(), POLLIN, 0};
                if (poll(&p, 1, 100) <= 0)
                    continue;
                char buffer[256];
                ssize_t n = recv(stranger.fd(), buffer, sizeof buffer, 0);
                if (n <= 0)
                    return got.empty() ? "" : "the daemon wrote: " + got;
                got.append(buffer, static_cast<size_t>(n));
            }
            return "not closed; the daemon wrote: " + got;
        },
        as_nobody);
    EXPECT_TRUE(result.exited && result.status == 0) << result.report << result.err;
    const std::string trace_file = prefix + std::to_string(daemon->pid()) + ".log";
    EXPECT_TRUE(testutil::WaitUntil([&] {
        return testutil::Contains(testutil::ReadFile(trace_file), "Connection refused: the peer is not our user");
    })) << testutil::ReadFile(trace_file);

    Client own(path);
    ASSERT_TRUE(own.connected());
    EXPECT_EQ(own.Reply(), kGreeting);
    EXPECT_TRUE(daemon->running());
}

}  // namespace scd_test
