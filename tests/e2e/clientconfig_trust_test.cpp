// The trust command against openssl s_server serving chains of a test PKI:
// what it shows (checked against openssl), what it adds and removes, the
// questions on a terminal and through a pipe, and store files that openssl
// and curl accept and that a failed write leaves as they were.
#include "clientconfig_run.h"
#include "configenv.h"
#include "netpeers.h"
#include "program.h"
#include "pty_harness.h"
#include "sim_client.h"
#include "testutil.h"
#include "truststore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace clientconfig_trust_test {

// Runs the trust command as a separate program and judges it by exit status, printed text and the
// exact bytes of the store file. The suite shares one set of test certificates, while SetUp gives
// each test a new configuration and store path through Configure. A test usually starts a local
// TLS server, calls Run for output without a terminal or Answer for a question on one, then reads
// the result back with Store. Openssl, BundleSubjects and curl give a second opinion that does not
// depend on the program. Expected stores are built by joining the certificate files, so order and
// surrounding text count too.
ORVALT_ISOLATE_CONFIG("pkcs11");

using ::testing::HasSubstr;
using ::testing::Not;

using testutil::ClientConfigCommand;
using testutil::ProgramResult;
using testutil::ReadFile;
using testutil::RunProgram;
using testutil::TempDir;
using testutil::TlsServer;
using testutil::WriteFile;


// Certificates the openssl command line does not make: a DER certificate
// whose last byte is white space, one with a carriage return in an
// alternative name and one whose name is too long to be rendered.
const char kMakeOddCertificates[] = R"(
import sys, datetime
from cryptography import x509
from cryptography.x509.oid import NameOID
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
out = sys.argv[1]
key = ec.generate_private_key(ec.SECP256R1())
now = datetime.datetime.now(datetime.timezone.utc)
def build(attrs, sans=None):
    name = x509.Name(attrs)
    b = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
         .serial_number(x509.random_serial_number())
         .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=30)))
    if sans:
        b = b.add_extension(x509.SubjectAlternativeName(sans), critical=False)
    return b.sign(key, hashes.SHA256())
def cn(text):
    return [x509.NameAttribute(NameOID.COMMON_NAME, text)]
while True:
    der = build(cn("Whitespace End")).public_bytes(serialization.Encoding.DER)
    if der[-1] in b" \t\n\v\f\r":
        break
open(out + "/ws.der", "wb").write(der)
pem = serialization.Encoding.PEM
open(out + "/cr.pem", "wb").write(build(cn("Carriage Return"), [x509.DNSName("evil\rname.example")]).public_bytes(pem))
units = [x509.NameAttribute(NameOID.ORGANIZATIONAL_UNIT_NAME, "Unit %02d " % i + "x" * 50) for i in range(24)]
open(out + "/long.pem", "wb").write(build(units + cn("Too Long")).public_bytes(pem))
)";

// Subject and SHA-256 fingerprint as openssl shows them, in our form:
// "C=DE, O=..., CN=..." and "AB:CD:...".
struct OpensslView {
    // Both fields stay empty when openssl fails or either line is absent, so a test can check
    // fingerprint.empty() before it builds expectations from them.
    std::string subject;
    std::string fingerprint;
};

// Runs openssl once and cuts both values out of its output. The subject is rewritten to the
// program's spacing so that it can be pasted straight into an expected line.
OpensslView Openssl(const std::string &cert)
{
    ProgramResult r = RunProgram({"openssl", "x509", "-in", cert, "-noout", "-subject", "-fingerprint", "-sha256"});
    OpensslView v;
    size_t s = r.out.find("subject=");
    size_t f = r.out.find("Fingerprint=");
    if (r.status != 0 || s == std::string::npos || f == std::string::npos)
        return v;
    // 8 is the length of "subject=", and the search for the line end starts at s. For "subject=C =
    // DE, O = Orvalt Test" with s = 0 the newline is at 31, which leaves 31 - 0 - 8 = 23
    // characters.
    std::string subject = r.out.substr(s + 8, r.out.find('\n', s) - s - 8);
    // Turns "C = DE, O = X" into "C=DE, O=X". Each replacement shortens the text by two
    // characters, so the loop ends, and a subject printed without the blanks passes through
    // unchanged.
    for (size_t at; (at = subject.find(" = ")) != std::string::npos;)
        subject.replace(at, 3, "=");
    v.subject = subject;
    // 12 is the length of "Fingerprint=". Searching for that word alone makes the digest name
    // printed before it, and its case, irrelevant.
    v.fingerprint = r.out.substr(f + 12, r.out.find('\n', f) - f - 12);
    return v;
}

