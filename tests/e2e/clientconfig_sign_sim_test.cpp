// sign, verify, jwtsign and jwtverify against the simulator over TLS, every
// signature and token checked by an independent peer: openssl (dgst -verify,
// pkeyutl -verify -rawin) for the file signatures, python3-jwt and
// python3-cryptography for the tokens; signatures and tokens those peers
// made are accepted, tampered ones refused. Also what the server's requests
// carry, the files' size limits, existing and failing output files, the
// server's "try later", and the post-quantum keys.
#include "clientconfig_run.h"
#include "configenv.h"
#include "pq_vectors.h"
#include "program.h"
#include "sim_client.h"
#include "sim_fixture.h"
#include "testjson.h"
#include "testkeys.h"
#include "testutil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace clientconfig_sign_sim_test {

ORVALT_ISOLATE_CONFIG("pkcs11", "scd");

using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

using testutil::Json;
using testutil::ProgramOptions;
using testutil::ProgramResult;
using testutil::ReadFile;
using testutil::RunPeer;
using testutil::SimOptions;
using testutil::SimServer;
using testutil::TempDir;
using testutil::WriteFile;

using testutil::kClientConfig;

std::string Sha256(const std::string &path)
{
    return RunPeer({"openssl", "dgst", "-sha256", "-binary", path}).out;
}

std::string Base64(const std::string &bytes)
{
    return RunPeer({"openssl", "base64", "-A"}, bytes).out;
}

std::string Base64Url(const std::string &bytes)
{
    std::string text = Base64(bytes);
    for (char &c : text)
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    return text;
}

// One character of the token's signature part changed (well inside it, so
// that it carries signature bits).
std::string Tampered(std::string token)
{
    char &c = token[token.size() - 10];
    c = c == 'A' ? 'B' : 'A';
    return token;
}

// The python3 peer: "check" decodes each of our tokens with python3-jwt (or,
// for the server's EdDSA form, checks Ed25519 over the SHA-256 of the
// signing input with python3-cryptography) and prints the payload; "make"
// signs tokens with python3-jwt. Tasks are a JSON list on standard input.
const char *kPythonPeer = R"PY(
import base64, hashlib, json, sys
import jwt
from cryptography.hazmat.primitives.serialization import load_pem_public_key
out = []
for t in json.load(sys.stdin):
    if sys.argv[1] == "make":
        out.append(jwt.encode(t["payload"], open(t["key"]).read(), algorithm=t["alg"]))
    elif t["alg"] == "EdDSA-SHA256":
        h, p, s = open(t["token"]).read().split(".")
        sig = base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))
        load_pem_public_key(open(t["pub"], "rb").read()).verify(sig, hashlib.sha256(f"{h}.{p}".encode()).digest())
        out.append(json.loads(base64.urlsafe_b64decode(p + "=" * (-len(p) % 4))))
    else:
        out.append(jwt.decode(open(t["token"]).read(), open(t["pub"]).read(), algorithms=[t["alg"]]))
print(json.dumps(out, sort_keys=True))
)PY";

std::vector<Json> Python(const std::string &mode, const std::string &tasks)
{
    ProgramResult r = RunPeer({"/usr/bin/python3", "-c", kPythonPeer, mode}, tasks);
    if (r.status != 0)
        ADD_FAILURE() << "python3 " << mode << ": " << r.err;
    return r.status == 0 ? Json::Parse(r.out).array() : std::vector<Json>{};
}

// Keys made by openssl and the simulator that serves them (private and
// public key objects under each key's name), once for all tests.
class SignSim : public testutil::ClientConfigTest {
protected:
    static void SetUpTestSuite()
    {
        keys_ = new TempDir();
        std::string why;
        ASSERT_TRUE(testutil::MakeTestKeys(keys_->path(), why)) << why;
        std::string keySection, objects;
        for (const std::string &name : testutil::TestKeyNames()) {
            keySection += "\"" + name + "\": {\"file\": \"" + keys_->file(name + ".key") + "\"}, ";
            objects += R"({"class": "private", "key": ")" + name + R"(", "Label": ")" + name + R"("},
                          {"class": "public", "key": ")" + name + R"(", "Label": ")" + name + R"("}, )";
            ASSERT_EQ(RunPeer({"openssl", "pkey", "-in", keys_->file(name + ".key"), "-pubout", "-out",
                             keys_->file(name + ".pub")})
                          .status,
                      0);
        }
        SimOptions o;
        o.scenario = R"({"tokens": [{"user": "alice", "access_token": "AT-ALICE"}],
            "keys": {)" + keySection + R"("ml": {"generate": "ML-DSA-44"}},
            "objects": {"alice": [)" + objects +
                     R"({"class": "private", "key": "ml", "Label": "ml"},
              {"class": "public", "key": "ml", "Label": "ml"},
              {"class": "public", "key": "p256", "KeyId": "pubonly", "Label": "Public Only"}
            ]}})";
        sim_ = new SimServer(o);
    }
    static void TearDownTestSuite()
    {
        delete sim_;
        sim_ = nullptr;
        delete keys_;
        keys_ = nullptr;
    }
    void SetUp() override { UseServer(*sim_); }

    static void UseServer(const SimServer &sim)
    {
        testutil::ConfigValues values = testutil::SignedInValues(sim, "AT-ALICE");
        testutil::SetUserValues("pkcs11", values);
        testutil::SetUserValues("scd", values);
    }

    std::string File(const std::string &name) const { return out_.file(name); }
    static std::string Key(const std::string &name) { return keys_->file(name + ".key"); }
    static std::string Pub(const std::string &name) { return keys_->file(name + ".pub"); }

    // The body of the newest request to a path of the signing server.
    static Json LastBody(const SimServer &sim, const std::string &path)
    {
        std::vector<testutil::SimRequest> requests = testutil::RequestsTo(sim, "/dezeve/" + path);
        if (requests.empty())
            throw std::runtime_error("no request to " + path);
        return Json::Parse(requests.back().body);
    }

    static TempDir *keys_;
    static SimServer *sim_;
    TempDir out_;
};

