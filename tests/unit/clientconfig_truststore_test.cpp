// Trust store files as text (adding and removing PEM blocks without
// touching the rest) and their atomic, locked replacement.
#include "truststore.h"

#include "testutil.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace clientconfig_truststore_test {

using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

// Blocks are compared by their bytes; these need not be certificates.
const std::string kA = "\x30\x03\x02\x01\x01";
// The length 6 keeps the zero byte at index 4, where a plain C string would end. The "b" is added
// separately because directly after \xff it would be read as one more hex digit. The result is 7
// bytes, so a block with a zero and a high byte passes through the encoder.
const std::string kB = std::string("\x30\x05\x04\x03\x00\xff", 6) + "b";
const std::string kC = "\x30\x02\x05\x00";

// Records a failed encoding with EXPECT, since ASSERT cannot be used in a function that returns a
// value; the caller then compares whatever text came back.
std::string Pem(const std::string &der)
{
    std::string pem;
    EXPECT_EQ(PemCertificateText(der, &pem), 0);
    return pem;
}

// Puts a carriage return before each line feed, so "a\n" becomes "a\r\n". The input must have bare
// line feeds, or a second carriage return would appear.
std::string Crlf(const std::string &text)
{
    std::string out;
    for (char c : text)
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

TEST(TrustStoreText, BlocksAreFoundAndEncodedAsTheLibraryReadsThem)
{
    const std::string pem = Pem(kB);
    // rfind with start position 0 can only match at the very beginning, which makes it a prefix
    // test.
    EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    // The END line has 25 characters and its line feed makes 26, so the text must end there with
    // exactly one line feed.
    EXPECT_EQ(pem.substr(pem.size() - 26), "-----END CERTIFICATE-----\n");

    // Four blocks between other text: one with CRLF line ends, one whose body does not decode, a
    // good one and one without an END line.
    const std::string text = "lead\n" + Crlf(Pem(kA)) +
                             "-----BEGIN CERTIFICATE-----\n!!not base64!!\n-----END CERTIFICATE-----\n" + pem +
                             "-----BEGIN CERTIFICATE-----\nunterminated\n";
    std::vector<PemCertificate> blocks = FindPemCertificates(text);
    // The unterminated block is not reported at all, while the one that does not decode keeps its
    // place with an empty der. That leaves three of four.
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0].der, kA);
    // "lead\n" is five bytes long, so the first BEGIN line starts at offset 5.
    EXPECT_EQ(blocks[0].begin, 5u);
    EXPECT_EQ(text.substr(blocks[0].end, 11), "-----BEGIN ");  // the CRLF belongs to the block
    EXPECT_EQ(blocks[1].der, "");
    EXPECT_EQ(blocks[2].der, kB);
    // The end offset is exclusive: it lies behind the END line's line feed, which is where the
    // next text starts.
    EXPECT_EQ(blocks[2].end, text.find("-----BEGIN CERTIFICATE-----\nunterminated"));
}

TEST(TrustStoreText, AddingKeepsTheOldTextAndSkipsWhatIsThere)
{
    struct Case {
        const char *name;
        std::string old;
        std::vector<std::string> ders;
        std::string expected;
        size_t added;
    };
    // The missing final line feed forces the adder to put one in before the new BEGIN line. The
    // CRLF block still counts as kA, because the decoded bytes are compared and not the text.
    const std::string mine = "# my servers\r\n" + Crlf(Pem(kA)) + "no final line feed";
    const Case cases[] = {
        {"new store", "", {kA, kB}, Pem(kA) + Pem(kB), 2},
        {"present and repeated", mine, {kA, kB, kB}, mine + "\n" + Pem(kB), 1},
        {"all present", Pem(kA) + Pem(kB), {kB, kA}, Pem(kA) + Pem(kB), 0},
        {"nothing to add", "junk", {}, "junk", 0},
        {"a BEGIN line in the text, its block complete", "-----BEGIN CERTIFICATE-----x" + Pem(kA), {kB},
         "-----BEGIN CERTIFICATE-----x" + Pem(kA) + Pem(kB), 1},
    };
    for (const Case &c : cases) {
        std::string out;
        // Starts at a value no case expects, so a count that is left unwritten shows up, above all
        // where 0 is wanted.
        size_t added = 99;
        ASSERT_EQ(AddCertificatesToText(c.old, c.ders, &out, &added), 0) << c.name;
        EXPECT_EQ(out, c.expected) << c.name;
        EXPECT_EQ(added, c.added) << c.name;
    }
}

TEST(TrustStoreText, NothingIsAppendedBehindAnIncompleteBlock)
{
    // Readers would take the appended END line for the open block's and
    // lose the new certificate in it.
    std::string out = "unchanged";
    size_t added = 0;
    // The first text ends in an open block behind a complete one, the second is a bare BEGIN line
    // without even a line feed. Both must be refused with the output untouched.
    for (const std::string &text :
         {Pem(kA) + "-----BEGIN CERTIFICATE-----\nMIIB\n", std::string("-----BEGIN CERTIFICATE-----")}) {
        EXPECT_EQ(AddCertificatesToText(text, {kB}, &out, &added), kTrustStoreIncompleteBlock);
        EXPECT_EQ(out, "unchanged");
    }
}

