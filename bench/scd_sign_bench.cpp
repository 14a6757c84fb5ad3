// Signature latency of the smart-card daemon under gpg-agent, beside
// gnupg-pkcs11-scd with SoftHSM holding the same RSA-2048 key, in the same
// run: one agent session looping SETDATA/PKSIGN, and end-to-end
// `gpg --detach-sign`. Our daemon signs through the signing-server
// simulator, whose own time per sign request (over one kept-alive TLS
// connection, from a Python client) is measured too. Prints medians, 95th
// percentiles and the ratios. Then the daemon's local check of each server
// signature (DadAraVerifySignature, in-process CPU time per signature) for
// RSA-2048, P-256, P-384, P-521 and Ed25519, and whole signatures through
// the agent for RSA-2048, P-256 and Ed25519 cards, beside a daemon of an
// earlier build (one without the check) when SCD_SIGN_BENCH_BASELINE names
// its program: what the check adds to a signature.
//
//   [SCD_SIGN_BENCH_BASELINE=/path/to/orvaltscd] scd_sign_bench [signatures per loop, default 60]
#include "dadara/cardserial.h"
#include "dadara/errors.h"
#include "dadara/handle.h"
#include "dadara/hsmapi.h"
#include "dadara/pkcs11.h"
#include "dadara/verify.h"
#include "program.h"
#include "side_by_side.h"
#include "testutil.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using testutil::ProgramResult;
using testutil::RunProgram;

// Builds a throwaway signing setup under one temporary directory, times signatures through it and
// prints the comparison. The same RSA key is given to the simulator, which our daemon reaches over
// TLS, and to SoftHSM, which the peer daemon loads, and each daemon sits behind its own gpg-agent
// home. Keys, configuration files and environment variables have to be in place before the agents
// start, because the daemons run as their children. Any failed step goes through one exit path
// that stops the agents and the simulator and deletes the directory.
const std::string kSource = ORVALT_SOURCE_DIR;
const std::string kDaemon = ORVALTSCD_PATH;
const std::string kPeer = "/usr/bin/gnupg-pkcs11-scd";
const std::string kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";
const std::string kPin = "1234";

// These three are global so that a failure at any depth can undo the whole setup. The directory
// name stays empty until the directory exists, and a home is listed before anything starts an
// agent in it.
std::string dir;
std::vector<std::string> homes;
std::unique_ptr<testutil::BackgroundProcess> sim;

// Stops the agents and the simulator and removes the directory.
void Cleanup()
{
    // The agents are stopped first, while their homes and sockets still exist, then the simulator,
    // and the directory goes last. The results of the kill commands are ignored so that one
    // failure does not stop the rest.
    for (const std::string &h : homes)
        RunProgram({"gpgconf", "--homedir", h, "--kill", "all"});
    homes.clear();
    sim.reset();
    // With an error code, remove_all reports trouble there instead of throwing, so a leftover file
    // does not hide the failure that led here.
    std::error_code ec;
    if (!dir.empty())
        std::filesystem::remove_all(dir, ec);
}

// Calling exit does not unwind the stack, so destructors of locals in the callers do not run; that
// is why the cleanup is called explicitly. The program result is optional and supplies the output
// of the failed command.
[[noreturn]] void Fail(const std::string &what, const ProgramResult &r = {})
{
    fprintf(stderr, "scd_sign_bench: %s\n%s%s\n", what.c_str(), r.out.c_str(), r.err.c_str());
    Cleanup();
    exit(1);
}

// Runs a program with the given standard input and returns only if its exit status is 0, so
// callers can use the output without checking the status again.
ProgramResult Must(const std::vector<std::string> &argv, const std::string &what, const std::string &input = "")
{
    testutil::ProgramOptions o;
    o.input = input;
    ProgramResult r = RunProgram(argv, o);
    if (r.status != 0)
        Fail(what, r);
    return r;
}

// Empty fields between colons are kept, so the positions match the colon format of gpg: "a::b"
// gives "a", "", "b". An empty field after a final colon is dropped.
std::vector<std::string> Fields(const std::string &line)
{
    std::vector<std::string> f;
    std::stringstream in(line);
    std::string x;
    while (std::getline(in, x, ':'))
        f.push_back(x);
    return f;
}

