// The configuration store against real files in temporary directories.
#include "config.h"

#include "cli.h"

#include "atomicfile.h"
#include "child.h"
#include "configenv.h"
#include "handle.h"
#include "program.h"
#include "sim_client.h"
#include "sysutil.h"
#include "testutil.h"
#include "tls.h"
#include "trace.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace config_test {

using testutil::ReadFile;
using testutil::WriteFile;

// Expected file contents are built from the same text the store writes in front of its entries, so
// a test compares whole files and not just single lines.
const std::string kHeader(CONFIG_FILE_HEADER);

// Every instance this program opens through the environment overrides.
ORVALT_ISOLATE_CONFIG("test", "handle", "unprotected");

// Owns the error a store call may return and frees it at the end of the scope. The accessors work
// without an error too, giving 0 or an empty text, so successful and failed calls are checked the
// same way.
struct ErrorHolder {
    DadAraError *e = nullptr;
    ~ErrorHolder() { DadAraFreeError(e); }
    // Needed before the same holder is passed to another call: the call gets the address of e, and
    // an error still held there could be overwritten and lost.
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
    // Must stay null until the load succeeds; the destructor and the bool conversion both rely on
    // it.
    ConfigHandle *h = nullptr;
    ErrorHolder err;
    int rc = 0;
    // The result is kept and not asserted, because a constructor cannot end the test. Each test
    // checks the object itself and can print err.message(). A machine value of 0 picks the user
    // file and 1 the machine file.
    Conf(const char *instance, int machine, int create) { rc = DadAraConfLoadCreate(instance, machine, &h, create, &err.e); }
    ~Conf() { close(); }
    // Clears the pointer after freeing, so the destructor does nothing after an early close. A
    // test that frees the handle by itself must set h to null for the same reason.
    void close()
    {
        if (h) {
            DadAraConfFree(h, nullptr);
            h = nullptr;
        }
    }
    explicit operator bool() const { return rc == 1 && h; }
};

// The store hands out an allocated copy, which is freed here. The text "<absent>" stands for a
// missing value, which keeps it apart from an empty one; a value with a zero byte is cut there.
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
    // Zeroed first, so a file that does not exist gives mode 0. A check for 0600 therefore also
    // shows that the file is there.
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Names of a handle by the two-call protocol.
std::vector<std::string> Names(ConfigHandle *h)
{
    size_t size = 0;
    int count = -1;
    // Without a buffer the call only reports the bytes it needs, for the pointers and the texts
    // together.
    if (!DadAraConfGetNames(h, nullptr, &size, &count, nullptr))
        return {"<failed>"};
    // The size is in bytes and is turned into pointer elements. The one extra element covers a
    // remainder and keeps data() from being null for an empty list, which would ask for the size
    // again.
    std::vector<char *> buf(size / sizeof(char *) + 1);
    if (!DadAraConfGetNames(h, buf.data(), &size, &count, nullptr))
        return {"<failed>"};
    // The pointers lead into buf, so the names are copied into strings before it goes out of
    // scope.
    return std::vector<std::string>(buf.begin(), buf.begin() + count);
}

// Gives each test its own user and machine file in a temporary place. The paths are only looked up
// here and no file is made, so a test decides by itself what exists before the first load.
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
        // Under umask 0077 a file created with 0644 would end up as 0600, so the group and other
        // read bits must have been set afterwards.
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
    // umask returns the previous mask while setting the new one. This restores the old value and
    // also proves that creating the file left the mask at 0.
    EXPECT_EQ(umask(old), 0u);
    EXPECT_EQ(ReadFile(user), kHeader);
    EXPECT_EQ(kHeader.size(), 40u);
    EXPECT_EQ(ReadFile(machine), kHeader);
    // A file with the header and no entry counts as empty, which is also what keeps it out of the
    // instance lists further down.
    EXPECT_EQ(ConfigurationIsEmpty(user.c_str()), 1);
}

// Refuses fchmod(2) for the rest of the calling process, so that a file
// keeps the mode it was created with. False when the filter cannot be set.
bool RefuseFchmod()
{
#if defined(__x86_64__)
    // The filter first loads the architecture; a match jumps over the next instruction, anything
    // else is allowed. It then loads the system call number: for fchmod it falls through to the
    // EPERM result, for other calls it skips that one instruction and allows them. The jump counts
    // are relative, so an inserted instruction changes them.
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fchmod, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // The kernel takes a filter from an unprivileged process only once no-new-privileges is set,
    // so the order matters. Neither setting can be taken back, which is why callers run this in a
    // child.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
    return false;
#endif
}

// The writers' lock file is its owner's alone from the moment it is made,
// whatever the umask (set in a child, never in this process): after the
// first save, and as created by the first writer when its mode cannot be
// corrected afterwards (fchmod refused).
TEST_F(ConfigTest, TheLockFileIsTheOwnersAloneWhateverTheUmask)
{
    // The lock file is named after the configuration file, with a dot in front and ".lock" behind:
    // ".orvalttestconfig" gives "..orvalttestconfig.lock".
    const std::string lock = config.dir() + "/..orvalttestconfig.lock";
    for (bool as_created : {false, true}) {
        SCOPED_TRACE(as_created ? "as created, fchmod refused" : "first save");
#if !defined(__x86_64__)
        if (as_created)
            continue;  // the filter is written for x86-64 system calls
#endif
        // Both files go before each round, or the lock file made by the first round would be found
        // by the second with its mode already right.
        unlink(lock.c_str());
        unlink(user.c_str());
        // The user file is put there ready-made, so with fchmod refused the lock file is the one
        // whose creation mode is tested.
        if (as_created)
            WriteFile(user, kHeader, 0600);
        auto result = testutil::RunInChild([&] {
            umask(0);
            if (as_created && !RefuseFchmod())
                return std::string("cannot refuse fchmod here");
            Conf c("test", 0, 1);
            if (!c)
                return "load: " + c.err.message();
            // Only the first round saves. In the second, opening the handle alone has to make the
            // lock file, and its mode can come from nothing but the creation itself.
            if (!as_created && (DadAraConfSetValueString(c.h, "Grantee", "erin", nullptr) != 1 ||
                                DadAraConfSave(c.h, nullptr) != 1))
                return std::string("save");
            return std::string();
        });
        ASSERT_FALSE(result.setup_failed) << result.report;
        EXPECT_EQ(result.status, 0) << result.report << result.err;
        EXPECT_EQ(ModeOf(lock), 0600u);
        EXPECT_EQ(ModeOf(user), 0600u);
    }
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
        // A marker address that is never followed. It must still be there afterwards, which shows
        // that a failed load leaves the caller's pointer as it was.
        ConfigHandle *h = reinterpret_cast<ConfigHandle *>(0x1);
        ErrorHolder err;
        EXPECT_EQ(DadAraConfLoad("test", c.machine, &h, &err.e), 0);
        EXPECT_EQ(h, reinterpret_cast<ConfigHandle *>(0x1));
        EXPECT_EQ(err.code(), 24u);
        EXPECT_EQ(err.message(), c.message);
        // Loading without create is reported under the name of the general function, so callers
        // that compare the context see the same text for both entry points.
        EXPECT_EQ(err.context(), "DadAraConfLoadCreate");
    }
    EXPECT_FALSE(std::filesystem::exists(user));
}

