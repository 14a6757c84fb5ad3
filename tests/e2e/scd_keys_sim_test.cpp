// The daemon's key commands over its console against the simulator: what
// PKSIGN and PKAUTH hand the server for each key type (every signature is
// checked by python3-cryptography with the simulator's public key), local
// verification, decryption with its length fix-ups, key upload with its
// inquiry, and EXPORT's status lines. The simulator's request log shows what
// reached the server.
#include "configenv.h"
#include "csexp.h"
#include "gcrypt_check.h"
#include "program.h"
#include "scd_scenario.h"
#include "sim_client.h"
#include "sim_fixture.h"
#include "testutil.h"

#include <poll.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace scd_keys_sim_test {

ORVALT_ISOLATE_CONFIG("scd");

using ::testing::HasSubstr;
using ::testing::Not;

using testutil::CardObject;
using testutil::GcryCardSerial;
using testutil::ProgramResult;
using testutil::SimServer;

using testutil::JoinLines;
using testutil::kScdDaemon;
using testutil::ScdDataOf;
using testutil::ScdReplies;
using testutil::Upper;
const std::string kGreeting = testutil::kScdGreeting;

std::string Digest(int algorithm, const std::string &data)
{
    std::string out(gcry_md_get_algo_dlen(algorithm), '\0');
    gcry_md_hash_buffer(algorithm, out.data(), data.data(), data.size());
    return out;
}

// DER DigestInfo prefixes (RFC 8017).
const std::string kSha1Prefix = testutil::Unhex("3021300906052b0e03021a05000414");
const std::string kSha256Prefix = testutil::Unhex("3031300d060960864801650304020105000420");
const std::string kSha384Prefix = testutil::Unhex("3041300d060960864801650304020205000430");
const std::string kSha512Prefix = testutil::Unhex("3051300d060960864801650304020305000440");

// The output without the comment lines that carry the library's errors.
std::string WithoutComments(const std::string &out)
{
    std::string kept;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        end = end == std::string::npos ? out.size() : end + 1;
        if (out[start] != '#')
            kept += out.substr(start, end - start);
        start = end;
    }
    return kept;
}

std::string LastLine(const std::vector<std::string> &reply)
{
    return reply.empty() ? "" : reply.back();
}

// Verifies a signature with python3-cryptography: kind "rsa" (PKCS#1 v1.5
// over a DigestInfo given whole), "ecdsa" (r and s over a digest) or
// "ed25519" (over the message). Prints "good" or the failure.
const char kVerifier[] = R"PY(
import sys
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa, utils
pem, kind, data, sig = sys.argv[1].encode(), sys.argv[2], bytes.fromhex(sys.argv[3]), bytes.fromhex(sys.argv[4])
key = serialization.load_pem_public_key(pem)
try:
    if kind == "rsa":
        got = key.recover_data_from_signature(sig, padding.PKCS1v15(), None)
        assert got == data, "DigestInfo differs"
    elif kind == "ecdsa":
        half = len(sig) // 2
        der = utils.encode_dss_signature(int.from_bytes(sig[:half], "big"), int.from_bytes(sig[half:], "big"))
        algo = {20: hashes.SHA1(), 32: hashes.SHA256(), 48: hashes.SHA384(), 64: hashes.SHA512()}[len(data)]
        key.verify(der, data, ec.ECDSA(utils.Prehashed(algo)))
    else:
        key.verify(sig, data)
    print("good")
except Exception as e:
    print("bad", type(e).__name__, e)
)PY";

std::string PyVerify(const std::string &pem, const std::string &kind, const std::string &data,
                     const std::string &signature)
{
    ProgramResult r = testutil::RunProgram(
        {"/usr/bin/python3", "-c", kVerifier, pem, kind, testutil::Hex(data), testutil::Hex(signature)});
    return r.out + r.err;
}

// PKCS#1 v1.5 encryption to a public key, by python3-cryptography.
std::string PyEncrypt(const std::string &pem, const std::string &plain)
{
    ProgramResult r = testutil::RunProgram(
        {"/usr/bin/python3", "-c",
         "import sys\nfrom cryptography.hazmat.primitives import serialization\n"
         "from cryptography.hazmat.primitives.asymmetric import padding\n"
         "k = serialization.load_pem_public_key(sys.argv[1].encode())\n"
         "print(k.encrypt(bytes.fromhex(sys.argv[2]), padding.PKCS1v15()).hex())\n",
         pem, testutil::Hex(plain)});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string hex = r.out.substr(0, r.out.find('\n'));
    return testutil::Unhex(hex);
}

class ScdKeysSimTest : public testutil::ScdDaemonTest {
protected:
    void SetUp() override { ASSERT_TRUE(testutil::GcryptStart()); }

    // The public key (PEM) the simulator holds for a scenario key name.
    std::string PublicPem(const std::string &keyId, const std::string &context)
    {
        testutil::Json state = sim_->State();
        for (const testutil::Json &o : state["objects"].array()) {
            const testutil::Json *id = o.find("KeyId");
            const testutil::Json *label = o.find("key");
            if (id && id->is_string() && id->str() == keyId && label && label->is_string() &&
                label->str() == keyOf_[keyId + "/" + context])
                return o["public_key_pem"].str();
        }
        ADD_FAILURE() << "no object " << keyId << "/" << context;
        return "";
    }

    // Requests to a path since the start, with their bodies.
    std::vector<testutil::SimRequest> RequestsTo(const std::string &path) const
    {
        return testutil::RequestsTo(*sim_, path);
    }

    std::map<std::string, std::string> keyOf_;  // "KeyId/context" -> key name
};

std::string Hex(const std::string &bytes)
{
    return Upper(testutil::Hex(bytes));
}

