// Network peers for tests: a scripted socket server, child processes (nginx,
// openssl s_server, tinyproxy) on free loopback ports, and a test PKI made
// with the openssl command line.
#pragma once

#include "program.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testutil {

// A free TCP port on 127.0.0.1 (bound and released; taken again at once).
int FreePort();

// For tests that bind a fixed port (443: detection asks the default https
// port), so that test suites running side by side on one machine never meet
// there. Once per process, before the test makes any socket or child: the
// process moves into a network namespace of its own with its loopback up,
// where every port is its own; children started from the calling thread
// follow it. Where no namespace can be made, the process takes a lock file
// that every suite on the machine shares and holds it until it ends (waited
// for up to wait_ms). Empty when done, else why not. Needs root.
std::string OwnFixedPorts(int wait_ms = 240000);
// Waits until something accepts connections on 127.0.0.1:port.
bool WaitForPort(int port, int timeout_ms = 60000);
// Waits until the peer of a connected socket has closed its side (what it
// sent before may still be unread).
bool WaitForPeerClose(int fd, int timeout_ms = 60000);

// One accepted connection of a ScriptedServer.
class ScriptedConnection {
public:
    // wake_fd: becomes readable when the server stops; every wait ends then.
    ScriptedConnection(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}
    // Reads one HTTP request (head and a Content-Length body); empty when
    // the peer closed first or after timeout_ms.
    std::string ReadRequest(int timeout_ms = 10000);
    // Reads whatever arrives until the peer closes or timeout_ms passes.
    std::string ReadAll(int timeout_ms);
    // False once the peer is gone.
    bool Send(const std::string &bytes);
    // Sends in pieces of `piece` bytes with a pause between them, until the
    // peer is gone or the server stops.
    void SendSlowly(const std::string &bytes, size_t piece, int pause_ms);
    void Close();
    int fd() const { return fd_; }

private:
    bool WaitReadable(int timeout_ms, std::chrono::steady_clock::time_point start);
    int fd_;
    int wake_fd_;
    std::string pending_;
};

// Accepts connections on 127.0.0.1 and hands each, in order, to the
// handler with its index (0 for the first). Records every request the
// handler reads through the connection.
class ScriptedServer {
public:
    using Handler = std::function<void(int index, ScriptedConnection &conn)>;
    explicit ScriptedServer(Handler handler, int backlog = 16);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer &) = delete;
    ScriptedServer &operator=(const ScriptedServer &) = delete;

    int port() const { return port_; }
    std::string url(const std::string &path = "/") const;
    int connections() const { return accepted_.load(); }
    // Waits until at least `at_least` connections were accepted and the
    // handler of every accepted connection returned.
    void WaitIdle(int timeout_ms = 60000, int at_least = 1);

private:
    void Run();
    Handler handler_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<int> accepted_{0};
    std::atomic<int> finished_{0};
    std::thread thread_;
};

// nginx on a free loopback port with its own configuration in dir. The
// server block's body is given; "listen" is added. The echo module is
// loaded (echo, echo_read_request_body, echo_request_body).
class NginxServer {
public:
    // listen_options follow the address on the listen line (" ssl").
    NginxServer(const std::string &dir, const std::string &server_body, const std::string &listen_options = "");
    bool ok() const { return child_ != nullptr; }
    int port() const { return port_; }
    std::string url(const std::string &path = "/") const;
    std::string error_log() const;
    // Lines "connection-number requests-on-it method uri status".
    std::string access_log() const;

private:
    std::string dir_;
    int port_ = 0;
    std::unique_ptr<BackgroundProcess> child_;
};

// openssl s_server serving its status page (-www) on a free loopback port.
class TlsServer {
public:
    // chain_file may be empty (only the leaf is sent).
    TlsServer(const std::string &dir, const std::string &cert, const std::string &key,
              const std::string &chain_file, const std::vector<std::string> &extra_args = {});
    bool ok() const { return child_ != nullptr; }
    int port() const { return port_; }

private:
    int port_ = 0;
    std::unique_ptr<BackgroundProcess> child_;
};

// tinyproxy on a free loopback port; extra configuration lines appended.
class TinyProxy {
public:
    TinyProxy(const std::string &dir, const std::string &extra_config = "");
    bool ok() const { return child_ != nullptr; }
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string log() const;

private:
    std::string dir_;
    int port_ = 0;
    std::unique_ptr<BackgroundProcess> child_;
};

// A test PKI made with the openssl command line: a root, an intermediate
// signed by it, and leaves signed by the intermediate (EC P-256).
struct TestPki {
    explicit TestPki(const std::string &dir);
    bool ok = false;
    std::string root_cert, inter_cert;
    std::string leaf_cert, leaf_key;          // localhost and 127.0.0.1
    std::string expired_cert, expired_key;    // localhost, expired
    std::string wrong_cert, wrong_key;        // wrong.example only
    std::string chain_file;                   // the intermediate, for the server to send
    std::string workdir;  // where the files are

    // Another leaf signed by the intermediate: subject CN and subjectAltName
    // in openssl's form ("IP:127.0.0.2,DNS:x"; empty: none), with an EC
    // P-256 key or else an RSA 2048 key. False when openssl failed.
    enum class KeyType { kEcP256, kRsa2048 };
    bool Leaf(const std::string &name, const std::string &cn, const std::string &san, std::string &cert,
              std::string &key, KeyType type = KeyType::kEcP256) const;
};

}  // namespace testutil
