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

// EC keys whose curve is given by explicit parameters, as "openssl ec
// -param_enc explicit" writes them: named, they are byte for byte the key
// openssl writes with the curve named, in both forms; the base point may be
// compressed.
TEST_F(Pkcs8Files, ExplicitCurvesBecomeNamedCurves)
{
    struct Case {
        const char *curve;
        std::vector<std::string> form;  // extra options of "openssl ec"
    };
    const Case cases[] = {
        {"P-256", {}}, {"P-384", {}}, {"P-521", {}}, {"secp256k1", {}}, {"brainpoolP256r1", {}},
        {"P-256", {"-conv_form", "compressed"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.curve) + (c.form.empty() ? "" : " compressed"));
        const std::string key = F("curve.pem");
        ASSERT_EQ(Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", std::string("ec_paramgen_curve:") + c.curve,
                           "-out", key})
                      .status,
                  0);
        auto ec = [&](std::vector<std::string> options, const std::string &out) {
            std::vector<std::string> args = {"ec", "-in", key, "-outform", "DER", "-out", out};
            args.insert(args.end(), c.form.begin(), c.form.end());
            args.insert(args.end(), options.begin(), options.end());
            ProgramResult r = Openssl(args);
            EXPECT_EQ(r.status, 0) << r.err;
            return ReadFile(out);
        };
        auto topk8 = [&](const std::string &in, const std::string &out) {
            ProgramResult r =
                Openssl({"pkcs8", "-topk8", "-nocrypt", "-inform", "DER", "-in", in, "-outform", "DER", "-out", out});
            EXPECT_EQ(r.status, 0) << r.err;
            return ReadFile(out);
        };
        const std::string explicitSec1 = ec({"-param_enc", "explicit"}, F("x.der"));
        const std::string namedSec1 = ec({"-param_enc", "named_curve"}, F("n.der"));
        const std::string explicitPkcs8 = topk8(F("x.der"), F("x8.der"));
        const std::string namedPkcs8 = topk8(F("n.der"), F("n8.der"));
        ASSERT_NE(explicitSec1, namedSec1);
        struct Form {
            std::string given, want;
        };
        for (const Form &f : {Form{explicitSec1, namedSec1}, Form{explicitPkcs8, namedPkcs8}}) {
            SecretBytes named;
            ASSERT_TRUE(pkcs8::NameExplicitCurve(reinterpret_cast<const unsigned char *>(f.given.data()),
                                                 f.given.size(), named));
            EXPECT_EQ(std::string(named.begin(), named.end()), f.want);
            // A key that names its curve already is left alone.
            EXPECT_FALSE(pkcs8::NameExplicitCurve(reinterpret_cast<const unsigned char *>(f.want.data()),
                                                  f.want.size(), named));
            EXPECT_TRUE(named.empty());
        }
        // The PEM forms of a file.
        ASSERT_EQ(Openssl({"ec", "-inform", "DER", "-in", F("x.der"), "-out", F("x.pem")}).status, 0);
        const std::string pem = ReadFile(F("x.pem"));
        SecretBytes named;
        ASSERT_TRUE(pkcs8::NameExplicitCurveFile(pem.c_str(), pem.size(), nullptr, 0, named));
        EXPECT_EQ(std::string(named.begin(), named.end()), namedSec1);
    }
}

// Parameters that are no curve Mbed TLS knows, or that break the form,
// leave the key unread; so does a wrong password of an encrypted PEM block.
TEST_F(Pkcs8Files, ExplicitParametersOfNoKnownCurve)
{
    const std::string key = F("p256.pem");
    ASSERT_EQ(Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key}).status, 0);
    ASSERT_EQ(Openssl({"ec", "-in", key, "-param_enc", "explicit", "-outform", "DER", "-out", F("x.der")}).status, 0);
    const std::string good = ReadFile(F("x.der"));
    ASSERT_EQ(Openssl({"ec", "-in", key, "-outform", "DER", "-out", F("n.der")}).status, 0);
    ASSERT_EQ(Openssl({"pkcs8", "-topk8", "-nocrypt", "-in", key, "-outform", "DER", "-out", F("n8.der")}).status, 0);
    const std::string namedSec1 = ReadFile(F("n.der")), namedPkcs8 = ReadFile(F("n8.der"));
    SecretBytes named;
    ASSERT_TRUE(pkcs8::NameExplicitCurve(reinterpret_cast<const unsigned char *>(good.data()), good.size(), named));
    // P-256's b with its last bit flipped, its order likewise, a base point
    // that is not the generator, a cofactor of 2, a characteristic-two
    // field: each breaks one parameter.
    const std::string b = "5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b";
    const std::string n = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
    const std::string gx = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
    auto flip = [](std::string hex) {
        hex.back() = hex.back() == '0' ? '1' : '0';
        return hex;
    };
    struct Case {
        const char *what;
        std::string from, to;
    };
    const Case cases[] = {
        {"b", b, flip(b)},
        {"order", n, flip(n)},
        {"base point", gx, flip(gx)},
        {"cofactor", "020101a1", "020102a1"},
        {"field", "2a8648ce3d0101", "2a8648ce3d0102"},
        {"version", "3081f7020101", "3081f7020104"},
    };
    std::string hex;
    static const char digits[] = "0123456789abcdef";
    for (unsigned char byte : good) {
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const size_t at = hex.find(c.from);
        ASSERT_NE(at, std::string::npos);
        std::string changed = hex;
        changed.replace(at, c.from.size(), c.to);
        std::string der;
        for (size_t i = 0; i + 1 < changed.size(); i += 2)
            der += static_cast<char>(std::stoi(changed.substr(i, 2), nullptr, 16));
        EXPECT_FALSE(pkcs8::NameExplicitCurve(reinterpret_cast<const unsigned char *>(der.data()), der.size(), named));
    }
    // Cut short at every length.
    for (size_t length = 0; length < good.size(); ++length)
        EXPECT_FALSE(pkcs8::NameExplicitCurve(reinterpret_cast<const unsigned char *>(good.data()), length, named))
            << length;
    // Encrypted, as a PEM block or under a PKCS#12 scheme: read with the
    // right password only.
    ASSERT_EQ(Openssl({"ec", "-inform", "DER", "-in", F("x.der"), "-aes128", "-passout", "pass:" + kPassword, "-out",
                       F("x.enc.pem")})
                  .status,
              0);
    ASSERT_EQ(Openssl({"pkcs8", "-topk8", "-inform", "DER", "-in", F("x.der"), "-v1", "PBE-SHA1-3DES", "-passout",
                       "pass:" + kPassword, "-out", F("x.pbe.pem")})
                  .status,
              0);
    for (const char *file : {"x.enc.pem", "x.pbe.pem"}) {
        SCOPED_TRACE(file);
        const std::string pem = ReadFile(F(file));
        EXPECT_FALSE(pkcs8::NameExplicitCurveFile(pem.c_str(), pem.size(), nullptr, 0, named));
        EXPECT_FALSE(pkcs8::NameExplicitCurveFile(pem.c_str(), pem.size(), "wrong", 5, named));
        ASSERT_TRUE(
            pkcs8::NameExplicitCurveFile(pem.c_str(), pem.size(), kPassword.c_str(), kPassword.size(), named));
        // The PEM block holds the SEC 1 key, the PKCS#12 file its
        // PrivateKeyInfo: each as openssl writes it with the curve named.
        EXPECT_EQ(std::string(named.begin(), named.end()),
                  std::string(file) == "x.enc.pem" ? namedSec1 : namedPkcs8);
    }
}

}  // namespace clientconfig_pkcs8_test
