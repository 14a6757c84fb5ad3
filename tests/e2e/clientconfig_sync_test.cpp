// clientconfig sync and unsync with the real GnuPG: the utility points the
// agent of a short temporary GNUPGHOME at our daemon, which serves the
// simulator's cards; gpg then holds the server's keys, links them to their
// cards, trusts them and signs with them; unsync takes all of it back and
// leaves the user's own key and options alone.
#include "clientconfig_run.h"
#include "configenv.h"
#include "gnupghome.h"
#include "program.h"
#include "scd_scenario.h"
#include "sim_client.h"
#include "sim_fixture.h"
#include "testutil.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace clientconfig_sync_test {

ORVALT_ISOLATE_CONFIG("pkcs11", "scd");

using ::testing::HasSubstr;
using ::testing::Not;

using testutil::CardObject;
using testutil::ProgramResult;

using testutil::kScdDaemon;

std::string DaemonDir()
{
    return kScdDaemon.substr(0, kScdDaemon.rfind('/'));
}

class SyncTest : public testutil::ClientConfigTest {
protected:
    void TearDown() override
    {
        gnupg_.StopAgents();
        if (mounted_)
            umount2(home_.c_str(), MNT_DETACH);
    }

    // Puts a small file system of its own in place of the home (root only):
    // false when it cannot be mounted.
    bool SmallHome()
    {
        if (mount("tmpfs", home_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0700") != 0)
            return false;
        mounted_ = true;
        return true;
    }

    // Takes every free block of the home's file system with the file name.
    void FillHome(const std::string &name) const
    {
        const std::string path = home_ + "/" + name;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        std::string block(4096, 'x');
        for (size_t size : {block.size(), size_t{1}})
            while (write(fd, block.data(), size) > 0) {
            }
        EXPECT_EQ(errno, ENOSPC);
        close(fd);
    }

    testutil::ProgramOptions Options(const std::string &input = "") const
    {
        return testutil::PlainOptions(input, false, {"GNUPGHOME=" + home_});
    }

    ProgramResult Gpg(std::vector<std::string> args, const std::string &input = "") const
    {
        std::vector<std::string> argv = {"gpg", "--homedir", home_, "--batch", "--yes"};
        argv.insert(argv.end(), args.begin(), args.end());
        return testutil::RunProgram(argv, Options(input));
    }

    // clientconfig under the GnuPG driver, with the daemon of this build.
    ProgramResult Config(std::vector<std::string> args, bool withDaemon = true)
    {
        if (withDaemon)
            args.insert(args.end(), {"--scdpath", DaemonDir()});
        return RunWith(std::move(args), Options(), "--gpg");
    }

    void StartSim(const std::vector<std::pair<std::string, std::string>> &keys, const std::vector<CardObject> &objects,
                  const std::string &extra = "")
    {
        sim_ = testutil::StartCardSim(keys, objects, false, extra);
    }

    // The user's own key, made before any sync: its fingerprint.
    std::string OwnKey()
    {
        ProgramResult r = Gpg({"--pinentry-mode", "loopback", "--passphrase", "", "--quick-gen-key",
                               "Own <own@example.org>", "ed25519", "sign", "never"});
        EXPECT_EQ(r.status, 0) << r.err;
        return Primary()["Own <own@example.org>"];
    }

    // The primary fingerprint of each public key, by user ID.
    std::map<std::string, std::string> Primary() const
    {
        ProgramResult r = Gpg({"--with-colons", "--list-keys"});
        return testutil::PrimaryFingerprintsByUid(r.out);
    }

    // Secret keys: fingerprint -> card serial number (empty for a key kept
    // in the agent itself).
    std::map<std::string, std::string> Secret() const
    {
        ProgramResult r = Gpg({"--with-colons", "--list-secret-keys"});
        std::map<std::string, std::string> out;
        std::stringstream in(r.out);
        std::string line, card;
        bool primary = false;
        while (std::getline(in, line)) {
            std::vector<std::string> f = testutil::ColonFields(line);
            if (f.empty())
                continue;
            if (f[0] == "sec" || f[0] == "ssb") {
                primary = f[0] == "sec";
                card = f.size() > 14 ? f[14] : "";
            } else if (f[0] == "fpr" && primary && f.size() > 9) {
                out[f[9]] = card;
                primary = false;
            }
        }
        return out;
    }

    std::string File(const std::string &name) const { return testutil::ReadFile(home_ + "/" + name); }
    bool Exists(const std::string &name) const { return std::filesystem::exists(home_ + "/" + name); }

    testutil::GnupgHome gnupg_;
    const std::string home_ = gnupg_.path();
    bool mounted_ = false;
    std::unique_ptr<testutil::SimServer> sim_;
};

// The temporary files a verbose run names in its echoed commands.
std::vector<std::string> TempFilesNamed(const std::string &out)
{
    std::vector<std::string> files;
    std::regex name("/tmp/(OrvaltSCD(Key|Trust|List)|OrvaltConfigOutput|gpg-components)-[0-9]+");
    for (std::sregex_iterator i(out.begin(), out.end(), name), end; i != end; ++i)
        files.push_back(i->str());
    return files;
}

TEST_F(SyncTest, SyncLinksSignsAndTrustsThenUnsyncTakesItBack)
{
    const std::string own = OwnKey();
    ASSERT_EQ(own.size(), 40u);
    const std::string gpgConf = "keyserver hkps://keys.example.org\nno-auto-key-retrieve\n";
    const std::string agentConf = "scdaemon-program /usr/lib/gnupg/scdaemon\ndefault-cache-ttl 600\n";
    testutil::WriteFile(home_ + "/gpg.conf", gpgConf);
    testutil::WriteFile(home_ + "/gpg-agent.conf", agentConf);
    StartSim({{"rsa", "generate:rsa2048"}, {"p256", "generate:p256"}, {"ed", "generate:ed25519"}},
             {{"env-rsa", "signing", "rsa", "Robin RSA"},
              {"env-p256", "signing", "p256", "Pat P-256"},
              {"env-ed", "signing", "ed", "Eddie Ed25519"}});

    ProgramResult r = Config({"sync", "-v"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("SUCCESS: 3 keys synchronized with the gpg keychain at '" + home_ + "/'\n"));
    EXPECT_THAT(r.out, HasSubstr("Linking key to virtual card: 'Pat P-256'"));
    // Every temporary file it used is gone.
    std::vector<std::string> temps = TempFilesNamed(r.out);
    EXPECT_GE(temps.size(), 3u) << r.out;
    for (const std::string &t : temps)
        EXPECT_FALSE(std::filesystem::exists(t)) << t;

    // The server's keys are in the keyring, each a secret key on its card.
    std::map<std::string, std::string> pub = Primary();
    std::map<std::string, std::string> sec = Secret();
    for (const char *name : {"Robin RSA", "Pat P-256", "Eddie Ed25519"}) {
        SCOPED_TRACE(name);
        const std::string &fpr = pub[name];
        ASSERT_EQ(fpr.size(), 40u);
        ASSERT_EQ(sec.count(fpr), 1u);
        EXPECT_EQ(sec[fpr].size(), 32u) << "not on a card: " << sec[fpr];
    }
    EXPECT_EQ(pub["Own <own@example.org>"], own);

    // Owner trust 6 for each server key, beside the user's own (which gpg
    // gave its own new key).
    r = Gpg({"--export-ownertrust"});
    for (const char *name : {"Robin RSA", "Pat P-256", "Eddie Ed25519"})
        EXPECT_THAT(r.out, HasSubstr(pub[name] + ":6:\n"));
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2 + 4) << r.out;

    // The option files, with the old ones kept as backups.
    const std::string syncedConf = "auto-key-retrieve\nkeyserver hkps://keys.example.org\n";
    const std::string syncedAgentConf = "scdaemon-program \"" + testutil::kScdDaemon +
                                        "\"\n# scdaemon-program /usr/lib/gnupg/scdaemon\ndefault-cache-ttl 600\n";
    EXPECT_EQ(File("gpg.conf"), syncedConf);
    EXPECT_EQ(File("gpg.conf.bak"), gpgConf);
    EXPECT_EQ(File("gpg-agent.conf"), syncedAgentConf);
    EXPECT_EQ(File("gpg-agent.conf.bak"), agentConf);
    EXPECT_FALSE(Exists(".orvaltscd-sync-timestamp.txt"));
    EXPECT_TRUE(Exists(".orvaltscd-sync-state.txt"));

    r = Gpg({"--card-status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Application ID ...: "));

    // A synced key signs; gpg verifies the signature and trusts the key.
    testutil::WriteFile(home_ + "/message.txt", "Signed after sync.\n");
    for (const char *name : {"Robin RSA", "Pat P-256", "Eddie Ed25519"}) {
        SCOPED_TRACE(name);
        r = Gpg({"-u", pub[name] + "!", "--detach-sign", "-o", home_ + "/message.sig", home_ + "/message.txt"});
        ASSERT_EQ(r.status, 0) << r.err;
        r = Gpg({"--status-fd", "1", "--verify", home_ + "/message.sig", home_ + "/message.txt"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_THAT(r.out, HasSubstr("[GNUPG:] GOODSIG "));
        EXPECT_THAT(r.out, HasSubstr("[GNUPG:] TRUST_ULTIMATE"));
        std::filesystem::remove(home_ + "/message.sig");
    }

    // A second sync finds the same keys again; the files stay as they are,
    // and the backups still hold the user's own files.
    r = Config({"sync"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(testutil::Contains(r.out, "SUCCESS: 3 keys synchronized")) << r.out;
    EXPECT_EQ(File("gpg.conf"), syncedConf);
    EXPECT_EQ(File("gpg-agent.conf"), syncedAgentConf);
    EXPECT_EQ(File("gpg.conf.bak"), gpgConf);
    EXPECT_EQ(File("gpg-agent.conf.bak"), agentConf);

    r = Config({"unsync"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("SUCCESS: 3 keys unsynchronized from the gpg keychain at '" + home_ + "/'\n"));
    EXPECT_THAT(r.out, HasSubstr("Successfully deleted label 'Robin RSA' fingerprint " + pub["Robin RSA"]));
    pub = Primary();
    EXPECT_EQ(pub.size(), 1u);
    EXPECT_EQ(pub["Own <own@example.org>"], own);
    EXPECT_EQ(Secret().count(own), 1u);
    // The user's own options are back, byte for byte.
    EXPECT_EQ(File("gpg.conf"), gpgConf);
    EXPECT_EQ(File("gpg-agent.conf"), agentConf);
    EXPECT_FALSE(Exists(".orvaltscd-sync-state.txt"));

    // Nothing left to take back: the daemon is no longer configured.
    r = Config({"unsync"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_THAT(r.out, HasSubstr("ERROR: GnuPG is not configured to use orvaltscd; Has 'sync' been run?\n"));
}

// What a home's option file is: its kind, mode and bytes, and for a link
// where it leads and what is there.
std::string DescribeFile(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return "missing";
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(path, ec).string();
        return "link to " + target + ", " + DescribeFile((std::filesystem::path(path).parent_path() / target).string());
    }
    if (S_ISDIR(st.st_mode))
        return std::string("directory ") + mode;
    return std::string("file ") + mode + ": [" + testutil::ReadFile(path) + "]";
}

// A file made immutable (chattr +i, root only, not on every file system)
// for as long as the object lives.
class ImmutableFile {
public:
    ~ImmutableFile()
    {
        if (!path_.empty())
            testutil::RunProgram({"chattr", "-i", path_});
    }
    bool Make(const std::string &path)
    {
        if (testutil::RunProgram({"chattr", "+i", path}).status != 0)
            return false;
        path_ = path;
        return true;
    }

private:
    std::string path_;
};

// Homes as users have them. Sync, sync again and unsync give every option
// file back byte for byte and mode for mode, and a link stays a link to the
// same file; or sync fails honestly (the reason named, no success claimed,
// status 1, no key imported) and nothing is lost.
TEST_F(SyncTest, SyncSyncUnsyncGivesTheUsersFilesBack)
{
    StartSim({{"ed", "generate:ed25519"}}, {{"env-ed", "signing", "ed", "Eddie Ed25519"}});
    struct File {
        std::string name;
        std::string content;  // "/": a directory
        mode_t mode = 0600;
        bool link = false;  // a link to "dotfiles/<name>"
    };
    struct Case {
        const char *name;
        std::vector<File> files;
        std::string refusal;  // what a failing sync says; empty when it succeeds
        bool immutable = false;  // gpg.conf may not be changed (chattr +i)
    };
    const std::string gpgConf = "keyserver hkps://keys.example.org\nno-auto-key-retrieve\n";
    const Case cases[] = {
        {"CRLF, comments, no final line end, the user's scdaemon",
         {{"gpg.conf", "# mine\r\nkeyserver hkps://keys.example.org\r\nno-auto-key-retrieve\r\n"},
          {"gpg-agent.conf", "default-cache-ttl 600\n# a comment\n\nscdaemon-program /usr/lib/gnupg/scdaemon"}},
         ""},
        {"modes, a link into dotfiles, the user's own sync line",
         {{"gpg.conf", "auto-key-retrieve\nkeyserver hkps://keys.example.org\n", 0644, true},
          {"gpg-agent.conf", "default-cache-ttl 600\n", 0444}},
         ""},
        {"disable-scdaemon",
         {{"gpg.conf", gpgConf}, {"gpg-agent.conf", "default-cache-ttl 600\ndisable-scdaemon\n", 0644}},
         "ERROR: '" + home_ + "/gpg-agent.conf' holds 'disable-scdaemon'"},
        {"an immutable gpg.conf",
         {{"gpg.conf", gpgConf}, {"gpg-agent.conf", "scdaemon-program /usr/lib/gnupg/scdaemon\n"}},
         "ERROR: Configuration file '" + home_ + "/gpg.conf' could not be written: Operation not permitted [1]\n",
         true},
        {"a directory at gpg.conf.bak",
         {{"gpg.conf", gpgConf}, {"gpg.conf.bak", "/"}, {"gpg-agent.conf", "default-cache-ttl 600\n"}},
         "ERROR: Backup file '" + home_ + "/gpg.conf.bak' already exists\n"},
        {"a directory at gpg-agent.conf.bak, after gpg.conf was changed",
         {{"gpg.conf", gpgConf}, {"gpg-agent.conf", "default-cache-ttl 600\n"}, {"gpg-agent.conf.bak", "/"}},
         "ERROR: Backup file '" + home_ + "/gpg-agent.conf.bak' already exists\n"
         "NOTICE: The GnuPG option files at '" + home_ + "/' were given back as the sync found them\n"},
    };
    const std::string otherDaemon = home_ + "/other";
    mkdir(otherDaemon.c_str(), 0700);
    std::filesystem::copy_file(testutil::kScdDaemon, otherDaemon + "/orvaltscd");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const char *name : {"gpg.conf", "gpg-agent.conf", "gpg.conf.bak", "gpg-agent.conf.bak", "dotfiles"})
            std::filesystem::remove_all(home_ + "/" + name);
        mkdir((home_ + "/dotfiles").c_str(), 0700);
        for (const File &f : c.files) {
            const std::string path = home_ + "/" + (f.link ? "dotfiles/" : "") + f.name;
            if (f.content == "/")
                mkdir(path.c_str(), 0700);
            else
                testutil::WriteFile(path, f.content, static_cast<int>(f.mode));
            if (f.link) {
                ASSERT_EQ(symlink(("dotfiles/" + f.name).c_str(), (home_ + "/" + f.name).c_str()), 0);
            }
        }
        ImmutableFile immutable;
        if (c.immutable && !immutable.Make(home_ + "/gpg.conf")) {
            std::cout << "[  SKIPPED ] " << c.name << ": this file system cannot make a file immutable\n";
            continue;
        }
        std::map<std::string, std::string> before;
        for (const File &f : c.files)
            before[f.name] = DescribeFile(home_ + "/" + f.name);

        for (int run = 1; run <= 2; ++run) {
            SCOPED_TRACE("sync " + std::to_string(run));
            // The second sync names another daemon, so that it edits the
            // files again.
            ProgramResult r = run == 1 ? Config({"sync"}) : Config({"sync", "--scdpath", otherDaemon}, false);
            if (c.refusal.empty()) {
                EXPECT_EQ(r.status, 0) << r.out << r.err;
                EXPECT_TRUE(testutil::Contains(r.out, "SUCCESS: One key synchronized")) << r.out;
                EXPECT_EQ(Primary().size(), 1u);
            } else {
                EXPECT_EQ(r.status, 1) << r.out << r.err;
                EXPECT_TRUE(testutil::Contains(r.out, c.refusal)) << r.out;
                EXPECT_FALSE(testutil::Contains(r.out, "SUCCESS")) << r.out;
                EXPECT_TRUE(Primary().empty());
            }
            // A backup, once made, is the user's file.
            for (const File &f : c.files) {
                const std::string bak = home_ + "/" + f.name + ".bak";
                if (f.content != "/" && std::filesystem::is_regular_file(bak)) {
                    EXPECT_EQ(testutil::ReadFile(bak), f.content) << bak;
                }
            }
        }
        ProgramResult r = Config({"unsync"});
        if (c.refusal.empty()) {
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_TRUE(testutil::Contains(r.out, "SUCCESS: One key unsynchronized")) << r.out;
        } else {
            // Nothing was configured.
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            EXPECT_TRUE(testutil::Contains(r.out, "Has 'sync' been run?")) << r.out;
        }
        EXPECT_FALSE(testutil::Contains(r.out, "was changed since the sync")) << r.out;
        EXPECT_TRUE(Primary().empty());
        for (const File &f : c.files) {
            const std::string bak = home_ + "/" + f.name + ".bak";
            if (f.content != "/" && std::filesystem::is_regular_file(bak)) {
                EXPECT_EQ(testutil::ReadFile(bak), f.content) << bak;
            }
        }
        EXPECT_FALSE(Exists(".orvaltscd-sync-state.txt"));
        for (const File &f : c.files)
            EXPECT_EQ(DescribeFile(home_ + "/" + f.name), before[f.name]) << f.name;
    }
}

TEST_F(SyncTest, ALabelThatLooksLikeAFingerprintNeverNamesAKey)
{
    // A card without a signing or issuer key is listed without fingerprint;
    // its name begins with the user's own fingerprint.
    const std::string own = OwnKey();
    ASSERT_EQ(own.size(), 40u);
    StartSim({{"ed", "generate:ed25519"}, {"rsa", "generate:rsa2048"}},
             {{"env-ed", "signing", "ed", "Eddie Ed25519"}, {"env-x", "encryption", "rsa", own + " Decoy"}});

    ProgramResult r = Config({"sync"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("NOTICE: Virtual card #2 ('" + own + " Decoy') has no key fingerprint; skipped\n"));
    EXPECT_THAT(r.out, HasSubstr("SUCCESS: One key synchronized"));
    r = Gpg({"--export-ownertrust"});
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2 + 2) << r.out;  // own and Eddie's

    r = Config({"unsync"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("has no key fingerprint; skipped"));
    EXPECT_THAT(r.out, HasSubstr("SUCCESS: One key unsynchronized"));
    std::map<std::string, std::string> pub = Primary();
    EXPECT_EQ(pub.size(), 1u);
    EXPECT_EQ(pub["Own <own@example.org>"], own);
    EXPECT_EQ(Secret().count(own), 1u);
}

TEST_F(SyncTest, AFailedLinkIsSummedUpWithoutSuccess)
{
    // The signing server's check fails: the daemon exports and lists, but
    // no card can be selected, so gpg never learns the cards.
    StartSim({{"ed", "generate:ed25519"}, {"p256", "generate:p256"}},
             {{"env-ed", "signing", "ed", "Eddie Ed25519"}, {"env-p256", "signing", "p256", "Pat P-256"}},
             R"(, "scripts": {"/dezeve/api/ishsm": [{"status": 500, "json": {"Success": false, "Error": "down"}}]})");
    ProgramResult r = Config({"sync"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // The first card that fails does not keep the second from being tried.
    EXPECT_TRUE(testutil::Contains(r.out, "ERROR: Could not link virtual card with public key #1. [")) << r.out;
    EXPECT_TRUE(testutil::Contains(r.out, "ERROR: Could not link virtual card with public key #2. [")) << r.out;
    EXPECT_TRUE(testutil::Contains(r.out, "ERROR: Failed to link associate virtual cards with their keys\n")) << r.out;
    // The summary says what was done and what failed, and claims no success.
    EXPECT_TRUE(testutil::Contains(r.out, "ERROR: Sync incomplete: 0 of 2 keys synchronized with the gpg keychain at '" + home_ +
                               "/'\n"))
        << r.out;
    EXPECT_TRUE(testutil::Contains(r.out, "ERROR: Not linked to their virtual cards: #1 'Eddie Ed25519', #2 'Pat P-256'\n")) << r.out;
    EXPECT_FALSE(testutil::Contains(r.out, "SUCCESS")) << r.out;
    // What stays changed is named.
    EXPECT_TRUE(testutil::Contains(r.out, "NOTICE: GnuPG at '" + home_ + "/' stays configured for orvaltscd and keeps "
                                          "the public keys imported; run sync again once the cause is mended\n"))
        << r.out;
    EXPECT_EQ(Primary().size(), 2u);
    EXPECT_THAT(File("gpg-agent.conf"), HasSubstr("scdaemon-program"));
    // The owner trust was not imported.
    r = Gpg({"--export-ownertrust"});
    EXPECT_THAT(r.out, Not(HasSubstr(":6:")));
}

// unsync needs no daemon directory: the daemon is the one sync wrote into
// gpg-agent.conf.
TEST_F(SyncTest, UnsyncFindsTheDaemonThatSyncConfigured)
{
    StartSim({{"ed", "generate:ed25519"}}, {{"env-ed", "signing", "ed", "Eddie Ed25519"}});
    ProgramResult r = Config({"sync"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(Primary().size(), 1u);

    r = Config({"unsync"}, false);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(testutil::Contains(r.out, "SUCCESS: One key unsynchronized from the gpg keychain at '" + home_ + "/'\n")) << r.out;
    EXPECT_TRUE(Primary().empty());
    // The agent no longer names the daemon.
    const std::string conf = "\n" + File("gpg-agent.conf");
    EXPECT_FALSE(testutil::Contains(conf, "\nscdaemon-program")) << conf;
}

// A user who took sync's line out of gpg-agent.conf can still unsync: the
// sync state says what sync changed and which daemon it named. When no
// daemon can be found, unsync says what is missing.
TEST_F(SyncTest, UnsyncFollowsTheSyncStateWhenTheDaemonLineIsGone)
{
    const std::string agentConf = "scdaemon-program /usr/lib/gnupg/scdaemon\ndefault-cache-ttl 600\n";
    testutil::WriteFile(home_ + "/gpg-agent.conf", agentConf);
    StartSim({{"ed", "generate:ed25519"}}, {{"env-ed", "signing", "ed", "Eddie Ed25519"}});
    ProgramResult r = Config({"sync"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(Primary().size(), 1u);
    std::string conf = File("gpg-agent.conf");
    ASSERT_EQ(conf.rfind("scdaemon-program \"", 0), 0u) << conf;
    testutil::WriteFile(home_ + "/gpg-agent.conf", conf.substr(conf.find('\n') + 1));

    // No daemon directory given, and none named in gpg-agent.conf.
    r = Config({"unsync"}, false);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(testutil::Contains(r.out, "NOTICE: '" + home_ + "/gpg-agent.conf' does not name orvaltscd any more; "
                                          "unsync follows the sync state file '" + home_ +
                                          "/.orvaltscd-sync-state.txt'\n"))
        << r.out;
    EXPECT_TRUE(testutil::Contains(r.out, "SUCCESS: One key unsynchronized from the gpg keychain at '" + home_ + "/'\n"))
        << r.out;
    EXPECT_TRUE(Primary().empty());
    EXPECT_EQ(File("gpg-agent.conf"), agentConf);
    EXPECT_FALSE(Exists(".orvaltscd-sync-state.txt"));

    // A state (as an earlier version wrote it) that names a daemon no longer
    // there: nothing is touched, and the message says what to give.
    const std::string state = "orvaltscd sync state 1\nedit gpg-agent.conf old\n"
                              "add scdaemon-program \"/nonexistent/orvaltscd\"\nend\n";
    testutil::WriteFile(home_ + "/.orvaltscd-sync-state.txt", state);
    r = Config({"unsync"}, false);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(testutil::Contains(r.out, "ERROR: Could not locate the orvaltscd executable\n")) << r.out;
    EXPECT_TRUE(testutil::Contains(r.out, "NOTICE: Neither gpg-agent.conf nor the sync state names an orvaltscd that "
                                          "can be run; give its directory with --scdpath\n"))
        << r.out;
    r = Config({"unsync", "--scdpath", home_}, false);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(testutil::Contains(r.out, "NOTICE: There is no usable orvaltscd in '" + home_ + "'\n")) << r.out;
    EXPECT_EQ(File("gpg-agent.conf"), agentConf);
    EXPECT_EQ(File(".orvaltscd-sync-state.txt"), state);
}

// A sync state that cannot be used stops unsync before anything changes;
// without it, unsync takes the daemon's options out as well as it can.
TEST_F(SyncTest, UnsyncRefusesAMalformedSyncState)
{
    testutil::WriteFile(home_ + "/gpg-agent.conf", "default-cache-ttl 600\n");
    StartSim({{"ed", "generate:ed25519"}}, {{"env-ed", "signing", "ed", "Eddie Ed25519"}});
    ProgramResult r = Config({"sync"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string synced = File("gpg-agent.conf");
    testutil::WriteFile(home_ + "/.orvaltscd-sync-state.txt", "orvaltscd sync state 1\nedit gpg.conf old\n");

    r = Config({"unsync"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(testutil::Contains(r.out, "ERROR: The sync state file '" + home_ + "/.orvaltscd-sync-state.txt' cannot be used (")) << r.out;
    EXPECT_FALSE(testutil::Contains(r.out, "Deleting keys")) << r.out;
    EXPECT_EQ(Primary().size(), 1u);
    EXPECT_EQ(File("gpg-agent.conf"), synced);

    std::filesystem::remove(home_ + "/.orvaltscd-sync-state.txt");
    r = Config({"unsync"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Primary().empty());
    EXPECT_EQ(File("gpg-agent.conf"), "# scdaemon-program \"" + testutil::kScdDaemon + "\"\ndefault-cache-ttl 600\n");
}

// gpg exits 2 the first time it checks a trust database that holds owner
// trust for a key no longer in the keyring ("public key of ultimately trusted
// key ... not found"), as after a key was moved to a card. That is no reason
// to take GnuPG for missing: the sync goes through.
TEST_F(SyncTest, AKeyringThatGpgComplainsAboutIsStillSynchronized)
{
    const std::string own = OwnKey();
    ASSERT_EQ(own.size(), 40u);
    ProgramResult r = Gpg({"--import-ownertrust"}, "0123456789ABCDEF0123456789ABCDEF01234567:6:\n");
    ASSERT_EQ(r.status, 0) << r.err;
    StartSim({{"ed", "generate:ed25519"}}, {{"env-ed", "signing", "ed", "Eddie Ed25519"}});

    r = Config({"sync"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(testutil::Contains(r.out, "Could not find the GnuPG executables")) << r.out;
    EXPECT_TRUE(testutil::Contains(r.out, "SUCCESS: One key synchronized with the gpg keychain at '" + home_ + "/'\n")) << r.out;
    const std::string eddie = Primary()["Eddie Ed25519"];
    ASSERT_EQ(eddie.size(), 40u);
    EXPECT_EQ(Secret()[eddie].size(), 32u);
}

// A full disk in the GnuPG home: the error names the write that failed (not
// a missing GnuPG), nothing is half written, no success is claimed; once
// there is room again the same sync goes through.
TEST_F(SyncTest, AFullDiskNamesTheFailedWrite)
{
    if (!SmallHome())
        GTEST_SKIP() << "needs root to mount a small file system as the GnuPG home";
    StartSim({{"ed", "generate:ed25519"}}, {{"env-ed", "signing", "ed", "Eddie Ed25519"}});
    FillHome("filler");

    ProgramResult r = Config({"sync"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(testutil::Contains(r.out, "ERROR: Configuration file '" + home_ +
                               "/gpg.conf' could not be written: No space left on device [28]\n"))
        << r.out;
    EXPECT_FALSE(testutil::Contains(r.out, "Could not find the GnuPG executables")) << r.out;
    EXPECT_FALSE(testutil::Contains(r.out, "SUCCESS")) << r.out;
    EXPECT_TRUE(testutil::Contains(r.out, "ERROR: Sync incomplete: no keys synchronized with the gpg keychain at '" + home_ +
                               "/'\n"))
        << r.out;
    // Nothing half written is left behind: only the filler and what gpg made.
    for (const auto &entry : std::filesystem::directory_iterator(home_)) {
        const std::string name = entry.path().filename();
        EXPECT_TRUE(name.find("gpg.conf") == std::string::npos && name.find("gpg-agent.conf") == std::string::npos)
            << name;
    }

    std::filesystem::remove(home_ + "/filler");
    r = Config({"sync"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(testutil::Contains(r.out, "SUCCESS: One key synchronized with the gpg keychain at '" + home_ + "/'\n")) << r.out;
}

TEST_F(SyncTest, NoObjectsOnTheServerIsNoSuccess)
{
    // The export answers 4: nothing is imported, the rest still runs.
    StartSim({}, {});
    ProgramResult r = Config({"sync"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("NOTICE: No objects are available. Verify that the authenticated user is assigned the "
                                 "'key-user' role only within the project.\n"));
    EXPECT_THAT(r.out, HasSubstr("INFO: No keys found to synchronize with the gpg keychain at '" + home_ + "/'\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("ERROR")));
    EXPECT_THAT(File("gpg-agent.conf"), HasSubstr("scdaemon-program"));
    EXPECT_TRUE(Primary().empty());
}

TEST_F(SyncTest, GrantAndInstallationChecksComeFirst)
{
    // No grant: nothing of GnuPG is touched.
    StartSim({{"ed", "generate:ed25519"}}, {{"env-ed", "signing", "ed", "Eddie Ed25519"}});
    testutil::SetUserValues("scd", {{"Access Token", ""}});
    ProgramResult r = Config({"sync"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_THAT(r.out, HasSubstr("ERROR: No grant found.\n"));
    EXPECT_FALSE(Exists("gpg-agent.conf"));

    // A grant the authentication server does not know.
    testutil::SetUserValues("scd", {{"Access Token", "AT-UNKNOWN"}});
    r = Config({"sync"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_THAT(r.out, HasSubstr("ERROR: Stored grant is not recognized by the authentication server."));
    EXPECT_FALSE(Exists("gpg-agent.conf"));

    testutil::SetUserValues("scd", {{"Access Token", "AT-SCD"}});
    // A daemon directory without the daemon.
    r = Config({"sync", "--scdpath", home_}, false);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_THAT(r.out, HasSubstr("ERROR: Could not locate the orvaltscd executable\n"));
    EXPECT_FALSE(Exists("gpg-agent.conf"));
    // No GnuPG where the bindir option points.
    r = Config({"sync", "--bindir", home_});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_THAT(r.out, HasSubstr("ERROR: Could not find the GnuPG executables; Is gpg installed and in the path?\n"));
    EXPECT_FALSE(Exists("gpg-agent.conf"));

    // Under the PKCS#11 driver sync only checks the grant; unsync does
    // nothing.
    testutil::SetUserValues("pkcs11", {{"Auth Server Url", sim_->url("vavared/")},
                                       {"Hsm Server Url", sim_->url("dezeve/")},
                                       {"CA Trust", sim_->ca_path()},
                                       {"Access Token", "AT-SCD"}});
    for (const char *command : {"sync", "unsync"}) {
        const size_t before = testutil::RequestsTo(*sim_, "/vavared/Authorize/verify").size();
        r = RunWith({command}, Options(), "--p11");
        EXPECT_EQ(r.status, 0) << command << "\n" << r.out;
        EXPECT_EQ(testutil::RequestsTo(*sim_, "/vavared/Authorize/verify").size(),
                  before + (command == std::string("sync") ? 1 : 0));
    }
    EXPECT_FALSE(Exists("gpg-agent.conf"));

    // unsync before any sync changes nothing.
    testutil::WriteFile(home_ + "/gpg-agent.conf", "default-cache-ttl 600\n");
    r = Config({"unsync"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_THAT(r.out, HasSubstr("Has 'sync' been run?"));
    EXPECT_EQ(File("gpg-agent.conf"), "default-cache-ttl 600\n");
    EXPECT_FALSE(Exists("gpg-agent.conf.bak"));
}

}  // namespace clientconfig_sync_test
