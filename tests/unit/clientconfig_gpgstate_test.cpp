// What sync changes in GnuPG's option files is recorded in the home's state
// file, and unsync gives the user's files back from it: the record's format
// (read as outside input), and whole set/set/remove rounds on real files.
#include "capture.h"
#include "child.h"
#include "clientconfig.h"
#include "gnupg.h"
#include "gnupg_internal.h"
#include "gpgstate.h"
#include "program.h"
#include "testutil.h"
#include "verbosity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace clientconfig_gpgstate_test {

using testutil::ReadFile;
using testutil::StdoutCapture;
using testutil::WriteFile;

TEST(GpgState, EveryLineSurvivesTheRoundTrip)
{
    // Texts with the escape character, control characters, a CR of a CRLF
    // file, blanks at both ends and bytes above ASCII.
    const std::vector<GpgFileEdit> edits = {
        {"gpg.conf", false, {"auto-key-retrieve"}, {{1, "no-auto-key-retrieve"}, {7, "%41 100%"}},
         {{3, " auto-key-retrieve \t x\r"}, {4, "auto-key-retrieve \x01\x1f\x7f \xc3\xa4"}}},
        {"gpg-agent.conf", true, {"scdaemon-program \"/opt/a b/orvaltscd\""}, {}, {}},
        {"gpg-agent.conf", false, {"scdaemon-program \"/x/orvaltscd\""}, {}, {{0, "scdaemon-program \"/y\""}},
         GpgContentDigest("scdaemon-program \"/y\"\n"),
         GpgContentDigest("scdaemon-program \"/x/orvaltscd\"\n# scdaemon-program \"/y\"\n")},
        // An edit that changed nothing.
        {"gpg.conf", false, {}, {}, {}, GpgContentDigest("auto-key-retrieve\n"), GpgContentDigest("auto-key-retrieve\n")},
    };
    const std::string text = FormatGpgState(edits);
    // One entry a line: no raw control character reaches the file.
    for (char c : text)
        EXPECT_TRUE(c == '\n' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f)) << static_cast<int>(c);
    std::vector<GpgFileEdit> parsed;
    std::string why;
    ASSERT_TRUE(ParseGpgState(text, parsed, why)) << why << "\n" << text;
    EXPECT_EQ(parsed, edits);

    ASSERT_TRUE(ParseGpgState(FormatGpgState({}), parsed, why)) << why;
    EXPECT_TRUE(parsed.empty());

    // The first format, without digests, as an earlier version wrote it.
    ASSERT_TRUE(ParseGpgState("orvaltscd sync state 1\nedit gpg.conf old\nadd auto-key-retrieve\n"
                              "drop 0 no-auto-key-retrieve\nend\n",
                              parsed, why))
        << why;
    EXPECT_EQ(parsed, (std::vector<GpgFileEdit>{{"gpg.conf", false, {"auto-key-retrieve"}, {{0, "no-auto-key-retrieve"}}, {}}}));

    EXPECT_EQ(GpgContentDigest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(GpgState, RefusesWhatDoesNotFollowTheFormat)
{
    const std::string head = "orvaltscd sync state 1\n";
    const std::string open = head + "edit gpg.conf old\n";
    const std::string head2 = "orvaltscd sync state 2\nedit gpg.conf old\n";
    struct Case {
        const char *name;
        std::string text;
    };
    const Case cases[] = {
        {"empty", ""},
        {"another header", "orvaltscd sync state 3\n"},
        {"no final line end", head + "edit gpg.conf old\nend"},
        {"a path for a file", head + "edit ../gpg.conf old\nend\n"},
        {"another file", head + "edit trustdb.gpg old\nend\n"},
        {"an unknown kind", head + "edit gpg.conf maybe\nend\n"},
        {"an entry outside an edit", head + "add auto-key-retrieve\n"},
        {"an edit without end", open + "add x\n"},
        {"an unknown entry", open + "insert 1 x\nend\n"},
        {"an entry without text", open + "add\nend\n"},
        {"end with text", open + "end x\nend\n"},
        {"an index with a sign", open + "drop +1 x\nend\n"},
        {"an index with a leading zero", open + "drop 01 x\nend\n"},
        {"an index too large", open + "drop 1000001 x\nend\n"},
        {"an index without text", open + "drop 1\nend\n"},
        {"indices out of order", open + "drop 3 x\ndrop 2 y\nend\n"},
        {"a repeated index", open + "comment 2 x\ncomment 2 y\nend\n"},
        {"a line dropped and commented", open + "drop 2 x\ncomment 2 y\nend\n"},
        {"an added line after a dropped one", open + "drop 2 x\nadd y\nend\n"},
        {"a short escape", open + "add x%4\nend\n"},
        {"a bad escape", open + "add x%G1\nend\n"},
        {"a raw control character", open + "add x\ty\nend\n"},
        {"a raw carriage return", open + "add x\r\nend\n"},
        {"an overlong line", open + "add " + std::string(20000, 'x') + "\nend\n"},
        // Digests: only in the second format, first in an edit, both, 64
        // lower-case hex digits.
        {"a digest in the first format", open + "before " + std::string(64, 'a') + "\nafter " + std::string(64, 'a') +
                                              "\nend\n"},
        {"a digest before alone", head2 + "before " + std::string(64, 'a') + "\nend\n"},
        {"a digest after alone", head2 + "after " + std::string(64, 'a') + "\nend\n"},
        {"digests the wrong way round", head2 + "after " + std::string(64, 'a') + "\nbefore " + std::string(64, 'a') +
                                            "\nend\n"},
        {"a digest after the lines", head2 + "add x\nbefore " + std::string(64, 'a') + "\nafter " +
                                         std::string(64, 'a') + "\nend\n"},
        {"a digest twice", head2 + "before " + std::string(64, 'a') + "\nafter " + std::string(64, 'a') + "\nbefore " +
                               std::string(64, 'a') + "\nend\n"},
        {"a short digest", head2 + "before " + std::string(63, 'a') + "\nafter " + std::string(64, 'a') + "\nend\n"},
        {"an upper-case digest", head2 + "before " + std::string(64, 'A') + "\nafter " + std::string(64, 'a') +
                                     "\nend\n"},
        {"too large", [&] {
             // Well formed, but more than any run of syncs writes.
             std::string text = head;
             while (text.size() <= kGpgStateLimit) {
                 text += "edit gpg.conf old\n";
                 for (int i = 0; i < 500; ++i)
                     text += "add x\n";
                 text += "end\n";
             }
             return text;
         }()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<GpgFileEdit> edits = {{"gpg.conf", false, {"x"}, {}, {}}};
        std::string why;
        EXPECT_FALSE(ParseGpgState(c.text, edits, why));
        EXPECT_FALSE(why.empty());
        EXPECT_TRUE(edits.empty());
    }
    // Too many edits.
    std::string many = head;
    for (int i = 0; i < 257; ++i)
        many += "edit gpg.conf old\nend\n";
    std::vector<GpgFileEdit> edits;
    std::string why;
    EXPECT_FALSE(ParseGpgState(many, edits, why));
}

TEST(GpgState, UndoNeedsTheContentTheEditLeft)
{
    const GpgFileEdit edit = {"gpg.conf", false, {"auto-key-retrieve"}, {{1, "no-auto-key-retrieve"}},
                              {{2, "auto-key-retrieve yes"}}};
    const std::string original = "keyserver k\nno-auto-key-retrieve\nauto-key-retrieve yes\nlast\n";
    const std::string after = "auto-key-retrieve\nkeyserver k\n# auto-key-retrieve yes\nlast\n";
    std::string restored;
    ASSERT_TRUE(UndoGpgFileEdit(after, edit, restored));
    EXPECT_EQ(restored, original);
    // A line the user added at the end since stays.
    ASSERT_TRUE(UndoGpgFileEdit(after + "mine\n", edit, restored));
    EXPECT_EQ(restored, original + "mine\n");

    for (const std::string &changed : {std::string("keyserver k\n# auto-key-retrieve yes\nlast\n"),
                                       std::string("auto-key-retrieve\nkeyserver k\nauto-key-retrieve yes\nlast\n"),
                                       std::string("auto-key-retrieve\nkeyserver k\n"), std::string("")}) {
        SCOPED_TRACE(changed);
        EXPECT_FALSE(UndoGpgFileEdit(changed, edit, restored));
    }
}

// With digests an edit is taken back exactly, found never made, or taken
// out of what the user changed since.
TEST(GpgState, TakeBackTellsHowTheEditWasTakenBack)
{
    const std::string original = "keyserver k\r\nno-auto-key-retrieve\r\n# auto-key-retrieve yes";
    const std::string after = "auto-key-retrieve\nkeyserver k\r\nno-auto-key-retrieve\r\n# auto-key-retrieve yes\n";
    GpgFileEdit edit = {"gpg.conf", false, {"auto-key-retrieve"}, {}, {}, GpgContentDigest(original),
                        GpgContentDigest(after)};
    struct Case {
        const char *name;
        std::string content;
        GpgUndo how;
        std::string restored;
    };
    const Case cases[] = {
        {"as the edit left it", after, GpgUndo::Exact, original},  // without a final line end again
        {"never replaced", original, GpgUndo::NotMade, original},
        {"a line added", after + "mine\n", GpgUndo::Kept, original + "\nmine\n"},
        {"the added line taken out", "keyserver k\r\nno-auto-key-retrieve\r\n# auto-key-retrieve yes\n",
         GpgUndo::Exact, original},
        {"the added line moved down", "keyserver k\r\nauto-key-retrieve\nlast", GpgUndo::Kept, "keyserver k\r\nlast"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string restored;
        EXPECT_EQ(TakeBackGpgFileEdit(c.content, edit, restored), c.how);
        EXPECT_EQ(restored, c.restored);
    }
    // A record of the first format reads a content with its lines in place
    // as exact; it cannot tell a missing final line end.
    edit.before.clear();
    edit.after.clear();
    std::string restored;
    EXPECT_EQ(TakeBackGpgFileEdit(after, edit, restored), GpgUndo::Exact);
    EXPECT_EQ(restored, original + "\n");
    EXPECT_EQ(TakeBackGpgFileEdit("x\nauto-key-retrieve\n", edit, restored), GpgUndo::Kept);
    EXPECT_EQ(restored, "x\n");
}

// A GnuPG home of its own; no agent is started here.
class GpgStateFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        instance_.homeDir = home_.path() + "/";
        instance_.homeOption = {"--homedir", home_.path()};
    }
    std::string Path(const std::string &name) const { return home_.file(name); }
    bool Exists(const std::string &name) const { return std::filesystem::exists(Path(name)); }
    // Writes the file, or removes it for the content "-".
    void Put(const std::string &name, const std::string &content) const
    {
        if (content == "-")
            unlink(Path(name).c_str());
        else
            WriteFile(Path(name), content);
    }
    std::string Get(const std::string &name) const { return Exists(name) ? ReadFile(Path(name)) : "-"; }

    testutil::TempDir home_;
    GpgInstance instance_;
    testutil::Verbosity quiet_{0};
};

// sync, sync again (also with another daemon), unsync: the user's files are
// what they were, byte for byte and mode for mode, whatever they held; a
// link in a file's place stays a link to the same file; the first backup is
// never replaced.
TEST_F(GpgStateFiles, SyncSyncUnsyncGivesTheFilesBack)
{
    struct Case {
        const char *name;
        std::string gpgConf;  // "-": no file
        std::string agentConf;
        mode_t mode = 0600;
        bool links = false;     // the files are links into "dotfiles/"
        bool gpgBackup = true;  // sync changes gpg.conf (and so backs it up)
    };
    const Case cases[] = {
        {"no files", "-", "-"},
        {"empty files", "", ""},
        {"the user's own options",
         "keyserver hkps://keys.example.org\nno-auto-key-retrieve\n# auto-key-retrieve\n",
         "scdaemon-program /usr/lib/gnupg/scdaemon\ndefault-cache-ttl 600\n"},
        {"options with values and twice", "auto-key-retrieve yes\nauto-key-retrieve\nNO-AUTO-KEY-RETRIEVE\n",
         "scdaemon-program \"/a/orvaltscd\"\nscdaemon-program /b\n  scdaemon-program /indented\n"},
        {"CRLF lines", "no-auto-key-retrieve\r\nkeyserver k\r\n", "default-cache-ttl 600\r\nscdaemon-program /x\r\n"},
        {"no final line end", "keyserver k\nno-auto-key-retrieve", "default-cache-ttl 600\r\nscdaemon-program /x"},
        {"comments and blank lines", "# mine\n\n#auto-key-retrieve\n   \n", "\n# scdaemon-program /y\n\n"},
        {"the lines sync writes, written by the user", "auto-key-retrieve\nkeyserver k\n",
         "scdaemon-program \"/opt/one/orvaltscd\"\ndefault-cache-ttl 600\n", 0600, false, false},
        {"readable by all", "no-auto-key-retrieve\n", "default-cache-ttl 600\n", 0644},
        {"read-only", "no-auto-key-retrieve\n", "default-cache-ttl 600\n", 0444},
        {"links into the user's dotfiles", "no-auto-key-retrieve\n", "scdaemon-program /usr/lib/gnupg/scdaemon\n",
         0640, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(Path("dotfiles"));
        for (const char *name : {"gpg.conf", "gpg-agent.conf", "gpg.conf.bak", "gpg-agent.conf.bak"})
            unlink(Path(name).c_str());
        auto put = [&](const std::string &name, const std::string &content) {
            if (content == "-")
                return;
            if (!c.links) {
                WriteFile(Path(name), content, static_cast<int>(c.mode));
                return;
            }
            mkdir(Path("dotfiles").c_str(), 0700);
            WriteFile(Path("dotfiles/" + name), content, static_cast<int>(c.mode));
            ASSERT_EQ(symlink(("dotfiles/" + name).c_str(), Path(name).c_str()), 0);
        };
        put("gpg.conf", c.gpgConf);
        put("gpg-agent.conf", c.agentConf);

        StdoutCapture out;
        for (const char *daemon : {"/opt/one/orvaltscd", "/opt/one/orvaltscd", "/opt/two/orvaltscd"}) {
            ASSERT_EQ(SetupGPGConf(&instance_, 1), 1);
            ASSERT_EQ(SetupGPGAgentConf(&instance_, daemon, 1), 1);
            EXPECT_EQ(ReadFile(Path("gpg-agent.conf")).rfind(std::string("scdaemon-program \"") + daemon + "\"\n", 0),
                      0u);
            // A backup, once made, holds the user's file.
            for (const auto &[bak, original] : {std::pair{"gpg.conf.bak", c.gpgConf},
                                                std::pair{"gpg-agent.conf.bak", c.agentConf}}) {
                if (Exists(bak)) {
                    EXPECT_EQ(Get(bak), original) << bak;
                }
            }
        }
        // It is made when sync first changes the file.
        EXPECT_EQ(Exists("gpg.conf.bak"), c.gpgConf != "-" && c.gpgBackup);
        EXPECT_EQ(Exists("gpg-agent.conf.bak"), c.agentConf != "-");
        EXPECT_TRUE(Exists(kGpgStateFile));
        ASSERT_EQ(SetupGPGConf(&instance_, 0), 1);
        ASSERT_EQ(SetupGPGAgentConf(&instance_, "/opt/two/orvaltscd", 0), 1);
        EXPECT_EQ(out.Text(), "");

        EXPECT_EQ(Get("gpg.conf"), c.gpgConf);
        EXPECT_EQ(Get("gpg-agent.conf"), c.agentConf);
        EXPECT_FALSE(Exists(kGpgStateFile));
        for (const char *name : {"gpg.conf", "gpg-agent.conf"}) {
            struct stat st;
            if (lstat(Path(name).c_str(), &st) != 0)
                continue;
            SCOPED_TRACE(name);
            EXPECT_EQ(S_ISLNK(st.st_mode), c.links);
            ASSERT_EQ(stat(Path(name).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, c.mode);
        }
        if (c.links) {
            EXPECT_EQ(testutil::DirectoryEntries(Path("dotfiles")), (std::vector<std::string>{"gpg-agent.conf", "gpg.conf"}));
        }
    }
}

// Odd things in an option file's place: the edit is refused with a message
// and nothing changes, neither the things nor the state.
TEST_F(GpgStateFiles, OddFilesAreRefusedWithoutChange)
{
    struct Case {
        const char *name;
        std::function<void()> make;
        const char *message;
    };
    const Case cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(Path("gpg.conf").c_str(), 0600), 0); }, "cannot be opened for reading. [22]"},
        {"a directory", [&] { ASSERT_EQ(mkdir(Path("gpg.conf").c_str(), 0700), 0); },
         "cannot be opened for reading. [22]"},
        {"a link that leads nowhere", [&] { ASSERT_EQ(symlink("missing", Path("gpg.conf").c_str()), 0); },
         "is a link that cannot be followed. [2]"},
        {"a link to its own backup",
         [&] {
             WriteFile(Path("gpg.conf.bak"), "no-auto-key-retrieve\n");
             ASSERT_EQ(symlink("gpg.conf.bak", Path("gpg.conf").c_str()), 0);
         },
         "is a link to its own backup"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const char *name : {"gpg.conf", "gpg.conf.bak"})
            std::filesystem::remove_all(Path(name));
        c.make();
        const std::vector<std::string> entries = testutil::DirectoryEntries(home_.path());
        const std::string bak = Exists("gpg.conf.bak") ? Get("gpg.conf.bak") : "";
        StdoutCapture out;
        EXPECT_EQ(SetupGPGConf(&instance_, 1), 0);
        EXPECT_NE(out.Text().find(c.message), std::string::npos) << out.Text();
        EXPECT_EQ(testutil::DirectoryEntries(home_.path()), entries);
        EXPECT_EQ(Exists("gpg.conf.bak") ? Get("gpg.conf.bak") : "", bak);
    }
}

