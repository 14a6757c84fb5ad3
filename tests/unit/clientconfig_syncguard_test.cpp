// The guards of the GnuPG synchronisation: which texts may reach gpg as a key
// name, and which temporary files may be emptied for the daemon's output.
#include "storekey_internal.h"
#include "sync.h"
#include "testutil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace clientconfig_syncguard_test {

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

// The card's key fingerprint is read from the daemon's selection output: a
// line only counts when the prefix (any case) is followed by white space, and
// the rest of an overlong line never counts as a line of its own.
TEST(SyncGuards, ValueInFileReadsTheFirstMatchingLine)
{
    testutil::TempDir dir;
    const std::string fpr = "F4E4C29A78A85AA79E9990CEB101C2B37D85986E";
    struct Case {
        const char *name;
        std::string content;
        const char *prefix;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"selection", "OK ready\nS SERIALNO D2760001\nS KEY-FPR 1 " + fpr + "\nOK\n", "S KEY-FPR 1", fpr},
        {"any case, trimmed", "s key-fpr 1 \t" + fpr + " \r\n", "S KEY-FPR 1", fpr},
        {"first of two", "S KEY-FPR 1 AA\nS KEY-FPR 1 BB\n", "S KEY-FPR 1", "AA"},
        {"no line end", "S KEY-FPR 1 " + fpr, "S KEY-FPR 1", fpr},
        {"another slot", "S KEY-FPR 11 " + fpr + "\nS KEY-FPR 3 " + fpr + "\n", "S KEY-FPR 1", std::nullopt},
        {"prefix alone", "S KEY-FPR 1\n", "S KEY-FPR 1", std::nullopt},
        {"blank value", "S KEY-FPR 1   \n", "S KEY-FPR 1", ""},
        {"inside an overlong line", std::string(4095, 'x') + "S KEY-FPR 1 " + fpr + "\n", "S KEY-FPR 1",
         std::nullopt},
        {"after an overlong line", std::string(5000, 'x') + "\nS KEY-FPR 1 " + fpr + "\n", "S KEY-FPR 1", fpr},
        {"empty prefix", "S KEY-FPR 1 " + fpr + "\n", "", std::nullopt},
        {"null prefix", "S KEY-FPR 1 " + fpr + "\n", nullptr, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("selection");
        testutil::WriteFile(path, c.content);
        EXPECT_EQ(valueInFile(c.prefix, path.c_str()), c.value);
    }
    EXPECT_EQ(valueInFile("S KEY-FPR 1", dir.file("missing").c_str()), std::nullopt);
}

}  // namespace clientconfig_syncguard_test
