// Sign, verify, encrypt, decrypt, derive, JWT signing and key upload end to
// end over TLS against the simulator's real cryptography; every result is
// checked by an independent peer (openssl, python3-cryptography,
// python3-jwt). Also the error stack left by each kind of reply.
#include "cache.h"
#include "configenv.h"
#include "encoding.h"
#include "errors.h"
#include "dadara/filter.h"
#include "handle.h"
#include "hsmcrypto.h"
#include "pq_vectors.h"
#include "program.h"
#include "sim_client.h"
#include "sim_fixture.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace crypto_sim_test {

// Generates key files with openssl, hands them to a simulator through a JSON scenario, points the
// user settings at that simulator and opens one client handle, all of it shared by the suite's
// tests. A test writes its inputs into the shared temporary directory, calls the client through
// the handle, and then gives the output to a command-line peer or compares it with a value that a
// peer computed. Key records come from the handle's object list, so they are used only while the
// handle lives. The last test stands apart: it starts its own simulator with scripted replies,
// stores new settings and compares the error stack after each call.
ORVALT_ISOLATE_CONFIG("cryptosim");

using testutil::ErrorText;
using testutil::Hex;
using testutil::Unhex;
using testutil::ProgramResult;
using testutil::RunProgram;
using testutil::SimServer;
using testutil::TempDir;

// Settings are stored under this name and handles are opened with it, so both places must use the
// same one.
const std::string kInstance = "cryptosim";
// The interpreter must be able to import cryptography and jwt, which the inline scripts below
// load.
const char *const kPython = "/usr/bin/python3";

// Mechanisms (PKCS#11 numbers) and parameter values.
constexpr uint64_t kRsaPkcs = 0x1, kRsaOaep = 0x9, kRsaPss = 0xD, kSha256RsaPkcs = 0x40, kSha256RsaPss = 0x43;
constexpr uint64_t kEcdsa = 0x1041, kEcdsaSha256 = 0x1044, kEcdsaSha384 = 0x1045, kEddsa = 0x1057;
// kAesCbc takes whole blocks of 16 bytes only, while kAesCbcPad accepts any length and adds the
// padding itself.
constexpr uint64_t kEcdh1Derive = 0x1050, kAesCbc = 0x1082, kAesCbcPad = 0x1085;
// The first two are hash mechanisms. The last belongs to a separate PKCS#11 number range, that of
// the mask generation functions, so it is not interchangeable with a hash number.
constexpr uint64_t kSha256 = 0x250, kSha384 = 0x260, kMgf1Sha256 = 2;

// Copies by length, not up to a NUL, so binary results survive whole and the source buffer can be
// freed afterwards.
std::string Str(const unsigned char *p, uint64_t n)
{
    return std::string(reinterpret_cast<const char *>(p), n);
}

// Gives a view into the string, not a copy: the string must outlive every use of the pointer,
// which matters most where a parameter struct stores it.
const unsigned char *U(const std::string &s)
{
    return reinterpret_cast<const unsigned char *>(s.data());
}

