// The daemon's reply writers and inquiry reader on a real socket pair: the
// escaping and line limits of data, status, comment and error lines, the
// library's errors made printable, script-mode status handling, and an
// inquiry that is read whole and never traced.
#include "configenv.h"
#include "errors.h"
#include "handles.h"
#include "protocol.h"
#include "relay.h"
#include "scd.h"
#include "testutil.h"
#include "trace.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace scd_protocol_test {

ORVALT_ISOLATE_CONFIG("scd");

using testutil::Lines;

// The library started once for the program, tracing into a file of our own.
class LibraryEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        dir_ = std::make_unique<testutil::TempDir>();
        trace_prefix_ = dir_->file("trace");
        setenv("DADARATRACEFILE", trace_prefix_.c_str(), 1);
        char *failure = nullptr;
        ASSERT_EQ(DadAraInitialize(&dadara, 0, "scd", nullptr, &failure), 1) << (failure ? failure : "");
    }
    void TearDown() override
    {
        DadAraShutdown(dadara);
        dadara = nullptr;
        dir_.reset();
    }
    static std::string Trace() { return testutil::ReadFile(trace_prefix_ + std::to_string(getpid()) + ".log"); }

private:
    std::unique_ptr<testutil::TempDir> dir_;
    static inline std::string trace_prefix_;
};

[[maybe_unused]] ::testing::Environment *const library_environment =
    ::testing::AddGlobalTestEnvironment(new LibraryEnvironment);

