// TLS against real peers: openssl s_server and nginx with a test PKI made at
// test time, and tinyproxy for the CONNECT tunnel.
#include "handle.h"
#include "http.h"
#include "mbedtls_compat.h"
#include "configenv.h"
#include "mbedtls_expect.h"
#include "netpeers.h"
#include "program.h"
#include "testutil.h"
#include "tls.h"
#include "uniquefd.h"
#include "web.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace tls_test {

ORVALT_ISOLATE_CONFIG("tlstest");

using testutil::TlsServer;

class TlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        pki_dir_ = new testutil::TempDir();
        pki_ = new testutil::TestPki(pki_dir_->path());
    }
    static void TearDownTestSuite()
    {
        delete pki_;
        delete pki_dir_;
    }
    void SetUp() override
    {
        ASSERT_TRUE(pki_->ok) << testutil::ReadFile(pki_dir_->path() + "/pki.log");
        h_ = Open();
    }
    void TearDown() override
    {
        for (DadAraHandle *h : extra_)
            DadAraShutdown(h);
        DadAraShutdown(h_);
    }

    // A handle without proxy whose trust store is the user file given.
    DadAraHandle *Open()
    {
        DadAraHandle *h = nullptr;
        char *failure = nullptr;
        EXPECT_EQ(DadAraInitialize(&h, 0, "tlstest", nullptr, &failure), 1);
        // Taken as configured, so that no call loads the (empty) files over
        // the proxy settings the tests give it.
        h->configured = 1;
        h->proxy_mode = DadAraWebProxyDisabled;
        return h;
    }
    void Trust(DadAraHandle *h, const std::string &user_pem, const char *chain_validation = nullptr)
    {
        testutil::WriteFile(dir_.file("user.pem"), user_pem);
        TlsTransportSettings s;
        s.machine_ca_trust = dir_.file("no-machine.pem");
        s.user_ca_trust = dir_.file("user.pem");
        if (chain_validation)
            s.chain_validation = chain_validation;
        ASSERT_EQ(InitializeTlsTransportWith(h, s), 1);
    }
    static std::string Pem(const std::string &path) { return testutil::ReadFile(path); }

    // GET on the handle; the error text (all messages) when it fails.
    int Get(DadAraHandle *h, const std::string &url, std::string *errors = nullptr, std::string *body_out = nullptr)
    {
        char *body = nullptr;
        size_t length = 0;
        int status = DadAraWebRequest(h, "GET", url.c_str(), nullptr, nullptr, 0, nullptr, &body, &length);
        if (body_out)
            body_out->assign(body, length);
        DadAraFreeResult(body);
        if (errors) {
            char *text = nullptr;
            errors->clear();
            if (DadAraGetErrorText(h, 1, nullptr, &text) == 1)
                *errors = text;
            DadAraFreeErrorText(text);
        }
        return status;
    }
    static std::string Url(int port, const std::string &path = "/")
    {
        return "https://localhost:" + std::to_string(port) + path;
    }

    static testutil::TempDir *pki_dir_;
    static testutil::TestPki *pki_;
    testutil::TempDir dir_;
    DadAraHandle *h_ = nullptr;
    std::vector<DadAraHandle *> extra_;
};

testutil::TempDir *TlsTest::pki_dir_;
testutil::TestPki *TlsTest::pki_;

TEST_F(TlsTest, TrustedChainIsAccepted)
{
    TlsServer server(dir_.path(), pki_->leaf_cert, pki_->leaf_key, pki_->chain_file);
    ASSERT_TRUE(server.ok());
    Trust(h_, Pem(pki_->root_cert));
    std::string errors, body;
    EXPECT_EQ(Get(h_, Url(server.port()), &errors, &body), 200) << errors;
    EXPECT_NE(body.find("s_server"), std::string::npos);
    // The scheme is recognised whatever its case.
    EXPECT_EQ(Get(h_, "HTTPS://localhost:" + std::to_string(server.port()) + "/", &errors), 200) << errors;
}

TEST_F(TlsTest, RefusedServersAndTheirReasons)
{
    struct Case {
        const char *name;
        std::string cert, key, chain;
        bool trust_root;
        const char *reason;
    };
    const Case cases[] = {
        // No certificate to check against: the store's files say why.
        {"empty store", pki_->leaf_cert, pki_->leaf_key, pki_->chain_file, false,
         "No certificate is trusted: the machine trust store '"},
        {"expired", pki_->expired_cert, pki_->expired_key, pki_->chain_file, true,
         "The certificate validity has expired"},
        // What was asked for and what the certificate is for.
        {"wrong name", pki_->wrong_cert, pki_->wrong_key, pki_->chain_file, true,
         "The certificate is not for localhost: it names DNS:wrong.example"},
        {"leaf only", pki_->leaf_cert, pki_->leaf_key, "", true,
         "The certificate is not correctly signed by the trusted CA"},
    };
    for (const Case &c : cases) {
        TlsServer server(dir_.path(), c.cert, c.key, c.chain);
        ASSERT_TRUE(server.ok()) << c.name;
        Trust(h_, c.trust_root ? Pem(pki_->root_cert) : "");
        std::string errors;
        EXPECT_EQ(Get(h_, Url(server.port()), &errors), -1) << c.name;
        EXPECT_NE(errors.find("Get request to " + Url(server.port()) + " failed: X509 - Certificate verification "
                              "failed: "),
                  std::string::npos)
            << c.name << ": " << errors;
        EXPECT_NE(errors.find(c.reason), std::string::npos) << c.name << ": " << errors;
        EXPECT_EQ(DadAraGetError(h_), 13u);
    }
}