// A path that names a directory or a FIFO: said as such, not as missing
// read permission; creating does not help.
TEST_F(ConfigTest, PathThatIsNoFileSaysWhatItIs)
{
    ASSERT_EQ(mkdir(user.c_str(), 0700), 0);
    // Opening a FIFO for reading normally waits for a writer, so a load that tried this before
    // looking at the file type could hang here.
    ASSERT_EQ(mkfifo(machine.c_str(), 0600), 0);
    struct Case {
        int machine;
        std::string message;
    } cases[] = {
        {0, "User configuration file '" + user + "' is a directory"},
        {1, "Machine configuration file '" + machine + "' is not a regular file"},
    };
    for (const auto &c : cases) {
        // With create set, the existing directory or FIFO must still win; the load may neither
        // replace it nor report that creating failed.
        for (int create : {0, 1}) {
            ConfigHandle *h = nullptr;
            ErrorHolder err;
            EXPECT_EQ(DadAraConfLoadCreate("test", c.machine, &h, create, &err.e), 0);
            EXPECT_EQ(h, nullptr);
            EXPECT_EQ(err.code(), 26u);
            EXPECT_EQ(err.message(), c.message);
        }
    }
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
    // Both pointers are null here: the failure has to come back as 0 without an attempt to store
    // an error.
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
    // One name exactly at the limit of 1024 and one a single byte above it, to pin down on which
    // side the limit itself falls.
    std::string long_name_ok(1024, 'N'), long_name_bad(1025, 'M');
    std::string token(6000, 't');
    // Each line stands for one rule. A '#' in the first column makes a comment, but behind a blank
    // it belongs to the name. The first '=' separates, so "a = b" stays whole as a value. Blanks
    // and quotes are trimmed from both ends together, so the value made of three quotes and blanks
    // becomes empty. The length 14 carries the zero byte inside the name into the file.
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
    // "Dup" and "dup" are the same name, and the later line decides.
    EXPECT_EQ(Get(c.h, "DUP"), "second");
    EXPECT_EQ(Get(c.h, "case"), "MiXeD VaLuE");
    EXPECT_EQ(Get(c.h, "Zero"), "<absent>");  // a zero byte in a name: skipped
    EXPECT_EQ(Get(c.h, long_name_ok.c_str()), "kept long name");
    EXPECT_EQ(Get(c.h, long_name_bad.c_str()), "<absent>");
    // 6000 characters in one line, well beyond a small line buffer, and the value must come back
    // complete.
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
    // The trace prefix is in the environment before the trace is started; the log file is this
    // prefix plus the process number and ".log".
    testutil::ScopedEnv trace("DADARATRACEFILE", prefix.c_str());
    QTraceNameInit("test");
    // A value past the limit, whose tail would read as a line of its own if
    // the line were cut; and a name past the limit.
    std::string secret(CONFIG_MAX_VALUE + 10, 's');
    // The value is ten characters over the limit even before "Injected = yes" is counted. The
    // reader must drop everything up to the line feed and go on with the next line.
    WriteFile(user, kHeader + "Huge Secret = " + secret + "Injected = yes\n" + std::string(1025, 'L') +
                        " = x\nAfter = fine\n");
    {
        Conf c("test", 0, 0);
        ASSERT_TRUE(c) << c.err.message();
        EXPECT_EQ(Get(c.h, "Huge Secret"), "<absent>");
        EXPECT_EQ(Get(c.h, "Injected"), "<absent>");
        EXPECT_EQ(Get(c.h, "After"), "fine");
        // Checks the whole list, so a leftover of either long line under some other name would be
        // seen too.
        EXPECT_EQ(Names(c.h), std::vector<std::string>{"AFTER"});
    }
    // The trace is shut down before its file is read, so the lines looked for below are complete.
    QTraceShutdown();
    std::string log = ReadFile(prefix + std::to_string(getpid()) + ".log");
    EXPECT_NE(log.find("LoadConfiguration: Reading " + user + " for configuration\r\n"), std::string::npos);
    EXPECT_NE(log.find("LoadConfiguration: Ignoring line with value > 1048576 characters [Huge Secret]\r\n"),
              std::string::npos);
    // The overlong name is itself cut to 1024 characters in the trace, although it has 1025 in the
    // file.
    EXPECT_NE(log.find("LoadConfiguration: Ignoring line with name > 1024 characters [" + std::string(1024, 'L') +
                       "]\r\n"),
              std::string::npos);
    // Three letters of the value are enough to show a leak, since it consists of nothing but 's'.
    EXPECT_EQ(log.find("sss"), std::string::npos);
}

TEST_F(ConfigTest, SaveWritesNaturalCaseEntriesAndReadsBack)
{
    {
        Conf c("test", 0, 1);
        ASSERT_TRUE(c);
        ErrorHolder err;
        // The name is given in odd case on purpose. The save writes each word with one capital,
        // "Auth Server Url", whatever case the caller used.
        ASSERT_EQ(DadAraConfSetValueString(c.h, "AUTH server URL", "https://auth.example/vavared/", &err.e), 1);
        ASSERT_EQ(DadAraConfSave(c.h, &err.e), 1) << err.message();
    }
    // An entry is written as name, " = ", value and an empty line. Tests compare whole files in
    // this form, so a change of the layout shows up in many of them.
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
    // Deleting only marks the entry. Lookups skip it from now on, but it stays in the handle until
    // the save leaves it out of the file.
    EXPECT_EQ(DadAraConfDeleteValue(c.h, "grantee"), 1);
    EXPECT_EQ(DadAraConfHasValue(c.h, "Grantee"), 0);
    // A marked entry no longer counts as found, so a second delete gives 0, just like a name that
    // was never there.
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
    // If setting changed the text but left the mark in place, the value would look right in the
    // handle and vanish with the next save.
    ASSERT_EQ(DadAraConfSetValueString(c.h, "Proxy Mode", "disabled", nullptr), 1);
    EXPECT_EQ(DadAraConfHasValue(c.h, "PROXY MODE"), 1);
    ASSERT_EQ(DadAraConfSave(c.h, nullptr), 1);
    EXPECT_EQ(ReadFile(user), kHeader + "Proxy Mode = disabled\n\n");
}

TEST_F(ConfigTest, DuplicateNamesKeepTheirEffectiveValueAcrossSaves)
{
    // Two lines carry the same name in different case. The second is the effective one, and both
    // have to survive a save.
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
    // Two more rounds of load and save, so that a slow drift, such as an order reversed each time,
    // cannot hide behind a single round.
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
    // Each of these would read back as something else. "A=B" would split at its first '=' into the
    // name "A" and the value "B = v", blanks and quotes at the ends would be trimmed, a leading
    // '#' would make a comment, and "x\nInjected = yes" would add a second entry.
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
        // The variant that takes a length must apply the same rules, or it would be a way around
        // those of the string variant.
        EXPECT_EQ(DadAraConfSetValueData(c.h, r.name.c_str(), reinterpret_cast<const unsigned char *>(r.value.data()),
                                         r.value.size(), 1, &err.e),
                  0);
        EXPECT_EQ(err.code(), 5u) << r.name;
    }
    // A refused call must not leave an entry behind, not even one with a name and no value.
    EXPECT_TRUE(Names(c.h).empty());
    ErrorHolder err;
    EXPECT_EQ(DadAraConfSetValueString(c.h, nullptr, "v", &err.e), 0);
    // A null argument has code 3, apart from code 5 for a text that is present but cannot be
    // stored.
    EXPECT_EQ(err.code(), 3u);
    err.reset();
    EXPECT_EQ(DadAraConfSetValueString(c.h, "n", nullptr, &err.e), 0);
    EXPECT_EQ(err.code(), 3u);
    // Inside, such characters are fine.
    EXPECT_EQ(DadAraConfSetValueString(c.h, "Inner # \"quote\" name", "a \"b\" = c", nullptr), 1);
    // The longest permitted name together with an empty value, both of which are valid.
    EXPECT_EQ(DadAraConfSetValueString(c.h, std::string(1024, 'n').c_str(), "", nullptr), 1);
}

