// seturls end to end: detection from the signing server's host name (the
// simulator on port 443 as localhost, which needs root), URLs stored one by
// one, the trust questions each server raises on a terminal and through a
// pipe, and the report.
#include "clientconfig_run.h"
#include "configenv.h"
#include "netpeers.h"
#include "program.h"
#include "pty_harness.h"
#include "sim_client.h"
#include "sim_fixture.h"
#include "testutil.h"
#include "truststore.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace clientconfig_seturls_test {

ORVALT_ISOLATE_CONFIG("pkcs11", "scd");

using ::testing::HasSubstr;

using testutil::ConfigValues;
using testutil::ProgramOptions;
using testutil::ProgramResult;
using testutil::ReadFile;
using testutil::SimOptions;
using testutil::SimServer;
using testutil::TempDir;

using testutil::kClientConfig;
constexpr const char *kRootNeeded =
    "detection asks port 443, which only root may bind; run as root to test seturls with a host name";

class SetUrlsTest : public testutil::ClientConfigTest {
protected:
    // Two certificate authorities: the signing server's (A) and that of the
    // authentication and update servers (B).
    static void SetUpTestSuite()
    {
        dir_a_ = new TempDir();
        dir_b_ = new TempDir();
        pki_a_ = new testutil::TestPki(dir_a_->path());
        pki_b_ = new testutil::TestPki(dir_b_->path());
    }
    static void TearDownTestSuite()
    {
        delete pki_a_;
        delete pki_b_;
        delete dir_a_;
        delete dir_b_;
    }
    void SetUp() override
    {
        // Port 443 of a network namespace of its own: suites running side
        // by side on the machine never meet there.
        if (geteuid() == 0) {
            ASSERT_EQ(testutil::OwnFixedPorts(), "");
        }
        ASSERT_TRUE(pki_a_->ok && pki_b_->ok);
        Configure({});
    }
    void TearDown() override
    {
        signing_.reset();
        services_.reset();
    }

    // A fresh configuration whose user store is store_.
    void Configure(const ConfigValues &values, const std::string &storeText = "")
    {
        Isolate({"pkcs11", "scd"});
        store_ = dir_.file("store.pem");
        unlink(store_.c_str());
        if (!storeText.empty())
            testutil::WriteFile(store_, storeText, 0644);
        ConfigValues all = {{"CA Trust", store_}};
        all.insert(all.end(), values.begin(), values.end());
        testutil::SetUserValues("pkcs11", all);
    }

    static std::unique_ptr<SimServer> Sim(const testutil::TestPki &pki, const std::string &scenario, bool on443)
    {
        SimOptions o;
        o.cert_file = pki.leaf_cert;
        o.key_file = pki.leaf_key;
        o.chain_file = pki.inter_cert;
        o.scenario = scenario;
        if (on443)
            o.extra_args = {"--port", "443"};
        return std::make_unique<SimServer>(o);
    }
    // The authentication and update servers on a port of their own.
    void StartServices() { services_ = Sim(*pki_b_, "{}", false); }
    // The signing server on 443; its detection reply names the services.
    bool StartSigning(const std::string &scripts = "")
    {
        std::string ishsm = R"("ishsm": {"vavared": ")" + services_->url("vavared/") + R"(", "lrx": ")" +
                            services_->url("lrx/") + R"(", "pks": null, "timestamp": null})";
        try {
            signing_ = Sim(*pki_a_, "{" + ishsm + (scripts.empty() ? "" : ", " + scripts) + "}", true);
        } catch (const std::runtime_error &e) {
            ADD_FAILURE() << "the simulator could not listen on port 443 (is it in use?): " << e.what();
            return false;
        }
        return true;
    }

    std::string Store() const { return access(store_.c_str(), F_OK) == 0 ? ReadFile(store_) : "<missing>"; }
    std::string Trusting(std::initializer_list<const testutil::TestPki *> pkis) const
    {
        std::string text;
        for (const testutil::TestPki *p : pkis)
            text += ReadFile(p->root_cert);
        return text;
    }
    std::string ServicesTarget() const { return "localhost:" + std::to_string(services_->port()); }

    static TempDir *dir_a_, *dir_b_;
    static testutil::TestPki *pki_a_, *pki_b_;
    TempDir dir_;
    std::unique_ptr<SimServer> services_, signing_;
    std::string store_;
};