// A file the user changed after the sync: sync's own lines are taken out
// where they still stand, the user's changes stay, a notice says so, and the
// backup still holds the file as sync found it. A change that leaves the
// file as the user had it before the sync is no change to speak of.
TEST_F(GpgStateFiles, AFileChangedSinceTheSyncKeepsTheUsersChanges)
{
    const std::string agentConf = "scdaemon-program /usr/lib/other\ndefault-cache-ttl 600\n";
    const std::string agentSynced =
        "scdaemon-program \"/opt/orvaltscd\"\n# scdaemon-program /usr/lib/other\ndefault-cache-ttl 600\n";
    const std::string gpgConf = "keyserver k\nno-auto-key-retrieve\n";
    const std::string gpgSynced = "auto-key-retrieve\nkeyserver k\n";
    struct Case {
        const char *name;
        const char *file;
        std::string changed;   // the file after the user's change ("-": removed)
        std::string restored;  // after unsync
        bool notice;
    };
    const Case cases[] = {
        {"a comment at the top", "gpg-agent.conf", "# mine\n" + agentSynced, "# mine\n" + agentConf, true},
        {"a line changed", "gpg-agent.conf",
         "scdaemon-program \"/opt/orvaltscd\"\n# scdaemon-program /usr/lib/other\ndefault-cache-ttl 700\n",
         "scdaemon-program /usr/lib/other\ndefault-cache-ttl 700\n", true},
        {"a line added at the end", "gpg-agent.conf", agentSynced + "mine\n", agentConf + "mine\n", true},
        {"sync's line pointed elsewhere", "gpg-agent.conf",
         "scdaemon-program \"/opt/y/orvaltscd\"\n# scdaemon-program /usr/lib/other\ndefault-cache-ttl 600\n",
         "scdaemon-program \"/opt/y/orvaltscd\"\nscdaemon-program /usr/lib/other\ndefault-cache-ttl 600\n", true},
        {"sync's line taken out", "gpg-agent.conf",
         "# scdaemon-program /usr/lib/other\ndefault-cache-ttl 600\n", agentConf, false},
        {"sync's line taken out and put back", "gpg-agent.conf", agentSynced, agentConf, false},
        {"the file removed", "gpg-agent.conf", "-", "-", true},
        {"a dropped line comes back among the user's", "gpg.conf", gpgSynced + "mine\n", gpgConf + "mine\n", true},
        {"a dropped line comes back in its place", "gpg.conf", "keyserver k\n", gpgConf, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const char *name : {"gpg.conf", "gpg-agent.conf", "gpg.conf.bak", "gpg-agent.conf.bak", kGpgStateFile})
            unlink(Path(name).c_str());
        Put("gpg-agent.conf", agentConf);
        Put("gpg.conf", gpgConf);
        ASSERT_EQ(SetupGPGConf(&instance_, 1), 1);
        ASSERT_EQ(SetupGPGAgentConf(&instance_, "/opt/orvaltscd", 1), 1);
        ASSERT_EQ(Get("gpg-agent.conf"), agentSynced);
        ASSERT_EQ(Get("gpg.conf"), gpgSynced);
        Put(c.file, c.changed);

        StdoutCapture out;
        ASSERT_EQ(SetupGPGConf(&instance_, 0), 1);
        ASSERT_EQ(SetupGPGAgentConf(&instance_, "/opt/orvaltscd", 0), 1);
        EXPECT_EQ(Get(c.file), c.restored);
        const std::string other = c.file == std::string("gpg.conf") ? "gpg-agent.conf" : "gpg.conf";
        EXPECT_EQ(Get(other), other == "gpg.conf" ? gpgConf : agentConf);
        EXPECT_EQ(Get(std::string(c.file) + ".bak"), c.file == std::string("gpg.conf") ? gpgConf : agentConf);
        EXPECT_FALSE(Exists(kGpgStateFile));
        const std::string notice = c.changed == "-" ? "NOTICE: '" + Path(c.file) + "' was removed since the sync"
                                                    : "NOTICE: '" + Path(c.file) + "' was changed since the sync";
        if (c.notice) {
            EXPECT_NE(out.Text().find(notice), std::string::npos) << out.Text();
            EXPECT_NE(out.Text().find("NOTICE: The file as sync found it is in '" + Path(c.file) + ".bak'"),
                      std::string::npos)
                << out.Text();
        } else {
            EXPECT_EQ(out.Text(), "");
        }
    }
}