TEST_F(ScdKeysSimTest, SignaturesOfEveryKeyTypeVerifyWithTheServersPublicKey)
{
    std::vector<CardObject> objects = {
        {"env-rsa", "signing", "rsa", "RSA"},        {"env-rsa", "authentication", "ed", "RSA"},
        {"env-p256", "signing", "p256", "P256"},     {"env-p256", "authentication", "rsa", "P256"},
        {"env-p384", "signing", "p384", "P384"},     {"env-p521", "signing", "p521", "P521"},
        {"env-ed", "signing", "ed", "Ed"},           {"env-ed", "authentication", "p256", "Ed"},
    };
    for (const CardObject &o : objects)
        keyOf_[o.keyId + "/" + o.context] = o.key;
    StartSim({{"rsa", "generate:rsa2048"},
              {"p256", "generate:p256"},
              {"p384", "generate:p384"},
              {"p521", "generate:p521"},
              {"ed", "generate:ed25519"}},
             objects);

    const std::string message = "The quick brown fox";
    struct Case {
        std::string card, command, data;
        std::string kind;      // how python checks it
        std::string verifyOn;  // what the signature covers
        std::string context = "signing";
    };
    const std::string d256 = Digest(GCRY_MD_SHA256, message), d384 = Digest(GCRY_MD_SHA384, message),
                      d512 = Digest(GCRY_MD_SHA512, message), d1 = Digest(GCRY_MD_SHA1, message);
    const std::vector<Case> cases = {
        // RSA signs a DigestInfo as it is, and wraps a bare digest itself.
        {"env-rsa", "PKSIGN --hash=sha256 OPENPGP.1", kSha256Prefix + d256, "rsa", kSha256Prefix + d256},
        {"env-rsa", "PKSIGN --hash sha512 OPENPGP.1", d512, "rsa", kSha512Prefix + d512},
        {"env-rsa", "PKSIGN OPENPGP.1", d1, "rsa", kSha1Prefix + d1},
        // ECDSA and EdDSA sign the digest inside a DigestInfo.
        {"env-p256", "PKSIGN --hash=sha256 OPENPGP.1", kSha256Prefix + d256, "ecdsa", d256},
        {"env-p384", "PKSIGN --hash=sha384 OPENPGP.1", kSha384Prefix + d384, "ecdsa", d384},
        {"env-p521", "PKSIGN --hash=sha512 OPENPGP.1", kSha512Prefix + d512, "ecdsa", d512},
        {"env-p256", "PKSIGN --hash=sha256 OPENPGP.1", d256, "ecdsa", d256},
        {"env-ed", "PKSIGN --hash=sha256 OPENPGP.1", kSha256Prefix + d256, "ed25519", d256},
        // A SEQUENCE that is no DigestInfo is signed as it is.
        {"env-p256", "PKSIGN --hash=sha256 OPENPGP.1", "\x30\x1e" + d256.substr(2), "ecdsa",
         "\x30\x1e" + d256.substr(2)},
        // SSH through the agent: RSA with a SHA-512 DigestInfo, ECDSA with
        // a SHA-256 one, Ed25519 with the SHA-1 prefix before the message.
        {"env-p256", "PKAUTH OPENPGP.3", kSha512Prefix + d512, "rsa", kSha512Prefix + d512, "authentication"},
        {"env-ed", "PKAUTH OPENPGP.3", kSha256Prefix + d256, "ecdsa", d256, "authentication"},
        {"env-rsa", "PKAUTH OPENPGP.3", kSha1Prefix + message, "ed25519", message, "authentication"},
    };
    std::string input;
    for (const Case &c : cases)
        input += "SERIALNO --demand=" + GcryCardSerial(c.card) + "\nSETDATA " + Hex(c.data) + "\n" + c.command + "\n";
    auto replies = Session(input);
    ASSERT_EQ(replies.size(), 3 * cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.card + ": " + c.command + " " + c.kind);
        const auto &reply = replies[3 * i + 2];
        ASSERT_EQ(LastLine(reply), "OK") << JoinLines(reply);
        EXPECT_EQ(PyVerify(PublicPem(c.card, c.context), c.kind, c.verifyOn, ScdDataOf(reply)), "good\n");
    }
    // One server request per signature.
    EXPECT_EQ(RequestsTo("/dezeve/api/sign").size(), cases.size());
}

// A daemon that signs while its access tokens live 25 seconds each, the
// stored one expired 30 seconds ago: every request renews the grant first,
// no request carries an expired token, and no signature fails.
TEST_F(ScdKeysSimTest, SigningAcrossShortTokenLifetimesNeverFails)
{
    const std::vector<CardObject> objects = {{"env-p256", "signing", "p256", "P256"}};
    keyOf_["env-p256/signing"] = "p256";
    testutil::SimOptions o;
    o.scenario = testutil::CardScenario({{"p256", "generate:p256"}}, objects, false,
                                        R"(, "grants": {"access_expires_in": [25]})");
    const std::string seeded = R"({"user": "alice", "access_token": "AT-SCD"})";
    const size_t at = o.scenario.find(seeded);
    ASSERT_NE(at, std::string::npos);
    o.scenario.replace(at, seeded.size(),
                       R"({"user": "alice", "access_token": "AT-SCD", "expires_in": -30, "refresh_token": "RT-SCD"})");
    sim_ = std::make_unique<SimServer>(o);
    testutil::ConfigureScdForSim(*sim_);
    testutil::SetUserValues("scd", {{"Access Expires", std::to_string(time(nullptr) - 30)},
                                    {"Refresh Token", "RT-SCD"}});

    const std::string digest = Digest(GCRY_MD_SHA256, "across the lifetimes");
    const int signatures = 3;
    std::string input;
    for (int i = 0; i < signatures; ++i)
        input += "SERIALNO --demand=" + GcryCardSerial("env-p256") + "\nSETDATA " + Hex(kSha256Prefix + digest) +
                 "\nPKSIGN --hash=sha256 OPENPGP.1\n";
    ProgramResult r;
    auto replies = Session(input, &r);
    ASSERT_EQ(replies.size(), 3u * signatures) << r.out << r.err;
    for (int i = 0; i < signatures; ++i) {
        const auto &reply = replies[3 * i + 2];
        ASSERT_EQ(LastLine(reply), "OK") << JoinLines(reply);
        EXPECT_EQ(PyVerify(PublicPem("env-p256", "signing"), "ecdsa", digest, ScdDataOf(reply)), "good\n");
    }
    // One request per signature: none was refused and sent again.
    EXPECT_EQ(RequestsTo("/dezeve/api/sign").size(), static_cast<size_t>(signatures));
    size_t renewals = 0;
    for (const testutil::SimRequest &q : sim_->Requests()) {
        if (q.path == "/vavared/authorize/token") {
            ++renewals;
        } else if (q.path.rfind("/dezeve/", 0) == 0) {
            EXPECT_NE(q.Header("Authorization").value_or(""), "Bearer AT-SCD") << q.path;
            EXPECT_GE(renewals, 1u) << "a request before any renewal: " << q.path;
        }
    }
    EXPECT_GE(renewals, static_cast<size_t>(signatures));
}