// Whatever the setters accept comes back unchanged after a save and a load
// (names compared without regard to case, as the store compares them).
TEST_F(ConfigTest, RoundTripOfEverythingTheSettersAccept)
{
    // Mirrors the store: names that differ only in case share one key, and a later accepted value
    // replaces the earlier one.
    std::map<std::string, std::string> expected;  // upper-cased name -> value
    // Changes ASCII letters only and leaves the bytes of UTF-8 characters alone; a conversion that
    // depends on the locale might change them.
    auto upper = [](std::string s) {
        for (char &ch : s)
            if (ch >= 'a' && ch <= 'z')
                ch = static_cast<char>(ch - 'a' + 'A');
        return s;
    };
    // The rules of the setters, stated a second time and independently, so that both the accepted
    // and the refused random entries can be predicted. A change of the rules has to be made here
    // as well.
    auto accepted = [](const std::string &name, const std::string &value) {
        // strchr also finds the terminating zero, so '\0' is excluded explicitly. Without that, a
        // value ending in a zero byte would be expected to be refused.
        auto trimmed = [](char ch) { return strchr(" \t\n\v\f\r\"", ch) != nullptr && ch != '\0'; };
        if (name.find_first_of("=\r\n") != std::string::npos || (!name.empty() && name[0] == '#') ||
            name.size() > CONFIG_MAX_NAME || (!name.empty() && (trimmed(name.front()) || trimmed(name.back()))))
            return false;
        if (value.find_first_of("\r\n") != std::string::npos || value.size() > CONFIG_MAX_VALUE ||
            (!value.empty() && (trimmed(value.front()) || trimmed(value.back()))))
            return false;
        return true;
    };
    // Fixed entries for the cases random text would rarely hit: very long tokens, control bytes,
    // an empty name, an empty value, a '#' at the start of a value and a zero byte inside one.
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
    // Nine characters written out, then the zero byte added separately, which makes ten to choose
    // from.
    const std::string awkward = std::string(" #=\"\t\r\n\v\f", 9) + '\0';
    auto random_text = [&](size_t max, unsigned awkward_one_in) {
        // The length lies between 0 and max inclusive, so empty names and values occur as well.
        std::string s(rng() % (max + 1), ' ');
        for (char &ch : s)
            ch = rng() % awkward_one_in == 0 ? awkward[rng() % awkward.size()] : plain[rng() % plain.size()];
        return s;
    };
    for (int i = 0; i < 1000; ++i) {
        std::string name = random_text(12, 10);
        // Names are passed without a length and would end at a zero byte. With those removed, the
        // name in the table is the one the store sees.
        name.erase(std::remove(name.begin(), name.end(), '\0'), name.end());  // C strings
        // About one value in eight is long, up to 4000 bytes, with an awkward byte only once in
        // 1000. At one in 10, nearly every long value would contain a line end and be refused, and
        // the long ones would go untested.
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
    // Guards the test itself: if nearly everything were refused, the comparison below would pass
    // without having compared much.
    ASSERT_GT(expected.size(), 300u);
    Conf c("test", 0, 0);
    ASSERT_TRUE(c);
    // Equal counts show that the file brought back no additional entries, such as pieces of a
    // value read as a line.
    EXPECT_EQ(Names(c.h).size(), expected.size());
    for (const auto &[name, value] : expected) {
        unsigned char *data = nullptr;
        uint64_t length = 0;
        ASSERT_EQ(DadAraConfGetValueData(c.h, name.c_str(), &data, &length, 1, nullptr), 1) << name;
        // The reported length includes one zero byte behind the value, so an empty value has
        // length 1.
        EXPECT_EQ(length, value.size() + 1);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(data), length - 1), value) << name;
        EXPECT_EQ(data[length - 1], 0);
        EXPECT_EQ(data[length], 0);  // the extra zero byte of the copy
        free(data);
    }
}

TEST_F(ConfigTest, SecondOpenerInTheSameProcessFailsAtOnceAlsoAfterSave)
{
    WriteFile(user, kHeader);
    // Counted before the first handle exists, so the check after closing finds any descriptor of
    // the lock or the file that was left open, those of the failed second opens included.
    const int fds_before = testutil::CountOpenFds();
    Conf first("test", 0, 1);
    ASSERT_TRUE(first);
    auto second_fails = [&] {
        ConfigHandle *h = nullptr;
        ErrorHolder err;
        EXPECT_EQ(DadAraConfLoad("test", 0, &h, &err.e), 0);
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(err.code(), 23u);
        // Error 11 is EAGAIN, the answer of a lock that does not wait. The test expects the whole
        // sentence, because it tells the user what to do.
        EXPECT_EQ(err.message(), "Obtaining configuration lock failed with error 11: another clientconfig, or another "
                                 "program of this client, is saving '" + user + "'; try again when it is done");
    };
    second_fails();
    ASSERT_EQ(DadAraConfSetValueString(first.h, "Grantee", "bob", nullptr), 1);
    ASSERT_EQ(DadAraConfSave(first.h, nullptr), 1);
    second_fails();  // the save replaced the file; its lock came along
    first.close();
    EXPECT_EQ(testutil::CountOpenFds(), fds_before);
    Conf again("test", 0, 0);
    ASSERT_TRUE(again) << again.err.message();
    EXPECT_EQ(Get(again.h, "Grantee"), "bob");
}

// Processes that start together: each waits at the gate until the parent
// opens it.
class StartGate {
public:
    // If no pipe can be made, both ends are -1; reads then fail and the children start without
    // waiting for each other.
    StartGate()
    {
        if (pipe(fd_) != 0)
            fd_[0] = fd_[1] = -1;
    }
    ~StartGate()
    {
        for (int f : fd_)
            if (f >= 0)
                close(f);
    }
    // The read returns when the last write end is closed. A child has inherited one too and must
    // close it first, or it would wait for itself. Since children not yet at the gate still hold
    // theirs, the gate opens only when each of them has arrived.
    void Pass()  // in a child
    {
        close(fd_[1]);
        char c;
        // Nothing is ever written, so the read ends with end of file; only an interruption by a
        // signal is a reason to repeat it.
        while (read(fd_[0], &c, 1) < 0 && errno == EINTR) {
        }
    }
    // Must not come before the last fork, since a child forked later would find the gate open
    // already. The end is set to -1 so the destructor does not close that number again.
    void Open()  // in the parent, once every child is forked
    {
        close(fd_[1]);
        fd_[1] = -1;
    }

private:
    int fd_[2];
};

