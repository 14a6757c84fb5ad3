/*
 * Runs the Python simulator as a child process and turns the files it writes into C++ values. The
 * SimServer constructor writes the scenario to its private directory, starts the process and polls
 * until the port file appears; only then are the URLs usable. Requests(), State() and Output()
 * read their files anew on each call, so every result is a snapshot, and the files stay readable
 * after Stop() for as long as the object lives. RunLibraryDemo runs a separate program against
 * such a server.
 */
#include "sim_fixture.h"
#include "textutil.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "testjson.h"

namespace testutil {

namespace {

constexpr const char *kPython = "/usr/bin/python3";
// Generous: a start imports the crypto stack and makes the scenario's keys,
// which on a machine loaded by parallel builds and suites has taken over
// 30 s. Within the 300 s that ctest gives a test.
constexpr auto kStartTimeout = std::chrono::seconds(240);
constexpr auto kStopTimeout = std::chrono::seconds(10);

// Collects six bits per character and emits a byte as soon as eight are there. "TWE=" gives "Ma":
// T and W make 12 bits, so one byte leaves and 4 bits stay; E makes 10, the second byte leaves,
// and the 2 spare bits are dropped at '='. A character outside the alphabet, a line break
// included, throws.
std::string DecodeBase64(std::string_view in)
{
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    for (char c : in) {
        if (c == '=')
            break;
        int v = value(c);
        if (v < 0)
            throw std::runtime_error("request log: bad Base64 body");
        // No more than the low 12 bits are still needed at this point, so older ones may shift out
        // at the top; acc is unsigned to keep that well defined.
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

// Converts one log entry. Json's operator[] throws for a missing member and the accessors for a
// wrong type, so an entry of another shape fails the test instead of giving default values.
SimRequest ToRequest(const Json &j)
{
    SimRequest r;
    r.time = j["time"].number();
    r.conn = static_cast<uint64_t>(j["conn"].number());
    r.seq = static_cast<uint64_t>(j["seq"].number());
    r.tls = j["tls"].boolean();
    // Must come before the members below are read: an entry with an error need not have them, and
    // looking one up would throw.
    if (const Json *err = j.find("error")) {
        r.error = err->str();
        return r;
    }
    r.method = j["method"].str();
    r.path = j["path"].str();
    r.version = j["version"].str();
    // Each header is an array of name and value; a list keeps repeated names and their order.
    for (const Json &h : j["headers"].array())
        r.headers.emplace_back(h[0].str(), h[1].str());
    r.body = j["body_encoding"].str() == "base64" ? DecodeBase64(j["body"].str()) : j["body"].str();
    r.body_chunked = j["body_chunked"].boolean();
    return r;
}

}  // namespace

std::optional<std::string> SimRequest::Header(std::string_view name) const
{
    for (const auto &[n, v] : headers)
        if (EqualsIgnoreCase(n, name))
            return v;
    return std::nullopt;
}

SimServer::SimServer(const SimOptions &options) : tls_(options.tls)
{
    const std::string scenario_path = dir_.file("scenario.json");
    const std::string port_path = dir_.file("port");
    log_path_ = dir_.file("requests.jsonl");
    state_path_ = dir_.file("state.json");
    output_path_ = dir_.file("sim-output.txt");
    WriteFile(scenario_path, options.scenario);

    // Port 0 lets the system choose a free port, so simulators of parallel tests do not collide;
    // the chosen one comes back through the port file.
    std::vector<std::string> args = {kPython, std::string(ORVALT_SOURCE_DIR) + "/tests/sim/sim.py",
                                     "--port", "0", "--port-file", port_path,
                                     "--scenario", scenario_path, "--log", log_path_, "--state", state_path_};
    if (options.tls) {
        args.push_back("--tls");
        if (options.cert_file.empty()) {
            ca_path_ = dir_.file("ca.pem");
            args.insert(args.end(), {"--ca-out", ca_path_});
        } else {
            args.insert(args.end(), {"--cert", options.cert_file, "--key", options.key_file});
            if (!options.chain_file.empty())
                args.insert(args.end(), {"--chain", options.chain_file});
            if (options.leaf_only)
                args.push_back("--leaf-only");
        }
    }
    if (options.idle_timeout > 0) {
        // A stream writes 0.5 as "0.5" and 2 as "2", without the padding zeros of std::to_string.
        std::ostringstream s;
        s << options.idle_timeout;
        args.insert(args.end(), {"--idle-timeout", s.str()});
    }
    args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());

    process_ = std::make_unique<BackgroundProcess>(
        args, BackgroundOptions{.output_file = output_path_, .stop_grace = kStopTimeout});

    // The simulator writes the port file atomically once it listens (and
    // after the CA file), so its presence means ready.
    auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    // Ends in one of three ways: the port file is there, the process has ended, or the deadline
    // has passed.
    for (;;) {
        struct stat st;
        if (stat(port_path.c_str(), &st) == 0) {
            port_ = std::stoi(ReadFile(port_path));
            return;
        }
        // Reports a simulator that ended early at once, with its output, instead of waiting for
        // the whole time-out.
        if (!process_->running()) {
            const int status = process_->wait_status();
            std::ostringstream s;
            s << "simulator exited before listening (";
            if (WIFEXITED(status))
                s << "status " << WEXITSTATUS(status);
            else
                s << "signal " << WTERMSIG(status);
            s << "): " << Output();
            throw std::runtime_error(s.str());
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // Stopped before Output() is read, so that the message holds all it wrote. ~SimServer
            // does not run for a constructor that throws.
            Stop();
            throw std::runtime_error("simulator did not start within the time-out: " + Output());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

SimServer::~SimServer() { Stop(); }

void SimServer::Stop() { process_->Stop(); }

std::string SimServer::base_url() const
{
    return std::string(tls_ ? "https" : "http") + "://" + host_ + ":" + std::to_string(port_) + "/";
}

// Drops one leading slash because base_url() already ends with one: "/dezeve/x" and "dezeve/x"
// give the same URL.
std::string SimServer::url(std::string_view path) const
{
    if (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    return base_url() + std::string(path);
}

std::vector<SimRequest> SimServer::Requests() const
{
    std::vector<SimRequest> out;
    const std::string log = ReadFile(log_path_);
    // Only whole lines: the simulator may be writing the last one right now.
    size_t start = 0;
    // With two finished lines and a half-written third, only the first two are parsed, as find()
    // sees no line feed after the third. Empty lines are skipped.
    for (size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1)
        if (end > start)
            out.push_back(ToRequest(Json::Parse(std::string_view(log).substr(start, end - start))));
    return out;
}

Json SimServer::State() const { return Json::Parse(ReadFile(state_path_)); }

std::string SimServer::Output() const { return ReadFile(output_path_); }

ProgramResult RunLibraryDemo(const std::string &program, const SimServer &sim, const TempDir &dir,
                             const std::string &password)
{
    ProgramOptions run;
    run.env = {"DEMOUSERCONFIG=" + dir.file("user.conf"), "DEMOMACHINECONFIG=" + dir.file("machine.conf"),
               "DADARATRACEFILE=" + dir.file("trace"), "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
    // The demo gets the password as a line on its standard input, not among its arguments.
    run.input = password + "\n";
    return RunProgram({program, "demo", sim.url("vavared/"), sim.url("dezeve/"), sim.ca_path(), "demo"}, run);
}

}  // namespace testutil