TempDir *SignSim::keys_ = nullptr;
SimServer *SignSim::sim_ = nullptr;

// ---------------------------------------------------------------------------
// sign and verify.

TEST_F(SignSim, SignaturesCheckedByOpenssl)
{
    struct Case {
        std::string key;
        std::string content;
        double mechanism, clientMechanism;
        size_t dataLength;  // what the server is asked to sign
    };
    std::string big(300000, 'x');
    const Case cases[] = {
        {"rsa", "release build\n", 0x1, 0x40, 51},
        {"p256", big, 0x1041, 0x1044, 32},
        {"p384", "", 0x1041, 0x1044, 32},  // the SHA-256 of no bytes
        {"p521", "p521", 0x1041, 0x1044, 32},
        {"ed25519", "ed25519", 0x1057, 0x1057, 32},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        const std::string file = File(c.key + ".txt"), sig = File(c.key + ".sig");
        WriteFile(file, c.content);
        ProgramResult r = Run({"sign", "--filename", file, "--output", sig, "--label", c.key});
        ASSERT_EQ(r.status, 0) << Describe();
        EXPECT_EQ(r.out, "SUCCESS: Signed file '" + file + "', signature written to '" + sig + "'.\n");
        const Json body = LastBody(*sim_, "api/sign");
        EXPECT_EQ(body["Mechanism"].number(), c.mechanism);
        // The client mechanism is sent only when it differs.
        if (c.clientMechanism != c.mechanism) {
            EXPECT_EQ(body["ClientMechanism"].number(), c.clientMechanism);
        } else {
            EXPECT_FALSE(body.has("ClientMechanism"));
        }
        const std::string data = RunPeer({"openssl", "base64", "-d", "-A"}, body["Data"].str()).out;
        ASSERT_EQ(data.size(), c.dataLength);
        EXPECT_EQ(data.substr(data.size() - 32), Sha256(file));

        // The peer's verdict: RSA and ECDSA (DER) over the file, Ed25519
        // over the hash as message.
        ProgramResult v;
        if (c.key == "ed25519") {
            WriteFile(File("hash.bin"), Sha256(file));
            v = RunPeer({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", Pub(c.key), "-rawin", "-in",
                       File("hash.bin"), "-sigfile", sig});
        } else {
            v = RunPeer({"openssl", "dgst", "-sha256", "-verify", Pub(c.key), "-signature", sig, file});
        }
        EXPECT_EQ(v.status, 0) << v.out << v.err;
        EXPECT_THAT(v.out, AnyOf(HasSubstr("Verified"), HasSubstr("Signature Verified Successfully")));
        if (c.key == "p256") {
            EXPECT_LE(ReadFile(sig).size(), 72u);
        }

        // Our own verify takes it back, and refuses it for another file.
        r = Run({"verify", "--filename", file, "--input", sig, "--label", c.key});
        EXPECT_EQ(r.status, 0) << Describe();
        EXPECT_EQ(r.out, "SUCCESS: Signature is valid.\n");
        WriteFile(File("other.txt"), c.content + "!");
        r = Run({"verify", "--filename", File("other.txt"), "--input", sig, "--label", c.key});
        EXPECT_EQ(r.status, 255) << Describe();
        EXPECT_EQ(r.out, "ERROR: Invalid signature.\n");
    }
    // With -v the hash is shown in upper-case hex.
    const std::string file = File("rsa.txt");
    ProgramResult r = Run({"verify", "--filename", file, "--input", File("rsa.sig"), "--label", "RSA", "-v"});
    EXPECT_EQ(r.status, 0) << Describe();
    std::string hex = testutil::Hex(Sha256(file));
    for (char &ch : hex)
        ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    EXPECT_THAT(r.out, HasSubstr("File hash is " + hex + "\n"));
}

