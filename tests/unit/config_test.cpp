// The configuration store against real files in temporary directories.
#include "config.h"

#include "child.h"
#include "configenv.h"
#include "handle.h"
#include "program.h"
#include "sysutil.h"
#include "testutil.h"
#include "trace.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using testutil::ReadFile;
using testutil::WriteFile;

const std::string kHeader(CONFIG_FILE_HEADER);

// Every instance this program opens through the environment overrides.
ORVALT_ISOLATE_CONFIG("test", "handle", "unprotected");

struct ErrorHolder {
    DadAraError *e = nullptr;
    ~ErrorHolder() { DadAraFreeError(e); }
    void reset()
    {
        DadAraFreeError(e);
        e = nullptr;
    }
    uint32_t code() const { return e ? e->code : 0; }
    std::string message() const { return e && e->message ? e->message : ""; }
    std::string context() const { return e && e->context ? e->context : ""; }
};

// An open handle, freed at the end of the scope.
struct Conf {
    ConfigHandle *h = nullptr;
    ErrorHolder err;
    int rc = 0;
    Conf(const char *instance, int machine, int create) { rc = DadAraConfLoadCreate(instance, machine, &h, create, &err.e); }
    ~Conf() { close(); }
    void close()
    {
        if (h) {
            DadAraConfFree(h, nullptr);
            h = nullptr;
        }
    }
    explicit operator bool() const { return rc == 1 && h; }
};

std::string Get(ConfigHandle *h, const char *name)
{
    char *v = nullptr;
    if (!DadAraConfGetValueString(h, name, &v))
        return "<absent>";
    std::string s = v;
    free(v);
    return s;
}

mode_t ModeOf(const std::string &path)
{
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

std::vector<std::string> DirEntries(const std::string &dir)
{
    std::vector<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Names of a handle by the two-call protocol.
std::vector<std::string> Names(ConfigHandle *h)
{
    size_t size = 0;
    int count = -1;
    if (!DadAraConfGetNames(h, nullptr, &size, &count, nullptr))
        return {"<failed>"};
    std::vector<char *> buf(size / sizeof(char *) + 1);
    if (!DadAraConfGetNames(h, buf.data(), &size, &count, nullptr))
        return {"<failed>"};
    return std::vector<std::string>(buf.begin(), buf.begin() + count);
}

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        user = config.UserFile("test");
        machine = config.MachineFile();
    }
    testutil::IsolatedConfig config{{"test", "other"}};
    std::string user, machine;
};

TEST_F(ConfigTest, CreatesUserAndMachineFilesWithHeaderAndExactModes)
{
    // The modes are set explicitly: a strict or a loose umask changes nothing,
    // and the umask is the same afterwards.
    mode_t old = umask(0077);
    {
        Conf m("test", 1, 1);
        ASSERT_TRUE(m) << m.err.message();
        EXPECT_EQ(ModeOf(machine), 0644u);
    }
    umask(0);
    {
        Conf u("test", 0, 1);
        ASSERT_TRUE(u) << u.err.message();
        EXPECT_EQ(ModeOf(user), 0600u);
        EXPECT_EQ(u.h->path, user);
        EXPECT_EQ(u.h->scope, 0u);
        EXPECT_EQ(u.h->read_only, 0u);
    }
    EXPECT_EQ(umask(old), 0u);
    EXPECT_EQ(ReadFile(user), kHeader);
    EXPECT_EQ(kHeader.size(), 40u);
    EXPECT_EQ(ReadFile(machine), kHeader);
    EXPECT_EQ(ConfigurationIsEmpty(user.c_str()), 1);
}

TEST_F(ConfigTest, MissingFileWithoutCreate)
{
    struct Case {
        int machine;
        std::string message;
    } cases[] = {
        {0, "User configuration file '" + user + "' does not exist"},
        {1, "Machine configuration file '" + machine + "' does not exist"},
    };
    for (const auto &c : cases) {
        ConfigHandle *h = reinterpret_cast<ConfigHandle *>(0x1);
        ErrorHolder err;
        EXPECT_EQ(DadAraConfLoad("test", c.machine, &h, &err.e), 0);
        EXPECT_EQ(h, reinterpret_cast<ConfigHandle *>(0x1));
        EXPECT_EQ(err.code(), 24u);
        EXPECT_EQ(err.message(), c.message);
        EXPECT_EQ(err.context(), "DadAraConfLoadCreate");
    }
    EXPECT_FALSE(std::filesystem::exists(user));
}

TEST_F(ConfigTest, ArgumentErrors)
{
    ConfigHandle *h = nullptr;
    struct Case {
        const char *name;
        ConfigHandle **out;
        uint32_t code;
        const char *message;
    } cases[] = {
        {nullptr, &h, 3, "name == NULL"},
        {"", &h, 4, "name length == 0"},
        {"test", nullptr, 3, "handle == NULL"},
    };
    for (const auto &c : cases) {
        ErrorHolder err;
        EXPECT_EQ(DadAraConfLoadCreate(c.name, 0, c.out, 1, &err.e), 0);
        EXPECT_EQ(err.code(), c.code);
        EXPECT_EQ(err.message(), c.message);
    }
    // Bad handles.
    ConfigHandle fake;  // magic 0
    ErrorHolder err;
    EXPECT_EQ(DadAraConfSave(&fake, &err.e), 0);
    EXPECT_EQ(err.code(), 9u);
    EXPECT_EQ(err.message(), "Invalid ConfigHandle");
    err.reset();
    EXPECT_EQ(DadAraConfFree(&fake, &err.e), 0);
    EXPECT_EQ(err.code(), 9u);
    EXPECT_EQ(DadAraConfSave(nullptr, nullptr), 0);
    EXPECT_EQ(DadAraConfDelete(&fake), 0);
    EXPECT_EQ(DadAraConfHasValue(&fake, "x"), 0);
    err.reset();
    EXPECT_EQ(DadAraConfSetValueString(&fake, "a", "b", &err.e), 0);
    EXPECT_EQ(err.code(), 9u);
    EXPECT_EQ(err.context(), "DadAraConfSetValueString");
}

