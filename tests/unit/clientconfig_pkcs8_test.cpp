// PKCS#8 key files as openssl 3 writes them: the encryptions Mbed TLS 2.28
// cannot undo (PBES2 with AES-CBC, PBKDF2 over HMAC-SHA1 or -SHA256) and
// Ed25519 keys. Every fixture is made by openssl at test time; the hostile
// ones by openssl's own DER generator, so that each breaks one rule.
#include "pkcs8.h"
#include "program.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace clientconfig_pkcs8_test {

using testutil::ProgramResult;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

const std::string kPassword = "Pa55 word";

ProgramResult Openssl(std::vector<std::string> args)
{
    args.insert(args.begin(), "openssl");
    return testutil::RunProgram(args);
}

class Pkcs8Files : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new TempDir();
        for (const char *algorithm : {"ED25519", "RSA", "EC"}) {
            std::vector<std::string> args = {"genpkey", "-algorithm", algorithm, "-out", F(algorithm)};
            if (std::string(algorithm) == "EC")
                args.insert(args.end(), {"-pkeyopt", "ec_paramgen_curve:P-256"});
            if (std::string(algorithm) == "RSA")
                args.insert(args.end(), {"-pkeyopt", "rsa_keygen_bits:1024"});
            ProgramResult r = Openssl(args);
            ASSERT_EQ(r.status, 0) << r.err;
            // The PrivateKeyInfo, as the encryption holds it.
            r = Openssl({"pkcs8", "-topk8", "-nocrypt", "-in", F(algorithm), "-outform", "DER", "-out",
                         F(std::string(algorithm) + ".der")});
            ASSERT_EQ(r.status, 0) << r.err;
        }
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string F(const std::string &name) { return dir_->file(name); }

    // The key encrypted by "openssl pkcs8 -topk8" with these options.
    static std::string Encrypt(const std::string &key, std::vector<std::string> options, bool der = false)
    {
        std::vector<std::string> args = {"pkcs8", "-topk8", "-in", F(key), "-passout", "pass:" + kPassword,
                                         "-out", F("enc")};
        args.insert(args.end(), options.begin(), options.end());
        if (der)
            args.insert(args.end(), {"-outform", "DER"});
        ProgramResult r = Openssl(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return ReadFile(F("enc"));
    }
    // DER from openssl's generator ("asn1parse -genconf").
    static std::string Generate(const std::string &config)
    {
        WriteFile(F("gen.cnf"), config);
        ProgramResult r = Openssl({"asn1parse", "-genconf", F("gen.cnf"), "-noout", "-out", F("gen.der")});
        EXPECT_EQ(r.status, 0) << r.err << config;
        return ReadFile(F("gen.der"));
    }

    static TempDir *dir_;
};

TempDir *Pkcs8Files::dir_ = nullptr;

pkcs8::Decrypted Decrypt(const std::string &file, const std::string &password, SecretBytes &der)
{
    return pkcs8::Decrypt(file.c_str(), file.size(), password.c_str(), password.size(), der);
}