// The subjects of the certificates in a file, as openssl reads them from a
// PKCS#7 bundle made of it: what another tool makes of the store.
std::string BundleSubjects(const std::string &store, const std::string &dir)
{
    // -nocrl makes a bundle of certificates alone. On failure the returned text equals no list of
    // subjects, so the caller's comparison fails and shows the reason.
    if (RunProgram({"openssl", "crl2pkcs7", "-nocrl", "-certfile", store, "-out", dir + "/bundle.p7"}).status != 0)
        return "<crl2pkcs7 refused it>";
    ProgramResult r = RunProgram({"openssl", "pkcs7", "-in", dir + "/bundle.p7", "-print_certs", "-noout"});
    std::string subjects;
    size_t at = 0;
    // Each pass goes on from the end of the subject line just read, so the issuer lines between
    // are passed over. The spacing of openssl is kept here, unlike in Openssl(): the result reads
    // "C = DE", not "C=DE".
    while ((at = r.out.find("subject=", at)) != std::string::npos) {
        size_t end = r.out.find('\n', at);
        subjects += r.out.substr(at + 8, end - at - 8) + "\n";
        at = end;
    }
    return subjects;
}

// Fixture for the trust tests. The certificates are static and only read by the tests; the
// directory, the store path and the configuration belong to a single test, so tests do not depend
// on their order.
class TrustTest : public testutil::ClientConfigTest {
protected:
    // Creates the certificates once for the suite. Failures are only recorded here, in pki_->ok
    // and odd_ok_, and SetUp turns them into a failure of each test.
    static void SetUpTestSuite()
    {
        pki_dir_ = new TempDir();
        pki_ = new testutil::TestPki(pki_dir_->path());
        // With -c, the first argument after the script is sys.argv[1], the directory the script
        // writes ws.der, cr.pem and long.pem to.
        odd_ok_ = RunProgram({"/usr/bin/python3", "-c", kMakeOddCertificates, pki_dir_->path()}).status == 0;
        // Intermediate first, then root. Tests rely on this order: certificates taken from the
        // file are stored in file order, those from a handshake with the root first.
        WriteFile(pki_dir_->file("inter-root.pem"), ReadFile(pki_->inter_cert) + ReadFile(pki_->root_cert));
    }
    // The directory goes last because the files that pki_ names lie in it.
    static void TearDownTestSuite()
    {
        delete pki_;
        delete pki_dir_;
    }
    // A fatal failure in SetUp keeps the test body from running, so no test works with
    // certificates that were not made.
    void SetUp() override
    {
        ASSERT_TRUE(pki_->ok) << ReadFile(pki_dir_->file("pki.log"));
        ASSERT_TRUE(odd_ok_);
        Configure({});
    }

    // A fresh configuration whose user store is store_ and whose machine
    // store is a file that does not exist.
    void Configure(const testutil::ConfigValues &values)
    {
        // Must come before the writes below, which are meant for the isolated configuration and
        // not for the one of the user running the tests.
        Isolate({"pkcs11"});
        store_ = dir_.file("store.pem");
        // dir_ lives as long as the test, so a second Configure in the same test would otherwise
        // find the store of the previous case. On the first call there is no file and the failure
        // does not matter.
        unlink(store_.c_str());
        // The store path is set in every configuration; values adds to it, for example "Chain
        // Validation".
        testutil::ConfigValues all = {{"CA Trust", store_}};
        all.insert(all.end(), values.begin(), values.end());
        testutil::SetUserValues("pkcs11", all);
        WriteFile(config_->MachineFile(), "CA Trust = " + dir_.file("machine.pem") + "\n", 0644);
    }

    // Hides the Run of the base class, so the call below has to be qualified or it would call
    // itself. A verbosity of 1 appends one -v after the other arguments.
    ProgramResult Run(std::vector<std::string> args, int verbosity = 0)
    {
        for (int i = 0; i < verbosity; ++i)
            args.push_back("-v");
        return ClientConfigTest::Run(std::move(args));
    }