TEST_F(ConfigTest, ReadingRules)
{
    std::string long_name_ok(1024, 'N'), long_name_bad(1025, 'M');
    std::string token(6000, 't');
    WriteFile(user, kHeader +
                        "  \"Proxy Url\"  =  \"http://proxy.example:8080\"  \n"
                        " #Not A Comment = kept\n"
                        "#Comment = dropped\n"
                        "no equals sign here\n"
                        "\n"
                        "Equation = a = b\n"
                        "Crlf = windows\r\n"
                        "Empty =\n"
                        "Only Quotes = \" \" \"\n"
                        "Dup = first\n"
                        "dup = second\n"
                        "Case = MiXeD VaLuE\n" + std::string("Zero\0Name = x\n", 14) +
                        long_name_ok + " = kept long name\n" + long_name_bad + " = dropped\n" +
                        "Access Token = " + token + "\n" + "Last = no line feed");
    Conf c("test", 0, 0);
    ASSERT_TRUE(c) << c.err.message();
    EXPECT_EQ(Get(c.h, "proxy url"), "http://proxy.example:8080");
    EXPECT_EQ(Get(c.h, "#not a comment"), "kept");
    EXPECT_EQ(Get(c.h, "#Comment"), "<absent>");
    EXPECT_EQ(Get(c.h, "Equation"), "a = b");
    EXPECT_EQ(Get(c.h, "CRLF"), "windows");
    EXPECT_EQ(Get(c.h, "Empty"), "");
    EXPECT_EQ(Get(c.h, "Only Quotes"), "");
    EXPECT_EQ(Get(c.h, "DUP"), "second");
    EXPECT_EQ(Get(c.h, "case"), "MiXeD VaLuE");
    EXPECT_EQ(Get(c.h, "Zero"), "<absent>");  // a zero byte in a name: skipped
    EXPECT_EQ(Get(c.h, long_name_ok.c_str()), "kept long name");
    EXPECT_EQ(Get(c.h, long_name_bad.c_str()), "<absent>");
    EXPECT_EQ(Get(c.h, "access token"), token);
    EXPECT_EQ(Get(c.h, "Last"), "no line feed");
    // Names read from a file are held upper-cased.
    std::vector<std::string> names = Names(c.h);
    EXPECT_NE(std::find(names.begin(), names.end(), "PROXY URL"), names.end());
}

TEST_F(ConfigTest, OverlongLinesAreSkippedWholeAndTracedByNameOnly)
{
    testutil::TempDir logs;
    std::string prefix = logs.file("t");
    testutil::ScopedEnv trace("DADARATRACEFILE", prefix.c_str());
    QTraceNameInit("test");
    // A value past the limit, whose tail would read as a line of its own if
    // the line were cut; and a name past the limit.
    std::string secret(CONFIG_MAX_VALUE + 10, 's');
    WriteFile(user, kHeader + "Huge Secret = " + secret + "Injected = yes\n" + std::string(1025, 'L') +
                        " = x\nAfter = fine\n");
    {
        Conf c("test", 0, 0);
        ASSERT_TRUE(c) << c.err.message();
        EXPECT_EQ(Get(c.h, "Huge Secret"), "<absent>");
        EXPECT_EQ(Get(c.h, "Injected"), "<absent>");
        EXPECT_EQ(Get(c.h, "After"), "fine");
        EXPECT_EQ(Names(c.h), std::vector<std::string>{"AFTER"});
    }
    QTraceShutdown();
    std::string log = ReadFile(prefix + std::to_string(getpid()) + ".log");
    EXPECT_NE(log.find("LoadConfiguration: Reading " + user + " for configuration\r\n"), std::string::npos);
    EXPECT_NE(log.find("LoadConfiguration: Ignoring line with value > 1048576 characters [Huge Secret]\r\n"),
              std::string::npos);
    EXPECT_NE(log.find("LoadConfiguration: Ignoring line with name > 1024 characters [" + std::string(1024, 'L') +
                       "]\r\n"),
              std::string::npos);
    EXPECT_EQ(log.find("sss"), std::string::npos);
}

TEST_F(ConfigTest, SaveWritesNaturalCaseEntriesAndReadsBack)
{
    {
        Conf c("test", 0, 1);
        ASSERT_TRUE(c);
        ErrorHolder err;
        ASSERT_EQ(DadAraConfSetValueString(c.h, "AUTH server URL", "https://auth.example/vavared/", &err.e), 1);
        ASSERT_EQ(DadAraConfSave(c.h, &err.e), 1) << err.message();
    }
    EXPECT_EQ(ReadFile(user), kHeader + "Auth Server Url = https://auth.example/vavared/\n\n");
    EXPECT_EQ(ModeOf(user), 0600u);
    Conf c("test", 0, 0);
    ASSERT_TRUE(c);
    EXPECT_EQ(Get(c.h, "Auth Server Url"), "https://auth.example/vavared/");
    EXPECT_EQ(ConfigurationIsEmpty(user.c_str()), 0);
}

TEST_F(ConfigTest, DeleteValueTakesEffectAtOnceAndIsGoneAfterSave)
{
    WriteFile(user, kHeader + "Grantee = alice\n\nProxy Mode = url\n\n");
    Conf c("test", 0, 0);
    ASSERT_TRUE(c);
    EXPECT_EQ(DadAraConfDeleteValue(c.h, "grantee"), 1);
    EXPECT_EQ(DadAraConfHasValue(c.h, "Grantee"), 0);
    EXPECT_EQ(DadAraConfDeleteValue(c.h, "Grantee"), 0);  // already marked
    EXPECT_EQ(DadAraConfDeleteValue(c.h, "Missing"), 0);
    EXPECT_EQ(Get(c.h, "Grantee"), "<absent>");
    // Marked, not yet saved: still listed.
    EXPECT_EQ(Names(c.h).size(), 2u);
    ASSERT_EQ(DadAraConfSave(c.h, nullptr), 1);
    EXPECT_EQ(ReadFile(user), kHeader + "Proxy Mode = url\n\n");
    EXPECT_EQ(Names(c.h), std::vector<std::string>{"PROXY MODE"});
    // Set after a delete revives the value.
    EXPECT_EQ(DadAraConfDeleteValue(c.h, "Proxy Mode"), 1);
    ASSERT_EQ(DadAraConfSetValueString(c.h, "Proxy Mode", "disabled", nullptr), 1);
    EXPECT_EQ(DadAraConfHasValue(c.h, "PROXY MODE"), 1);
    ASSERT_EQ(DadAraConfSave(c.h, nullptr), 1);
    EXPECT_EQ(ReadFile(user), kHeader + "Proxy Mode = disabled\n\n");
}

