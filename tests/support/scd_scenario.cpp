/*
 * Gives tests of a card daemon their surroundings: a simulated server filled from a JSON scenario,
 * "scd" settings that point at it, and ways to run the daemon and take its line-based replies
 * apart. StartCardSim builds the scenario, starts the simulator and then writes its addresses to
 * the settings, so it belongs ahead of a daemon run that should use them. The daemon is reached in
 * three ways: one run with all input given up front (Session), a background process (StartDaemon,
 * with ScdClient for a socket), or through gpg-agent (UseDaemonInAgent, then ConnectAgent). The
 * fixture holds the GnuPG homes it makes until TearDown stops their agents.
 */
#include "scd_scenario.h"

#include "sim_client.h"

#include "testutil.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <cstdio>
#include <cstring>

namespace testutil {

std::string JsonString(std::string_view text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escape[8];
            snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Assembles the JSON by hand. Names and values go through JsonString, but CardObject::members and
// extra are inserted as they are and must be valid JSON pieces. The objects belong to the user
// alice.
std::string CardScenario(const std::vector<std::pair<std::string, std::string>> &keyFiles,
                         const std::vector<CardObject> &objects, bool pending, const std::string &extra)
{
    std::string keys;
    for (const auto &[name, file] : keyFiles) {
        // The prefix selects a key made by the simulator over one read from a file: "generate:X"
        // becomes {"generate": "X"}, where 9 is the length of the prefix.
        bool generate = file.rfind("generate:", 0) == 0;
        keys += (keys.empty() ? "" : ", ") + JsonString(name) + ": {" + (generate ? "\"generate\": " : "\"file\": ") +
                JsonString(generate ? file.substr(9) : file) + "}";
    }
    std::string list;
    for (const CardObject &o : objects) {
        list += list.empty() ? "" : ",\n";
        list += "{\"class\": \"public\", \"key\": " + JsonString(o.key) + ", \"KeyId\": " + JsonString(o.keyId) +
                ", \"KeyContext\": " + JsonString(o.context) + ", \"Label\": " + JsonString(o.label) +
                ", \"EnvironmentType\": " + std::to_string(o.environment);
        // Members given by the test replace the usage flag that the context would select. They
        // need no leading comma, as it is added here.
        if (!o.members.empty())
            list += ", " + o.members;
        else if (o.context == "encryption")
            list += ", \"Encipherment\": true";
        else if (o.context == "authentication")
            list += ", \"Authentication\": true";
        else
            list += ", \"Signing\": true";
        if (!o.createdOn.empty())
            list += ", \"CreatedOn\": " + JsonString(o.createdOn);
        list += "}";
    }
    // extra follows the closed "objects" member directly, so a non-empty one has to begin with a
    // comma.
    return "{\"tokens\": [{\"user\": \"alice\", \"access_token\": \"AT-SCD\"}],\n\"keys\": {" + keys +
           "},\n\"objects\": {\"alice\": {\"objects\": [\n" + list + "], \"pending\": " +
           (pending ? "true" : "false") + "}}" + extra + "}";
}

void ConfigureScdForSim(const SimServer &sim)
{
    // The access token is the one CardScenario gives alice; the two must be changed together.
    SetUserValues("scd", {{"Auth Server Url", sim.url("vavared/")},
                          {"Hsm Server Url", sim.url("dezeve/")},
                          {"CA Trust", sim.ca_path()},
                          {"Access Token", "AT-SCD"}});
}

std::unique_ptr<SimServer> StartCardSim(const std::vector<std::pair<std::string, std::string>> &keyFiles,
                                        const std::vector<CardObject> &objects, bool pending, const std::string &extra)
{
    SimOptions o;
    o.scenario = CardScenario(keyFiles, objects, pending, extra);
    auto sim = std::make_unique<SimServer>(o);
    // Comes after the construction because the URLs and the CA path are taken from the simulator
    // object. The caller owns that object and must keep it while the settings are in use.
    ConfigureScdForSim(*sim);
    return sim;
}

// Replaces the file named by SCDUSERCONFIG with settings for a local port where no server is
// expected, and returns its path. Without the variable it throws before anything is written.
std::string ConfigureScdUnreachable()
{
    const char *user = getenv("SCDUSERCONFIG");
    if (user == nullptr)
        throw std::runtime_error("SCDUSERCONFIG is not set: isolate the configuration of instance \"scd\"");
    WriteFile(user,
              "Auth Server Url = https://127.0.0.1:9/vavared/\n"
              "Hsm Server Url = https://127.0.0.1:9/dezeve/\n",
              0600);
    return user;
}

// Splits the daemon's whole output into replies, each with its closing line: "D ab", "OK", "ERR 1
// x" gives {"D ab", "OK"} and {"ERR 1 x"}. The greeting is skipped if present, and empty output
// gives no replies.
std::vector<std::vector<std::string>> ScdReplies(const std::string &out)
{
    const std::string greeting = kScdGreeting;
    std::vector<std::vector<std::string>> replies(1);
    size_t start = out.rfind(greeting, 0) == 0 ? greeting.size() : 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos)
            end = out.size();
        std::string line = out.substr(start, end - start);
        start = end + 1;
        // These status lines are left out, so comparisons of whole replies do not depend on them.
        if (line.rfind("S DEVINFO_STATUS ", 0) == 0)
            continue;
        replies.back().push_back(line);
        // INQUIRE closes a group too, since the daemon then waits for the client. A bare "OK" is
        // needed here; a line with text after it does not close the group.
        if (line == "OK" || line.rfind("ERR ", 0) == 0 || line.rfind("INQUIRE ", 0) == 0)
            replies.emplace_back();
    }
    // The last closing line has opened a group that stayed empty. A reply cut off before its end
    // is kept.
    if (replies.back().empty())
        replies.pop_back();
    return replies;
}

