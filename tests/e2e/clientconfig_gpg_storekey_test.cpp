// clientconfig storekey under the GnuPG driver, with the real GnuPG on a
// pseudo-terminal: the utility selects the environment's virtual card, gpg's
// own key editor moves the user's secret key onto it (the daemon uploads it
// to the simulator), the card's earlier key leaves the keyring and a sync
// brings in the card's new key. The user answers gpg's questions, as on a
// console.
#include "configenv.h"
#include "gnupghome.h"
#include "program.h"
#include "pty_harness.h"
#include "scd_scenario.h"
#include "sim_client.h"
#include "sim_fixture.h"
#include "testutil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace clientconfig_gpg_storekey_test {

ORVALT_ISOLATE_CONFIG("pkcs11", "scd");

using ::testing::HasSubstr;
using ::testing::Not;

using testutil::CardObject;
using testutil::ProgramResult;

using testutil::kClientConfig;
using testutil::kScdDaemon;
const std::string kOwnUid = "Ann <ann@example.org>";

// One key of a colon listing.
struct Key {
    std::string fingerprint;
    std::string keygrip;
    std::string card;  // the card serial of a secret key ("" for none)
};

// The user's answers to gpg's key editor: move the primary key into the
// card's signature slot, replacing the key there.
void MoveToSigningSlot(testutil::PtyHarness &pty)
{
    ASSERT_TRUE(pty.WaitForOutput("Really move the primary key? (y/N)")) << pty.Output();
    pty.Send("y\r");
    ASSERT_TRUE(pty.WaitForOutput("Your selection?")) << pty.Output();
    pty.Send("1\r");
    ASSERT_TRUE(pty.WaitForOutput("Replace existing key? (y/N)")) << pty.Output();
    pty.Send("y\r");
}

class GpgStoreKey : public ::testing::Test {
protected:
    void SetUp() override
    {
        // storekey takes no directory options: the daemon is found beside
        // the utility's own executable.
        std::filesystem::copy_file(kClientConfig, bin_.file("clientconfig"));
        chmod(bin_.file("clientconfig").c_str(), 0755);
        std::filesystem::create_symlink(kScdDaemon, bin_.file("orvaltscd"));
    }

    std::vector<std::string> Env() const
    {
        return {"GNUPGHOME=" + home_, "COLUMNS=200", "NO_COLOR=1"};
    }

    ProgramResult Gpg(std::vector<std::string> args) const
    {
        std::vector<std::string> argv = {"gpg", "--homedir", home_, "--batch", "--yes"};
        argv.insert(argv.end(), args.begin(), args.end());
        testutil::ProgramOptions o;
        o.env = Env();
        o.timeout_ms = 120000;
        return testutil::RunProgram(argv, o);
    }

    ProgramResult Config(std::vector<std::string> args) const
    {
        args.insert(args.begin(), {bin_.file("clientconfig"), "--gpg"});
        testutil::ProgramOptions o;
        o.env = Env();
        o.timeout_ms = 120000;
        return testutil::RunProgram(args, o);
    }

    void StartSim(const std::vector<CardObject> &objects)
    {
        sim_ = testutil::StartCardSim({{"old", "generate:p256"}, {"other", "generate:p256"}}, objects);
    }