TEST_F(ConfigTest, DuplicateNamesKeepTheirEffectiveValueAcrossSaves)
{
    WriteFile(user, kHeader + "Hsm Server Url = https://old\nOther = 1\nHSM SERVER URL = https://new\n");
    {
        Conf c("test", 0, 0);
        ASSERT_TRUE(c);
        EXPECT_EQ(Get(c.h, "Hsm Server Url"), "https://new");
        ASSERT_EQ(DadAraConfSave(c.h, nullptr), 1);
    }
    std::string saved = ReadFile(user);
    size_t old_at = saved.find("Hsm Server Url = https://old\n\n");
    size_t new_at = saved.find("Hsm Server Url = https://new\n\n");
    ASSERT_NE(old_at, std::string::npos) << saved;
    ASSERT_NE(new_at, std::string::npos) << saved;
    EXPECT_LT(old_at, new_at);
    for (int round = 0; round < 2; ++round) {
        Conf c("test", 0, 0);
        ASSERT_TRUE(c);
        EXPECT_EQ(Get(c.h, "Hsm Server Url"), "https://new");
        ASSERT_EQ(DadAraConfSave(c.h, nullptr), 1);
    }
    EXPECT_EQ(ReadFile(user), saved);  // saving is stable
    // Setting changes the effective entry; deleting removes every entry.
    {
        Conf c("test", 0, 0);
        ASSERT_TRUE(c);
        ASSERT_EQ(DadAraConfSetValueString(c.h, "hsm server url", "https://newer", nullptr), 1);
        ASSERT_EQ(DadAraConfSave(c.h, nullptr), 1);
    }
    {
        Conf c("test", 0, 0);
        ASSERT_TRUE(c);
        EXPECT_EQ(Get(c.h, "Hsm Server Url"), "https://newer");
        ASSERT_EQ(DadAraConfDeleteValue(c.h, "Hsm Server Url"), 1);
        ASSERT_EQ(DadAraConfSave(c.h, nullptr), 1);
    }
    EXPECT_EQ(ReadFile(user), kHeader + "Other = 1\n\n");
}

TEST_F(ConfigTest, SettersRefuseWhatCouldNotBeReadBack)
{
    Conf c("test", 0, 1);
    ASSERT_TRUE(c);
    struct Case {
        std::string name, value;
    } refused[] = {
        {"A=B", "v"},
        {"Line\nFeed", "v"},
        {"Carriage\rReturn", "v"},
        {"#Hash", "v"},
        {" Leading", "v"},
        {"Trailing\t", "v"},
        {"\"Quoted\"", "v"},
        {std::string(1025, 'n'), "v"},
        {"Name", "two\nlines"},
        {"Name", "cr\r"},
        {"Name", "x\nInjected = yes"},
        {"Name", " leading"},
        {"Name", "trailing "},
        {"Name", "\"quoted\""},
        {"Name", std::string(CONFIG_MAX_VALUE + 1, 'v')},
    };
    for (const auto &r : refused) {
        ErrorHolder err;
        EXPECT_EQ(DadAraConfSetValueString(c.h, r.name.c_str(), r.value.c_str(), &err.e), 0) << r.name;
        EXPECT_EQ(err.code(), 5u) << r.name;
        EXPECT_EQ(err.context(), "DadAraConfSetValueString");
        err.reset();
        EXPECT_EQ(DadAraConfSetValueData(c.h, r.name.c_str(), reinterpret_cast<const unsigned char *>(r.value.data()),
                                         r.value.size(), 1, &err.e),
                  0);
        EXPECT_EQ(err.code(), 5u) << r.name;
    }
    EXPECT_TRUE(Names(c.h).empty());
    ErrorHolder err;
    EXPECT_EQ(DadAraConfSetValueString(c.h, nullptr, "v", &err.e), 0);
    EXPECT_EQ(err.code(), 3u);
    err.reset();
    EXPECT_EQ(DadAraConfSetValueString(c.h, "n", nullptr, &err.e), 0);
    EXPECT_EQ(err.code(), 3u);
    // Inside, such characters are fine.
    EXPECT_EQ(DadAraConfSetValueString(c.h, "Inner # \"quote\" name", "a \"b\" = c", nullptr), 1);
    EXPECT_EQ(DadAraConfSetValueString(c.h, std::string(1024, 'n').c_str(), "", nullptr), 1);
}

