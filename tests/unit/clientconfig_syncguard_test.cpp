// The guards of the GnuPG synchronisation: which texts may reach gpg as a key
// name, and which temporary files may be emptied for the daemon's output.
#include "sync.h"
#include "testutil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SyncGuards, OnlyFortyHexDigitsAreAKeyFingerprint)
{
    const std::string hex40 = "0123456789abcdefABCDEF0123456789abcdef01";
    struct Case {
        const char *text;
        bool fingerprint;
    };
    const Case cases[] = {
        {hex40.c_str(), true},
        {"", false},
        {nullptr, false},
        {"Robin", false},                                       // a server label
        {"0123456789abcdef0123456789abcdef0123456", false},     // 39 digits
        {"0123456789abcdef0123456789abcdef012345678", false},   // 41 digits
        {"0123456789abcdef0123456789abcdef0123456g", false},    // not hex
        {"0123456789abcdef0123456789abcdef 1234567", false},    // a blank inside
        {"0x23456789abcdef0123456789abcdef01234567", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(IsKeyFingerprint(c.text), c.fingerprint) << (c.text ? c.text : "(null)");
}

TEST(SyncGuards, OnlyOurOwnPrivateTemporaryFileIsEmptied)
{
    testutil::TempDir dir;
    const std::string ours = dir.file("ours"), other = dir.file("other");

    // Our private file: emptied, so no earlier content reaches gpg.
    testutil::WriteFile(ours, "stale keys", 0600);
    EXPECT_EQ(ResetPrivateTempFile(ours.c_str()), 1);
    EXPECT_EQ(testutil::ReadFile(ours), "");

    // A link put in its place, a second name for it, a file others may
    // read or write, a directory, nothing: refused, and nothing emptied.
    testutil::WriteFile(other, "someone else's", 0600);
    unlink(ours.c_str());
    ASSERT_EQ(symlink(other.c_str(), ours.c_str()), 0);
    EXPECT_EQ(ResetPrivateTempFile(ours.c_str()), 0);
    unlink(ours.c_str());
    ASSERT_EQ(link(other.c_str(), ours.c_str()), 0);
    EXPECT_EQ(ResetPrivateTempFile(ours.c_str()), 0);
    unlink(ours.c_str());
    testutil::WriteFile(ours, "shared", 0600);
    chmod(ours.c_str(), 0644);
    EXPECT_EQ(ResetPrivateTempFile(ours.c_str()), 0);
    EXPECT_EQ(testutil::ReadFile(ours), "shared");
    EXPECT_EQ(testutil::ReadFile(other), "someone else's");
    EXPECT_EQ(ResetPrivateTempFile(dir.path().c_str()), 0);
    EXPECT_EQ(ResetPrivateTempFile(dir.file("missing").c_str()), 0);
    EXPECT_EQ(ResetPrivateTempFile(nullptr), 0);
}

}  // namespace