// A home that an earlier version synced (state of the first format, the
// backup it made) is given back as that version recorded it; a file without
// a record (sync found it already so) stays as the user has it.
TEST_F(GpgStateFiles, AHomeSyncedByAnEarlierVersionIsGivenBack)
{
    const std::string agentConf = "scdaemon-program /usr/lib/gnupg/scdaemon\ndefault-cache-ttl 600\n";
    const std::string gpgConf = "auto-key-retrieve\nno-auto-key-retrieve\n";
    Put("gpg-agent.conf", "scdaemon-program \"/opt/orvaltscd\"\n# scdaemon-program /usr/lib/gnupg/scdaemon\n"
                          "default-cache-ttl 600\n");
    Put("gpg-agent.conf.bak", agentConf);
    Put("gpg.conf", gpgConf);
    Put(kGpgStateFile, "orvaltscd sync state 1\nedit gpg-agent.conf old\nadd scdaemon-program \"/opt/orvaltscd\"\n"
                       "comment 0 scdaemon-program /usr/lib/gnupg/scdaemon\nend\n");
    EXPECT_EQ(RecordedDaemon(&instance_), "/opt/orvaltscd");

    StdoutCapture out;
    ASSERT_EQ(SetupGPGConf(&instance_, 0), 1);
    ASSERT_EQ(SetupGPGAgentConf(&instance_, "/opt/orvaltscd", 0), 1);
    EXPECT_EQ(Get("gpg-agent.conf"), agentConf);
    EXPECT_EQ(Get("gpg.conf"), gpgConf);
    EXPECT_EQ(Get("gpg-agent.conf.bak"), agentConf);
    EXPECT_FALSE(Exists(kGpgStateFile));
    EXPECT_EQ(out.Text(), "");
}