// Whatever the setters accept comes back unchanged after a save and a load
// (names compared without regard to case, as the store compares them).
TEST_F(ConfigTest, RoundTripOfEverythingTheSettersAccept)
{
    std::map<std::string, std::string> expected;  // upper-cased name -> value
    auto upper = [](std::string s) {
        for (char &ch : s)
            if (ch >= 'a' && ch <= 'z')
                ch = static_cast<char>(ch - 'a' + 'A');
        return s;
    };
    auto accepted = [](const std::string &name, const std::string &value) {
        auto trimmed = [](char ch) { return strchr(" \t\n\v\f\r\"", ch) != nullptr && ch != '\0'; };
        if (name.find_first_of("=\r\n") != std::string::npos || (!name.empty() && name[0] == '#') ||
            name.size() > CONFIG_MAX_NAME || (!name.empty() && (trimmed(name.front()) || trimmed(name.back()))))
            return false;
        if (value.find_first_of("\r\n") != std::string::npos || value.size() > CONFIG_MAX_VALUE ||
            (!value.empty() && (trimmed(value.front()) || trimmed(value.back()))))
            return false;
        return true;
    };
    std::vector<std::pair<std::string, std::string>> table = {
        {"Access Token", std::string(5000, 'A') + "." + std::string(3000, 'b')},
        {"Refresh Token", "rt-\x01\x7f\xff-\xc3\xa9"},
        {"", "empty name"},
        {"Empty Value", ""},
        {"mIxEd   case\tname", "v"},
        {"x#y", "#starts with hash"},
        {"Unicode \xc3\xa9t\xc3\xa9", "caf\xc3\xa9"},
        {"Equals In Value", "a=b==c"},
        {"Inner\vspace", "in\fner"},
        {"Nul Inside", std::string("a\0b", 3)},
    };
    // Mostly ordinary bytes, with every awkward one now and then.
    std::mt19937 rng(12345);
    const std::string plain = "abcXYZ019-_.:/\\\xc3\xa9\x01\x7f";
    const std::string awkward = std::string(" #=\"\t\r\n\v\f", 9) + '\0';
    auto random_text = [&](size_t max, unsigned awkward_one_in) {
        std::string s(rng() % (max + 1), ' ');
        for (char &ch : s)
            ch = rng() % awkward_one_in == 0 ? awkward[rng() % awkward.size()] : plain[rng() % plain.size()];
        return s;
    };
    for (int i = 0; i < 1000; ++i) {
        std::string name = random_text(12, 10);
        name.erase(std::remove(name.begin(), name.end(), '\0'), name.end());  // C strings
        table.emplace_back(name, rng() % 8 == 0 ? random_text(4000, 1000) : random_text(20, 10));
    }
    {
        Conf c("test", 0, 1);
        ASSERT_TRUE(c);
        for (const auto &[name, value] : table) {
            int rc = DadAraConfSetValueData(c.h, name.c_str(), reinterpret_cast<const unsigned char *>(value.data()),
                                            value.size(), 1, nullptr);
            ASSERT_EQ(rc, accepted(name, value) ? 1 : 0) << "name [" << name << "] value [" << value << "]";
            if (rc)
                expected[upper(name)] = value;
        }
        ASSERT_EQ(DadAraConfSave(c.h, nullptr), 1);
    }
    ASSERT_GT(expected.size(), 300u);
    Conf c("test", 0, 0);
    ASSERT_TRUE(c);
    EXPECT_EQ(Names(c.h).size(), expected.size());
    for (const auto &[name, value] : expected) {
        unsigned char *data = nullptr;
        uint64_t length = 0;
        ASSERT_EQ(DadAraConfGetValueData(c.h, name.c_str(), &data, &length, 1, nullptr), 1) << name;
        EXPECT_EQ(length, value.size() + 1);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(data), length - 1), value) << name;
        EXPECT_EQ(data[length - 1], 0);
        EXPECT_EQ(data[length], 0);  // the extra zero byte of the copy
        free(data);
    }
}

TEST_F(ConfigTest, SecondOpenerInTheSameProcessFailsAtOnceAlsoAfterSave)
{
    Conf first("test", 0, 1);
    ASSERT_TRUE(first);
    auto second_fails = [&] {
        ConfigHandle *h = nullptr;
        ErrorHolder err;
        EXPECT_EQ(DadAraConfLoad("test", 0, &h, &err.e), 0);
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(err.code(), 23u);
        EXPECT_EQ(err.message(), "Obtaining configuration lock failed with error 11");
    };
    second_fails();
    ASSERT_EQ(DadAraConfSetValueString(first.h, "Grantee", "bob", nullptr), 1);
    ASSERT_EQ(DadAraConfSave(first.h, nullptr), 1);
    second_fails();  // the save replaced the file; its lock came along
    int fds = testutil::CountOpenFds();
    first.close();
    EXPECT_EQ(testutil::CountOpenFds(), fds - 1);
    Conf again("test", 0, 0);
    ASSERT_TRUE(again) << again.err.message();
    EXPECT_EQ(Get(again.h, "Grantee"), "bob");
}

// util-linux flock(1) on the file, in another process.
int FlockTry(const std::string &path)
{
    return testutil::RunProgram({"flock", "-n", "-x", path, "true"}).status;
}

