// The key-file helpers of storekey: the PKCS#12 recognition by its first
// bytes, and what loading and unloading leave behind.
#include "mbedtls_compat.h"
#include "program.h"
#include "storekey_internal.h"
#include "testutil.h"

#include <gtest/gtest.h>
#include <mbedtls/pk.h>

#include <string>
#include <vector>

namespace clientconfig_storekey_test {

using testutil::TempDir;
using testutil::WriteFile;

// SEQUENCE { INTEGER v, SEQUENCE { OID oid ... } } with correct lengths.
std::string Pfx(unsigned char version, const std::string &oid, const std::string &tail = "")
{
    std::string content = std::string("\x06", 1) + static_cast<char>(oid.size()) + oid + tail;
    std::string inner = std::string("\x30", 1) + static_cast<char>(content.size()) + content;
    std::string body = std::string("\x02\x01", 2) + static_cast<char>(version) + inner;
    return std::string("\x30", 1) + static_cast<char>(body.size()) + body;
}

TEST(StoreKeyFiles, PkcsTwelveIsKnownByItsFirstBytes)
{
    const std::string data("\x2A\x86\x48\x86\xF7\x0D\x01\x07\x01", 9);
    const std::string signedData("\x2A\x86\x48\x86\xF7\x0D\x01\x07\x02", 9);
    const std::string good = Pfx(3, data, std::string("\xA0\x02\x04\x00", 4));
    struct Case {
        const char *what;
        std::string bytes;
        int pfx;
    };
    const Case cases[] = {
        {"version 3, pkcs7-data", good, 1},
        {"version 2", Pfx(2, data), 0},
        {"signed data", Pfx(3, signedData), 0},
        {"OID one byte short", Pfx(3, data.substr(0, 8)), 0},
        {"cut inside", good.substr(0, good.size() - 6), 0},
        {"outer length past the end", std::string("\x30\x7f", 2) + good.substr(2), 0},
        {"PEM text", "-----BEGIN PRIVATE KEY-----\n", 0},
        {"one byte", std::string("\x30", 1), 0},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        KeyFile file;
        file.path = dir.file("key");
        WriteFile(file.path, c.bytes);
        EXPECT_EQ(isPFX(file), c.pfx);
        // A bundle always needs its password.
        EXPECT_EQ(isFileEncrypted(file, nullptr), 1);
        EXPECT_EQ(file.encrypted, c.pfx);
        EXPECT_EQ(file.needsPassword, 1);
    }
}

TEST(StoreKeyFiles, UnloadKeepsThePathOnly)
{
    TempDir dir;
    KeyFile file;
    file.path = dir.file("key");
    EXPECT_EQ(loadFile(file), 0);  // missing
    EXPECT_EQ(isFileEncrypted(file, nullptr), 0);
    WriteFile(file.path, "not a key");
    ASSERT_EQ(loadFile(file), 1);
    EXPECT_EQ(file.size, 9u);
    EXPECT_EQ(file.data[9], '\0');
    EXPECT_EQ(isFileEncrypted(file, nullptr), 1);
    EXPECT_EQ(file.needsPassword, 1);
    EXPECT_EQ(file.encrypted, 0);
    unloadFile(file);
    EXPECT_EQ(file.data, nullptr);
    EXPECT_EQ(file.size, 0u);
    EXPECT_EQ(file.needsPassword, 0);
    EXPECT_EQ(file.path, dir.file("key"));
}

// A small RSA key, as openssl writes it (PKCS#8 PEM), at path.
bool MakeRsaKey(const std::string &path)
{
    return testutil::RunProgram({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out",
                                 path})
               .status == 0;
}

// Keys go to the parser with the length it reads them by: PEM with the zero
// after the text (Mbed TLS reads PEM only with it), DER with its own bytes
// alone (Mbed TLS 3.x refuses a plain DER key followed by anything).
TEST(StoreKeyFiles, KeysReachTheParserWithTheirExactLength)
{
    TempDir dir;
    const std::string pem = dir.file("rsa.pem");
    ASSERT_TRUE(MakeRsaKey(pem));
    struct Case {
        const char *name;
        std::vector<std::string> convert;  // openssl pkey options after -in
        bool pem;
    } cases[] = {
        {"rsa-pkcs8.pem", {}, true},
        {"rsa-pkcs1.pem", {"-traditional"}, true},
        {"rsa-pkcs1.der", {"-traditional", "-outform", "DER"}, false},
        {"rsa-pkcs8.der", {"-outform", "DER"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {"openssl", "pkey", "-in", pem, "-out", dir.file(c.name)};
        argv.insert(argv.end(), c.convert.begin(), c.convert.end());
        ASSERT_EQ(testutil::RunProgram(argv).status, 0);
        KeyFile file;
        file.path = dir.file(c.name);
        ASSERT_EQ(loadFile(file), 1);
        const auto *data = reinterpret_cast<const unsigned char *>(file.data);
        const size_t length = compat::PkKeyLength(data, file.size);
        EXPECT_EQ(length, c.pem ? file.size + 1 : file.size);
        mbedtls_pk_context pk;
        mbedtls_pk_init(&pk);
        EXPECT_EQ(compat::PkParseKey(&pk, data, length, nullptr, 0, nullptr, nullptr), 0);
        EXPECT_EQ(mbedtls_pk_get_type(&pk), MBEDTLS_PK_RSA);
        mbedtls_pk_free(&pk);
        EXPECT_EQ(isFileEncrypted(file, nullptr), 0);
    }
    EXPECT_EQ(compat::PkKeyLength(nullptr, 5), 0u);
}

// A wrong password leaves random bytes behind, and for about one password in
// 256 (PKCS#12 padding) or 500 (the first bytes of a PEM body) Mbed TLS's
// check of them passes, after which they read as no key. Such a password is
// still wrong: the file is refused here and never goes to the server.
TEST(StoreKeyFiles, AWrongPasswordThatPassesMbedTlsCheckIsStillWrong)
{
    TempDir dir;
    const std::string key = dir.file("rsa.pem");
    ASSERT_TRUE(MakeRsaKey(key));
    const std::string password = "right password";
    struct Case {
        const char *name;
        std::vector<std::string> convert;
    } cases[] = {
        {"pbes1.der", {"pkcs8", "-topk8", "-v1", "PBE-SHA1-3DES", "-outform", "DER", "-passout", "pass:" + password}},
        {"pbes1.pem", {"pkcs8", "-topk8", "-v1", "PBE-SHA1-3DES", "-passout", "pass:" + password}},
        {"traditional.pem", {"pkey", "-traditional", "-aes128", "-passout", "pass:" + password}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {"openssl"};
        argv.insert(argv.end(), c.convert.begin(), c.convert.end());
        argv.insert(argv.end(), {"-in", key, "-out", dir.file(c.name)});
        ASSERT_EQ(testutil::RunProgram(argv).status, 0);
        KeyFile file;
        file.path = dir.file(c.name);
        ASSERT_EQ(isFileEncrypted(file, nullptr), 1);
        ASSERT_EQ(file.encrypted, 1);

        // A wrong password whose bytes Mbed TLS takes for a key it cannot read.
        std::string wrong;
        const auto *data = reinterpret_cast<const unsigned char *>(file.data);
        const size_t length = compat::PkKeyLength(data, file.size);
        for (int i = 0; i < 20000 && wrong.empty(); ++i) {
            const std::string guess = "wrong " + std::to_string(i);
            mbedtls_pk_context pk;
            mbedtls_pk_init(&pk);
            const int rc = compat::PkParseKey(&pk, data, length, reinterpret_cast<const unsigned char *>(guess.data()),
                                              guess.size(), nullptr, nullptr);
            mbedtls_pk_free(&pk);
            ASSERT_NE(rc, 0) << guess;
            if (rc != MBEDTLS_ERR_PK_PASSWORD_MISMATCH)
                wrong = guess;
        }
        ASSERT_FALSE(wrong.empty());

        decryptFile(file, wrong.c_str(), nullptr);
        EXPECT_EQ(file.encrypted, 1);
        EXPECT_EQ(file.needsPassword, 1);
        decryptFile(file, password.c_str(), nullptr);
        EXPECT_EQ(file.encrypted, 0);
        EXPECT_NE(std::string(file.data, file.size).find("-----BEGIN RSA PRIVATE KEY-----"), std::string::npos);
        unloadFile(file);
    }
}

}  // namespace clientconfig_storekey_test
