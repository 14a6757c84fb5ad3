// A library handle set up against the signing-server simulator: its user
// configuration names the simulator's servers, trusts its CA and may hold a
// stored grant; helpers read back what the library stored and the errors it
// reported.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim_fixture.h"

struct DadAraHandle;

namespace testutil {

using ConfigValues = std::vector<std::pair<std::string, std::string>>;

// Sets values in the user configuration file of an instance (created when
// missing); an empty value removes the name.
void SetUserValues(const std::string &instance, const ConfigValues &values);
// A value of the instance's user file, or nothing when it is absent.
std::optional<std::string> UserValue(const std::string &instance, const std::string &name);

// The user configuration that points an instance at the simulator: "Auth
// Server Url" and "Hsm Server Url" (the signing server's URL is the
// simulator's base, so that "__sim/whoami" can stand for an API path) and
// "CA Trust".
ConfigValues SimServerValues(const SimServer &sim);
// The user configuration of a user signed in at the simulator: its servers
// (the signing server's API under "dezeve/"), its CA, and the access token,
// which does not expire.
ConfigValues SignedInValues(const SimServer &sim, const std::string &accessToken);

// All messages of the handle's error stack, newest first, joined by "; ".
std::string ErrorText(DadAraHandle *handle);
// The handle's error stack, newest first: the code and message of each error.
using ErrorStack = std::vector<std::pair<uint32_t, std::string>>;
ErrorStack Errors(DadAraHandle *handle);

// The tokens of the simulator's state file of one type ("access" or
// "refresh"), oldest first.
std::vector<std::string> SimTokens(const SimServer &sim, const std::string &type);
// The grants the simulator still accepts (one of their tokens is neither
// revoked, retired nor expired) that none of the held tokens belongs to:
// live at the server with no record of them. Each is described by its
// number and tokens; empty when every live grant is held.
std::vector<std::string> UnrecordedLiveGrants(const SimServer &sim, const std::vector<std::string> &held);
// The same for the grant the user file of an instance holds.
std::vector<std::string> UnrecordedLiveGrants(const SimServer &sim, const std::string &instance);
// The requests to one path, oldest first.
std::vector<SimRequest> RequestsTo(const SimServer &sim, const std::string &path);

// Owns a handle of an instance; shuts it down at the end.
class ClientHandle {
public:
    explicit ClientHandle(const std::string &instance);
    ~ClientHandle();
    ClientHandle(const ClientHandle &) = delete;
    ClientHandle &operator=(const ClientHandle &) = delete;
    DadAraHandle *get() const { return h_; }
    operator DadAraHandle *() const { return h_; }

private:
    DadAraHandle *h_ = nullptr;
};

}  // namespace testutil