TEST_F(ConfigTest, LockContentionWithAnotherProcess)
{
    {
        Conf c("test", 0, 1);
        ASSERT_TRUE(c);
        EXPECT_EQ(FlockTry(user), 1);  // held by us
        ASSERT_EQ(DadAraConfSetValueString(c.h, "Grantee", "carol", nullptr), 1);
        ASSERT_EQ(DadAraConfSave(c.h, nullptr), 1);
        EXPECT_EQ(FlockTry(user), 1);  // still held after the file was replaced
    }
    ASSERT_EQ(FlockTry(user), 0);  // released

    // Another process holds the lock: flock(1) runs cat, which echoes a line
    // back once the lock is taken, and ends when its input closes.
    int to_child[2], from_child[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(from_child), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(to_child[0], STDIN_FILENO);
        dup2(from_child[1], STDOUT_FILENO);
        close(to_child[1]);
        close(from_child[0]);
        execlp("flock", "flock", "-x", user.c_str(), "cat", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    ASSERT_EQ(write(to_child[1], "x\n", 2), 2);
    char echo[2];
    ASSERT_EQ(read(from_child[0], echo, 2), 2);
    {
        ConfigHandle *h = nullptr;
        ErrorHolder err;
        EXPECT_EQ(DadAraConfLoad("test", 0, &h, &err.e), 0);
        EXPECT_EQ(err.code(), 23u);
        EXPECT_EQ(err.message(), "Obtaining configuration lock failed with error 11");
    }
    close(to_child[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    close(from_child[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    Conf c("test", 0, 0);
    EXPECT_TRUE(c) << c.err.message();
}

TEST_F(ConfigTest, FailedWriteReportsErrorAndKeepsThePreviousFile)
{
    WriteFile(user, kHeader + "Grantee = dave\n\n");
    std::string before = ReadFile(user);
    auto result = testutil::RunInChild([&] {
        testutil::Checks check;
        // Writes past 100 bytes fail with EFBIG instead of killing the child.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {100, 100};
        setrlimit(RLIMIT_FSIZE, &lim);
        ConfigHandle *h = nullptr;
        DadAraError *err = nullptr;
        check(DadAraConfLoad("test", 0, &h, &err) == 1, "load");
        check(DadAraConfSetValueString(h, "Access Token", std::string(500, 'z').c_str(), &err) == 1, "set");
        check(DadAraConfSave(h, &err) == 0, "save must fail");
        check(err && err->code == 27, "error 27");
        check(err && err->message && strstr(err->message, "write failed"), "message names the write");
        DadAraFreeError(err);
        DadAraConfFree(h, nullptr);
        return check.failures();
    });
    ASSERT_FALSE(result.setup_failed) << result.report;
    EXPECT_EQ(result.status, 0) << result.report << result.err;
    EXPECT_EQ(ReadFile(user), before);
    EXPECT_EQ(DirEntries(config.dir()), std::vector<std::string>{".orvalttestconfig"});  // no temporary file left
}

TEST_F(ConfigTest, SaveThroughASymbolicLinkKeepsTheLink)
{
    testutil::TempDir real;
    std::string target = real.file("actual.conf");
    WriteFile(target, kHeader + "Grantee = erin\n\n", 0600);
    ASSERT_EQ(symlink(target.c_str(), user.c_str()), 0);
    {
        Conf c("test", 0, 0);
        ASSERT_TRUE(c);
        ASSERT_EQ(DadAraConfSetValueString(c.h, "Grantee", "frank", nullptr), 1);
        ASSERT_EQ(DadAraConfSave(c.h, nullptr), 1);
    }
    EXPECT_TRUE(std::filesystem::is_symlink(user));
    EXPECT_EQ(ReadFile(target), kHeader + "Grantee = frank\n\n");
    EXPECT_EQ(ModeOf(target), 0600u);
}

TEST_F(ConfigTest, CredentialsStayOutOfMachineFilesOthersCanRead)
{
    {
        Conf m("test", 1, 1);  // created 0644
        ASSERT_TRUE(m);
        for (const char *name : {"Access Token", "REFRESH TOKEN", "api key"}) {
            ErrorHolder err;
            EXPECT_EQ(DadAraConfSetValueString(m.h, name, "secret", &err.e), 0) << name;
            EXPECT_EQ(err.code(), 27u);
            EXPECT_NE(err.message().find("chmod 0600 " + machine), std::string::npos) << err.message();
        }
        ASSERT_EQ(DadAraConfSetValueString(m.h, "Hsm Server Url", "https://hsm", nullptr), 1);
        ASSERT_EQ(DadAraConfSave(m.h, nullptr), 1);
    }
    EXPECT_EQ(ModeOf(machine), 0644u);
    // A credential already in a shared machine file is not written again.
    WriteFile(machine, kHeader + "Api Key = legacy\n\n", 0644);
    {
        Conf m("test", 1, 0);
        ASSERT_TRUE(m);
        ASSERT_EQ(DadAraConfSetValueString(m.h, "Grantee", "x", nullptr), 1);
        ErrorHolder err;
        EXPECT_EQ(DadAraConfSave(m.h, &err.e), 0);
        EXPECT_EQ(err.code(), 27u);
        ASSERT_EQ(DadAraConfDeleteValue(m.h, "API Key"), 1);
        EXPECT_EQ(DadAraConfSave(m.h, nullptr), 1);
    }
    EXPECT_EQ(ReadFile(machine), kHeader + "Grantee = x\n\n");
    // Private, it takes credentials and stays private.
    ASSERT_EQ(chmod(machine.c_str(), 0600), 0);
    {
        Conf m("test", 1, 0);
        ASSERT_TRUE(m);
        ASSERT_EQ(DadAraConfSetValueString(m.h, "Access Token", "secret", nullptr), 1);
        ASSERT_EQ(DadAraConfSave(m.h, nullptr), 1);
    }
    EXPECT_EQ(ModeOf(machine), 0600u);
}

TEST_F(ConfigTest, ValueDataKeepsLengthsAndZeroBytes)
{
    Conf c("test", 0, 1);
    ASSERT_TRUE(c);
    const unsigned char bytes[] = {'a', 0, 'b'};
    ASSERT_EQ(DadAraConfSetValueData(c.h, "Bin", bytes, 3, 1, nullptr), 1);
    unsigned char *out = nullptr;
    uint64_t length = 0;
    ASSERT_EQ(DadAraConfGetValueData(c.h, "bin", &out, &length, 0, nullptr), 1);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(memcmp(out, "a\0b\0\0", 5), 0);
    free(out);
    ASSERT_EQ(DadAraConfSetValueData(c.h, "Empty", nullptr, 0, 0, nullptr), 1);
    EXPECT_EQ(Get(c.h, "Empty"), "");
    EXPECT_EQ(DadAraConfGetValueData(c.h, "Absent", &out, &length, 0, nullptr), 0);
    ASSERT_EQ(DadAraConfSetValueString(c.h, "Text", "hello", nullptr), 1);
    ASSERT_EQ(DadAraConfGetValueData(c.h, "TEXT", &out, &length, 0, nullptr), 1);
    EXPECT_EQ(length, 6u);
    free(out);
}

TEST_F(ConfigTest, NameListByTheTwoCallProtocol)
{
    WriteFile(user, kHeader + "Proxy Mode = url\n\nGrantee = g\n\n");
    Conf c("test", 0, 0);
    ASSERT_TRUE(c);
    size_t size = 0;
    ASSERT_EQ(DadAraConfGetNames(c.h, nullptr, &size, nullptr, nullptr), 1);
    EXPECT_EQ(size, 48u);  // two pointers, two 16-byte slots
    std::vector<char *> small(2);
    size_t small_size = 40;
    int count = 0;
    ErrorHolder err;
    EXPECT_EQ(DadAraConfGetNames(c.h, small.data(), &small_size, &count, &err.e), 0);
    EXPECT_EQ(err.code(), 11u);
    EXPECT_EQ(err.message(), "name_buffer not big enough to hold all data (need 48 minimum size)");
    EXPECT_EQ(small_size, 48u);
    err.reset();
    EXPECT_EQ(DadAraConfGetNames(c.h, small.data(), nullptr, &count, &err.e), 0);
    EXPECT_EQ(err.message(), "name_buffer_length == NULL");
    err.reset();
    std::vector<char *> buf(6);
    EXPECT_EQ(DadAraConfGetNames(c.h, buf.data(), &size, nullptr, &err.e), 0);
    EXPECT_EQ(err.message(), "number_of_names == NULL");
    ASSERT_EQ(DadAraConfGetAllNames(c.h, buf.data(), &size, &count, 0, nullptr), 1);
    ASSERT_EQ(count, 2);
    std::vector<std::string> names(buf.begin(), buf.begin() + 2);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"GRANTEE", "PROXY MODE"}));
    // The texts lie in the buffer behind the pointers.
    const char *base = reinterpret_cast<const char *>(buf.data());
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(buf[i] >= base + 16 && buf[i] < base + 48);
}

TEST_F(ConfigTest, DeleteOnFreeRemovesTheFile)
{
    Conf c("test", 0, 1);
    ASSERT_TRUE(c);
    EXPECT_EQ(DadAraConfDelete(c.h), 1);
    EXPECT_TRUE(std::filesystem::exists(user));
    ErrorHolder err;
    EXPECT_EQ(DadAraConfFree(c.h, &err.e), 1);
    c.h = nullptr;
    EXPECT_FALSE(std::filesystem::exists(user));

    Conf d("test", 0, 1);
    ASSERT_TRUE(d);
    ASSERT_EQ(unlink(user.c_str()), 0);
    DadAraConfDelete(d.h);
    EXPECT_EQ(DadAraConfFree(d.h, &err.e), 0);
    d.h = nullptr;
    EXPECT_EQ(err.code(), 8u);
    EXPECT_EQ(err.message(), "cannot unlink file error 2");
}

TEST_F(ConfigTest, PathsOfTheScopesAndTheirOverrides)
{
    std::string path;
    ASSERT_TRUE(ConfigFilePath("test", 0, path));
    EXPECT_EQ(path, user);
    testutil::ScopedEnv no_user("SCDUSERCONFIG", nullptr), no_machine("SCDMACHINECONFIG", nullptr);
    char *home = GetHomeDir(nullptr);
    ASSERT_NE(home, nullptr);
    {
        testutil::ScopedEnv inst("DADARAINSTANCE", nullptr);
        ASSERT_TRUE(ConfigFilePath("scd", 0, path));
        EXPECT_EQ(path, std::string(home) + "/.orvaltscdconfig");
        ASSERT_TRUE(ConfigFilePath("scd", 1, path));
        EXPECT_EQ(path, "/etc/orvalt/dadara.conf");
    }
    {
        testutil::ScopedEnv inst("DADARAINSTANCE", "blue");
        ASSERT_TRUE(ConfigFilePath("scd", 0, path));
        EXPECT_EQ(path, std::string(home) + "/.orvaltscd-blueconfig");
        ASSERT_TRUE(ConfigFilePath("pkcs11", 1, path));
        EXPECT_EQ(path, "/etc/orvalt/dadara-blue.conf");
    }
    free(home);
}

TEST_F(ConfigTest, EnumerateInstancesOfADirectory)
{
    testutil::TempDir dir;
    std::string values = kHeader + "A = b\n\n";
    WriteFile(dir.file(".orvaltpkcs11config"), values);
    WriteFile(dir.file(".orvaltscdconfig"), kHeader);  // header only: left out
    WriteFile(dir.file(".orvaltscd-blueconfig"), values);
    WriteFile(dir.file(".bashrc"), values);
    WriteFile(dir.file("dadara.conf"), values);
    WriteFile(dir.file("DADARA-test.conf"), values);
    WriteFile(dir.file("dadara-empty.conf"), kHeader);
    auto list = [&](int scope) {
        size_t size = 0;
        int count = 0;
        EXPECT_EQ(ConfigEnumerateInstancesIn(dir.path().c_str(), scope, nullptr, &size, &count, nullptr), 1);
        std::vector<char *> buf(size / 8 + 1);
        EXPECT_EQ(ConfigEnumerateInstancesIn(dir.path().c_str(), scope, buf.data(), &size, &count, nullptr), 1);
        std::vector<std::string> names(buf.begin(), buf.begin() + count);
        std::sort(names.begin(), names.end());
        return names;
    };
    EXPECT_EQ(list(0), (std::vector<std::string>{"pkcs11", "scd-blue"}));
    EXPECT_EQ(list(1), (std::vector<std::string>{"-test", "pkcs11"}));

    // "pkcs11" and "scd" need two pointers and two 8-byte slots.
    testutil::TempDir two;
    WriteFile(two.file(".orvaltpkcs11config"), values);
    WriteFile(two.file(".orvaltscdconfig"), values);
    size_t size = 0;
    ASSERT_EQ(ConfigEnumerateInstancesIn(two.path().c_str(), 0, nullptr, &size, nullptr, nullptr), 1);
    EXPECT_EQ(size, 32u);

    testutil::TempDir empty;
    ErrorHolder err;
    size = 99;
    EXPECT_EQ(ConfigEnumerateInstancesIn(empty.path().c_str(), 0, nullptr, &size, nullptr, &err.e), 1);
    EXPECT_EQ(size, 0u);
    char *one[1];
    int count = 0;
    EXPECT_EQ(ConfigEnumerateInstancesIn(empty.path().c_str(), 0, one, &size, &count, &err.e), 0);
    EXPECT_EQ(err.code(), 8u);
    EXPECT_EQ(err.message(), "No instances exist");
    err.reset();
    EXPECT_EQ(ConfigEnumerateInstancesIn(dir.file("missing").c_str(), 0, nullptr, &size, nullptr, &err.e), 0);
    EXPECT_EQ(err.message(), "Unable to open directory");
    err.reset();
    EXPECT_EQ(DadAraConfEnumerateInstances(0, nullptr, nullptr, nullptr, &err.e), 0);
    EXPECT_EQ(err.code(), 3u);
    EXPECT_EQ(err.message(), "name_buffer_length == NULL");
    EXPECT_EQ(err.context(), "DadAraConfEnumerateInstances");
}

// The home directory comes from the password database; these run in a child
// that sees a temporary directory in its place.
class HomeDirTest : public ::testing::Test {
protected:
    // False when the child could not be set up (the test is then skipped).
    bool Run(const std::function<std::string()> &body)
    {
        testutil::ChildOptions options;
        options.private_home = home.path();
        auto result = testutil::RunInChild(body, options);
        if (result.setup_failed) {
            skip_reason = "needs root and a private mount namespace: " + result.report;
            return false;
        }
        EXPECT_EQ(result.status, 0) << result.report << result.err;
        return true;
    }
    std::string skip_reason;
    testutil::TempDir home;
    testutil::ScopedEnv u1{"PKCS11USERCONFIG", nullptr}, u2{"SCDUSERCONFIG", nullptr}, i{"DADARAINSTANCE", nullptr};
};

TEST_F(HomeDirTest, EnumerateUserInstancesOfTheHomeDirectory)
{
    WriteFile(home.file(".orvaltpkcs11config"), kHeader + "A = b\n\n");
    WriteFile(home.file(".orvaltscdconfig"), kHeader);
    if (!Run([] {
        testutil::Checks check;
        size_t size = 0;
        int count = 0;
        check(DadAraConfEnumerateInstances(0, nullptr, &size, &count, nullptr) == 1, "size");
        std::vector<char *> buf(size / 8 + 1);
        check(DadAraConfEnumerateInstances(0, buf.data(), &size, &count, nullptr) == 1, "list");
        check(count == 1 && std::string(buf[0]) == "pkcs11", "only pkcs11 has values");
        return check.failures();
    }))
        GTEST_SKIP() << skip_reason;
}

TEST_F(HomeDirTest, LegacyFileOfPkcs11IsMovedIntoPlace)
{
    WriteFile(home.file(".libhsmconfig"), kHeader + "Auth Server Url = https://legacy\n\n");
    std::string path = home.file(".orvaltpkcs11config");
    if (!Run([] {
        testutil::Checks check;
        ConfigHandle *h = nullptr;
        DadAraError *err = nullptr;
        check(DadAraConfLoad("pkcs11", 0, &h, &err) == 1, std::string("load: ") + (err ? err->message : ""));
        char *v = nullptr;
        check(h && DadAraConfGetValueString(h, "Auth Server Url", &v) == 1 && std::string(v) == "https://legacy",
              "legacy value");
        free(v);
        DadAraConfFree(h, nullptr);
        DadAraFreeError(err);
        return check.failures();
    }))
        GTEST_SKIP() << skip_reason;
    EXPECT_FALSE(std::filesystem::exists(home.file(".libhsmconfig")));
    EXPECT_EQ(ReadFile(path), kHeader + "Auth Server Url = https://legacy\n\n");
}

TEST_F(HomeDirTest, DefaultUserFileNamesCarryInstanceAndSuffix)
{
    if (!Run([] {
        testutil::Checks check;
        setenv("DADARAINSTANCE", "green", 1);
        ConfigHandle *h = nullptr;
        check(DadAraConfLoadCreate("scd", 0, &h, 1, nullptr) == 1, "create");
        DadAraConfFree(h, nullptr);
        return check.failures();
    }))
        GTEST_SKIP() << skip_reason;
    EXPECT_EQ(ReadFile(home.file(".orvaltscd-greenconfig")), kHeader);
    EXPECT_EQ(ModeOf(home.file(".orvaltscd-greenconfig")), 0600u);
}

TEST(ConfigExit, UnprotectedUserFileEndsTheProcess)
{
    testutil::IsolatedConfig config({"unprotected"});
    std::string path = config.UserFile("unprotected");
    WriteFile(path, kHeader, 0644);
    auto result = testutil::RunInChild([] {
        ConfigHandle *h = nullptr;
        DadAraConfLoad("unprotected", 0, &h, nullptr);
        return std::string("the load returned");
    });
    ASSERT_FALSE(result.setup_failed) << result.report;
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.report, "");
    EXPECT_EQ(result.err, "ERROR: Configuration file '" + path + "' is not protected. Run 'chmod 0600 " + path +
                              "' and use the configuration utility to obtain a new token!\n");
    // 0600 loads.
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    Conf c("unprotected", 0, 0);
    EXPECT_TRUE(c);
}

// Permission paths as an unprivileged user (root may read and write anything).
class PermissionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!testutil::ThrowawayUser(uid, gid, why))
            GTEST_SKIP() << why;
        ASSERT_EQ(chown(config.dir().c_str(), uid, gid), 0);
    }
    testutil::ChildResult RunAsUser(const std::function<std::string()> &body)
    {
        testutil::ChildOptions options;
        options.switch_user = true;
        options.uid = uid;
        options.gid = gid;
        return testutil::RunInChild(body, options);
    }
    void Own(const std::string &path, uid_t owner, mode_t mode)
    {
        ASSERT_EQ(chown(path.c_str(), owner, owner == 0 ? 0 : gid), 0);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    }
    testutil::IsolatedConfig config{{"test"}};
    uid_t uid = 0;
    gid_t gid = 0;
};