struct Stats {
    double median = 0, p95 = 0;
};

// Takes a copy, so sorting leaves the caller's samples in their order. With 60 samples the median
// is element 30 and the 95th percentile element 57, counted from 0; an even count takes the upper
// of the two middle values. No samples give zeros.
Stats Summarise(std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    if (ms.empty())
        return {};
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]};
}

// A plain Assuan client on the agent's socket.
class AgentSession {
public:
    // Connects to an agent that must already be running, since nothing here starts one. The socket
    // path has to fit in sun_path, which the short directory and home names allow.
    explicit AgentSession(const std::string &home)
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string path = home + "/S.gpg-agent";
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            Fail("cannot connect to " + path);
        // The agent speaks first. If its greeting stayed unread, its OK would be taken for the
        // answer to the first request and each later reply would be off by one.
        Reply();  // greeting
    }
    ~AgentSession() { close(fd_); }

    // Sends a request and reads to its OK; inquiries are answered END.
    std::string Request(const std::string &line)
    {
        Write(line + "\n");
        return Reply();
    }

private:
    void Write(const std::string &text)
    {
        // A partial write counts as a failure too; the requests are short lines, so there is no
        // loop to send a remainder.
        if (write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            Fail("write to the agent failed");
    }
    std::string ReadLine()
    {
        // One read may bring part of a line or several lines. Bytes after the newline stay in the
        // buffer for the next call, so a new read happens only when no complete line is waiting.
        for (;;) {
            size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            char chunk[4096];
            ssize_t n = read(fd_, chunk, sizeof chunk);
            if (n <= 0)
                Fail("the agent closed the connection");
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    // Collects lines until one starts with OK and returns them all, that line included. An ERR
    // line ends the benchmark, so a refused signature cannot enter the timings as a fast one.
    // After an inquiry is answered the loop goes on, because the final OK is still to come.
    std::string Reply()
    {
        std::string all;
        for (;;) {
            std::string line = ReadLine();
            all += line + "\n";
            if (line.rfind("OK", 0) == 0)
                return all;
            if (line.rfind("ERR", 0) == 0)
                Fail("agent error: " + all);
            if (line.rfind("INQUIRE", 0) == 0)
                Write("END\n");
        }
    }
    int fd_ = -1;
    std::string buffer_;
};

// The configuration is written before the home is used, since the agent reads its daemon program
// from it at start. Mode 0700 matters because gpg warns about a home that others can access.
std::string MakeHome(const std::string &name, const std::string &agentConf)
{
    std::string home = dir + "/" + name;
    std::filesystem::create_directory(home);
    chmod(home.c_str(), 0700);
    testutil::WriteFile(home + "/gpg-agent.conf", agentConf);
    return home;
}

// The batch and yes options keep gpg from stopping to ask, for instance when the signature file of
// the previous round is about to be overwritten.
std::vector<std::string> Gpg(const std::string &home, std::vector<std::string> args)
{
    std::vector<std::string> argv = {"gpg", "--homedir", home, "--batch", "--yes"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// The primary fingerprint and the keygrip of a home's only key.
void KeyOf(const std::string &home, std::string *fingerprint, std::string *grip)
{
    ProgramResult r = Must(Gpg(home, {"--with-colons", "--with-keygrip", "--list-secret-keys"}), "list keys");
    std::stringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f = Fields(line);
        // In colon output the fingerprint and the keygrip are both in the tenth field of their own
        // records. The primary key is listed before its subkeys, so keeping the first of each kind
        // gives the values of the primary key.
        if (f.size() > 9 && f[0] == "fpr" && fingerprint->empty())
            *fingerprint = f[9];
        if (f.size() > 9 && f[0] == "grp" && grip->empty())
            *grip = f[9];
    }
    // Both values must be 40 hex digits. This also catches a home without any secret key, where
    // the strings are still empty.
    if (fingerprint->size() != 40 || grip->size() != 40)
        Fail("no card key in " + home, r);
}

// The DigestInfo prefix of 19 bytes and a digest of 32 bytes, 51 bytes in hex. The agent sessions
// and the simulator's timing client send this same value, so their times cover the same input.
const std::string kDigestInfo =
    "3031300D060960864801650304020105000420"
    "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";

// Signatures through an agent session, in milliseconds each.
void Sign(AgentSession &agent, const std::string &key, int count, std::vector<double> &ms)
{
    for (int i = 0; i < count; ++i) {
        // One sample covers both requests and their replies: the data is set again for each
        // signature, as the second command signs what the first one stored.
        auto start = Clock::now();
        agent.Request("SCD SETDATA " + kDigestInfo);
        agent.Request("SCD PKSIGN --hash=sha256 " + key);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
}

// Three signatures are made and thrown away first, so that the costs of a new session, such as
// starting the daemon or connecting to the server, stay out of the samples.
Stats Loop(const std::string &home, const std::string &key, int count)
{
    AgentSession agent(home);
    std::vector<double> warm, ms;
    Sign(agent, key, 3, warm);
    Sign(agent, key, count, ms);
    return Summarise(ms);
}

Stats EndToEnd(const std::string &home, const std::string &fingerprint, int count)
{
    std::string file = home + "/message.txt";
    testutil::WriteFile(file, "benchmark message\n");
    std::vector<double> ms;
    // The round numbered -1 is a warm-up whose time is dropped, so a count of 20 runs gpg 21 times
    // and keeps 20 samples. Each sample includes the start of the gpg process.
    for (int i = -1; i < count; ++i) {
        auto start = Clock::now();
        // The exclamation mark makes gpg use exactly this key instead of choosing a subkey by
        // itself.
        Must(Gpg(home, {"-u", fingerprint + "!", "--detach-sign", "-o", home + "/message.sig", file}), "sign");
        double t = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (i >= 0)
            ms.push_back(t);
    }
    // Checks the signature of the last round, after the timing, so the check adds nothing to the
    // samples.
    Must(Gpg(home, {"--verify", home + "/message.sig", file}), "verify");
    return Summarise(ms);
}

// The simulator's own time per sign request over one kept-alive TLS
// connection, from a Python client (median and p95 in milliseconds).
Stats SimulatorTime(int port, int count)
{
    // The client makes three more requests than asked and drops the first three, which takes the
    // TLS handshake out of the samples. Its median and percentile use the same index rule as
    // Summarise, so the figures can be compared.
    const char *script = R"PY(
import base64, http.client, json, ssl, sys, time
port, ca, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
ctx = ssl.create_default_context(cafile=ca)
c = http.client.HTTPSConnection("localhost", port, context=ctx)
data = base64.b64encode(bytes.fromhex(sys.argv[4])).decode()
body = json.dumps({"ClientInfo": {"ClientLibraryName": "bench", "ClientLibraryVersion": "1"},
                   "KeyId": "env-bench", "KeyContext": "signing", "Mechanism": 1, "Data": data})
hdr = {"Content-Type": "application/json", "Authorization": "Bearer AT-BENCH"}
times = []
for i in range(n + 3):
    t = time.perf_counter()
    c.request("POST", "/dezeve/api/sign", body, hdr)
    r = c.getresponse(); r.read()
    if r.status != 200: sys.exit("status %d" % r.status)
    if i >= 3: times.append((time.perf_counter() - t) * 1000)
times.sort()
print(times[len(times) // 2], times[min(len(times) - 1, len(times) * 95 // 100)])
)PY";
    // With -c, Python puts the first extra argument in sys.argv[1], so the order here must match
    // the script: port, CA file, count, data in hex.
    ProgramResult r = Must({"/usr/bin/python3", "-c", script, std::to_string(port), dir + "/sim/ca.pem",
                            std::to_string(count), kDigestInfo},
                           "simulator timing");
    Stats s;
    if (sscanf(r.out.c_str(), "%lf %lf", &s.median, &s.p95) != 2)
        Fail("simulator timing", r);
    return s;
}

// A key and a signature of it over data, made by python3-cryptography as
// the server makes them: RSA PKCS#1 v1.5 over a SHA-256 DigestInfo, ECDSA
// r || s over a digest, Ed25519 over a digest as message.
struct CheckCase {
    std::string name;
    uint32_t keyType = 0;
    std::string curve;
    // RSA cases fill modulus and exponent, the others curve and point. These strings and the two
    // below hold raw bytes, which may include zeros, so their lengths come from size().
    std::string modulus, exponent, point;  // public key
    std::string data, signature;
};

std::vector<CheckCase> MakeCheckCases()
{
    // The script prints one line per key, with fields separated by spaces and bytes in hex. RSA
    // lines carry modulus and exponent where the others carry a single point. The halves of an
    // ECDSA signature are padded to a fixed width, so P-521 gives 2 x 66 = 132 bytes however small
    // r or s is.
    const char *script = R"PY(
import hashlib
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa, utils
msg = b"the local check"
def out(*fields): print(" ".join(f.hex() if isinstance(f, bytes) else f for f in fields))
k = rsa.generate_private_key(65537, 2048)
n = k.public_key().public_numbers()
d = hashlib.sha256(msg).digest()
info = bytes.fromhex("3031300d060960864801650304020105000420") + d
out("RSA-2048", "rsa", n.n.to_bytes(256, "big"), n.e.to_bytes(3, "big"), info,
    k.sign(d, padding.PKCS1v15(), utils.Prehashed(hashes.SHA256())))
for name, curve, h, width in (("P-256", ec.SECP256R1(), hashes.SHA256(), 32), ("P-384", ec.SECP384R1(), hashes.SHA384(), 48),
                              ("P-521", ec.SECP521R1(), hashes.SHA512(), 66)):
    k = ec.generate_private_key(curve)
    d = hashlib.new(h.name, msg).digest()
    r, s = utils.decode_dss_signature(k.sign(d, ec.ECDSA(utils.Prehashed(h))))
    point = k.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
    out(name, name.replace("-", ""), point, d, r.to_bytes(width, "big") + s.to_bytes(width, "big"))
k = ed25519.Ed25519PrivateKey.generate()
d = hashlib.sha256(msg).digest()
out("Ed25519", "25519", k.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw), d,
    k.sign(d))
)PY";
    ProgramResult r = Must({"/usr/bin/python3", "-c", script}, "keys for the check");
    std::vector<CheckCase> cases;
    std::stringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        std::stringstream words(line);
        CheckCase c;
        std::string kind, a, b, data, signature;
        words >> c.name >> kind;
        if (kind == "rsa") {
            words >> a >> b >> data >> signature;
            c.keyType = HSM_KEY_RSA;
            c.modulus = testutil::Unhex(a);
            c.exponent = testutil::Unhex(b);
        } else {
            words >> a >> data >> signature;
            // The second word is both the curve name and the type: "25519" selects EdDSA, and any
            // other word but "rsa", such as "P256", selects ECDSA.
            c.keyType = kind == "25519" ? HSM_KEY_EDDSA : HSM_KEY_EC;
            c.curve = kind;
            c.point = testutil::Unhex(a);
        }
        c.data = testutil::Unhex(data);
        c.signature = testutil::Unhex(signature);
        cases.push_back(c);
    }
    // One RSA key, three ECDSA curves and one Ed25519 key make five; another number means the
    // output was not what the parser expects.
    if (cases.size() != 5)
        Fail("keys for the check", r);
    return cases;
}

// The pointer leads into the string itself, so it holds only while the string lives and is not
// resized.
unsigned char *Bytes(std::string &s)
{
    return reinterpret_cast<unsigned char *>(s.data());
}

// The median CPU time of one check, in microseconds.
double CheckMicroseconds(DadAraHandle *handle, CheckCase &c)
{
    // The object borrows its buffers from the case and owns none of them, so the case must stay
    // alive and unchanged while checks run. Fields not set here are zero.
    HsmObject key{};
    key.ObjectType = HSM_CLASS_PUBLIC_KEY;
    key.Token = 1;
    key.PublicKey.KeyType = c.keyType;
    if (c.keyType == HSM_KEY_RSA) {
        key.PublicKey.Modulus = Bytes(c.modulus);
        key.PublicKey.ModulusLength = static_cast<uint32_t>(c.modulus.size());
        key.PublicKey.Exponent = Bytes(c.exponent);
        key.PublicKey.ExponentLength = static_cast<uint32_t>(c.exponent.size());
    } else {
        key.PublicKey.Curve = c.curve.data();
        key.PublicKey.ECPoint = Bytes(c.point);
        key.PublicKey.ECPointLength = c.point.size();
    }
    // The mechanism has to fit the data in the case: a ready DigestInfo for RSA PKCS#1, a bare
    // digest for ECDSA, and for EdDSA a digest that serves as the message itself.
    const uint64_t mechanism = c.keyType == HSM_KEY_RSA  ? DADARA_CKM_RSA_PKCS
                               : c.keyType == HSM_KEY_EC ? DADARA_CKM_ECDSA
                                                          : DADARA_CKM_EDDSA;
    auto check = [&] {
        return DadAraVerifySignature(handle, &key, mechanism, nullptr, Bytes(c.data), c.data.size(),
                                     Bytes(c.signature), c.signature.size()) == 1;
    };
    // The empty second function means there is nothing to compare with, so only the check is
    // timed, over 31 samples. The result is in nanoseconds, hence the division by 1000 below.
    sidebyside::Medians m = sidebyside::Interleave(check, nullptr, 31);
    if (!m.ok_ours)
        Fail("the check of a good " + c.name + " signature failed");
    return m.ours / 1000.0;
}

// The keygrip of the signing key of a card of ours, as the daemon shows it.
std::string GripOfCard(const std::string &home, const char *keyId)
{
    char serial[33];
    DadAraCardSerial(keyId, serial);
    ProgramResult r = Must({"gpg-connect-agent", "--homedir", home, "SCD KEYINFO --list=sign", "/bye"},
                           "keyinfo");
    std::stringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        std::stringstream words(line);
        std::string s, keyinfo, grip, t, card, ref;
        // A matching status line reads S, KEYINFO, grip, a type letter, serial number, key
        // reference. The server offers several cards, so the serial number derived from the key id
        // picks the right line.
        words >> s >> keyinfo >> grip >> t >> card >> ref;
        if (keyinfo == "KEYINFO" && card == serial)
            return grip;
    }
    // Fail does not return, so no value is needed after it.
    Fail(std::string("no signing key of ") + keyId, r);
}

}  // namespace

