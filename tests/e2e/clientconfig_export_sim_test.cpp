// getcertificate and getpublickey against the simulator over TLS: the files
// they write checked by openssl byte for byte (certificates, chains in every
// order and split, public keys of every type the test made with openssl),
// the label lookup (any case, the bracketed GnuPG form, several matches),
// existing and failing output files, piped answers, and the label
// completion on a real pseudo-terminal.
#include "child.h"
#include "clientconfig_run.h"
#include "configenv.h"
#include "program.h"
#include "pty_harness.h"
#include "sim_client.h"
#include "sim_fixture.h"
#include "testjson.h"
#include "testkeys.h"
#include "testutil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace clientconfig_export_sim_test {

ORVALT_ISOLATE_CONFIG("pkcs11");

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

using testutil::Json;
using testutil::ProgramOptions;
using testutil::ProgramResult;
using testutil::ReadFile;
using testutil::SimOptions;
using testutil::SimServer;
using testutil::TempDir;

using testutil::kClientConfig;

ProgramResult Openssl(std::vector<std::string> args, const std::string &input = "")
{
    args.insert(args.begin(), "openssl");
    return testutil::RunPeer(args, input);
}

// Keys made by openssl and the simulator that serves them, once for all
// tests: alice's objects name every kind of key and certificate.
class ExportSim : public testutil::ClientConfigTest {
protected:
    static void SetUpTestSuite()
    {
        keys_ = new TempDir();
        std::string why;
        ASSERT_TRUE(testutil::MakeTestKeys(keys_->path(), why)) << why;
        std::string keySection;
        for (const std::string &name : testutil::TestKeyNames())
            keySection += "\"" + name + "\": {\"file\": \"" + keys_->file(name + ".key") + "\"}, ";
        // A certificate whose PEM form is longer than 10240 bytes.
        std::string names = "subjectAltName=DNS:host-0.build.example.test";
        for (int i = 1; i < 400; ++i)
            names += ",DNS:host-" + std::to_string(i) + ".build.example.test";
        ASSERT_EQ(Openssl({"req", "-x509", "-new", "-key", keys_->file("p256.key"), "-subj", "/CN=Big", "-days", "2",
                           "-addext", names, "-out", keys_->file("big.crt")})
                      .status,
                  0);
        SimOptions o;
        o.scenario = R"({"users": {"alice": "pw"},
            "tokens": [{"user": "alice", "access_token": "AT-ALICE"}],
            "keys": {)" + keySection +
                     R"("ml": {"generate": "ML-DSA-44"}},
            "objects": {"alice": [
              {"class": "certificate", "key": "rsa", "Label": "Build-Prod", "KeyContext": "prod"},
              {"class": "public", "key": "rsa", "Label": "Build-Prod", "KeyContext": "prod"},
              {"class": "private", "key": "rsa", "Label": "Build-Prod", "KeyContext": "prod"},
              {"class": "public", "key": "p256", "Label": "P256 Key"},
              {"class": "public", "key": "p384", "Label": "P384 Key"},
              {"class": "public", "key": "p521", "Label": "P521 Key"},
              {"class": "public", "key": "ed25519", "Label": "Ed25519 Key"},
              {"class": "public", "key": "ed448", "Label": "Ed448 Key"},
              {"class": "public", "key": "p256", "Label": "Alice [Signer]", "EnvironmentType": 1,
               "KeyContext": "signing"},
              {"class": "public", "key": "p384", "Label": "Alice [Crypt]", "EnvironmentType": 1,
               "KeyContext": "encryption"},
              {"class": "public", "key": "ml", "Label": "PQ Key"},
              {"class": "public", "key": "ed25519", "Label": "twin"},
              {"class": "public", "key": "ed448", "Label": "TWIN"},
              {"class": "certificate", "cert": {"file": ")" +
                     keys_->file("big.crt") + R"("}, "KeyId": "big", "Label": "Big"},
              {"class": "certificate", "cert": "root", "KeyId": "empty", "Label": "No Value", "Value": null}
            ]}})";
        sim_ = new SimServer(o);
        testutil::ConfigValues values = testutil::SignedInValues(*sim_, "AT-ALICE");
        testutil::SetUserValues("pkcs11", values);
        const Json state = sim_->State();
        for (const Json &object : state["objects"].array())
            if (object["class"].number() == 1 && object["Label"].str() == "Build-Prod")
                leaf_ = object["certificate_pem"].str();
        root_ = state["object_ca"]["root_pem"].str();
        intermediate_ = state["object_ca"]["intermediate_pem"].str();
    }
    static void TearDownTestSuite()
    {
        delete sim_;
        sim_ = nullptr;
        delete keys_;
        keys_ = nullptr;
    }

    std::string File(const std::string &name) const { return out_.file(name); }

    // openssl's forms of a PEM certificate or of a key file.
    static std::string Der(const std::string &pem) { return Openssl({"x509", "-outform", "DER"}, pem).out; }
    static std::string KeyDer(const std::string &key)
    {
        return Openssl({"pkey", "-in", keys_->file(key + ".key"), "-pubout", "-outform", "DER"}).out;
    }
    static std::string KeyPem(const std::string &key)
    {
        return Openssl({"pkey", "-in", keys_->file(key + ".key"), "-pubout"}).out;
    }

    static TempDir *keys_;
    static SimServer *sim_;
    static std::string leaf_, intermediate_, root_;  // PEM, as openssl writes them
    TempDir out_;
};