TEST_F(SignSim, VerifyTakesOpensslSignatures)
{
    const std::string file = File("data.bin");
    WriteFile(file, std::string("openssl signs this\0file", 23));
    WriteFile(File("hash.bin"), Sha256(file));
    // Raw r||s from the DER that openssl writes, by python3-cryptography.
    const char *toRaw = "import sys; from cryptography.hazmat.primitives.asymmetric import utils; "
                        "w = int(sys.argv[1]); r, s = utils.decode_dss_signature(sys.stdin.buffer.read()); "
                        "sys.stdout.buffer.write(r.to_bytes(w, 'big') + s.to_bytes(w, 'big'))";
    struct Case {
        std::string key;
        int width;  // ECDSA: bytes of r and of s
    };
    const Case cases[] = {{"rsa", 0}, {"p256", 32}, {"p384", 48}, {"p521", 66}, {"ed25519", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        const std::string sig = File(c.key + ".sig");
        ProgramResult s =
            c.key == "ed25519"
                ? RunPeer({"openssl", "pkeyutl", "-sign", "-inkey", Key(c.key), "-rawin", "-in", File("hash.bin"),
                         "-out", sig})
                : RunPeer({"openssl", "dgst", "-sha256", "-sign", Key(c.key), "-out", sig, file});
        ASSERT_EQ(s.status, 0) << s.err;
        const std::string good = ReadFile(sig);
        std::vector<std::pair<std::string, std::string>> forms = {{"as openssl wrote it", good}};
        if (c.width) {
            ProgramResult raw = RunPeer({"/usr/bin/python3", "-c", toRaw, std::to_string(c.width)}, good);
            ASSERT_EQ(raw.status, 0) << raw.err;
            ASSERT_EQ(raw.out.size(), 2u * c.width);
            forms.push_back({"raw", raw.out});
        }
        for (const auto &[form, bytes] : forms) {
            SCOPED_TRACE(form);
            WriteFile(sig, bytes);
            ProgramResult r = Run({"verify", "--filename", file, "--input", sig, "--label", c.key});
            EXPECT_EQ(r.status, 0) << Describe();
            EXPECT_EQ(r.out, "SUCCESS: Signature is valid.\n");
            // One flipped bit, one byte short, one byte of junk behind.
            std::string flipped = bytes;
            flipped[flipped.size() / 2] ^= 0x10;
            for (const std::string &bad : {flipped, bytes.substr(0, bytes.size() - 1), bytes + "\n"}) {
                WriteFile(sig, bad);
                r = Run({"verify", "--filename", file, "--input", sig, "--label", c.key});
                EXPECT_EQ(r.status, 255) << Describe();
                EXPECT_EQ(r.out, "ERROR: Invalid signature.\n");
            }
        }
    }
}

TEST_F(SignSim, SignatureFilesThatCannotBeOne)
{
    const std::string file = File("data.txt");
    WriteFile(file, "data");
    struct Case {
        std::string content;
        std::string out;
    };
    // The largest signature there is (49,856 bytes) is read; beyond 64 KiB
    // nothing is.
    const Case cases[] = {
        {std::string(49856, 'S'), "ERROR: Invalid signature.\n"},
        {std::string(65536, 'S'), "ERROR: Invalid signature.\n"},
        {std::string(65537, 'S'), "ERROR: Signature file '" + File("sig") + "' exceeds maximum allowed size 65536.\n"},
        {"", "ERROR: The signature file '" + File("sig") + "' is empty.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content.size());
        WriteFile(File("sig"), c.content);
        ProgramResult r = Run({"verify", "--filename", file, "--input", File("sig"), "--label", "p256"});
        EXPECT_EQ(r.status, 255) << Describe();
        EXPECT_EQ(r.out, c.out);
    }
}

// Only regular files are read: a FIFO (which would hold the command until
// something writes to it) or a device is refused at once.
TEST_F(SignSim, FilesThatAreNotRegularAreRefused)
{
    const std::string file = File("data.txt"), sig = File("data.sig"), fifo = File("fifo");
    WriteFile(file, "data");
    ASSERT_EQ(Run({"sign", "--filename", file, "--output", sig, "--label", "p256"}).status, 0) << Describe();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string verifyRequired =
        "ERROR: A label, a signed file and a signature file are all required\nverify\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;  // how the output begins
    };
    const Case cases[] = {
        {{"sign", "--filename", fifo, "--output", File("x.sig"), "--label", "p256"},
         "ERROR: Could not access file: " + fifo +
             ": it is a FIFO.\nERROR: A label, a file to sign and an output file are all required\nsign\n"},
        {{"verify", "--filename", fifo, "--input", sig, "--label", "p256"},
         "ERROR: Could not access file: " + fifo + ": it is a FIFO.\n" + verifyRequired},
        {{"verify", "--filename", file, "--input", fifo, "--label", "p256"},
         "ERROR: Could not access file: " + fifo + ": it is a FIFO.\n" + verifyRequired},
        {{"verify", "--filename", file, "--input", "/dev/zero", "--label", "p256"},
         "ERROR: Could not access file: /dev/zero: it is a character device.\n" + verifyRequired},
        {{"jwtsign", "--header", fifo, "--payload", file, "--output", File("t.jwt"), "--label", "p256"},
         "ERROR: Cannot find or open file '" + fifo + "'.\n"},
        {{"jwtsign", "--header", file, "--payload", fifo, "--output", File("t.jwt"), "--label", "p256"},
         "ERROR: Cannot find or open file '" + fifo + "'.\n"},
        {{"jwtverify", "--filename", fifo, "--label", "p256"}, "ERROR: Cannot find or open file '" + fifo + "'.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.out);
        ProgramResult r = Run(c.args);
        EXPECT_EQ(r.status, 255) << Describe();
        EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
    }
    EXPECT_THAT(testutil::DirectoryEntries(out_.path()), ::testing::Not(::testing::Contains("x.sig")));
    EXPECT_THAT(testutil::DirectoryEntries(out_.path()), ::testing::Not(::testing::Contains("t.jwt")));
}

TEST_F(SignSim, ChoosingFilesAndKeys)
{
    const std::string file = File("data.txt"), sig = File("data.sig");
    WriteFile(file, "data");
    WriteFile(sig, "old", 0640);
    // All three given and an existing signature file: replaced with a
    // warning, keeping its mode.
    ProgramResult r = Run({"sign", "--filename", file, "--output", sig, "--label", "P256"});
    ASSERT_EQ(r.status, 0) << Describe();
    EXPECT_EQ(r.out, "WARNING: The output file '" + sig + "' already exists, and will be overwritten.\n"
                     "SUCCESS: Signed file '" + file + "', signature written to '" + sig + "'.\n");
    struct stat st;
    ASSERT_EQ(stat(sig.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    const std::string signature = ReadFile(sig);
    EXPECT_EQ(RunPeer({"openssl", "dgst", "-sha256", "-verify", Pub("p256"), "-signature", sig, file}).status, 0);

    // In prompt mode on a console: the question, and "n" keeps the file.
    r = Run({"sign", "--filename", file, "--output", sig}, file + "\n" + sig + "\np256\nn\nn\n", true);
    EXPECT_EQ(r.status, 255) << Describe();
    EXPECT_THAT(r.out, HasSubstr("WARNING: The output file '" + sig + "' already exists.\n"
                                 "Overwrite the signature file? (y/N) N\n"
                                 "ERROR: A label, a file to sign and an output file are all required\n"
                                 "Retry? (y/N) N\n"));
    EXPECT_EQ(ReadFile(sig), signature);
    // With force the file is replaced without the question.
    r = Run({"sign", "--filename", file, "--output", sig, "--force"}, file + "\n" + sig + "\np384\n", true);
    EXPECT_EQ(r.status, 0) << Describe();
    EXPECT_THAT(r.out, HasSubstr("WARNING: The output file '" + sig + "' already exists, and will be overwritten.\n"));
    EXPECT_EQ(RunPeer({"openssl", "dgst", "-sha256", "-verify", Pub("p384"), "-signature", sig, file}).status, 0);
    // A missing label from a pipe.
    r = Run({"verify", "--filename", file, "--input", sig}, "P384\n");
    EXPECT_EQ(r.status, 0) << Describe();
    EXPECT_EQ(r.out, "Signing key label:       \nSUCCESS: Signature is valid.\n");

    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const std::string required = "ERROR: A label, a file to sign and an output file are all required\nsign\n";
    const Case cases[] = {
        // sign looks among private keys that may sign, verify among public keys.
        {{"sign", "--filename", file, "--output", File("x.sig"), "--label", "Public Only"},
         "ERROR: No signing key labelled 'Public Only' was found.\n" + required},
        {{"sign", "--filename", File("missing"), "--output", File("x.sig"), "--label", "rsa"},
         "ERROR: Could not access file: " + File("missing") + ".\n" + required},
        {{"sign", "--filename", out_.path(), "--output", File("x.sig"), "--label", "rsa"},
         "ERROR: Could not access file: " + out_.path() + ": it is a directory.\n" + required},
        {{"verify", "--filename", file, "--input", File("missing"), "--label", "rsa"},
         "ERROR: Could not access file: " + File("missing") +
             ".\nERROR: A label, a signed file and a signature file are all required\nverify\n"},
        {{"sign", "--filename", file, "--output", File("no/x.sig"), "--label", "rsa"},
         "ERROR: Could not open or create file '" + File("no/x.sig") + "'. [2]\n"},
        {{"sign", "--filename", file, "--output", "/dev/full", "--label", "rsa"},
         "WARNING: The output file '/dev/full' already exists, and will be overwritten.\n"
         "ERROR: Failed to write signature to output. [28]\n"},
        // Ed448 keys are not signed with by this server; not checked here.
        {{"sign", "--filename", file, "--output", File("x.sig"), "--label", "ed448"},
         "ERROR: Failed to sign. [REST call api/sign error; Mechanism 0x1057 is not supported for this key].\n"},
        {{"verify", "--filename", file, "--input", sig, "--label", "ed448"},
         "ERROR: Failed to verify. [Ed448 is not supported]\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        r = Run(c.args);
        EXPECT_EQ(r.status, 255) << Describe();
        if (testutil::Contains(c.out, "Ed448")) {
            EXPECT_EQ(r.out.rfind("ERROR: Failed to verify. [", 0), 0u) << r.out;
        } else {
            EXPECT_TRUE(r.out.rfind(c.out, 0) == 0) << r.out;
        }
    }
    // Nothing but the signature file was ever left in the directory.
    EXPECT_THAT(testutil::DirectoryEntries(out_.path()), UnorderedElementsAre("data.txt", "data.sig"));
}

// An output that is one of the command's inputs, by any name, is refused
// before the server is asked anything, and the input stays as it was.
TEST_F(SignSim, OutputThatIsAnInputIsRefused)
{
    const std::string file = File("data.txt"), header = File("h.json"), payload = File("p.json");
    WriteFile(file, "keep me");
    WriteFile(header, R"({"alg":"ES256"})");
    WriteFile(payload, R"({"sub":"alice"})");
    ASSERT_EQ(symlink(file.c_str(), File("soft.sig").c_str()), 0);
    ASSERT_EQ(link(file.c_str(), File("hard.sig").c_str()), 0);
    ASSERT_EQ(symlink(payload.c_str(), File("p.link").c_str()), 0);
    ASSERT_EQ(mkdir(File("sub").c_str(), 0700), 0);
    auto sign = [&](const std::string &output) {
        return std::vector<std::string>{"sign", "--filename", file, "--output", output, "--label", "p256"};
    };
    auto jwtsign = [&](const std::string &output) {
        return std::vector<std::string>{"jwtsign", "--header", header, "--payload", payload,
                                        "--output", output,  "--label",   "p256"};
    };
    struct Case {
        std::vector<std::string> args;
        std::string input;  // the input it is
    };
    const Case cases[] = {
        {sign(file), file},
        {sign(File("soft.sig")), file},
        {sign(File("hard.sig")), file},
        {sign(File("sub/../data.txt")), file},
        {jwtsign(header), header},
        {jwtsign(File("p.link")), payload},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[c.args.size() - 3]);
        const size_t requests = sim_->Requests().size();
        ProgramResult r = Run(c.args);
        EXPECT_EQ(r.status, 255) << Describe();
        EXPECT_EQ(r.out, "ERROR: The output file '" + c.args[c.args.size() - 3] + "' is the same file as the input '" +
                             c.input + "'; choose another output file.\n");
        EXPECT_EQ(sim_->Requests().size(), requests);
    }
    EXPECT_EQ(ReadFile(file), "keep me");
    EXPECT_EQ(ReadFile(header), R"({"alg":"ES256"})");
    EXPECT_EQ(ReadFile(payload), R"({"sub":"alice"})");

    // In prompt mode the choice may be made again.
    ProgramResult r = Run({"sign", "--filename", file, "--output", file}, file + "\n" + file + "\nn\n", true);
    EXPECT_EQ(r.status, 255) << Describe();
    EXPECT_TRUE(testutil::Contains(r.out, "ERROR: The output file '" + file + "' is the same file as the input '" + file +
                               "'; choose another output file.\nRetry? (y/N) N\n"))
        << r.out;
    r = Run({"sign", "--filename", file, "--output", file}, file + "\n" + file + "\ny\n" + file + "\n" +
                                                                File("data.sig") + "\np256\n",
            true);
    EXPECT_EQ(r.status, 0) << Describe();
    EXPECT_EQ(ReadFile(file), "keep me");
    EXPECT_EQ(
        RunPeer({"openssl", "dgst", "-sha256", "-verify", Pub("p256"), "-signature", File("data.sig"), file}).status,
        0);
}

// A signature or token to standard output ("-", /dev/stdout, /dev/fd/1, or
// the file standard output goes to): the output holds exactly its bytes,
// checked by openssl and python3-jwt, and every message goes to standard
// error.
TEST_F(SignSim, StandardOutputCarriesTheDataAlone)
{
    const std::string file = File("data.txt");
    WriteFile(file, "to standard output\n");
    for (const char *output : {"-", "/dev/stdout", "/dev/fd/1"}) {
        SCOPED_TRACE(output);
        ProgramResult r = Run({"sign", "--filename", file, "--output", output, "--label", "p256", "-v"});
        ASSERT_EQ(r.status, 0) << Describe();
        WriteFile(File("sig"), r.out);
        EXPECT_EQ(
            RunPeer({"openssl", "dgst", "-sha256", "-verify", Pub("p256"), "-signature", File("sig"), file}).status, 0)
            << Describe();
        EXPECT_THAT(r.err, HasSubstr("INFO: File hash is ")) << Describe();
        EXPECT_THAT(r.err, HasSubstr("SUCCESS: Signed file '" + file + "', signature written to '" + output + "'.\n"));
        EXPECT_THAT(r.err, Not(HasSubstr("already exists")));
    }
    // Standard output redirected to a file, named as the output: written
    // there directly (not replaced by another file), messages beside it.
    const std::string sig = File("redirected.sig");
    WriteFile(sig, "");
    ProgramOptions o = testutil::PlainOptions();
    o.stdout_path = sig;
    ProgramResult r = RunWith({"sign", "--filename", file, "--output", sig, "--label", "rsa"}, o);
    ASSERT_EQ(r.status, 0) << Describe();
    EXPECT_EQ(r.err, "SUCCESS: Signed file '" + file + "', signature written to '" + sig + "'.\n");
    EXPECT_EQ(RunPeer({"openssl", "dgst", "-sha256", "-verify", Pub("rsa"), "-signature", sig, file}).status, 0);
    EXPECT_EQ(ReadFile(sig).size(), 256u);

    // A token, checked by python3-jwt.
    WriteFile(File("h.json"), R"({"alg": "ES256", "typ": "JWT"})");
    WriteFile(File("p.json"), R"({"sub": "alice"})");
    r = Run({"jwtsign", "--header", File("h.json"), "--payload", File("p.json"), "--output", "-", "--label", "p256"});
    ASSERT_EQ(r.status, 0) << Describe();
    EXPECT_EQ(r.err, "SUCCESS: Signed token written to '-'.\n");
    WriteFile(File("t.jwt"), r.out);
    const std::vector<Json> decoded = Python(
        "check", "[{\"token\": \"" + File("t.jwt") + "\", \"pub\": \"" + Pub("p256") + "\", \"alg\": \"ES256\"}]");
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0]["sub"].str(), "alice");
}

// Outputs never replace a file every command of the run reads: the
// configuration file (also through a link), the trust store, the open trace
// log. Refused before the server is asked anything; the file stays as it
// was.
TEST_F(SignSim, OutputsNeverReplaceTheFilesOfTheRun)
{
    const std::string file = File("data.txt");
    WriteFile(file, "data");
    WriteFile(File("h.json"), R"({"alg": "ES256"})");
    WriteFile(File("p.json"), R"({"sub": "alice"})");
    const char *configEnv = getenv("PKCS11USERCONFIG");
    ASSERT_NE(configEnv, nullptr);
    const std::string config = configEnv;
    ASSERT_EQ(symlink(config.c_str(), File("config.link").c_str()), 0);
    struct Case {
        std::string output;
        std::string file;  // the file it is
    };
    const Case cases[] = {
        {config, config},
        {File("config.link"), config},
        {sim_->ca_path(), sim_->ca_path()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.output);
        const std::string before = ReadFile(c.file);
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"sign", "--filename", file, "--output", c.output, "--label", "p256"},
              std::vector<std::string>{"jwtsign", "--header", File("h.json"), "--payload", File("p.json"), "--output",
                                       c.output, "--label", "p256"}}) {
            const size_t requests = sim_->Requests().size();
            ProgramResult r = Run(args);
            EXPECT_EQ(r.status, 255) << Describe();
            EXPECT_EQ(r.out, "ERROR: The output file '" + c.output + "' is the same file as the input '" + c.file +
                                 "'; choose another output file.\n");
            EXPECT_EQ(sim_->Requests().size(), requests);
            EXPECT_EQ(ReadFile(c.file), before);
        }
    }
    // The trace log is named after the process: a shell that becomes the
    // utility names it by its own number.
    const std::string trace = File("trace-");
    ProgramOptions o = testutil::PlainOptions("", false, {"DADARATRACEFILE=" + trace});
    ProgramResult r = testutil::RunProgram(
        {"/bin/sh", "-c", "exec \"$0\" --p11 sign --filename \"$1\" --output \"$2$$.log\" --label p256", kClientConfig,
         file, trace},
        o);
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    const size_t at = r.out.find(trace), end = r.out.find(".log'");
    ASSERT_TRUE(at != std::string::npos && end != std::string::npos && end > at) << r.out;
    const std::string log = r.out.substr(at, end + 4 - at);
    EXPECT_EQ(r.out, "ERROR: The output file '" + log + "' is the same file as the input '" + log +
                         "'; choose another output file.\n");
    EXPECT_TRUE(testutil::Exists(log)) << log;
}

