// The daemon's grant while other programs renew it. With short-lived access
// tokens and rotating refresh tokens, a one-shot daemon renewing the same
// configuration's grant uses up the refresh token that gpg-agent's daemon
// holds: the daemon then takes the grant the other program stored, and
// signing through gpg-agent goes on.
#include "child.h"
#include "configenv.h"
#include "gcrypt_check.h"
#include "program.h"
#include "scd_scenario.h"
#include "sim_client.h"
#include "sim_fixture.h"
#include "testjson.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace scd_grant_renewal_test {

ORVALT_ISOLATE_CONFIG("scd");

using testutil::CardObject;
using testutil::ProgramResult;

using testutil::kScdDaemon;

class ScdGrantRenewalTest : public testutil::ScdDaemonTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(testutil::GcryptStart());
        home_ = NewGnupgHome();
        UseDaemonInAgent(home_);
    }

    // One signing card. Access tokens the server issues live 5 seconds, so
    // that every request renews the grant first, and each renewal rotates
    // the refresh token. The configuration holds a seeded grant that never
    // expires at the server, without a stored expiry: nothing is renewed
    // until Expire(). scripts: further members of the scenario.
    void StartShortLived(const std::string &scripts = "")
    {
        testutil::SimOptions o;
        o.scenario = testutil::CardScenario({{"p256", "generate:p256"}}, {{"env-a", "signing", "p256", "Alice P-256"}},
                                            false, R"(, "grants": {"access_expires_in": 5, "rotate_refresh": true})" +
                                                       scripts);
        const std::string seeded = R"({"user": "alice", "access_token": "AT-SCD"})";
        const size_t at = o.scenario.find(seeded);
        ASSERT_NE(at, std::string::npos);
        o.scenario.replace(at, seeded.size(), R"({"user": "alice", "access_token": "AT-SCD", "refresh_token": "RT-SCD"})");
        sim_ = std::make_unique<testutil::SimServer>(o);
        testutil::ConfigureScdForSim(*sim_);
        testutil::SetUserValues("scd", {{"Refresh Token", "RT-SCD"}, {"Access Expires", ""}, {"Network Timeout", "600000"}});
    }

    // gpg imports the card's key, exported by the one-shot daemon, and
    // learns the card through the agent.
    void ImportCard()
    {
        ProgramResult r = testutil::RunProgram({kScdDaemon, "export-all"}, Options());
        ASSERT_EQ(r.status, 0) << r.err;
        testutil::WriteFile(home_ + "/card.gpg", r.out);
        r = Gpg({"--import", home_ + "/card.gpg"});
        ASSERT_EQ(r.status, 0) << r.err;
        r = Gpg({"--card-status"});
        ASSERT_EQ(r.status, 0) << r.err;
        r = Gpg({"--with-colons", "--list-keys"});
        key_ = testutil::PrimaryFingerprintsByUid(r.out)["Alice P-256"];
        ASSERT_EQ(key_.size(), 40u) << r.out;
        testutil::WriteFile(home_ + "/message.txt", "Signed while others renew the grant.\n");
        ASSERT_TRUE(sim_->Requests().size() > 0 && Renewals() == 0);
    }

    // The stored grant counts as due from now on, and the agent's daemon
    // starts afresh with it at the next use.
    void Expire()
    {
        testutil::SetUserValues("scd", {{"Access Expires", std::to_string(time(nullptr) - 10)}});
        ProgramResult r = ConnectAgent(home_, {"SCD GETINFO pid"});
        const size_t at = r.out.find("D ");
        ASSERT_NE(at, std::string::npos) << r.out << r.err;
        const std::string pid = std::to_string(std::stol(r.out.substr(at + 2)));
        r = ConnectAgent(home_, {"SCD KILLSCD"});
        ASSERT_EQ(r.out, "OK\n") << r.err;
        // Gone, and reaped by the agent, which then starts another.
        ASSERT_TRUE(testutil::WaitUntil([&] { return !std::filesystem::exists("/proc/" + pid); }));
    }

    testutil::ProgramOptions Options() const
    {
        testutil::ProgramOptions o;
        o.env = {"GNUPGHOME=" + home_};
        o.timeout_ms = 120000;
        return o;
    }

    ProgramResult Gpg(std::vector<std::string> args) const
    {
        std::vector<std::string> argv = {"gpg", "--homedir", home_, "--batch", "--yes"};
        argv.insert(argv.end(), args.begin(), args.end());
        return testutil::RunProgram(argv, Options());
    }

    // gpg signs through the agent and the daemon, and verifies the
    // signature; empty when both worked, else what went wrong.
    std::string SignAndVerify(const std::string &name) const
    {
        const std::string sig = home_ + "/" + name + ".sig", message = home_ + "/message.txt";
        ProgramResult r = Gpg({"-u", key_ + "!", "--detach-sign", "-o", sig, message});
        if (r.status != 0)
            return "signing failed: " + r.err;
        r = Gpg({"--verify", sig, message});
        if (r.status != 0 || !testutil::Contains(r.err, "Good signature from \"Alice P-256\""))
            return "verification failed: " + r.err;
        return "";
    }

    // Another program renews the same configuration's grant: a one-shot
    // daemon listing the cards.
    ProgramResult OneShotList() const { return testutil::RunProgram({kScdDaemon, "--no-server", "list"}, Options()); }

    size_t Renewals() const { return testutil::RequestsTo(*sim_, "/vavared/authorize/token").size(); }

    std::string home_;
    std::string key_;
};