// A sync that fails halfway gives back the edits it made, and only those:
// the files are as the run found them, an earlier sync's changes included.
TEST_F(GpgStateFiles, EditsSinceAMarkAreTakenBack)
{
    const std::string agentConf = "scdaemon-program /usr/lib/gnupg/scdaemon\n";
    const std::string gpgConf = "keyserver k\nno-auto-key-retrieve";
    Put("gpg-agent.conf", agentConf);
    Put("gpg.conf", gpgConf);
    ASSERT_EQ(SetupGPGAgentConf(&instance_, "/opt/one/orvaltscd", 1), 1);
    const std::string first = Get("gpg-agent.conf");
    const size_t mark = GPGSyncStateMark(&instance_);
    EXPECT_EQ(mark, 1u);
    ASSERT_EQ(SetupGPGConf(&instance_, 1), 1);
    ASSERT_EQ(SetupGPGAgentConf(&instance_, "/opt/two/orvaltscd", 1), 1);
    EXPECT_EQ(GPGSyncStateMark(&instance_), 3u);

    StdoutCapture out;
    ASSERT_EQ(GPGUndoSyncEdits(&instance_, mark), 1);
    EXPECT_EQ(Get("gpg-agent.conf"), first);
    EXPECT_EQ(Get("gpg.conf"), gpgConf);
    EXPECT_EQ(GPGSyncStateMark(&instance_), mark);
    // Nothing since the mark: nothing to do, nothing of the table applied.
    ASSERT_EQ(GPGUndoSyncEdits(&instance_, mark), 1);
    EXPECT_EQ(Get("gpg.conf"), gpgConf);
    EXPECT_EQ(out.Text(), "");

    // The earlier sync's edit is still given back by unsync.
    ASSERT_EQ(SetupGPGAgentConf(&instance_, "/opt/one/orvaltscd", 0), 1);
    EXPECT_EQ(Get("gpg-agent.conf"), agentConf);
    EXPECT_FALSE(Exists(kGpgStateFile));
}