// sign and verify under the GnuPG driver too (its own instance); the JWT
// commands are the PKCS#11 driver's alone.
TEST_F(SignSim, UnderTheGpgDriver)
{
    const std::string file = File("data.txt"), sig = File("data.sig");
    WriteFile(file, "gpg");
    ProgramOptions o;
    o.env = {"NO_COLOR", "NO_ANSI", "LRX_CONFIG_FORCE_INTERACTIVE"};
    ProgramResult r =
        testutil::RunProgram({kClientConfig, "--gpg", "sign", "-fi", file, "-ou", sig, "-lab", "p521"}, o);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(RunPeer({"openssl", "dgst", "-sha256", "-verify", Pub("p521"), "-signature", sig, file}).status, 0);
    r = testutil::RunProgram({kClientConfig, "--gpg", "verify", "-fi", file, "-in", sig, "-lab", "p521"}, o);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "SUCCESS: Signature is valid.\n");
    r = testutil::RunProgram({kClientConfig, "--gpg", "jwtverify", "-fi", file, "-lab", "p521"}, o);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "ERROR: Unrecognized option 'jwtverify'\n");
}

// ---------------------------------------------------------------------------
// Post-quantum keys: the request the server gets, a signature stored as it
// came, and what verify and jwtverify make of them.

