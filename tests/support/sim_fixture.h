// Starts the signing-server simulator (tests/sim/sim.py) for one test and
// stops it again; gives its port, URLs, CA certificate and request log.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "program.h"
#include "testjson.h"
#include "testutil.h"

namespace testutil {

struct SimOptions {
    std::string scenario = "{}";  // JSON text of the scenario file
    bool tls = true;              // HTTPS with a generated test CA (see ca_path())
    double idle_timeout = 0;      // seconds after which idle connections are dropped; 0: never
    // Serve this PKI instead of the generated one (tls only): leaf certificate
    // (chain may follow in the same file), its key, intermediates to send after
    // it, or the leaf alone.
    std::string cert_file;
    std::string key_file;
    std::string chain_file;
    bool leaf_only = false;
    std::vector<std::string> extra_args;  // further simulator options
};

// One line of the request log: what the client sent.
struct SimRequest {
    double time = 0;       // Unix time the request was complete
    uint64_t conn = 0;     // connection id, 1, 2, ... in the order accepted
    uint64_t seq = 0;      // request number on that connection, from 1
    bool tls = false;
    std::string method;
    std::string path;      // request target as sent
    std::string version;   // "HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
    std::string body;      // raw bytes
    bool body_chunked = false;
    std::string error;     // set (and the rest empty) for a request that could not be parsed

    // The first header of that name (compared without case), if any.
    std::optional<std::string> Header(std::string_view name) const;
};

class SimServer {
public:
    // Starts the simulator and waits until it listens; throws
    // std::runtime_error with the simulator's output when it cannot start.
    explicit SimServer(const SimOptions &options = {});
    ~SimServer();
    SimServer(const SimServer &) = delete;
    SimServer &operator=(const SimServer &) = delete;

    int port() const { return port_; }
    const std::string &host() const { return host_; }        // "localhost"
    std::string base_url() const;                             // "https://localhost:PORT/"
    std::string url(std::string_view path) const;             // base_url() + path
    const std::string &ca_path() const { return ca_path_; }   // empty unless the CA was generated
    const std::string &log_path() const { return log_path_; }
    const std::string &state_path() const { return state_path_; }
    const std::string &dir() const { return dir_.path(); }    // private directory of this instance
    pid_t pid() const { return process_->pid(); }  // -1 once stopped

    // The request log so far, oldest first. Each request is logged before
    // it is answered, so a test that has its reply sees it here.
    std::vector<SimRequest> Requests() const;
    // The simulator's state file: an object whose members the endpoints
    // publish (for example "tokens", every token issued or seeded; see
    // tests/sim/README.md). Rewritten before a reply that changed it is
    // sent, so a test that has its reply sees the change.
    Json State() const;
    // What the simulator wrote to standard output and error.
    std::string Output() const;
    // Stops the simulator (SIGTERM, then SIGKILL after a grace period) and
    // reaps it; also done by the destructor.
    void Stop();

private:
    TempDir dir_;
    bool tls_;
    std::string host_ = "localhost";
    std::string ca_path_;
    std::string log_path_;
    std::string state_path_;
    std::string output_path_;
    std::unique_ptr<BackgroundProcess> process_;
    int port_ = 0;
};

// Runs the library's demo program (tests/tools/dadara_demo.cpp, or another
// build of it) for instance "demo" against the simulator, which must know the
// user "demo" with this password; the configuration and trace files go to
// dir, and no proxy applies.
ProgramResult RunLibraryDemo(const std::string &program, const SimServer &sim, const TempDir &dir,
                             const std::string &password);

}  // namespace testutil