    // The server's keys in the keyring, linked to their cards, and the
    // user's own key beside them.
    void SyncAndMakeOwnKey()
    {
        ProgramResult r = Config({"sync"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        r = Gpg({"--pinentry-mode", "loopback", "--passphrase", "", "--quick-gen-key", kOwnUid, "nistp256", "sign",
                 "never"});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // Primary keys by user ID (secret: with their card).
    std::map<std::string, Key> Keys(bool secret) const
    {
        ProgramResult r = Gpg({"--with-colons", "--with-keygrip", secret ? "--list-secret-keys" : "--list-keys"});
        std::map<std::string, Key> out;
        std::stringstream in(r.out);
        std::string line;
        Key key;
        bool primary = false;
        while (std::getline(in, line)) {
            std::vector<std::string> f = testutil::ColonFields(line);
            if (f.empty())
                continue;
            if (f[0] == "pub" || f[0] == "sec" || f[0] == "sub" || f[0] == "ssb") {
                primary = f[0] == "pub" || f[0] == "sec";
                if (primary)
                    key = Key{"", "", f.size() > 14 && f[14] != "+" ? f[14] : ""};
            } else if (primary && f[0] == "fpr" && f.size() > 9 && key.fingerprint.empty()) {
                key.fingerprint = f[9];
            } else if (primary && f[0] == "grp" && f.size() > 9 && key.keygrip.empty()) {
                key.keygrip = f[9];
            } else if (primary && f[0] == "uid" && f.size() > 9) {
                out[f[9]] = key;
            }
        }
        return out;
    }

    size_t Stores() const
    {
        size_t n = 0;
        for (const auto &q : sim_->Requests())
            n += q.path == "/dezeve/api/storeobject";
        return n;
    }

    // storekey on a terminal; answer(pty) plays the user.
    int StoreKey(const std::string &label, const std::function<void(testutil::PtyHarness &)> &answer,
                 std::string &output, const std::vector<std::string> &extra = {})
    {
        testutil::PtyHarness pty({.cols = 200, .rows = 60, .answerQueries = true, .env = Env()});
        std::vector<std::string> argv = {bin_.file("clientconfig"), "--gpg", "storekey", "--uid", kOwnUid, "--label",
                                         label};
        argv.insert(argv.end(), extra.begin(), extra.end());
        pty.StartProgram(argv);
        answer(pty);
        int status = pty.Wait(120000);
        output = pty.Output();
        return status;
    }

    testutil::TempDir bin_;
    std::unique_ptr<testutil::SimServer> sim_;
    // Declared last: its agents stop before the simulator does.
    testutil::GnupgHome gnupg_;
    const std::string home_ = gnupg_.path();
};

// The whole move: the server now holds the user's key (the card's new key
// has the same keygrip), the card's earlier key is gone from the keyring,
// and the user's key signs through the card.
TEST_F(GpgStoreKey, MovesTheKeyToTheCardDeletesTheOldOneAndSyncs)
{
    // A label without a bracketed part: the daemon selects it whole. The
    // SHA-1 of "env-10" begins with 01, a byte gpg would read as card
    // version 1, which takes no such key.
    StartSim({{"env-10", "signing", "old", "Demo Signer"}});
    SyncAndMakeOwnKey();
    const std::map<std::string, Key> before = Keys(false);
    const std::string oldCard = before.at("Demo Signer").fingerprint;
    const Key own = before.at(kOwnUid);
    ASSERT_EQ(oldCard.size(), 40u);
    ASSERT_EQ(Keys(true).at(kOwnUid).card, "");

    std::string out;
    int status = StoreKey(
        "Demo Signer",
        [](testutil::PtyHarness &pty) {
            ASSERT_TRUE(pty.WaitForScreen("Do you want to continue? (y/N)")) << pty.Output();
            pty.Send("y");
            MoveToSigningSlot(pty);
        },
        out);
    ASSERT_EQ(status, 0) << out;
    EXPECT_THAT(out, HasSubstr("WARNING: The existing key stored for 'Demo Signer' will be replaced"));
    EXPECT_THAT(out, HasSubstr("SUCCESS: One key synchronized with the gpg keychain at '" + home_ + "/'"));
    EXPECT_EQ(Stores(), 1u);

    const std::map<std::string, Key> after = Keys(false);
    const std::map<std::string, Key> secret = Keys(true);
    ASSERT_EQ(after.count("Demo Signer"), 1u);
    EXPECT_NE(after.at("Demo Signer").fingerprint, oldCard);
    EXPECT_NE(Gpg({"--list-keys", oldCard}).status, 0) << "the replaced key is still in the keyring";
    // The card's key is now the user's key material.
    EXPECT_EQ(after.at("Demo Signer").keygrip, own.keygrip);
    // The user's own key is a stand-in for the card, which the new card key
    // shares.
    ASSERT_EQ(secret.count(kOwnUid), 1u);
    EXPECT_EQ(secret.at(kOwnUid).card.size(), 32u);
    EXPECT_EQ(secret.at(kOwnUid).card, secret.at("Demo Signer").card);

    testutil::WriteFile(home_ + "/m.txt", "moved to the server\n");
    ProgramResult r = Gpg({"-u", own.fingerprint + "!", "--detach-sign", "-o", home_ + "/m.sig", home_ + "/m.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = Gpg({"--status-fd", "1", "--verify", home_ + "/m.sig", home_ + "/m.txt"});
    EXPECT_THAT(r.out, HasSubstr("[GNUPG:] GOODSIG ")) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("[GNUPG:] VALIDSIG " + own.fingerprint));
}

// Declining, before gpg runs or inside gpg's own key editor, changes nothing
// in the keyring or on the server and ends with 1.
TEST_F(GpgStoreKey, DecliningChangesNothing)
{
    StartSim({{"env-p", "signing", "old", "Build Key [prod]"}});
    SyncAndMakeOwnKey();
    const std::map<std::string, Key> before = Keys(true);

    struct Case {
        const char *name;
        std::function<void(testutil::PtyHarness &)> answer;
        const char *message;
    };
    const Case cases[] = {
        {"our question",
         [](testutil::PtyHarness &pty) {
             ASSERT_TRUE(pty.WaitForScreen("Do you want to continue? (y/N)")) << pty.Output();
             pty.Send("n");
         },
         "Key store request canceled"},
        {"gpg's question",
         [](testutil::PtyHarness &pty) {
             ASSERT_TRUE(pty.WaitForScreen("Do you want to continue? (y/N)")) << pty.Output();
             pty.Send("y");
             ASSERT_TRUE(pty.WaitForOutput("Really move the primary key? (y/N)")) << pty.Output();
             pty.Send("n\r");
         },
         "ERROR: Failed to copy the key to the virtual card"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        // The bracketed word names the environment.
        EXPECT_EQ(StoreKey("prod", c.answer, out), 1) << out;
        EXPECT_THAT(out, HasSubstr(c.message));
        EXPECT_THAT(out, Not(HasSubstr("synchronized")));
        EXPECT_EQ(Stores(), 0u);
        std::map<std::string, Key> now = Keys(true);
        ASSERT_EQ(now.size(), before.size());
        for (const auto &[uid, key] : before) {
            EXPECT_EQ(now[uid].fingerprint, key.fingerprint) << uid;
            EXPECT_EQ(now[uid].card, key.card) << uid;
        }
    }
}

// A home whose agent uses the daemon but that never synced: the card's key is
// not in the keyring, so there is nothing to delete and no error about it;
// the sync at the end brings the card's new key in. "env-101" begins with
// the byte 00. The daemon is known only from the home's gpg-agent.conf: none
// lies beside the utility.
TEST_F(GpgStoreKey, AHomeThatNeverSyncedHasNothingToDelete)
{
    StartSim({{"env-101", "signing", "old", "New Signer"}});
    std::filesystem::remove(bin_.file("orvaltscd"));
    testutil::WriteFile(home_ + "/gpg-agent.conf", "scdaemon-program " + testutil::kScdDaemon + "\n");
    ProgramResult r = Gpg({"--pinentry-mode", "loopback", "--passphrase", "", "--quick-gen-key", kOwnUid,
                           "nistp256", "sign", "never"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(Keys(false).count("New Signer"), 0u);

    std::string out;
    int status = StoreKey(
        "New Signer",
        [](testutil::PtyHarness &pty) {
            // --force: no question of ours, only gpg's.
            MoveToSigningSlot(pty);
        },
        out, {"--force"});
    ASSERT_EQ(status, 0) << out;
    EXPECT_THAT(out, Not(HasSubstr("Do you want to continue?")));
    EXPECT_THAT(out, Not(HasSubstr("Failed to delete overwritten public key")));
    EXPECT_THAT(out, HasSubstr("SUCCESS: One key synchronized"));
    EXPECT_EQ(Stores(), 1u);
    const std::map<std::string, Key> after = Keys(false);
    ASSERT_EQ(after.count("New Signer"), 1u);
    EXPECT_EQ(after.at("New Signer").keygrip, after.at(kOwnUid).keygrip);
}

// Two environments share the bracketed word: the daemon's selection by the
// whole label falls back to the word and finds the other card first. The
// card is checked before anything is asked or moved.
TEST_F(GpgStoreKey, TheSelectedCardMustBeTheEnvironments)
{
    // "env-pa" sorts before "env-pb": the daemon's first "prod" card is A's.
    StartSim({{"env-pa", "signing", "old", "Signer A [prod]"}, {"env-pb", "signing", "other", "Signer B [prod]"}});
    SyncAndMakeOwnKey();
    const std::map<std::string, Key> before = Keys(true);
    ProgramResult r = Config({"storekey", "--uid", kOwnUid, "--label", "Signer B [prod]", "--force"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("ERROR: Environment 'Signer B [prod]' could not be selected.\n"));
    EXPECT_EQ(Stores(), 0u);
    EXPECT_EQ(Keys(true).size(), before.size());
    EXPECT_EQ(Keys(true).at(kOwnUid).card, "");
}

}  // namespace clientconfig_gpg_storekey_test