TEST_F(SignSim, PostQuantumKeys)
{
    const std::string file = File("data.txt"), sig = File("data.sig");
    WriteFile(file, "data");
    // The simulator signs only its fixture's message: the request is what
    // counts, and the refusal comes back in visible form.
    ProgramResult r = Run({"sign", "--filename", file, "--output", sig, "--label", "ml"});
    EXPECT_EQ(r.status, 255) << Describe();
    EXPECT_EQ(r.out, "ERROR: Failed to sign. [REST call api/sign error; This server signs only the fixture "
                     "message with a post-quantum key].\n");
    const Json body = LastBody(*sim_, "api/sign");
    EXPECT_EQ(body["Mechanism"].number(), double(0x80000002));
    EXPECT_EQ(body["ClientMechanism"].number(), double(0x40));
    EXPECT_EQ(RunPeer({"openssl", "base64", "-d", "-A"}, body["Data"].str()).out, Sha256(file));
    EXPECT_THAT(testutil::DirectoryEntries(out_.path()), Not(Contains("data.sig")));

    // A server that answers: the bytes are stored as they came.
    const testutil::PqVector &v = testutil::FindPqVector(testutil::PqVerifyVectors(), "ML-DSA-44");
    const std::string fixture(v.signature.begin(), v.signature.end());
    SimOptions o;
    o.scenario = R"({"tokens": [{"user": "alice", "access_token": "AT-ALICE"}],
        "keys": {"ml": {"generate": "ML-DSA-44"}},
        "objects": {"alice": [{"class": "private", "key": "ml", "Label": "ml"},
                              {"class": "public", "key": "ml", "Label": "ml"}]},
        "scripts": {"/dezeve/api/sign": [{"status": 200, "json": {"Success": true, "ResultData": ")" +
                 Base64(fixture) + R"("}}]}})";
    SimServer scripted(o);
    UseServer(scripted);
    r = Run({"sign", "--filename", file, "--output", sig, "--label", "ml"});
    ASSERT_EQ(r.status, 0) << Describe();
    EXPECT_EQ(ReadFile(sig), fixture);
    // verify checks it over the file's hash, which it does not sign; the
    // post-quantum verifier reports a mismatch as its own failure.
    r = Run({"verify", "--filename", file, "--input", sig, "--label", "ml"});
    EXPECT_EQ(r.status, 255) << Describe();
    EXPECT_EQ(r.out.rfind("ERROR: Failed to verify. [", 0), 0u) << r.out;
    // jwtverify has no post-quantum form.
    WriteFile(File("token"), "eyJhbGciOiJub25lIn0.e30.AAAA");
    r = Run({"jwtverify", "--filename", File("token"), "--label", "ml"});
    EXPECT_EQ(r.status, 255) << Describe();
    EXPECT_EQ(r.out, "ERROR: Unsupported key type. [80]\n");
}