TEST_F(ConfigTest, StartUpsAtTheSameTimeAllGetTheirSettingsWhileOthersSave)
{
    WriteFile(machine,
              kHeader + "Auth Server Url = https://auth.example/\n\nHsm Server Url = https://hsm.example/\n\n"
                        "Network Timeout = 4321\n\n",
              0644);
    // The user file sets something the machine file does not have, so a start-up that lost either
    // of the two shows in its own check.
    WriteFile(user, kHeader + "Proxy Mode = disabled\n\n");
    StartGate gate;
    std::vector<std::unique_ptr<testutil::ChildRun>> children;
    for (int i = 0; i < 8; ++i) {
        children.push_back(std::make_unique<testutil::ChildRun>([&gate] {
            gate.Pass();
            testutil::Checks check;
            for (int round = 0; round < 50; ++round) {
                // Each round makes and shuts down a handle of its own, so the files are read anew
                // 50 times in each of the eight children.
                DadAraHandle *h = nullptr;
                char *failure = nullptr;
                if (!DadAraInitialize(&h, 0, "test", nullptr, &failure)) {
                    check(false, std::string("start-up failed: ") + (failure ? failure : ""));
                    DadAraFreeErrorText(failure);
                    // Goes on after a failed start, since there is no handle to check or to shut
                    // down.
                    continue;
                }
                const std::string where = "start-up " + std::to_string(round) + ": ";
                check(h->configured == 1, where + "not configured: " + testutil::ErrorText(h));
                // The URL types are counted from 1 and the array from 0, hence the -1.
                check(h->urls[DadAraUrlTypeHsm - 1] == "https://hsm.example/", where + "HSM URL");
                check(h->network_timeout == 4321, where + "network time-out");
                check(h->proxy_mode == DadAraWebProxyDisabled, where + "proxy mode of the user file");
                DadAraShutdown(h);
            }
            return check.failures();
        }));
    }
    // Two writers of each file save all the while: they wait for each other
    // and never for the readers.
    for (int scope : {0, 0, 1, 1}) {
        children.push_back(std::make_unique<testutil::ChildRun>([&gate, scope] {
            gate.Pass();
            testutil::Checks check;
            for (int round = 0; round < 25; ++round) {
                ConfigHandle *c = nullptr;
                DadAraError *e = nullptr;
                if (!DadAraConfLoad("test", scope, &c, &e)) {
                    check(false, std::string("writer's load failed: ") + (e && e->message ? e->message : ""));
                    DadAraFreeError(e);
                    continue;
                }
                // The handle is opened before the value is set and kept until after the save, so
                // no other writer can come in between and lose its change.
                check(DadAraConfSetValueString(c, "Counter", std::to_string(round).c_str(), nullptr) == 1, "set");
                check(DadAraConfSave(c, &e) == 1, "save");
                DadAraFreeError(e);
                DadAraConfFree(c, nullptr);
            }
            return check.failures();
        }));
    }
    gate.Open();
    for (auto &child : children) {
        testutil::ChildResult r = child->Wait();
        EXPECT_TRUE(r.exited && r.status == 0) << r.report << r.err;
    }
    Conf m("test", 1, 0);
    ASSERT_TRUE(m) << m.err.message();
    // Both writers of the machine file end with round 24. Whichever saves last, its final round is
    // the last word.
    EXPECT_EQ(Get(m.h, "Counter"), "24");
    // 50 saves by two writers must have carried over an entry that neither of them touches.
    EXPECT_EQ(Get(m.h, "Hsm Server Url"), "https://hsm.example/");
}

TEST_F(ConfigTest, AWriterWaitsBrieflyForTheWriterOfAnotherProcess)
{
    WriteFile(user, kHeader + "Grantee = first\n\n");
    // The markers lie outside the configuration directory, where they cannot be taken for files of
    // the store.
    testutil::TempDir markers;
    const std::string held = markers.file("held"), waiting = markers.file("waiting"), done = markers.file("done"),
                      released = markers.file("released");
    // Another process saves and keeps its handle: until we wait for it, and
    // then for a moment.
    testutil::ChildRun holder([&] {
        // The handle stays open after the save, and with it the lock, until this function returns.
        Conf c("test", 0, 0);
        if (!c)
            return "holder's load: " + c.err.message();
        DadAraConfSetValueString(c.h, "Grantee", "holder", nullptr);
        if (DadAraConfSave(c.h, nullptr) != 1)
            return std::string("holder's save");
        WriteFile(held, "");
        if (!testutil::WaitForFile(waiting))
            return std::string("never waited for");
        usleep(200 * 1000);
        // Written while the handle is still open. A writer that gets its lock afterwards must
        // therefore find this file; one that got in too early would not.
        WriteFile(released, "");
        return std::string();
    });
    ASSERT_TRUE(testutil::WaitForFile(held));
    // Announced just before the load, so the holder's 200 milliseconds run while the load below is
    // already waiting, or about to.
    WriteFile(waiting, "");
    {
        Conf c("test", 0, 0);
        ASSERT_TRUE(c) << c.err.message();
        EXPECT_TRUE(std::filesystem::exists(released));  // not before the other writer was done
        EXPECT_EQ(Get(c.h, "Grantee"), "holder");
    }
    testutil::ChildResult r = holder.Wait();
    EXPECT_EQ(r.status, 0) << r.report << r.err;

    // A writer that does not let go within the wait: 23, and nothing changes.
    testutil::ChildRun keeper([&] {
        Conf c("test", 0, 0);
        if (!c)
            return "keeper's load: " + c.err.message();
        WriteFile(held + "2", "");
        testutil::WaitForFile(done, 60000);
        return std::string();
    });
    ASSERT_TRUE(testutil::WaitForFile(held + "2"));
    {
        ConfigHandle *h = nullptr;
        ErrorHolder err;
        EXPECT_EQ(DadAraConfLoad("test", 0, &h, &err.e), 0);
        EXPECT_EQ(err.code(), 23u);
        EXPECT_EQ(err.message(), "Obtaining configuration lock failed with error 11: another clientconfig, or another "
                                 "program of this client, is saving '" + user + "'; try again when it is done");
        // Reading is never kept waiting.
        ConfigHandle *snapshot = nullptr;
        // A snapshot does not take part in the writers' lock. It reads the last completed save
        // while the keeper still has its handle open.
        ASSERT_EQ(ConfigLoadSnapshot("test", 0, &snapshot, 0, nullptr), 1);
        EXPECT_EQ(Get(snapshot, "Grantee"), "holder");
        DadAraConfFree(snapshot, nullptr);
    }
    // Lets the keeper go before it is waited for; in the other order the wait would last until the
    // keeper's own limit runs out.
    WriteFile(done, "");
    r = keeper.Wait();
    EXPECT_EQ(r.status, 0) << r.report << r.err;
}