// unsync finds the daemon that the state recorded when gpg-agent.conf no
// longer names it; gpg-agent.conf's "disable-scdaemon" is found as an option,
// not in a comment or a value.
TEST_F(GpgStateFiles, TheStateNamesTheDaemonAndTheAgentMayDisableIt)
{
    EXPECT_EQ(RecordedDaemon(&instance_), "");
    Put("gpg-agent.conf", "default-cache-ttl 600\n");
    ASSERT_EQ(SetupGPGAgentConf(&instance_, "/opt/one/orvaltscd", 1), 1);
    ASSERT_EQ(SetupGPGAgentConf(&instance_, "/opt/two/orvaltscd", 1), 1);
    Put("gpg-agent.conf", "default-cache-ttl 600\n");
    EXPECT_EQ(ConfiguredDaemon(&instance_), "");
    EXPECT_EQ(RecordedDaemon(&instance_), "/opt/two/orvaltscd");

    struct Case {
        const char *conf;
        int disables;
    };
    const Case cases[] = {
        {"disable-scdaemon\n", 1},
        {"default-cache-ttl 600\r\nDisable-Scdaemon\r\n", 1},
        {"default-cache-ttl 600\ndisable-scdaemon", 1},
        {"# disable-scdaemon\n", 0},
        {"  disable-scdaemon\n", 1},
        {"scdaemon-program /x/disable-scdaemon\n", 0},
        {"no-disable-scdaemon\n", 0},
        {"", 0},
    };
    for (const Case &c : cases) {
        Put("gpg-agent.conf", c.conf);
        EXPECT_EQ(GPGAgentConfDisablesScdaemon(&instance_), c.disables) << c.conf;
    }
    Put("gpg-agent.conf", "-");
    EXPECT_EQ(GPGAgentConfDisablesScdaemon(&instance_), 0);
}

