// The key commands under the real peers: the daemon exports each card's
// OpenPGP key (self-signed by the server), GnuPG imports and checks it, and
// then gpg signs, verifies and decrypts and ssh-keygen signs and verifies
// through gpg-agent running our daemon against the simulator. Also the
// server's own copy of a key (used only when its fingerprint is the card's)
// and a key upload through gpg-connect-agent.
#include "configenv.h"
#include "gcrypt_check.h"
#include "program.h"
#include "scd_scenario.h"
#include "sim_fixture.h"
#include "testutil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace scd_keys_gpg_test {

ORVALT_ISOLATE_CONFIG("scd");

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

using testutil::CardObject;
using testutil::GcryCardSerial;
using testutil::ProgramResult;

using testutil::kScdDaemon;

size_t Count(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

class ScdKeysGpgTest : public testutil::ScdDaemonTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(testutil::GcryptStart());
        home_ = NewGnupgHome();
        UseDaemonInAgent(home_, "enable-ssh-support\n");
    }

    testutil::ProgramOptions Options(const std::string &home, const std::string &input = "")
    {
        testutil::ProgramOptions o;
        o.input = input;
        o.env = {"GNUPGHOME=" + home, "SSH_AUTH_SOCK=" + home + "/S.gpg-agent.ssh"};
        o.timeout_ms = 60000;
        return o;
    }

    ProgramResult Gpg(std::vector<std::string> args, const std::string &input = "", const std::string &home = "")
    {
        const std::string &h = home.empty() ? home_ : home;
        std::vector<std::string> argv = {"gpg", "--homedir", h, "--batch", "--yes"};
        argv.insert(argv.end(), args.begin(), args.end());
        return testutil::RunProgram(argv, Options(h, input));
    }

    ProgramResult Agent(const std::vector<std::string> &commands)
    {
        return ConnectAgent(home_, commands, {"SSH_AUTH_SOCK=" + home_ + "/S.gpg-agent.ssh"});
    }

    ProgramResult Run(const std::vector<std::string> &argv, const std::string &input = "")
    {
        return testutil::RunProgram(argv, Options(home_, input));
    }

    // ssh-keygen signs the message with the OpenSSH public key's private key
    // through the agent (and so the daemon), and the signature verifies.
    void ExpectSshSignature(const std::string &key, const std::string &message)
    {
        const std::string pub = home_ + "/id.pub";
        testutil::WriteFile(pub, key + "\n");
        testutil::WriteFile(home_ + "/allowed", "card " + key + "\n");
        ProgramResult s = Run({"ssh-keygen", "-Y", "sign", "-f", pub, "-n", "file", message});
        ASSERT_EQ(s.status, 0) << s.err;
        s = Run({"ssh-keygen", "-Y", "verify", "-f", home_ + "/allowed", "-I", "card", "-n", "file", "-s",
                 message + ".sig"},
                testutil::ReadFile(message));
        EXPECT_EQ(s.status, 0) << s.out << s.err;
        std::filesystem::remove(message + ".sig");
    }

    // The primary fingerprint of each imported key, by user ID.
    std::map<std::string, std::string> Fingerprints()
    {
        ProgramResult r = Gpg({"--with-colons", "--list-keys"});
        EXPECT_EQ(r.status, 0) << r.err;
        return testutil::PrimaryFingerprintsByUid(r.out);
    }

    std::string home_;
};

