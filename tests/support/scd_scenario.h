// Simulator scenarios for the smart-card daemon: the public-key objects of
// GnuPG environments (one virtual card per KeyId, one slot per KeyContext)
// for the user alice, and the daemon's configuration that reaches them.
#pragma once

#include "program.h"
#include "sim_fixture.h"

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

}  // namespace testutil