// Syncs that run at once on one home, each naming another daemon, take
// turns at each file: every edit is recorded against the file it was made
// to, and unsync gives the user's files back exactly.
TEST_F(GpgStateFiles, SyncsAtOnceKeepEveryRecord)
{
    const std::string agentConf = "scdaemon-program /usr/lib/other\ndefault-cache-ttl 600";
    const std::string gpgConf = "no-auto-key-retrieve\r\nkeyserver k\r\n";
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (const char *name : {"gpg.conf", "gpg-agent.conf", "gpg.conf.bak", "gpg-agent.conf.bak", kGpgStateFile})
            unlink(Path(name).c_str());
        Put("gpg-agent.conf", agentConf);
        Put("gpg.conf", gpgConf);
        std::vector<std::unique_ptr<testutil::ChildRun>> syncs;
        for (int k = 0; k < 4; ++k) {
            syncs.push_back(std::make_unique<testutil::ChildRun>([this, k] {
                const std::string daemon = "/opt/d" + std::to_string(k) + "/orvaltscd";
                if (SetupGPGConf(&instance_, 1) != 1 || SetupGPGAgentConf(&instance_, daemon.c_str(), 1) != 1)
                    return std::string("a sync failed");
                return std::string();
            }));
        }
        for (auto &sync : syncs) {
            testutil::ChildResult r = sync->Wait();
            EXPECT_TRUE(r.exited && r.status == 0) << r.report << r.err;
        }
        StdoutCapture out;
        ASSERT_EQ(SetupGPGConf(&instance_, 0), 1);
        ASSERT_EQ(SetupGPGAgentConf(&instance_, "/opt/d0/orvaltscd", 0), 1);
        EXPECT_EQ(Get("gpg-agent.conf"), agentConf);
        EXPECT_EQ(Get("gpg.conf"), gpgConf);
        EXPECT_EQ(out.Text(), "");
        EXPECT_FALSE(Exists(kGpgStateFile));
    }
}