std::string Text(const SecretBytes &bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

TEST_F(Pkcs8Files, WhatOpensslWritesDecryptsToThePlainKey)
{
    struct Case {
        const char *what;
        std::string key;
        std::vector<std::string> options;
        bool der;
    };
    const Case cases[] = {
        {"openssl 3 default (AES-256, HMAC-SHA256)", "ED25519", {}, false},
        {"AES-128, HMAC-SHA1, DER", "ED25519", {"-v2", "aes-128-cbc", "-v2prf", "hmacWithSHA1"}, true},
        {"AES-192, few iterations", "RSA", {"-v2", "aes-192-cbc", "-iter", "1"}, false},
        {"AES-256, EC key, DER", "EC", {"-v2", "aes-256-cbc"}, true},
        {"DES-EDE3, Ed25519", "ED25519", {"-v2", "des3"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = Encrypt(c.key, c.options, c.der);
        EXPECT_EQ(pkcs8::Classify(file.c_str(), file.size()), pkcs8::Form::Encrypted);
        SecretBytes der;
        ASSERT_EQ(Decrypt(file, kPassword, der), pkcs8::Decrypted::Ok);
        EXPECT_EQ(Text(der), ReadFile(F(c.key + ".der")));
        EXPECT_EQ(pkcs8::IsEd25519(der.data(), der.size()), c.key == "ED25519");
        // A wrong password never gets through: by the padding, or by the
        // structure inside.
        for (const std::string &wrong : std::vector<std::string>{"wrong", "", "Pa55 wore", std::string(300, 'x')})
            EXPECT_EQ(Decrypt(file, wrong, der), pkcs8::Decrypted::WrongPassword) << wrong;
        EXPECT_TRUE(der.empty());
    }
    // PBES1 is Mbed TLS's: recognised as encrypted, not decrypted here.
    const std::string pbes1 = Encrypt("RSA", {"-v1", "PBE-SHA1-3DES", "-iter", "777"});
    EXPECT_EQ(pkcs8::Classify(pbes1.c_str(), pbes1.size()), pkcs8::Form::Encrypted);
    EXPECT_EQ(pkcs8::Iterations(pbes1.c_str(), pbes1.size()), 777u);
    SecretBytes der;
    EXPECT_EQ(Decrypt(pbes1, kPassword, der), pkcs8::Decrypted::Unsupported);
    // So is a PRF other than SHA-1 and SHA-256.
    const std::string sha512 = Encrypt("EC", {"-v2prf", "hmacWithSHA512"});
    EXPECT_EQ(Decrypt(sha512, kPassword, der), pkcs8::Decrypted::Unsupported);
}

TEST_F(Pkcs8Files, PlainKeysAreToldApart)
{
    struct Case {
        const char *what;
        std::string bytes;
        pkcs8::Form form;
    };
    const std::string ed = ReadFile(F("ED25519"));
    const std::string edDer = ReadFile(F("ED25519.der"));
    const Case cases[] = {
        {"Ed25519 PEM", ed, pkcs8::Form::PlainEd25519},
        {"Ed25519 DER", edDer, pkcs8::Form::PlainEd25519},
        {"Ed25519 PEM after other text", "a comment\n" + ed, pkcs8::Form::PlainEd25519},
        {"Ed25519 DER with a byte behind", edDer + "x", pkcs8::Form::Other},
        {"Ed25519 DER cut short", edDer.substr(0, edDer.size() - 1), pkcs8::Form::Other},
        {"RSA PEM", ReadFile(F("RSA")), pkcs8::Form::Other},
        {"EC DER", ReadFile(F("EC.der")), pkcs8::Form::Other},
        {"empty", "", pkcs8::Form::Other},
        {"PEM header alone", "-----BEGIN PRIVATE KEY-----\n", pkcs8::Form::Other},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(pkcs8::Classify(c.bytes.c_str(), c.bytes.size()), c.form);
        EXPECT_EQ(pkcs8::Iterations(c.bytes.c_str(), c.bytes.size()), 0u);
    }
    EXPECT_EQ(pkcs8::Classify(nullptr, 0), pkcs8::Form::Other);
}

// Each a PrivateKeyInfo that is not quite an Ed25519 key (RFC 8410): one
// rule broken at a time.
TEST_F(Pkcs8Files, Ed25519KeyShape)
{
    struct Case {
        const char *what;
        std::string config;
        bool ed25519;
    };
    const std::string good = "asn1=SEQUENCE:info\n[info]\nversion=INTEGER:0\nalg=SEQUENCE:alg\n"
                             "key=FORMAT:HEX,OCTETSTRING:0420" +
                             std::string(64, 'A') + "\n[alg]\noid=OID:1.3.101.112\n";
    auto with = [&](const std::string &from, const std::string &to) {
        std::string s = good;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    const Case cases[] = {
        {"as openssl writes it", good, true},
        {"version 1 with a public key",
         with("version=INTEGER:0\n", "version=INTEGER:1\n")
             .replace(good.find("\n[alg]"), 6, "\npub=IMPLICIT:1,FORMAT:HEX,BITSTRING:" + std::string(64, 'B') + "\n[alg]"),
         true},
        {"a public key in version 0",
         with("\n[alg]", "\npub=IMPLICIT:1,FORMAT:HEX,BITSTRING:" + std::string(64, 'B') + "\n[alg]"), false},
        {"version 2", with("version=INTEGER:0", "version=INTEGER:2"), false},
        {"parameters NULL", with("oid=OID:1.3.101.112\n", "oid=OID:1.3.101.112\np=NULL\n"), false},
        {"Ed448", with("1.3.101.112", "1.3.101.113"), false},
        {"seed of 31 bytes", with("0420" + std::string(64, 'A'), "041F" + std::string(62, 'A')), false},
        {"seed of 33 bytes", with("0420" + std::string(64, 'A'), "0421" + std::string(66, 'A')), false},
        {"bytes behind the seed", with("0420" + std::string(64, 'A'), "0420" + std::string(64, 'A') + "00"), false},
        {"element behind the key", with("\n[alg]", "\nextra=INTEGER:1\n[alg]"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string der = Generate(c.config);
        ASSERT_FALSE(der.empty());
        EXPECT_EQ(pkcs8::IsEd25519(reinterpret_cast<const unsigned char *>(der.data()), der.size()), c.ed25519);
    }
}

// An EncryptedPrivateKeyInfo with PBES2 built field by field, so that each
// case changes one: the iteration count, the key length, the PRF, the IV.
TEST_F(Pkcs8Files, HostileParametersAreRefusedUnread)
{
    struct Fields {
        std::string iterations = "2048";
        std::string keyLength;  // none
        std::string prf = "prf=SEQUENCE:prf\n";
        std::string cipher = "1.2.840.113549.1.5.13";
        std::string scheme = "2.16.840.1.101.3.4.1.42";
        std::string iv = std::string(32, '0');
    };
    auto build = [&](const Fields &f) {
        return Generate("asn1=SEQUENCE:epki\n[epki]\nalg=SEQUENCE:alg\ndata=FORMAT:HEX,OCTETSTRING:" +
                        std::string(64, '1') + "\n[alg]\noid=OID:" + f.cipher + "\nparams=SEQUENCE:pbes2\n" +
                        "[pbes2]\nkdf=SEQUENCE:kdf\nenc=SEQUENCE:enc\n[kdf]\noid=OID:1.2.840.113549.1.5.12\n" +
                        "params=SEQUENCE:pbkdf2\n[pbkdf2]\nsalt=FORMAT:HEX,OCTETSTRING:0102030405060708\n" +
                        "iter=INTEGER:" + f.iterations + "\n" +
                        (f.keyLength.empty() ? "" : "len=INTEGER:" + f.keyLength + "\n") + f.prf +
                        "[prf]\noid=OID:1.2.840.113549.2.9\nnull=NULL\n[enc]\noid=OID:" + f.scheme +
                        "\niv=FORMAT:HEX,OCTETSTRING:" + f.iv + "\n");
    };
    struct Case {
        const char *what;
        Fields fields;
        pkcs8::Decrypted result;
        uint64_t iterations;
    };
    std::vector<Case> cases;
    auto add = [&](const char *what, auto change, pkcs8::Decrypted result, uint64_t iterations = 2048) {
        Fields f;
        change(f);
        cases.push_back({what, f, result, iterations});
    };
    // Well formed but with random bytes for the key: the password is wrong.
    add("well formed", [](Fields &) {}, pkcs8::Decrypted::WrongPassword);
    add("key length matches", [](Fields &f) { f.keyLength = "32"; }, pkcs8::Decrypted::WrongPassword);
    add("PRF absent (SHA-1)", [](Fields &f) { f.prf = ""; }, pkcs8::Decrypted::WrongPassword);
    add("bound itself", [](Fields &f) { f.iterations = "1"; }, pkcs8::Decrypted::WrongPassword, 1);
    add("one past the bound", [](Fields &f) { f.iterations = "10000001"; }, pkcs8::Decrypted::TooCostly,
        10000001);
    add("2^31 - 1", [](Fields &f) { f.iterations = "2147483647"; }, pkcs8::Decrypted::TooCostly, 2147483647u);
    add("beyond 64 bits", [](Fields &f) { f.iterations = "0x0100000000000000000000"; }, pkcs8::Decrypted::TooCostly,
        UINT64_MAX);
    add("zero", [](Fields &f) { f.iterations = "0"; }, pkcs8::Decrypted::Unsupported, 0);
    add("negative", [](Fields &f) { f.iterations = "-5"; }, pkcs8::Decrypted::Unsupported, 0);
    add("key length of AES-128", [](Fields &f) { f.keyLength = "16"; }, pkcs8::Decrypted::Unsupported);
    add("IV one byte short", [](Fields &f) { f.iv = std::string(30, '0'); }, pkcs8::Decrypted::Unsupported);
    add("unknown cipher", [](Fields &f) { f.scheme = "1.2.3.4"; }, pkcs8::Decrypted::Unsupported);
    add("not PBES2", [](Fields &f) { f.cipher = "1.2.840.113549.1.12.1.3"; }, pkcs8::Decrypted::Unsupported, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = build(c.fields);
        ASSERT_FALSE(file.empty());
        EXPECT_EQ(pkcs8::Classify(file.c_str(), file.size()), pkcs8::Form::Encrypted);
        EXPECT_EQ(pkcs8::Iterations(file.c_str(), file.size()), c.iterations);
        SecretBytes der;
        EXPECT_EQ(Decrypt(file, kPassword, der), c.result);
        EXPECT_TRUE(der.empty());
        // Every cut of the file is refused without harm.
        for (size_t n = 0; n < file.size(); n += 7) {
            const std::string cut = file.substr(0, n);
            EXPECT_EQ(pkcs8::Classify(cut.c_str(), cut.size()), pkcs8::Form::Other);
            EXPECT_EQ(Decrypt(cut, kPassword, der), pkcs8::Decrypted::Unsupported);
        }
    }
}

}  // namespace clientconfig_pkcs8_test