// Runs a peer; the test fails when it does not succeed.
std::string Peer(const std::vector<std::string> &argv, const std::string &input = "")
{
    testutil::ProgramOptions o;
    o.input = input;
    ProgramResult r = RunProgram(argv, o);
    // EXPECT and not ASSERT, because an ASSERT cannot be used in a function that returns a value.
    // After a failure the caller therefore goes on with whatever the peer printed.
    EXPECT_EQ(r.status, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r.err << r.out;
    return r.out;
}

// The status of a peer run (for checks that must fail).
int PeerStatus(const std::vector<std::string> &argv)
{
    // Sets no expectation, since a non-zero status is the outcome the caller hopes for; Peer would
    // record it as a failure.
    return RunProgram(argv).status;
}

// Returns the raw hash bytes, 32 for sha256 and 48 for sha384, not hex text. The data must already
// be in a file.
std::string Digest(const char *algorithm, const std::string &file)
{
    return Peer({"openssl", "dgst", std::string("-") + algorithm, "-binary", file});
}

// r||s of fixed width as the DER SEQUENCE of two INTEGERs that openssl reads.
std::string DerSignature(const std::string &rs)
{
    // A DER INTEGER is signed and as short as possible. Leading zeros go first, then one zero
    // comes back if the top bit is set, as the number would otherwise read as negative. For
    // example 00 00 8f becomes 8f, then 00 8f, and is written as 02 02 00 8f.
    auto integer = [](std::string v) {
        size_t z = 0;
        // Stops before the last byte, so a value of zero keeps one byte instead of becoming empty.
        while (z + 1 < v.size() && v[z] == 0)
            ++z;
        v.erase(0, z);
        if (static_cast<unsigned char>(v[0]) & 0x80)
            v.insert(v.begin(), '\0');
        return std::string("\x02", 1) + static_cast<char>(v.size()) + v;
    };
    // Splitting in the middle serves every curve width: 64 bytes give 32 and 32, 96 give 48 and
    // 48. The input must have an even length, which callers check first.
    std::string body = integer(rs.substr(0, rs.size() / 2)) + integer(rs.substr(rs.size() / 2));
    std::string head = "\x30";
    // From 128 on, DER needs the marker 81 before the length byte. P-256 stays below it with at
    // most 2 * (2 + 33) = 70 bytes, and so does P-384 with 2 * (2 + 49) = 102. One length byte is
    // enough up to 255.
    if (body.size() >= 128)
        head += '\x81';
    return head + static_cast<char>(body.size()) + body;
}

// The raw PKCS#1 mechanism does not hash or name a hash, so the caller puts these 19 bytes before
// the 32 bytes of a SHA-256 hash and passes 51 bytes in all.
const std::string kSha256DigestInfoPrefix = Unhex("3031300d060960864801650304020105000420");

using Stack = testutil::ErrorStack;
using testutil::Errors;

// One simulator with alice's keys for the whole suite: RSA, P-256 and
// Ed25519 keys made by openssl (so that openssl holds both halves), a P-384
// key and a post-quantum fixture key made by the simulator, an AES key the
// test knows, and an environment whose key is not uploaded yet.
class CryptoSimTest : public ::testing::Test {
protected:
    // The order matters: the directory must exist before key files are written, the files before
    // the scenario names them, and the simulator must run before its addresses can go into the
    // settings.
    static void SetUpTestSuite()
    {
        dir_ = new TempDir();
        // Leaves two files for each name: NAME.pem with the private key and NAME.pub.pem with the
        // public half that the openssl checks read.
        auto genpkey = [](const std::string &name, std::vector<std::string> options) {
            std::vector<std::string> argv = {"openssl", "genpkey"};
            argv.insert(argv.end(), options.begin(), options.end());
            argv.insert(argv.end(), {"-out", File(name + ".pem")});
            Peer(argv);
            Peer({"openssl", "pkey", "-in", File(name + ".pem"), "-pubout", "-out", File(name + ".pub.pem")});
        };
        genpkey("rsa", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"});
        genpkey("ec", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"});
        genpkey("ed", {"-algorithm", "ED25519"});
        // This key is not put in the scenario: it plays the other party in the key agreement test,
        // so the simulator sees only its public point.
        genpkey("peer", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"});

        testutil::SimOptions o;
        // The raw string is closed and reopened around each file path and the AES key. Objects
        // without a KeyId of their own are found later under their key's name, such as "rsa".
        // Private and public records of a pair share that name and differ by class. The two UPLOAD
        // records start with Token false and turn true once a key is stored.
        o.scenario = R"({"tokens": [{"user": "alice", "access_token": "AT-CRYPTO"}],
            "keys": {"rsa": {"file": ")" + File("rsa.pem") + R"("}, "ec": {"file": ")" + File("ec.pem") + R"("},
                     "ed": {"file": ")" + File("ed.pem") + R"("}, "p384": {"generate": "p384"},
                     "aes": {"secret": ")" + kAesKeyHex + R"("}, "pq": {"generate": "ML-DSA-44"}},
            "objects": {"alice": [
                {"class": "private", "key": "rsa"}, {"class": "public", "key": "rsa"},
                {"class": "private", "key": "ec"}, {"class": "public", "key": "ec"},
                {"class": "private", "key": "ed"}, {"class": "public", "key": "ed"},
                {"class": "private", "key": "p384"}, {"class": "public", "key": "p384"},
                {"class": "private", "key": "pq"}, {"class": "secret", "key": "aes"},
                {"class": "private", "KeyId": "UPLOAD", "Token": false},
                {"class": "public", "KeyId": "UPLOAD", "Token": false}]}})";
        sim_ = new SimServer(o);
        // The addresses and the CA file come from the running simulator, and the access token is
        // the one the scenario gives to alice.
        testutil::SetUserValues(kInstance, {{"Auth Server Url", sim_->url("vavared/")},
                                            {"Hsm Server Url", sim_->url("dezeve/")},
                                            {"CA Trust", sim_->ca_path()},
                                            {"Access Token", "AT-CRYPTO"}});
        h_ = new testutil::ClientHandle(kInstance);
        // The P-384 key's public half, as the simulator published it.
        const testutil::Json state = sim_->State();
        // This key is generated inside the simulator, so no openssl file exists for it. Class 2 is
        // the PKCS#11 number of a public key; the private record has the same KeyId and must be
        // passed over.
        for (const testutil::Json &object : state["objects"].array())
            if (object["KeyId"].str() == "p384" && object["class"].number() == 2)
                testutil::WriteFile(File("p384.pub.pem"), object["public_key_pem"].str());
    }
    static void TearDownTestSuite()
    {
        // Taken down in reverse order of creation: the handle goes while its server still runs,
        // and the directory with the key and scenario files goes last.
        delete h_;
        delete sim_;
        delete dir_;
        h_ = nullptr;
        sim_ = nullptr;
        dir_ = nullptr;
    }

    // Usable only between suite setup and teardown, because it goes through dir_, which is null
    // outside them.
    static std::string File(const std::string &name) { return dir_->file(name); }
    static std::string Write(const std::string &name, const std::string &content)
    {
        // Returns the path so that a call can stand directly inside an argument list. Tests use
        // the same name again on each turn of a loop, so a peer has to finish reading a file
        // before the next write.
        testutil::WriteFile(File(name), content);
        return File(name);
    }

    // The cached record of a KeyId and class.
    static const HsmObject *Key(const std::string &key_id, uint32_t object_class)
    {
        // The list is not freed here, because the returned record is part of it. Callers must not
        // free the record either.
        HsmObject *list = nullptr;
        EXPECT_EQ(DadAraGetObjectList(*h_, &list), 1) << ErrorText(*h_);
        // The class has to match as well as the KeyId, since both halves of a key pair carry the
        // same KeyId. A record may have no KeyId, so that is tested before the comparison.
        for (HsmObject *o = list; o; o = o->Next)
            if (o->KeyId && key_id == o->KeyId && o->ObjectType == object_class)
                return o;
        // Records the failure without ending the test, so the caller receives null.
        ADD_FAILURE() << "no object " << key_id << " of class " << object_class;
        return nullptr;
    }

    // The first mechanism says what is done with the data as passed, the second names the complete
    // operation. They differ when the data is already hashed, as with kEcdsa and kEcdsaSha256, and
    // are equal when the server does the hashing. Returns the signature bytes, or an empty string
    // after recording a failure.
    static std::string Sign(uint64_t mechanism, uint64_t client_mechanism, const std::string &key_id,
                            const std::string &data, const DadAraMechanismParameter *parameter = nullptr)
    {
        unsigned char *sig = nullptr;
        uint64_t length = 0;
        EXPECT_EQ(DadAraApiSign(*h_, mechanism, client_mechanism, Key(key_id, HSM_CLASS_PRIVATE_KEY), U(data),
                                data.size(), parameter, &sig, &length),
                  1)
            << ErrorText(*h_);
        // Copied before the buffer is released; a null result becomes an empty string.
        std::string out = sig ? Str(sig, length) : "";
        DadAraFreeResult(sig);
        return out;
    }

    static const std::string kAesKeyHex;
    static TempDir *dir_;
    static SimServer *sim_;
    static testutil::ClientHandle *h_;
};

// 64 hex digits make 32 bytes, hence AES-256. The scenario and openssl's -K option both take this
// same text, so the two sides cannot drift apart.
const std::string CryptoSimTest::kAesKeyHex = "000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0";
TempDir *CryptoSimTest::dir_ = nullptr;
SimServer *CryptoSimTest::sim_ = nullptr;
testutil::ClientHandle *CryptoSimTest::h_ = nullptr;

// RSA signatures in both paddings. PKCS#1 v1.5 is checked over the message file, PSS over a
// digest, because pkeyutl is given the hash and not the message.
TEST_F(CryptoSimTest, RsaSignaturesCheckedByOpenssl)
{
    const std::string message = "release 24.3.0\n";
    const std::string msg = Write("msg", message);
    const std::string hash = Digest("sha256", msg);
    const std::string hash_file = Write("msg.sha256", hash);

    // A ready DigestInfo with the raw mechanism, and hash-and-sign: the same
    // PKCS#1 v1.5 signature, which openssl checks over the message.
    for (auto [mechanism, data] : {std::pair{kRsaPkcs, kSha256DigestInfoPrefix + hash},
                                   std::pair{kSha256RsaPkcs, message}}) {
        SCOPED_TRACE(mechanism);
        // The client mechanism stays the same on both turns; only the first mechanism and the form
        // of the data change.
        const std::string sig = Write("rsa.sig", Sign(mechanism, kSha256RsaPkcs, "rsa", data));
        EXPECT_EQ(sig.empty(), false);
        // openssl exits with a non-zero status when a signature does not match, and Peer turns
        // that into a test failure.
        Peer({"openssl", "dgst", "-sha256", "-verify", File("rsa.pub.pem"), "-signature", sig, msg});
    }

    // PSS: hash-and-sign with SHA-256 throughout, and over a given SHA-384
    // hash with MGF1 over SHA-256 and a salt of 20 bytes.
    struct Pss {
        uint64_t mechanism;
        uint64_t hash;
        const char *hash_name;
        uint64_t salt;
    };
    // The second case uses a different hash for the digest and for the mask, and its salt of 20
    // bytes equals neither hash length (48 and 32). A server that ignored the parameter and used
    // defaults would fail it, while the first case has the usual salt length, 32 for SHA-256.
    for (Pss p : {Pss{kSha256RsaPss, kSha256, "sha256", 32}, Pss{kRsaPss, kSha384, "sha384", 20}}) {
        SCOPED_TRACE(p.hash_name);
        DadAraMechanismParameter pss{};
        pss.ParameterType = "PKCSPSS";
        pss.Pss = {p.hash, kMgf1Sha256, p.salt};
        const std::string digest = Digest(p.hash_name, msg);
        // kRsaPss expects a finished hash and kSha256RsaPss the message itself. Both signatures
        // are then checked against the same kind of input, the digest file.
        const std::string sig =
            Write("pss.sig", Sign(p.mechanism, p.mechanism, "rsa", p.mechanism == kRsaPss ? digest : message, &pss));
        const std::string digest_file = Write("pss.digest", digest);
        // The salt length must remain the last option, because the negative check below replaces
        // the last element.
        std::vector<std::string> verify = {"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", File("rsa.pub.pem"),
                                           "-in", digest_file, "-sigfile", sig,
                                           "-pkeyopt", "rsa_padding_mode:pss",
                                           "-pkeyopt", std::string("digest:") + p.hash_name,
                                           "-pkeyopt", "rsa_mgf1_md:sha256",
                                           "-pkeyopt", "rsa_pss_saltlen:" + std::to_string(p.salt)};
        Peer(verify);
        // The peer is not lenient: another salt length does not verify.
        verify.back() = "rsa_pss_saltlen:" + std::to_string(p.salt + 1);
        EXPECT_NE(PeerStatus(verify), 0);
    }
    EXPECT_FALSE(hash_file.empty());
}

// Covers four signature forms: ECDSA over a hash, ECDSA over a message, Ed25519, and the
// post-quantum fixture. The server returns ECDSA signatures as r||s, so those need wrapping before
// openssl can read them.
TEST_F(CryptoSimTest, EcdsaAndEd25519CheckedByOpenssl)
{
    const std::string message = "a file to sign";
    const std::string msg = Write("ecmsg", message);

    // ECDSA over a given hash (r||s, wrapped as DER for openssl).
    const std::string hash = Digest("sha256", msg);
    std::string rs = Sign(kEcdsa, kEcdsaSha256, "ec", hash);
    // Ends the test on a wrong length, since DerSignature would otherwise split r and s in the
    // wrong place.
    ASSERT_EQ(rs.size(), 64u);
    Peer({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", File("ec.pub.pem"), "-in", Write("ec.hash", hash),
          "-sigfile", Write("ec.sig", DerSignature(rs))});

    // Hash-and-sign on P-384: 96 bytes, checked over the message.
    rs = Sign(kEcdsaSha384, kEcdsaSha384, "p384", message);
    ASSERT_EQ(rs.size(), 96u);
    // dgst hashes the message itself, so the hash name has to match the mechanism. The public key
    // file is the one saved from the simulator's state during setup.
    Peer({"openssl", "dgst", "-sha384", "-verify", File("p384.pub.pem"), "-signature",
          Write("p384.sig", DerSignature(rs)), msg});

    // Ed25519 signs the message without a separate hash step, which is why openssl gets -rawin
    // with the message file. Its 64 bytes are already in the form openssl reads, so there is no
    // DER step.
    const std::string ed = Sign(kEddsa, kEddsa, "ed", message);
    ASSERT_EQ(ed.size(), 64u);
    Peer({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", File("ed.pub.pem"), "-rawin", "-in", msg,
          "-sigfile", Write("ed.sig", ed)});

    // The post-quantum key signs the fixture's message with its signature.
    const testutil::PqVector &v = testutil::FindPqVector(testutil::PqVerifyVectors(), "ML-DSA-44");
    // Both mechanisms are 0 for this key. The result is compared byte for byte with the recorded
    // signature instead of being checked by a peer, so the message has to be exactly that of the
    // vector.
    const std::string pq = Sign(0, 0, "pq", std::string(v.message.begin(), v.message.end()));
    EXPECT_EQ(pq, std::string(v.signature.begin(), v.signature.end()));
}

// Signatures made by openssl with its own keys, judged by the server: only
// a valid one verifies.
TEST_F(CryptoSimTest, VerifySucceedsOnlyForValidSignatures)
{
    const std::string message = "verify me";
    const std::string msg = Write("vmsg", message);
    struct Case {
        const char *key_id;
        uint64_t mechanism;
        std::vector<std::string> sign;
        bool ecdsa;
    };
    const std::vector<Case> cases = {
        {"rsa", kSha256RsaPkcs, {"openssl", "dgst", "-sha256", "-sign", File("rsa.pem"), msg}, false},
        {"ec", kEcdsaSha256, {"openssl", "dgst", "-sha256", "-sign", File("ec.pem"), msg}, true},
        {"ed", kEddsa, {"openssl", "pkeyutl", "-sign", "-inkey", File("ed.pem"), "-rawin", "-in", msg}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key_id);
        std::string sig = Peer(c.sign);
        // The script pads r and s to 32 bytes each, because DER drops leading zeros and the two
        // numbers can come out shorter.
        if (c.ecdsa) {
            // openssl writes DER; the server takes r||s of 32 bytes each.
            ProgramResult parsed = RunProgram({kPython, "-c",
                                               "import sys\n"
                                               "from cryptography.hazmat.primitives.asymmetric.utils import "
                                               "decode_dss_signature\n"
                                               "r, s = decode_dss_signature(open(sys.argv[1], 'rb').read())\n"
                                               "print((r.to_bytes(32, 'big') + s.to_bytes(32, 'big')).hex())\n",
                                               Write("der.sig", sig)});
            ASSERT_EQ(parsed.status, 0) << parsed.err;
            // 64 bytes print as 128 hex digits; the cut removes the newline after them.
            sig = Unhex(parsed.out.substr(0, 128));
        }
        const HsmObject *key = Key(c.key_id, HSM_CLASS_PUBLIC_KEY);
        int verified = 0;
        EXPECT_EQ(DadAraApiVerify(*h_, c.mechanism, c.mechanism, key, U(message), message.size(), U(sig), sig.size(),
                                  nullptr, &verified),
                  1)
            << ErrorText(*h_);
        EXPECT_EQ(verified, 1);

        // Flips one bit and keeps the length, so the refusal concerns the signature's value and
        // not its size. In a 64-byte signature the changed byte is number 32, the first of the
        // second half.
        sig[sig.size() / 2] ^= 0x01;
        // Preset to 1 so that the check for 0 below proves that the call wrote the result.
        verified = 1;
        EXPECT_EQ(DadAraApiVerify(*h_, c.mechanism, c.mechanism, key, U(message), message.size(), U(sig), sig.size(),
                                  nullptr, &verified),
                  0);
        EXPECT_EQ(verified, 0);
        // An invalid signature is reported as a failed call, not as a success with verified at 0.
        // The stack holds exactly two entries, the REST call first and then the server's reason.
        EXPECT_EQ(Errors(*h_), (Stack{{12, "REST call api/verify error"}, {32, "Signature verification failed"}}));
    }
}

// RSA encryption is randomized, so cipher texts cannot be compared. One side encrypts, the other
// decrypts, and the plain text has to come back, in both directions.
TEST_F(CryptoSimTest, RsaEncryptionBothWaysWithOpenssl)
{
    const std::string plain = "the plain text";
    const std::string label = "context label";
    DadAraMechanismParameter oaep{};
    oaep.ParameterType = "OAEP";
    // Stores a pointer into label, which therefore has to live until the last call that uses oaep.
    oaep.Oaep = {kSha256, kMgf1Sha256, 1, U(label), label.size()};
    // Hash, mask hash and label must be the same on both sides or decryption fails. openssl takes
    // the label as hex.
    const std::vector<std::string> oaep_options = {"-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt",
                                                   "rsa_oaep_md:sha256", "-pkeyopt", "rsa_mgf1_md:sha256",
                                                   "-pkeyopt", "rsa_oaep_label:" + Hex(label)};

    // OAEP with a label through the server, decrypted by openssl.
    unsigned char *out = nullptr;
    uint64_t length = 0;
    ASSERT_EQ(DadAraApiEncrypt(*h_, kRsaOaep, Key("rsa", HSM_CLASS_PUBLIC_KEY), U(plain), plain.size(), &oaep, &out,
                               &length),
              1)
        << ErrorText(*h_);
    // A 2048-bit key gives 256 bytes of cipher text however short the plain text is.
    EXPECT_EQ(length, 256u);
    std::vector<std::string> decrypt = {"openssl", "pkeyutl", "-decrypt", "-inkey", File("rsa.pem"), "-in",
                                        Write("oaep.ct", Str(out, length))};
    decrypt.insert(decrypt.end(), oaep_options.begin(), oaep_options.end());
    EXPECT_EQ(Peer(decrypt), plain);
    // Released before the loop below uses the same pointer for its own results.
    DadAraFreeResult(out);

    // Cipher texts made by openssl (PKCS#1 v1.5, and OAEP with the label),
    // decrypted through the server.
    struct Case {
        uint64_t mechanism;
        const DadAraMechanismParameter *parameter;
        std::vector<std::string> options;
    };
    // The first case has no options, because PKCS#1 v1.5 is the padding pkeyutl uses for RSA by
    // default.
    for (const Case &c : {Case{kRsaPkcs, nullptr, {}}, Case{kRsaOaep, &oaep, oaep_options}}) {
        SCOPED_TRACE(c.mechanism);
        std::vector<std::string> encrypt = {"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey",
                                            File("rsa.pub.pem"), "-in", Write("plain", plain)};
        encrypt.insert(encrypt.end(), c.options.begin(), c.options.end());
        const std::string ct = Peer(encrypt);
        ASSERT_EQ(DadAraApiDecrypt(*h_, c.mechanism, Key("rsa", HSM_CLASS_PRIVATE_KEY), U(ct), ct.size(),
                                   c.parameter, &out, &length),
                  1)
            << ErrorText(*h_);
        EXPECT_EQ(Str(out, length), plain);
        DadAraFreeResult(out);
    }
}

// With key and IV fixed, CBC gives the same bytes each time, so the server's cipher text can be
// compared directly with openssl's.
TEST_F(CryptoSimTest, AesCbcAgainstOpensslEnc)
{
    const std::string iv = Unhex("0f0e0d0c0b0a09080706050403020100");
    const std::string plain = "thirty-one bytes of plain text!";
    DadAraMechanismParameter p{};
    p.ParameterType = "IV";
    p.Iv = {U(iv), iv.size()};
    const HsmObject *key = Key("aes", HSM_CLASS_SECRET_KEY);
    // -K passes the key itself and not a password, so the output has no salt header and holds
    // cipher text only.
    const std::vector<std::string> enc = {"openssl", "enc", "-aes-256-cbc", "-K", kAesKeyHex, "-iv", Hex(iv)};

    // With padding: openssl's own padding; without: whole blocks as given.
    struct Case {
        uint64_t mechanism;
        std::string plain;
        bool pad;
    };
    // The plain text has 31 bytes, which padding fills up to 32. Without padding the length must
    // be a multiple of 16, so one more character makes it exactly two blocks.
    for (const Case &c : {Case{kAesCbcPad, plain, true}, Case{kAesCbc, plain + "!", false}}) {
        SCOPED_TRACE(c.mechanism);
        std::vector<std::string> argv = enc;
        if (!c.pad)
            argv.push_back("-nopad");
        const std::string expected = Peer(argv, c.plain);
        unsigned char *out = nullptr;
        uint64_t length = 0;
        ASSERT_EQ(DadAraApiEncrypt(*h_, c.mechanism, key, U(c.plain), c.plain.size(), &p, &out, &length), 1)
            << ErrorText(*h_);
        EXPECT_EQ(Hex(Str(out, length)), Hex(expected));
        DadAraFreeResult(out);

        // Decrypts what openssl produced, not the client's own output; a mistake made alike in
        // both directions would otherwise cancel out.
        ASSERT_EQ(DadAraApiDecrypt(*h_, c.mechanism, key, U(expected), expected.size(), &p, &out, &length), 1)
            << ErrorText(*h_);
        EXPECT_EQ(Str(out, length), c.plain);
        DadAraFreeResult(out);
    }
}

// Both sides compute the same secret: openssl from the peer's private key and the server key's
// public half, the server from its own private key and the peer's point. The four cases differ
// only in what is then done with that secret.
TEST_F(CryptoSimTest, EcdhDerivationAgainstOpenssl)
{
    // The shared secret as openssl computes it from the other side.
    const std::string z =
        Peer({"openssl", "pkeyutl", "-derive", "-inkey", File("peer.pem"), "-peerkey", File("ec.pub.pem")});
    // The raw secret is the x coordinate of the shared point, 32 bytes on P-256.
    ASSERT_EQ(z.size(), 32u);
    // The peer's point: the last 65 bytes of its SubjectPublicKeyInfo.
    const std::string spki = Peer({"openssl", "pkey", "-in", File("peer.pem"), "-pubout", "-outform", "DER"});
    // An uncompressed P-256 point is the byte 04 followed by x and y of 32 bytes each, 65 in all.
    // The check on the next line confirms that the cut starts at that 04.
    const std::string point = spki.substr(spki.size() - 65);
    ASSERT_EQ(point[0], '\x04');

    const std::string shared = "shared info";
    const std::string prepend = "front", append = "back", hmac_key = "hmac key bytes";
    // Each call overwrites kdf.in, which works because the hash is finished before the function
    // returns.
    auto sha256 = [&](const std::string &data) { return Digest("sha256", Write("kdf.in", data)); };
    const std::string hmac = Peer({"openssl", "dgst", "-sha256", "-binary", "-mac", "HMAC", "-macopt",
                                   "hexkey:" + Hex(hmac_key), Write("hmac.in", prepend + z + append)});

    // These structs keep pointers into the strings above, so the strings must stay unchanged until
    // the last derivation.
    DadAraMechanismParameter raw{}, x963{}, ms_hash{}, ms_hmac{};
    raw.ParameterType = "ECDH1";
    // The first field selects the derivation: 1 returns the secret itself, with no shared info,
    // and 6 below selects X9.63 with SHA-256.
    raw.Ecdh1 = {1, nullptr, 0, U(point), point.size()};
    x963.ParameterType = "ECDH1";
    x963.Ecdh1 = {6, U(shared), shared.size(), U(point), point.size()};
    ms_hash.ParameterType = "MSHASHECDH";
    ms_hash.MsHashEcdh = {kSha256, U(prepend), prepend.size(), U(append), append.size(), U(point), point.size()};
    ms_hmac.ParameterType = "MSHMACECDH";
    ms_hmac.MsHmacEcdh = {kSha256,      U(hmac_key),    hmac_key.size(), U(prepend), prepend.size(),
                          U(append),    append.size(),  U(point),        point.size()};
    struct Case {
        const char *name;
        const DadAraMechanismParameter *parameter;
        std::string expected;
    };
    const Case cases[] = {
        {"raw", &raw, z},
        // ANSI X9.63 with SHA-256, one block: SHA-256(Z || 00000001 || shared).
        {"x963", &x963, sha256(z + std::string("\0\0\0\1", 4) + shared)},
        {"hash", &ms_hash, sha256(prepend + z + append)},
        {"hmac", &ms_hmac, hmac},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char *out = nullptr;
        uint64_t length = 0;
        ASSERT_EQ(DadAraApiDeriveKey(*h_, kEcdh1Derive, Key("ec", HSM_CLASS_PRIVATE_KEY), c.parameter, &out, &length),
                  1)
            << ErrorText(*h_);
        EXPECT_EQ(Hex(Str(out, length)), Hex(c.expected));
        DadAraFreeResult(out);
    }
}

// python3-jwt decodes the tokens with the public keys; EdDSA tokens carry
// an Ed25519 signature over the SHA-256 of the signing input, which
// python3-cryptography checks.
TEST_F(CryptoSimTest, JwtsDecodedByPythonJwt)
{
    // For EdDSA the script checks the signature itself, since PyJWT would check it over the
    // signing input and not over its hash. Base64url drops the padding, so it is put back: 64
    // bytes make 86 characters, and -86 % 4 = 2 adds two signs. A bad signature raises an
    // exception, which gives a non-zero exit status; the fixed name is printed so that both
    // branches end with the same output.
    const char *check =
        "import base64, hashlib, sys, jwt\n"
        "from cryptography.hazmat.primitives import serialization\n"
        "token, pem, alg = sys.argv[1:4]\n"
        "key = serialization.load_pem_public_key(open(pem, 'rb').read())\n"
        "if alg == 'EdDSA':\n"
        "    h, p, s = token.split('.')\n"
        "    key.verify(base64.urlsafe_b64decode(s + '=' * (-len(s) % 4)),\n"
        "               hashlib.sha256((h + '.' + p).encode()).digest())\n"
        "    print('alice')\n"
        "else:\n"
        "    print(jwt.decode(token, key, algorithms=[alg])['sub'])\n";
    struct Case {
        const char *alg;
        const char *key_id;
        const char *pem;
    };
    const Case cases[] = {
        {"RS256", "rsa", "rsa.pub.pem"}, {"PS384", "rsa", "rsa.pub.pem"}, {"ES256", "ec", "ec.pub.pem"},
        {"ES384", "p384", "p384.pub.pem"}, {"EdDSA", "ed", "ed.pub.pem"},
    };
    const std::string payload_json = R"({"sub":"alice","iat":1700000000})";
    // One encoded payload serves every turn of the loop and is freed after it. Encoded strings are
    // released with free, tokens with DadAraFreeResult.
    char *payload = Base64URLEncode(U(payload_json), payload_json.size());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.alg);
        // The signing call takes no mechanism, so the alg in this header is what tells RS256 from
        // PS384 when both use the same RSA key.
        const std::string header_json = std::string(R"({"alg":")") + c.alg + R"(","typ":"JWT"})";
        char *header = Base64URLEncode(U(header_json), header_json.size());
        char *token = nullptr;
        uint64_t length = 0;
        ASSERT_EQ(DadAraApiSignJwt(*h_, Key(c.key_id, HSM_CLASS_PRIVATE_KEY), header, payload, nullptr, &token,
                                   &length),
                  1)
            << ErrorText(*h_);
        ASSERT_NE(token, nullptr);
        EXPECT_EQ(strlen(token), length);
        // rfind with position 0 is a test for a prefix: the token has to begin with the header and
        // payload exactly as they were passed.
        EXPECT_EQ(std::string(token).rfind(std::string(header) + "." + payload + ".", 0), 0u) << token;
        EXPECT_EQ(Peer({kPython, "-c", check, token, File(c.pem), c.alg}), "alice\n");
        DadAraFreeResult(token);
        free(header);
    }
    free(payload);
}

// Keys made by openssl in four forms are uploaded, listed again, used to
// sign, and the signatures checked with openssl's own public key.
TEST_F(CryptoSimTest, StoredKeysSignForTheirOwnPublicKey)
{
    // Holds quotes, a percent sign and a backslash, characters that JSON, shells or URL encoding
    // treat specially, so an upload that altered them could not open the key.
    const std::string password = R"(pa"ss%w'ord\)";
    const std::string message = "signed with an uploaded key";
    const std::string msg = Write("upmsg", message);
    struct Case {
        const char *name;
        std::vector<std::string> make;  // writes "up.key" (the form uploaded); "up.pem" stays the plain key
        const char *password;
        bool send_public;
        uint64_t mechanism;
        uint32_t key_type;
    };
    // Every round overwrites these same files, so a round must be finished with them before the
    // next begins.
    const std::string up_pem = File("up.pem"), up_key = File("up.key");
    const std::vector<Case> cases = {
        {"rsa pem", {"openssl", "pkey", "-in", up_pem, "-out", up_key}, nullptr, true, kSha256RsaPkcs, HSM_KEY_RSA},
        {"ec encrypted pem",
         {"openssl", "pkey", "-in", up_pem, "-aes256", "-passout", "pass:" + password, "-out", up_key},
         password.c_str(), false, kEcdsaSha256, HSM_KEY_EC},
        {"ed25519 der", {"openssl", "pkey", "-in", up_pem, "-outform", "DER", "-out", up_key}, nullptr, true, kEddsa,
         HSM_KEY_EDDSA},
        {"rsa pkcs12", {}, password.c_str(), false, kSha256RsaPkcs, HSM_KEY_RSA},
    };
    // Matched to cases by index: entry i makes the key for cases[i], so a new case needs an entry
    // at the same place here.
    const std::vector<std::vector<std::string>> generate = {
        {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"},
        {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"},
        {"-algorithm", "ED25519"},
        {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        std::vector<std::string> gen = {"openssl", "genpkey"};
        gen.insert(gen.end(), generate[i].begin(), generate[i].end());
        gen.insert(gen.end(), {"-out", up_pem});
        Peer(gen);
        Peer({"openssl", "pkey", "-in", up_pem, "-pubout", "-out", File("up.pub.pem")});
        // An empty command marks the PKCS#12 case, which takes two steps: a self-signed
        // certificate is made for the key, then both are packed together.
        if (c.make.empty()) {
            Peer({"openssl", "req", "-x509", "-new", "-key", up_pem, "-subj", "/CN=upload", "-days", "1", "-out",
                  File("up.crt")});
            Peer({"openssl", "pkcs12", "-export", "-inkey", up_pem, "-in", File("up.crt"), "-passout",
                  "pass:" + password, "-out", up_key});
        } else {
            Peer(c.make);
        }
        const std::string private_key = testutil::ReadFile(up_key);
        const std::string public_der =
            Peer({"openssl", "pkey", "-in", up_pem, "-pubout", "-outform", "DER"});
        // The length of the public key is passed even when its pointer is null, so the null
        // pointer alone says that no public key is sent.
        ASSERT_EQ(DadAraApiStoreObject(*h_, "UPLOAD", nullptr, c.send_public ? U(public_der) : nullptr,
                                       static_cast<int64_t>(public_der.size()), U(private_key),
                                       static_cast<int64_t>(private_key.size()), "2024-05-01T12:00:00Z", "client-1",
                                       c.password),
                  1)
            << ErrorText(*h_);

        // The cache keeps what it had; a filtered listing shows the upload.
        DadAraFilterHandle *filter = nullptr;
        ASSERT_EQ(DadAraFilterCreate(&filter, nullptr), 1);
        // Only carries the KeyId into the filter. The object type is added as a second condition
        // because the public record has the same KeyId.
        HsmObject named{};
        named.KeyId = const_cast<char *>("UPLOAD");
        ASSERT_EQ(DadAraFilterAddKeyId(filter, &named, nullptr), 1);
        ASSERT_EQ(DadAraFilterAddObjectType(filter, HSM_CLASS_PRIVATE_KEY, nullptr), 1);
        HsmObject *list = nullptr;
        ASSERT_EQ(DadAraApiGetObjects(*h_, filter, 0, 0, nullptr, nullptr, &list), 1) << ErrorText(*h_);
        DadAraFilterFree(filter);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->Next, nullptr);
        // The record began with Token false in the scenario, so 1 shows that the upload reached
        // it.
        EXPECT_EQ(list->Token, 1u);
        EXPECT_EQ(list->PrivateKey.KeyType, c.key_type);

        unsigned char *sig = nullptr;
        uint64_t length = 0;
        // Signs with the freshly listed record and not with one from Key, since the cached record
        // dates from before the upload.
        ASSERT_EQ(DadAraApiSign(*h_, c.mechanism, c.mechanism, list, U(message), message.size(), nullptr, &sig,
                                &length),
                  1)
            << ErrorText(*h_);
        std::string signature = Str(sig, length);
        DadAraFreeResult(sig);
        // Unlike the cached list that Key reads, this list belongs to the caller and is given back
        // through the handle. The record must not be used after this.
        EXPECT_EQ(DadAraFreeObjectList(*h_, list), 1);
        if (c.mechanism == kEddsa) {
            Peer({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", File("up.pub.pem"), "-rawin", "-in", msg,
                  "-sigfile", Write("up.sig", signature)});
        } else {
            if (c.mechanism == kEcdsaSha256)
                signature = DerSignature(signature);
            Peer({"openssl", "dgst", "-sha256", "-verify", File("up.pub.pem"), "-signature",
                  Write("up.sig", signature), msg});
        }
    }

    // A public key of another pair is refused by the server.
    const std::string private_key = testutil::ReadFile(File("up.pem"));
    const std::string other = Peer({"openssl", "pkey", "-in", File("rsa.pem"), "-pubout", "-outform", "DER"});
    EXPECT_EQ(DadAraApiStoreObject(*h_, "UPLOAD", nullptr, U(other), static_cast<int64_t>(other.size()),
                                   U(private_key), static_cast<int64_t>(private_key.size()), nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(Errors(*h_), (Stack{{12, "REST call api/storeobject error"},
                                  {32, "The public key does not belong to the private key"}}));
}

// What each kind of reply leaves on the error stack, for sign and for
// verify (scripted replies; the key is a record of the test's own).
TEST(CryptoReplies, ErrorStackPerReply)
{
    struct Case {
        const char *step;
        Stack sign;                     // empty: success
        Stack verify;                   // empty: success
        // Set only where a successful reply has bytes worth comparing.
        std::optional<std::string> signature;
    };
    const std::string rest_sign = "REST call api/sign error", rest_verify = "REST call api/verify error";
    // TryLater changes the codes: the server's text gets 34 instead of 32, and for verify the REST
    // entry becomes 34 too, while for sign it stays 12. A control character in the text turns into
    // "?". A Success nested in another object does not count. A reply without ResultData is enough
    // for verify but not for sign, whereas the incomplete base64 "AAE" fails both. Status 500
    // fails although its body claims success.
    const std::vector<Case> cases = {
        {R"({"status": 200, "json": {"Success": true, "ResultData": "AAEC"}})", {}, {}, std::string("\0\1\2", 3)},
        {R"({"status": 200, "json": {"Success": false, "TryLater": true, "Error": "busy"}})",
         {{12, rest_sign}, {34, "busy"}}, {{34, rest_verify}, {34, "busy"}}, {}},
        {R"({"status": 200, "json": {"Success": false, "TryLater": true}})", {{12, rest_sign}}, {{34, rest_verify}},
         {}},
        {R"({"status": 200, "json": {"Success": false, "Error": "denied\u0007"}})", {{12, rest_sign}, {32, "denied?"}},
         {{12, rest_verify}, {32, "denied?"}}, {}},
        {R"({"status": 200, "body": "<html>not json</html>"})", {{12, rest_sign}}, {{12, rest_verify}}, {}},
        {R"({"status": 200, "json": {"X": {"Success": true}, "Success": false}})", {{12, rest_sign}},
         {{12, rest_verify}}, {}},
        {R"({"status": 200, "json": {"Success": true}})",
         {{12, rest_sign}, {12, "The server's reply holds no result data"}}, {}, {}},
        {R"({"status": 200, "json": {"Success": true, "ResultData": "AAE"}})", {{12, rest_sign}},
         {{12, rest_verify}}, {}},
        {R"({"status": 500, "reason": "Internal Server Error", "json": {"Success": true, "ResultData": "AAEC"}})",
         {{13, ""}, {13, ""}}, {{13, ""}, {13, ""}}, {}},
    };
    // Joins the replies into two JSON lists in case order. The loop below makes one sign and one
    // verify call per case, so each call meets the reply meant for it.
    std::string sign_steps, verify_steps;
    for (const Case &c : cases) {
        sign_steps += std::string(sign_steps.empty() ? "" : ",") + c.step;
        verify_steps += std::string(verify_steps.empty() ? "" : ",") + c.step;
    }
    testutil::SimOptions o;
    o.scenario = R"({"tokens": [{"user": "alice", "access_token": "AT-REPLY"}],
                     "scripts": {"/dezeve/api/sign": [)" + sign_steps + R"(],
                                 "/dezeve/api/verify": [)" + verify_steps + "]}}";
    SimServer sim(o);
    // Replaces the stored settings for the same instance, so the handle has to be opened after
    // this to reach the new simulator.
    testutil::SetUserValues(kInstance, {{"Auth Server Url", sim.url("vavared/")},
                                        {"Hsm Server Url", sim.url("dezeve/")},
                                        {"CA Trust", sim.ca_path()},
                                        {"Access Token", "AT-REPLY"}});
    testutil::ClientHandle h(kInstance);
    // Filled in by hand, with the other fields zero, so no object listing is needed before the
    // calls.
    HsmObject key{};
    key.KeyId = const_cast<char *>("K");
    key.Token = 1;
    const std::string data = "data";

    // The status errors carry the URL and the body; only their codes are
    // compared.
    auto compare = [](Stack got, const Stack &want) {
        // Returns from the lambda only, and keeps the loop below from indexing past the end of a
        // shorter stack.
        ASSERT_EQ(got.size(), want.size());
        // An empty expected text accepts whatever text was reported: {13, ""} matches any entry
        // with code 13.
        for (size_t i = 0; i < want.size(); ++i)
            if (want[i].second.empty())
                got[i].second.clear();
        EXPECT_EQ(got, want);
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.step);
        // Starts from values no call would return, so that null and 0 after a failure prove that
        // both outputs were reset.
        unsigned char *sig = reinterpret_cast<unsigned char *>(1);
        uint64_t length = 99;
        int ok = DadAraApiSign(h, kRsaPkcs, kSha256RsaPkcs, &key, U(data), data.size(), nullptr, &sig, &length);
        EXPECT_EQ(ok, c.sign.empty() ? 1 : 0);
        compare(Errors(h), c.sign);
        if (ok && c.signature) {
            EXPECT_EQ(Str(sig, length), *c.signature);
        }
        if (!ok) {
            EXPECT_EQ(sig, nullptr);
            EXPECT_EQ(length, 0u);
        }
        // The placeholder address must never be freed. If the call left it in place, null is
        // passed instead.
        DadAraFreeResult(sig == reinterpret_cast<unsigned char *>(1) ? nullptr : sig);

        // 7 is neither result, so equality with the return value below shows that verified is
        // written on success and on failure alike.
        int verified = 7;
        // The data also serves as the signature; its content has no effect, because the reply is
        // scripted.
        ok = DadAraApiVerify(h, kRsaPkcs, kSha256RsaPkcs, &key, U(data), data.size(), U(data), data.size(), nullptr,
                             &verified);
        EXPECT_EQ(ok, c.verify.empty() ? 1 : 0);
        EXPECT_EQ(verified, ok);
        compare(Errors(h), c.verify);
    }
    // One request per case means that no reply made the client try again, not even TryLater. A
    // repeated request would also have used up the reply of the next case.
    EXPECT_EQ(testutil::RequestsTo(sim, "/dezeve/api/sign").size(), cases.size());
}

}  // namespace crypto_sim_test