// A state file that cannot be read as one is refused as a whole: neither
// setting nor removing touches the user's files then, and the state stays
// for the user to look at.
TEST_F(GpgStateFiles, AMalformedStateChangesNothing)
{
    const std::string conf = "scdaemon-program /usr/lib/other\ndefault-cache-ttl 600\n";
    for (const std::string &state : {std::string("orvaltscd sync state 1\nedit gpg-agent.conf old\nadd x\n"),
                                     std::string("garbage"), std::string(kGpgStateLimit + 10, '\n')}) {
        SCOPED_TRACE(state.substr(0, 40));
        Put("gpg-agent.conf", conf);
        unlink(Path("gpg-agent.conf.bak").c_str());
        Put(kGpgStateFile, state);
        for (int set : {1, 0}) {
            StdoutCapture out;
            EXPECT_EQ(SetupGPGAgentConf(&instance_, "/opt/orvaltscd", set), 0);
            EXPECT_NE(out.Text().find("The sync state file '" + Path(kGpgStateFile) + "' cannot be used ("),
                      std::string::npos)
                << out.Text();
            EXPECT_EQ(Get("gpg-agent.conf"), conf);
            EXPECT_FALSE(Exists("gpg-agent.conf.bak"));
            EXPECT_EQ(Get(kGpgStateFile), state);
        }
    }
}

}  // namespace clientconfig_gpgstate_test