int main(int argc, char **argv)
{
    int count = argc > 1 ? atoi(argv[1]) : 60;
    // Text that is not a number gives 0 and ends up here too. With 5, the later divisions count /
    // 3 and count / 5 still give 1, so each loop has at least one sample.
    if (count < 5)
        count = 5;
    for (const std::string &tool : {kPeer, kSoftHsm}) {
        // Runs before anything is created, so a plain return is enough and no cleanup is needed.
        if (access(tool.c_str(), R_OK) != 0) {
            fprintf(stderr, "scd_sign_bench: %s is missing (gnupg-pkcs11-scd, softhsm2)\n", tool.c_str());
            return 1;
        }
    }
    // An array, not a pointer to a literal, because mkdtemp writes the final name into it.
    char tmpl[] = "/tmp/bXXXXXX";
    if (!mkdtemp(tmpl))
        Fail("mkdtemp");
    dir = tmpl;

    // The key, its PKCS#8 form for SoftHSM and a certificate with its id.
    Must({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", dir + "/key.pem"},
         "genpkey");
    Must({"openssl", "pkcs8", "-topk8", "-nocrypt", "-in", dir + "/key.pem", "-out", dir + "/key.p8"}, "pkcs8");
    Must({"openssl", "req", "-x509", "-new", "-key", dir + "/key.pem", "-subj", "/CN=bench", "-days", "2",
          "-outform", "DER", "-out", dir + "/cert.der"},
         "certificate");

    // The simulator with the key as a card's signing key.
    std::filesystem::create_directory(dir + "/sim");
    // The bench card uses the RSA key file made above, which SoftHSM also gets; the other two keys
    // are generated by the simulator. The access token and key ids must match those in the
    // daemon's configuration, the timing client and the card table further down.
    testutil::WriteFile(dir + "/sim/scenario.json",
                        "{\"tokens\": [{\"user\": \"alice\", \"access_token\": \"AT-BENCH\"}], \"keys\": {\"k\": "
                        "{\"file\": \"" + dir + "/key.pem\"}, \"p256\": {\"generate\": \"p256\"}, \"ed\": {\"generate\": "
                        "\"ed25519\"}}, \"objects\": {\"alice\": [{\"class\": \"public\", "
                        "\"key\": \"k\", \"KeyId\": \"env-bench\", \"KeyContext\": \"signing\", \"Label\": "
                        "\"Bench Card\", \"EnvironmentType\": 1, \"Signing\": true}, {\"class\": \"public\", \"key\": "
                        "\"p256\", \"KeyId\": \"env-p256\", \"KeyContext\": \"signing\", \"Label\": \"P-256 Card\", "
                        "\"EnvironmentType\": 1, \"Signing\": true}, {\"class\": \"public\", \"key\": \"ed\", \"KeyId\": "
                        "\"env-ed\", \"KeyContext\": \"signing\", \"Label\": \"Ed25519 Card\", \"EnvironmentType\": 1, "
                        "\"Signing\": true}]}}");
    testutil::BackgroundOptions so;
    so.output_file = dir + "/sim/out.txt";
    sim = std::make_unique<testutil::BackgroundProcess>(
        std::vector<std::string>{"/usr/bin/python3", kSource + "/tests/sim/sim.py", "--tls", "--ca-out",
                                 dir + "/sim/ca.pem", "--port-file", dir + "/sim/port", "--scenario",
                                 dir + "/sim/scenario.json"},
        so);
    // The port is not fixed in advance: the simulator writes it to this file, so the wait covers
    // both its start and the number needed for the URLs.
    if (!testutil::WaitForFile(dir + "/sim/port"))
        Fail("the simulator did not start: " + testutil::ReadFile(so.output_file));
    int port = atoi(testutil::ReadFile(dir + "/sim/port").c_str());
    const std::string base = "https://localhost:" + std::to_string(port) + "/";
    // The bench card is the current one: the export and the peer's key are
    // its key.
    char benchSerial[33];
    DadAraCardSerial("env-bench", benchSerial);
    testutil::WriteFile(dir + "/scdconfig", "Auth Server Url = " + base + "vavared/\nHsm Server Url = " + base +
                                                "dezeve/\nCA Trust = " + dir +
                                                "/sim/ca.pem\nAccess Token = AT-BENCH\nSCDActiveCard = " + benchSerial +
                                                "\n");
    // Set before the first run of the daemon, because child processes inherit the environment as
    // it is when they start. The machine configuration and trace paths point inside the temporary
    // directory, so settings of the host for these variables are replaced.
    setenv("SCDUSERCONFIG", (dir + "/scdconfig").c_str(), 1);
    setenv("SCDMACHINECONFIG", (dir + "/machine.conf").c_str(), 1);
    setenv("DADARATRACEFILE", (dir + "/no-trace/trace").c_str(), 1);

    // Ours: the card's exported key in a home whose agent runs our daemon.
    const std::string ours = MakeHome("o", "scdaemon-program " + kDaemon + "\n");
    homes.push_back(ours);
    ProgramResult r = Must({kDaemon, "export"}, "export");
    testutil::WriteFile(ours + "/card.asc", r.out);
    // The import brings in only the public key. The card status call then makes gpg record that
    // the secret key is on the card, and without that record the listing of secret keys in KeyOf
    // would find nothing.
    Must(Gpg(ours, {"--import", ours + "/card.asc"}), "import");
    Must(Gpg(ours, {"--card-status"}), "card status");
    std::string ourFpr, ourGrip;
    KeyOf(ours, &ourFpr, &ourGrip);

    // The peer: SoftHSM holding the same key and its certificate.
    const std::string softConf = dir + "/softhsm2.conf";
    std::filesystem::create_directory(dir + "/tokens");
    testutil::WriteFile(softConf, "directories.tokendir = " + dir + "/tokens\nobjectstore.backend = file\n");
    // Needed by the SoftHSM tools below and also by the peer daemon, which loads the library
    // later, so it must be set before that home's agent starts.
    setenv("SOFTHSM2_CONF", softConf.c_str(), 1);
    Must({"softhsm2-util", "--init-token", "--free", "--label", "bench", "--pin", kPin, "--so-pin", kPin}, "init token");
    // The key and the certificate are stored under the same id, 01, which is how PKCS#11 users
    // pair a certificate with its private key.
    Must({"softhsm2-util", "--import", dir + "/key.p8", "--token", "bench", "--label", "k", "--id", "01", "--pin",
          kPin},
         "import key");
    Must({"pkcs11-tool", "--module", kSoftHsm, "--token-label", "bench", "--login", "--pin", kPin, "--write-object",
          dir + "/cert.der", "--type", "cert", "--id", "01"},
         "write certificate");
    const std::string pinentry = dir + "/pinentry.sh";
    // A stand-alone pinentry that answers the agent's questions without a user: GETPIN returns the
    // PIN in a data line, and other commands get a plain OK. It needs the execute bit, hence the
    // mode.
    testutil::WriteFile(pinentry,
                        "#!/bin/sh\necho 'OK ready'\nwhile read cmd rest; do case \"$cmd\" in GETPIN) echo 'D " + kPin +
                            "'; echo OK;; BYE) echo OK; exit 0;; *) echo OK;; esac; done\n",
                        0700);
    const std::string peer = MakeHome("p", "scdaemon-program " + kPeer + "\npinentry-program " + pinentry + "\n");
    homes.push_back(peer);
    testutil::WriteFile(peer + "/gnupg-pkcs11-scd.conf",
                        "providers p1\nprovider-p1-library " + kSoftHsm + "\n");
    // The first command prints what the daemon reports about its keys; the second has the agent
    // itself learn the card, so that gpg can later find the key by its grip.
    r = Must({"gpg-connect-agent", "--homedir", peer, "SCD LEARN", "LEARN", "/bye"}, "peer learn");
    std::string peerKeyId, peerGrip;
    {
        std::stringstream in(r.out);
        std::string line;
        while (std::getline(in, line)) {
            // The prefix is 14 characters long, so the rest of the line starts with the keygrip,
            // followed by the daemon's own key id. Only the first key is taken.
            if (line.rfind("S KEYPAIRINFO ", 0) == 0 && peerKeyId.empty()) {
                std::stringstream words(line.substr(14));
                words >> peerGrip >> peerKeyId;
            }
        }
    }
    // A keygrip is computed from the public key parameters alone, so equal grips show that both
    // daemons sign with the same key. Without this the latencies would not be comparable.
    if (peerKeyId.empty() || peerGrip != ourGrip)
        Fail("the peer does not show the same key (grip " + peerGrip + " vs " + ourGrip + ")", r);
    // The Key-Grip line makes gpg build an OpenPGP key around the key already on the token instead
    // of generating a new one. The parameters reach gpg on standard input.
    Must(Gpg(peer, {"--pinentry-mode", "default", "--gen-key"}), "peer OpenPGP key",
         "Key-Type: RSA\nKey-Grip: " + peerGrip + "\nKey-Usage: sign\nName-Real: Peer Card\nExpire-Date: 0\n"
         "%no-protection\n%commit\n");
    std::string peerFpr, grip2;
    KeyOf(peer, &peerFpr, &grip2);

    Stats simTime = SimulatorTime(port, count);
    // Our daemon is asked by keygrip, the peer by the key id it reported. The gpg runs below use a
    // third of the count, 20 for the default 60, since each one starts a process.
    Stats ourLoop = Loop(ours, ourGrip, count);
    Stats peerLoop = Loop(peer, peerKeyId, count);
    Stats ourGpg = EndToEnd(ours, ourFpr, count / 3);
    Stats peerGpg = EndToEnd(peer, peerFpr, count / 3);

    printf("RSA-2048 signature latency, ms (median / p95), %d signatures per loop\n", count);
    printf("  simulator's own time per sign request:      %7.2f / %7.2f\n", simTime.median, simTime.p95);
    printf("  agent session SETDATA+PKSIGN  orvaltscd:     %7.2f / %7.2f\n", ourLoop.median, ourLoop.p95);
    printf("                                gnupg-pkcs11-scd: %7.2f / %7.2f\n", peerLoop.median, peerLoop.p95);
    printf("  gpg --detach-sign             orvaltscd:     %7.2f / %7.2f\n", ourGpg.median, ourGpg.p95);
    printf("                                gnupg-pkcs11-scd: %7.2f / %7.2f\n", peerGpg.median, peerGpg.p95);
    // The target allows one and a half times the peer's latency plus the simulator's own time,
    // which the peer does not have to pay. For example 12 ms against a peer of 6 ms and a
    // simulator of 3 ms gives 12 / (9 + 3) = 1.00, just met.
    auto ratio = [](double mine, double theirs, double server) { return mine / (1.5 * theirs + server); };
    printf("ratio to the target (ours / (1.5 x peer + simulator)), median: agent %.2f, gpg %.2f (<= 1 meets it)\n",
           ratio(ourLoop.median, peerLoop.median, simTime.median), ratio(ourGpg.median, peerGpg.median, simTime.median));
    printf("ratio ours / peer, median: agent %.2f, gpg %.2f\n", ourLoop.median / peerLoop.median,
           ourGpg.median / peerGpg.median);

    // The local check of each server signature: its CPU time in-process,
    // and a whole signature through the agent for the same key types, with
    // a daemon of an earlier build (SCD_SIGN_BENCH_BASELINE, one without the
    // check) beside ours when given, in alternating rounds.
    const char *baseline = getenv("SCD_SIGN_BENCH_BASELINE");
    // Stays empty when the variable is unset or empty, and the code below takes that to mean there
    // is no baseline.
    std::string before;
    if (baseline && *baseline) {
        before = MakeHome("b", std::string("scdaemon-program ") + baseline + "\n");
        homes.push_back(before);
        // The agent is launched explicitly because no gpg command runs in this home and
        // AgentSession only connects. No key is imported either: the signing commands go straight
        // to the daemon.
        Must({"gpgconf", "--homedir", before, "--launch", "gpg-agent"}, "baseline agent");
    }
    DadAraHandle *handle = nullptr;
    char *failure = nullptr;
    // The error text may be null even on failure, so it is checked before it is added to the
    // message.
    if (!DadAraInitialize(&handle, 0, "scd", nullptr, &failure))
        Fail(std::string("library start: ") + (failure ? failure : ""));
    std::vector<CheckCase> cases = MakeCheckCases();
    printf("local check of the server's signature, median CPU time per signature (in-process):\n");
    for (CheckCase &c : cases)
        printf("  %-8s %8.1f us\n", c.name.c_str(), CheckMicroseconds(handle, c));
    printf("a whole signature through the agent (SETDATA+PKSIGN), median / p95 ms%s:\n",
           before.empty() ? "" : ", this build beside the baseline");
    // The key ids are those of the simulator's scenario, where each belongs to a key of the type
    // named beside it.
    const std::pair<const char *, const char *> cards[] = {
        {"RSA-2048", "env-bench"}, {"P-256", "env-p256"}, {"Ed25519", "env-ed"}};
    for (const auto &[name, keyId] : cards) {
        // The grip depends on the key and not on the daemon, so the one shown by our daemon also
        // selects the key in the baseline daemon.
        const std::string grip = GripOfCard(ours, keyId);
        AgentSession mine(ours);
        std::unique_ptr<AgentSession> theirs = before.empty() ? nullptr : std::make_unique<AgentSession>(before);
        std::vector<double> warm, now, then;
        Sign(mine, grip, 3, warm);
        if (theirs)
            Sign(*theirs, grip, 3, warm);
        // Short turns of five let slow changes in machine load fall on both daemons alike. A count
        // of 60 gives 12 rounds and 60 signatures for each; a remainder is dropped, so 63 gives 60
        // as well.
        for (int round = 0; round < count / 5; ++round) {
            Sign(mine, grip, 5, now);
            if (theirs)
                Sign(*theirs, grip, 5, then);
        }
        Stats a = Summarise(now);
        if (!theirs) {
            printf("  %-8s %7.2f / %7.2f\n", name, a.median, a.p95);
            continue;
        }
        Stats b = Summarise(then);
        // A positive difference means this build is slower: medians of 10.5 and 10.0 ms print
        // +0.50 ms and +5.0%.
        printf("  %-8s %7.2f / %7.2f  baseline %7.2f / %7.2f  difference of the medians %+.2f ms (%+.1f%%)\n",
               name, a.median, a.p95, b.median, b.p95, a.median - b.median,
               100.0 * (a.median - b.median) / b.median);
    }
    // The agent sessions were closed at the end of each pass above, so only the library handle is
    // left to release before the agents, the simulator and the directory go.
    DadAraShutdown(handle);
    Cleanup();
    return 0;
}
