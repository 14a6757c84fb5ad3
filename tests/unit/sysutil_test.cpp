/*
 * Runs the helpers declared in sysutil.h against real kernel objects: pseudo-terminals, pipes,
 * FIFOs, symbolic links and files in scratch directories. Checks that read standard input or give
 * up user rights run in a forked child, so the test process keeps its own state. The child returns
 * its findings as text through a pipe, while the parent types and watches on the terminal's master
 * side and then compares that text. The OS-release tests share a fixture that points a
 * process-wide cache at a scratch file and must reset it before a new lookup.
 */
#include "sysutil.h"

#include "child.h"
#include "testutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <vector>

namespace sysutil_test {

using testutil::TempDir;

// Repeats because write may take fewer bytes than offered. An error ends it silently, so a failure
// shows up later as missing text in the caller's comparison.
void WriteAll(int fd, const std::string &s)
{
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = write(fd, s.data() + off, s.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        off += static_cast<size_t>(n);
    }
}

// Reads to end of file, which a pipe reports once its last write end is closed. An interrupted
// read goes round again with nothing appended.
std::string ReadAll(int fd)
{
    std::string s;
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            s.append(buf, static_cast<size_t>(n));
    return s;
}

// Runs body in a forked child and hands back the text it returns. The child
// never returns into the test framework; an alarm ends it should it hang.
class Child {
public:
    // stdin_fd >= 0 becomes the child's standard input; pty: the child runs
    // on the slave side of a new pseudo-terminal.
    Child(const std::function<std::string()> &body, bool pty, int stdin_fd = -1)
    {
        int fds[2];
        // On failure pid_ stays -1, so started() tells the test that there is no child.
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        // forkpty makes the slave the child's standard input, output and error, and stores the
        // master for the parent. With plain fork, master_ stays -1.
        pid_ = pty ? forkpty(&master_, nullptr, nullptr, nullptr) : fork();
        if (pid_ == 0) {
            close(fds[0]);
            // The alarm's default action kills the child. That closes its end of the pipe, so
            // Finish stops waiting and reports the abnormal end.
            alarm(60);
            if (stdin_fd >= 0)
                dup2(stdin_fd, STDIN_FILENO);
            // The result travels through its own pipe and not the terminal, so terminal output
            // holds just prompts and echo.
            WriteAll(fds[1], body());
            // _exit skips exit handlers and the flushing of stdio buffers inherited from the
            // parent, whose pending output would otherwise appear twice.
            _exit(0);
        }
        // The parent must drop its copy of the write end, or ReadAll would never see end of file.
        close(fds[1]);
        result_fd_ = fds[0];
    }
    ~Child()
    {
        // Reached with a live child when an ASSERT leaves the test before Finish. After Finish the
        // pid may belong to another process, so reaped_ prevents the kill.
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0)
            close(master_);
        if (result_fd_ >= 0)
            close(result_fd_);
    }
    bool started() const { return pid_ > 0; }
    int master() const { return master_; }
    const std::string &output() const { return output_; }