// Turns %XX into the byte it stands for: "a%25b" gives "a%b". A '%' with fewer than two characters
// after it is copied as it is, and one followed by no hex digit, as in "%zz", makes std::stoi
// throw.
std::string ScdUnescape(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Joins the D lines without a separator, since one value may be spread over several of them. The
// result can hold any byte, including NUL.
std::string ScdDataOf(const std::vector<std::string> &reply)
{
    std::string data;
    for (const std::string &line : reply)
        if (line.rfind("D ", 0) == 0)
            data += ScdUnescape(line.substr(2));
    return data;
}

std::string JoinLines(const std::vector<std::string> &lines)
{
    std::string out;
    for (const std::string &l : lines)
        out += l + "\n";
    return out;
}

// Does not throw: if the socket cannot be made or connected, fd_ ends up -1 and Send returns
// false.
ScdClient::ScdClient(const std::string &path)
{
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The structure is zeroed and the last byte left out of the copy, so the path stays
    // terminated.
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

ScdClient::~ScdClient()
{
    if (fd_ >= 0)
        close(fd_);
}

bool ScdClient::Send(const std::string &text)
{
    // MSG_NOSIGNAL turns a closed connection into a false result; otherwise SIGPIPE would end the
    // test process. A partial send counts as failure too.
    return send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Reads until a line that starts with "OK" or "ERR ". On end of file or after 60 seconds it
// returns what has come so far, so a caller has to check for the closing line itself.
std::string ScdClient::Reply()
{
    std::string got;
    char c;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        // One byte at a time, so nothing after the closing line is taken from the socket and lost
        // to the next call.
        if (recv(fd_, &c, 1, 0) != 1)
            break;
        got.push_back(c);
        if (c == '\n') {
            // The search starts before the newline just read. In "S x\nOK\n" it starts at index 5
            // and finds 3, so the line is "OK\n". For a lone newline, size() - 2 wraps round to
            // npos, the search finds that newline itself and the line is empty.
            size_t start = got.rfind('\n', got.size() - 2);
            std::string line = got.substr(start == std::string::npos ? 0 : start + 1);
            if (line.compare(0, 2, "OK") == 0 || line.compare(0, 4, "ERR ") == 0)
                break;
        }
    }
    return got;
}

std::string ScdClient::Ask(const std::string &line)
{
    // A failed send gives "", the same as a connection that closes without an answer.
    if (!Send(line + "\n"))
        return "";
    return Reply();
}

std::unique_ptr<BackgroundProcess> StartScdDaemon(const std::string &program, const std::string &home,
                                                  const std::string &out, const std::string &err,
                                                  std::vector<std::string> prefix, std::vector<std::string> env)
{
    // The prefix goes before the program, so the daemon can be run under a wrapper command.
    std::vector<std::string> argv = std::move(prefix);
    argv.insert(argv.end(), {program, "--homedir", home});
    BackgroundOptions options;
    options.output_file = out;
    options.error_file = err;
    options.input_pipe = true;
    options.env = std::move(env);
    auto daemon = std::make_unique<BackgroundProcess>(argv, options);
    // Also stops when the daemon has ended, so a failed start does not use up the whole wait. The
    // caller has to find out which of the two happened, as StartDaemon does.
    WaitUntil([&] { return ReadFile(err).find("Listening on path:") != std::string::npos || !daemon->running(); });
    return daemon;
}

void ScdDaemonTest::TearDown()
{
    // Agents are stopped before their logs are read, and homes_ is cleared last because the log
    // paths come from it.
    for (const auto &home : homes_)
        home->StopAgents();
    if (HasFailure()) {
        for (const auto &home : homes_) {
            const std::string log = ReadFile(home->file("agent.log"));
            if (!log.empty())
                std::cerr << "--- agent log of " << home->path() << " (tail):\n"
                          << (log.size() > 6000 ? log.substr(log.size() - 6000) : log);
        }
    }
    homes_.clear();
}

ProgramResult ScdDaemonTest::Scd(std::vector<std::string> args, const std::string &input,
                                 const std::vector<std::string> &env)
{
#ifdef ORVALTSCD_PATH
    args.insert(args.begin(), kScdDaemon);
#else
    ADD_FAILURE() << "orvaltscd is not part of this build";
#endif
    ProgramOptions options;
    options.input = input;
    options.env = env;
    options.timeout_ms = 60000;
    return RunProgram(args, options);
}

// Sends all input at once, so later commands cannot depend on earlier replies. The checks are
// EXPECT, so the replies are returned and result is filled even when one fails.
std::vector<std::vector<std::string>> ScdDaemonTest::Session(const std::string &input, ProgramResult *result)
{
    ProgramResult r = Scd({"--no-server"}, input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind(kScdGreeting, 0), 0u) << r.out << r.err;
    if (result)
        *result = r;
    return ScdReplies(r.out);
}

std::unique_ptr<BackgroundProcess> ScdDaemonTest::StartDaemon(const std::string &home,
                                                              std::vector<std::string> prefix,
                                                              std::vector<std::string> env)
{
#ifdef ORVALTSCD_PATH
    auto daemon = StartScdDaemon(kScdDaemon, home, dir_.file("daemon.out"), dir_.file("daemon.err"),
                                 std::move(prefix), std::move(env));
    EXPECT_TRUE(daemon->running() && Contains(DaemonErr(), "Listening on path:")) << DaemonErr();
    return daemon;
#else
    ADD_FAILURE() << "orvaltscd is not part of this build";
    return nullptr;
#endif
}

void ScdDaemonTest::StartSim(const std::vector<std::pair<std::string, std::string>> &keyFiles,
                             const std::vector<CardObject> &objects, bool pending, const std::string &extra)
{
    // The new simulator is running and configured before sim_ is assigned, so on a second call the
    // settings already name it when the old one is replaced.
    sim_ = StartCardSim(keyFiles, objects, pending, extra);
}

std::string ScdDaemonTest::NewGnupgHome()
{
    // The fixture keeps ownership; the returned path is meant for use until TearDown.
    homes_.push_back(std::make_unique<GnupgHome>());
    return homes_.back()->path();
}

void ScdDaemonTest::UseDaemonInAgent(const std::string &home, const std::string &extra)
{
#ifdef ORVALTSCD_PATH
    // Has to be written before an agent starts in this home, as gpg-agent reads the file at
    // startup. extra is placed between two options, so its last line must end with a line feed.
    // The log goes to the file that TearDown prints after a failure.
    WriteFile(home + "/gpg-agent.conf",
              "scdaemon-program " + kScdDaemon + "\n" + extra + "log-file " + home + "/agent.log\ndebug ipc\n");
#else
    ADD_FAILURE() << "orvaltscd is not part of this build";
#endif
}

ProgramResult ScdDaemonTest::ConnectAgent(const std::string &home, std::vector<std::string> commands,
                                          const std::vector<std::string> &env)
{
    commands.insert(commands.begin(), {"gpg-connect-agent", "--homedir", home});
    // Without /bye gpg-connect-agent would go on to read commands from standard input. {"SCD
    // SERIALNO"} is thus run as gpg-connect-agent --homedir, the home, "SCD SERIALNO", /bye.
    commands.push_back("/bye");
    ProgramOptions options;
    options.env = {"GNUPGHOME=" + home};
    options.env.insert(options.env.end(), env.begin(), env.end());
    options.timeout_ms = 60000;
    return RunProgram(commands, options);
}

}  // namespace testutil