// Loads as the user and checks the error (0 = success) and, when the load
// works, the result of a save.
std::string LoadAndSave(int machine, int create, uint32_t load_code, const std::string &load_message,
                        uint32_t save_code, const std::string &save_message)
{
    testutil::Checks check;
    ConfigHandle *h = nullptr;
    DadAraError *err = nullptr;
    int rc = DadAraConfLoadCreate("test", machine, &h, create, &err);
    std::string got = err && err->message ? err->message : "";
    check(rc == (load_code == 0), "load result");
    check((err ? err->code : 0) == load_code, "load code " + std::to_string(err ? err->code : 0) + " " + got);
    check(load_message.empty() || got == load_message, "load message: " + got);
    DadAraFreeError(err);
    err = nullptr;
    if (rc) {
        DadAraConfSetValueString(h, "Grantee", "u", nullptr);
        int saved = DadAraConfSave(h, &err);
        std::string save_got = err && err->message ? err->message : "";
        check(saved == (save_code == 0), "save result");
        check((err ? err->code : 0) == save_code, "save code " + std::to_string(err ? err->code : 0));
        check(save_message.empty() || save_got == save_message, "save message: " + save_got);
        DadAraFreeError(err);
        DadAraConfFree(h, nullptr);
    }
    return check.failures();
}