// ---------------------------------------------------------------------------
// The server asks to try later.

TEST_F(SignSim, TryLater)
{
    const std::string later =
        R"({"status": 200, "json": {"Success": false, "TryLater": true, "Error": "Key busy\r\u001b[2J"}})";
    SimOptions o;
    o.scenario = R"({"tokens": [{"user": "alice", "access_token": "AT-ALICE"}],
        "keys": {"k": {"file": ")" + Key("p256") + R"("}},
        "objects": {"alice": [{"class": "private", "key": "k", "Label": "k"}]},
        "scripts": {"/dezeve/api/sign": [)" + later + "," + later + R"(, "pass"],
                    "/dezeve/api/signjwt": [)" + later + "," + later + R"(, "pass"]}})";
    SimServer scripted(o);
    UseServer(scripted);
    const std::string file = File("data.txt"), sig = File("data.sig");
    WriteFile(file, "data");
    // The server's text reaches the console without its control characters.
    const std::string warning = "WARNING: Key busy ?[2J\n";

    // Without a console the question has no answer: no retry.
    ProgramResult r = Run({"sign", "--filename", file, "--output", sig, "--label", "k"});
    EXPECT_EQ(r.status, 255) << Describe();
    EXPECT_EQ(r.out, warning);
    EXPECT_EQ(r.out.find_first_of("\r\x1b"), std::string::npos);
    EXPECT_EQ(testutil::RequestsTo(scripted, "/dezeve/api/sign").size(), 1u);
    // Enter means yes for sign: asked again, and signed.
    r = Run({"sign", "--filename", file, "--output", sig, "--label", "k"}, "\n", true);
    EXPECT_EQ(r.status, 0) << Describe();
    EXPECT_THAT(r.out, HasSubstr(warning + "Do you want to try again (Y/n) Y\n"));
    EXPECT_THAT(r.out, HasSubstr("SUCCESS: Signed file"));
    EXPECT_EQ(testutil::RequestsTo(scripted, "/dezeve/api/sign").size(), 3u);
    EXPECT_EQ(RunPeer({"openssl", "dgst", "-sha256", "-verify", Pub("p256"), "-signature", sig, file}).status, 0);

    // For jwtsign Enter means no; "y" asks again.
    WriteFile(File("h.json"), R"({"alg":"ES256"})");
    WriteFile(File("p.json"), R"({"sub":"alice"})");
    const std::vector<std::string> jwt = {"jwtsign", "--header", File("h.json"), "--payload", File("p.json"),
                                          "--output", File("t.jwt"), "--label", "k"};
    r = Run(jwt, "\n", true);
    EXPECT_EQ(r.status, 255) << Describe();
    EXPECT_THAT(r.out, HasSubstr(warning + "Do you want to try again:  (y/n) "));
    EXPECT_THAT(r.out, Not(HasSubstr("SUCCESS")));
    EXPECT_EQ(testutil::RequestsTo(scripted, "/dezeve/api/signjwt").size(), 1u);
    r = Run(jwt, "y\n", true);
    EXPECT_EQ(r.status, 0) << Describe();
    EXPECT_EQ(testutil::RequestsTo(scripted, "/dezeve/api/signjwt").size(), 3u);
    EXPECT_THAT(r.out, HasSubstr("SUCCESS: Signed token written to '" + File("t.jwt") + "'.\n"));
}