// The daemon's renewal waits at the server while a one-shot daemon renews
// with the same refresh token and stores the result; released, the
// daemon's renewal is refused as already used. The daemon takes the grant
// the other program stored, and the signature in progress and the next one
// succeed.
TEST_F(ScdGrantRenewalTest, SigningGoesOnAfterAnotherProgramWinsTheRenewal)
{
    testutil::TempDir release;
    const std::string go = release.file("go");
    StartShortLived(R"(, "scripts": {"/vavared/authorize/token": [{"action": "stall", "until": ")" + go +
                    R"("}, "pass"]})");
    ImportCard();
    Expire();

    testutil::ChildRun signing([&] { return SignAndVerify("first"); });
    ASSERT_TRUE(testutil::WaitUntil([&] { return Renewals() == 1; }));
    ProgramResult other = OneShotList();
    EXPECT_EQ(other.status, 0) << other.out << other.err;
    const size_t beforeRelease = Renewals();
    EXPECT_GE(beforeRelease, 2u);
    // The other program stored its renewal; the daemon's still waits.
    const std::string stored = testutil::UserValue("scd", "Refresh Token").value_or("");
    EXPECT_NE(stored, "RT-SCD");
    testutil::WriteFile(go, "");

    testutil::ChildResult first = signing.Wait();
    EXPECT_EQ(first.status, 0) << first.report << first.err;
    EXPECT_EQ(SignAndVerify("second"), "");

    const std::vector<testutil::SimRequest> renewals = testutil::RequestsTo(*sim_, "/vavared/authorize/token");
    ASSERT_GT(renewals.size(), beforeRelease);
    EXPECT_EQ(testutil::Json::Parse(renewals[0].body)["refresh_token"].str(), "RT-SCD");
    // After the refusal the daemon renewed with what the other program
    // stored, not with its used-up token again.
    EXPECT_EQ(testutil::Json::Parse(renewals[beforeRelease].body)["refresh_token"].str(), stored);
    for (size_t i = beforeRelease + 1; i < renewals.size(); ++i)
        EXPECT_NE(testutil::Json::Parse(renewals[i].body)["refresh_token"].str(), "RT-SCD") << i;
    EXPECT_EQ(testutil::UserValue("scd", "Refresh Token").value_or(""), testutil::SimTokens(*sim_, "refresh").back());
    EXPECT_TRUE(testutil::UnrecordedLiveGrants(*sim_, "scd").empty());
}

// The racing loop: gpg signs while a one-shot daemon lists the cards, both
// renewing the same grant. In every other round the one-shot daemon goes
// first, so that the refresh token the agent's daemon holds is always used
// up when it signs: those rounds never fail. The rounds that race may lose
// one; the daemon is never left stuck: signing works after the last round.
TEST_F(ScdGrantRenewalTest, SigningRecoversFromRacingRenewals)
{
    StartShortLived();
    ImportCard();
    Expire();
    constexpr int kRounds = 12;
    int raced = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round % 2 == 0) {
            ProgramResult other = OneShotList();
            EXPECT_EQ(other.status, 0) << other.err;
            const std::string stored = testutil::UserValue("scd", "Refresh Token").value_or("");
            const size_t before = Renewals();
            EXPECT_EQ(SignAndVerify("round"), "");
            // The daemon renewed with what the one-shot daemon stored, not
            // with the token that one used up.
            const std::vector<testutil::SimRequest> renewals = testutil::RequestsTo(*sim_, "/vavared/authorize/token");
            ASSERT_GT(renewals.size(), before);
            EXPECT_EQ(testutil::Json::Parse(renewals[before].body)["refresh_token"].str(), stored);
            continue;
        }
        testutil::ChildRun signing([&] { return SignAndVerify("round"); });
        ProgramResult other = OneShotList();
        const testutil::ChildResult signed_ = signing.Wait();
        raced += (signed_.status != 0) + (other.status != 0);
    }
    RecordProperty("failed_in_racing_rounds", raced);
    EXPECT_GE(Renewals(), static_cast<size_t>(2 * kRounds));
    for (const char *name : {"after1", "after2", "after3"})
        EXPECT_EQ(SignAndVerify(name), "");
    EXPECT_EQ(OneShotList().status, 0);
    EXPECT_EQ(testutil::UserValue("scd", "Refresh Token").value_or(""), testutil::SimTokens(*sim_, "refresh").back());
}

}  // namespace scd_grant_renewal_test