// A connection whose peer is the test.
class Pair {
public:
    Pair()
    {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
        connection_.socket = fds_[0];
    }
    ~Pair()
    {
        for (int fd : fds_)
            if (fd >= 0)
                close(fd);
    }
    ScdConnection *connection() { return &connection_; }
    // Everything written so far.
    std::string Take()
    {
        std::string out;
        char buffer[65536];
        ssize_t n;
        while ((n = recv(fds_[1], buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            out.append(buffer, static_cast<size_t>(n));
        return out;
    }
    void Feed(const std::string &text) { ASSERT_EQ(write(fds_[1], text.data(), text.size()), static_cast<ssize_t>(text.size())); }

private:
    int fds_[2] = {-1, -1};
    ScdConnection connection_;
};

// The payload of "D " lines, escapes decoded.
std::string Payload(const std::string &replies)
{
    std::string out;
    for (const std::string &line : Lines(replies)) {
        EXPECT_EQ(line.compare(0, 2, "D "), 0) << line;
        for (size_t i = 2; i < line.size(); ++i) {
            if (line[i] == '%' && i + 2 < line.size()) {
                out.push_back(static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16)));
                i += 2;
            } else {
                out.push_back(line[i]);
            }
        }
    }
    return out;
}

// Standard error of the process while it lives.
class StderrCapture {
public:
    StderrCapture() : file_(dir_.file("err"))
    {
        fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    ~StderrCapture() { Restore(); }
    std::string Text()
    {
        Restore();
        return testutil::ReadFile(file_);
    }

private:
    void Restore()
    {
        if (saved_ >= 0) {
            fflush(stderr);
            dup2(saved_, STDERR_FILENO);
            close(saved_);
            saved_ = -1;
        }
    }
    testutil::TempDir dir_;
    std::string file_;
    int saved_ = -1;
};

// Script mode for the life of the object, with a fresh exit status.
struct ScriptMode {
    ScriptMode() { scriptMode = true, exitCode = 0; }
    ~ScriptMode() { scriptMode = false, exitCode = 0; }
};

TEST(ScdReplies, DataIsEscapedAndSplitIntoProtocolLines)
{
    Pair pair;
    const std::string special = "a\nb\rc%d";
    ASSERT_EQ(SendData(pair.connection(), reinterpret_cast<const unsigned char *>(special.data()), special.size(), 1),
              1);
    EXPECT_EQ(pair.Take(), "D a%0Ab%0Dc%25d\n");

    // Plain data: 3000 bytes in 4 lines; escapes: every line stays within
    // the protocol's 1000 bytes; both decode to what was sent.
    std::string plain(3000, 'x');
    std::string escapes(2500, '%');
    escapes += std::string(500, '\n');
    for (const std::string &data : {plain, escapes}) {
        ASSERT_EQ(SendData(pair.connection(), reinterpret_cast<const unsigned char *>(data.data()), data.size(), 0), 1);
        std::string replies = pair.Take();
        for (const std::string &line : Lines(replies)) {
            EXPECT_LE(line.size() + 1, 1000u);
        }
        if (data == plain) {
            EXPECT_EQ(Lines(replies).size(), 4u);
        }
        EXPECT_EQ(Payload(replies), data);
    }
}

TEST(ScdReplies, OverlongLinesAreCutNotDropped)
{
    Pair pair;
    const std::string label(1000, 'L');
    // A formatted reply with a long label is sent, cut to fit, and succeeds.
    ASSERT_EQ(SendF(pair.connection(), "S DISP-NAME %s\n", label.c_str()), 1);
    std::string line = pair.Take();
    EXPECT_LE(line.size(), SCD_MAX_REPLY_LINE);
    EXPECT_EQ(line.compare(0, 12, "S DISP-NAME "), 0);
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(Lines(line).size(), 1u);

    // Status text is escaped; a line feed in it cannot start a new line.
    ASSERT_EQ(SendStatus(pair.connection(), "DISP-NAME", "Build\nOK injected%"), 1);
    EXPECT_EQ(pair.Take(), "S DISP-NAME Build%0AOK injected%25\n");
    ASSERT_EQ(SendStatus(pair.connection(), "DISP-NAME", std::string(998, '%')), 1);
    line = pair.Take();
    EXPECT_LE(line.size(), SCD_MAX_REPLY_LINE);
    EXPECT_EQ(line.substr(line.size() - 4), "%25\n");  // no escape cut in half
}

TEST(ScdReplies, ErrorsCarryTheLibraryMessagesPrintably)
{
    Pair pair;
    {
        // What a use of the handle leaves is shown by the next error reply.
        HandleUse use;
        SetError(dadara, "test", 13, "REST call api/sign failed");
        SetError(dadara, "test", 12, "server said:\nERR 0 fake\x1b[2J");
    }
    ASSERT_EQ(SendErr(pair.connection(), 108, "Operation \x07 failed\n"), 1);
    EXPECT_EQ(pair.Take(),
              "# (12) server said: ERR 0 fake?[2J\n"
              "#   REST call api/sign failed\n"
              "ERR 108 Operation ? failed\n");
    // Shown once: the next error reply has none.
    ASSERT_EQ(SendErr(pair.connection(), 275, "Unknown command\n"), 1);
    EXPECT_EQ(pair.Take(), "ERR 275 Unknown command\n");

    // An error reply while the handle is held shows its errors and clears
    // them.
    {
        HandleUse use;
        SetError(dadara, "test", 34, "later");
        ASSERT_EQ(SendErr(pair.connection(), 131, "Try later\n"), 1);
        EXPECT_EQ(DadAraGetError(dadara), 0u);
    }
    EXPECT_EQ(pair.Take(), "# (34) later\nERR 131 Try later\n");
    ASSERT_EQ(SendErr(pair.connection(), 275, "Unknown command\n"), 1);
    EXPECT_EQ(pair.Take(), "ERR 275 Unknown command\n");

    ASSERT_EQ(SendComment(pair.connection(), "\n  first\n\n#second\n   third\x01"), 1);
    EXPECT_EQ(pair.Take(), "# first\n#second\n# third?\n");
}

TEST(ScdReplies, DataOnlyConsoleErrorsGoToStandardError)
{
    ScriptMode script;
    dataonly = 1;
    ScdConnection console;
    console.socket = SCD_CONSOLE;
    {
        HandleUse use;
        SetError(dadara, "test", 12, "first");
        SetError(dadara, "test", 32, "second");
    }
    StderrCapture err;
    EXPECT_EQ(SendErr(&console, 27, "No card available\n"), 1);
    EXPECT_EQ(SendNotBuilt(&console, "EXPORT"), 1);
    dataonly = 0;
    std::string text = err.Text();
    EXPECT_NE(text.find("OrvaltSCD: ERROR: No card available\nOrvaltSCD: ERROR:   second\nOrvaltSCD: ERROR:     first\n"),
              std::string::npos)
        << text;
    // Not provided yet is never a success, even where errors leave the status alone.
    EXPECT_NE(text.find("OrvaltSCD: ERROR: Not implemented: EXPORT"), std::string::npos) << text;
    EXPECT_EQ(exitCode, 1);
}

TEST(ScdReplies, ScriptModeStatusLinesSetTheExitStatus)
{
    ScriptMode script;
    Pair pair;
    {
        StderrCapture err;
        EXPECT_EQ(SendStatusF(pair.connection(), "ORVALTSCD-STATUS", "%d", 4), 1);
        EXPECT_EQ(exitCode, 4);
        EXPECT_EQ(err.Text(), "");
    }
    {
        StderrCapture err;
        EXPECT_EQ(SendStatusF(pair.connection(), "ORVALTSCD-STATUS", "%d %s", 3, "Try\nlater \x1b[1m50%"), 1);
        EXPECT_EQ(exitCode, 3);
        EXPECT_EQ(err.Text(), "OrvaltSCD: INFO: Try later ?[1m50%\n");
    }
    {
        StderrCapture err;
        HandleOrvaltSCDStatus("S ORVALTSCD-STATUS 4 Nothing exported\n", 38);
        EXPECT_EQ(exitCode, 4);
        HandleOrvaltSCDStatus("S ORVALTSCD-STATUS 0x7 odd\n", 27);
        EXPECT_EQ(exitCode, 7);
        HandleOrvaltSCDStatus("S ORVALTSCD-STATUS none\n", 24);  // no number: no status
        EXPECT_EQ(exitCode, 7);
        EXPECT_EQ(err.Text(), "OrvaltSCD: WARNING: Nothing exported\nOrvaltSCD: ERROR: odd\n");
    }
    // A later error reply wins.
    EXPECT_EQ(Send(pair.connection(), "OK\n", 3, 1), 1);
    EXPECT_EQ(SendErr(pair.connection(), 112, "No card\n"), 1);
    EXPECT_EQ(exitCode, -1);
    pair.Take();
}

// The status line of a failing command comes before its error line, and it
// is what the exit status tells; an error alone (or after a success status)
// fails the run.
TEST(ScdReplies, ScriptModeErrorsKeepTheFailureTheirReplyNamed)
{
    ScriptMode script;
    struct Case {
        std::vector<std::string> lines;
        int exit;
    };
    const Case cases[] = {
        {{"ERR 112 gone"}, -1},
        {{"S ORVALTSCD-STATUS 2", "ERR 112 gone"}, 2},
        {{"S ORVALTSCD-STATUS 5", "# (12) why", "ERR 17 no key", "S SERIALNO X", "OK"}, 5},
        {{"S ORVALTSCD-STATUS 0", "ERR 112 gone"}, -1},
        {{"S ORVALTSCD-STATUS 2", "OK", "ERR 5 later"}, -1},
        {{"S ORVALTSCD-STATUS 1", "ERR 112 gone", "ERR 280 again"}, -1},
        {{"ERR 1 first", "S ORVALTSCD-STATUS 4", "OK"}, 4},
        {{"S ORVALTSCD-STATUS 3 Waiting", "S ORVALTSCD-STATUS 0 Exported", "OK"}, 0},
        {{"S ORVALTSCD-STATUS 2", "ERRATA", "ERR 9 x"}, 2},
    };
    StderrCapture err;
    for (const Case &c : cases) {
        NoteScriptReply("OK", 2);  // a fresh reply
        exitCode = 0;
        std::string shown;
        for (const std::string &line : c.lines) {
            NoteScriptReply(line.c_str(), line.size());
            shown += line + " | ";
        }
        EXPECT_EQ(exitCode, c.exit) << shown;
    }
}

TEST(ScdInquiry, CollectsDataUntilEndAndNeverTracesIt)
{
    Pair pair;
    pair.Feed("D (11:private-key%0A\nd secret-part)\nEND\nNOP\n");
    SecretString data;
    ASSERT_EQ(InquireData(pair.connection(), "KEYDATA", data, 1024), INQUIRE_OK);
    EXPECT_EQ(std::string(data.view()), "(11:private-key\nsecret-part)");
    EXPECT_EQ(pair.Take(), "INQUIRE KEYDATA\n");
    // The inquiry's lines are consumed; the next line is a command again.
    size_t length = 0;
    char *line = GetLine(pair.connection(), &length);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "NOP");