    // Runs on a terminal and answers the one question that ends in
    // question with answer.
    ProgramResult Answer(std::vector<std::string> args, const std::string &question, const std::string &answer)
    {
        // The width keeps the question on one line. WaitForOutput looks for it as one piece of
        // text and would miss a question wrapped at a narrower edge.
        testutil::PtyHarness pty({.cols = 200, .rows = 50, .env = {"NO_COLOR"}});
        pty.StartProgram(ClientConfigCommand("--p11", std::move(args)));
        ProgramResult r;
        // If the question never comes, nothing is sent and the status and output are still
        // collected, so the caller's checks report what was printed. The answer is a single key:
        // tests pass "y" without a line end.
        if (pty.WaitForOutput(question))
            pty.Send(answer);
        r.status = pty.Wait();
        r.out = pty.Output();
        // This run does not go through ClientConfigTest::Run, so the result is recorded here for
        // the failure messages made by Describe().
        last_ = r;
        return r;
    }

    static std::string Pem(const std::string &path) { return ReadFile(path); }
    // The name matters as well as the port: the leaf certificate is issued for localhost, and the
    // "wrong name" case fails because its certificate is not.
    static std::string Target(const TlsServer &s) { return "localhost:" + std::to_string(s.port()); }
    // Keeps a store that was never created apart from one that exists but is empty, which would
    // read as "".
    std::string Store() const { return access(store_.c_str(), F_OK) == 0 ? ReadFile(store_) : "<missing>"; }

    static TempDir *pki_dir_;
    static testutil::TestPki *pki_;
    static bool odd_ok_;
    TempDir dir_;
    // Where the tests expect the user store. It has to match the configured "CA Trust" value, so a
    // test that moves it must set both.
    std::string store_;
};

// These start as null and false and hold real values only between SetUpTestSuite and
// TearDownTestSuite.
TempDir *TrustTest::pki_dir_;
testutil::TestPki *TrustTest::pki_;
bool TrustTest::odd_ok_;

