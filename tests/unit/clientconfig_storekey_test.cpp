// The key-file helpers of storekey: the PKCS#12 recognition by its first
// bytes, and what loading and unloading leave behind.
#include "storekey_internal.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <string>

namespace {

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

}  // namespace
