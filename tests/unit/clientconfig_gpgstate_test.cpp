// What sync changes in GnuPG's option files is recorded in the home's state
// file, and unsync gives the user's files back from it: the record's format
// (read as outside input), and whole set/set/remove rounds on real files.
#include "capture.h"
#include "clientconfig.h"
#include "gnupg.h"
#include "gpgstate.h"
#include "program.h"
#include "testutil.h"
#include "verbosity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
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
        {"gpg-agent.conf", false, {"scdaemon-program \"/x/orvaltscd\""}, {}, {{0, "scdaemon-program \"/y\""}}},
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
}

TEST(GpgState, RefusesWhatDoesNotFollowTheFormat)
{
    const std::string head = "orvaltscd sync state 1\n";
    const std::string open = head + "edit gpg.conf old\n";
    struct Case {
        const char *name;
        std::string text;
    };
    const Case cases[] = {
        {"empty", ""},
        {"another header", "orvaltscd sync state 2\n"},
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
// what they were, whatever they held; the first backup is never replaced.
TEST_F(GpgStateFiles, SyncSyncUnsyncGivesTheFilesBack)
{
    struct Case {
        const char *name;
        std::string gpgConf;    // "-": no file
        std::string agentConf;
    };
    const Case cases[] = {
        {"no files", "-", "-"},
        {"empty files", "", ""},
        {"the user's own options",
         "keyserver hkps://keys.example.org\nno-auto-key-retrieve\n# auto-key-retrieve\n",
         "scdaemon-program /usr/lib/gnupg/scdaemon\ndefault-cache-ttl 600\n"},
        {"options with values and twice", "auto-key-retrieve yes\nauto-key-retrieve\nNO-AUTO-KEY-RETRIEVE\n",
         "scdaemon-program \"/a/orvaltscd\"\nscdaemon-program /b\n  scdaemon-program /indented\n"},
        {"CRLF lines and no final line end", "no-auto-key-retrieve\r\nkeyserver k\r\n",
         "default-cache-ttl 600\r\nscdaemon-program /x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Put("gpg.conf", c.gpgConf);
        Put("gpg-agent.conf", c.agentConf);
        for (const char *bak : {"gpg.conf.bak", "gpg-agent.conf.bak"})
            unlink(Path(bak).c_str());

        StdoutCapture out;
        for (const char *daemon : {"/opt/one/orvaltscd", "/opt/one/orvaltscd", "/opt/two/orvaltscd"}) {
            ASSERT_EQ(SetupGPGConf(&instance_, 1), 1);
            ASSERT_EQ(SetupGPGAgentConf(&instance_, daemon, 1), 1);
            EXPECT_EQ(ReadFile(Path("gpg-agent.conf")).rfind(std::string("scdaemon-program \"") + daemon + "\"\n", 0),
                      0u);
            // The first sync's backup holds the user's file still.
            if (c.gpgConf != "-") {
                EXPECT_EQ(Get("gpg.conf.bak"), c.gpgConf);
            }
            if (c.agentConf != "-") {
                EXPECT_EQ(Get("gpg-agent.conf.bak"), c.agentConf);
            }
        }
        EXPECT_TRUE(Exists(kGpgStateFile));
        ASSERT_EQ(SetupGPGConf(&instance_, 0), 1);
        ASSERT_EQ(SetupGPGAgentConf(&instance_, "/opt/two/orvaltscd", 0), 1);
        EXPECT_EQ(out.Text(), "");

        // Byte for byte, a missing final line end aside.
        auto expected = [](const std::string &text) {
            return text == "-" || text.empty() || text.back() == '\n' ? text : text + "\n";
        };
        EXPECT_EQ(Get("gpg.conf"), expected(c.gpgConf));
        EXPECT_EQ(Get("gpg-agent.conf"), expected(c.agentConf));
        EXPECT_FALSE(Exists(kGpgStateFile));
    }
}

// A file the user changed after the sync cannot be given back line by line:
// the daemon's options are taken out of it as before, and its record goes.
TEST_F(GpgStateFiles, AFileChangedSinceTheSyncIsOnlyCleanedUp)
{
    Put("gpg-agent.conf", "scdaemon-program /usr/lib/other\n");
    ASSERT_EQ(SetupGPGAgentConf(&instance_, "/opt/orvaltscd", 1), 1);
    Put("gpg-agent.conf", "# mine\n" + ReadFile(Path("gpg-agent.conf")));
    StdoutCapture out;
    ASSERT_EQ(SetupGPGAgentConf(&instance_, "/opt/orvaltscd", 0), 1);
    EXPECT_EQ(Get("gpg-agent.conf"), "# mine\n# scdaemon-program \"/opt/orvaltscd\"\n# scdaemon-program /usr/lib/other\n");
    EXPECT_NE(out.Text().find("was changed since the sync"), std::string::npos) << out.Text();
    EXPECT_FALSE(Exists(kGpgStateFile));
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