TEST_F(PermissionTest, UnreadableReadOnlyAndUncreatableFiles)
{
    std::string user = config.UserFile("test"), machine = config.MachineFile();
    std::string read_msg = "No permissions to read from user configuration file '" + user + "'";
    std::string write_msg = "No permissions to write/update user configuration file '" + user + "'";

    // Someone else's private file: 26.
    WriteFile(user, kHeader);
    Own(user, 0, 0600);
    auto r = RunAsUser([&] { return LoadAndSave(0, 1, 26, read_msg, 0, ""); });
    EXPECT_EQ(r.status, 0) << r.report << r.err;

    // Own read-only file: loads, the save is refused and the file stays.
    Own(user, uid, 0400);
    r = RunAsUser([&] { return LoadAndSave(0, 0, 0, "", 27, "Configuration file is read-only."); });
    EXPECT_EQ(r.status, 0) << r.report << r.err;
    EXPECT_EQ(ReadFile(user), kHeader);

    // Cannot be created in a directory the user may not write: 25.
    ASSERT_EQ(unlink(user.c_str()), 0);
    ASSERT_EQ(chmod(config.dir().c_str(), 0555), 0);
    r = RunAsUser([&] { return LoadAndSave(0, 1, 25, write_msg, 0, ""); });
    EXPECT_EQ(r.status, 0) << r.report << r.err;

    // The root-owned shared machine file reads but is read-only for users.
    WriteFile(machine, kHeader + "Hsm Server Url = https://hsm\n\n", 0644);
    Own(machine, 0, 0644);
    r = RunAsUser([&] { return LoadAndSave(1, 0, 0, "", 27, "Configuration file is read-only."); });
    EXPECT_EQ(r.status, 0) << r.report << r.err;
    ASSERT_EQ(chmod(config.dir().c_str(), 0755), 0);
}