    // Too much data: refused, but the inquiry is still read to its end.
    pair.Feed("D 0123456789\nD 0123456789\nCAN\nBYE\n");
    EXPECT_EQ(InquireData(pair.connection(), "KEYDATA", data, 12), INQUIRE_TOO_LARGE);
    EXPECT_TRUE(data.empty());
    line = GetLine(pair.connection(), &length);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "BYE");

    // CAN (any case) cancels: what arrived is dropped, not used.
    pair.Feed("D (3:abc)\ncan\nNOP\n");
    EXPECT_EQ(InquireData(pair.connection(), "KEYDATA", data, 1024), INQUIRE_CANCELLED);
    EXPECT_TRUE(data.empty());
    line = GetLine(pair.connection(), &length);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "NOP");

    // Empty lines and comments inside are skipped; "END" may carry words,
    // anything that begins with "CAN" cancels, and another command ends the
    // inquiry unheard (it is not run later either).
    struct Answer {
        std::string lines;
        int result;
        std::string data;
    };
    const Answer answers[] = {
        {"D a\n\n# c\r\n\r\nd b\nend now\n", INQUIRE_OK, "ab"},
        {"D a\nCANCEL\n", INQUIRE_CANCELLED, ""},
        {"D a\nNOP\n", INQUIRE_UNEXPECTED, ""},
        {"D a\nENDX\n", INQUIRE_UNEXPECTED, ""},
        {"D a\nCA\n", INQUIRE_UNEXPECTED, ""},
    };
    for (const Answer &a : answers) {
        pair.Feed(a.lines + "GETINFO version\n");
        EXPECT_EQ(InquireData(pair.connection(), "KEYDATA", data, 1024), a.result) << a.lines;
        EXPECT_EQ(std::string(data.view()), a.data) << a.lines;
        line = GetLine(pair.connection(), &length);
        ASSERT_NE(line, nullptr);
        EXPECT_STREQ(line, "GETINFO version") << a.lines;
    }
    pair.Take();

    // End of input in the middle of an inquiry.
    pair.Feed("D abc\n");
    shutdown(pair.connection()->socket, SHUT_RD);
    EXPECT_EQ(InquireData(pair.connection(), "KEYDATA", data, 1024), INQUIRE_FAILED);

    std::string trace = LibraryEnvironment::Trace();
    EXPECT_NE(trace.find("INQUIRE KEYDATA"), std::string::npos);
    EXPECT_EQ(trace.find("secret-part"), std::string::npos);
    EXPECT_EQ(trace.find("private-key"), std::string::npos);
}

TEST(ScdLines, LongLinesAndEndOfInput)
{
    Pair pair;
    // 4095 characters and a line feed fill the buffer exactly: one line.
    std::string longest(4095, 'a');
    pair.Feed(longest + "\nNOP\n" + std::string(4096, 'b'));
    size_t length = 0;
    char *line = GetLine(pair.connection(), &length);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(length, 4095u);
    line = GetLine(pair.connection(), &length);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "NOP");
    // 4096 bytes without a line feed: no line, the buffer is full.
    EXPECT_EQ(GetLine(pair.connection(), &length), nullptr);
    EXPECT_EQ(errno, ENOBUFS);

    ScdConnection closed;
    closed.socket = -1;
    EXPECT_EQ(GetLine(&closed, &length), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(Send(&closed, "OK\n", 3, 1), 0);
}

}  // namespace scd_protocol_test