TempDir *ExportSim::keys_ = nullptr;
SimServer *ExportSim::sim_ = nullptr;
std::string ExportSim::leaf_, ExportSim::intermediate_, ExportSim::root_;

// ---------------------------------------------------------------------------
// Certificates.

TEST_F(ExportSim, CertificateAsOpensslWritesIt)
{
    const std::string subject = "subject=CN=Build-Prod, O=Orvalt Test Objects\n"
                                "issuer=CN=Orvalt Object Intermediate CA, O=Orvalt Test Objects\n";
    const std::string bigPem = Openssl({"x509", "-in", keys_->file("big.crt")}).out;
    ASSERT_GT(bigPem.size(), 10240u);
    struct Case {
        std::vector<std::string> args;
        std::string content;
    };
    const Case cases[] = {
        {{"--label", "build-prod"}, leaf_},
        {{"--label", "BUILD-PROD", "--format", "der"}, Der(leaf_)},
        {{"--label", "Build-Prod", "-v"}, subject + leaf_},
        {{"--label", "big"}, bigPem},
        {{"--label", "big", "-v"}, "subject=CN=Big\nissuer=CN=Big\n" + bigPem},
    };
    int n = 0;
    for (const Case &c : cases) {
        const std::string path = File("cert" + std::to_string(++n));
        std::vector<std::string> args = {"getcertificate", "--filename", path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProgramResult r = Run(args);
        ASSERT_EQ(r.status, 0) << Describe();
        EXPECT_EQ(r.out, "SUCCESS: End-entity certificate saved to '" + path + "'.\n");
        EXPECT_EQ(ReadFile(path), c.content) << c.args[1];
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
    }
}

TEST_F(ExportSim, ChainsInEveryOrderAndSplit)
{
    const std::string cert = File("cert.pem");
    // One file, in the order of the server's reply (leaf first), the PEM
    // blocks set apart by one empty line.
    ProgramResult r = Run({"getcertificate", "--label", "Build-Prod", "--filename", cert, "--chainfile",
                           File("chain.pem")});
    ASSERT_EQ(r.status, 0) << Describe();
    EXPECT_EQ(r.out, "SUCCESS: End-entity certificate saved to '" + cert + "'.\nSUCCESS: Certificate chain saved to '" +
                         File("chain.pem") + "'.\n");
    EXPECT_EQ(ReadFile(File("chain.pem")), leaf_ + "\n" + intermediate_ + "\n" + root_);
    testutil::WriteFile(File("root.pem"), root_);
    ProgramResult v = Openssl({"verify", "-CAfile", File("root.pem"), "-untrusted", File("chain.pem"), cert});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    ProgramResult all = Openssl({"storeutl", "-certs", File("chain.pem")});
    EXPECT_THAT(all.out, HasSubstr("Total found: 3")) << all.out << all.err;

    // Root first, in DER: the certificates back to back, nothing between.
    r = Run({"getcertificate", "--label", "Build-Prod", "--filename", cert, "--force", "--format", "DER",
             "--chainfile", File("chain.der"), "--rootfirst"});
    ASSERT_EQ(r.status, 0) << Describe();
    EXPECT_EQ(ReadFile(File("chain.der")), Der(root_) + Der(intermediate_) + Der(leaf_));

    // Split: numbered files before the extension of the last path
    // component, each message naming what it holds.
    ASSERT_EQ(mkdir(File("d.x").c_str(), 0700), 0);
    struct Split {
        std::string chain;
        std::vector<std::string> extra;
        std::vector<std::string> files;
        std::vector<std::string> contents;
        std::vector<std::string> kinds;
    };
    const Split splits[] = {
        {"split.pem",
         {"--rootfirst"},
         {"split.1.pem", "split.2.pem", "split.3.pem"},
         {root_ + "\n", intermediate_ + "\n", leaf_},
         {"Root", "Intermediate", "End-entity"}},
        {"d.x/chain",
         {"--format", "der"},
         {"d.x/chain.1", "d.x/chain.2", "d.x/chain.3"},
         {Der(leaf_), Der(intermediate_), Der(root_)},
         {"End-entity", "Intermediate", "Root"}},
    };
    for (const Split &s : splits) {
        SCOPED_TRACE(s.chain);
        std::vector<std::string> args = {"getcertificate", "-label", "Build-Prod", "--filename", cert, "--force",
                                         "--split", "--chainfile", File(s.chain)};
        args.insert(args.end(), s.extra.begin(), s.extra.end());
        r = Run(args);
        ASSERT_EQ(r.status, 0) << Describe();
        std::string expected = "SUCCESS: End-entity certificate saved to '" + cert + "'.\n";
        for (size_t i = 0; i < s.files.size(); ++i) {
            expected += "SUCCESS: " + s.kinds[i] + " certificate saved to '" + File(s.files[i]) + "'.\n";
            EXPECT_EQ(ReadFile(File(s.files[i])), s.contents[i]) << s.files[i];
        }
        EXPECT_EQ(r.out, expected);
        EXPECT_FALSE(testutil::Exists(File(s.chain)));
    }
}

TEST_F(ExportSim, ChainFileThatIsTheCertificateFile)
{
    struct Link {
        std::string name, target;
        bool hard;
    };
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::map<std::string, std::string> files;
        std::vector<Link> links = {};  // made before the run, beside files named "old"
        int status = 0;
        bool asksServer = false;  // a refusal that needs the chain's length
    };
    const std::string chain = leaf_ + "\n" + intermediate_ + "\n" + root_;
    const std::string splitClash =
        "' would be replaced by one of the split chain files; choose another file.\n";
    const Case cases[] = {
        // The same name: the chain (which holds the certificate) in PEM.
        {{"--filename", "c.pem", "--chainfile", "c.pem", "--format", "der"},
         "INFO: Certificate stored in same file as chain. Forcing PEM export.\n"
         "SUCCESS: Certificate chain saved to 'c.pem'.\n",
         {{"c.pem", chain}}},
        // Names that differ in case are two files.
        {{"--filename", "C.pem", "--chainfile", "c.pem"},
         "SUCCESS: End-entity certificate saved to 'C.pem'.\nSUCCESS: Certificate chain saved to 'c.pem'.\n",
         {{"C.pem", leaf_}, {"c.pem", chain}}},
        // Split: the certificate file is written, the chain goes to numbered files.
        {{"--filename", "c.pem", "--chainfile", "c.pem", "--split", "--rootfirst"},
         "SUCCESS: End-entity certificate saved to 'c.pem'.\n"
         "SUCCESS: Root certificate saved to 'c.1.pem'.\n"
         "SUCCESS: Intermediate certificate saved to 'c.2.pem'.\n"
         "SUCCESS: End-entity certificate saved to 'c.3.pem'.\n",
         {{"c.pem", leaf_}, {"c.1.pem", root_ + "\n"}, {"c.2.pem", intermediate_ + "\n"}, {"c.3.pem", leaf_}}},
        // A chain file that leads to the certificate file through a link
        // is that file.
        {{"--filename", "c.pem", "--chainfile", "l.pem", "--format", "der", "--force"},
         "INFO: Certificate stored in same file as chain. Forcing PEM export.\n"
         "SUCCESS: Certificate chain saved to 'l.pem'.\n",
         {{"c.pem", chain}, {"l.pem", chain}},
         {{"l.pem", "c.pem", false}}},
        // Hard links part when one is replaced: two files.
        {{"--filename", "c.pem", "--chainfile", "h.pem", "--force"},
         "SUCCESS: End-entity certificate saved to 'c.pem'.\nSUCCESS: Certificate chain saved to 'h.pem'.\n",
         {{"c.pem", leaf_}, {"h.pem", chain}},
         {{"h.pem", "c.pem", true}}},
        // A certificate file that one of the split files would replace, by
        // its name or through a link to it, is refused; nothing is written.
        {{"--filename", "c.2.pem", "--chainfile", "c.pem", "--split"}, "ERROR: The certificate file 'c.2.pem" + splitClash,
         {}, {}, 255},
        {{"--filename", "keep.pem", "--chainfile", "c.pem", "--split", "--force"},
         "ERROR: The certificate file 'keep.pem" + splitClash,
         {{"keep.pem", "old"}, {"c.1.pem", "old"}},
         {{"c.1.pem", "keep.pem", true}},
         255},
        {{"--filename", "c.10.pem", "--chainfile", "c.pem", "--split"}, "ERROR: The certificate file 'c.10.pem" + splitClash,
         {}, {}, 255},
        // Other spellings of the same names, relative and absolute.
        {{"--filename", "./c.2.pem", "--chainfile", "c.pem", "--split"},
         "ERROR: The certificate file './c.2.pem" + splitClash, {}, {}, 255},
        {{"--filename", "c.2.pem", "--chainfile", "./c.pem", "--split"},
         "ERROR: The certificate file 'c.2.pem" + splitClash, {}, {}, 255},
        {{"--filename", "@/c.2.pem", "--chainfile", "c.pem", "--split"},
         "ERROR: The certificate file '@/c.2.pem" + splitClash, {}, {}, 255},
        {{"--filename", "c.2.pem", "--chainfile", "@/c.pem", "--split"},
         "ERROR: The certificate file 'c.2.pem" + splitClash, {}, {}, 255},
        // Split files that are one file through a link: known once the
        // chain is, before anything is written.
        {{"--filename", "c.pem", "--chainfile", "c.pem", "--split"},
         "ERROR: The split chain files 'c.1.pem' and 'c.3.pem' are the same file; choose another chain file.\n",
         {{"c.3.pem", "old"}, {"c.1.pem", "old"}},
         {{"c.1.pem", "c.3.pem", false}},
         255,
         true},
        // Names that only look numbered are not split files.
        {{"--filename", "c.01.pem", "--chainfile", "c.pem", "--split"},
         "SUCCESS: End-entity certificate saved to 'c.01.pem'.\n"
         "SUCCESS: End-entity certificate saved to 'c.1.pem'.\n"
         "SUCCESS: Intermediate certificate saved to 'c.2.pem'.\n"
         "SUCCESS: Root certificate saved to 'c.3.pem'.\n",
         {{"c.01.pem", leaf_}, {"c.1.pem", leaf_ + "\n"}, {"c.2.pem", intermediate_ + "\n"}, {"c.3.pem", root_}}},
        // Split without a chain file: the certificate alone.
        {{"--filename", "c.pem", "--split"},
         "INFO: No chain file specified. Ignoring -split option.\n"
         "SUCCESS: End-entity certificate saved to 'c.pem'.\n",
         {{"c.pem", leaf_}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.out);
        TempDir dir;
        std::vector<std::string> args = {"getcertificate", "--label", "Build-Prod"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // "@" stands for the case's directory.
        for (std::string &a : args)
            if (a.rfind("@/", 0) == 0)
                a = dir.path() + a.substr(1);
        args = testutil::ClientConfigCommand("--p11", std::move(args));
        ProgramOptions o = testutil::PlainOptions();
        // Relative names, in a directory of the case's own.
        args.insert(args.begin(), {"/usr/bin/env", "-C", dir.path()});
        for (const Link &l : c.links) {
            testutil::WriteFile(dir.file(l.target), "old");
            if (l.hard) {
                ASSERT_EQ(link(dir.file(l.target).c_str(), dir.file(l.name).c_str()), 0);
            } else {
                ASSERT_EQ(symlink(l.target.c_str(), dir.file(l.name).c_str()), 0);
            }
        }
        const size_t requests = sim_->Requests().size();
        ProgramResult r = testutil::RunProgram(args, o);
        ASSERT_EQ(r.status, c.status) << r.out << r.err;
        // Refused before the server was asked anything.
        if (c.status != 0 && !c.asksServer) {
            EXPECT_EQ(sim_->Requests().size(), requests);
        }
        std::string out = c.out;
        for (size_t at; (at = out.find("'@/")) != std::string::npos;)
            out.replace(at + 1, 1, dir.path());
        EXPECT_EQ(r.out, out);
        std::set<std::string> names;
        for (const auto &[name, content] : c.files) {
            names.insert(name);
            EXPECT_EQ(ReadFile(dir.file(name)), content) << name;
        }
        EXPECT_THAT(testutil::DirectoryEntries(dir.path()), UnorderedElementsAreArray(names));
    }
}

// A certificate, chain or public key to standard output: exactly the
// export on it, every message on standard error.
TEST_F(ExportSim, StandardOutputCarriesTheExportAlone)
{
    struct Case {
        std::vector<std::string> args;
        std::string out, err;
    };
    const std::string chain = leaf_ + "\n" + intermediate_ + "\n" + root_;
    const Case cases[] = {
        {{"getcertificate", "--label", "Build-Prod", "--filename", "-"}, leaf_,
         "SUCCESS: End-entity certificate saved to '-'.\n"},
        {{"getcertificate", "--label", "Build-Prod", "--filename", "/dev/stdout", "--format", "der"}, Der(leaf_),
         "SUCCESS: End-entity certificate saved to '/dev/stdout'.\n"},
        {{"getcertificate", "--label", "Build-Prod", "--filename", "-", "--chainfile", "-"}, chain,
         "SUCCESS: Certificate chain saved to '-'.\n"},
        {{"getpublickey", "--label", "Build-Prod", "--filename", "-", "--format", "der"}, KeyDer("rsa"),
         "SUCCESS: Public key saved to '-'.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        ProgramResult r = Run(c.args);
        EXPECT_EQ(r.status, 0) << Describe();
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// No export replaces a file every command of the run reads: the
// configuration file, the trust store (force or not). Refused before the
// server is asked anything, or, for a split chain file (whose names are
// known with the chain), before anything is written.
TEST_F(ExportSim, OutputsNeverReplaceTheFilesOfTheRun)
{
    const char *configEnv = getenv("PKCS11USERCONFIG");
    ASSERT_NE(configEnv, nullptr);
    const std::string config = configEnv, trust = sim_->ca_path();
    const std::string configBefore = ReadFile(config), trustBefore = ReadFile(trust);
    auto refused = [](const std::string &output, const std::string &input) {
        return "ERROR: The output file '" + output + "' is the same file as the input '" + input +
               "'; choose another output file.\n";
    };
    const std::string required = "ERROR: A certificate and a destination file path are required\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;  // how it begins
    };
    const Case cases[] = {
        {{"getcertificate", "--label", "Build-Prod", "--filename", trust, "--force"}, refused(trust, trust) + required},
        {{"getpublickey", "--label", "Build-Prod", "--filename", config, "--force"},
         refused(config, config) + "ERROR: A public key and a destination file path are required\n"},
        {{"getcertificate", "--label", "Build-Prod", "--filename", File("c.pem"), "--chainfile", config},
         refused(config, config)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[4]);
        ProgramResult r = Run(c.args);
        EXPECT_EQ(r.status, 255) << Describe();
        EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
    }
    // A split chain file that leads to the configuration file.
    ASSERT_EQ(symlink(config.c_str(), File("s.2.pem").c_str()), 0);
    ProgramResult r = Run({"getcertificate", "--label", "Build-Prod", "--filename", File("c.pem"), "--chainfile",
                           File("s.pem"), "--split"});
    EXPECT_EQ(r.status, 255) << Describe();
    EXPECT_EQ(r.out, refused(File("s.2.pem"), config));
    EXPECT_THAT(testutil::DirectoryEntries(out_.path()), UnorderedElementsAre("s.2.pem"));
    EXPECT_EQ(ReadFile(config), configBefore);
    EXPECT_EQ(ReadFile(trust), trustBefore);
}

TEST_F(ExportSim, ExistingAndFailingOutputFiles)
{
    const std::string path = File("cert.pem");
    testutil::WriteFile(path, "old", 0640);
    // Without "force" an existing file is kept, and no question is asked
    // outside prompt mode.
    ProgramResult r = Run({"getcertificate", "--label", "Build-Prod", "--filename", path}, "y\n", true);
    EXPECT_EQ(r.status, 255) << Describe();
    EXPECT_THAT(r.out, HasSubstr("WARNING: The destination file '" + path +
                                 "' already exists.\nERROR: A certificate and a destination file path are required\n"
                                 "getcertificate\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("Overwrite the destination file?")));
    EXPECT_EQ(ReadFile(path), "old");
    // With it the file is replaced, keeping its mode.
    r = Run({"getcertificate", "--label", "Build-Prod", "--filename", path, "-f"});
    ASSERT_EQ(r.status, 0) << Describe();
    EXPECT_EQ(ReadFile(path), leaf_);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // Failures leave the old file as it was and nothing beside it.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    const Case cases[] = {
        {{"--label", "No Value", "--filename", path, "--force", "--format", "der"}, -686 & 255,
         "ERROR: The certificate 'No Value' holds no certificate data.\n"},
        {{"--label", "No Value", "--filename", path, "--force"}, -1002 & 255,
         "ERROR: The certificate 'No Value' holds no certificate data.\n"},
        {{"--label", "Build-Prod", "--filename", "/dev/full", "--force"}, -1002 & 255,
         "ERROR: Failed to write certificate. [28]\n"},
        {{"--label", "Build-Prod", "--filename", out_.path(), "--force"}, -232 & 255,
         "ERROR: Could not open '" + out_.path() + "' for writing. [1]\n"},
        {{"--label", "Build-Prod", "--filename", File("cert.out"), "--chainfile", File("no/chain.pem")}, -3 & 255,
         "SUCCESS: End-entity certificate saved to '" + File("cert.out") + "'.\nERROR: Could not write to '" +
             File("no/chain.pem") + "'. [2]\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"getcertificate"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        r = Run(args);
        EXPECT_EQ(r.status, c.status) << Describe();
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(ReadFile(path), leaf_);
    }
    EXPECT_THAT(testutil::DirectoryEntries(out_.path()), UnorderedElementsAre("cert.pem", "cert.out"));
}

// An existing file this user may not write is refused in prompt mode too,
// without the question (run as a throwaway user: root may write anything).
TEST_F(ExportSim, FileTheUserMayNotWriteIsRefusedWithoutAQuestion)
{
    uid_t uid = 0;
    gid_t gid = 0;
    std::string why;
    if (!testutil::ThrowawayUser(uid, gid, why))
        GTEST_SKIP() << why;
    // The user's own configuration and trust store, in a directory it owns.
    TempDir home;
    ASSERT_EQ(chown(home.path().c_str(), uid, gid), 0);
    testutil::WriteFile(home.file("ca.pem"), ReadFile(sim_->ca_path()), 0644);
    const std::string config = home.file("user.conf");
    testutil::WriteFile(config, "Auth Server Url = " + sim_->url("vavared/") + "\nHsm Server Url = " +
                                    sim_->url("dezeve/") + "\nCA Trust = " + home.file("ca.pem") +
                                    "\nAccess Token = AT-ALICE\nAccess Expires = 0\n");
    ASSERT_EQ(chown(config.c_str(), uid, gid), 0);
    const std::string path = home.file("cert.pem");
    testutil::WriteFile(path, "root's", 0644);

    testutil::ChildOptions options;
    options.switch_user = true;
    options.uid = uid;
    options.gid = gid;
    ProgramResult r;
    testutil::ChildResult child = testutil::RunInChild(
        [&] {
            const ProgramOptions o = testutil::PlainOptions(
                "Build-Prod\n" + path + "\nn\n", true,
                {"PKCS11USERCONFIG=" + config, "PKCS11MACHINECONFIG=" + home.file("machine.conf"),
                 "DADARATRACEFILE=" + home.file("none/trace")});
            r = testutil::RunProgram(testutil::ClientConfigCommand("--p11", {"getcertificate"}), o);
            return std::to_string(r.status) + "\n" + r.out;
        },
        options);
    ASSERT_FALSE(child.setup_failed) << child.report;
    EXPECT_EQ(child.report.rfind("255\n", 0), 0u) << child.report;
    EXPECT_THAT(child.report, HasSubstr("WARNING: The destination file '" + path +
                                        "' already exists.\nERROR: A certificate and a destination file path are "
                                        "required\nRetry? (y/N) N\n"));
    EXPECT_THAT(child.report, Not(HasSubstr("Overwrite the destination file?")));
    EXPECT_THAT(child.report, Not(HasSubstr("Failed to retrieve")));  // the label was found
    EXPECT_EQ(ReadFile(path), "root's");
}

// ---------------------------------------------------------------------------
// Public keys and the label lookup.

TEST_F(ExportSim, PublicKeysAsOpensslWritesThem)
{
    struct Case {
        std::string label;
        std::string key;
    };
    const Case cases[] = {
        {"build-prod", "rsa"},       {"P256 KEY", "p256"},      {"p384 key", "p384"},
        {"P521 Key", "p521"},        {"ed25519 key", "ed25519"}, {"Ed448 Key", "ed448"},
        // A GnuPG label: by the word in brackets or whole, in any case,
        // whatever its key context.
        {"signer", "p256"},          {"alice [SIGNER]", "p256"}, {"CRYPT", "p384"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string der = File("key.der"), pem = File("key.pem");
        ProgramResult r = Run({"getpublickey", "--label", c.label, "--filename", der, "--format", "der", "--force"});
        ASSERT_EQ(r.status, 0) << Describe();
        EXPECT_EQ(r.out, "SUCCESS: Public key saved to '" + der + "'.\n");
        EXPECT_EQ(ReadFile(der), KeyDer(c.key));
        r = Run({"getpublickey", "--label", c.label, "--filename", pem, "--force"});
        ASSERT_EQ(r.status, 0) << Describe();
        EXPECT_EQ(ReadFile(pem), KeyPem(c.key));
    }

    // Several matches: the first in the list, after a warning; in prompt
    // mode too.
    const std::string pem = File("twin.pem");
    for (const bool typed : {false, true}) {
        SCOPED_TRACE(typed ? "typed" : "given");
        unlink(pem.c_str());
        ProgramResult r = typed ? Run({"getpublickey", "--filename", pem}, "Twin\n")
                                : Run({"getpublickey", "--label", "Twin", "--filename", pem});
        ASSERT_EQ(r.status, 0) << Describe();
        EXPECT_EQ(r.out, std::string(typed ? "Public key label:       \n" : "") +
                             "WARNING: 2 objects match the label 'Twin'; the first of them is used.\n"
                             "SUCCESS: Public key saved to '" + pem + "'.\n");
        EXPECT_EQ(ReadFile(pem), KeyPem("ed25519"));
    }
}

TEST_F(ExportSim, KeysThatAreNotExported)
{
    const std::string path = File("key.pem");
    struct Case {
        std::string label;
        std::string out;
    };
    const Case cases[] = {
        {"PQ Key", "ERROR: Key type not supported.\nERROR: PEM export failed. [1/-812]\n"},
        // Only public keys are looked for; a label that matches nothing.
        {"Big", "ERROR: No public key labelled 'Big' was found.\ngetpublickey\n"},
        {"Build", "ERROR: No public key labelled 'Build' was found.\ngetpublickey\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ProgramResult r = Run({"getpublickey", "--label", c.label, "--filename", path});
        EXPECT_EQ(r.status, 255) << Describe();
        EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
        EXPECT_FALSE(testutil::Exists(path));
    }
    EXPECT_THAT(testutil::DirectoryEntries(out_.path()), IsEmpty());
}

// ---------------------------------------------------------------------------
// Prompts.

TEST_F(ExportSim, PipedAnswers)
{
    // The missing file name from standard input.
    const std::string path = File("cert.pem");
    ProgramResult r = Run({"getcertificate", "--label", "Build-Prod"}, path + "\n");
    ASSERT_EQ(r.status, 0) << Describe();
    EXPECT_EQ(r.out, "Certificate output file: \nSUCCESS: End-entity certificate saved to '" + path + "'.\n");
    EXPECT_EQ(ReadFile(path), leaf_);
    // The missing label from standard input; the given file name stays.
    const std::string key = File("key.pem");
    r = Run({"getpublickey", "--filename", key}, "ed25519 key\n");
    ASSERT_EQ(r.status, 0) << Describe();
    EXPECT_EQ(r.out, "Public key label:       \nSUCCESS: Public key saved to '" + key + "'.\n");
    EXPECT_EQ(ReadFile(key), KeyPem("ed25519"));
    // Answers to the questions (in prompt mode every item is asked for):
    // overwrite, or not and retry.
    r = Run({"getpublickey", "--filename", key}, "p256 key\n" + key + "\ny\n", true);
    ASSERT_EQ(r.status, 0) << Describe();
    EXPECT_THAT(r.out, HasSubstr("WARNING: The destination file '" + key + "' already exists.\n"));
    EXPECT_THAT(r.out, HasSubstr("Overwrite the destination file? (y/N) y\n"));
    EXPECT_EQ(ReadFile(key), KeyPem("p256"));
    r = Run({"getpublickey", "--filename", key}, "nothing\n" + key + "\ny\ny\np384 key\n" + key + "\nn\n", true);
    EXPECT_EQ(r.status, 255) << Describe();
    // The label that found nothing is named; no "required" line claims a
    // missing item where both were given.
    EXPECT_TRUE(testutil::Contains(r.out, "ERROR: No public key labelled 'nothing' was found.\nPublic key output file: \n")) << r.out;
    EXPECT_TRUE(testutil::Contains(r.out, "Overwrite the destination file? (y/N) y\nRetry? (y/N) y\n")) << r.out;
    EXPECT_TRUE(testutil::Contains(r.out, "Overwrite the destination file? (y/N) N\n")) << r.out;
    EXPECT_EQ(ReadFile(key), KeyPem("p256"));
}

TEST_F(ExportSim, LabelCompletionOnATerminal)
{
    testutil::PtyHarness pty(testutil::PtyOptions{.cols = 100, .rows = 30});
    pty.StartProgram({kClientConfig, "--p11", "getpublickey"});
    const auto &s = pty.Screen();
    ASSERT_TRUE(pty.WaitForScreen("(Press control+c to cancel)")) << pty.Output();
    // The public keys' labels, sorted; a GnuPG key by its bracketed word,
    // and only under its signing context.
    std::vector<std::string> rows;
    for (int row = 1; row < s.Lines() && !testutil::Contains(s.Row(row), "control+c"); ++row)
        rows.push_back(s.Row(row));
    const std::string indent(24, ' ');
    EXPECT_EQ(rows, (std::vector<std::string>{indent + "Build-Prod", indent + "Ed25519 Key", indent + "Ed448 Key",
                                              indent + "P256 Key", indent + "P384 Key", indent + "P521 Key",
                                              indent + "PQ Key", indent + "Signer", indent + "twin",
                                              indent + "TWIN"}))
        << s.Text();
    // Typing filters in any case; Enter takes the candidate.
    pty.Send("sI");
    ASSERT_TRUE(pty.WaitFor([&] { return s.Row(1) == indent + "Signer" && testutil::Contains(s.Row(2), "control+c"); }))
        << s.Text();
    pty.Send("\r");
    ASSERT_TRUE(pty.WaitForScreen("Public key output file:")) << pty.Output();
    EXPECT_THAT(s.Text(), HasSubstr("Public key label:       Signer"));
    pty.Send(File("signer.pem") + "\r");
    EXPECT_EQ(pty.Wait(), 0) << pty.Output();
    EXPECT_EQ(ReadFile(File("signer.pem")), KeyPem("p256"));
}

}  // namespace clientconfig_export_sim_test