TEST_F(ScdKeysSimTest, SigningAndVerificationRefusals)
{
    std::vector<CardObject> objects = {
        {"env-rsa", "signing", "rsa", "RSA"},
        {"env-rsa", "authentication", "ed", "RSA"},
        {"env-auth", "authentication", "p256", "Auth only"},
    };
    for (const CardObject &o : objects)
        keyOf_[o.keyId + "/" + o.context] = o.key;
    StartSim({{"rsa", "generate:rsa2048"}, {"p256", "generate:p256"}, {"ed", "generate:ed25519"}}, objects);
    const std::string rsa = GcryCardSerial("env-rsa"), auth = GcryCardSerial("env-auth");
    const std::string d256 = Digest(GCRY_MD_SHA256, "m"), d1 = Digest(GCRY_MD_SHA1, "m");

    // A signature to verify locally.
    auto replies = Session("SERIALNO --demand=" + rsa + "\nSETDATA " + Hex(kSha256Prefix + d256) +
                           "\nPKSIGN --hash=sha256 OPENPGP.1\n");
    ASSERT_EQ(replies.size(), 3u);
    const std::string signature = ScdDataOf(replies[2]);
    ASSERT_EQ(signature.size(), 256u);
    const size_t signsBefore = RequestsTo("/dezeve/api/sign").size();
    const std::string digestHex = Hex(d256), signatureHex = Hex(signature);
    const std::string tampered = Hex(signature.substr(0, 255) + static_cast<char>(signature[255] ^ 1));
    const std::string n = std::to_string(digestHex.size()), m = std::to_string(signatureHex.size());

    struct Step {
        std::string lines;
        std::string reply;  // the last line of the last reply
    };
    const std::vector<Step> steps = {
        {"SETDATA " + digestHex + signatureHex + "\nPKVERIFY --hash=sha256 " + n + " " + m + " OPENPGP.1", "OK"},
        {"SETDATA " + Hex(kSha256Prefix + d256) + signatureHex + "\nPKVERIFY " +
             std::to_string(2 * (kSha256Prefix.size() + 32)) + " " + m,
         "OK"},
        {"SETDATA " + digestHex + tampered + "\nPKVERIFY --hash=sha256 " + n + " " + m,
         "ERR 108 Signature verification failed"},
        {"SETDATA " + digestHex + signatureHex + "\nPKVERIFY 32 64", "ERR 280 Specified lengths do not match the "
                                                                       "provided data"},
        // A hash length of 0 is no request to sign.
        {"SETDATA " + signatureHex + "\nPKVERIFY 0 " + m + " OPENPGP.1", "ERR 79 The specified hash length is invalid"},
        {"SETDATA " + signatureHex + "\nPKVERIFY 0 " + m + " OPENPGP.3", "ERR 79 The specified hash length is invalid"},
        {"SETDATA " + digestHex + "\nPKSIGN --hash=md5 OPENPGP.1", "ERR 280 Unsupported hash algorithm."},
        {"SETDATA " + Hex(d1) + "\nPKSIGN --hash=sha256 OPENPGP.1", "ERR 108 Operation failed"},
        {"SETDATA 0102\nPKSIGN --hash=sha1 OPENPGP.1 extra", "ERR 280 Unknown argument"},
        {"SETDATA 0102\nPKSIGN --hash", "ERR 280 Missing required value"},
        {"SETDATA zz\nPKSIGN OPENPGP.1", "ERR 79 The SETDATA command must be used before this command"},
        {"PKSIGN OPENPGP.2", "ERR 19 Unknown key"},
        {"PKSIGN 0123456789012345678901234567890123456789", "ERR 27 Key not found"},
        {"SETDATA " + Hex(d1) + "\nPKSIGN OPENPGP.3", "ERR 27 Key not appropriate for this operation"},
        {"PKAUTH OPENPGP.1", "ERR 27 Key not appropriate for this operation"},
        {"SERIALNO --demand=" + auth + "\nSETDATA " + Hex(d1) + "\nPKSIGN", "ERR 19 Unknown key"},
        {"SERIALNO --demand=" + auth + "\nSETDATA " + Hex(d1) + "\nPKSIGN OPENPGP.3",
         "ERR 27 Key not appropriate for this operation"},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.lines.substr(0, 120));
        replies = Session("SERIALNO --demand=" + rsa + "\n" + step.lines + "\n");
        ASSERT_FALSE(replies.empty());
        EXPECT_EQ(LastLine(replies.back()), step.reply) << JoinLines(replies.back());
    }
    // None of them reached the server's signing.
    EXPECT_EQ(RequestsTo("/dezeve/api/sign").size(), signsBefore);

    // --hex answers with upper-case hex digits.
    replies = Session("SERIALNO --demand=" + rsa + "\nSETDATA " + Hex(d1) + "\nPKSIGN --hex OPENPGP.1\n");
    ASSERT_EQ(replies.size(), 3u);
    std::string hex = ScdDataOf(replies[2]);
    EXPECT_EQ(hex.size(), 512u);
    EXPECT_EQ(hex, Upper(hex));
    EXPECT_EQ(PyVerify(PublicPem("env-rsa", "signing"), "rsa", kSha1Prefix + d1, testutil::Unhex(hex)), "good\n");
}

