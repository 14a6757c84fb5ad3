/*
 * Gives network tests their loopback peers: scripted servers whose handler runs on a thread of the
 * test process, nginx, openssl s_server and tinyproxy as child processes, and a small certificate
 * tree made with the openssl command. A scripted server accepts one connection at a time, hands it
 * to the handler, closes it and counts it as finished; a pipe shared with the connection ends
 * their waits when the server is destroyed. The child servers go through StartListening, which
 * picks a port, has the configuration written and returns once a connect succeeds.
 */
#include "netpeers.h"

#include "testutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace testutil {

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so that a change of the system time cannot stretch or cut a wait.
int ElapsedMs(Clock::time_point since)
{
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Offset just past the blank line that ends an HTTP head, or npos while that line has not arrived;
// "GET / HTTP/1.1\r\n\r\n" gives 14 + 4 = 18.
size_t HeadEnd(const std::string &s)
{
    size_t p = s.find("\r\n\r\n");
    return p == std::string::npos ? p : p + 4;
}

// Searches a lower-cased copy, as header names ignore case; offsets are the same in both strings.
// The pattern begins with the line break, so a longer name that ends in "content-length" does not
// match. Without the header the body counts as empty.
size_t ContentLength(const std::string &head)
{
    std::string lower;
    for (char c : head)
        lower.push_back(static_cast<char>(tolower(static_cast<unsigned char>(c))));
    size_t p = lower.find("\r\ncontent-length:");
    if (p == std::string::npos)
        return 0;
    // 17 is the pattern's length: 2 for the line break and 15 for "content-length:". strtoull
    // skips the blank and stops at the carriage return, so " 12\r\n" gives 12.
    return static_cast<size_t>(strtoull(head.c_str() + p + 17, nullptr, 10));
}

}  // namespace

// Asked for port 0, the kernel picks a free one, and getsockname reads it back. The socket is
// closed before returning, so the number is a hint and not a reservation.
int FreePort()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (fd >= 0)
            close(fd);
        throw std::runtime_error("cannot bind a loopback port");
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

namespace {

// Brings up the loopback interface of a new network namespace (which gives
// it 127.0.0.1 and ::1).
std::string LoopbackUp()
{
    // The socket is just a handle for the interface ioctls; nothing is sent through it.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::string("socket: ") + strerror(errno);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, "lo", sizeof ifr.ifr_name - 1);
    std::string why;
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
        why = std::string("SIOCGIFFLAGS lo: ") + strerror(errno);
    } else {
        // SIOCSIFFLAGS replaces the whole set of flags, so IFF_UP is added to those just read.
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0)
            why = std::string("SIOCSIFFLAGS lo: ") + strerror(errno);
    }
    close(fd);
    return why;
}

// The lock file of the machine's fixed-port tests, held until the process
// ends (never handed to children).
std::string HoldMachineLock(int wait_ms)
{
    const char *path = "/tmp/orvalt-tests-fixed-ports.lock";
    // flock needs no write access, so the file is opened for reading. O_NOFOLLOW refuses a
    // symbolic link at this fixed name.
    int fd = open(path, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return std::string("cannot open ") + path + ": " + strerror(errno);
    auto start = Clock::now();
    // flock has no time-out of its own, so a non-blocking request is repeated every 50 ms.
    // EWOULDBLOCK means someone else holds the lock; it and EINTR lead to another try, other
    // errors end the wait.
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            close(fd);
            return std::string("cannot lock ") + path + ": " + strerror(errno);
        }
        if (ElapsedMs(start) > wait_ms) {
            close(fd);
            return std::string("another suite held ") + path + " for " + std::to_string(wait_ms / 1000) + " s";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";  // fd stays open: the lock lasts as long as the process
}

}  // namespace

std::string OwnFixedPorts(int wait_ms)
{
    // Decided once per process: the first caller's wait_ms counts, and later calls get the same
    // answer, empty for success.
    static const std::string why = [wait_ms] {
        // A network namespace of its own makes the ports private, so no lock is needed; the lock
        // is for systems that refuse unshare. The call moves the calling thread and what it starts
        // later, while threads already running stay behind. If loopback then fails, the lock would
        // not help, as this thread has already left the machine's network.
        if (unshare(CLONE_NEWNET) == 0)
            return LoopbackUp();
        return HoldMachineLock(wait_ms);
    }();
    return why;
}