TempDir *SetUrlsTest::dir_a_;
TempDir *SetUrlsTest::dir_b_;
testutil::TestPki *SetUrlsTest::pki_a_;
testutil::TestPki *SetUrlsTest::pki_b_;

TEST_F(SetUrlsTest, DetectionAsksForEachNewCertificateAuthority)
{
    if (geteuid() != 0)
        GTEST_SKIP() << kRootNeeded;
    StartServices();
    ASSERT_TRUE(StartSigning());
    const std::string auth = services_->url("vavared/");

    // On a terminal: the host's chain, then after detection the
    // authentication server's; the update server shares its authority.
    testutil::PtyHarness pty({.cols = 200, .rows = 50, .env = {"NO_COLOR"}});
    pty.StartProgram({kClientConfig, "--p11", "seturls", "--hostname", "https://localhost/any/path"});
    ASSERT_TRUE(pty.WaitForOutput(" Add this certificate to the user store to trust localhost? (y/N) ")) << pty.Output();
    pty.Send("y");
    ASSERT_TRUE(pty.WaitForOutput(" Add this certificate to the user store to trust " + auth + "? (y/N) "))
        << pty.Output();
    pty.Send("y");
    EXPECT_EQ(pty.Wait(), 0) << pty.Output();
    const std::string shown = pty.Output();
    EXPECT_THAT(shown, HasSubstr("Subject: C=DE, O=Orvalt Test, CN=Orvalt Test Intermediate"));
    EXPECT_THAT(shown, HasSubstr("HSM URL:            https://localhost/dezeve/"));
    EXPECT_THAT(shown, HasSubstr("Authentication URL: " + auth));
    EXPECT_THAT(shown, HasSubstr("Client Update Url:  " + services_->url("lrx/")));
    EXPECT_THAT(shown, HasSubstr("URLs saved."));
    EXPECT_EQ(Stored("Hsm Server Url"), "https://localhost/dezeve/");
    EXPECT_EQ(Stored("Auth Server Url"), auth);
    EXPECT_EQ(Stored("LRX Server Url"), services_->url("lrx/"));
    EXPECT_EQ(Store(), ReadFile(pki_a_->inter_cert) + ReadFile(pki_b_->inter_cert));
    ASSERT_EQ(signing_->Requests().size(), 3u);  // the host, detection, the signing server
    EXPECT_EQ(signing_->Requests()[1].path, "/dezeve/api/ishsm");

    // Through a pipe every question is declined: nothing is trusted, so
    // detection fails and nothing is stored.
    Configure({});
    ProgramResult r = Run({"seturls", "--hostname", "localhost"});
    EXPECT_EQ(r.status, 255) << Describe();
    EXPECT_THAT(r.out, HasSubstr("NOTICE: Nothing was changed: the question needs an interactive console.\n"
                                 "ERROR: Failed to auto detect URLs.\n"));
    EXPECT_THAT(r.out, HasSubstr("Provided hostname does not appear to be a valid lumhsm server\n"));
    EXPECT_EQ(Store(), "<missing>");
    EXPECT_EQ(Stored("Hsm Server Url"), "<absent>");

    // getgrant's --force is no answer to the trust question.
    r = Run({"getgrant", "--force", "--hostname", "localhost", "--username", "u", "--password", "p"});
    EXPECT_EQ(r.status, 255) << Describe();
    EXPECT_THAT(r.out, HasSubstr("NOTICE: Nothing was changed"));
    EXPECT_EQ(Store(), "<missing>");
}