TEST_F(ScdKeysSimTest, DecryptionFixesLengthsAndSendsTheBarePlainText)
{
    std::vector<CardObject> objects = {
        {"env-rsa", "signing", "ec", "RSA"},
        {"env-rsa", "encryption", "rsa", "RSA"},
        {"env-ec", "encryption", "ec", "EC"},
    };
    for (const CardObject &o : objects)
        keyOf_[o.keyId + "/" + o.context] = o.key;
    StartSim({{"rsa", "generate:rsa2048"}, {"ec", "generate:p256"}}, objects);
    const std::string rsa = GcryCardSerial("env-rsa");
    const std::string secret = "session key \x00\x01%\n bytes";
    const std::string cipher = PyEncrypt(PublicPem("env-rsa", "encryption"), secret);
    ASSERT_EQ(cipher.size(), 256u);

    ProgramResult r;
    auto replies = Session("SERIALNO --demand=" + rsa + "\nSETDATA " + Hex(cipher) + "\nPKDECRYPT OPENPGP.2\n", &r);
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[2].front(), "S PADDING 0");
    EXPECT_EQ(LastLine(replies[2]), "OK");
    EXPECT_EQ(ScdDataOf(replies[2]), secret);

    // What the server gets: zero bytes in front up to the modulus size, one
    // leading zero byte too many dropped, other lengths as they are.
    struct Fix {
        std::string sent, expected;
    };
    const std::vector<Fix> fixes = {
        {std::string(255, '\x11'), std::string(1, '\0') + std::string(255, '\x11')},
        {std::string(241, '\x22'), std::string(15, '\0') + std::string(241, '\x22')},
        {std::string(1, '\0') + std::string(256, '\x33'), std::string(256, '\x33')},
        {std::string(200, '\x44'), std::string(200, '\x44')},
        {std::string(127, '\x55'), std::string(1, '\0') + std::string(127, '\x55')},
    };
    std::string input = "SERIALNO --demand=" + rsa + "\n";
    for (const Fix &f : fixes)
        input += "SETDATA " + Hex(f.sent) + "\nPKDECRYPT\n";
    size_t before = RequestsTo("/dezeve/api/decrypt").size();
    replies = Session(input);
    auto requests = RequestsTo("/dezeve/api/decrypt");
    ASSERT_EQ(requests.size(), before + fixes.size());
    for (size_t i = 0; i < fixes.size(); ++i) {
        testutil::Json body = testutil::Json::Parse(requests[before + i].body);
        const std::string data = body["Data"].str();
        ProgramResult d = testutil::RunProgram({"/usr/bin/python3", "-c",
                                                "import base64,sys; print(base64.b64decode(sys.argv[1]).hex())",
                                                data});
        EXPECT_EQ(d.out, testutil::Hex(fixes[i].expected) + "\n") << i;
    }

    // Refusals.
    const std::vector<std::pair<std::string, std::string>> refusals = {
        {"PKDECRYPT --hash=sha1 OPENPGP.2", "ERR 280 Unknown argument"},
        {"PKDECRYPT OPENPGP.9", "ERR 27 Specified key not found"},
        {"PKDECRYPT OPENPGP.2", "ERR 79 The SETDATA command must be used before this command"},
        {"SETDATA 00\nPKDECRYPT OPENPGP.1", "ERR 27 Key not appropriate for this operation"},
        {"SERIALNO --demand=" + GcryCardSerial("env-ec") + "\nSETDATA 00\nPKDECRYPT", "ERR 108 Unsupported algorithm"},
    };
    for (const auto &[lines, expected] : refusals) {
        replies = Session("SERIALNO --demand=" + rsa + "\n" + lines + "\n");
        EXPECT_EQ(LastLine(replies.back()), expected) << lines;
    }
}

// Standard Base64 of bytes, by python3.
std::string Base64(const std::string &bytes)
{
    ProgramResult r = testutil::RunProgram({"/usr/bin/python3", "-c",
                                            "import base64,sys; print(base64.b64encode(bytes.fromhex(sys.argv[1]))"
                                            ".decode())",
                                            testutil::Hex(bytes)});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
}