bool WaitForPeerClose(int fd, int timeout_ms)
{
    auto start = Clock::now();
    for (;;) {
        // Recomputed each round, so that signals interrupting poll do not extend the total wait.
        const int left = timeout_ms - ElapsedMs(start);
        if (left <= 0)
            return false;
        // Just POLLRDHUP is requested, so unread data does not wake the poll and stays queued for
        // the caller. POLLHUP and POLLERR are reported unasked. A peer that merely shut down its
        // sending side counts as closed too.
        struct pollfd p = {fd, POLLRDHUP, 0};
        int n = poll(&p, 1, left);
        if (n < 0 && errno != EINTR)
            return false;
        if (n > 0)
            return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }
}

bool WaitForPort(int port, int timeout_ms)
{
    auto start = Clock::now();
    while (ElapsedMs(start) < timeout_ms) {
        // Each try takes a fresh socket, as one whose connect failed cannot portably be used
        // again. The probe is a real connection: the listener sees a client that closes without
        // sending anything.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        close(fd);
        if (ok)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// ---------------------------------------------------------------------------

// Waits for the connection to become readable within what is left of
// timeout_ms; false on time-out or when the server stops.
bool ScriptedConnection::WaitReadable(int timeout_ms, Clock::time_point start)
{
    for (;;) {
        int left = timeout_ms - ElapsedMs(start);
        if (left <= 0)
            return false;
        // Without a wake descriptor just the first entry is polled, and p[1].revents keeps its
        // initial 0. A stop wins over data that arrived with it. A hang-up of the peer counts as
        // readable, and the following recv tells it apart.
        struct pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        int rc = poll(p, wake_fd_ >= 0 ? 2 : 1, left);
        if (rc > 0)
            return p[1].revents == 0;
        if (rc == 0 || errno != EINTR)
            return false;
    }
}

// Returns one request, head and body, and keeps surplus bytes in pending_ for the next call, so
// pipelined requests come out one by one. With a head of 50 bytes, a Content-Length of 10 and 75
// bytes received, 60 are returned and 15 stay. The result is empty on time-out, close, error or
// server stop; an incomplete request then remains in pending_.
std::string ScriptedConnection::ReadRequest(int timeout_ms)
{
    auto start = Clock::now();
    for (;;) {
        size_t end = HeadEnd(pending_);
        if (end != std::string::npos) {
            size_t total = end + ContentLength(pending_.substr(0, end));
            if (pending_.size() >= total) {
                std::string req = pending_.substr(0, total);
                pending_.erase(0, total);
                return req;
            }
        }
        // Reached when pending_ holds no whole request, so a buffered one is returned even with no
        // time left.
        if (!WaitReadable(timeout_ms, start))
            return {};
        char buf[4096];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0)
            return {};
        pending_.append(buf, static_cast<size_t>(n));
    }
}

// Begins with what ReadRequest left over and collects until the peer closes, an error occurs, time
// runs out or the server stops. The result does not say which of these ended it.
std::string ScriptedConnection::ReadAll(int timeout_ms)
{
    auto start = Clock::now();
    std::string all = std::move(pending_);
    // A moved-from string has an unspecified value, so it is emptied explicitly.
    pending_.clear();
    while (WaitReadable(timeout_ms, start)) {
        char buf[4096];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        all.append(buf, static_cast<size_t>(n));
    }
    return all;
}

bool ScriptedConnection::Send(const std::string &bytes)
{
    size_t off = 0;
    while (off < bytes.size()) {
        // send may take a part of the bytes, hence the loop from off. MSG_NOSIGNAL turns writing
        // to a closed connection into an error result; a SIGPIPE would by default end the test
        // program.
        ssize_t n = send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Ten bytes with a piece of 4 go out as 4, 4 and 2, with a pause after each, the last included.
// piece must be above zero, or off would not advance.
void ScriptedConnection::SendSlowly(const std::string &bytes, size_t piece, int pause_ms)
{
    for (size_t off = 0; off < bytes.size(); off += piece) {
        if (!Send(bytes.substr(off, piece)))
            return;  // the peer is gone
        // The pause ends early when the server stops.
        struct pollfd pfd = {wake_fd_, POLLIN, 0};
        // poll ignores a negative descriptor, so without a wake descriptor this is a plain sleep.
        if (poll(&pfd, 1, pause_ms) > 0)
            return;
    }
}

// May be called twice: a handler can close early, and Run closes again after it. Resetting fd_
// keeps the second call from closing a descriptor whose number has since been reused.
void ScriptedConnection::Close()
{
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

ScriptedServer::ScriptedServer(Handler handler, int backlog) : handler_(std::move(handler))
{
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listen_fd_, backlog) != 0)
        throw std::runtime_error("scripted server cannot listen");
    // The memset left the port at 0, so the kernel chose one in bind.
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (pipe2(wake_, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    // Started last, because Run uses listen_fd_ and wake_ at once. The socket already listens, so
    // a test can connect as soon as the constructor returns, and the kernel queues the connection
    // until Run accepts it.
    thread_ = std::thread([this] { Run(); });
}

ScriptedServer::~ScriptedServer()
{
    // The byte is not read back, so the pipe stays readable and ends each later wait as well, in
    // Run and in the connection. The descriptors are closed after the join because the thread uses
    // them until then. A handler blocked on something else holds up the join.
    char c = 'x';
    (void)!write(wake_[1], &c, 1);
    thread_.join();
    close(listen_fd_);
    close(wake_[0]);
    close(wake_[1]);
}

std::string ScriptedServer::url(const std::string &path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Idle means that at_least connections were accepted and all accepted ones are finished. at_least
// covers the moment when a client has connected but Run has not accepted yet: 0 accepted and 0
// finished would look idle. A time-out returns without telling the caller.
void ScriptedServer::WaitIdle(int timeout_ms, int at_least)
{
    auto start = Clock::now();
    while ((accepted_.load() < at_least || finished_.load() < accepted_.load()) && ElapsedMs(start) < timeout_ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Connections are served strictly one after another; the next waits in the backlog until the
// handler returns. Handler calls therefore do not overlap, and index counts from 0 in the order of
// acceptance.
void ScriptedServer::Run()
{
    for (;;) {
        struct pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Checked before accepting, so connections still queued at the stop are not served.
        if (p[1].revents)
            return;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        int index = accepted_.fetch_add(1);
        ScriptedConnection conn(fd, wake_[0]);
        handler_(index, conn);
        conn.Close();
        // Counted after the close, so that equal counts in WaitIdle mean the descriptors are
        // closed too.
        finished_.fetch_add(1);
    }
}

// ---------------------------------------------------------------------------

namespace {

// Built anew for each attempt, as both the command line and the output file may contain the port.
struct PeerCommand {
    std::vector<std::string> argv;
    std::string output_file;
};

// Starts a peer that is to listen on a free loopback port: setup writes its
// configuration for that port and gives its command line. Another port is
// tried when the peer ends before it listens, as another program may take a
// free port between FreePort() and the peer's bind. Null when all tries fail.
std::unique_ptr<BackgroundProcess> StartListening(int &port, const std::function<PeerCommand(int port)> &setup)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        // port refers to the server's own port_, which thus holds the port of the latest attempt,
        // even a failed one.
        port = FreePort();
        PeerCommand command = setup(port);
        auto child =
            std::make_unique<BackgroundProcess>(command.argv, BackgroundOptions{.output_file = command.output_file});
        // Each probe takes at least 20 ms, so a running child gets about 10 s (500 x 20 ms) to
        // listen. A child that exits ends the attempt early.
        for (int i = 0; i < 500 && child->running(); ++i)
            if (WaitForPort(port, 20))
                return child;
    }
    return nullptr;
}

}  // namespace

NginxServer::NginxServer(const std::string &dir, const std::string &server_body, const std::string &listen_options)
    : dir_(dir)
{
    child_ = StartListening(port_, [&](int port) {
        // Without daemon and master process, the process started is the one that listens, so
        // running() speaks for the server itself. The temporary paths lie in dir, so nginx does
        // not need its system directories. An access log line begins with the connection's number
        // and its request count, which shows reuse: "7 2 GET / 200" is the second request on
        // connection 7. listen_options follows the port directly and must bring its own leading
        // blank.
        std::string conf = "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                           "pid " + dir + "/nginx.pid;\n"
                           "error_log " + dir + "/error.log info;\n"
                           "load_module /usr/lib/nginx/modules/ngx_http_echo_module.so;\n"
                           "events { worker_connections 256; }\n"
                           "http {\n"
                           "  log_format conn '$connection $connection_requests $request_method $uri $status';\n"
                           "  access_log " + dir + "/access.log conn;\n"
                           "  client_body_buffer_size 16m;\n"
                           "  client_max_body_size 64m;\n"
                           "  client_body_temp_path " + dir + "/body;\n"
                           "  proxy_temp_path " + dir + "/proxy;\n"
                           "  fastcgi_temp_path " + dir + "/fastcgi;\n"
                           "  uwsgi_temp_path " + dir + "/uwsgi;\n"
                           "  scgi_temp_path " + dir + "/scgi;\n"
                           "  keepalive_requests 100000;\n"
                           "  server {\n"
                           "    listen 127.0.0.1:" + std::to_string(port) + listen_options + ";\n"
                           + server_body +
                           "\n  }\n}\n";
        WriteFile(dir + "/nginx.conf", conf, 0644);
        return PeerCommand{{"nginx", "-p", dir, "-c", dir + "/nginx.conf"}, dir + "/nginx.out"};
    });
}

std::string NginxServer::url(const std::string &path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string NginxServer::access_log() const
{
    return ReadFile(dir_ + "/access.log");
}

std::string NginxServer::error_log() const
{
    // nginx reports trouble met before its configured log is open, such as a faulty configuration,
    // on standard error, so the captured output is added.
    return ReadFile(dir_ + "/error.log") + ReadFile(dir_ + "/nginx.out");
}

TlsServer::TlsServer(const std::string &dir, const std::string &cert, const std::string &key,
                     const std::string &chain_file, const std::vector<std::string> &extra_args)
{
    child_ = StartListening(port_, [&](int port) {
        std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                         "-cert", cert, "-key", key, "-www", "-quiet"};
        // The server sends these certificates along with its own; a client that trusts just the
        // root needs the intermediate to build the path.
        if (!chain_file.empty()) {
            argv.push_back("-cert_chain");
            argv.push_back(chain_file);
        }
        argv.insert(argv.end(), extra_args.begin(), extra_args.end());
        // With the port in the name, several servers can share dir without overwriting each
        // other's output.
        return PeerCommand{argv, dir + "/s_server." + std::to_string(port) + ".out"};
    });
}

TinyProxy::TinyProxy(const std::string &dir, const std::string &extra_config) : dir_(dir)
{
    child_ = StartListening(port_, [&](int port) {
        // extra_config is appended after a complete line, so it can hold further directives, one
        // per line.
        std::string conf = "Port " + std::to_string(port) + "\n"
                           "Listen 127.0.0.1\n"
                           "Timeout 30\n"
                           "LogFile \"" + dir + "/tinyproxy.log\"\n"
                           "LogLevel Info\n"
                           "MaxClients 20\n"
                           "Allow 127.0.0.1\n" + extra_config;
        WriteFile(dir + "/tinyproxy.conf", conf, 0644);
        // -d keeps tinyproxy in the foreground, so the child being watched is the proxy itself.
        return PeerCommand{{"tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"}, dir + "/tinyproxy.out"};
    });
}

std::string TinyProxy::log() const
{
    return ReadFile(dir_ + "/tinyproxy.log");
}

// ---------------------------------------------------------------------------

TestPki::TestPki(const std::string &dir)
{
    // Builds the root, an intermediate signed by it, and the leaves signed by the intermediate. A
    // failed step returns at once, before the path members and ok are set, so callers must check
    // ok first; the output of openssl is in pki.log.
    const std::string log = dir + "/pki.log";
    auto run = [&](const std::vector<std::string> &argv) {
        return RunProgram(argv, ProgramOptions{.output_file = log}).status == 0;
    };
    const std::string ext = dir + "/ext.cnf";
    // sign picks a section by name. pathlen:0 lets the intermediate sign leaves but no further CA.
    // [wrong] differs from [leaf] in the alternative name alone, so a client that accepts one and
    // refuses the other does so for the host name.
    WriteFile(ext,
              "[inter]\nbasicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n"
              "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n"
              "[leaf]\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
              "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n"
              "[wrong]\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
              "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:wrong.example\n",
              0644);
    // -noenc stores the keys without a passphrase, so no program stops to ask for one.
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-noenc"};
    auto req = [&](const std::string &name, const std::string &subject) {
        std::vector<std::string> argv = {"openssl", "req", "-new"};
        argv.insert(argv.end(), ec.begin(), ec.end());
        argv.insert(argv.end(), {"-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".csr", "-subj",
                                 subject});
        return run(argv);
    };
    // Needs the request made by req and the CA's certificate and key. The extensions come from
    // ext.cnf, and -CAcreateserial makes the CA's serial file when there is none.
    auto sign = [&](const std::string &name, const std::string &ca, const std::string &section) {
        return run({"openssl", "x509", "-req", "-in", dir + "/" + name + ".csr", "-CA", dir + "/" + ca + ".pem",
                    "-CAkey", dir + "/" + ca + ".key", "-CAcreateserial", "-days", "30", "-sha256", "-extfile", ext,
                    "-extensions", section, "-out", dir + "/" + name + ".pem"});
    };

    // -x509 gives a self-signed certificate instead of a request. ext.cnf is not used here, so the
    // CA extensions are passed with -addext.
    std::vector<std::string> root = {"openssl", "req", "-x509"};
    root.insert(root.end(), ec.begin(), ec.end());
    root.insert(root.end(), {"-keyout", dir + "/root.key", "-out", dir + "/root.pem", "-days", "30", "-subj",
                             "/C=DE/O=Orvalt Test/CN=Orvalt Test Root", "-addext",
                             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    if (!run(root))
        return;
    if (!req("inter", "/C=DE/O=Orvalt Test/CN=Orvalt Test Intermediate") || !sign("inter", "root", "inter"))
        return;
    if (!req("leaf", "/C=DE/O=Orvalt Test/CN=localhost") || !sign("leaf", "inter", "leaf"))
        return;
    if (!req("wrong", "/C=DE/O=Orvalt Test/CN=wrong.example") || !sign("wrong", "inter", "wrong"))
        return;

    // An expired leaf: only "openssl ca" takes explicit validity dates.
    const std::string cadir = dir + "/ca";
    mkdir(cadir.c_str(), 0700);
    // "openssl ca" wants its index to exist, even if empty, and a first serial number in
    // hexadecimal: 1000 stands for 4096.
    WriteFile(cadir + "/index.txt", "", 0600);
    WriteFile(cadir + "/serial", "1000\n", 0600);
    // The policy names the common name alone, so the country and organisation of the request are
    // dropped from the issued subject.
    WriteFile(dir + "/ca.cnf",
              "[ca]\ndefault_ca=ca_default\n[ca_default]\ndatabase=" + cadir + "/index.txt\nnew_certs_dir=" + cadir +
                  "\nserial=" + cadir + "/serial\ndefault_md=sha256\npolicy=policy_any\n"
                  "unique_subject=no\n[policy_any]\ncommonName=supplied\n",
              0644);
    if (!req("expired", "/C=DE/O=Orvalt Test/CN=localhost"))
        return;
    // The validity is one month, wholly in the past. Host names and key usage are those of the
    // good leaf, which leaves expiry as the reason to refuse it. -batch suppresses the questions
    // before signing.
    if (!run({"openssl", "ca", "-batch", "-config", dir + "/ca.cnf", "-cert", dir + "/inter.pem", "-keyfile",
              dir + "/inter.key", "-in", dir + "/expired.csr", "-out", dir + "/expired.pem", "-startdate",
              "20200101000000Z", "-enddate", "20200201000000Z", "-notext", "-extfile", ext, "-extensions", "leaf"}))
        return;

    root_cert = dir + "/root.pem";
    inter_cert = dir + "/inter.pem";
    leaf_cert = dir + "/leaf.pem";
    leaf_key = dir + "/leaf.key";
    expired_cert = dir + "/expired.pem";
    expired_key = dir + "/expired.key";
    wrong_cert = dir + "/wrong.pem";
    wrong_key = dir + "/wrong.key";
    // Servers send just the intermediate; the root is for the client's trust store.
    chain_file = inter_cert;
    workdir = dir;
    ok = true;
}

// Issues a further server certificate under the intermediate, so the constructor must have
// succeeded. key and cert are set before anything runs and name files even when the result is
// false. name must be unused in the directory: "leaf" would overwrite the constructor's own leaf.
bool TestPki::Leaf(const std::string &name, const std::string &cn, const std::string &san, std::string &cert,
                   std::string &key, KeyType type) const
{
    const std::string log = workdir + "/pki.log";
    const std::string ext = workdir + "/" + name + ".cnf";
    // An empty san leaves the extension out altogether, so the host name stands in the common name
    // alone.
    WriteFile(ext,
              "[leaf]\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
              "extendedKeyUsage=serverAuth\n" +
                  (san.empty() ? std::string() : "subjectAltName=" + san + "\n"),
              0644);
    key = workdir + "/" + name + ".key";
    cert = workdir + "/" + name + ".pem";
    const std::string csr = workdir + "/" + name + ".csr";
    auto run = [&](const std::vector<std::string> &argv) {
        return RunProgram(argv, ProgramOptions{.output_file = log}).status == 0;
    };
    // -newkey comes last because its value is appended below: "rsa:2048", or "ec" with its curve
    // option.
    std::vector<std::string> request = {"openssl", "req", "-new", "-noenc", "-keyout", key, "-out", csr, "-subj",
                                        "/C=DE/O=Orvalt Test/CN=" + cn, "-newkey"};
    if (type == KeyType::kRsa2048)
        request.insert(request.end(), {"rsa:2048"});
    else
        request.insert(request.end(), {"ec", "-pkeyopt", "ec_paramgen_curve:P-256"});
    return run(request) &&
           run({"openssl", "x509", "-req", "-in", csr, "-CA", inter_cert, "-CAkey", workdir + "/inter.key",
                "-CAcreateserial", "-days", "30", "-sha256", "-extfile", ext, "-extensions", "leaf", "-out", cert});
}

}  // namespace testutil