TEST_F(SetUrlsTest, AFailedStepAsksForTheHostAgain)
{
    if (geteuid() != 0)
        GTEST_SKIP() << kRootNeeded;
    StartServices();
    ASSERT_TRUE(StartSigning());
    const std::string trusted = Trusting({pki_a_, pki_b_});

    // A host that cannot be reached: yes to "Retry?", then the right one.
    Configure({}, trusted);
    ProgramResult r = Run({"seturls", "--hostname", "localhost:1"}, "y\nlocalhost\n", true);
    EXPECT_EQ(r.status, 0) << Describe();
    EXPECT_THAT(r.out, HasSubstr("ERROR: Failed to contact localhost:1 and obtain certificates.\n"));
    EXPECT_THAT(r.out, HasSubstr("Retry?  (y/N) y\nEnter the hostname of the Orvalt Sigmount Protect server: "));
    EXPECT_THAT(r.out, HasSubstr("SUCCESS: URLs saved.\n"));
    EXPECT_EQ(Stored("Hsm Server Url"), "https://localhost/dezeve/");

    // Without options and at the end of piped input the host of the
    // signing server held stands.
    Configure({{"Hsm Server Url", "https://localhost/dezeve/"}}, trusted);
    r = Run({"seturls"});
    EXPECT_EQ(r.status, 0) << Describe();
    EXPECT_EQ(r.out.rfind("Enter the hostname of the Orvalt Sigmount Protect server: \n", 0), 0u) << r.out;
    EXPECT_EQ(Stored("Auth Server Url"), services_->url("vavared/"));
}

TEST_F(SetUrlsTest, ASigningServerUrlAloneKeepsItsOwnForm)
{
    if (geteuid() != 0)
        GTEST_SKIP() << kRootNeeded;
    StartServices();
    // Detection from the URL's host fails: the URL given is stored anyway.
    ASSERT_TRUE(StartSigning(R"("scripts": {"/dezeve/api/ishsm": [{"status": 404, "json": {"Success": false}}]})"));
    Configure({}, Trusting({pki_a_, pki_b_}));
    ProgramResult r = Run({"seturls", "--hsmurl", ServicesTarget() + "/own", "--authurl", ServicesTarget()});
    EXPECT_EQ(r.status, 0) << Describe();
    // The URL given is trusted as the host would be: not quietly.
    EXPECT_EQ(r.out, "INFO: Server certificate is already trusted.\nINFO: HSM URL:            https://" +
                         ServicesTarget() + "/own/\nINFO: Authentication URL: https://" + ServicesTarget() +
                         "/vavared/\nSUCCESS: URLs saved.\n");
    ASSERT_EQ(signing_->Requests().size(), 1u);
    EXPECT_EQ(signing_->Requests()[0].path, "/dezeve/api/ishsm");
    EXPECT_EQ(Stored("Hsm Server Url"), "https://" + ServicesTarget() + "/own/");
}