TEST_F(ConfigTest, FailedWriteReportsErrorAndKeepsThePreviousFile)
{
    WriteFile(user, kHeader + "Grantee = dave\n\n");
    std::string before = ReadFile(user);
    // The size limit and the ignored signal stay with a process for good, so both are set in a
    // child and not in the test program.
    auto result = testutil::RunInChild([&] {
        testutil::Checks check;
        // Writes past 100 bytes fail with EFBIG instead of killing the child.
        signal(SIGXFSZ, SIG_IGN);
        // The header alone has 40 bytes and the token 500, so the write crosses the limit of 100
        // part of the way through.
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
    // The new content goes to a copy first, so a failed write spoils only the copy and the old
    // file is not touched.
    EXPECT_EQ(ReadFile(user), before);
    // No temporary file left: the file and the writers' lock file alone.
    EXPECT_EQ(testutil::DirectoryEntries(config.dir()), (std::vector<std::string>{"..orvalttestconfig.lock", ".orvalttestconfig"}));
}

TEST_F(ConfigTest, ASaveRemovesTheCopiesLeftByKilledSaves)
{
    WriteFile(user, kHeader + "Grantee = gail\n\n");
    // What a save killed between writing its copy and the rename leaves.
    const std::string stale = config.dir() + "/..orvalttestconfig.Qz9x1A";
    WriteFile(stale, kHeader + "Access Token = left-behind\n\n");
    // Names a save never makes stay.
    const std::vector<std::string> others = {"..orvalttestconfig.bak", "..orvalttestconfig.Qz9x1AB",
                                             "..orvalttestconfig.Qz-x1A", ".orvalttestconfig.Qz9x1A"};
    for (const std::string &name : others)
        WriteFile(config.dir() + "/" + name, "keep");
    {
        Conf c("test", 0, 0);
        ASSERT_TRUE(c);
        EXPECT_TRUE(std::filesystem::exists(stale));  // loading alone removes nothing
        ASSERT_EQ(DadAraConfSetValueString(c.h, "Grantee", "hank", nullptr), 1);
        ASSERT_EQ(DadAraConfSave(c.h, nullptr), 1);
    }
    // Cleaning up belongs to saving. It may happen there because the writer holds the lock, so no
    // other save can still be using a copy of that name.
    EXPECT_FALSE(std::filesystem::exists(stale));
    for (const std::string &name : others)
        EXPECT_EQ(ReadFile(config.dir() + "/" + name), "keep") << name;
    EXPECT_EQ(ReadFile(user), kHeader + "Grantee = hank\n\n");
}

// A program started with standard output (or all three) closed: once the
// descriptors are reserved, a save's file never takes their numbers, so a
// message written afterwards cannot land in the configuration.
TEST_F(ConfigTest, ReservedStandardDescriptorsKeepMessagesOutOfTheFile)
{
    // Once standard output alone, once all three. With all of them closed, the first file opened
    // would otherwise get number 0.
    for (const std::vector<int> &closed : std::vector<std::vector<int>>{{1}, {0, 1, 2}}) {
        WriteFile(user, kHeader);
        auto r = testutil::RunInChild([&] {
            for (int fd : closed)
                close(fd);
            // The system gives a new file the lowest free number. Filling the standard ones first
            // pushes the descriptors of the store above 2.
            if (ReserveStandardDescriptors() != 0)
                return std::string("not reserved");
            testutil::Checks check;
            Conf c("test", 0, 0);
            DadAraConfSetValueString(c.h, "Grantee", "ivy", nullptr);
            check(DadAraConfSave(c.h, nullptr) == 1, "save");
            check(c.h->lock.lock_fd > STDERR_FILENO && c.h->lock.file_fd > STDERR_FILENO,
                  "the handle holds descriptor " + std::to_string(std::min(c.h->lock.lock_fd, c.h->lock.file_fd)));
            // Read through the path for comparison: a reserved descriptor must be a character
            // device with the same device number as /dev/null.
            struct stat null {}, st {};
            stat("/dev/null", &null);
            for (int fd : closed)
                check(fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == null.st_rdev,
                      std::to_string(fd) + " is not /dev/null");
            // Plays the part of a message printed after the save. The -1 leaves out the
            // terminating zero, and the comparison in the parent shows whether the text reached
            // the configuration.
            static const char stray[] = "a message for standard output\n";
            (void)!write(STDOUT_FILENO, stray, sizeof stray - 1);
            return check.failures();
        });
        EXPECT_EQ(r.status, 0) << r.report;
        EXPECT_EQ(ReadFile(user), kHeader + "Grantee = ivy\n\n") << closed.size() << " closed";
    }
}

// The console's Ctrl+C and termination handlers end the process at once:
// with the store's cleanup registered, they remove the copy of a save in
// progress first; without it the console knows nothing of the store.
TEST(ConfigSignals, TheConsoleRemovesTheCopyOfASaveInProgress)
{
    testutil::TempDir dir;
    for (bool registered : {true, false}) {
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
            const std::string copy = dir.file(".conf.Ab12Cd");
            WriteFile(copy, kHeader + "Access Token = in-flight\n\n");
            // The signal ends the process, so each one is raised in a child and the parent looks
            // at how that child ended.
            auto r = testutil::RunInChild([&] {
                if (registered)
                    CLISetSignalCleanup(DadAraConfRemoveSavesInProgress);
                CLIInit("test");
                // Enters the copy in the list the cleanup walks through, as a save in progress
                // would; a negative result means that there is no room in it.
                if (ClaimFileInProgress(copy.c_str()) < 0)
                    return std::string("no slot");
                raise(sig);
                return std::string("the signal did not end the process");
            });
            // With the cleanup registered the copy must be gone. Without it the copy must still be
            // there, which shows that the console removes nothing on its own account.
            EXPECT_EQ(std::filesystem::exists(copy), !registered) << strsignal(sig);
            EXPECT_EQ(r.report, "") << strsignal(sig);
            // Ctrl+C leads to an ordinary exit with status 255. The other three must still look
            // like a death by that signal to the parent, so there the status is the signal number.
            if (sig == SIGINT)
                EXPECT_TRUE(r.exited && r.status == 255);
            else
                EXPECT_TRUE(!r.exited && r.status == sig) << strsignal(sig);
        }
    }
    // A save that ended (renamed, or failed and removed its copy) is forgotten.
    const std::string renamed = dir.file("kept");
    WriteFile(renamed, "x");
    // Claims a slot and gives it back at once. The removal that follows must find no trace of the
    // path, or it would delete a finished file.
    ReleaseFileInProgress(ClaimFileInProgress(renamed.c_str()));
    DadAraConfRemoveSavesInProgress();
    EXPECT_TRUE(std::filesystem::exists(renamed));
}

TEST_F(ConfigTest, SaveThroughASymbolicLinkKeepsTheLink)
{
    testutil::TempDir real;
    std::string target = real.file("actual.conf");
    WriteFile(target, kHeader + "Grantee = erin\n\n", 0600);
    // The target is in another directory, so the copy and the rename have to happen there. A
    // rename onto the link's own name would replace the link and leave the target with the old
    // content.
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
        // Three spellings in different case, because credentials are recognised by name without
        // regard to it.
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
        // Only "Grantee" was changed, yet the save is refused: it writes the complete file and
        // would therefore write the old credential again.
        EXPECT_EQ(DadAraConfSave(m.h, &err.e), 0);
        EXPECT_EQ(err.code(), 27u);
        ASSERT_EQ(DadAraConfDeleteValue(m.h, "API Key"), 1);
        // The same handle saves after the failure, so a refused save keeps the lock and the
        // changes. It works as soon as the credential is marked as deleted.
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
    // Three bytes of value plus one terminating zero are counted. A second zero follows uncounted,
    // which is why five bytes are compared.
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(memcmp(out, "a\0b\0\0", 5), 0);
    free(out);
    // A null pointer is accepted together with length 0 and stores an empty value, unlike a null
    // text in the string variant.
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
    // The slots are as wide as the longest name needs: "PROXY MODE" takes 11 bytes with its zero
    // and gets 16. Two pointers of 8 bytes and two slots of 16 give 48.
    EXPECT_EQ(size, 48u);  // two pointers, two 16-byte slots
    std::vector<char *> small(2);
    // Less than the 48 bytes needed. The call must refuse before it writes and put the required
    // size in place of the 40, so the caller can try again.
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
    // Six pointers of 8 bytes are exactly 48, the size reported above, so the smallest permitted
    // buffer is used.
    std::vector<char *> buf(6);
    EXPECT_EQ(DadAraConfGetNames(c.h, buf.data(), &size, nullptr, &err.e), 0);
    EXPECT_EQ(err.message(), "number_of_names == NULL");
    ASSERT_EQ(DadAraConfGetAllNames(c.h, buf.data(), &size, &count, 0, nullptr), 1);
    ASSERT_EQ(count, 2);
    std::vector<std::string> names(buf.begin(), buf.begin() + 2);
    // Sorted before comparing, so the test does not depend on the order in which the store lists
    // its names.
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
    // The request only sets a mark. The file stays until the handle is freed, so it cannot
    // disappear while the lock is held for it.
    EXPECT_TRUE(std::filesystem::exists(user));
    ErrorHolder err;
    EXPECT_EQ(DadAraConfFree(c.h, &err.e), 1);
    // The handle has been freed directly, so the pointer is cleared to keep the destructor of Conf
    // from freeing it again.
    c.h = nullptr;
    EXPECT_FALSE(std::filesystem::exists(user));

    Conf d("test", 0, 1);
    ASSERT_TRUE(d);
    // The file is taken away behind the back of the handle, so the unlink on freeing fails with
    // error 2, no such file. The free reports that, but the handle is gone all the same.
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
    // Without the overrides the paths are built from the home directory and /etc. The guards put
    // the old values back at the end of the test.
    testutil::ScopedEnv no_user("SCDUSERCONFIG", nullptr), no_machine("SCDMACHINECONFIG", nullptr);
    char *home = GetHomeDir(nullptr);
    ASSERT_NE(home, nullptr);
    {
        testutil::ScopedEnv inst("DADARAINSTANCE", nullptr);
        ASSERT_TRUE(ConfigFilePath("scd", 0, path));
        EXPECT_EQ(path, std::string(home) + "/.orvaltscdconfig");
        ASSERT_TRUE(ConfigFilePath("scd", 1, path));
        // The machine file is shared: "scd" does not occur in its name. Only the instance suffix
        // changes it, as with "dadara-blue.conf" below.
        EXPECT_EQ(path, "/etc/orvalt/dadara.conf");
    }
    {
        testutil::ScopedEnv inst("DADARAINSTANCE", "blue");
        ASSERT_TRUE(ConfigFilePath("scd", 0, path));
        // For the user file the instance goes between the program's name and "config", joined by a
        // '-': "scd" and "blue" give "scd-blue".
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
    // Written in capitals to show that the machine file names are matched without regard to case.
    WriteFile(dir.file("DADARA-test.conf"), values);
    WriteFile(dir.file("dadara-empty.conf"), kHeader);
    // Uses the same two calls as for names: first the size alone, then the list. The division by 8
    // turns bytes into pointers, and the one more keeps the buffer from being null.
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
    // What is left between "dadara" and ".conf" is the name, with its '-' kept: "DADARA-test.conf"
    // gives "-test". Where nothing is left, "pkcs11" stands in.
    EXPECT_EQ(list(1), (std::vector<std::string>{"-test", "pkcs11"}));

    // "pkcs11" and "scd" need two pointers and two 8-byte slots.
    testutil::TempDir two;
    WriteFile(two.file(".orvaltpkcs11config"), values);
    WriteFile(two.file(".orvaltscdconfig"), values);
    size_t size = 0;
    ASSERT_EQ(ConfigEnumerateInstancesIn(two.path().c_str(), 0, nullptr, &size, nullptr, nullptr), 1);
    // "pkcs11" and its zero byte fit into 8 bytes, so 2 * 8 for the pointers and 2 * 8 for the
    // slots make 32.
    EXPECT_EQ(size, 32u);

    testutil::TempDir empty;
    ErrorHolder err;
    // Starts at 99 so that the 0 expected below must have been written by the call.
    size = 99;
    EXPECT_EQ(ConfigEnumerateInstancesIn(empty.path().c_str(), 0, nullptr, &size, nullptr, &err.e), 1);
    EXPECT_EQ(size, 0u);
    char *one[1];
    int count = 0;
    // Asking for the size of an empty list succeeds with 0, but asking for the names themselves is
    // an error. Callers have to expect both answers for the same directory.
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
        // The directory is put in place of the home directory inside the child only, so neither
        // the real one nor the password database is touched.
        testutil::ChildOptions options;
        options.private_home = home.path();
        auto result = testutil::RunInChild(body, options);
        // Missing privileges are no failure of the code under test. Only this case returns false;
        // a body that fails is reported by the check below and still returns true.
        if (result.setup_failed) {
            skip_reason = "needs root and a private mount namespace: " + result.report;
            return false;
        }
        EXPECT_EQ(result.status, 0) << result.report << result.err;
        return true;
    }
    std::string skip_reason;
    testutil::TempDir home;
    // The overrides are unset for each of these tests, since they would lead the store away from
    // the home directory.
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
        // The "scd" file has a header and no values, so it is left out and the count must be 1.
        check(count == 1 && std::string(buf[0]) == "pkcs11", "only pkcs11 has values");
        return check.failures();
    }))
        GTEST_SKIP() << skip_reason;
}

