// Simulator scenarios for the smart-card daemon: the public-key objects of
// GnuPG environments (one virtual card per KeyId, one slot per KeyContext)
// for the user alice, and the daemon's configuration that reaches them;
// reading the daemon's replies, a client of its socket, and the base of the
// daemon's end-to-end tests (ScdDaemonTest).
#pragma once

#include "gnupghome.h"
#include "program.h"
#include "sim_fixture.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testutil {

// One public-key object of a GnuPG environment.
struct CardObject {
    std::string keyId;    // the environment: one card per KeyId
    std::string context;  // "issuer", "signing", "encryption", "authentication"
    std::string key;      // a name of the scenario's keys
    std::string label;
    std::string createdOn;  // ISO 8601; empty: the simulator's default
    int environment = 1;    // GPG
    // Further members of the object (JSON, e.g. "\"Signing\": false"); empty:
    // the permission the slot stands for ("Signing" for the issuer and
    // signing slots, "Encipherment", "Authentication").
    std::string members;
};

// A JSON string literal of the text (UTF-8 passed through).
std::string JsonString(std::string_view text);

// The scenario: alice's access token "AT-SCD", the keys (name, key file or
// "generate:" and an algorithm the simulator makes, such as "generate:p256"),
// her objects, "pending" when set, and further top-level members (a JSON
// text starting with ',' or empty).
std::string CardScenario(const std::vector<std::pair<std::string, std::string>> &keyFiles,
                         const std::vector<CardObject> &objects, bool pending = false,
                         const std::string &extra = "");

// Points the user configuration of instance "scd" at the simulator, with
// alice's token; other values of the file are kept.
void ConfigureScdForSim(const SimServer &sim);
// A simulator playing the CardScenario, with the configuration of instance
// "scd" pointing at it.
std::unique_ptr<SimServer> StartCardSim(const std::vector<std::pair<std::string, std::string>> &keyFiles,
                                        const std::vector<CardObject> &objects, bool pending = false,
                                        const std::string &extra = "");
// Points the user configuration of instance "scd" (the file SCDUSERCONFIG
// names) at servers that cannot be reached; returns the file's path.
std::string ConfigureScdUnreachable();

// --- Reading the daemon's console output --------------------------------------

// The daemon's greeting on a fresh connection.
inline constexpr const char *kScdGreeting = "OK Orvalt Smartcard Server ready\n";
// The replies after the greeting, each one's lines up to and including its
// "OK", "ERR" or "INQUIRE" line. The notes that the current card changed
// ("S DEVINFO_STATUS") are left out.
std::vector<std::vector<std::string>> ScdReplies(const std::string &out);
// Undoes the protocol's %XX escapes.
std::string ScdUnescape(const std::string &text);
// The payload of a reply's "D " lines.
std::string ScdDataOf(const std::vector<std::string> &reply);
// The lines, each with its line feed.
std::string JoinLines(const std::vector<std::string> &lines);

// --- A running daemon and its socket --------------------------------------------

// A client of a daemon's socket.
class ScdClient {
public:
    explicit ScdClient(const std::string &path);
    ~ScdClient();
    ScdClient(const ScdClient &) = delete;
    ScdClient &operator=(const ScdClient &) = delete;
    bool connected() const { return fd_ >= 0; }
    // False when not all of it could be sent.
    bool Send(const std::string &text);
    // Everything up to and including the next line that ends a reply ("OK"
    // or "ERR"), or what arrived until the daemon closed (or 60 s passed).
    std::string Reply();
    // Sends one request line (the line feed is added) and gives its reply.
    std::string Ask(const std::string &line);
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// The daemon serving its console (a pipe the returned process holds) and
// the socket "S.scdaemon" in home, started as prefix + program --homedir
// home; standard output and error go to the files named. Returns once it
// listens (or has ended).
std::unique_ptr<BackgroundProcess> StartScdDaemon(const std::string &program, const std::string &home,
                                                  const std::string &out, const std::string &err,
                                                  std::vector<std::string> prefix = {},
                                                  std::vector<std::string> env = {});

// --- The base of the daemon's end-to-end tests ------------------------------------

// Runs the delivered daemon on its console, in the background on a home of
// the test, or as the smart-card daemon of gpg-agent in short GnuPG homes.
// Every agent and daemon of those homes is stopped when the test ends, also
// when it fails; a failed test shows the end of their agents' logs.
class ScdDaemonTest : public ::testing::Test {
protected:
    void TearDown() override;

    // The daemon with the arguments, input on its console; env as in
    // ProgramOptions.
    static ProgramResult Scd(std::vector<std::string> args, const std::string &input = "",
                             const std::vector<std::string> &env = {});
    // A console session (--no-server) that ends well: the replies to the
    // input lines after the greeting; result gets the whole run.
    static std::vector<std::vector<std::string>> Session(const std::string &input, ProgramResult *result = nullptr);

    // The daemon serving its console (a pipe the process holds) and the
    // socket in home, started as prefix + daemon; it listens when this
    // returns. Its standard output and error: DaemonOut(), DaemonErr().
    std::unique_ptr<BackgroundProcess> StartDaemon(const std::string &home, std::vector<std::string> prefix = {},
                                                   std::vector<std::string> env = {});
    std::string DaemonOut() const { return ReadFile(dir_.file("daemon.out")); }
    std::string DaemonErr() const { return ReadFile(dir_.file("daemon.err")); }

    // The simulator playing the cards (see StartCardSim) as sim_.
    void StartSim(const std::vector<std::pair<std::string, std::string>> &keyFiles,
                  const std::vector<CardObject> &objects, bool pending = false, const std::string &extra = "");

    // A new short GnuPG home, stopped and removed at the end of the test.
    std::string NewGnupgHome();
    // Has the agent of home run this build's daemon and log its IPC to
    // agent.log; extra (whole lines) goes between.
    static void UseDaemonInAgent(const std::string &home, const std::string &extra = "");
    // gpg-connect-agent on home with the commands and /bye; GNUPGHOME is
    // home, env adds to it.
    static ProgramResult ConnectAgent(const std::string &home, std::vector<std::string> commands,
                                      const std::vector<std::string> &env = {});

    TempDir dir_;
    std::unique_ptr<SimServer> sim_;
    std::vector<std::unique_ptr<GnupgHome>> homes_;
};

}  // namespace testutil