// A trust store that holds nothing to check the server by says why: a file
// that "CA Trust" names and that cannot be read, or files without a
// certificate; not that the server's certificate is badly signed.
TEST_F(TlsTest, TrustStoreThatCannotBeReadIsNamedInTheRefusal)
{
    TlsServer server(dir_.path(), pki_->leaf_cert, pki_->leaf_key, pki_->chain_file);
    ASSERT_TRUE(server.ok());
    const std::string machine = dir_.file("machine-empty.pem"), empty = dir_.file("user-empty.pem");
    testutil::WriteFile(machine, "");
    testutil::WriteFile(empty, "no certificates here\n");
    // A FIFO that no one writes to: read, it would hold the start-up for good.
    const std::string fifo = dir_.file("fifo.pem");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char *name;
        std::string user;
        std::string reason;
    } cases[] = {
        {"missing", dir_.file("missing.pem"),
         "No certificate is trusted: the user trust store '" + dir_.file("missing.pem") +
             "' (CA Trust) cannot be read: No such file or directory"},
        {"a directory", dir_.path(),
         "No certificate is trusted: the user trust store '" + dir_.path() + "' (CA Trust) cannot be read: it is a "
                                                                             "directory"},
        {"no certificate", empty,
         "No certificate is trusted: neither '" + machine + "' nor '" + empty + "' holds a certificate"},
        {"a FIFO", fifo,
         "No certificate is trusted: the user trust store '" + fifo + "' (CA Trust) cannot be read: it is not a "
                                                                      "regular file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TlsTransportSettings s;
        s.machine_ca_trust = machine;
        s.user_ca_trust = c.user;
        ASSERT_EQ(InitializeTlsTransportWith(h_, s), 1);
        std::string errors;
        EXPECT_EQ(Get(h_, Url(server.port()), &errors), -1);
        EXPECT_NE(errors.find("failed: X509 - Certificate verification failed: " + c.reason + " (-9984)"),
                  std::string::npos)
            << errors;
        EXPECT_EQ(errors.find("not correctly signed"), std::string::npos) << errors;
    }
    // A store that holds certificates, and a file it names that cannot be
    // read: the refusal says both.
    TlsTransportSettings s;
    s.machine_ca_trust = pki_->wrong_cert;
    s.user_ca_trust = dir_.file("missing.pem");
    ASSERT_EQ(InitializeTlsTransportWith(h_, s), 1);
    std::string errors;
    EXPECT_EQ(Get(h_, Url(server.port()), &errors), -1);
    EXPECT_NE(errors.find("The certificate is not correctly signed by the trusted CA; the user trust store '" +
                          dir_.file("missing.pem") + "' (CA Trust) cannot be read"),
              std::string::npos)
        << errors;
}

// An https URL with an IP address is checked against the certificate's
// iPAddress entries alone: never against a DNS entry or the CN that spells
// the address.
TEST_F(TlsTest, AddressUrlsMatchOnlyTheCertificatesIpEntries)
{
    struct Case {
        const char *name, *cn, *san;
        bool accepted;
        const char *names;  // what the refusal says the certificate is for
    } cases[] = {
        {"ip-match", "localhost", "DNS:localhost,IP:127.0.0.1", true, ""},
        {"ip-other", "localhost", "DNS:localhost,IP:127.0.0.2,IP:::1", false, "DNS:localhost, IP:127.0.0.2, IP:::1"},
        {"ip-as-dns", "127.0.0.1", "DNS:127.0.0.1", false, "DNS:127.0.0.1"},
        {"ip-as-cn", "127.0.0.1", "", false, "CN=127.0.0.1"},
    };
    Trust(h_, Pem(pki_->root_cert));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string cert, key;
        ASSERT_TRUE(pki_->Leaf(c.name, c.cn, c.san, cert, key)) << testutil::ReadFile(pki_dir_->path() + "/pki.log");
        TlsServer server(dir_.path(), cert, key, pki_->chain_file);
        ASSERT_TRUE(server.ok());
        const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
        std::string errors;
        if (c.accepted) {
            EXPECT_EQ(Get(h_, url, &errors), 200) << errors;
        } else {
            EXPECT_EQ(Get(h_, url, &errors), -1);
            EXPECT_NE(errors.find("Get request to " + url + " failed: X509 - Certificate verification failed: "
                                  "The certificate is not for 127.0.0.1: it names " + c.names +
                                  " (an address counts only as an IP entry of its subjectAltName)"),
                      std::string::npos)
                << errors;
        }
        // Every other check still applies: the chain is verified as for names.
        Trust(h_, "");
        EXPECT_EQ(Get(h_, url, &errors), -1);
        EXPECT_NE(errors.find("No certificate is trusted"), std::string::npos) << errors;
        Trust(h_, Pem(pki_->root_cert));
    }
}

