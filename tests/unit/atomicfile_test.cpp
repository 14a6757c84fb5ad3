// The one-step file writer and the whole-write helpers every program uses.
#include "atomicfile.h"
#include "fileio.h"

#include "testutil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace atomicfile_test {

using testutil::DirectoryEntries;
using testutil::ReadFile;
using testutil::WriteFile;

mode_t ModeOf(const std::string &path)
{
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Puts content in place through an AtomicFile, as the callers do.
bool Write(const std::string &target, const std::string &content, mode_t mode, bool create_only,
           const char **step = nullptr)
{
    AtomicFile file;
    if (!file.Open(target))
        return false;
    file.SetMode(mode);
    return WriteAll(file.fd(), content) && file.Commit(step, create_only);
}

TEST(AtomicFile, ReplacesOrCreatesAndLeavesNoTemporary)
{
    struct Case {
        const char *name;
        bool existed;
        bool create_only;
        mode_t mode;
        bool ok;
        const char *expected;  // the target's content afterwards
    } cases[] = {
        {"new file", false, false, 0640, true, "new"},
        {"replaced file", true, false, 0600, true, "new"},
        {"new file, create only", false, true, 0644, true, "new"},
        {"existing file, create only", true, true, 0644, false, "old"},
    };
    for (const Case &c : cases) {
        testutil::TempDir dir;
        const std::string target = dir.file("store.pem");
        if (c.existed)
            WriteFile(target, "old", 0604);
        const char *step = nullptr;
        errno = 0;
        EXPECT_EQ(Write(target, "new", c.mode, c.create_only, &step), c.ok) << c.name;
        EXPECT_EQ(ReadFile(target), c.expected) << c.name;
        if (c.ok) {
            EXPECT_EQ(ModeOf(target), c.mode) << c.name;
        } else {
            EXPECT_EQ(errno, EEXIST) << c.name;
            EXPECT_STREQ(step, "link") << c.name;
            EXPECT_EQ(ModeOf(target), 0604u) << c.name;
        }
        EXPECT_EQ(DirectoryEntries(dir.path()), std::vector<std::string>{"store.pem"}) << c.name;
    }
}

// A target that cannot be replaced stays as it was, and the temporary goes.
TEST(AtomicFile, AFailedCommitRemovesTheTemporary)
{
    testutil::TempDir dir;
    const std::string target = dir.file("busy");
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    WriteFile(target + "/inside", "kept");
    const char *step = nullptr;
    EXPECT_FALSE(Write(target, "new", 0600, false, &step));
    EXPECT_STREQ(step, "rename");
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(DirectoryEntries(dir.path()), std::vector<std::string>{"busy"});
    EXPECT_EQ(ReadFile(target + "/inside"), "kept");

    // A commit without an open file is refused, not crashed.
    AtomicFile never;
    EXPECT_FALSE(never.Commit());
    EXPECT_EQ(errno, EBADF);
}

// What was written but never committed goes: dropped, destroyed, or cut
// short by a signal whose handler removes the files in progress.
TEST(AtomicFile, UncommittedTemporariesAreRemoved)
{
    testutil::TempDir dir;
    const std::string target = dir.file("conf");
    WriteFile(target, "old");
    {
        AtomicFile dropped;
        ASSERT_TRUE(dropped.Open(target));
        ASSERT_TRUE(WriteAll(dropped.fd(), "secret"));
        EXPECT_EQ(DirectoryEntries(dir.path()).size(), 2u);
        dropped.Discard();
        EXPECT_EQ(DirectoryEntries(dir.path()), std::vector<std::string>{"conf"});
        ASSERT_TRUE(dropped.Open(target));
        ASSERT_TRUE(WriteAll(dropped.fd(), "secret"));
    }
    EXPECT_EQ(DirectoryEntries(dir.path()), std::vector<std::string>{"conf"});

    AtomicFile cut, done;
    ASSERT_TRUE(cut.Open(target));
    ASSERT_TRUE(done.Open(dir.file("other")));
    ASSERT_TRUE(WriteAll(done.fd(), "whole") && done.Commit());
    const std::string temporary = cut.temporary();
    EXPECT_EQ(access(temporary.c_str(), F_OK), 0);
    RemoveFilesInProgress();
    EXPECT_NE(access(temporary.c_str(), F_OK), 0);
    EXPECT_EQ(ReadFile(dir.file("other")), "whole");  // a committed file is forgotten
    EXPECT_EQ(ReadFile(target), "old");
}

// Names near the length limit still get a temporary beside them.
TEST(AtomicFile, LongNamesAndStreams)
{
    testutil::TempDir dir;
    const std::string target = dir.file(std::string(250, 'n'));
    AtomicFile file;
    ASSERT_TRUE(file.Open(target)) << strerror(errno);
    EXPECT_EQ(file.temporary().rfind(dir.path() + "/." + std::string(200, 'n') + ".", 0), 0u);
    FILE *stream = file.Stream();
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(file.Stream(), stream);
    fputs("through stdio", stream);
    ASSERT_TRUE(file.Commit());
    EXPECT_EQ(ReadFile(target), "through stdio");
    EXPECT_EQ(DirectoryEntries(dir.path()).size(), 1u);
}

// The configuration store keeps the descriptor of what it saved (its lock
// lives on it); owners are kept where the process may set them.
TEST(AtomicFile, KeptDescriptorsAndOwners)
{
    testutil::TempDir dir;
    const std::string target = dir.file("conf");
    AtomicFile file;
    ASSERT_TRUE(file.Open(target));
    file.SetKeepOpen(true);
    EXPECT_EQ(file.Release(), -1);  // not before it is in place
    ASSERT_TRUE(WriteAll(file.fd(), "x") && file.Commit());
    int fd = file.Release();
    ASSERT_GE(fd, 0);
    struct stat held {}, named {};
    EXPECT_EQ(fstat(fd, &held), 0);
    EXPECT_EQ(stat(target.c_str(), &named), 0);
    EXPECT_EQ(held.st_ino, named.st_ino);
    close(fd);

    if (geteuid() != 0)
        GTEST_SKIP() << "giving a file away needs root";
    AtomicFile given;
    ASSERT_TRUE(given.Open(target));
    given.SetOwner(4321, 4322, true);
    ASSERT_TRUE(given.Commit());
    EXPECT_EQ(stat(target.c_str(), &named), 0);
    EXPECT_EQ(named.st_uid, 4321u);
    EXPECT_EQ(named.st_gid, 4322u);
}

TEST(WriteAll, FullPipesSocketsAndPaths)
{
    // A non-blocking pipe far smaller than the data is waited for...
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(p[0], F_SETFL, 0), 0);  // the reader blocks, the writer does not
    const std::string data(1 << 20, 'd');
    std::string got;
    std::thread reader([&] {
        char buffer[4096];
        ssize_t n;
        while ((n = read(p[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0)
                got.append(buffer, static_cast<size_t>(n));
    });
    EXPECT_TRUE(WriteAll(p[1], data));
    close(p[1]);
    reader.join();
    EXPECT_EQ(got.size(), data.size());
    close(p[0]);

    // ...unless told not to wait.
    ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
    errno = 0;
    EXPECT_FALSE(WriteAll(p[1], data, WRITE_ALL_NO_WAIT));
    EXPECT_EQ(errno, EAGAIN);
    close(p[0]);
    close(p[1]);

    // A socket whose peer went away gives EPIPE, and the process lives on.
    int s[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
    close(s[1]);
    EXPECT_FALSE(WriteAll(s[0], "gone", WRITE_ALL_SOCKET));
    EXPECT_EQ(errno, EPIPE);
    close(s[0]);

    struct {
        const char *path, *directory, *base;
    } paths[] = {
        {"name", ".", "name"},           {"/name", "/", "name"},   {"/a/b/name", "/a/b", "name"},
        {"a/name", "a", "name"},         {"dir/", "dir", ""},      {"", ".", ""},
    };
    for (const auto &c : paths) {
        EXPECT_EQ(DirectoryOf(c.path), c.directory) << c.path;
        EXPECT_EQ(BaseOf(c.path), c.base) << c.path;
    }
}

}  // namespace atomicfile_test