// ---------------------------------------------------------------------------
// JSON Web Tokens.

TEST_F(SignSim, TokensDecodedByPython)
{
    struct Case {
        std::string key, alg;
        int size;
    };
    const Case cases[] = {
        {"rsa", "RS256", 256},  {"rsa", "RS384", 384},  {"rsa", "RS512", 512},     {"rsa", "PS256", 256},
        {"rsa", "PS384", 384},  {"rsa", "PS512", 512},  {"p256", "ES256", 256},    {"p384", "ES384", 384},
        {"p521", "ES512", 512}, {"ed25519", "EdDSA", 256},
    };
    const std::string payload = "{\"sub\": \"alice\", \"n\": 1}\n";
    WriteFile(File("payload.json"), payload);
    std::string tasks = "[";
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.alg);
        const std::string header = File(c.alg + ".json"), token = File(c.alg + ".jwt");
        WriteFile(header, "{\"alg\": \"" + c.alg + "\", \"typ\": \"JWT\"}");
        ProgramResult r = Run({"jwtsign", "--header", header, "--payload", File("payload.json"), "--output", token,
                               "--label", c.key});
        ASSERT_EQ(r.status, 0) << Describe();
        EXPECT_EQ(r.out, "SUCCESS: Signed token written to '" + token + "'.\n");
        // The parts sent are the files' bytes as they are, a line feed
        // included.
        const Json body = LastBody(*sim_, "api/signjwt");
        EXPECT_EQ(body["Header"].str(), Base64Url(ReadFile(header)));
        EXPECT_EQ(body["Payload"].str(), Base64Url(payload));
        tasks += std::string(n++ ? "," : "") + "{\"token\": \"" + token + "\", \"pub\": \"" + Pub(c.key) +
                 "\", \"alg\": \"" + (c.alg == "EdDSA" ? "EdDSA-SHA256" : c.alg) + "\"}";

        // jwtverify takes it at its key size; a flipped character is refused.
        const std::string size = std::to_string(c.size);
        r = Run({"jwtverify", "--filename", token, "--label", c.key, "--keysize", size});
        EXPECT_EQ(r.status, 0) << Describe();
        EXPECT_EQ(r.out, "SUCCESS: Signature is valid.\n");
        WriteFile(File("bad.jwt"), Tampered(ReadFile(token)));
        r = Run({"jwtverify", "--filename", File("bad.jwt"), "--label", c.key, "--keysize", size});
        EXPECT_EQ(r.status, 255) << Describe();
        EXPECT_EQ(r.out, "ERROR: Invalid signature.\n");
    }
    const std::vector<Json> decoded = Python("check", tasks + "]");
    ASSERT_EQ(decoded.size(), std::size(cases));
    for (const Json &d : decoded) {
        EXPECT_EQ(d["sub"].str(), "alice");
        EXPECT_EQ(d["n"].number(), 1);
    }
}

TEST_F(SignSim, VerifiesPythonTokens)
{
    struct Case {
        std::string key, alg;
        int size;
    };
    const Case cases[] = {
        {"rsa", "RS256", 256}, {"rsa", "RS512", 512},   {"rsa", "PS256", 256},  {"rsa", "PS384", 384},
        {"p256", "ES256", 256}, {"p384", "ES384", 384}, {"p521", "ES512", 512}, {"ed25519", "EdDSA", 256},
    };
    std::string tasks = "[";
    for (const Case &c : cases)
        tasks += std::string(tasks.size() > 1 ? "," : "") + "{\"key\": \"" + Key(c.key) + "\", \"alg\": \"" + c.alg +
                 "\", \"payload\": {\"sub\": \"bob\"}}";
    const std::vector<Json> tokens = Python("make", tasks + "]");
    ASSERT_EQ(tokens.size(), std::size(cases));
    for (size_t i = 0; i < tokens.size(); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.alg);
        const std::string token = tokens[i].str();
        const std::string size = std::to_string(c.size);
        // A line feed behind the token, as editors leave it, changes nothing.
        WriteFile(File("t.jwt"), token + "\n");
        ProgramResult r = Run({"jwtverify", "--filename", File("t.jwt"), "--label", c.key, "--keysize", size});
        EXPECT_EQ(r.status, 0) << Describe();
        EXPECT_EQ(r.out, "SUCCESS: Signature is valid.\n");
        WriteFile(File("t.jwt"), Tampered(token));
        r = Run({"jwtverify", "--filename", File("t.jwt"), "--label", c.key, "--keysize", size});
        EXPECT_EQ(r.status, 255) << Describe();
        EXPECT_EQ(r.out, "ERROR: Invalid signature.\n");
    }
    // The key size chooses the hash: an RS512 token checked at 256 fails;
    // with -v the signing input is shown.
    WriteFile(File("t.jwt"), tokens[1].str());
    ProgramResult r = Run({"jwtverify", "--filename", File("t.jwt"), "--label", "rsa"});
    EXPECT_EQ(r.status, 255) << Describe();
    EXPECT_EQ(r.out, "ERROR: Invalid signature.\n");
    r = Run({"jwtverify", "--filename", File("t.jwt"), "--label", "rsa", "--keysize", "512", "-v"});
    EXPECT_EQ(r.status, 0) << Describe();
    const std::string token = tokens[1].str();
    EXPECT_THAT(r.out, HasSubstr("File unsigned token is " + token.substr(0, token.rfind('.')) + "\n"));
}

