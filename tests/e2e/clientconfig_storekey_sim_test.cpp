// storekey against the simulator: every form of key file that openssl
// writes (plain, legacy encrypted PEM, PKCS#8 with PBES1 and with AES,
// PKCS#12 default and legacy, Ed25519 plain and encrypted), each with the
// right, a wrong and no password. The simulator's state tells what arrived (format, whether a
// password came, the hash of the key bytes); after each upload the server
// signs a file with the new key and openssl checks the signature with the
// public key of the file itself. Also the confirmation, the refused
// environments, the key context, a file that is no key, and the GnuPG
// driver's user-ID lookup with the real gpg.
#include "clientconfig_run.h"
#include "configenv.h"
#include "gnupghome.h"
#include "program.h"
#include "sim_client.h"
#include "sim_fixture.h"
#include "testjson.h"
#include "testutil.h"

#include <mbedtls/version.h>

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace clientconfig_storekey_sim_test {

ORVALT_ISOLATE_CONFIG("pkcs11", "scd");

using ::testing::HasSubstr;
using ::testing::Not;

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
const std::string kPassword = "Pa55 word";

std::string Sha256Hex(const std::string &bytes)
{
    std::string out = RunPeer({"openssl", "dgst", "-sha256", "-r"}, bytes).out;
    return out.substr(0, 64);
}

// How a fixture fares with the right password.
enum class Right {
    Plain,       // read without a password: sent as it is, never with one
    Named,       // an EC key with explicit curve parameters, read without a
                 // password: sent as plain PEM with the curve named
    Decrypted,   // decrypted here: sent as plain PEM without the password
    WithPassword,  // sent as it is with the password; the server decrypts
};

struct Fixture {
    std::string name;    // file in the fixture directory
    std::string key;     // key whose public half the file holds: rsa, p256, ed25519
    bool certificate;    // upload into the certificate environment (PKCS#12)
    Right right;
    bool wrongLocal;     // a wrong password is caught here (nothing sent)
    bool noneLocal;      // no password is caught here (else the file goes without one)
    std::string plainFormat;  // the simulator's format of a decrypted upload
};

// The fixtures, made by openssl once for all tests.
class StoreKeySim : public testutil::ClientConfigTest {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new TempDir();
        const std::string pw = "pass:" + kPassword;
        const std::vector<std::vector<std::string>> steps = {
            {"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", F("rsa.key")},
            {"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", F("p256.key")},
            {"openssl", "genpkey", "-algorithm", "ED25519", "-out", F("ed25519.key")},
            {"openssl", "pkey", "-in", F("rsa.key"), "-pubout", "-out", F("rsa.pub")},
            {"openssl", "pkey", "-in", F("p256.key"), "-pubout", "-out", F("p256.pub")},
            {"openssl", "pkey", "-in", F("ed25519.key"), "-pubout", "-out", F("ed25519.pub")},
            {"openssl", "pkey", "-in", F("rsa.key"), "-traditional", "-out", F("rsa-pkcs1.pem")},
            {"openssl", "pkey", "-in", F("p256.key"), "-outform", "DER", "-out", F("p256-pkcs8.der")},
            {"openssl", "pkey", "-in", F("rsa.key"), "-traditional", "-outform", "DER", "-out", F("rsa-pkcs1.der")},
            {"openssl", "pkey", "-in", F("p256.key"), "-traditional", "-aes128", "-passout", pw, "-out",
             F("p256-legacy-aes.pem")},
            {"openssl", "pkey", "-in", F("rsa.key"), "-traditional", "-des3", "-passout", pw, "-out",
             F("rsa-legacy-3des.pem")},
            {"openssl", "pkcs8", "-topk8", "-in", F("rsa.key"), "-v1", "PBE-SHA1-3DES", "-passout", pw, "-out",
             F("rsa-pbes1.pem")},
            {"openssl", "pkcs8", "-topk8", "-in", F("rsa.key"), "-v1", "PBE-SHA1-3DES", "-passout", pw, "-outform",
             "DER", "-out", F("rsa-pbes1.der")},
            {"openssl", "pkcs8", "-topk8", "-in", F("p256.key"), "-passout", pw, "-out", F("p256-aes.pem")},
            {"openssl", "pkcs8", "-topk8", "-in", F("rsa.key"), "-passout", pw, "-outform", "DER", "-out",
             F("rsa-aes.der")},
            // As "genpkey -aes-256-cbc" writes it, for the key of ed25519.pub.
            {"openssl", "pkey", "-in", F("ed25519.key"), "-aes-256-cbc", "-passout", pw, "-out",
             F("ed25519-aes256.pem")},
            {"openssl", "pkcs8", "-topk8", "-in", F("ed25519.key"), "-v2", "aes-128-cbc", "-v2prf", "hmacWithSHA1",
             "-passout", pw, "-outform", "DER", "-out", F("ed25519-aes128-sha1.der")},
            {"openssl", "req", "-x509", "-new", "-key", F("rsa.key"), "-subj", "/CN=Upload", "-days", "2", "-out",
             F("rsa.crt")},
            {"openssl", "pkcs12", "-export", "-inkey", F("rsa.key"), "-in", F("rsa.crt"), "-passout", pw, "-out",
             F("rsa.p12")},
            {"openssl", "pkcs12", "-export", "-legacy", "-inkey", F("rsa.key"), "-in", F("rsa.crt"), "-passout", pw,
             "-out", F("rsa-legacy.p12")},
            // The P-256 key with its curve given by explicit parameters.
            {"openssl", "ec", "-in", F("p256.key"), "-param_enc", "explicit", "-out", F("p256-explicit.pem")},
            {"openssl", "pkcs8", "-topk8", "-nocrypt", "-in", F("p256-explicit.pem"), "-outform", "DER", "-out",
             F("p256-explicit-pkcs8.der")},
            {"openssl", "pkcs8", "-topk8", "-in", F("p256-explicit.pem"), "-passout", pw, "-out",
             F("p256-explicit-aes.pem")},
            {"openssl", "ec", "-in", F("p256-explicit.pem"), "-aes128", "-passout", pw, "-out",
             F("p256-explicit-legacy-aes.pem")},
            {"openssl", "pkcs8", "-topk8", "-in", F("p256-explicit.pem"), "-v1", "PBE-SHA1-3DES", "-passout", pw,
             "-out", F("p256-explicit-pbes1.pem")},
        };
        for (const auto &step : steps) {
            ProgramResult r = RunPeer(step);
            ASSERT_EQ(r.status, 0) << step[1] << " " << step.back() << ": " << r.err;
        }
        SimOptions o;
        o.scenario = R"({"tokens": [{"user": "alice", "access_token": "AT-ALICE"}],
            "keys": {"old": {"file": ")" + F("p256.key") + R"("}},
            "objects": {"alice": [
              {"class": "public", "key": "old", "KeyId": "pair", "Label": "Pair", "KeyContext": "prod"},
              {"class": "private", "key": "old", "KeyId": "pair", "Label": "Pair", "KeyContext": "prod"},
              {"class": "certificate", "key": "old", "KeyId": "cert", "Label": "Cert"},
              {"class": "public", "key": "old", "KeyId": "cert", "Label": "Cert", "EnvironmentType": 0},
              {"class": "private", "key": "old", "KeyId": "cert", "Label": "Cert", "EnvironmentType": 0},
              {"class": "public", "key": "old", "KeyId": "sec", "Label": "Secret", "EnvironmentType": 5},
              {"class": "public", "key": "old", "KeyId": "gpgenv", "Label": "Build [GpgEnv]", "EnvironmentType": 1}
            ]}})";
        sim_ = new SimServer(o);
    }
    static void TearDownTestSuite()
    {
        delete sim_;
        sim_ = nullptr;
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override
    {
        testutil::ConfigValues values = testutil::SignedInValues(*sim_, "AT-ALICE");
        testutil::SetUserValues("pkcs11", values);
        testutil::SetUserValues("scd", values);
    }

    static std::string F(const std::string &name) { return dir_->file(name); }


    // The uploads the simulator answered so far.
    static std::vector<Json> Uploads()
    {
        std::vector<Json> out;
        const Json state = sim_->State();
        for (const Json &op : state["operations"].array())
            if (op["path"].str() == "api/storeobject")
                out.push_back(op);
        return out;
    }

    // The server signs a file with the key now stored for "Pair" or "Cert";
    // openssl checks the signature with the public key of the fixture.
    void ExpectServerSignsWith(const std::string &label, const std::string &key)
    {
        const std::string file = out_.file("data.txt"), sig = out_.file("data.sig");
        WriteFile(file, "signed after the upload of " + key + "\n");
        ProgramResult r = Run({"sign", "--filename", file, "--output", sig, "--label", label});
        ASSERT_EQ(r.status, 0) << Describe();
        ProgramResult v;
        if (key == "ed25519") {
            WriteFile(out_.file("hash.bin"), RunPeer({"openssl", "dgst", "-sha256", "-binary", file}).out);
            v = RunPeer({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", F(key + ".pub"), "-rawin", "-in",
                       out_.file("hash.bin"), "-sigfile", sig});
        } else {
            v = RunPeer({"openssl", "dgst", "-sha256", "-verify", F(key + ".pub"), "-signature", sig, file});
        }
        EXPECT_EQ(v.status, 0) << v.out << v.err;
    }

    static TempDir *dir_;
    static SimServer *sim_;
    TempDir out_;
};