// A server that answers a signing request with bytes that are no signature
// of the card's key over the request's data (too short, or as long as a
// signature but wrong): nothing is handed on, for every key type, for
// PKSIGN and PKAUTH alike, and an export fails rather than carry such a
// self-signature. A good answer still goes through.
TEST_F(ScdKeysSimTest, ServerSignaturesThatDoNotVerifyAreNeverHandedOn)
{
    std::vector<CardObject> objects = {
        {"env-rsa", "signing", "rsa", "RSA"},     {"env-rsa", "authentication", "rsaA", "RSA"},
        {"env-p256", "signing", "p256", "P256"},  {"env-p256", "authentication", "p256A", "P256"},
        {"env-p384", "signing", "p384", "P384"},  {"env-p521", "signing", "p521", "P521"},
        {"env-ed", "signing", "ed", "Ed"},        {"env-ed", "authentication", "edA", "Ed"},
    };
    for (const CardObject &o : objects)
        keyOf_[o.keyId + "/" + o.context] = o.key;
    const std::string message = "signed by the server";
    const std::string d256 = Digest(GCRY_MD_SHA256, message), d384 = Digest(GCRY_MD_SHA384, message),
                      d512 = Digest(GCRY_MD_SHA512, message);
    // Bytes as long as a signature of the key would be, but not one.
    auto wrong = [](size_t length) {
        std::string bytes;
        for (size_t i = 0; i < length; ++i)
            bytes.push_back(static_cast<char>(0x5A ^ (i * 37)));
        return bytes;
    };
    struct Case {
        std::string card, command, data, answer;
    };
    const std::string shortAnswer = "\0\0\0";  // "AAAA"
    const std::vector<Case> cases = {
        {"env-rsa", "PKSIGN --hash=sha256 OPENPGP.1", kSha256Prefix + d256, shortAnswer},
        {"env-rsa", "PKSIGN --hash=sha256 OPENPGP.1", d256, wrong(256)},
        {"env-rsa", "PKAUTH OPENPGP.3", kSha512Prefix + d512, wrong(256)},
        {"env-p256", "PKSIGN --hash=sha256 OPENPGP.1", kSha256Prefix + d256, shortAnswer},
        {"env-p256", "PKSIGN --hash=sha256 --hex OPENPGP.1", d256, wrong(64)},
        {"env-p256", "PKAUTH OPENPGP.3", d256, wrong(64)},
        {"env-p384", "PKSIGN --hash=sha384 OPENPGP.1", kSha384Prefix + d384, wrong(96)},
        {"env-p521", "PKSIGN --hash=sha512 OPENPGP.1", kSha512Prefix + d512, wrong(132)},
        {"env-ed", "PKSIGN --hash=sha256 OPENPGP.1", kSha256Prefix + d256, shortAnswer},
        {"env-ed", "PKSIGN --hash=sha256 OPENPGP.1", d256, wrong(64)},
        {"env-ed", "PKAUTH OPENPGP.3", kSha1Prefix + message, wrong(64)},
    };
    std::string steps;
    for (const Case &c : cases)
        steps += "{\"status\": 200, \"json\": {\"Success\": true, \"ResultData\": \"" + Base64(c.answer) + "\"}}, ";
    // The export's one self-signature, then good answers.
    steps += "{\"status\": 200, \"json\": {\"Success\": true, \"ResultData\": \"" + Base64(wrong(96)) +
             "\"}}, \"pass\"";
    StartSim({{"rsa", "generate:rsa2048"},
              {"rsaA", "generate:rsa2048"},
              {"p256", "generate:p256"},
              {"p256A", "generate:p256"},
              {"p384", "generate:p384"},
              {"p521", "generate:p521"},
              {"ed", "generate:ed25519"},
              {"edA", "generate:ed25519"}},
             objects, false, ",\"scripts\": {\"/dezeve/api/sign\": [" + steps + "]}");

    std::string input;
    for (const Case &c : cases)
        input += "SERIALNO --demand=" + GcryCardSerial(c.card) + "\nSETDATA " + Hex(c.data) + "\n" + c.command + "\n";
    input += "SERIALNO --demand=" + GcryCardSerial("env-p384") + "\nEXPORT\n";
    ProgramResult r = Scd({"--no-server"}, input);
    auto replies = ScdReplies(r.out);
    ASSERT_EQ(replies.size(), 3 * cases.size() + 2) << r.out << r.err;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].card + ": " + cases[i].command);
        const auto &reply = replies[3 * i + 2];
        EXPECT_EQ(LastLine(reply), "ERR 8 The server's signature does not verify with the card's public key");
        for (const std::string &line : reply)
            EXPECT_NE(line.rfind("D ", 0), 0u) << "handed on: " << line;
    }
    EXPECT_EQ(JoinLines(replies.back()).find("D "), std::string::npos);
    EXPECT_THAT(JoinLines(replies.back()),
                HasSubstr("#   The server's signature does not verify with the card's public key\n"));
    EXPECT_EQ(replies.back().front(), "S ORVALTSCD-STATUS 1");
    EXPECT_EQ(LastLine(replies.back()), "ERR 108 Could not generate signing key for 'P384'");
    EXPECT_EQ(RequestsTo("/dezeve/api/sign").size(), cases.size() + 1);

    // A good answer is handed on, and it is good.
    auto good = Session("SERIALNO --demand=" + GcryCardSerial("env-ed") + "\nSETDATA " + Hex(kSha256Prefix + d256) +
                        "\nPKSIGN --hash=sha256 OPENPGP.1\n");
    ASSERT_EQ(good.size(), 3u);
    ASSERT_EQ(LastLine(good[2]), "OK") << JoinLines(good[2]);
    EXPECT_EQ(PyVerify(PublicPem("env-ed", "signing"), "ed25519", d256, ScdDataOf(good[2])), "good\n");
}

TEST_F(ScdKeysSimTest, TryLaterRepliesReachTheClient)
{
    const std::string later =
        ",\"scripts\": {\"/dezeve/api/sign\": [{\"status\": 200, \"json\": {\"Success\": false, \"TryLater\": true, "
        "\"Error\": \"Waiting for approval\"}}]}";
    StartSim({{"rsa", "generate:rsa2048"}, {"p256", "generate:p256"}, {"ed", "generate:ed25519"}},
             {{"env-rsa", "signing", "rsa", "Three Keys"},
              {"env-rsa", "encryption", "p256", "Three Keys"},
              {"env-rsa", "authentication", "ed", "Three Keys"}},
             false, later);
    ProgramResult r;
    auto replies = Session("SETDATA " + Hex(Digest(GCRY_MD_SHA1, "x")) + "\nPKSIGN\nEXPORT --armor\n", &r);
    ASSERT_EQ(replies.size(), 3u) << r.out << r.err << r.status;
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(LastLine(replies[1]), "ERR 131 Operation failed: Waiting for approval");
    // EXPORT reports it as status 3, noting that three keys need approval,
    // ends with its error and closes the connection.
    EXPECT_EQ(JoinLines(replies[2]),
              "S ORVALTSCD-STATUS 3 Waiting for approval\n"
              "S ORVALTSCD-STATUS 3 Please note that exporting the public key for 'Three Keys' will require access "
              "to the private key three times.\n"
              "S ORVALTSCD-STATUS 1\n"
              "ERR 131 Operation failed: Waiting for approval\n");
}