TEST_F(SignSim, TokenFilesAndKeys)
{
    WriteFile(File("h.json"), R"({"alg":"ES256"})");
    WriteFile(File("p.json"), R"({"sub":"alice"})");
    WriteFile(File("big.json"), std::string(20481, ' '));
    const std::string alg = R"({"alg":"ES256"})";
    WriteFile(File("max.json"), alg + std::string(20480 - alg.size(), ' '));
    WriteFile(File("empty.json"), "");
    WriteFile(File("big.jwt"), "a.b." + std::string(30717, 'A'));
    WriteFile(File("one.jwt"), "eyJhbGciOiJFUzI1NiJ9.AAAA");
    WriteFile(File("nopayload.jwt"), "eyJhbGciOiJFUzI1NiJ9..AAAA");
    WriteFile(File("nosig.jwt"), "eyJhbGciOiJFUzI1NiJ9.e30.");
    auto sign = [&](const std::string &header, const std::string &label) {
        return std::vector<std::string>{"jwtsign", "--header", File(header), "--payload", File("p.json"),
                                        "--output", File("t.jwt"), "--label", label};
    };
    auto verify = [&](const std::string &token, const std::string &label) {
        return std::vector<std::string>{"jwtverify", "--filename", File(token), "--label", label};
    };
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // Files too large are refused before the server is asked anything.
    const Case cases[] = {
        {sign("big.json", "p256"),
         "ERROR: File '" + File("big.json") + "' exceeds maximum allowed size 20480.\n"},
        {sign("empty.json", "p256"), "ERROR: Error Encoding '" + File("empty.json") + "' to Base 64.\n"},
        {sign("none.json", "p256"), "ERROR: Cannot find or open file '" + File("none.json") + "'.\n"},
        // Private keys only.
        {sign("h.json", "Public Only"), "ERROR: Key 'Public Only' does not exist.\n"},
        {verify("big.jwt", "p256"), "ERROR: File '" + File("big.jwt") +
                                        "' exceeds maximum allowed size 30720.\nERROR: Unable to parse signed "
                                        "token file.\n"},
        {verify("one.jwt", "p256"), "ERROR: Unable to decode signature from base64URL.\n"},
        {verify("nopayload.jwt", "p256"), "ERROR: Unable to decode signature from base64URL.\n"},
        {verify("nosig.jwt", "p256"), "ERROR: Unable to decode signature from base64URL.\n"},
        {verify("none.jwt", "p256"), "ERROR: Cannot find or open file '" + File("none.jwt") + "'.\n"},
        {verify("one.jwt", "nothing"), "ERROR: Key 'nothing' does not exist.\n"},
        {{"jwtsign", "--header", File("h.json"), "--payload", File("p.json"), "--label", "p256"},
         "File to store token: \nERROR: --output required.\n"},
        {{"jwtverify", "--filename", File("one.jwt")}, "Signing key label: \nERROR: --label required.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[2]);
        const size_t requests = sim_->Requests().size();
        ProgramResult r = Run(c.args);
        EXPECT_EQ(r.status, 255) << Describe();
        EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
        if (testutil::Contains(c.out, "exceeds")) {
            EXPECT_EQ(sim_->Requests().size(), requests);
        }
    }
    EXPECT_THAT(testutil::DirectoryEntries(out_.path()), Not(Contains("t.jwt")));
    // A header file of exactly the limit is taken.
    ProgramResult r = Run(sign("max.json", "p256"));
    EXPECT_EQ(r.status, 0) << Describe();
    // Missing items come from a pipe.
    r = Run({"jwtsign", "--output", File("t2.jwt")}, "P256\n" + File("h.json") + "\n" + File("p.json") + "\n");
    EXPECT_EQ(r.status, 0) << Describe();
    EXPECT_EQ(r.out, "Signing key label:\nJSON File with Token Header:\nJSON File with Token Payload: \n"
                     "SUCCESS: Signed token written to '" + File("t2.jwt") + "'.\n");
    r = Run({"jwtverify"}, "p256\n" + File("t2.jwt") + "\n");
    EXPECT_EQ(r.status, 0) << Describe();
    EXPECT_EQ(r.out, "Signing key label: \nFile to verify: \nSUCCESS: Signature is valid.\n");
    // A key list the server refuses: its reasons, each on its own line.
    testutil::SetUserValues("pkcs11", {{"Access Token", "AT-NOBODY"}});
    r = Run({"jwtverify", "--filename", File("t2.jwt"), "--label", "p256"});
    EXPECT_EQ(r.status, 255) << Describe();
    EXPECT_EQ(r.out.rfind("ERROR: Failed to retrieve key list.\n   ", 0), 0u) << r.out;
    EXPECT_THAT(r.out, HasSubstr("Access token not recognised"));
}

}  // namespace clientconfig_sign_sim_test