    // Reads the terminal's output until it holds text (generous time-out).
    bool WaitFor(const std::string &text)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Searches everything received so far, so text that came with an earlier read matches at
        // once. A prompt to wait for must therefore differ from the earlier ones.
        while (output_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline || !ReadSome(200))
                return false;
        }
        return true;
    }
    // Bytes written to the master arrive as keyboard input on the slave, where the terminal driver
    // echoes them if ECHO is set.
    void Type(const std::string &s) { WriteAll(master_, s); }
    // On Linux a query on the master reports the slave's modes, so the parent can see what the
    // child has set. ECHONL must be on so that the line end still shows while the typed text does
    // not.
    bool EchoOff() const
    {
        struct termios t;
        return tcgetattr(master_, &t) == 0 && !(t.c_lflag & ECHO) && (t.c_lflag & ECHONL);
    }

    // The child's result; waits for it to end.
    std::string Finish()
    {
        // The pipe is emptied before waitpid: a child whose result exceeds the pipe's capacity
        // would block in write and never exit.
        std::string result = ReadAll(result_fd_);
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
        // Collects what the terminal still holds, such as the last echo, without waiting for more.
        while (master_ >= 0 && ReadSome(0)) {
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
        return result;
    }

private:
    // True means that another try makes sense, not that data came.
    bool ReadSome(int timeout_ms)
    {
        struct pollfd p = {master_, POLLIN, 0};
        int r = poll(&p, 1, timeout_ms);
        if (r < 0)
            return errno == EINTR;
        // With 200 ms, silence means try again until the caller's deadline; with 0 it means the
        // drain is complete.
        if (r == 0)
            return timeout_ms > 0;
        char buf[512];
        ssize_t n = read(master_, buf, sizeof buf);
        // On Linux, reading the master fails with EIO once the slave side has been closed, which
        // also ends the loops.
        if (n <= 0)
            return false;
        output_.append(buf, static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int master_ = -1;
    int result_fd_ = -1;
    bool reaped_ = false;
    // Grows over the child's whole life; WaitFor and Finish append to it and never clear it.
    std::string output_;
};

// The brackets tell an empty line, "[]", from a null result and make stray blanks visible.
std::string Described(const char *line)
{
    return line ? std::string("[") + line + "]" : "null";
}

// Compares the local, input and output flag words; control characters and line speeds are left
// out.
bool SameModes(const struct termios &a, const struct termios &b)
{
    return a.c_lflag == b.c_lflag && a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag;
}

// The prompts keep the two processes in step: the parent types after it has seen the matching
// prompt, when echo is already off.
TEST(ReadLine, HiddenOnTerminal)
{
    Child child(
        [] {
            struct termios before, after;
            tcgetattr(STDIN_FILENO, &before);
            std::string r;
            char buf[64];
            r += Described(ReadLine("Password: ", buf, sizeof buf, 1));
            tcgetattr(STDIN_FILENO, &after);
            r += SameModes(before, after) ? " restored" : " changed";
            // A line longer than the buffer: its first size - 1 bytes, the rest next time.
            char small[8];
            // Of the 12 letters typed, "abcdefg" and a terminator fill the 8 bytes; the next call
            // returns "hijkl" without new typing.
            r += " " + Described(ReadLine("Again: ", small, sizeof small, 1));
            r += " " + Described(ReadLine("More: ", small, sizeof small, 1));
            r += " " + Described(ReadLine("Eof: ", small, sizeof small, 1));
            // Checked again because the last call ended at end of input, a different way out that
            // must restore the modes too.
            tcgetattr(STDIN_FILENO, &after);
            r += SameModes(before, after) ? " restored" : " changed";
            return r;
        },
        true);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.WaitFor("Password: ")) << child.output();
    EXPECT_TRUE(child.EchoOff());  // off before the prompt shows
    child.Type("s3cret\n");
    ASSERT_TRUE(child.WaitFor("Again: ")) << child.output();
    child.Type("abcdefghijkl\n");
    // There is no wait for "More: ", since that call is served from the rest of the line already
    // typed.
    ASSERT_TRUE(child.WaitFor("Eof: ")) << child.output();
    child.Type("\x04");  // end of input at the start of a line
    EXPECT_EQ(child.Finish(), "[s3cret] restored [abcdefg] [hijkl] null restored");

    const std::string &out = child.output();
    EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
    EXPECT_EQ(out.find("abc"), std::string::npos) << out;
    // The terminal turns the echoed newline into "\r\n", right after the prompt because nothing
    // else was echoed.
    EXPECT_NE(out.find("Password: \r\n"), std::string::npos) << "line end not echoed: " << out;
    struct termios t;
    ASSERT_EQ(tcgetattr(child.master(), &t), 0);
    EXPECT_TRUE(t.c_lflag & ECHO);
}

// The same harness sees the echo when the line is not hidden, so the checks
// above are not vacuous.
TEST(ReadLine, VisibleOnTerminal)
{
    Child child(
        [] {
            char buf[64];
            return Described(ReadLine("Name: ", buf, sizeof buf, 0));
        },
        true);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.WaitFor("Name: "));
    child.Type("alice\n");
    EXPECT_EQ(child.Finish(), "[alice]");
    EXPECT_NE(child.output().find("Name: alice\r\n"), std::string::npos) << child.output();
}