TEST_F(HomeDirTest, LegacyFileOfPkcs11IsMovedIntoPlace)
{
    // The file lies under its old name and there is none under the new one, which is the situation
    // in which the load has to move it.
    WriteFile(home.file(".libhsmconfig"), kHeader + "Auth Server Url = https://legacy\n\n");
    std::string path = home.file(".orvaltpkcs11config");
    if (!Run([] {
        testutil::Checks check;
        ConfigHandle *h = nullptr;
        DadAraError *err = nullptr;
        check(DadAraConfLoad("pkcs11", 0, &h, &err) == 1, std::string("load: ") + (err ? err->message : ""));
        char *v = nullptr;
        // The tests are joined so that each relies on the one before: v is looked at only if there
        // is a handle and the value was found.
        check(h && DadAraConfGetValueString(h, "Auth Server Url", &v) == 1 && std::string(v) == "https://legacy",
              "legacy value");
        free(v);
        DadAraConfFree(h, nullptr);
        DadAraFreeError(err);
        return check.failures();
    }))
        GTEST_SKIP() << skip_reason;
    // The old name must be gone and the content unchanged under the new one. A copy left behind
    // would be a second, ageing set of settings.
    EXPECT_FALSE(std::filesystem::exists(home.file(".libhsmconfig")));
    EXPECT_EQ(ReadFile(path), kHeader + "Auth Server Url = https://legacy\n\n");
}