TEST_F(ScdKeysGpgTest, GpgAndSshSignVerifyAndDecryptThroughTheDaemon)
{
    struct Card {
        std::string keyId, name;
        std::string signing, encryption, authentication;  // key names, or empty
    };
    const std::vector<Card> cards = {
        {"env-a", "Alice RSA", "rsa", "rsaE", "ed"},
        {"env-b", "Bob P-256", "p256", "rsa4096", "p256A"},
        {"env-c", "Carol P-384", "p384", "", "rsaA"},
        {"env-d", "Dave P-521", "p521", "", ""},
        {"env-e", "Eve Ed25519", "ed2", "", ""},
    };
    std::vector<CardObject> objects;
    for (const Card &c : cards) {
        objects.push_back({c.keyId, "signing", c.signing, c.name});
        if (!c.encryption.empty())
            objects.push_back({c.keyId, "encryption", c.encryption, c.name});
        if (!c.authentication.empty())
            objects.push_back({c.keyId, "authentication", c.authentication, c.name});
    }
    StartSim({{"rsa", "generate:rsa2048"},
              {"rsaE", "generate:rsa2048"},
              {"rsaA", "generate:rsa2048"},
              {"rsa4096", "generate:rsa4096"},
              {"p256", "generate:p256"},
              {"p256A", "generate:p256"},
              {"p384", "generate:p384"},
              {"p521", "generate:p521"},
              {"ed", "generate:ed25519"},
              {"ed2", "generate:ed25519"}},
             objects);

    // Every card's key, exported by the one-shot command, imports with
    // valid self-signatures.
    ProgramResult r = Run({kScdDaemon, "export-all"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string exported = home_ + "/cards.gpg";
    testutil::WriteFile(exported, r.out);
    r = Gpg({"--list-packets", exported});
    ASSERT_EQ(r.status, 0) << r.err;
    // Keys, user IDs, certifications and bindings: 5 + 5 + 5 + 2 * 5 subkeys.
    EXPECT_EQ(Count(r.out, ":public key packet:"), cards.size());
    EXPECT_EQ(Count(r.out, ":user ID packet:"), cards.size());
    EXPECT_EQ(Count(r.out, ":public sub key packet:"), 5u);
    EXPECT_EQ(Count(r.out, ":signature packet:"), cards.size() + 5);
    {
        // Per key: key, user ID, certification, then the authentication
        // subkey and its binding before the encryption subkey and its
        // binding. Alice's are Ed25519 (22) and RSA (1), Bob's ECDSA (19)
        // and RSA.
        std::vector<std::string> keys;
        std::stringstream in(r.out);
        std::string line;
        bool subkey = false;
        while (std::getline(in, line)) {
            if (line == ":public key packet:")
                keys.emplace_back();
            if (keys.empty() || line.empty())
                continue;
            if (line[0] == ':') {
                keys.back() += line.substr(1, line.find(" packet") - 1) + ";";
                subkey = line == ":public sub key packet:";
            } else if (subkey && line.rfind("\tversion 4, algo ", 0) == 0) {
                keys.back() += line.substr(17, line.find(',', 17) - 17) + ";";
                subkey = false;
            }
        }
        const std::string both = "public key;user ID;signature;public sub key;%s;signature;public sub key;1;signature;";
        auto with = [&](const char *algo) {
            std::string s = both;
            return s.replace(s.find("%s"), 2, algo);
        };
        EXPECT_EQ(std::count(keys.begin(), keys.end(), with("22")), 1) << r.out;
        EXPECT_EQ(std::count(keys.begin(), keys.end(), with("19")), 1) << r.out;
    }
    r = Gpg({"--import", exported});
    ASSERT_EQ(r.status, 0) << r.err;
    r = Gpg({"--check-sigs"});
    EXPECT_EQ(Count(r.out, "\nsig!"), cards.size() + 5) << r.out;
    EXPECT_THAT(r.out, AllOf(Not(HasSubstr("sig-")), Not(HasSubstr("sig%"))));
    std::map<std::string, std::string> fpr = Fingerprints();
    ASSERT_EQ(fpr.size(), cards.size());

    // The agent learns each card (stand-in keys for its slots).
    for (const Card &c : cards) {
        r = Agent({"SCD SERIALNO --demand=" + GcryCardSerial(c.keyId)});
        ASSERT_THAT(r.out, HasSubstr("S SERIALNO " + GcryCardSerial(c.keyId))) << r.out << r.err;
        r = Gpg({"--card-status"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    const size_t requestsBefore = sim_->Requests().size();

    const std::string message = home_ + "/message.txt";
    testutil::WriteFile(message, "Signed through the daemon.\n");
    for (const Card &c : cards) {
        SCOPED_TRACE(c.name);
        const std::string &key = fpr[c.name];
        ASSERT_EQ(key.size(), 40u);
        size_t signsBefore = 0;
        for (const auto &q : sim_->Requests())
            signsBefore += q.path == "/dezeve/api/sign";
        r = Gpg({"-u", key + "!", "--detach-sign", "-o", home_ + "/message.sig", message});
        ASSERT_EQ(r.status, 0) << r.err;
        size_t signsAfter = 0;
        for (const auto &q : sim_->Requests())
            signsAfter += q.path == "/dezeve/api/sign";
        EXPECT_EQ(signsAfter, signsBefore + 1);  // one server request per signature
        r = Gpg({"--verify", home_ + "/message.sig", message});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_THAT(r.err, HasSubstr("Good signature from \"" + c.name + "\""));
        r = Gpg({"--list-packets", home_ + "/message.sig"});
        EXPECT_EQ(r.status, 0) << r.err;

        r = Gpg({"-u", key + "!", "--sign", "-o", home_ + "/message.gpg", message});
        ASSERT_EQ(r.status, 0) << r.err;
        r = Gpg({"--decrypt", home_ + "/message.gpg"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "Signed through the daemon.\n");
        EXPECT_THAT(r.err, HasSubstr("Good signature"));
    }

    // Decryption with RSA-2048 and RSA-4096 card keys.
    for (const Card &c : {cards[0], cards[1]}) {
        SCOPED_TRACE(c.name);
        r = Gpg({"--trust-model", "always", "-r", fpr[c.name], "-o", home_ + "/secret.gpg", "--encrypt", message});
        ASSERT_EQ(r.status, 0) << r.err;
        r = Gpg({"--decrypt", home_ + "/secret.gpg"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "Signed through the daemon.\n");
    }

    // Everything the agent's daemon asked went over one kept-alive
    // connection.
    std::set<uint64_t> connections;
    std::vector<testutil::SimRequest> requests = sim_->Requests();
    for (size_t i = requestsBefore; i < requests.size(); ++i)
        connections.insert(requests[i].conn);
    EXPECT_EQ(connections.size(), 1u);

    // SSH: the authentication keys (Ed25519, ECDSA, RSA) through the agent.
    r = Gpg({"--with-colons", "--with-keygrip", "--list-keys"});
    std::vector<std::string> authGrips;
    {
        std::stringstream in(r.out);
        std::string line;
        bool auth = false;
        while (std::getline(in, line)) {
            std::vector<std::string> f = testutil::ColonFields(line);
            if (f.size() > 11 && (f[0] == "pub" || f[0] == "sub"))
                auth = f[11].find('a') != std::string::npos;
            else if (f.size() > 9 && f[0] == "grp" && auth)
                authGrips.push_back(f[9]);
        }
    }
    ASSERT_EQ(authGrips.size(), 3u) << r.out;
    // The agent finds them on the cards itself: listing them in sshcontrol
    // as well would show each twice.
    r = Run({"ssh-add", "-L"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Count(r.out, "ssh-ed25519 "), 1u) << r.out;
    EXPECT_EQ(Count(r.out, "ecdsa-sha2-nistp256 "), 1u) << r.out;
    EXPECT_EQ(Count(r.out, "ssh-rsa "), 1u) << r.out;
    std::stringstream keys(r.out);
    std::string line;
    while (std::getline(keys, line)) {
        SCOPED_TRACE(line.substr(0, 20));
        ExpectSshSignature(line, message);
    }
}

// A server that answers with bytes that are no signature: gpg reports the
// failure and writes no signature (the agent checks RSA signatures itself,
// not ECDSA and EdDSA ones: the daemon's own check is all there is).
TEST_F(ScdKeysGpgTest, GpgWritesNoSignatureWhenTheServerAnswersWrongBytes)
{
    const std::string shortAnswer = "{\"status\": 200, \"json\": {\"Success\": true, \"ResultData\": \"AAAA\"}}";
    // 64 bytes of 0x5A: as long as a P-256 or Ed25519 signature.
    std::string wrong;
    for (int i = 0; i < 21; ++i)
        wrong += "Wlpa";
    const std::string wrongAnswer =
        "{\"status\": 200, \"json\": {\"Success\": true, \"ResultData\": \"" + wrong + "Wg==\"}}";
    // The two self-signatures of the export pass; then the bad answers.
    StartSim({{"p256", "generate:p256"}, {"ed", "generate:ed25519"}},
             {{"env-p", "signing", "p256", "P-256 Card"}, {"env-e", "signing", "ed", "Ed25519 Card"}}, false,
             ",\"scripts\": {\"/dezeve/api/sign\": [\"pass\", \"pass\", " + shortAnswer + ", " + wrongAnswer + ", " +
                 shortAnswer + ", " + wrongAnswer + ", \"pass\"]}");
    ProgramResult r = Run({kScdDaemon, "export-all"});
    ASSERT_EQ(r.status, 0) << r.err;
    testutil::WriteFile(home_ + "/cards.gpg", r.out);
    ASSERT_EQ(Gpg({"--import", home_ + "/cards.gpg"}).status, 0);
    std::map<std::string, std::string> fpr = Fingerprints();
    for (const char *keyId : {"env-p", "env-e"}) {
        r = Agent({"SCD SERIALNO --demand=" + GcryCardSerial(keyId)});
        ASSERT_THAT(r.out, HasSubstr("S SERIALNO ")) << r.out << r.err;
        ASSERT_EQ(Gpg({"--card-status"}).status, 0);
    }
    const std::string message = home_ + "/message.txt", signature = home_ + "/message.sig";
    testutil::WriteFile(message, "Never signed wrongly.\n");
    for (const char *name : {"P-256 Card", "Ed25519 Card"}) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            SCOPED_TRACE(std::string(name) + (attempt ? ": wrong bytes" : ": too short"));
            r = Gpg({"-u", fpr[name] + "!", "--detach-sign", "-o", signature, message});
            EXPECT_NE(r.status, 0) << r.err;
            EXPECT_THAT(r.err, HasSubstr("signing failed: Bad signature"));
            EXPECT_FALSE(std::filesystem::exists(signature));
        }
    }
    // A good answer signs as ever.
    r = Gpg({"-u", fpr["P-256 Card"] + "!", "--detach-sign", "-o", signature, message});
    ASSERT_EQ(r.status, 0) << r.err;
    r = Gpg({"--verify", signature, message});
    EXPECT_EQ(r.status, 0) << r.err;
}

// The OpenSSH public key ("type base64") of a PEM public key, made by
// python3-cryptography.
std::string SshPublicKey(const std::string &pem)
{
    ProgramResult r = testutil::RunProgram(
        {"/usr/bin/python3", "-c",
         "import sys\n"
         "from cryptography.hazmat.primitives import serialization as s\n"
         "k = s.load_pem_public_key(sys.argv[1].encode())\n"
         "print(k.public_bytes(s.Encoding.OpenSSH, s.PublicFormat.OpenSSH).decode())\n",
         pem});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
}

TEST_F(ScdKeysGpgTest, SshFindsEachCardsAuthenticationKeyWithoutSshcontrol)
{
    // Ed25519, P-256 and RSA authentication keys on three cards; the fourth
    // card has none.
    StartSim({{"s1", "generate:ed25519"},
              {"s2", "generate:ed25519"},
              {"s3", "generate:ed25519"},
              {"s4", "generate:ed25519"},
              {"ed", "generate:ed25519"},
              {"p256", "generate:p256"},
              {"rsa", "generate:rsa2048"}},
             {{"env-ed", "signing", "s1", "Ed Card"},
              {"env-ed", "authentication", "ed", "Ed Card"},
              {"env-ec", "signing", "s2", "EC Card"},
              {"env-ec", "authentication", "p256", "EC Card"},
              {"env-rsa", "signing", "s3", "RSA Card"},
              {"env-rsa", "authentication", "rsa", "RSA Card"},
              {"env-none", "signing", "s4", "No Auth"}});
    // The keys the server holds, and the short serial number of their card.
    std::map<std::string, std::string> expected;  // OpenSSH key -> comment
    const std::map<std::string, std::string> cardOf = {{"ed", "env-ed"}, {"p256", "env-ec"}, {"rsa", "env-rsa"}};
    const testutil::Json state = sim_->State();
    for (const testutil::Json &o : state["objects"].array()) {
        const testutil::Json *name = o.find("key");
        if (!name || !name->is_string() || !cardOf.count(name->str()))
            continue;
        const std::string serial = GcryCardSerial(cardOf.at(name->str()));
        expected[SshPublicKey(o["public_key_pem"].str())] =
            "cardno:" + serial.substr(16, 4) + " " + serial.substr(20, 8);
    }
    ASSERT_EQ(expected.size(), 3u);
    ASSERT_FALSE(std::filesystem::exists(home_ + "/sshcontrol"));

    ProgramResult r = Run({"gpgconf", "--homedir", home_, "--launch", "gpg-agent"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = Run({"ssh-add", "-L"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::map<std::string, std::string> listed;
    std::stringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        size_t second = line.find(' ', line.find(' ') + 1);
        listed[line.substr(0, second)] = second == std::string::npos ? "" : line.substr(second + 1);
    }
    EXPECT_EQ(listed, expected) << r.out;

    // ssh signs with each of them through the agent and the daemon.
    const std::string message = home_ + "/message.txt";
    testutil::WriteFile(message, "Signed for ssh.\n");
    for (const auto &[key, comment] : listed) {
        SCOPED_TRACE(key.substr(0, 20));
        ExpectSshSignature(key, message);
    }
}

// The console's EXPORT reply as bytes.
std::string ExportedBytes(const std::string &out)
{
    std::string data;
    std::stringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("D ", 0) == 0)
            data += testutil::ScdUnescape(line.substr(2));
    return data;
}

TEST_F(ScdKeysGpgTest, ArmoredKeysImportAndTheServersCopyIsUsedOnlyWithTheCardsFingerprint)
{
    // Keys in files, so that a second simulator holds the same ones.
    const std::string rsaFile = home_ + "/rsa.pem", edFile = home_ + "/ed.pem";
    ASSERT_EQ(Run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", rsaFile})
                  .status,
              0);
    ASSERT_EQ(Run({"openssl", "genpkey", "-algorithm", "ED25519", "-out", edFile}).status, 0);
    const std::vector<std::pair<std::string, std::string>> keys = {{"rsa", rsaFile}, {"ed", edFile}};

    // Names of thirteen lengths make armored keys of every binary length
    // modulo 3 (CRC-24 line and 64-column lines): each key type meets each
    // length modulo 3 at least twice, so that signatures whose numbers come
    // a byte short (a leading zero byte) cannot take a length away, as they
    // could with one key a length. The creation times make the cards' keys
    // differ.
    constexpr int kCards = 13;
    std::vector<CardObject> objects;
    for (int i = 0; i < kCards; ++i) {
        const std::string day = (i + 1 < 10 ? "0" : "") + std::to_string(i + 1);
        objects.push_back({"env-" + std::to_string(i), "signing", i % 2 ? "ed" : "rsa", std::string(5 + i, 'N'),
                           "2024-01-" + day + "T00:00:00Z"});
    }
    objects.push_back({"env-x", "issuer", "ed", "Issuer"});
    StartSim(keys, objects);

    std::set<size_t> residues;
    std::map<std::string, std::string> binary;  // KeyId -> exported key
    for (int i = 0; i < kCards; ++i) {
        const std::string keyId = "env-" + std::to_string(i);
        testutil::ProgramOptions o =
            Options(home_, "SERIALNO --demand=" + GcryCardSerial(keyId) + "\nEXPORT --armor\n");
        ProgramResult r = testutil::RunProgram({kScdDaemon, "--no-server"}, o);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string armored = ExportedBytes(r.out);
        ASSERT_TRUE(armored.rfind("-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n", 0) == 0) << armored;
        std::stringstream in(armored);
        std::string line;
        while (std::getline(in, line))
            EXPECT_LE(line.size(), 64u);
        EXPECT_THAT(armored, HasSubstr("\n="));  // the CRC-24 line
        testutil::WriteFile(home_ + "/key.asc", armored);
        r = Gpg({"--dearmor", "-o", home_ + "/key.bin", home_ + "/key.asc"});
        ASSERT_EQ(r.status, 0) << r.err;
        binary[keyId] = testutil::ReadFile(home_ + "/key.bin");
        residues.insert(binary[keyId].size() % 3);
        r = Gpg({"--import", home_ + "/key.asc"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_THAT(r.err, HasSubstr("imported: 1"));
    }
    EXPECT_EQ(residues.size(), 3u);
    ProgramResult r = Gpg({"--check-sigs"});
    EXPECT_EQ(Count(r.out, "\nsig!"), static_cast<size_t>(kCards)) << r.out;

    // A server that keeps keys: first a reply whose key is another card's
    // (its Fingerprint member claims the right one), then the card's own,
    // then the card's own under a wrong Fingerprint member. Only the second
    // is used; the others are replaced by the key the daemon builds.
    std::string fpr0;
    for (const auto &[uid, f] : Fingerprints())
        if (uid == std::string(5, 'N'))
            fpr0 = f;
    ASSERT_EQ(fpr0.size(), 40u);
    auto b64 = [](const std::string &bytes) {
        return testutil::RunProgram({"/usr/bin/python3", "-c",
                                     "import base64,sys; print(base64.b64encode(bytes.fromhex(sys.argv[1])).decode())",
                                     testutil::Hex(bytes)})
            .out;
    };
    auto reply = [&](const std::string &key, const std::string &fingerprint) {
        std::string k = b64(key);
        k.pop_back();
        return "{\"status\": 200, \"json\": {\"Success\": true, \"Fingerprint\": \"" + fingerprint +
               "\", \"PublicKey\": \"" + k + "\"}}";
    };
    const std::string script = ",\"scripts\": {\"/dezeve/api/getgpgpublickey\": [" +
                               reply(binary["env-2"], fpr0) + ", " + reply(binary["env-0"], fpr0) + ", " +
                               reply(binary["env-0"], std::string(40, '0')) + ", " +
                               reply(binary["env-1"], fpr0) + "]}";
    sim_.reset();
    StartSim(keys, objects, false, script);
    testutil::ProgramOptions o = Options(home_, "SERIALNO --demand=" + GcryCardSerial("env-0") +
                                                    "\nEXPORT\nEXPORT\nEXPORT\nSERIALNO --demand=" +
                                                    GcryCardSerial("env-x") + "\nEXPORT\n");
    r = testutil::RunProgram({kScdDaemon, "--no-server"}, o);
    EXPECT_EQ(Count(r.err, "WARNING: Fingerprint does not match expected value!\n"), 3u) << r.err;
    EXPECT_THAT(r.err, HasSubstr("\tLocal:  " + fpr0 + "\n"));
    // Split the three exports at their status lines.
    std::vector<std::string> outs;
    size_t start = 0;
    for (size_t at = r.out.find("S ORVALTSCD-STATUS 0"); at != std::string::npos;
         at = r.out.find("S ORVALTSCD-STATUS 0", at + 1)) {
        outs.push_back(ExportedBytes(r.out.substr(start, at - start)));
        start = at + 1;
    }
    ASSERT_EQ(outs.size(), 3u) << r.out;
    EXPECT_EQ(outs[1], binary["env-0"]);  // the server's copy, as it is
    for (int i : {0, 2}) {
        // Built here: the card's key, freshly signed.
        testutil::WriteFile(home_ + "/built.gpg", outs[static_cast<size_t>(i)]);
        ProgramResult p = Gpg({"--with-colons", "--show-keys", home_ + "/built.gpg"});
        EXPECT_THAT(p.out, HasSubstr("fpr:::::::::" + fpr0 + ":"));
    }
    // Three exports, two of them built: two signatures in all.
    size_t signs = 0;
    for (const auto &q : sim_->Requests())
        signs += q.path == "/dezeve/api/sign";
    EXPECT_EQ(signs, 2u);
    // The issuer slot with another key's copy: nothing exported.
    EXPECT_THAT(r.out, HasSubstr("S ORVALTSCD-STATUS 1\nERR 108 Could not generate issuer key for 'Issuer'\n"));
}

// The private key of an agent key file in canonical form, as the agent
// sends it.
std::string AgentKey(const std::string &file)
{
    std::string key = testutil::GcryAgentKey(testutil::ReadFile(file));
    EXPECT_FALSE(key.empty()) << file;
    return key;
}

TEST_F(ScdKeysGpgTest, WritekeyThroughTheAgentStoresGpgsKey)
{
    StartSim({{"old", "generate:p256"}}, {{"env-w", "signing", "old", "Writable"}});
    const std::string keyHome = NewGnupgHome();
    ProgramResult r = Gpg({"--pinentry-mode", "loopback", "--passphrase", "", "--quick-gen-key", "W <w@example.org>",
                           "nistp256", "sign", "never"},
                          "", keyHome);
    ASSERT_EQ(r.status, 0) << r.err;
    r = Gpg({"--with-colons", "--with-keygrip", "--list-keys"}, "", keyHome);
    std::string grip;
    std::stringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f = testutil::ColonFields(line);
        if (f.size() > 9 && f[0] == "grp" && grip.empty())
            grip = f[9];
    }
    ASSERT_EQ(grip.size(), 40u);
    const std::string keyFile = keyHome + "/key.sexp";
    testutil::WriteFile(keyFile, AgentKey(keyHome + "/private-keys-v1.d/" + grip + ".key"));

    const std::string serial = GcryCardSerial("env-w");
    r = Agent({"/definqfile KEYDATA " + keyFile, "SCD SERIALNO --demand=" + serial, "SCD WRITEKEY --force OPENPGP.1",
               "SCD LEARN --keypairinfo"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("S KEYPAIRINFO " + grip + " OPENPGP.1\n"));
    size_t stores = 0;
    for (const auto &q : sim_->Requests())
        stores += q.path == "/dezeve/api/storeobject";
    EXPECT_EQ(stores, 1u);
}

}  // namespace scd_keys_gpg_test