// Follows one store through its life: offered without a terminal, accepted on one, read by openssl
// and curl, then found sufficient by the program itself.
TEST_F(TrustTest, OffersTheServersChainAndWritesAStoreOthersRead)
{
    TlsServer server(dir_.path(), pki_->leaf_cert, pki_->leaf_key, pki_->chain_file);
    ASSERT_TRUE(server.ok());
    const std::string target = Target(server);
    const OpensslView inter = Openssl(pki_->inter_cert);
    ASSERT_FALSE(inter.fingerprint.empty());

    // Without a terminal the certificates are shown and nothing is added.
    ProgramResult r = Run({"trust", "--hostname", target});
    EXPECT_EQ(r.status, 0) << Describe();
    // The count is 1 although the server also sends its leaf: what is offered is the issuing
    // certificate, not the server's own. The root appears only as its issuer, since this server
    // does not send it.
    EXPECT_THAT(r.out, HasSubstr(" Server presented 1 certificate:\n    Certificate 1:\n        Subject: " + inter.subject +
                                 "\n        Issuer:  C=DE, O=Orvalt Test, CN=Orvalt Test Root\n"));
    EXPECT_THAT(r.out, HasSubstr("\n        SHA-256: " + inter.fingerprint + "\n        Certificate has CA constraint\n"));
    EXPECT_THAT(r.out, HasSubstr("\n        Valid:   "));
    EXPECT_THAT(r.out, HasSubstr("NOTICE: Nothing was changed: the question needs an interactive console (or --force).\n"));
    EXPECT_EQ(Store(), "<missing>");

    // On a terminal the question names the server; yes adds the chain.
    r = Answer({"trust", "--hostname", target}, " Add this certificate to the user store to trust " + target + "? (y/N) ",
               "y");
    EXPECT_EQ(r.status, 0) << Describe();
    // Matched without a line end, because a terminal turns the newline into carriage return and
    // newline. Checks on the output of Run can include the "\n".
    EXPECT_THAT(r.out, HasSubstr("Added 1 certificate."));
    EXPECT_EQ(Store(), Pem(pki_->inter_cert));
    struct stat st;
    ASSERT_EQ(stat(store_.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission and special bits, so a newly created
    // store must have exactly 0644.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(BundleSubjects(store_, dir_.path()), "C = DE, O = Orvalt Test, CN = Orvalt Test Intermediate\n");
    // --noproxy "*" keeps proxy settings of the environment from diverting the request to
    // localhost, and -sS silences progress but leaves errors for the message below. The store
    // holds just the intermediate, so curl has to accept it as the trust anchor without the root.
    ProgramResult curl =
        RunProgram({"curl", "-sS", "--noproxy", "*", "--cacert", store_, "-o", "/dev/null", "https://" + target + "/"});
    EXPECT_EQ(curl.status, 0) << curl.err;

    // Now it is trusted: nothing is offered, nothing changes.
    const std::string before = Store();
    r = Run({"trust", "--hostname", target});
    EXPECT_EQ(r.status, 0) << Describe();
    // The whole output is compared, so a certificate listing or a question after this line would
    // fail the test.
    EXPECT_EQ(r.out, "INFO: Server certificate is already trusted.\n");
    EXPECT_EQ(Store(), before);
    r = Run({"trust", "--check", "--hostname", target});
    EXPECT_EQ(r.status, 0) << Describe();
    EXPECT_EQ(r.out, "INFO: Server " + target + " is trusted.\n");
}

// On a narrow terminal every line of the offer fits: names and the
// question wrap at their words, the fingerprint after a colon, and nothing
// is lost on the way.
TEST_F(TrustTest, OfferFitsNarrowTerminals)
{
    TlsServer server(dir_.path(), pki_->leaf_cert, pki_->leaf_key, pki_->chain_file);
    ASSERT_TRUE(server.ok());
    const std::string target = Target(server);
    const OpensslView inter = Openssl(pki_->inter_cert);
    ASSERT_FALSE(inter.fingerprint.empty());
    for (int width : {20, 24, 40}) {
        SCOPED_TRACE(width);
        // The many rows keep the complete offer on the screen at 20 columns; the loop below reads
        // the screen and would miss lines that had scrolled away.
        testutil::PtyHarness pty({.cols = width, .rows = 120, .env = {"NO_COLOR"}});
        pty.StartProgram(ClientConfigCommand("--p11", {"trust", "--hostname", target}));
        // Only the last word of the question is awaited, since the words before it can fall on
        // other rows.
        ASSERT_TRUE(pty.WaitForScreen("(y/N)")) << pty.Output();
        pty.Send("n");
        EXPECT_EQ(pty.Wait(), 0) << pty.Output();
        const testutil::TermScreen &screen = pty.Screen();
        // Zero means the program broke its lines itself and never left it to the terminal to cut
        // them at the edge.
        EXPECT_EQ(screen.Wraps(), 0) << screen.Text();
        std::string words, fingerprint;
        bool inFingerprint = false;
        // Joins the fingerprint again from its rows. "SHA-256: AB:CD:" starts it and gives
        // "AB:CD:", a following row "EF:01" is added to make "AB:CD:EF:01", and "Certificate has
        // CA constraint" ends it because it has letters outside A to F.
        for (const std::string &row : screen.Rows()) {
            EXPECT_LE(static_cast<int>(row.size()), width) << row;
            // A blank row has no first non-blank character; std::min then turns npos into the
            // row's length, so substr gives an empty text instead of throwing.
            std::string text = row.substr(std::min(row.find_first_not_of(' '), row.size()));
            words += text + " ";
            if (text.rfind("SHA-256:", 0) == 0) {
                inFingerprint = true;
                text = text.substr(8);
            } else if (text.empty() || text.find_first_not_of("0123456789ABCDEF:") != std::string::npos) {
                inFingerprint = false;
            }
            if (inFingerprint)
                fingerprint += text.substr(std::min(text.find_first_not_of(' '), text.size()));
        }
        // Equality with openssl's value shows that wrapping neither dropped nor added a character.
        EXPECT_EQ(fingerprint, inter.fingerprint) << screen.Text();
        // Single words are looked for because a phrase may be split over two rows at any of the
        // widths.
        for (const char *word : {"Subject:", "Issuer:", "Intermediate", "Add", "certificate", "store", "(y/N)"})
            EXPECT_NE(words.find(word), std::string::npos) << word << "\n" << screen.Text();
    }
    EXPECT_EQ(Store(), "<missing>");
}

// Table of server chains, each run with --force against a clean store. A refused chain must give
// status 255 and leave no store file, not even an empty one.
TEST_F(TrustTest, ChainsOfTheTestPki)
{
    struct Case {
        const char *name;
        std::string cert, key, chain;
        const char *chainValidation;  // null: not set
        int status;
        std::vector<std::string> shown;
        // Store order can differ from the order in the chain file: the first case serves
        // intermediate and root but expects the root first.
        std::vector<std::string> added;  // certificate files, in store order
        const char *verdict;             // trust --check afterwards; null: not asked
    };
    const Case cases[] = {
        // The chain as the handshake reports it: from the top down.
        {"chain with its root", pki_->leaf_cert, pki_->leaf_key, pki_dir_->file("inter-root.pem"), nullptr, 0,
         {" Server presented 2 certificates:\n", "Added 2 certificates."}, {pki_->root_cert, pki_->inter_cert},
         "is trusted"},
        // Certificates of a server that fails on more than trust are not offered.
        {"wrong name", pki_->wrong_cert, pki_->wrong_key, pki_->chain_file, nullptr, 255,
         {"ERROR: Failed to contact ", "The certificate is not for localhost: it names DNS:wrong.example"}, {},
         nullptr},
        {"expired", pki_->expired_cert, pki_->expired_key, pki_->chain_file, nullptr, 255,
         {"ERROR: Failed to contact ", "The certificate validity has expired"}, {}, nullptr},
        {"leaf only", pki_->leaf_cert, pki_->leaf_key, "", nullptr, 255,
         {"ERROR: The server did not present a complete certificate chain, and the issuer is unknown.\n\n",
          " trust -file:fullchain.pem\n", " option -name \"Chain Validation\" -value \"disabled\"\n"},
         {}, nullptr},
        {"leaf only, validation disabled", pki_->leaf_cert, pki_->leaf_key, "", "Disabled", 0,
         {"WARNING: The server did not present a complete certificate chain\n",
          "        Subject: C=DE, O=Orvalt Test, CN=localhost\n", "Added 1 certificate."},
         {pki_->leaf_cert}, "is trusted"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the store of the previous case, so that a certificate added there cannot make
        // this server trusted.
        Configure(c.chainValidation ? testutil::ConfigValues{{"Chain Validation", c.chainValidation}}
                                    : testutil::ConfigValues{});
        // Lives until the end of the iteration, so that trust and the later --check reach the same
        // server on the same port.
        TlsServer server(dir_.path(), c.cert, c.key, c.chain);
        ASSERT_TRUE(server.ok());
        ProgramResult r = Run({"trust", "--force", "--hostname", Target(server)});
        EXPECT_EQ(r.status, c.status) << Describe();
        for (const std::string &part : c.shown)
            EXPECT_THAT(r.out, HasSubstr(part)) << part << "\n" << r.out;
        std::string expected;
        for (const std::string &file : c.added)
            expected += Pem(file);
        // No added files gives an empty expectation, which stands for a store that must not exist.
        EXPECT_EQ(Store(), expected.empty() ? "<missing>" : expected);
        if (c.verdict) {
            r = Run({"trust", "--check", "--hostname", Target(server)});
            EXPECT_EQ(r.status, 0) << Describe();
            EXPECT_THAT(r.out, HasSubstr(c.verdict));
        }
    }
}

// Covers --filename together with a complete server, with an incomplete one and alone. The store
// grows from step to step until Configure resets it, so the expected contents build on the runs
// before.
TEST_F(TrustTest, CertificateFilesBesideOrInsteadOfTheServer)
{
    TlsServer chained(dir_.path(), pki_->leaf_cert, pki_->leaf_key, pki_->chain_file);
    TlsServer leafOnly(dir_.path(), pki_->leaf_cert, pki_->leaf_key, "");
    ASSERT_TRUE(chained.ok() && leafOnly.ok());

    // Server and file: both counted apart and added.
    ProgramResult r = Run({"trust", "--force", "--hostname", Target(chained), "--filename", pki_->root_cert});
    EXPECT_EQ(r.status, 0) << Describe();
    EXPECT_THAT(r.out, HasSubstr(" Server presented 1 certificate, " + pki_->root_cert + " contained 1 certificate:\n"));
    EXPECT_THAT(r.out, HasSubstr("SUCCESS: Added 2 certificates.\n"));
    // The server's certificates come before those of the file.
    EXPECT_EQ(Store(), Pem(pki_->inter_cert) + Pem(pki_->root_cert));

    // A trusted server does not keep a file's certificates out.
    const std::string cr = pki_dir_->file("cr.pem");
    r = Run({"trust", "--force", "--hostname", Target(chained), "--filename", cr});
    EXPECT_EQ(r.status, 0) << Describe();
    EXPECT_THAT(r.out, HasSubstr("INFO: Server certificate is already trusted.\n File " + cr + " contained 1 certificate:\n"));
    EXPECT_EQ(Store(), Pem(pki_->inter_cert) + Pem(pki_->root_cert) + Pem(cr));

    // The remedy the leaf-only refusal suggests works: the file's chain is
    // offered in place of the server's certificate.
    Configure({});
    const std::string chain = pki_dir_->file("inter-root.pem");
    r = Run({"trust", "--force", "--hostname", Target(leafOnly), "--filename", chain});
    EXPECT_EQ(r.status, 0) << Describe();
    EXPECT_THAT(r.out, HasSubstr("only the certificates of " + chain + " are offered\n File " + chain +
                                 " contained 2 certificates:\n"));
    // The file's own order is kept here, intermediate before root.
    EXPECT_EQ(Store(), Pem(chain));
    // This server still sends its leaf alone. The check succeeds because the intermediate it
    // leaves out is now found in the store.
    r = Run({"trust", "--check", "--hostname", Target(leafOnly)});
    EXPECT_THAT(r.out, HasSubstr("is trusted"));

    // A DER file is taken as it is, even when its last byte is white space.
    Configure({});
    const std::string der = ReadFile(pki_dir_->file("ws.der"));
    // Makes sure the file really has the property under test: trimming white space from the input
    // would cut off the last byte of the certificate. The cast is needed because isspace is
    // undefined for negative char values.
    ASSERT_TRUE(isspace(static_cast<unsigned char>(der.back())));
    r = Run({"trust", "--force", "--filename", pki_dir_->file("ws.der")});
    EXPECT_EQ(r.status, 0) << Describe();
    EXPECT_THAT(r.out, HasSubstr("        Subject: CN=Whitespace End\n"));
    std::vector<PemCertificate> blocks = FindPemCertificates(Store());
    ASSERT_EQ(blocks.size(), 1u);
    // Compares the decoded bytes, so a single lost or changed byte shows.
    EXPECT_EQ(blocks[0].der, der);

    // A certificate that cannot be shown is never added.
    r = Run({"trust", "--force", "--filename", pki_dir_->file("long.pem")});
    // A skipped certificate is no failure of the command. The name has 24 units of 58 characters,
    // 1392 in all, before the common name.
    EXPECT_EQ(r.status, 0) << Describe();
    EXPECT_THAT(r.out, HasSubstr("        Skipping certificate; cannot translate name. ["));
    // The one block is still the DER certificate added above.
    EXPECT_EQ(FindPemCertificates(Store()).size(), 1u);

    // Files that give nothing.
    r = Run({"trust", "--filename", dir_.file("missing.pem")});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "ERROR: Could not read file: " + dir_.file("missing.pem") + ". [2]\n");
    WriteFile(dir_.file("junk.pem"), "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
    r = Run({"trust", "--filename", dir_.file("junk.pem")});
    EXPECT_EQ(r.status, 255);
    EXPECT_THAT(r.out, HasSubstr("ERROR: Failed to parse certificates: \"" + dir_.file("junk.pem") + "\". ["));
}

// Deletion has to cut out the matched blocks and keep all other bytes, including comments and
// blocks that cannot be parsed.
TEST_F(TrustTest, DeleteRemovesOnlyTheMatchedBlocks)
{
    // Proper PEM markers around a body that is not a certificate. It has to survive each deletion,
    // as it has no subject to match.
    const std::string bad = "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
    const std::string text =
        "# kept by hand\n" + Pem(pki_->root_cert) + bad + Pem(pki_->inter_cert) + Pem(pki_->leaf_cert);
    // Mode 0640 differs from the 0644 of a new store, so the check after the deletion shows that
    // rewriting keeps the mode of the file.
    WriteFile(store_, text, 0640);

    // Two subjects, matched in any case; without a terminal nothing goes.
    ProgramResult r = Run({"trust", "--delete", "cn=ORVALT test"});
    EXPECT_EQ(r.status, 0) << Describe();
    EXPECT_THAT(r.out, HasSubstr("1 certificate block of '" + store_ + "' cannot be read and is left as it is.\n"));
    // The text matches the root and the intermediate, whose common names start with "Orvalt Test".
    // The leaf has the same organization but CN=localhost, so the "cn=" in the text leaves it out.
    EXPECT_THAT(r.out, HasSubstr("Found 2 matching certificates:\n    Certificate 1:\n        Subject: C=DE, O=Orvalt Test, "
                                 "CN=Orvalt Test Root\n"));
    EXPECT_EQ(Store(), text);

    r = Answer({"trust", "--delete", "cn=ORVALT test"}, "Remove these certificates from the user store? (y/N) ", "y");
    EXPECT_EQ(r.status, 0) << Describe();
    EXPECT_THAT(r.out, HasSubstr("Removed 2 certificates."));
    EXPECT_EQ(Store(), "# kept by hand\n" + bad + Pem(pki_->leaf_cert));
    struct stat st;
    ASSERT_EQ(stat(store_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // --force removes without asking.
    r = Run({"trust", "--force", "--delete", "localhost"});
    EXPECT_EQ(r.status, 0) << Describe();
    EXPECT_THAT(r.out, HasSubstr("SUCCESS: Removed 1 certificate.\n"));
    EXPECT_EQ(Store(), "# kept by hand\n" + bad);

    // Nothing to match, an empty store, no store: a notice and 0.
    for (const std::string &content : {std::string("# kept by hand\n"), std::string("\n \n"), std::string()}) {
        if (content.empty())
            unlink(store_.c_str());
        else
            WriteFile(store_, content);
        r = Run({"trust", "--delete", "Root"});
        EXPECT_EQ(r.status, 0) << Describe();
        EXPECT_EQ(r.out, "NOTICE: No certificates containing 'Root' found to delete.\n");
    }
    // An empty text would match every certificate.
    r = Run({"trust", "--delete="});
    // "--delete=" passes an empty text explicitly. It is refused before anything is matched,
    // unlike a text that finds nothing, which ends with 0.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "ERROR: The text of --delete must not be empty: it would match every certificate.\n");
}

TEST_F(TrustTest, ShowListsBothStoresAndEscapesServerText)
{
    // The group may write with mode 0664, which is what brings up the warning expected below.
    WriteFile(store_, Pem(pki_->root_cert) + Pem(pki_dir_->file("cr.pem")), 0664);
    ProgramResult r = Run({"trust", "--show"});
    EXPECT_EQ(r.status, 0) << Describe();
    // rfind with position 0 can match only at the start, so this checks that the warning comes
    // before the listings.
    EXPECT_EQ(r.out.rfind("WARNING: The trust store '" + store_ + "' can be changed by other users (mode 0664)", 0), 0u)
        << r.out;
    EXPECT_THAT(r.out, HasSubstr("Machine store certificates (" + dir_.file("machine.pem") + "):\n   Store is empty\n\n"
                                 "User store certificates (" + store_ + "):\n    Certificate 1:\n"));
    EXPECT_THAT(r.out, HasSubstr("    Certificate 2:\n        Subject: CN=Carriage Return\n"));

    // -v: the whole description, every line of it, nothing that moves the
    // cursor.
    r = Run({"trust", "--show"}, 1);
    EXPECT_EQ(r.status, 0) << Describe();
    EXPECT_THAT(r.out, HasSubstr("        subject name      : CN=Carriage Return\n"));
    // The carriage return in the name is shown in caret notation: code 13 plus 64 is 77, the
    // letter M.
    EXPECT_THAT(r.out, HasSubstr("dNSName : evil^Mname.example\n"));
    EXPECT_THAT(r.out, HasSubstr("        SHA-256 fingerprint: " + Openssl(pki_dir_->file("cr.pem")).fingerprint + "\n"));
    // Run does not use a terminal, so a carriage return in the output could come only from the
    // certificate's text.
    EXPECT_THAT(r.out, Not(HasSubstr("\r")));
}

// A failed handshake must not be tried again, neither by the offer nor by --check.
TEST_F(TrustTest, AnUnreachableServerIsContactedOnce)
{
    // Accepts and hangs up: no TLS handshake completes.
    testutil::ScriptedServer closing([](int, testutil::ScriptedConnection &c) { c.Close(); });
    const std::string target = "localhost:" + std::to_string(closing.port());
    ProgramResult r = Run({"trust", "--hostname", target});
    EXPECT_EQ(r.status, 255) << Describe();
    EXPECT_EQ(r.out.rfind("ERROR: Failed to contact " + target + " and obtain certificates.\n   ", 0), 0u) << r.out;
    // The count is read after the server has become idle, so that a second attempt by the program
    // would be included.
    closing.WaitIdle(60000, 1);
    EXPECT_EQ(closing.connections(), 1);

    r = Run({"trust", "--check", "--hostname", target});
    EXPECT_EQ(r.status, 255) << Describe();
    EXPECT_EQ(r.out.rfind("ERROR: Failed to contact " + target + " and obtain certificates.\n   ", 0), 0u) << r.out;
    closing.WaitIdle(60000, 2);
    // The counter runs on over both commands: one connection from the first and one from --check
    // make 2.
    EXPECT_EQ(closing.connections(), 2);
    EXPECT_EQ(Store(), "<missing>");
}

// A small file system of its own, unmounted again at the end.
class SmallTmpfs {
public:
    // With size "16k" the mount options read "size=16k,mode=0755". A failed mount does not throw;
    // the caller has to ask mounted() before using the directory.
    explicit SmallTmpfs(const std::string &dir, const char *size) : dir_(dir)
    {
        mounted_ = RunProgram({"mount", "-t", "tmpfs", "-o", std::string("size=") + size + ",mode=0755", "tmpfs", dir})
                       .status == 0;
    }
    ~SmallTmpfs()
    {
        // Without this check a failed mount would lead to an umount of a directory that was never
        // mounted.
        if (mounted_)
            RunProgram({"umount", dir_});
    }
    bool mounted() const { return mounted_; }

private:
    std::string dir_;
    bool mounted_ = false;
};

TEST_F(TrustTest, AFullFileSystemLeavesTheStoreAsItWas)
{
    // GTEST_SKIP returns from the test, so nothing below is tried without the right to mount.
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small tmpfs needs root; run as root to test a full file system";
    // Declared before fs so that it is destroyed after it: the file system is unmounted first, and
    // then the directory under it can be removed.
    TempDir mountPoint;
    SmallTmpfs fs(mountPoint.path(), "16k");
    ASSERT_TRUE(fs.mounted()) << "mount -t tmpfs failed";
    // Moves the store to the small file system. The configured value is changed along with store_,
    // so that the program and the checks mean the same file.
    store_ = mountPoint.file("store.pem");
    testutil::SetUserValues("pkcs11", {{"CA Trust", store_}});
    const std::string before = Pem(pki_->inter_cert);
    // Written before the filler, while there is still room. The 16k hold four blocks of 4096
    // bytes, and the filler takes what the store leaves.
    WriteFile(store_, before, 0644);
    // Fill what is left.
    {
        std::string block(4096, 'x');
        FILE *filler = fopen(mountPoint.file("filler").c_str(), "w");
        ASSERT_NE(filler, nullptr);
        // fwrite may only fill the buffer of stdio; fflush hands the data to the file system and
        // is where a lack of space shows. The first failure of either ends the loop, and the
        // filler stays in place to keep the space used.
        while (fwrite(block.data(), 1, block.size(), filler) == block.size() && fflush(filler) == 0) {
        }
        fclose(filler);
    }
    ProgramResult r = Run({"trust", "--force", "--filename", pki_->root_cert});
    EXPECT_EQ(r.status, 255) << Describe();
    EXPECT_THAT(r.out, HasSubstr("ERROR: Writing certificate store '" + store_ + "' failed; it was left as it was. [No "
                                 "space left on device]\n"));
    EXPECT_EQ(ReadFile(store_), before);
    // The exact list shows that the failed write left no temporary file beside the store.
    EXPECT_EQ(testutil::DirectoryEntries(mountPoint.path()), (std::vector<std::string>{"filler", "store.pem"}));
}

}  // namespace clientconfig_trust_test