// Not a terminal: hidden input reads as plain lines, and ReadBinary takes the
// bytes that ReadLine's buffering already pulled in.
TEST(ReadLine, PipeInputAndReadBinary)
{
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    // These 21 bytes fit into the pipe's buffer, so writing before there is a reader does not
    // block.
    WriteAll(in[1], "first line\nsecond\nBIN");
    // Closed before the fork so that the child inherits no write end; otherwise its reads past
    // "BIN" would wait instead of meeting end of file.
    close(in[1]);
    Child child(
        [] {
            char buf[64];
            std::string r = Described(ReadLine(nullptr, buf, sizeof buf, 1));
            r += " " + Described(ReadLine(nullptr, buf, sizeof buf, 0));
            unsigned char bin[3];
            // The three bytes have no terminator, hence the explicit length. They use up the
            // input, so the next one-byte read gives "end".
            r += ReadBinary(nullptr, bin, 3) ? " " + std::string(reinterpret_cast<char *>(bin), 3) : " short";
            r += ReadBinary(nullptr, bin, 1) ? " more" : " end";
            r += " " + Described(ReadLine(nullptr, buf, sizeof buf, 0));
            return r;
        },
        false, in[0]);
    close(in[0]);
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.Finish(), "[first line] [second] BIN end null");
}

// FileExists as an unprivileged user sees the access rights (root passes every test).
std::string FlagsAsNobody(const std::string &path)
{
    int r = -1, w = -1, p = -1;
    // Groups and group id go first, because after setuid the process lacks the right to change
    // them. The rights do not come back, so this must run in a child.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
        return "setuid failed";
    int result = FileExists(path.c_str(), &r, &w, &p);
    // The digits are result, readable, writable, private. A flag left untouched would print as -1
    // and break the match.
    return std::to_string(result) + std::to_string(r) + std::to_string(w) + std::to_string(p);
}

TEST(FileExists, FlagsFollowModes)
{
    TempDir dir;
    // Lets another user pass through the directory, so that the answers depend on each file's own
    // mode.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    // In these rows private is 1 when group and others have no rights: 0600 and 0000 give 1, while
    // 0640 gives 0. A missing file counts as private as well.
    const struct {
        const char *name;
        int mode;  // -1: not created
        const char *flags;  // result, readable, writable, private as another user
    } cases[] = {
        {"missing", -1, "0001"},
        {"private", 0600, "1001"},
        {"group-readable", 0640, "1000"},
        {"world-readable", 0644, "1100"},
        {"world-writable", 0666, "1110"},
        {"none", 0000, "1001"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file(c.name);
        if (c.mode >= 0) {
            testutil::WriteFile(path, "x", c.mode);
            // chmod ignores the umask, which at creation could cut 0666 down to 0644.
            ASSERT_EQ(chmod(path.c_str(), static_cast<mode_t>(c.mode)), 0);
        }
        int r = -1, w = -1, p = -1;
        EXPECT_EQ(FileExists(path.c_str(), &r, &w, &p), c.mode >= 0);
        // This flag follows from the mode and not from the caller, so it is checked for whoever
        // runs the test. Readable and writable vary with the user.
        EXPECT_EQ(p, c.flags[3] - '0');
        if (c.mode < 0) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(w, 0);
        }
        // Changing to another user takes root.
        if (geteuid() == 0) {
            Child child([&] { return FlagsAsNobody(path); }, false);
            EXPECT_EQ(child.Finish(), c.flags);
        }
    }
    if (geteuid() != 0)
        std::cout << "[ NOTE ] access flags as another user checked only when run as root\n";
    EXPECT_EQ(FileExists(dir.path().c_str(), nullptr, nullptr, nullptr), 1);
    int p = -1;
    // A null path gives the same answer as a missing file.
    EXPECT_EQ(FileExists(nullptr, nullptr, nullptr, &p), 0);
    EXPECT_EQ(p, 1);
}

// Removes the files a test made in /tmp.
struct Unlinker {
    // May list names that were never created; unlink just fails on those.
    std::vector<std::string> paths;
    ~Unlinker()
    {
        for (const auto &p : paths)
            unlink(p.c_str());
    }
};

// The tests predict exact names in /tmp, so a leftover or a parallel run with the same prefix
// would shift the counter they expect.
std::string UniquePrefix()
{
    std::random_device rd;
    return "orvalt-test-" + std::to_string(rd()) + std::to_string(rd());
}