TempDir *StoreKeySim::dir_ = nullptr;
SimServer *StoreKeySim::sim_ = nullptr;

TEST_F(StoreKeySim, EveryKeyFileForm)
{
    const std::vector<Fixture> fixtures = {
        {"rsa.key", "rsa", false, Right::Plain, false, false, ""},  // PKCS#8 PEM
        {"rsa-pkcs1.pem", "rsa", false, Right::Plain, false, false, ""},
        {"rsa-pkcs1.der", "rsa", false, Right::Plain, false, false, ""},
        {"p256-pkcs8.der", "p256", false, Right::Plain, false, false, ""},
        {"p256-legacy-aes.pem", "p256", false, Right::Decrypted, true, true, "PEM EC PRIVATE KEY"},
        {"rsa-legacy-3des.pem", "rsa", false, Right::Decrypted, true, true, "PEM RSA PRIVATE KEY"},
        {"rsa-pbes1.pem", "rsa", false, Right::Decrypted, true, true, "PEM RSA PRIVATE KEY"},
        // Its plain PEM is larger than the file.
        {"rsa-pbes1.der", "rsa", false, Right::Decrypted, true, true, "PEM RSA PRIVATE KEY"},
        {"p256-aes.pem", "p256", false, Right::Decrypted, true, true, "PEM EC PRIVATE KEY"},
        {"rsa-aes.der", "rsa", false, Right::Decrypted, true, true, "PEM RSA PRIVATE KEY"},
        {"rsa.p12", "rsa", true, Right::WithPassword, false, true, ""},
        {"rsa-legacy.p12", "rsa", true, Right::WithPassword, false, true, ""},
        // Ed25519 goes as the plain PKCS#8 openssl writes.
        {"ed25519.key", "ed25519", false, Right::Plain, false, false, ""},
        {"ed25519-aes256.pem", "ed25519", false, Right::Decrypted, true, true, "PEM PRIVATE KEY"},
        {"ed25519-aes128-sha1.der", "ed25519", false, Right::Decrypted, true, true, "PEM PRIVATE KEY"},
        {"p256-explicit.pem", "p256", false, Right::Named, false, false, "PEM EC PRIVATE KEY"},
        {"p256-explicit-pkcs8.der", "p256", false, Right::Named, false, false, "PEM EC PRIVATE KEY"},
        {"p256-explicit-aes.pem", "p256", false, Right::Decrypted, true, true, "PEM EC PRIVATE KEY"},
        {"p256-explicit-legacy-aes.pem", "p256", false, Right::Decrypted, true, true, "PEM EC PRIVATE KEY"},
        {"p256-explicit-pbes1.pem", "p256", false, Right::Decrypted, true, true, "PEM EC PRIVATE KEY"},
    };
    for (const Fixture &f : fixtures) {
        SCOPED_TRACE(f.name);
        const std::string file = F(f.name);
        const std::string fileHash = Sha256Hex(ReadFile(file));
        const std::string label = f.certificate ? "Cert" : "Pair";
        std::vector<std::string> base = {"storekey", "--label", label, "--private", file, "--force"};
        if (!f.certificate) {
            base.push_back("--public");
            base.push_back(F(f.key + ".pub"));
        }
        const bool encrypted = f.right != Right::Plain && f.right != Right::Named;
        struct Variant {
            std::string what;
            std::vector<std::string> extra;
        };
        const Variant variants[] = {
            {"no password", {}}, {"wrong password", {"--password", "wrong"}}, {"right password", {"--password", kPassword}}};
        for (const Variant &v : variants) {
            SCOPED_TRACE(v.what);
            std::vector<std::string> args = base;
            args.insert(args.end(), v.extra.begin(), v.extra.end());
            const size_t before = Uploads().size();
            ProgramResult r = Run(args);
            const std::vector<Json> uploads = Uploads();
            const bool right = v.what == "right password";
            const bool none = v.what == "no password";

            if (!encrypted) {
                // Read without a password: whatever password came along is
                // not sent, and none is asked for.
                ASSERT_EQ(r.status, 0) << Describe();
                EXPECT_EQ(r.out, "WARNING: The existing key stored for '" + label +
                                     "' will be replaced and can not be recovered.\n"
                                     "SUCCESS: Key stored for '" + label + "'.\n");
                ASSERT_EQ(uploads.size(), before + 1);
                EXPECT_FALSE(uploads.back()["PasswordSent"].boolean());
                if (f.right == Right::Named) {
                    EXPECT_EQ(uploads.back()["PrivateKeyFormat"].str(), f.plainFormat);
                    EXPECT_NE(uploads.back()["PrivateKeySha256"].str(), fileHash);
                } else {
                    EXPECT_EQ(uploads.back()["PrivateKeySha256"].str(), fileHash);
                }
                ExpectServerSignsWith(label, f.key);
                continue;
            }
            if (!right && (none ? f.noneLocal : f.wrongLocal)) {
                // Refused here: nothing sent.
                EXPECT_EQ(r.status, 255) << Describe();
                EXPECT_EQ(r.out, none ? "Private key password: \n"
                                        "ERROR: The private key is protected: a password is needed to decrypt it.\n"
                                      : "ERROR: Incorrect password. Could not decrypt the private key.\n");
                EXPECT_EQ(uploads.size(), before);
                continue;
            }
            if (!right) {
                // A PKCS#12 bundle is the server's to open: it goes as it is
                // and the server refuses it.
                EXPECT_EQ(r.status, 255) << Describe();
                EXPECT_THAT(r.out, HasSubstr("ERROR: Failed to store key.\n")) << Describe();
                ASSERT_EQ(uploads.size(), before + 1);
                EXPECT_EQ(uploads.back()["PrivateKeySha256"].str(), fileHash);
                EXPECT_EQ(uploads.back()["PasswordSent"].boolean(), !none);
                EXPECT_FALSE(uploads.back()["Success"].boolean());
                continue;
            }
            ASSERT_EQ(r.status, 0) << Describe();
            EXPECT_THAT(r.out, HasSubstr("SUCCESS: Key stored for '" + label + "'.\n")) << Describe();
            ASSERT_EQ(uploads.size(), before + 1);
            const Json &sent = uploads.back();
            if (f.right == Right::Decrypted) {
                EXPECT_FALSE(sent["PasswordSent"].boolean());
                EXPECT_EQ(sent["PrivateKeyFormat"].str(), f.plainFormat);
                EXPECT_NE(sent["PrivateKeySha256"].str(), fileHash);
            } else {
                EXPECT_TRUE(sent["PasswordSent"].boolean());
                EXPECT_EQ(sent["PrivateKeySha256"].str(), fileHash);
                if (f.certificate) {
                    EXPECT_EQ(sent["PrivateKeyFormat"].str(), "PKCS#12");
                    EXPECT_TRUE(sent["PublicKeySha256"].is_null());
                }
            }
            ExpectServerSignsWith(label, f.key);
        }
    }
}