// A name the certificate does not hold: the refusal says which host was
// asked for and what the certificate is for (its subjectAltName entries,
// or its common name when it has none), beside the other complaints.
TEST_F(TlsTest, NameMismatchSaysWhatTheCertificateIsFor)
{
    struct Case {
        const char *name, *cn, *san;
        const char *names;
    } cases[] = {
        {"ip-only", "server", "IP:127.0.0.1", "IP:127.0.0.1"},
        {"dns-other", "localhost", "DNS:a.example,DNS:b.example", "DNS:a.example, DNS:b.example"},
        {"cn-only", "other.example", "", "CN=other.example"},
        {"many", "x", "DNS:1.example,DNS:2.example,DNS:3.example,DNS:4.example,DNS:5.example,DNS:6.example,"
                      "DNS:7.example,DNS:8.example,DNS:9.example,IP:10.0.0.1",
         "DNS:1.example, DNS:2.example, DNS:3.example, DNS:4.example, DNS:5.example, DNS:6.example, "
         "DNS:7.example, DNS:8.example and 2 more"},
    };
    Trust(h_, Pem(pki_->root_cert));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string cert, key;
        ASSERT_TRUE(pki_->Leaf(c.name, c.cn, c.san, cert, key)) << testutil::ReadFile(pki_dir_->path() + "/pki.log");
        TlsServer server(dir_.path(), cert, key, pki_->chain_file);
        ASSERT_TRUE(server.ok());
        std::string errors;
        EXPECT_EQ(Get(h_, Url(server.port()), &errors), -1);
        EXPECT_NE(errors.find("failed: X509 - Certificate verification failed: The certificate is not for localhost: "
                              "it names " + std::string(c.names) + " (-9984)"),
                  std::string::npos)
            << errors;
        EXPECT_EQ(errors.find("Common Name (CN)"), std::string::npos) << errors;
    }
    // With another complaint both are told.
    Trust(h_, "");
    TlsServer wrong(dir_.path(), pki_->wrong_cert, pki_->wrong_key, pki_->chain_file);
    ASSERT_TRUE(wrong.ok());
    std::string errors;
    EXPECT_EQ(Get(h_, Url(wrong.port()), &errors), -1);
    EXPECT_NE(errors.find("The certificate is not for localhost: it names DNS:wrong.example\nX509 - Certificate "
                          "verification failed: No certificate is trusted: "),
              std::string::npos)
        << errors;
}

// The iPAddress entries of certificates as openssl writes them, IPv6 too;
// names that spell an address do not count.
TEST_F(TlsTest, CertificateIpEntriesAreReadFromTheSubjectAltName)
{
    std::string with_names, with_names_key, without_san, without_san_key;
    ASSERT_TRUE(pki_->Leaf("ip-list", "10.0.0.9", "DNS:10.0.0.8,IP:127.0.0.1,email:a@b.example,IP:::1,URI:https://x/",
                           with_names, with_names_key));
    ASSERT_TRUE(pki_->Leaf("ip-none", "127.0.0.1", "", without_san, without_san_key));
    struct Case {
        const char *address;
        bool listed;
    } cases[] = {
        {"127.0.0.1", true}, {"::1", true},       {"10.0.0.8", false},         {"10.0.0.9", false},
        {"127.0.0.2", false}, {"::2", false},     {"::ffff:127.0.0.1", false},
    };
    mbedtls_x509_crt listed, bare;
    mbedtls_x509_crt_init(&listed);
    mbedtls_x509_crt_init(&bare);
    ASSERT_EQ(mbedtls_x509_crt_parse_file(&listed, with_names.c_str()), 0);
    ASSERT_EQ(mbedtls_x509_crt_parse_file(&bare, without_san.c_str()), 0);
    for (const Case &c : cases) {
        unsigned char ip[16];
        size_t length = 4;
        if (inet_pton(AF_INET, c.address, ip) != 1) {
            ASSERT_EQ(inet_pton(AF_INET6, c.address, ip), 1) << c.address;
            length = 16;
        }
        EXPECT_EQ(X509CrtNamesIpAddress(&listed, ip, length), c.listed) << c.address;
        EXPECT_FALSE(X509CrtNamesIpAddress(&bare, ip, length)) << c.address;
    }
    // The first four bytes of an IPv6 entry are not an IPv4 address.
    const unsigned char zeros[4] = {0, 0, 0, 0};
    EXPECT_FALSE(X509CrtNamesIpAddress(&listed, zeros, 4));
    mbedtls_x509_crt_free(&listed);
    mbedtls_x509_crt_free(&bare);
}

TEST_F(TlsTest, PlainConnectionsWorkWithAnEmptyStore)
{
    testutil::ScriptedServer server([](int, testutil::ScriptedConnection &c) {
        c.ReadRequest();
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nplain");
    });
    Trust(h_, "");
    EXPECT_EQ(h_->trust_store.count(), 0u);
    std::string errors, body;
    EXPECT_EQ(Get(h_, server.url(), &errors, &body), 200) << errors;
    EXPECT_EQ(body, "plain");
}