TEST_F(PermissionTest, WritableFileInAnUnwritableDirectoryIsNotLost)
{
    std::string user = config.UserFile("test");
    WriteFile(user, kHeader + "Grantee = before\n\n");
    Own(user, uid, 0600);
    ASSERT_EQ(chmod(config.dir().c_str(), 0555), 0);
    auto r = RunAsUser([&] {
        testutil::Checks check;
        ConfigHandle *h = nullptr;
        DadAraError *err = nullptr;
        check(DadAraConfLoad("test", 0, &h, &err) == 1, "load");
        DadAraConfSetValueString(h, "Grantee", "after", nullptr);
        check(DadAraConfSave(h, &err) == 0 && err && err->code == 27, "save refused with 27");
        DadAraFreeError(err);
        DadAraConfFree(h, nullptr);
        return check.failures();
    });
    ASSERT_EQ(chmod(config.dir().c_str(), 0755), 0);
    EXPECT_EQ(r.status, 0) << r.report << r.err;
    EXPECT_EQ(ReadFile(user), kHeader + "Grantee = before\n\n");
}

TEST_F(PermissionTest, UnprotectedUserFileEndsTheProcessOfAUser)
{
    std::string user = config.UserFile("test");
    WriteFile(user, kHeader);
    Own(user, uid, 0640);
    auto r = RunAsUser([] {
        ConfigHandle *h = nullptr;
        DadAraConfLoad("test", 0, &h, nullptr);
        return std::string("the load returned");
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1) << r.report;
    EXPECT_NE(r.err.find("ERROR: Configuration file '" + user + "' is not protected."), std::string::npos) << r.err;
}

TEST(ConfigHooks, RedirectTakesTheCall)
{
    static int calls;
    calls = 0;
    DadAraConfHasValueRedirect = [](ConfigHandle *, const char *) {
        ++calls;
        return 7;
    };
    EXPECT_EQ(DadAraConfHasValue(nullptr, "x"), 7);
    DadAraConfHasValueRedirect = nullptr;
    EXPECT_EQ(DadAraConfHasValue(nullptr, "x"), 0);
    EXPECT_EQ(calls, 1);
}

TEST(ConfigStartUp, HandleStartCreatesTheUserFileAndSurvivesALockedOne)
{
    testutil::IsolatedConfig config({"handle"});
    std::string path = config.UserFile("handle");
    DadAraHandle *h = nullptr;
    char *failure = nullptr;
    ASSERT_EQ(DadAraInitialize(&h, 0, "handle", nullptr, &failure), 1);
    DadAraShutdown(h);
    EXPECT_EQ(ReadFile(path), kHeader);
    EXPECT_EQ(ModeOf(path), 0600u);

    Conf held("handle", 0, 0);
    ASSERT_TRUE(held);
    ASSERT_EQ(DadAraInitialize(&h, 0, "handle", nullptr, &failure), 1);
    DadAraShutdown(h);
}

TEST(ConfigStartUp, HandleStartEndsTheProcessForAnUnprotectedUserFile)
{
    testutil::IsolatedConfig config({"handle"});
    WriteFile(config.UserFile("handle"), kHeader, 0604);
    auto result = testutil::RunInChild([] {
        DadAraHandle *h = nullptr;
        char *failure = nullptr;
        DadAraInitialize(&h, 0, "handle", nullptr, &failure);
        return std::string("start-up returned");
    });
    EXPECT_EQ(result.status, 1) << result.report;
    EXPECT_NE(result.err.find("is not protected"), std::string::npos);
}

}  // namespace