TEST_F(HomeDirTest, DefaultUserFileNamesCarryInstanceAndSuffix)
{
    if (!Run([] {
        testutil::Checks check;
        // Set in the child, whose environment ends with it, so nothing has to be put back for
        // later tests.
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
    // The load is expected to end the process, which would take the test program with it if it ran
    // here.
    auto result = testutil::RunInChild([] {
        ConfigHandle *h = nullptr;
        DadAraConfLoad("unprotected", 0, &h, nullptr);
        return std::string("the load returned");
    });
    ASSERT_FALSE(result.setup_failed) << result.report;
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 1);
    // The report would hold the text the function returns. It is empty because the process ended
    // inside the load.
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
        // Skipping here also keeps the test bodies from running, so they can rely on uid and gid
        // being those of a real unprivileged user.
        if (!testutil::ThrowawayUser(uid, gid, why))
            GTEST_SKIP() << why;
        // The directory goes to the user, who can then create the file, its lock file and the
        // copies of a save there. Tests about an unwritable directory take this away again.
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
    // Files of root get group 0, others the group of the user. An ASSERT in here leaves only this
    // helper, so a failure is recorded but the test goes on.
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
    // rc is 1 or 0 and is compared with whether success was expected, so an expected code of 0
    // means that the load must work.
    check(rc == (load_code == 0), "load result");
    check((err ? err->code : 0) == load_code, "load code " + std::to_string(err ? err->code : 0) + " " + got);
    // An empty expected text means that the message is not checked.
    check(load_message.empty() || got == load_message, "load message: " + got);
    DadAraFreeError(err);
    // Cleared after freeing, because the save below gets the same variable and may leave it alone
    // when it succeeds.
    err = nullptr;
    // After a failed load there is nothing to save. The save arguments are not looked at then,
    // which is why callers pass 0 and an empty text.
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
    // 0555 takes the write permission from the owner too, so neither the file nor a lock file can
    // be made here.
    ASSERT_EQ(chmod(config.dir().c_str(), 0555), 0);
    r = RunAsUser([&] { return LoadAndSave(0, 1, 25, write_msg, 0, ""); });
    EXPECT_EQ(r.status, 0) << r.report << r.err;

    // The root-owned shared machine file reads but is read-only for users.
    WriteFile(machine, kHeader + "Hsm Server Url = https://hsm\n\n", 0644);
    Own(machine, 0, 0644);
    // The load has to succeed although the user cannot write: reading is what most users need this
    // file for, and only the save is refused.
    r = RunAsUser([&] { return LoadAndSave(1, 0, 0, "", 27, "Configuration file is read-only."); });
    EXPECT_EQ(r.status, 0) << r.report << r.err;
    ASSERT_EQ(chmod(config.dir().c_str(), 0755), 0);
}

// A save sets a value in the file as the user and reports what it got.
std::string SaveAs(int machine, const char *value)
{
    // Stays null when the load fails, so the handle is freed only in the other branch. An empty
    // result means success, which lets callers join several results.
    ConfigHandle *h = nullptr;
    DadAraError *err = nullptr;
    std::string failure;
    if (DadAraConfLoad("test", machine, &h, &err) != 1) {
        failure = std::string("load: ") + (err && err->message ? err->message : "");
    } else {
        DadAraConfSetValueString(h, "Grantee", value, nullptr);
        if (DadAraConfSave(h, &err) != 1)
            failure = std::string("save: ") + (err && err->message ? err->message : "");
        DadAraConfFree(h, nullptr);
    }
    DadAraFreeError(err);
    return failure;
}

// A group-writable machine file in root's directory, and a user's own file in
// a directory the user may not write: saved in place, owner and mode kept.
TEST_F(PermissionTest, WritableFileInAnUnwritableDirectoryIsSavedInPlace)
{
    std::string user = config.UserFile("test"), machine = config.MachineFile();
    WriteFile(user, kHeader + "Grantee = before\n\n");
    Own(user, uid, 0600);
    WriteFile(machine, kHeader + "Hsm Server Url = https://hsm\n\n");
    // The user reaches this file through the group alone, with mode 0664, and does not own it.
    ASSERT_EQ(chown(machine.c_str(), 0, gid), 0);
    ASSERT_EQ(chmod(machine.c_str(), 0664), 0);
    // Without write permission on the directory no copy can be made and renamed, so writing into
    // the existing file is the only way left.
    ASSERT_EQ(chown(config.dir().c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(config.dir().c_str(), 0755), 0);

    auto r = RunAsUser([] { return SaveAs(0, "after") + SaveAs(1, "group member"); });
    EXPECT_EQ(r.status, 0) << r.report << r.err;
    EXPECT_EQ(ReadFile(user), kHeader + "Grantee = after\n\n");
    EXPECT_EQ(ReadFile(machine), kHeader + "Hsm Server Url = https://hsm\n\nGrantee = group member\n\n");
    struct stat st {};
    ASSERT_EQ(stat(machine.c_str(), &st), 0);
    // A file newly made by the user would belong to the user. Owner root, the group and 0664
    // unchanged show that the same file was written.
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, gid);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
    // No lock file appears either, because the user could not create one in this directory.
    // Writers here have to exclude each other without it.
    EXPECT_EQ(testutil::DirectoryEntries(config.dir()), (std::vector<std::string>{".orvalttestconfig", "dadara.conf"}));

    // A write that fails half way puts the old content back and says so.
    std::string before = ReadFile(machine);
    r = RunAsUser([] {
        signal(SIGXFSZ, SIG_IGN);
        // The old content is 40 + 30 + 24 = 94 bytes and fits under the limit of 100, so it can be
        // written back. The new one needs 282 and fails half way.
        struct rlimit lim = {100, 100};
        setrlimit(RLIMIT_FSIZE, &lim);
        std::string failure = SaveAs(1, std::string(200, 'g').c_str());
        // find must give 0, which means that the message starts with this text. The size of 200
        // characters makes the write fail, not the load.
        return failure.find("save: Failed to save configuration file") == 0 ? std::string() : "got: " + failure;
    });
    EXPECT_EQ(r.status, 0) << r.report << r.err;
    EXPECT_EQ(ReadFile(machine), before);
}

// Readers never see an in-place save half done.
TEST_F(PermissionTest, ReadersNeverSeeAnInPlaceSaveHalfDone)
{
    std::string machine = config.MachineFile();
    auto content = [](int round) {
        // Short and long versions in turn: a torn read mixes or cuts them.
        std::string text = kHeader + "Round = " + std::to_string(round) + "\n\n";
        // Odd rounds have 200 filler entries and even ones 3, so each save lengthens or shortens
        // the file considerably.
        for (int i = 0; i < (round % 2 ? 200 : 3); ++i)
            text += "Filler " + std::to_string(i) + " = " + std::to_string(round) + "\n\n";
        return text + "End = " + std::to_string(round) + "\n\n";
    };
    WriteFile(machine, content(0));
    ASSERT_EQ(chown(machine.c_str(), 0, gid), 0);
    ASSERT_EQ(chmod(machine.c_str(), 0664), 0);
    ASSERT_EQ(chown(config.dir().c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(config.dir().c_str(), 0755), 0);

    testutil::TempDir markers;
    const std::string done = markers.file("done");
    std::vector<std::unique_ptr<testutil::ChildRun>> readers;
    for (int i = 0; i < 3; ++i)
        readers.push_back(std::make_unique<testutil::ChildRun>([&] {
            testutil::Checks check;
            int reads = 0;
            // The second condition makes a reader look at the file at least once, even if the
            // writer was done before the reader got started.
            while (access(done.c_str(), F_OK) != 0 || reads == 0) {
                ConfigHandle *h = nullptr;
                DadAraError *err = nullptr;
                if (ConfigLoadSnapshot("test", 1, &h, 0, &err) != 1) {
                    check(false, std::string("snapshot failed: ") + (err && err->message ? err->message : ""));
                    DadAraFreeError(err);
                    break;
                }
                ++reads;
                std::string round = Get(h, "Round"), end = Get(h, "End");
                // Round and End are set to the same number in each save. If they differ, or one is
                // missing, the reader saw parts of two saves or a file that was cut short.
                check(round != "<absent>" && round == end, "torn read: round " + round + ", end " + end);
                DadAraConfFree(h, nullptr);
                if (!check.failures().empty())
                    break;
            }
            return check.failures();
        }));
    auto r = RunAsUser([&] {
        testutil::Checks check;
        for (int round = 1; round <= 200; ++round) {
            ConfigHandle *h = nullptr;
            if (DadAraConfLoad("test", 1, &h, nullptr) != 1) {
                check(false, "load");
                break;
            }
            const std::string value = std::to_string(round);
            for (int i = 0; i < 200; ++i) {
                const std::string name = "Filler " + std::to_string(i);
                // The upper entries are added in odd rounds and deleted in even ones; the lower
                // three are set each time. Deleting one that is not there does no harm.
                if (i < (round % 2 ? 200 : 3))
                    DadAraConfSetValueString(h, name.c_str(), value.c_str(), nullptr);
                else
                    DadAraConfDeleteValue(h, name.c_str());
            }
            DadAraConfSetValueString(h, "Round", value.c_str(), nullptr);
            DadAraConfSetValueString(h, "End", value.c_str(), nullptr);
            check(DadAraConfSave(h, nullptr) == 1, "save");
            DadAraConfFree(h, nullptr);
        }
        return check.failures();
    });
    // Written before any check and whatever the writer reported, because the readers run until
    // they see this file.
    WriteFile(done, "");
    EXPECT_EQ(r.status, 0) << r.report << r.err;
    for (auto &reader : readers) {
        auto result = reader->Wait();
        EXPECT_EQ(result.status, 0) << result.report << result.err;
    }
    Conf last("test", 1, 0);
    ASSERT_TRUE(last);
    // The last round must be in the file, so the writer's saves really arrived and the readers did
    // not just see the first content over and over.
    EXPECT_EQ(Get(last.h, "Round"), "200");
    EXPECT_EQ(Get(last.h, "End"), "200");
}

// A writer that can use the lock file and one that cannot (here root, for a
// lock file of a user who is not the file's owner) still exclude each other:
// each waits until the other has let go.
TEST_F(PermissionTest, WritersWithAndWithoutTheLockFileExcludeEachOther)
{
    std::string machine = config.MachineFile();
    WriteFile(machine, kHeader);
    // Owned by root but writable for both sides, so either can save. They differ only in whether
    // they can use the lock file.
    Own(machine, 0, 0666);
    ASSERT_EQ(chmod(config.dir().c_str(), 0755), 0);
    testutil::TempDir markers;
    ASSERT_EQ(chmod(markers.path().c_str(), 0777), 0);

    // One holds its handle until the other waits, then a moment longer.
    auto holder = [&](const std::string &tag) {
        return [&markers, tag]() {
            ConfigHandle *h = nullptr;
            if (DadAraConfLoad("test", 1, &h, nullptr) != 1)
                return tag + " could not load";
            WriteFile(markers.file(tag + "-held"), "", 0666);
            if (!testutil::WaitForFile(markers.file(tag + "-waiting")))
                return tag + " was never waited for";
            // The extra time gives the other side the chance to be wrong: if it did not wait, it
            // would finish its load within these 200 milliseconds, before the next marker is
            // written.
            usleep(200 * 1000);
            WriteFile(markers.file(tag + "-released"), "", 0666);
            DadAraConfFree(h, nullptr);
            return std::string();
        };
    };
    auto waiter = [&](const std::string &tag) {
        return [&markers, tag]() {
            WriteFile(markers.file(tag + "-waiting"), "", 0666);
            ConfigHandle *h = nullptr;
            if (DadAraConfLoad("test", 1, &h, nullptr) != 1)
                return "the load while " + tag + " held the file failed";
            // Checked directly after the load. The holder writes this marker before it frees its
            // handle, so a load that waited properly must find it.
            bool after = access(markers.file(tag + "-released").c_str(), F_OK) == 0;
            DadAraConfFree(h, nullptr);
            return after ? std::string() : "loaded while " + tag + " held the file";
        };
    };
    testutil::ChildOptions as_user;
    as_user.switch_user = true;
    as_user.uid = uid;
    as_user.gid = gid;
    {
        // The user makes the lock file (its directory), which root does not rely on.
        testutil::ChildRun user(holder("user"), as_user);
        ASSERT_TRUE(testutil::WaitForFile(markers.file("user-held")));
        // Runs in the test process itself and therefore as root, while the child is the user who
        // holds the handle.
        EXPECT_EQ(waiter("user")(), "");
        auto r = user.Wait();
        EXPECT_EQ(r.status, 0) << r.report << r.err;
    }
    struct stat lock {};
    ASSERT_EQ(stat((config.dir() + "/.dadara.conf.lock").c_str(), &lock), 0);
    // Confirms the situation the test is about: the lock file belongs to the user and not to root,
    // who owns the configuration file.
    EXPECT_EQ(lock.st_uid, uid);
    {
        testutil::ChildRun root(holder("root"));
        ASSERT_TRUE(testutil::WaitForFile(markers.file("root-held")));
        // The same with the sides changed. Root now holds its handle without relying on the lock
        // file, and the user must notice that all the same.
        auto r = RunAsUser(waiter("root"));
        EXPECT_EQ(r.status, 0) << r.report << r.err;
        r = root.Wait();
        EXPECT_EQ(r.status, 0) << r.report << r.err;
    }
}

// Whoever may only read the file can lock it, but that keeps nobody from
// reading or saving it.
TEST_F(PermissionTest, LocksOfSomeoneWhoMayOnlyReadBlockNothing)
{
    std::string machine = config.MachineFile();
    WriteFile(machine, kHeader + "Hsm Server Url = https://hsm\n\n");
    Own(machine, 0, 0644);
    ASSERT_EQ(chown(config.dir().c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(config.dir().c_str(), 0755), 0);
    {
        Conf m("test", 1, 0);  // an administrator's save makes the lock file
        ASSERT_TRUE(m);
    }
    testutil::TempDir markers;
    // The background process runs as the user and has to create its marker in here, so the
    // directory is opened for everyone.
    ASSERT_EQ(chmod(markers.path().c_str(), 0777), 0);
    const std::string locked = markers.file("locked");
    // flock(2), exclusive, and a POSIX read lock over every byte, each on a
    // read-only descriptor of the file; the lock file itself cannot be opened.
    const char *script = R"(
import fcntl, os, sys, time
path, lock_file, ready = sys.argv[1:4]
a = os.open(path, os.O_RDONLY)
fcntl.flock(a, fcntl.LOCK_EX | fcntl.LOCK_NB)
b = os.open(path, os.O_RDONLY)
fcntl.lockf(b, fcntl.LOCK_SH | fcntl.LOCK_NB)
try:
    os.open(lock_file, os.O_RDONLY)
    sys.exit('the lock file opened')
except PermissionError:
    pass
open(ready, 'w').close()
time.sleep(600)
)";
    testutil::BackgroundOptions options;
    options.output_file = markers.file("holder.log");
    // setpriv changes user and group and drops the supplementary groups, so no right of root is
    // left when the script tries to open the lock file.
    testutil::BackgroundProcess holder({"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
                                        "--clear-groups", "/usr/bin/python3", "-c", script, machine,
                                        config.dir() + "/.dadara.conf.lock", locked},
                                       options);
    // Waits in short steps and checks the process in between. A script that fails early then ends
    // the test with its log instead of leaving it waiting.
    while (!testutil::WaitForFile(locked, 50))
        ASSERT_TRUE(holder.running()) << ReadFile(markers.file("holder.log"));

    // Root saves, a user reads, and a start-up of another process reads too.
    EXPECT_EQ(SaveAs(1, "root"), "");
    auto r = RunAsUser([] {
        ConfigHandle *h = nullptr;
        DadAraError *err = nullptr;
        std::string failure;
        if (DadAraConfLoad("test", 1, &h, &err) != 1)
            failure = std::string("load: ") + (err && err->message ? err->message : "");
        else if (Get(h, "Grantee") != "root")
            failure = "read " + Get(h, "Grantee");
        DadAraFreeError(err);
        DadAraConfFree(h, nullptr);
        return failure;
    });
    EXPECT_EQ(r.status, 0) << r.report << r.err;
    // The process must still be there, since its locks would have ended with it and the save and
    // the load would have proved nothing.
    EXPECT_TRUE(holder.running()) << ReadFile(markers.file("holder.log"));
    // The mode is what keeps other users from opening the lock file and so from holding up the
    // writers.
    EXPECT_EQ(ModeOf(config.dir() + "/.dadara.conf.lock"), 0600u);
}

TEST_F(PermissionTest, UnprotectedUserFileEndsTheProcessOfAUser)
{
    std::string user = config.UserFile("test");
    WriteFile(user, kHeader);
    // 0640 gives the group read permission and nothing to others; that alone is enough for the
    // file to count as unprotected.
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
    // Static, because the redirect is a plain function pointer: the lambda may capture nothing and
    // can only reach a variable of this kind.
    static int calls;
    calls = 0;
    DadAraConfHasValueRedirect = [](ConfigHandle *, const char *) {
        ++calls;
        return 7;
    };
    // The handle is null, so the redirect must be asked before the handle is checked, and its 7
    // must come back unchanged.
    EXPECT_EQ(DadAraConfHasValue(nullptr, "x"), 7);
    // The hook is global. If it stayed set, later tests in the same process would get 7 from each
    // such call.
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

    // Holds the writers' lock of the same file in this process, where a second writer would fail
    // at once with code 23.
    Conf held("handle", 0, 0);
    ASSERT_TRUE(held);
    // Starting up only needs to read the settings, so it must work although the lock is taken.
    ASSERT_EQ(DadAraInitialize(&h, 0, "handle", nullptr, &failure), 1);
    DadAraShutdown(h);
}

TEST(ConfigStartUp, HandleStartEndsTheProcessForAnUnprotectedUserFile)
{
    testutil::IsolatedConfig config({"handle"});
    // Only the read bit for others is added to the owner's rights, the counterpart to the group
    // bit tested above. Starting a handle must apply the same rule as loading the file directly.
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

}  // namespace config_test
