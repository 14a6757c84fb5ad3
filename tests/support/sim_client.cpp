/*
 * Reads and writes an instance's user configuration through the library's C interface, builds the
 * values that aim it at a simulator, and checks what the library stored against what the
 * simulator's state file and request log report. Library objects are raw pointers here, so each
 * function copies what it needs and frees them by hand; configuration and start-up failures leave
 * as std::runtime_error. UnrecordedLiveGrants joins both sides, the stored tokens and the issued
 * ones.
 */
#include "sim_client.h"

#include "config.h"
#include "errors.h"
#include "handle.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <stdexcept>

namespace testutil {

namespace {

// Takes over e: the message is copied first because it belongs to the error that is freed next, so
// callers must not use e afterwards.
std::string TakeError(DadAraError *e)
{
    std::string text = e && e->message ? e->message : "no message";
    DadAraFreeError(e);
    return text;
}

}  // namespace

// The save comes after the loop, so a value that cannot be set throws before DadAraConfSave is
// reached.
void SetUserValues(const std::string &instance, const ConfigValues &values)
{
    ConfigHandle *c = nullptr;
    DadAraError *e = nullptr;
    if (!DadAraConfLoadCreate(instance.c_str(), 0, &c, 1, &e))
        throw std::runtime_error("cannot open configuration: " + TakeError(e));
    for (const auto &[name, value] : values) {
        if (value.empty()) {
            DadAraConfDeleteValue(c, name.c_str());
        } else if (!DadAraConfSetValueString(c, name.c_str(), value.c_str(), &e)) {
            DadAraConfFree(c, nullptr);
            throw std::runtime_error("cannot set " + name + ": " + TakeError(e));
        }
    }
    if (!DadAraConfSave(c, &e)) {
        DadAraConfFree(c, nullptr);
        throw std::runtime_error("cannot save configuration: " + TakeError(e));
    }
    DadAraConfFree(c, nullptr);
}

std::optional<std::string> UserValue(const std::string &instance, const std::string &name)
{
    ConfigHandle *c = nullptr;
    DadAraError *e = nullptr;
    if (!DadAraConfLoad(instance.c_str(), 0, &c, &e))
        throw std::runtime_error("cannot open configuration: " + TakeError(e));
    char *value = nullptr;
    std::optional<std::string> out;
    // The string handed back is the caller's to free, hence the copy. A failed lookup leaves out
    // without a value, which differs from a stored empty string.
    if (DadAraConfGetValueString(c, name.c_str(), &value)) {
        out = value;
        free(value);
    }
    DadAraConfFree(c, nullptr);
    return out;
}

ConfigValues SimServerValues(const SimServer &sim)
{
    return {{"Auth Server Url", sim.url("vavared/")},
            {"Hsm Server Url", sim.base_url()},
            {"CA Trust", sim.ca_path()}};
}

ConfigValues SignedInValues(const SimServer &sim, const std::string &accessToken)
{
    return {{"Auth Server Url", sim.url("vavared/")},
            {"Hsm Server Url", sim.url("dezeve/")},
            {"CA Trust", sim.ca_path()},
            {"Access Token", accessToken},
            {"Access Expires", "0"}};
}

std::string ErrorText(DadAraHandle *h)
{
    char *text = nullptr;
    std::string out;
    if (DadAraGetErrorText(h, 1, nullptr, &text) == 1 && text)
        out = text;
    DadAraFreeErrorText(text);
    return out;
}

// Follows the older links from the newest error. Codes and messages are copied, so the result
// outlives the handle; h must not be null.
ErrorStack Errors(DadAraHandle *h)
{
    ErrorStack out;
    for (DadAraError *e = h->errors; e; e = e->older)
        out.emplace_back(e->code, e->message ? e->message : "");
    return out;
}

std::vector<std::string> SimTokens(const SimServer &sim, const std::string &type)
{
    std::vector<std::string> out;
    Json state = sim.State();
    if (const Json *tokens = state.find("tokens"))
        for (const Json &t : tokens->array())
            if (t["type"].str() == type)
                out.push_back(t["token"].str());
    return out;
}

// One pass over the tokens gathers the facts per grant, and a single token is enough for each
// flag. If grant 3 has a revoked access token and a valid refresh token, it is live; if only the
// revoked one is in held, it still counts as held and is not reported.
std::vector<std::string> UnrecordedLiveGrants(const SimServer &sim, const std::vector<std::string> &held)
{
    struct GrantState {
        bool live = false, held = false;
        std::string tokens;
    };
    std::map<int64_t, GrantState> grants;
    const double now = static_cast<double>(time(nullptr));
    const Json state = sim.State();
    if (const Json *tokens = state.find("tokens")) {
        for (const Json &t : tokens->array()) {
            GrantState &g = grants[static_cast<int64_t>(t["grant"].number())];
            const std::string &token = t["token"].str();
            g.tokens += " " + t["type"].str() + " " + token;
            g.held = g.held || std::find(held.begin(), held.end(), token) != held.end();
            // A null expiry means the token does not expire; one that equals the current second
            // already counts as expired.
            const bool expired = !t["expires"].is_null() && t["expires"].number() <= now;
            g.live = g.live || (!t["revoked"].boolean() && !t["retired"].boolean() && !expired);
        }
    }
    std::vector<std::string> out;
    for (const auto &[number, g] : grants)
        if (g.live && !g.held)
            out.push_back("grant " + std::to_string(number) + ":" + g.tokens);
    return out;
}

// A name missing from the user file adds nothing, so with neither token stored every live grant is
// reported.
std::vector<std::string> UnrecordedLiveGrants(const SimServer &sim, const std::string &instance)
{
    std::vector<std::string> held;
    for (const char *name : {"Access Token", "Refresh Token"})
        if (std::optional<std::string> value = UserValue(instance, name))
            held.push_back(*value);
    return UnrecordedLiveGrants(sim, held);
}

std::vector<SimRequest> RequestsTo(const SimServer &sim, const std::string &path)
{
    std::vector<SimRequest> out;
    // Requests() builds a new vector on each call, so its elements can be moved out.
    for (SimRequest &r : sim.Requests())
        if (r.path == path)
            out.push_back(std::move(r));
    return out;
}

ClientHandle::ClientHandle(const std::string &instance)
{
    char *failure = nullptr;
    // The destructor does not run when a constructor throws, so the failure text is copied and
    // released here.
    if (!DadAraInitialize(&h_, 0, instance.c_str(), nullptr, &failure)) {
        std::string text = failure ? failure : "";
        DadAraFreeErrorText(failure);
        throw std::runtime_error("DadAraInitialize failed: " + text);
    }
}

ClientHandle::~ClientHandle()
{
    DadAraShutdown(h_);
}

}  // namespace testutil