TEST_F(SetUrlsTest, UrlsGivenOneByOne)
{
    StartServices();
    const std::string services = services_->base_url();
    const ConfigValues held = {{"Hsm Server Url", services + "dezeve/"}, {"Auth Server Url", services + "vavared/"}};
    const std::string trusted = Trusting({pki_b_});
    struct Case {
        const char *name;
        ConfigValues values;
        std::vector<std::string> args;
        int status;
        std::string out;  // the whole output
        std::vector<std::pair<std::string, std::string>> stored;
    };
    const Case cases[] = {
        {"authentication URL alone", {}, {"--authurl", ServicesTarget()}, 255,
         "INFO: Authentication URL: " + services + "vavared/\nERROR: HSM URL not saved. []\n",
         {{"Auth Server Url", services + "vavared/"}, {"Hsm Server Url", "<absent>"}}},
        // Every URL is checked before any is stored: one that cannot work
        // leaves all as they were, and says what is wrong with it.
        {"refused plain http", {}, {"--authurl", ServicesTarget(), "--hsmurl", "http://sign.example"}, 255,
         "ERROR: Invalid URL specified: http://sign.example: plain http is used only for this machine; use https\n"
         "NOTICE: No URL was saved.\n",
         {{"Hsm Server Url", "<absent>"}, {"Auth Server Url", "<absent>"}}},
        {"bad authentication URL beside a good one", held, {"--authurl", "https://local host/", "--hsmurl", ServicesTarget()},
         255,
         "ERROR: Invalid URL specified: https://local host/: its host name holds a blank or a control character\n"
         "NOTICE: No URL was saved.\n",
         {{"Auth Server Url", services + "vavared/"}, {"Hsm Server Url", services + "dezeve/"}}},
        {"port 0", held, {"--updateurl", "https://localhost:0/lrx/"}, 255,
         "ERROR: Invalid URL specified: https://localhost:0/lrx/: its port is not a number from 1 to 65535\n"
         "NOTICE: No URL was saved.\n",
         {{"LRX Server Url", "<absent>"}}},
        {"empty port", held, {"--hsmurl", "https://localhost:/dezeve/"}, 255,
         "ERROR: Invalid URL specified: https://localhost:/dezeve/: its port is empty\nNOTICE: No URL was saved.\n",
         {{"Hsm Server Url", services + "dezeve/"}}},
        // A password in a URL is neither shown nor stored.
        {"credentials", held, {"--authurl", "https://u:secretpw@" + ServicesTarget() + "/vavared/"}, 255,
         "ERROR: Invalid URL specified: https://***@" + ServicesTarget() +
             "/vavared/: it holds a user name or password\nNOTICE: No URL was saved.\n",
         {{"Auth Server Url", services + "vavared/"}}},
        {"credentials in the host", {}, {"--hostname", "u:secretpw@" + ServicesTarget()}, 255,
         "ERROR: Invalid URL specified: ***@" + ServicesTarget() + ": it holds a user name or password\n"
         "NOTICE: No URL was saved.\n",
         {{"Hsm Server Url", "<absent>"}}},
        {"update URL alone", held, {"--updateurl", ServicesTarget()}, 0,
         "INFO: HSM URL:            " + services + "dezeve/\nINFO: Authentication URL: " + services +
             "vavared/\nINFO: Client Update Url:  " + services + "lrx/\nSUCCESS: URLs saved.\n",
         {{"LRX Server Url", services + "lrx/"}}},
        {"more at -v", [&] { ConfigValues v = held; v.push_back({"Timestamp Server Url", "https://ts.example/"});
                             return v; }(),
         {"--updateurl", ServicesTarget() + "/own", "-v"}, 0,
         // The quiet trust steps speak from -v on.
         "INFO: Server certificate is already trusted.\nINFO: Server certificate is already trusted.\n"
         "INFO: Server certificate is already trusted.\nINFO: HSM URL:            " + services + "dezeve/\nINFO: Authentication URL: " + services +
             "vavared/\nINFO: Client Update Url:  " + services + "own/\nINFO: Timestamp URL:      "
             "https://ts.example/\nSUCCESS: URLs saved.\n",
         {}},
        {"API keys need no authentication server",
         {{"API Key", "QREL-KEY"}, {"Hsm Server Url", services + "dezeve/"}},
         {"--updateurl", ServicesTarget()}, 0,
         "INFO: HSM URL:            " + services + "dezeve/\nINFO: Client Update Url:  " + services +
             "lrx/\nSUCCESS: URLs saved.\n",
         {}},
        {"unreachable authentication server", {}, {"--authurl", "localhost:1"}, 255,
         "ERROR: Failed to contact https://localhost:1/vavared/ and obtain certificates.\n", {}},
        {"unreachable update server", held, {"--updateurl", "localhost:1"}, 0,
         "WARNING: Failed to contact https://localhost:1/lrx/ and obtain certificates.\n", {}},
        {"nothing given, nothing typed", {}, {}, 255,
         "Enter the hostname of the Orvalt Sigmount Protect server: \nERROR: No URLs were provided; Either -host or "
         "-authurl and -hsmurl are required.\n",
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Configure(c.values, trusted);
        std::vector<std::string> args = {"seturls"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProgramResult r = Run(args);
        EXPECT_EQ(r.status, c.status) << Describe();
        // Failures to contact carry the library's reasons behind them.
        if (c.out.find("obtain certificates.\n") != std::string::npos)
            EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
        else
            EXPECT_EQ(r.out, c.out);
        for (const auto &[name, value] : c.stored)
            EXPECT_EQ(Stored(name), value) << name;
        EXPECT_EQ(Store(), trusted);
    }

    // A typed host that is no URL at all.
    Configure({}, trusted);
    ProgramResult r = Run({"seturls"}, "https:///\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_THAT(r.out, HasSubstr("ERROR: Invalid URL specified: https:///: it names no host\nERROR: No URLs were "
                                 "provided"));
}

TEST_F(SetUrlsTest, PlainHttpOnThisMachineHasNoCertificateStep)
{
    // The simulator without TLS: its plain-http URLs are configured and
    // used without a certificate step, and the store stays untouched.
    SimOptions plain;
    plain.tls = false;
    plain.scenario = R"({"users": {"u": "p"}})";
    SimServer sim(plain);
    const std::string base = "http://127.0.0.1:" + std::to_string(sim.port()) + "/";
    const std::string trusted = Trusting({pki_b_});
    Configure({}, trusted);
    ProgramResult r = Run({"seturls", "--hsmurl", base + "dezeve", "--authurl", base + "vavared"});
    EXPECT_EQ(r.status, 0) << Describe();
    EXPECT_EQ(r.out, "INFO: " + base + "dezeve uses plain http on this machine: no certificate to trust.\n"
                     "INFO: HSM URL:            " + base + "dezeve/\nINFO: Authentication URL: " + base +
                     "vavared/\nSUCCESS: URLs saved.\n");
    EXPECT_EQ(Stored("Hsm Server Url"), base + "dezeve/");
    EXPECT_EQ(Stored("Auth Server Url"), base + "vavared/");
    EXPECT_EQ(Store(), trusted);

    // getgrant from nothing, the URLs on its command line.
    Configure({}, trusted);
    r = Run({"getgrant", "--hsmurl", base + "dezeve", "--authurl", base + "vavared", "--username", "u", "--password",
             "p"});
    EXPECT_EQ(r.status, 0) << Describe();
    EXPECT_TRUE(testutil::Contains(r.out, "SUCCESS: URLs saved.\n")) << r.out;
    EXPECT_TRUE(testutil::Contains(r.out, "SUCCESS: New grant obtained.\n")) << r.out;
    EXPECT_NE(Stored("Access Token"), "<absent>");
    EXPECT_EQ(Store(), trusted);
    r = Run({"checkgrant"});
    EXPECT_EQ(r.status, 0) << Describe();

    // Through a proxy the same URLs leave this machine: no pass, the trust
    // step fails as for any server it cannot obtain certificates from.
    Configure({{"Hsm Server Url", base + "dezeve/"},
               {"Auth Server Url", base + "vavared/"},
               {"Proxy Mode", "url"},
               {"Proxy Url", "http://127.0.0.1:1"}},
              trusted);
    r = Run({"seturls", "--updateurl", base + "lrx"});
    EXPECT_EQ(r.status, 255) << Describe();
    EXPECT_EQ(r.out.rfind("ERROR: Failed to contact " + base + "dezeve/ and obtain certificates.\n", 0), 0u) << r.out;
    EXPECT_FALSE(testutil::Contains(r.out, "URLs saved.")) << r.out;
}

}  // namespace clientconfig_seturls_test