TEST_F(TlsTest, LeafOnlyServerWithChainValidationDisabled)
{
    TlsServer server(dir_.path(), pki_->leaf_cert, pki_->leaf_key, "");
    ASSERT_TRUE(server.ok());
    std::string errors;
    // On: refused even with the leaf itself in the store.
    Trust(h_, Pem(pki_->root_cert) + Pem(pki_->leaf_cert));
    EXPECT_EQ(Get(h_, Url(server.port()), &errors), -1);
    // Off: accepted when that very certificate is in the store ...
    Trust(h_, Pem(pki_->root_cert) + Pem(pki_->leaf_cert), "no");
    EXPECT_EQ(Get(h_, Url(server.port()), &errors), 200) << errors;
    // ... refused when it is not.
    Trust(h_, Pem(pki_->root_cert), "Disabled");
    EXPECT_EQ(Get(h_, Url(server.port()), &errors), -1);
    EXPECT_NE(errors.find("not correctly signed"), std::string::npos) << errors;

    // Off: only that very certificate, to the last byte. A self-signed one
    // in the store; the server sends a copy of the same length that differs
    // in its second half only (the signature's last byte).
    const std::string self = dir_.file("self.pem"), self_key = dir_.file("self.key");
    ASSERT_EQ(testutil::RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                    "-noenc", "-keyout", self_key, "-out", self, "-days", "30", "-subj", "/CN=localhost",
                                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"})
                  .status,
              0);
    ASSERT_EQ(testutil::RunProgram({"openssl", "x509", "-in", self, "-outform", "DER", "-out", dir_.file("self.der")})
                  .status,
              0);
    std::string der = testutil::ReadFile(dir_.file("self.der"));
    der.back() = static_cast<char>(der.back() ^ 0x01);
    testutil::WriteFile(dir_.file("altered.der"), der);
    const std::string altered = dir_.file("altered.pem");
    ASSERT_EQ(testutil::RunProgram({"openssl", "x509", "-inform", "DER", "-in", dir_.file("altered.der"), "-out",
                                    altered})
                  .status,
              0);
    TlsServer genuine(dir_.path(), self, self_key, ""), copy(dir_.path(), altered, self_key, "");
    ASSERT_TRUE(genuine.ok() && copy.ok());
    Trust(h_, Pem(self), "no");
    EXPECT_EQ(Get(h_, Url(genuine.port()), &errors), 200) << errors;
    EXPECT_EQ(Get(h_, Url(copy.port()), &errors), -1);
    EXPECT_NE(errors.find("not correctly signed"), std::string::npos) << errors;

    // Off, in the store, but expired: still refused.
    TlsServer expired(dir_.path(), pki_->expired_cert, pki_->expired_key, "");
    ASSERT_TRUE(expired.ok());
    Trust(h_, Pem(pki_->expired_cert), "0");
    EXPECT_EQ(Get(h_, Url(expired.port()), &errors), -1);
    EXPECT_NE(errors.find("expired"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("not correctly signed"), std::string::npos) << errors;
}

TEST_F(TlsTest, TlsBelowVersion12IsRefused)
{
    TlsServer old(dir_.path(), pki_->leaf_cert, pki_->leaf_key, pki_->chain_file,
                  {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
    ASSERT_TRUE(old.ok());
    // The server does speak TLS 1.1 ...
    ASSERT_EQ(testutil::RunProgram({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(old.port()),
                                    "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0", "-brief"})
                  .status,
              0);
    // ... and we do not.
    Trust(h_, Pem(pki_->root_cert));
    std::string errors;
    EXPECT_EQ(Get(h_, Url(old.port()), &errors), -1);
    EXPECT_EQ(errors.find("X509"), std::string::npos) << errors;
}

// Servers of either version with either kind of certificate, each reached
// as far as the Mbed TLS of this build can.
TEST_F(TlsTest, HandshakesWithTls12And13ServersOfRsaAndEcCertificates)
{
    std::string rsa_cert, rsa_key;
    ASSERT_TRUE(pki_->Leaf("rsa", "localhost", "DNS:localhost", rsa_cert, rsa_key,
                           testutil::TestPki::KeyType::kRsa2048))
        << testutil::ReadFile(pki_dir_->path() + "/pki.log");
    const bool tls13 = testutil::MbedTlsReachesTls13Servers();
    struct Case {
        const char *name;
        bool rsa;
        std::vector<std::string> args;
        bool reached;
        const char *protocol;  // as the server reports it
    };
    const Case cases[] = {
        {"EC, TLS 1.2", false, {"-tls1_2"}, true, "TLSv1.2"},
        {"RSA, TLS 1.2", true, {"-tls1_2"}, true, "TLSv1.2"},
        {"EC, TLS 1.3", false, {"-tls1_3"}, tls13, "TLSv1.3"},
        {"RSA, TLS 1.3", true, {"-tls1_3"}, tls13, "TLSv1.3"},
        {"EC, TLS 1.2 or 1.3", false, {}, true, tls13 ? "TLSv1.3" : "TLSv1.2"},
        {"RSA, TLS 1.2 or 1.3", true, {}, true, tls13 ? "TLSv1.3" : "TLSv1.2"},
        // The server's order of signature algorithms, not the client's:
        // openssl puts RSA-PSS first.
        {"RSA, TLS 1.2, server's order", true, {"-tls1_2", "-serverpref"},
         testutil::MbedTlsReachesTls12ServersChoosingRsaPss(), "TLSv1.2"},
    };
    Trust(h_, Pem(pki_->root_cert));
    for (const Case &c : cases) {
        TlsServer server(dir_.path(), c.rsa ? rsa_cert : pki_->leaf_cert, c.rsa ? rsa_key : pki_->leaf_key,
                         pki_->chain_file, c.args);
        ASSERT_TRUE(server.ok()) << c.name;
        std::string errors, body;
        const int status = Get(h_, Url(server.port()), &errors, &body);
        if (c.reached) {
            EXPECT_EQ(status, 200) << c.name << ": " << errors;
            EXPECT_NE(body.find(c.protocol), std::string::npos) << c.name << ": " << body;
            continue;
        }
        EXPECT_EQ(status, -1) << c.name;
        if (c.rsa && std::string(c.protocol) == "TLSv1.2") {
            EXPECT_NE(errors.find("Mbed TLS 3.6.6 cannot check the RSA-PSS signature this TLS 1.2 server with an "
                                  "RSA certificate chose; the server must offer TLS 1.3 or RSA PKCS#1 v1.5 "
                                  "signatures, or the client use another Mbed TLS version ("),
                      std::string::npos)
                << c.name << ": " << errors;
        }
    }
}

TEST_F(TlsTest, CertificateFetchCollectsAndReportsTrust)
{
    TlsServer chained(dir_.path(), pki_->leaf_cert, pki_->leaf_key, pki_->chain_file);
    TlsServer leaf_only(dir_.path(), pki_->leaf_cert, pki_->leaf_key, "");
    ASSERT_TRUE(chained.ok() && leaf_only.ok());
    auto subjects = [](X509Chain &chain) {
        std::string all;
        for (const mbedtls_x509_crt *c = chain.get(); c && c->version; c = c->next) {
            char name[256] = "";
            DadAraUtilGetX509Name(c->subject_raw.p, c->subject_raw.len, name, sizeof name);
            all += std::string(all.empty() ? "" : " | ") + name;
        }
        return all;
    };
    const std::string kRoot = "CN=Orvalt Test Root, O=Orvalt Test, C=DE";
    const std::string kInter = "CN=Orvalt Test Intermediate, O=Orvalt Test, C=DE";
    const std::string kLeaf = "CN=localhost, O=Orvalt Test, C=DE";
    struct Case {
        const char *name;
        int port;
        bool trust_root;
        bool first_only;
        std::string expected;
        int trusted;
    };
    const Case cases[] = {
        {"untrusted chain", chained.port(), false, false, kInter, 0},
        {"trusted chain", chained.port(), true, false, kRoot + " | " + kInter, 1},
        {"untrusted first", chained.port(), false, true, kInter, 0},
        {"trusted first", chained.port(), true, true, kRoot, 1},
        {"leaf only chain", leaf_only.port(), false, false, "", 0},
        {"leaf only first", leaf_only.port(), false, true, kLeaf, 0},
    };
    for (const Case &c : cases) {
        Trust(h_, c.trust_root ? Pem(pki_->root_cert) : "");
        X509Chain chain;
        char *body = nullptr;
        size_t length = 0;
        int trusted = -1;
        std::string target = "localhost:" + std::to_string(c.port);
        int status = c.first_only ? DadAraWebGetCertificate(h_, target.c_str(), &body, &length, chain.get(), &trusted)
                                  : DadAraWebGetCertificateChain(h_, target.c_str(), &body, &length, chain.get(),
                                                                 &trusted);
        EXPECT_EQ(status, 200) << c.name;
        EXPECT_NE(std::string(body, length).find("s_server"), std::string::npos) << c.name;
        EXPECT_EQ(subjects(chain), c.expected) << c.name;
        EXPECT_EQ(trusted, c.trusted) << c.name;
        DadAraFreeResult(body);
    }

    // A fetch that cannot connect reports both errors.
    X509Chain none;
    char *body = nullptr;
    size_t length = 0;
    int trusted = -1;
    EXPECT_EQ(DadAraWebGetCertificateChain(h_, "https://localhost:1/", &body, &length, none.get(), &trusted), -1);
    EXPECT_EQ(trusted, 0);
    char *text = nullptr;
    ASSERT_EQ(DadAraGetErrorText(h_, 1, nullptr, &text), 1);
    EXPECT_EQ(std::string(text).rfind("Get https://localhost:1/ failed; ", 0), 0u) << text;
    DadAraFreeErrorText(text);
    DadAraFreeResult(body);
}

TEST_F(TlsTest, KeptAliveSessionsShareTheCryptoLayer)
{
    testutil::TempDir nginx_dir;
    testutil::WriteFile(nginx_dir.file("server.pem"), Pem(pki_->leaf_cert) + Pem(pki_->inter_cert));
    testutil::NginxServer nginx(nginx_dir.path(),
                                "    ssl_certificate " + nginx_dir.file("server.pem") + ";\n"
                                "    ssl_certificate_key " + pki_->leaf_key + ";\n"
                                "    location / { return 200 \"tls ok\"; }\n",
                                " ssl");
    ASSERT_TRUE(nginx.ok()) << nginx.error_log();
    const std::string url = Url(nginx.port());
    ASSERT_EQ(compat::PsaCryptoUsers(), 0u);

    Trust(h_, Pem(pki_->root_cert));
    std::string errors, body;
    ASSERT_EQ(Get(h_, url, &errors, &body), 200) << errors;
    EXPECT_EQ(body, "tls ok");
    EXPECT_EQ(compat::PsaCryptoUsers(), 1u);

    // A second handle connects, works and goes away ...
    DadAraHandle *other = Open();
    Trust(other, Pem(pki_->root_cert));
    ASSERT_EQ(Get(other, url, &errors), 200) << errors;
    EXPECT_EQ(compat::PsaCryptoUsers(), 2u);
    DadAraShutdown(other);
    EXPECT_EQ(compat::PsaCryptoUsers(), 1u);

    // ... while the first keeps its connection.
    ASSERT_EQ(Get(h_, url, &errors, &body), 200) << errors;
    EXPECT_EQ(body, "tls ok");
    EXPECT_EQ(h_->session.connection_count, 1u);
    http_close(&h_->session);
    EXPECT_EQ(compat::PsaCryptoUsers(), 0u);
}

// ---------------------------------------------------------------------------
// Proxy

class ProxyTest : public TlsTest {
protected:
    void UseProxy(DadAraHandle *h, uint32_t mode, const std::string &url, const std::string &bypass = "")
    {
        h->proxy_mode = mode;
        h->proxy_url = url;
        h->proxy_bypass = bypass;
        Trust(h, Pem(pki_->root_cert));
    }
};

TEST_F(ProxyTest, RequestsTunnelThroughTheProxy)
{
    TlsServer server(dir_.path(), pki_->leaf_cert, pki_->leaf_key, pki_->chain_file);
    testutil::TinyProxy proxy(dir_.path());
    ASSERT_TRUE(server.ok() && proxy.ok());
    UseProxy(h_, DadAraWebProxyUrl, proxy.url());
    std::string errors;
    EXPECT_EQ(Get(h_, Url(server.port()), &errors), 200) << errors;
    EXPECT_NE(proxy.log().find("CONNECT localhost:" + std::to_string(server.port()) + " HTTP/1.1"),
              std::string::npos)
        << proxy.log();

    // Plain requests go through the same tunnel.
    testutil::ScriptedServer plain([](int, testutil::ScriptedConnection &c) {
        c.ReadRequest();
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nplain!");
    });
    std::string body;
    EXPECT_EQ(Get(h_, plain.url(), &errors, &body), 200) << errors;
    EXPECT_EQ(body, "plain!");
    EXPECT_NE(proxy.log().find("CONNECT 127.0.0.1:" + std::to_string(plain.port())), std::string::npos);
}

TEST_F(ProxyTest, EnvironmentProxyAndItsBypassList)
{
    TlsServer server(dir_.path(), pki_->leaf_cert, pki_->leaf_key, pki_->chain_file);
    testutil::TinyProxy proxy(dir_.path());
    ASSERT_TRUE(server.ok() && proxy.ok());
    const std::string connect_line = "CONNECT localhost:" + std::to_string(server.port());
    // Automatic mode with nothing loaded reads the environment when it connects.
    testutil::ScopedEnv p("https_proxy", ("127.0.0.1:" + std::to_string(proxy.port())).c_str());
    {
        testutil::ScopedEnv np("no_proxy", "other.example,LOCALHOST");
        UseProxy(h_, DadAraWebProxyAutomatic, "");
        std::string errors;
        EXPECT_EQ(Get(h_, Url(server.port()), &errors), 200) << errors;
        EXPECT_EQ(proxy.log().find(connect_line), std::string::npos) << "bypassed host went through the proxy";
    }
    {
        testutil::ScopedEnv np("no_proxy", "other.example");
        UseProxy(h_, DadAraWebProxyAutomatic, "");
        std::string errors;
        EXPECT_EQ(Get(h_, Url(server.port()), &errors), 200) << errors;
        EXPECT_NE(proxy.log().find(connect_line), std::string::npos) << proxy.log();
    }
    {
        // Entries are trimmed, and a domain covers the names below it.
        testutil::ScopedEnv np("no_proxy", "other.example , .LOCALHOST ");
        UseProxy(h_, DadAraWebProxyAutomatic, "");
        const size_t before = proxy.log().size();
        std::string errors;
        EXPECT_EQ(Get(h_, Url(server.port()), &errors), 200) << errors;
        EXPECT_EQ(proxy.log().find(connect_line, before), std::string::npos) << "bypassed host went through the proxy";
    }
    // Disabled mode ignores the environment.
    DadAraHandle *direct = Open();
    extra_.push_back(direct);
    UseProxy(direct, DadAraWebProxyDisabled, "");
    std::string errors;
    EXPECT_EQ(Get(direct, Url(server.port()), &errors), 200) << errors;
}

// The variables as curl reads them, with a real proxy: all_proxy when the
// scheme's own variable is unset or empty, "*" alone for every host, and an
// address range for an address target.
TEST_F(ProxyTest, EnvironmentAsCurlReadsIt)
{
    TlsServer server(dir_.path(), pki_->leaf_cert, pki_->leaf_key, pki_->chain_file);
    testutil::TinyProxy proxy(dir_.path());
    ASSERT_TRUE(server.ok() && proxy.ok());
    const std::string proxyUrl = "127.0.0.1:" + std::to_string(proxy.port());
    const std::string byName = Url(server.port());
    const std::string byAddress = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
    struct Case {
        const char *name;
        std::vector<std::pair<const char *, std::string>> env;
        std::string url;
        bool throughProxy;
    };
    const Case cases[] = {
        {"all_proxy", {{"all_proxy", proxyUrl}}, byName, true},
        {"ALL_PROXY", {{"ALL_PROXY", proxyUrl}}, byName, true},
        {"empty https_proxy falls through", {{"https_proxy", ""}, {"HTTPS_PROXY", proxyUrl}}, byName, true},
        {"http_proxy is not for https", {{"http_proxy", proxyUrl}}, byName, false},
        {"no_proxy=*", {{"https_proxy", proxyUrl}, {"no_proxy", "*"}}, byName, false},
        {"NO_PROXY=*", {{"https_proxy", proxyUrl}, {"NO_PROXY", "*"}}, byName, false},
        {"empty no_proxy falls through", {{"https_proxy", proxyUrl}, {"no_proxy", ""}, {"NO_PROXY", "localhost"}},
         byName, false},
        {"trailing dot", {{"https_proxy", proxyUrl}, {"no_proxy", "localhost."}}, byName, false},
        {"address range", {{"https_proxy", proxyUrl}, {"no_proxy", "127.0.0.0/8"}}, byAddress, false},
        {"another range", {{"https_proxy", proxyUrl}, {"no_proxy", "10.0.0.0/8"}}, byAddress, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<testutil::ScopedEnv>> env;
        for (const char *name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY", "no_proxy",
                                 "NO_PROXY"}) {
            const char *value = nullptr;
            for (const auto &[n, v] : c.env)
                if (strcmp(n, name) == 0)
                    value = v.c_str();
            env.push_back(std::make_unique<testutil::ScopedEnv>(name, value));
        }
        UseProxy(h_, DadAraWebProxyAutomatic, "");
        const size_t before = proxy.log().size();
        std::string errors;
        EXPECT_EQ(Get(h_, c.url, &errors), 200) << errors;
        const bool tunnelled = proxy.log().find("CONNECT ", before) != std::string::npos;
        EXPECT_EQ(tunnelled, c.throughProxy) << proxy.log().substr(before);
    }
}

// A CONNECT proxy that tunnels to one port whatever host it is asked for,
// and keeps what the client sent first through the tunnel (its
// ClientHello): how a name that does not resolve here reaches a server.
class TunnelTo {
public:
    explicit TunnelTo(int port)
        : server_([this, port](int, testutil::ScriptedConnection &c) {
              const std::string head = c.ReadRequest();
              {
                  std::lock_guard<std::mutex> lock(m_);
                  connect_ = head.substr(0, head.find("\r\n"));
              }
              UniqueFd upstream(ConnectLoopback(port));
              if (upstream.get() < 0 || !c.Send("HTTP/1.1 200 Connection established\r\n\r\n"))
                  return;
              Relay(c.fd(), upstream.get());
          })
    {
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
    std::string connect_line()
    {
        std::lock_guard<std::mutex> lock(m_);
        return connect_;
    }
    std::string first_bytes()
    {
        std::lock_guard<std::mutex> lock(m_);
        return first_;
    }

private:
    static int ConnectLoopback(int port)
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
        return fd;
    }
    void Relay(int client, int upstream)
    {
        char buf[16384];
        bool first = true;
        for (;;) {
            pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
            if (poll(fds, 2, 30000) <= 0)
                return;
            for (int i = 0; i < 2; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n <= 0)
                    return;
                if (i == 0 && first) {
                    std::lock_guard<std::mutex> lock(m_);
                    first_.assign(buf, static_cast<size_t>(n));
                    first = false;
                }
                if (write(i == 0 ? upstream : client, buf, static_cast<size_t>(n)) != n)
                    return;
            }
        }
    }

    std::mutex m_;
    std::string connect_, first_;
    testutil::ScriptedServer server_;
};

// "localhost." is the host written fully qualified: it is checked against
// the certificate and sent as server name without its final dot (RFC 6066
// allows no dot there).
TEST_F(ProxyTest, TrailingDotHostIsCheckedAndSentWithoutTheDot)
{
    TlsServer server(dir_.path(), pki_->leaf_cert, pki_->leaf_key, pki_->chain_file);
    ASSERT_TRUE(server.ok());
    TunnelTo tunnel(server.port());
    UseProxy(h_, DadAraWebProxyUrl, tunnel.url());
    const std::string url = "https://localhost.:" + std::to_string(server.port()) + "/";
    std::string errors;
    EXPECT_EQ(Get(h_, url, &errors), 200) << errors;
    EXPECT_EQ(tunnel.connect_line(), "CONNECT localhost.:" + std::to_string(server.port()) + " HTTP/1.1");
    // The server_name extension: the name's length (two bytes), the name.
    const std::string hello = tunnel.first_bytes();
    EXPECT_NE(hello.find(std::string("\0\x09localhost", 11)), std::string::npos);
    EXPECT_EQ(hello.find("localhost."), std::string::npos);
    http_close(&h_->session);  // the tunnel ends with the connection
}

// A proxy that is configured but cannot be used fails the request with the
// reason; the request never goes around it. Credentials in the URL are not
// shown.
TEST_F(ProxyTest, AProxyThatCannotBeUsedFailsTheRequest)
{
    testutil::ScriptedServer server([](int, testutil::ScriptedConnection &c) {
        c.ReadRequest();
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ndirect");
    });
    struct Case {
        uint32_t mode;
        const char *url;
        const char *environment;  // http_proxy
        std::string failure;
    } cases[] = {
        {DadAraWebProxyUrl, "http://user:secret@127.0.0.1:3128", nullptr,
         "Proxy failure: proxy URL http://***@127.0.0.1:3128 cannot be used: user names and passwords in proxy "
         "URLs are not supported"},
        {DadAraWebProxyUrl, "http://user:se/cret@127.0.0.1:3128", nullptr,
         "Proxy failure: proxy URL http://***@127.0.0.1:3128 cannot be used: user names and passwords"},
        {DadAraWebProxyUrl, "http://[::1]:3128", nullptr,
         "Proxy failure: proxy URL http://[::1]:3128 cannot be used: IPv6 address literals are not supported"},
        {DadAraWebProxyUrl, "http://127.0.0.1:99999", nullptr,
         "Proxy failure: proxy URL http://127.0.0.1:99999 cannot be used: its port is not a number from 1 to 65535"},
        {DadAraWebProxyUrl, "http://127.0.0.1:31x8/", nullptr, "its port is not a number from 1 to 65535"},
        {DadAraWebProxyUrl, "", nullptr, "Proxy failure: proxy mode is 'url', but no proxy URL is configured"},
        {DadAraWebProxyAutomatic, "", "user:secret@127.0.0.1:3128",
         "Proxy failure: proxy URL http://***@127.0.0.1:3128 of the environment cannot be used: user names"},
        {DadAraWebProxyAutomatic, "", "http://[::1]:3128", "IPv6 address literals are not supported"},
        // The proxy is spoken to in plain HTTP: an https:// proxy would get
        // CONNECT in clear.
        {DadAraWebProxyUrl, "https://127.0.0.1:3128", nullptr,
         "Proxy failure: proxy URL https://127.0.0.1:3128 cannot be used: only http:// proxy URLs are supported"},
        {DadAraWebProxyAutomatic, "", "HTTPS://127.0.0.1:3128",
         "Proxy failure: proxy URL HTTPS://127.0.0.1:3128 of the environment cannot be used: only http:// proxy URLs "
         "are supported"},
        {DadAraWebProxyAutomatic, "", "socks5://127.0.0.1:1080", "only http:// proxy URLs are supported"},
    };
    for (const Case &c : cases) {
        // The target is plain http: its variable is http_proxy.
        testutil::ScopedEnv env("http_proxy", c.environment);
        UseProxy(h_, c.mode, c.url);
        std::string errors;
        EXPECT_EQ(Get(h_, server.url("/"), &errors), -1) << c.url;
        EXPECT_NE(errors.find(c.failure), std::string::npos) << errors;
        EXPECT_EQ(errors.find("secret"), std::string::npos) << errors;
    }
    EXPECT_EQ(server.connections(), 0);

    // A host on the bypass list goes direct all the same.
    UseProxy(h_, DadAraWebProxyUrl, "http://user:secret@127.0.0.1:3128", "127.0.0.1");
    std::string errors, body;
    EXPECT_EQ(Get(h_, server.url("/"), &errors, &body), 200) << errors;
    EXPECT_EQ(body, "direct");
}

TEST_F(ProxyTest, ProxyRefusalIsAProxyError)
{
    TlsServer server(dir_.path(), pki_->leaf_cert, pki_->leaf_key, pki_->chain_file);
    testutil::TinyProxy proxy(dir_.path(), "BasicAuth user secret\n");
    ASSERT_TRUE(server.ok() && proxy.ok());
    UseProxy(h_, DadAraWebProxyUrl, proxy.url());
    std::string errors;
    EXPECT_EQ(Get(h_, Url(server.port()), &errors), -1);
    EXPECT_NE(errors.find("failed: Proxy failure: proxy 127.0.0.1:" + std::to_string(proxy.port()) +
                          " refused the tunnel with HTTP status 407 Proxy Authentication Required (-68)"),
              std::string::npos)
        << errors;
}

TEST_F(ProxyTest, ProxyThatClosesIsAProxyError)
{
    testutil::ScriptedServer closing([](int, testutil::ScriptedConnection &c) { c.ReadRequest(); });
    UseProxy(h_, DadAraWebProxyUrl, closing.url(""));
    std::string errors;
    EXPECT_EQ(Get(h_, Url(4443), &errors), -1);
    EXPECT_NE(errors.find("Proxy failure: proxy 127.0.0.1:" + std::to_string(closing.port()) +
                          " closed the connection without answering CONNECT"),
              std::string::npos)
        << errors;

    // A proxy that cannot be reached is a proxy failure too.
    UseProxy(h_, DadAraWebProxyUrl, "http://127.0.0.1:1");
    EXPECT_EQ(Get(h_, Url(4443), &errors), -1);
    EXPECT_NE(errors.find("Proxy failure: cannot connect to proxy 127.0.0.1:1"), std::string::npos) << errors;
}

}  // namespace tls_test