// Only regular files open, and the open never waits: a FIFO without a
// writer is refused at once rather than holding the caller.
TEST(OpenRegularFileForReading, RegularFilesOnlyWithoutWaiting)
{
    TempDir dir;
    testutil::WriteFile(dir.file("file"), "data");
    ASSERT_EQ(symlink(dir.file("file").c_str(), dir.file("link").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    struct Case {
        std::string path;
        int error;  // 0: opens
    };
    // A link to a regular file is followed and opens. A FIFO and a device give EINVAL, but a
    // directory keeps its own error, EISDIR.
    const Case cases[] = {
        {dir.file("file"), 0},   {dir.file("link"), 0},     {dir.file("fifo"), EINVAL},
        {"/dev/null", EINVAL},   {dir.path(), EISDIR},      {dir.file("missing"), ENOENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // Cleared so that an error left by the previous case cannot pass for this one's.
        errno = 0;
        int fd = OpenRegularFileForReading(c.path.c_str());
        if (c.error) {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, c.error);
            continue;
        }
        ASSERT_GE(fd, 0);
        const int flags = fcntl(fd, F_GETFL);
        // Callers get an ordinary blocking descriptor, even though the open itself must not wait.
        EXPECT_EQ(flags & O_NONBLOCK, 0);
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        char buffer[8] = {};
        EXPECT_EQ(read(fd, buffer, sizeof buffer), 4);
        close(fd);
    }
    EXPECT_EQ(OpenRegularFileForReading(nullptr), -1);
}

TEST(GetTempFile, CreatesExclusivelyAndSkipsTakenNames)
{
    Unlinker cleanup;
    const std::string prefix = UniquePrefix();
    const std::string base = "/tmp/" + prefix + "-" + std::to_string(getpid());
    // Registered before anything is created, so an ASSERT that ends the test early still leaves
    // /tmp tidy.
    for (int i = 0; i < 5; ++i)
        cleanup.paths.push_back(base + std::to_string(i));

    char *first = GetTempFile(prefix.c_str());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(std::string(first), base + "0");
    // lstat does not follow links, so a link to a regular file would fail the next check.
    struct stat st;
    ASSERT_EQ(lstat(first, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_uid, geteuid());

    // A name taken by someone else, even as a dangling link, is passed over
    // and the link is not followed.
    TempDir dir;
    std::string target = dir.file("target");
    // With 0 held by the first call, 1 by a file and 2 by this link, the next free number is 3.
    ASSERT_EQ(symlink(target.c_str(), (base + "2").c_str()), 0);
    testutil::WriteFile(base + "1", "taken", 0644);

    char *next = GetTempFile(prefix.c_str());
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(std::string(next), base + "3");
    // Creating through the link would have made the target appear.
    EXPECT_EQ(access(target.c_str(), F_OK), -1);
    EXPECT_EQ(testutil::ReadFile(base + "1"), "taken");
    // The returned names are heap strings that the caller frees.
    free(first);
    free(next);
}

TEST(GetTempFile, DefaultPrefixAndFailure)
{
    Unlinker cleanup;
    char *name = GetTempFile(nullptr);
    ASSERT_NE(name, nullptr);
    cleanup.paths.push_back(name);
    // rfind with position 0 matches at the start or not at all, so this tests for a prefix.
    EXPECT_EQ(std::string(name).rfind("/tmp/xpl-" + std::to_string(getpid()), 0), 0u) << name;
    free(name);
    // An error other than a taken name ends the search.
    EXPECT_EQ(GetTempFile((UniquePrefix() + "/no-such-directory").c_str()), nullptr);
}

TEST(SysUtil, SymLinkPath)
{
    TempDir dir;
    std::string link = dir.file("link");
    ASSERT_EQ(symlink("/some/target", link.c_str()), 0);
    char *target = GetSymLinkPath(link.c_str());
    ASSERT_NE(target, nullptr);
    EXPECT_STREQ(target, "/some/target");
    free(target);

    std::string longest(4095, 'x');  // the longest target a link can hold
    ASSERT_EQ(symlink(longest.c_str(), dir.file("long").c_str()), 0);
    target = GetSymLinkPath(dir.file("long").c_str());
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(std::string(target), longest);
    free(target);

    testutil::WriteFile(dir.file("plain"), "x");
    EXPECT_EQ(GetSymLinkPath(dir.file("plain").c_str()), nullptr);
    EXPECT_EQ(GetSymLinkPath(dir.file("missing").c_str()), nullptr);
    EXPECT_EQ(GetSymLinkPath(nullptr), nullptr);

    // Links under /proc can report a size of 0, so the buffer cannot be sized from lstat alone.
    char *exe = GetSymLinkPath("/proc/self/exe");
    ASSERT_NE(exe, nullptr);
    EXPECT_EQ(exe[0], '/');
    free(exe);
}

TEST(SysUtil, UserAndComputerName)
{
    char host[256];
    // Goes in as the buffer's capacity and comes back as the name's length.
    size_t size = sizeof host;
    ASSERT_EQ(GetComputerNameA(host, &size), 1);
    EXPECT_EQ(size, strlen(host));  // terminator not counted
    EXPECT_GT(size, 0u);
    // One byte holds just the terminator, so a non-empty name cannot fit.
    size = 1;
    EXPECT_EQ(GetComputerNameA(host, &size), 0);

    // getlogin_r needs a login session, which a CI job may not have.
    char user[256];
    size = sizeof user;
    if (GetUserNameA(user, &size)) {
        EXPECT_EQ(size, strlen(user) + 1);  // terminator counted
        size = 1;
        EXPECT_EQ(GetUserNameA(user, &size), 0);
    }
    EXPECT_EQ(GetUserNameA(nullptr, &size), 0);
}

TEST(SysUtil, ArgvCopies)
{
    char a0[] = "prog", a1[] = "--opt", a2[] = "value with blanks";
    char *original[] = {a0, a1, a2, nullptr};
    // The pointer is both input and output: the call reads the original vector through it and then
    // replaces it with the copy.
    char **argv = original;
    ASSERT_EQ(GetUtf8Argv(3, &argv), 1);
    ASSERT_NE(argv, original);
    // Altering the source shows that the strings were copied too, not just the pointers: argv[1]
    // must still read "--opt".
    a1[0] = 'X';
    EXPECT_STREQ(argv[0], "prog");
    EXPECT_STREQ(argv[1], "--opt");
    EXPECT_STREQ(argv[2], "value with blanks");
    EXPECT_EQ(argv[3], nullptr);
    EXPECT_EQ(FreeUtf8Argv(3, &argv), 1);
    EXPECT_EQ(argv, nullptr);
    // The first call set the pointer to null, so a repeated free is refused with 0 instead of
    // freeing twice.
    EXPECT_EQ(FreeUtf8Argv(3, &argv), 0);
    EXPECT_EQ(FreeUtf8Argv(0, nullptr), 0);

    char **empty = nullptr;
    // Even with no arguments there is an array to free, holding just the closing null.
    ASSERT_EQ(GetUtf8Argv(0, &empty), 1);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty[0], nullptr);
    EXPECT_EQ(FreeUtf8Argv(0, &empty), 1);
    EXPECT_EQ(GetUtf8Argv(-1, &empty), 0);
}

TEST(SysUtil, EnvAndRelease)
{
    {
        testutil::ScopedEnv env("ORVALT_HELPER_TEST", "some value");
        char *v = GetEnv("ORVALT_HELPER_TEST");
        ASSERT_NE(v, nullptr);
        EXPECT_STREQ(v, "some value");
        // release takes the address of a void pointer and clears it, so v goes through a pointer
        // of that type; v itself keeps the stale address.
        void *p = v;
        EXPECT_EQ(release(&p), 0);
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(release(&p), 0);
    }
    // The scoped variable is gone once the inner block ends.
    EXPECT_EQ(GetEnv("ORVALT_HELPER_TEST"), nullptr);
    EXPECT_EQ(GetEnv(nullptr), nullptr);
    XplFreeBuffer(nullptr);
}

class OSInfo : public ::testing::Test {
protected:
    // The cache outlives the test, so without this reset later callers would still get the scratch
    // file's name.
    void TearDown() override { ResetOSInfoForTesting(nullptr); }
    // Null content leaves the file absent. The result is copied into a string because the next
    // reset may change the shared buffer.
    std::string NameFor(const char *content)
    {
        std::string path = dir_.file("os-release");
        unlink(path.c_str());
        if (content)
            testutil::WriteFile(path, content);
        // Must come after the file is written and before GetOSInfo, which otherwise answers from
        // its cache.
        ResetOSInfoForTesting(path.c_str());
        const char *name = nullptr, *version = nullptr;
        EXPECT_EQ(GetOSInfo(&name, &version), 1);
        struct utsname uts;
        uname(&uts);
        // The version output is the kernel's release; the file's VERSION ends up in the name.
        EXPECT_STREQ(version, uts.release);
        return name;
    }
    TempDir dir_;
};

TEST_F(OSInfo, NameFromOsRelease)
{
    const std::string long_value(200, 'v');
    const std::string too_long(4097, 'x');
    const std::string huge_line = "NAME=" + std::string(9000, 'y') + "\n";
    // The name is NAME and VERSION joined by a blank, with "Linux" standing in for a missing NAME;
    // with neither it is "Linux unrecognized". Keys match in either case, quotes and outer blanks
    // are dropped, and a later NAME replaces an earlier one.
    const struct {
        std::string content;
        const char *name;
    } cases[] = {
        {"NAME=\"Ubuntu\"\nVERSION=\"22.04\"\n", "Ubuntu 22.04"},
        {"VERSION=22.04\n", "Linux 22.04"},
        {"NAME=Debian GNU/Linux\n", "Debian GNU/Linux"},
        {"PRETTY_NAME=\"x\"\nID=debian\n", "Linux unrecognized"},
        {"# NAME=Commented\nname = \" Lower \"\nVersion=1\n", "Lower 1"},
        {"NAME=First\nNAME=Second\n", "Second"},
        {"NAME without equals\nNAME=Real", "Real"},                      // last line without a line end
        {"NAME=Kept\nNAME=" + too_long + "\n", "Kept"},                 // value over 4096 bytes skipped
        {"NAME=Kept\n" + huge_line + "VERSION=2\n", "Kept 2"},           // over-long line skipped whole
        {"NAME=" + long_value + "\n", nullptr},                        // cut to 127 bytes
    };
    for (const auto &c : cases) {
        // Cut to 60 characters so that a failure does not print thousands of filler bytes.
        SCOPED_TRACE(c.content.substr(0, 60));
        std::string name = NameFor(c.content.c_str());
        if (c.name)
            EXPECT_EQ(name, c.name);
        else
            EXPECT_EQ(name, long_value.substr(0, 127));
    }
    EXPECT_EQ(NameFor(nullptr), "Linux unrecognized");
}

TEST_F(OSInfo, FifoInTheFilesPlaceIsNotWaitedFor)
{
    std::string path = dir_.file("fifo-release");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // The child has its own copy of the cache, and a hang there ends in a signal that shows as
    // exited being false.
    auto r = testutil::RunInChild([&] {
        alarm(20);  // a reader that waits for a writer never returns
        ResetOSInfoForTesting(path.c_str());
        const char *name = nullptr;
        GetOSInfo(&name, nullptr);
        alarm(0);
        return std::string(name) == "Linux unrecognized" ? std::string() : std::string("name ") + name;
    });
    EXPECT_TRUE(r.exited) << "killed by signal " << r.status;
    EXPECT_EQ(r.status, 0) << r.report;
}

TEST_F(OSInfo, ComputedOnce)
{
    NameFor("NAME=Once\n");
    // Changed without a reset, so a second look at the file would give "Changed".
    testutil::WriteFile(dir_.file("os-release"), "NAME=Changed\n");
    const char *name = nullptr;
    const char *again = nullptr;
    GetOSInfo(&name, nullptr);
    GetOSInfo(&again, nullptr);
    EXPECT_STREQ(name, "Once");
    // Compares addresses, not text.
    EXPECT_EQ(name, again);  // the same process-wide buffer
}

TEST(SysUtil, ArchAndGuid)
{
    const char *arch = nullptr;
    EXPECT_EQ(GetArch(&arch), 1);
    EXPECT_STREQ(arch, "x86_64");

    char *a = GuidCreate();
    char *b = GuidCreate();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(strlen(a), 36u);
    // The 36 characters are hex groups of 8, 4, 4, 4 and 12 with hyphens between them, at 8, 13,
    // 18 and 23.
    for (int i = 0; i < 36; ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23)
            EXPECT_EQ(a[i], '-');
        else
            EXPECT_TRUE(isxdigit(static_cast<unsigned char>(a[i])));
    }
    EXPECT_STRNE(a, b);
    GuidFree(a);
    GuidFree(b);
    GuidFree(nullptr);
}

}  // namespace sysutil_test