TEST_F(StoreKeySim, PasswordFromStandardInputAndContext)
{
    // A line on standard input answers the password question; --context
    // sends the environment's own key context, whatever the option says.
    const std::string file = F("p256-legacy-aes.pem");
    ProgramResult r = Run({"storekey", "--label", "pair", "--private", file, "--public", F("p256.pub"), "--force",
                           "--context", "anything"},
                          kPassword + "\n");
    ASSERT_EQ(r.status, 0) << Describe();
    const std::vector<Json> uploads = Uploads();
    ASSERT_FALSE(uploads.empty());
    EXPECT_EQ(uploads.back()["KeyContext"].str(), "prod");
    EXPECT_FALSE(uploads.back()["PasswordSent"].boolean());
    EXPECT_EQ(uploads.back()["PrivateKeyFormat"].str(), "PEM EC PRIVATE KEY");
    ExpectServerSignsWith("Pair", "p256");

    // Without --context none is sent.
    r = Run({"storekey", "--label", "Pair", "--private", F("rsa.key"), "--public", F("rsa.pub"), "-f"});
    ASSERT_EQ(r.status, 0) << Describe();
    EXPECT_TRUE(Uploads().back()["KeyContext"].is_null());
}

TEST_F(StoreKeySim, ConfirmationAndRefusals)
{
    const std::vector<std::string> args = {"storekey", "--label", "Pair", "--private", F("rsa.key"),
                                           "--public", F("rsa.pub")};
    const size_t before = Uploads().size();
    // Without force: any answer but "y" cancels (a script cannot answer).
    struct Answer {
        std::string input;
        bool interactive;
        bool stored;
    };
    const Answer answers[] = {{"", false, false}, {"n\n", true, false}, {"yes\n", true, true}, {"\n", true, false}};
    size_t expected = before;
    for (const Answer &a : answers) {
        SCOPED_TRACE(a.input);
        ProgramResult r = Run(args, a.input, a.interactive);
        if (a.stored) {
            EXPECT_EQ(r.status, 0) << Describe();
            ++expected;
        } else {
            EXPECT_EQ(r.status, 255) << Describe();
            EXPECT_THAT(r.out, HasSubstr("Key store request canceled\n")) << Describe();
        }
        EXPECT_EQ(Uploads().size(), expected);
    }

    // A secret-key environment, an unknown one, none at all.
    ProgramResult r = Run({"storekey", "--label", "Secret", "--private", F("rsa.key"), "-f"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "ERROR: Environment 'Secret' does not support storing a user-provided key.\n");
    r = Run({"storekey", "--label", "Nope", "--private", F("rsa.key"), "-f"});
    EXPECT_EQ(r.status, 255);
    EXPECT_THAT(r.out, HasSubstr("ERROR: Environment 'Nope' does not exist.\n")) << Describe();
    EXPECT_THAT(r.out + r.err, HasSubstr("storekey")) << Describe();  // the usage
    r = Run({"storekey", "--private", F("rsa.key"), "-f"});
    EXPECT_EQ(r.status, 255);
    EXPECT_THAT(r.out, HasSubstr("ERROR: --label required.\n")) << Describe();
    // A private file that is missing.
    r = Run({"storekey", "--label", "Pair", "--private", F("missing.pem"), "-f"});
    EXPECT_EQ(r.status, 255);
    EXPECT_THAT(r.out, HasSubstr("ERROR: Could not access file: " + F("missing.pem") + ".\n")) << Describe();
    EXPECT_THAT(r.out, HasSubstr("ERROR: A private key (PEM/DER) is required\n")) << Describe();
    EXPECT_EQ(Uploads().size(), expected);
    // A FIFO would hold the command until something writes to it: refused.
    ASSERT_EQ(mkfifo(F("key.fifo").c_str(), 0600), 0);
    r = Run({"storekey", "--label", "Pair", "--private", F("key.fifo"), "-f"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(testutil::Contains(r.out, "ERROR: Could not access file: " + F("key.fifo") + ": it is a FIFO.\n"))
        << Describe();
    EXPECT_EQ(Uploads().size(), expected);

    // Prompt mode (no private file given): after a refusal the question
    // "Retry?"; "y" starts again from the label.
    r = Run({"storekey", "--label", "Secret"}, "Secret\ny\nPair\n" + F("rsa.key") + "\n" + F("rsa.pub") + "\ny\n",
            true);
    EXPECT_EQ(r.status, 0) << Describe();
    EXPECT_THAT(r.out, HasSubstr("does not support storing a user-provided key")) << Describe();
    EXPECT_THAT(r.out, HasSubstr("Retry?")) << Describe();
    EXPECT_THAT(r.out, HasSubstr("SUCCESS: Key stored for 'Pair'.\n")) << Describe();
    EXPECT_EQ(Uploads().size(), ++expected);

    // A public key of another key pair: the server refuses the pair.
    r = Run({"storekey", "--label", "Pair", "--private", F("rsa.key"), "--public", F("p256.pub"), "-f"});
    EXPECT_EQ(r.status, 255);
    EXPECT_THAT(r.out, HasSubstr("ERROR: Failed to store key.\n          REST call api/storeobject error\n"
                                 "          The public key does not belong to the private key\n"))
        << Describe();
}

// Files that cannot be used are named, with what they are. A public key or
// certificate that was given but cannot be read ends the command before
// anything is sent: the key would be stored without it. Files larger than
// any key are refused before a byte of them is read.
TEST_F(StoreKeySim, MissingAndEmptyFilesAreNamed)
{
    const std::string empty = out_.file("empty.pem");
    WriteFile(empty, "");
    const std::string fifo = out_.file("pub.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A sparse file of 64 MiB, and one a byte over the limit whose start is
    // the key itself.
    const std::string huge = out_.file("huge.pem"), over = out_.file("over.pem");
    WriteFile(huge, "");
    ASSERT_EQ(truncate(huge.c_str(), 64 << 20), 0);
    WriteFile(over, ReadFile(F("rsa.key")));
    ASSERT_EQ(truncate(over.c_str(), (1 << 20) + 1), 0);
    const std::string keyRequired = "ERROR: A private key (PEM/DER) is required\n";
    const std::string publicRefused = "ERROR: The public key file cannot be used\n";
    const size_t before = Uploads().size();
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        // No terminal and no file options: the option that is missing.
        {"no private file", {"--label", "Pair"},
         "Private key file: \nERROR: No file was given for --private.\n" + keyRequired},
        {"empty private file", {"--label", "Pair", "--private", empty, "-f"},
         "ERROR: The file '" + empty + "' is empty.\n" + keyRequired},
        // Files too large are refused before the server is asked anything.
        {"huge private file", {"--label", "Pair", "--private", huge, "-f"},
         "ERROR: File '" + huge + "' exceeds maximum allowed size 1048576.\n"},
        {"private file a byte too large", {"--label", "Pair", "--private", over, "-f"},
         "ERROR: File '" + over + "' exceeds maximum allowed size 1048576.\n"},
        {"empty public file", {"--label", "Pair", "--private", F("rsa.key"), "--public", empty, "-f"},
         "ERROR: The file '" + empty + "' is empty.\n" + publicRefused},
        {"huge public file", {"--label", "Pair", "--private", F("rsa.key"), "--public", huge, "-f"},
         "ERROR: File '" + huge + "' exceeds maximum allowed size 1048576.\n"},
        {"FIFO public file", {"--label", "Pair", "--private", F("rsa.key"), "--public", fifo, "-f"},
         "ERROR: Could not access file: " + fifo + ": it is a FIFO.\n" + publicRefused},
        {"directory public file", {"--label", "Pair", "--private", F("rsa.key"), "--public", out_.path(), "-f"},
         "ERROR: Could not access file: " + out_.path() + ": it is a directory.\n" + publicRefused},
        {"device public file", {"--label", "Pair", "--private", F("rsa.key"), "--public", "/dev/zero", "-f"},
         "ERROR: Could not access file: /dev/zero: it is a character device.\n" + publicRefused},
        {"missing public file", {"--label", "Pair", "--private", F("rsa.key"), "--public", F("missing.pub"), "-f"},
         "ERROR: Could not access file: " + F("missing.pub") + ".\n" + publicRefused},
        {"certificate that cannot be used", {"--label", "Cert", "--private", F("rsa.key"), "--public", empty, "-f"},
         "ERROR: The file '" + empty + "' is empty.\nERROR: The certificate file cannot be used\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"storekey"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const size_t requests = sim_->Requests().size();
        ProgramResult r = Run(args);
        EXPECT_EQ(r.status, 255) << Describe();
        EXPECT_EQ(r.out, c.out);
        if (testutil::Contains(c.out, "exceeds")) {
            EXPECT_EQ(sim_->Requests().size(), requests);
        }
    }
    EXPECT_EQ(Uploads().size(), before);
    // In prompt mode the refusal asks "Retry?", and a usable file then goes.
    ProgramResult r = Run({"storekey", "--label", "Pair", "--public", empty},
                          "Pair\n" + F("rsa.key") + "\n" + empty + "\ny\nPair\n" + F("rsa.key") + "\n" + F("rsa.pub") +
                              "\ny\n",
                          true);
    EXPECT_EQ(r.status, 0) << Describe();
    EXPECT_THAT(r.out, HasSubstr(publicRefused + "Retry? (y/N) y\n")) << Describe();
    ASSERT_EQ(Uploads().size(), before + 1);
    EXPECT_EQ(Uploads().back()["PublicKeySha256"].str(), Sha256Hex(ReadFile(F("rsa.pub"))));
    // Leaving out the public file is no fault: nothing is said about it.
    r = Run({"storekey", "--label", "Pair", "--private", F("rsa.key"), "-f"});
    EXPECT_EQ(r.status, 0) << Describe();
    EXPECT_FALSE(testutil::Contains(r.out, "--public")) << r.out;
    EXPECT_FALSE(testutil::Contains(r.out, "Could not access file")) << r.out;
    ASSERT_EQ(Uploads().size(), before + 2);
    EXPECT_TRUE(Uploads().back()["PublicKeySha256"].is_null());
}

TEST_F(StoreKeySim, FileThatIsNoKeyGoesWithItsPassword)
{
    const std::string file = out_.file("notakey.txt");
    WriteFile(file, "this is not a key\n");
    ProgramResult r =
        Run({"storekey", "--label", "Pair", "--private", file, "--public", F("rsa.pub"), "-f"}, "some password\n");
    EXPECT_EQ(r.status, 255) << Describe();
    EXPECT_THAT(r.out, HasSubstr("Private key password: \n")) << Describe();
    EXPECT_THAT(r.out, HasSubstr("ERROR: Failed to store key.\n")) << Describe();
    EXPECT_THAT(r.out, HasSubstr("The private key cannot be read")) << Describe();
    const Json sent = Uploads().back();
    EXPECT_TRUE(sent["PasswordSent"].boolean());
    EXPECT_EQ(sent["PrivateKeySha256"].str(), Sha256Hex(ReadFile(file)));
    // The password never reaches the state file or the output.
    EXPECT_THAT(ReadFile(sim_->state_path()), Not(HasSubstr("some password")));
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("some password")));
}

// A PBES2 key file whose key derivation asks for 2^31 - 1 iterations (made by
// openssl's DER generator) is refused before any password question: nothing
// is derived, nothing sent.
TEST_F(StoreKeySim, CostlyKeyDerivationIsRefusedUnread)
{
    WriteFile(out_.file("costly.cnf"),
              "asn1=SEQUENCE:epki\n[epki]\nalg=SEQUENCE:alg\ndata=FORMAT:HEX,OCTETSTRING:" + std::string(64, '1') +
                  "\n[alg]\noid=OID:1.2.840.113549.1.5.13\nparams=SEQUENCE:pbes2\n"
                  "[pbes2]\nkdf=SEQUENCE:kdf\nenc=SEQUENCE:enc\n[kdf]\noid=OID:1.2.840.113549.1.5.12\n"
                  "params=SEQUENCE:pbkdf2\n[pbkdf2]\nsalt=FORMAT:HEX,OCTETSTRING:0102030405060708\n"
                  "iter=INTEGER:2147483647\n[enc]\noid=OID:2.16.840.1.101.3.4.1.42\n"
                  "iv=FORMAT:HEX,OCTETSTRING:" + std::string(32, '0') + "\n");
    const std::string file = out_.file("costly.der");
    ProgramResult g = RunPeer({"openssl", "asn1parse", "-genconf", out_.file("costly.cnf"), "-noout", "-out", file});
    ASSERT_EQ(g.status, 0) << g.err;
    const size_t before = Uploads().size();
    for (const std::vector<std::string> &extra : {std::vector<std::string>{}, {"--password", kPassword}}) {
        std::vector<std::string> args = {"storekey", "--label", "Pair", "--private", file, "--public", F("rsa.pub"),
                                         "-f"};
        args.insert(args.end(), extra.begin(), extra.end());
        ProgramResult r = Run(args, kPassword + "\n");
        EXPECT_EQ(r.status, 255) << Describe();
        EXPECT_EQ(r.out, "ERROR: The private key file asks for 2147483647 key derivation iterations; more than "
                         "10000000 are refused.\n")
            << Describe();
    }
    EXPECT_EQ(Uploads().size(), before);
}

// Under the GnuPG driver: the user ID is looked up in the real keyring; one
// beginning with "-" is a user ID, not an option of gpg.
TEST_F(StoreKeySim, GpgUserIdLookup)
{
    testutil::GnupgHome gnupg;
    const std::string home = gnupg.path();
    ProgramOptions o;
    o.env = {"GNUPGHOME=" + home};
    ProgramResult g = testutil::RunProgram({"gpg", "--batch", "--passphrase", "", "--quick-gen-key",
                                            "Upload Test <upload@example.test>", "ed25519", "sign", "1d"},
                                           o);
    ASSERT_EQ(g.status, 0) << g.err;

    const ProgramOptions gpgEnv = testutil::PlainOptions("", false, {"GNUPGHOME=" + home});
    ProgramResult r = RunWith({"storekey", "--label", "GpgEnv", "--uid", "--version"}, gpgEnv, "--gpg");
    EXPECT_EQ(r.status, 255) << Describe();
    EXPECT_THAT(r.out, HasSubstr("ERROR: The specified uid '--version' did not match any available gpg secret key.\n"))
        << Describe();
    EXPECT_THAT(r.out, HasSubstr("ERROR: A GPG User ID (uid) is required\n")) << Describe();

    // A known user ID reaches the key move, which needs the smart-card
    // daemon: none beside this utility.
    r = RunWith({"storekey", "--label", "GpgEnv", "--uid", "upload@example.test"}, gpgEnv, "--gpg");
    EXPECT_EQ(r.status, 1) << Describe();
    EXPECT_THAT(r.out, HasSubstr("ERROR: Could not locate the orvaltscd executable\n")) << Describe();
    EXPECT_THAT(r.out, Not(HasSubstr("SUCCESS"))) << Describe();
    EXPECT_TRUE(Uploads().empty() || Uploads().back()["KeyId"].str() != "gpgenv");
}

}  // namespace clientconfig_storekey_sim_test