TEST(TrustStoreText, RemovingTakesOnlyTheMatchedBlocks)
{
    const std::string bad = "-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----\n";
    const std::string text = "# head\n" + Pem(kA) + "between\n" + bad + Crlf(Pem(kB)) + Pem(kA) + "tail";
    size_t removed = 0;
    // kC is not in the text and matches nothing, while both copies of kA go, so 2 are removed. The
    // undecodable block has no bytes to match and stays.
    EXPECT_EQ(RemoveCertificatesFromText(text, {kA, kC}, &removed), "# head\nbetween\n" + bad + Crlf(Pem(kB)) + "tail");
    EXPECT_EQ(removed, 2u);
    EXPECT_EQ(RemoveCertificatesFromText(text, {kB}, &removed), "# head\n" + Pem(kA) + "between\n" + bad + Pem(kA) +
                                                                     "tail");
    EXPECT_EQ(removed, 1u);
    EXPECT_EQ(RemoveCertificatesFromText(text, {}, &removed), text);
    EXPECT_EQ(removed, 0u);
}

// An edit that appends one block.
StoreEdit Append(const std::string &der)
{
    // The certificate is captured by value, because the returned edit outlives the parameter. If
    // it is already present, the updated text equals the current one and the store is left alone.
    return [der](const std::string &current, std::string *updated) {
        size_t added = 0;
        return AddCertificatesToText(current, {der}, updated, &added) == 0;
    };
}

TEST(TrustStoreFile, ReplacedAtomicallyWithItsModeAndNothingLeftBehind)
{
    TempDir dir;
    const std::string store = dir.file("store.pem");
    std::string message;

    // A new store is readable by all, whatever the umask.
    ASSERT_TRUE(EditStoreFile(store, Append(kA), &message)) << message;
    struct stat st;
    ASSERT_EQ(stat(store.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(ReadFile(store), Pem(kA));

    // An existing one keeps its mode.
    chmod(store.c_str(), 0600);
    ASSERT_TRUE(EditStoreFile(store, Append(kB), &message)) << message;
    ASSERT_EQ(stat(store.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadFile(store), Pem(kA) + Pem(kB));

    // No change, no write: the same file stays.
    const ino_t inode = st.st_ino;
    ASSERT_TRUE(EditStoreFile(store, Append(kA), &message)) << message;
    ASSERT_EQ(stat(store.c_str(), &st), 0);
    // A replacement would come in as a new file with another inode number, so an equal number
    // shows that nothing was written.
    EXPECT_EQ(st.st_ino, inode);

    // An edit that gives up changes nothing.
    EXPECT_FALSE(EditStoreFile(
        store, [](const std::string &, std::string *updated) { *updated = "lost"; return false; }, &message));
    EXPECT_EQ(message, "");
    EXPECT_EQ(ReadFile(store), Pem(kA) + Pem(kB));

    // A missing store stays missing when there is nothing to write.
    ASSERT_TRUE(EditStoreFile(dir.file("none.pem"),
                              [](const std::string &, std::string *updated) { updated->clear(); return true; },
                              &message));
    EXPECT_NE(access(dir.file("none.pem").c_str(), F_OK), 0);
    EXPECT_EQ(testutil::DirectoryEntries(dir.path()), std::vector<std::string>{"store.pem"});
}

TEST(TrustStoreFile, ALinkedStoreIsReplacedAtItsTarget)
{
    TempDir dir;
    WriteFile(dir.file("real.pem"), Pem(kA), 0644);
    // The link target is relative and counts from the link's own directory, not from the working
    // directory of the test.
    ASSERT_EQ(symlink("real.pem", dir.file("link.pem").c_str()), 0);
    std::string message;
    ASSERT_TRUE(EditStoreFile(dir.file("link.pem"), Append(kC), &message)) << message;
    struct stat st;
    // lstat looks at the link itself; stat would follow it and could not tell a kept link from a
    // file put in its place.
    ASSERT_EQ(lstat(dir.file("link.pem").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(ReadFile(dir.file("real.pem")), Pem(kA) + Pem(kC));

    // Not a regular file: refused, nothing made.
    ASSERT_EQ(mkdir(dir.file("dir.pem").c_str(), 0700), 0);
    EXPECT_FALSE(EditStoreFile(dir.file("dir.pem"), Append(kA), &message));
    EXPECT_NE(message.find("is not a regular file"), std::string::npos) << message;
}

TEST(TrustStoreFile, ConcurrentWritersLoseNothing)
{
    TempDir dir;
    const std::string store = dir.file("store.pem");
    constexpr int kWriters = 12;
    std::vector<pid_t> children;
    for (int i = 0; i < kWriters; ++i) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::string message;
            // Half of them race to make the store, the rest to extend it.
            bool ok = EditStoreFile(store, Append("\x30\x01" + std::string(1, static_cast<char>('a' + i))), &message);
            // _exit skips destructors, so a finished child does not destroy its copy of dir while
            // its siblings still write there.
            _exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<PemCertificate> blocks = FindPemCertificates(ReadFile(store));
    // A writer that read the store before another one's replacement and wrote after it would drop
    // a block, leaving fewer than twelve.
    EXPECT_EQ(blocks.size(), static_cast<size_t>(kWriters));
    EXPECT_EQ(testutil::DirectoryEntries(dir.path()), std::vector<std::string>{"store.pem"});
}

}  // namespace clientconfig_truststore_test