// While one connection's signature waits for a server that does not answer,
// every command that needs no server is answered on other connections: the
// attributes, the keys, the card lists, a SERIALNO of a known card, and a
// local verification. A second signature takes its turn after the first.
TEST_F(ScdKeysSimTest, CommandsThatNeedNoServerDoNotWaitForAStalledSignature)
{
    const std::string release = dir_.file("release");
    const std::string stall = ",\"scripts\": {\"/dezeve/api/sign\": [{\"action\": \"stall\", \"until\": " +
                              testutil::JsonString(release) + "}, \"pass\"]}";
    std::vector<CardObject> objects = {{"env-a", "signing", "p256", "First"},
                                       {"env-a", "authentication", "ed", "First"},
                                       {"env-b", "signing", "rsa", "Second"}};
    for (const CardObject &o : objects)
        keyOf_[o.keyId + "/" + o.context] = o.key;
    StartSim({{"p256", "generate:p256"}, {"ed", "generate:ed25519"}, {"rsa", "generate:rsa2048"}}, objects, false,
             stall);
    testutil::TempDir home;
    auto daemon = StartDaemon(home.path());
    const std::string a = GcryCardSerial("env-a"), b = GcryCardSerial("env-b");
    const std::string digest = Digest(GCRY_MD_SHA256, "stalled");

    testutil::ScdClient signer(home.file("S.scdaemon")), other(home.file("S.scdaemon"));
    ASSERT_TRUE(signer.connected() && other.connected());
    EXPECT_EQ(signer.Reply(), kGreeting);
    EXPECT_EQ(other.Reply(), kGreeting);
    EXPECT_THAT(signer.Ask("SERIALNO --demand=" + a), HasSubstr("\nOK\n"));
    EXPECT_EQ(signer.Ask("SETDATA " + Hex(kSha256Prefix + digest)), "OK\n");
    ASSERT_TRUE(signer.Send("PKSIGN --hash=sha256 OPENPGP.1\n"));
    ASSERT_TRUE(testutil::WaitUntil([&] { return !RequestsTo("/dezeve/api/sign").empty(); }, 60000));

    // The signature is held at the server until the file exists: all of
    // these are answered meanwhile.
    const size_t ishsm = RequestsTo("/dezeve/api/ishsm").size();
    EXPECT_EQ(other.Ask("GETINFO version"), "D 24.3.0\nOK\n");
    EXPECT_EQ(other.Ask("SERIALNO --demand=" + b), "S SERIALNO " + b + "\nS DISP-NAME Second\nOK\n");
    EXPECT_EQ(other.Ask("GETATTR SERIALNO"), "S SERIALNO " + b + "\nOK\n");
    EXPECT_THAT(other.Ask("LEARN --force"), HasSubstr("S KEYPAIRINFO "));
    EXPECT_THAT(other.Ask("KEYINFO --list"), HasSubstr("OPENPGP.3\nOK\n"));
    EXPECT_THAT(other.Ask("READKEY OPENPGP.1"), HasSubstr("D (10:public-key(3:rsa"));
    EXPECT_THAT(other.Ask("GETATTR CARD_LIST"), HasSubstr("S SERIALNO " + a));
    EXPECT_EQ(other.Ask("SETDATA " + Hex(digest) + std::string(512, '0')), "OK\n");
    EXPECT_THAT(other.Ask("PKVERIFY --hash=sha256 64 512 OPENPGP.1"),
                HasSubstr("ERR 108 Signature verification failed\n"));
    // The other card's signature needs the server: it waits its turn.
    ASSERT_TRUE(other.Send("SETDATA " + Hex(kSha256Prefix + digest) + "\nPKSIGN --hash=sha256 OPENPGP.1\n"));
    // Nothing of the first signature has come back yet.
    struct pollfd p = {signer.fd(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    EXPECT_EQ(RequestsTo("/dezeve/api/ishsm").size(), ishsm);  // the SERIALNO did not ask the server

    testutil::WriteFile(release, "");
    const std::string first = signer.Reply();
    ASSERT_THAT(first, HasSubstr("\nOK\n")) << first;
    EXPECT_EQ(PyVerify(PublicPem("env-a", "signing"), "ecdsa", digest, ScdDataOf(ScdReplies(first)[0])), "good\n");
    EXPECT_EQ(other.Reply(), "OK\n");  // its SETDATA
    const std::string second = other.Reply();
    ASSERT_THAT(second, HasSubstr("\nOK\n")) << second;
    EXPECT_EQ(PyVerify(PublicPem("env-b", "signing"), "rsa", kSha256Prefix + digest,
                       ScdDataOf(ScdReplies(second)[0])),
              "good\n");
}

// A signature the server does not make is answered with the reason, by the
// GnuPG error number that gpg shows: the server's refusal in its own words,
// an HTTP error, credentials it does not take, a grant that is missing, a
// server that cannot be reached.
TEST_F(ScdKeysSimTest, ServerFailuresAreAnsweredWithTheirReason)
{
    auto reply = [](int status, const std::string &json) {
        return "{\"status\": " + std::to_string(status) + ", \"json\": " + json + "}";
    };
    const std::string steps = reply(200, R"({"Success": false, "Error": "Key disabled by policy"})") + ", " +
                              reply(500, R"({"Success": false, "Error": "boom"})") + ", " +
                              reply(401, R"({"Success": false, "Error": "Access token not recognised"})") + ", " +
                              reply(401, R"({"Success": false, "Error": "Access token not recognised"})") + ", \"pass\"";
    StartSim({{"p256", "generate:p256"}}, {{"env-p", "signing", "p256", "P256"}}, false,
             ",\"scripts\": {\"/dezeve/api/sign\": [" + steps + "]}");
    const std::string sign =
        "SETDATA " + Hex(kSha256Prefix + Digest(GCRY_MD_SHA256, "why")) + "\nPKSIGN --hash=sha256 OPENPGP.1\n";
    // The 401 is answered once more after the grant was renewed: both
    // answers belong to the third signature.
    auto replies = Session(sign + sign + sign + sign);
    ASSERT_EQ(replies.size(), 8u);
    EXPECT_EQ(LastLine(replies[1]), "ERR 219 Operation failed: Key disabled by policy");
    EXPECT_THAT(LastLine(replies[3]), testing::StartsWith("ERR 219 Operation failed: DadAraWebRequest https://"));
    EXPECT_THAT(LastLine(replies[3]), testing::EndsWith("/dezeve/api/sign returned HTTP status 500: Internal Server Error"));
    EXPECT_THAT(LastLine(replies[5]), testing::StartsWith("ERR 314 Operation failed: "));
    EXPECT_THAT(LastLine(replies[5]), HasSubstr("HTTP status 401"));
    EXPECT_EQ(LastLine(replies[7]), "OK");

    // The daemon knows its cards (from a first run), then the server goes.
    const std::string serial = GcryCardSerial("env-p");
    testutil::TempDir home;
    auto daemon = StartDaemon(home.path());
    testutil::ScdClient client(home.file("S.scdaemon"));
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.Reply(), kGreeting);
    sim_->Stop();
    ASSERT_TRUE(client.Send("SERIALNO --demand=" + serial + "\n"));
    std::string answer = client.Reply();
    EXPECT_THAT(answer, HasSubstr("\nERR 48 The requested environment is not available: Get request to https://"))
        << answer;
    ASSERT_TRUE(client.Send(sign));
    EXPECT_EQ(client.Reply(), "OK\n");
    answer = client.Reply();
    EXPECT_THAT(answer, HasSubstr("\nERR 48 Operation failed: Post request to https://")) << answer;

    // No grant at all.
    testutil::SetUserValues("scd", {{"Access Token", ""}});
    replies = Session("LEARN\n");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(LastLine(replies[0]), "ERR 314 No environments are available: No access token stored");
}

// The private key of a generated libgcrypt key in the agent's form, with a
// creation time.
std::string AgentPrivateKey(const std::string &spec, time_t created, std::string *grip)
{
    gcry_sexp_t parms = nullptr, key = nullptr;
    EXPECT_EQ(gcry_sexp_new(&parms, spec.data(), spec.size(), 1), 0u);
    EXPECT_EQ(gcry_pk_genkey(&key, parms), 0u);
    gcry_sexp_t pub = gcry_sexp_find_token(key, "public-key", 0);
    gcry_sexp_t priv = gcry_sexp_find_token(key, "private-key", 0);
    *grip = testutil::GcryGrip(testutil::GcryCanonical(pub));
    std::string text = testutil::GcryCanonical(priv);
    gcry_sexp_release(pub);
    gcry_sexp_release(priv);
    gcry_sexp_release(key);
    gcry_sexp_release(parms);
    // "(11:private-key(3:rsa...))" gets "(10:created-at10:N)" before its end.
    std::string when = std::to_string(created);
    text.insert(text.size() - 1, "(10:created-at" + std::to_string(when.size()) + ":" + when + ")");
    return text;
}

// Escapes key bytes for "D " lines.
std::string DataLines(const std::string &bytes)
{
    std::string out;
    std::string line;
    for (unsigned char c : bytes) {
        if (c == '%' || c == '\n' || c == '\r' || c < 0x20 || c >= 0x7f) {
            char escape[4];
            snprintf(escape, sizeof escape, "%%%02X", c);
            line += escape;
        } else {
            line += static_cast<char>(c);
        }
        if (line.size() > 900) {
            out += "D " + line + "\n";
            line.clear();
        }
    }
    if (!line.empty())
        out += "D " + line + "\n";
    return out;
}

TEST_F(ScdKeysSimTest, WritekeyUploadsTheAgentsKeyOrNothing)
{
    StartSim({{"old", "generate:p256"}}, {{"env-up", "signing", "old", "Upload"}});
    const std::string serial = GcryCardSerial("env-up");
    std::string grip;
    const std::string key = AgentPrivateKey("(genkey(ecc(curve 10:NIST P-256)))", 1700000000, &grip);
    auto stores = [this] { return RequestsTo("/dezeve/api/storeobject").size(); };

    // Refusals that upload nothing; CAN cancels even after data, and a
    // command in the middle of an inquiry ends it unheard, as GnuPG's card
    // daemon answers them. Empty lines and comments inside are skipped.
    struct Case {
        std::string lines, expected;
    };
    const std::vector<Case> cases = {
        {"WRITEKEY OPENPGP.1", "ERR 19 Unwilling to overwrite existing key without --force option"},
        {"WRITEKEY --force OPENPGP.2", "ERR 19 Unknown key"},
        {"WRITEKEY --bogus OPENPGP.1", "ERR 280 Unknown option"},
        {"WRITEKEY --force OPENPGP.1\nEND", "ERR 79 Invalid key data"},
        {"WRITEKEY --force OPENPGP.1\n" + DataLines(key) + "CAN", "ERR 277 Inquiry cancelled"},
        {"WRITEKEY --force OPENPGP.1\n" + DataLines(key) + "\n# note\ncancel", "ERR 277 Inquiry cancelled"},
        {"WRITEKEY --force OPENPGP.1\n" + DataLines(key) + "NOP", "ERR 274 Unexpected command during an inquiry"},
        {"WRITEKEY --force OPENPGP.1\n" + DataLines(key) + "ENDX", "ERR 274 Unexpected command during an inquiry"},
        {"WRITEKEY --force OPENPGP.1\nD (3:abc)\nEND", "ERR 79 Invalid key data"},
        {"WRITEKEY --force OPENPGP.1\n" + DataLines(std::string(70000, 'x')) + "END", "ERR 79 Key data too large"},
        {"WRITEKEY --force OPENPGP.1\nD (11:private-key(3:dsa(1:p1:1)))\nEND", "ERR 41 Unsupported algorithm"},
    };
    for (const Case &c : cases) {
        auto replies = Session("SERIALNO --demand=" + serial + "\n" + c.lines + "\nGETINFO version\n");
        ASSERT_GE(replies.size(), 3u) << c.lines.substr(0, 80);
        EXPECT_EQ(LastLine(replies[replies.size() - 2]), c.expected) << c.lines.substr(0, 80);
        EXPECT_EQ(LastLine(replies.back()), "OK");  // the connection goes on
        bool inquired = replies.size() == 4;
        EXPECT_EQ(inquired, c.lines.find('\n') != std::string::npos) << c.lines.substr(0, 80);
    }
    EXPECT_EQ(stores(), 0u);

    // The real thing: uploaded with its creation time, and the card shows
    // the new key.
    auto replies = Session("SERIALNO --demand=" + serial + "\nWRITEKEY --force OPENPGP.1\n" + DataLines(key) +
                           "END\nSERIALNO\nLEARN --keypairinfo\n");
    ASSERT_EQ(replies.size(), 5u);
    EXPECT_EQ(JoinLines(replies[1]), "INQUIRE KEYDATA\n");
    EXPECT_EQ(JoinLines(replies[2]), "OK\n");
    EXPECT_THAT(JoinLines(replies[3]), HasSubstr("S SERIALNO " + serial + "\n"));
    EXPECT_EQ(JoinLines(replies[4]), "S KEYPAIRINFO " + grip + " OPENPGP.1\nOK\n");
    auto requests = RequestsTo("/dezeve/api/storeobject");
    ASSERT_EQ(requests.size(), 1u);
    testutil::Json body = testutil::Json::Parse(requests[0].body);
    EXPECT_EQ(body["KeyId"].str(), "env-up");
    EXPECT_EQ(body["KeyContext"].str(), "signing");
    EXPECT_EQ(body["KeyCreationTimestamp"].str(), "2023-11-14T22:13:20Z");
}

TEST_F(ScdKeysSimTest, ExportStatusLines)
{
    StartSim({{"rsa", "generate:rsa2048"}}, {{"env-issuer", "issuer", "rsa", "Issuer Only"}});
    ProgramResult r;
    Session("EXPORT --bogus\nEXPORT --all\nGETINFO version\nEXPORT\nGETINFO version\n", &r);
    // The issuer slot is exported only as the server keeps it. EXPORT --all
    // notes the key it skips and ends with its one OK; a failed single
    // export ends with its ERR and closes the connection.
    EXPECT_EQ(WithoutComments(r.out), kGreeting +
                         "S ORVALTSCD-STATUS 1\nERR 280 Unknown option\n"
                         "S ORVALTSCD-STATUS 1 Could not generate issuer key for 'Issuer Only'\n"
                         "S ORVALTSCD-STATUS 4\nOK\n"
                         "D 24.3.0\nOK\n"
                         "S ORVALTSCD-STATUS 1\nERR 108 Could not generate issuer key for 'Issuer Only'\n");

    // No cards at all.
    sim_.reset();
    StartSim({}, {});
    Session("EXPORT --all\nEXPORT\n", &r);
    EXPECT_EQ(WithoutComments(r.out), kGreeting + "S ORVALTSCD-STATUS 4\nOK\nS ORVALTSCD-STATUS 1\nERR 27 No card available\n");
}

TEST_F(ScdKeysSimTest, ExportAllSkipsAKeyItCannotExportAndGoesOn)
{
    StartSim({{"rsa", "generate:rsa2048"}, {"p256", "generate:p256"}},
             {{"env-issuer", "issuer", "rsa", "Issuer Only"}, {"env-sign", "signing", "p256", "Signer"}});
    ProgramResult r;
    auto replies = Session("EXPORT --all\nGETINFO version\n", &r);
    ASSERT_EQ(replies.size(), 2u) << r.out;
    const std::string skipped = "S ORVALTSCD-STATUS 1 Could not generate issuer key for 'Issuer Only'\n";
    const std::string exported = "(D [^\n]*\n)+S ORVALTSCD-STATUS 0 Exported signing key for 'Signer'\n";
    const bool issuerFirst = GcryCardSerial("env-issuer") < GcryCardSerial("env-sign");
    EXPECT_TRUE(std::regex_match(WithoutComments(JoinLines(replies[0])),
                                 std::regex((issuerFirst ? skipped + exported : exported + skipped) + "OK\n")))
        << r.out;
    EXPECT_EQ(JoinLines(replies[1]), "D 24.3.0\nOK\n");

    // The one-shot command writes the key it could export (signed afresh)
    // and names the other on standard error; its exit status is that of the
    // exported key.
    testutil::ProgramOptions options;
    options.timeout_ms = 60000;
    r = testutil::RunProgram({kScdDaemon, "export-all"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string key = ScdDataOf(replies[0]);
    ASSERT_GT(key.size(), 2u);
    const size_t packet = 2 + static_cast<unsigned char>(key[1]);  // the public-key packet
    EXPECT_EQ(r.out.substr(0, packet), key.substr(0, packet));
    EXPECT_THAT(r.out, HasSubstr("Signer"));
    EXPECT_THAT(r.out, Not(HasSubstr("Issuer")));
    EXPECT_THAT(r.err, HasSubstr("OrvaltSCD: ERROR: Could not generate issuer key for 'Issuer Only'\n"));
}

std::string Iso8601(time_t t)
{
    struct tm when {};
    gmtime_r(&t, &when);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &when);
    return text;
}

TEST_F(ScdKeysSimTest, SignaturesAreDatedAfterAKeyFromTheNearFuture)
{
    const time_t now = time(nullptr);
    StartSim({{"ed", "generate:ed25519"}, {"p256", "generate:p256"}},
             {{"env-soon", "signing", "ed", "Soon", Iso8601(now + 300)},
              {"env-late", "signing", "p256", "Late", Iso8601(now + 900)}});
    ProgramResult r;
    auto replies = Session("SERIALNO --demand=" + GcryCardSerial("env-soon") + "\nEXPORT\nSERIALNO --demand=" +
                               GcryCardSerial("env-late") + "\nEXPORT\n",
                           &r);
    ASSERT_EQ(replies.size(), 4u) << r.out;
    testutil::TempDir dir;
    testutil::WriteFile(dir.file("key.gpg"), ScdDataOf(replies[1]));
    ProgramResult p = testutil::RunProgram({"gpg", "--homedir", dir.path(), "--list-packets", dir.file("key.gpg")});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_THAT(p.out, HasSubstr("sigclass 0x10"));
    EXPECT_THAT(p.out, HasSubstr("version 4, created " + std::to_string(now + 301) + ", md5len 0"));
    // Further ahead than the clocks may differ: no signature at all.
    EXPECT_THAT(JoinLines(replies[3]), HasSubstr("server-reported key creation time is in the future"));
    EXPECT_EQ(replies[3].front(), "S ORVALTSCD-STATUS 1");
    EXPECT_EQ(replies[3].back(), "ERR 108 Could not generate signing key for 'Late'");
}

TEST_F(ScdKeysSimTest, RsaSignatureRoomFollowsTheModulusNotTheReportedBits)
{
    // A server record whose Bits understates the modulus (2048 bits).
    CardObject card{"env-bits", "signing", "rsa", "Bits", ""};
    card.members = "\"Signing\": true, \"Bits\": 2000";
    StartSim({{"rsa", "generate:rsa2048"}}, {card});
    ProgramResult r;
    auto replies = Session("EXPORT\n", &r);
    ASSERT_EQ(replies.size(), 1u) << r.out;
    EXPECT_EQ(replies[0].back(), "OK");
    EXPECT_THAT(JoinLines(replies[0]), HasSubstr("S ORVALTSCD-STATUS 0 Exported signing key for 'Bits'")) << r.out;
}

}  // namespace scd_keys_sim_test
