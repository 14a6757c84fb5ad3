// The virtual cards under the real peers: GnuPG makes its own keys (RSA,
// NIST P-256/384/521, Ed25519), the simulator holds them (converted from the
// agent's key files by the daemon's own conversion), and a second GnuPG home
// whose agent runs our daemon must see every card with `gpg --card-status`,
// store its stand-in keys under the keygrips GnuPG computes itself, and get
// fingerprints equal to GnuPG's.
#include "configenv.h"
#include "csexp.h"
#include "dadara/cardserial.h"
#include "gcrypt_check.h"
#include "keyconvert.h"
#include "program.h"
#include "scd_scenario.h"
#include "sim_fixture.h"
#include "testutil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace scd_gpg_card_test {

ORVALT_ISOLATE_CONFIG("scd");

using ::testing::HasSubstr;
using ::testing::Not;

using testutil::CardObject;
using testutil::GcryCardSerial;
using testutil::ProgramResult;


// The private key of an agent key file in canonical form, as the agent
// sends it.
std::string AgentKey(const std::string &file)
{
    std::string key = testutil::GcryAgentKey(testutil::ReadFile(file));
    EXPECT_FALSE(key.empty()) << file;
    return key;
}

// A key GnuPG made: its fingerprint, keygrip, creation time and the DER
// file the simulator reads.
struct GpgKey {
    std::string algorithm;  // as quick-gen-key takes it
    std::string fingerprint, grip;
    time_t created = 0;
    std::string der;
    std::string attribute;  // as --card-status shows the key
};

class ScdGpgCardTest : public testutil::ScdDaemonTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(testutil::GcryptStart());
        keyHome_ = NewGnupgHome();
        cardHome_ = NewGnupgHome();
        UseDaemonInAgent(cardHome_);
    }

    ProgramResult Gpg(const std::string &home, std::vector<std::string> args, const std::string &input = "")
    {
        std::vector<std::string> argv = {"gpg", "--homedir", home, "--batch"};
        argv.insert(argv.end(), args.begin(), args.end());
        testutil::ProgramOptions o;
        o.input = input;
        o.env = {"GNUPGHOME=" + home};
        o.timeout_ms = 60000;
        return testutil::RunProgram(argv, o);
    }

    ProgramResult Agent(const std::vector<std::string> &commands) { return ConnectAgent(cardHome_, commands); }

    // A key made by GnuPG in the key home.
    GpgKey MakeKey(const std::string &algorithm, const std::string &attribute, int n)
    {
        GpgKey key;
        key.algorithm = algorithm;
        key.attribute = attribute;
        std::string uid = "Card " + std::to_string(n) + " <card" + std::to_string(n) + "@example.org>";
        ProgramResult r = Gpg(keyHome_, {"--pinentry-mode", "loopback", "--passphrase", "", "--quick-gen-key", uid,
                                         algorithm, "sign", "never"});
        EXPECT_EQ(r.status, 0) << r.err;
        r = Gpg(keyHome_, {"--with-colons", "--with-keygrip", "--list-keys", uid});
        std::stringstream in(r.out);
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> f = testutil::ColonFields(line);
            if (f.size() > 5 && f[0] == "pub")
                key.created = static_cast<time_t>(std::stoll(f[5]));
            else if (f.size() > 9 && f[0] == "fpr" && key.fingerprint.empty())
                key.fingerprint = f[9];
            else if (f.size() > 9 && f[0] == "grp" && key.grip.empty())
                key.grip = f[9];
        }
        EXPECT_EQ(key.grip.size(), 40u) << r.out;
        // The agent's key file, converted as WRITEKEY converts it.
        std::string canonical = AgentKey(keyHome_ + "/private-keys-v1.d/" + key.grip + ".key");
        std::unique_ptr<CSExp, int (*)(CSExp *)> tree(
            CSExpParse(nullptr, reinterpret_cast<const unsigned char *>(canonical.data()), canonical.size(), nullptr),
            CSExpFree);
        EXPECT_TRUE(tree) << algorithm;
        unsigned char *der = nullptr;
        size_t length = 0;
        EXPECT_EQ(CSExpExportPrivateKey(tree.get(), &der, &length, nullptr, nullptr), 0) << algorithm;
        key.der = keyHome_ + "/" + key.grip + ".der";
        testutil::WriteFile(key.der, std::string(reinterpret_cast<char *>(der), length));
        free(der);
        return key;
    }

    std::string keyHome_, cardHome_;
};

std::string Iso8601(time_t t)
{
    struct tm when {};
    gmtime_r(&t, &when);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &when);
    return text;
}

TEST_F(ScdGpgCardTest, CardStatusShowsEveryCardWithGpgsKeygripsAndFingerprints)
{
    std::vector<GpgKey> keys = {MakeKey("rsa2048", "rsa2048", 1), MakeKey("nistp256", "nistp256", 2),
                                MakeKey("nistp384", "nistp384", 3), MakeKey("nistp521", "nistp521", 4),
                                MakeKey("ed25519", "ed25519", 5)};
    ASSERT_FALSE(HasFailure());
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<CardObject> objects;
    for (size_t i = 0; i < keys.size(); ++i) {
        std::string n = std::to_string(i + 1);
        files.emplace_back("key" + n, keys[i].der);
        objects.push_back({"env-" + n, "signing", "key" + n, "Card " + n + " [card" + n + "]", Iso8601(keys[i].created)});
    }
    StartSim(files, objects);

    // Only the public keys travel to the card home.
    ProgramResult r = Gpg(keyHome_, {"--export"});
    ASSERT_EQ(r.status, 0) << r.err;
    testutil::WriteFile(keyHome_ + "/public.gpg", r.out);
    testutil::RunProgram({"gpgconf", "--homedir", keyHome_, "--kill", "all"});
    r = Gpg(cardHome_, {"--import", keyHome_ + "/public.gpg"});
    ASSERT_EQ(r.status, 0) << r.err;

    for (size_t i = 0; i < keys.size(); ++i) {
        SCOPED_TRACE(keys[i].algorithm);
        const std::string n = std::to_string(i + 1);
        const std::string serial = GcryCardSerial("env-" + n);
        r = Agent({"SCD SERIALNO --demand=" + serial, "SCD GETATTR KEY-FPR"});
        EXPECT_THAT(r.out, HasSubstr("S SERIALNO " + serial + "\n")) << r.out << r.err;
        // The fingerprint GnuPG computed for its own key.
        EXPECT_THAT(r.out, HasSubstr("S KEY-FPR 1 " + keys[i].fingerprint + "\n"));

        r = Gpg(cardHome_, {"--card-status"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_THAT(r.out, HasSubstr("Application ID ...: " + serial + "\n"));
        EXPECT_THAT(r.out, HasSubstr("Name of cardholder: Card " + n + "\n"));
        EXPECT_THAT(r.out, HasSubstr("Key attributes ...: " + keys[i].attribute + "\n"));
        // The agent keeps a stand-in for the card key under GnuPG's keygrip.
        EXPECT_TRUE(std::filesystem::exists(cardHome_ + "/private-keys-v1.d/" + keys[i].grip + ".key"));
    }

    // Every key is now a secret key on its card, found by the keygrip GnuPG
    // computes from the public key.
    r = Gpg(cardHome_, {"--with-colons", "--with-keygrip", "--list-secret-keys"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> cardOfGrip;  // keygrip -> card serial
    std::stringstream in(r.out);
    std::string line, card;
    while (std::getline(in, line)) {
        std::vector<std::string> f = testutil::ColonFields(line);
        if (f.size() > 14 && f[0] == "sec")
            card = f[14];
        else if (f.size() > 9 && f[0] == "grp")
            cardOfGrip[f[9]] = card;
    }
    for (size_t i = 0; i < keys.size(); ++i)
        EXPECT_EQ(cardOfGrip[keys[i].grip], GcryCardSerial("env-" + std::to_string(i + 1)))
            << keys[i].algorithm << "\n" << r.out;

    // Several cards through the agent: each card's LEARN gives its keygrip.
    for (size_t i = 0; i < keys.size(); ++i) {
        const std::string serial = GcryCardSerial("env-" + std::to_string(i + 1));
        r = Agent({"SCD SERIALNO --demand=" + serial, "SCD LEARN --force"});
        EXPECT_THAT(r.out, HasSubstr("S KEYPAIRINFO " + keys[i].grip + " OPENPGP.1\n"));
    }

    // Attribute reads and writes through the agent.
    r = Agent({"SCD GETATTR CARD_LIST_HUMAN", "SCD SETATTR CHV-STATUS 1", "SCD SETATTR DISP-NAME x",
               "SCD GETINFO version"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (size_t i = 0; i < keys.size(); ++i)
        EXPECT_THAT(r.out, HasSubstr(keys[i].fingerprint + " Card " + std::to_string(i + 1) + "%0A"));
    EXPECT_THAT(r.out, HasSubstr("\nOK\nERR "));  // CHV-STATUS accepted, DISP-NAME refused
    EXPECT_THAT(r.out, HasSubstr("D 24.3.0\nOK\n"));
}

TEST_F(ScdGpgCardTest, HostileLabelsAndServerFailuresLeaveTheDaemonServing)
{
    const std::string label = "Evil\nS KEY-FPR 1 00%41\r" + std::string(1000, 'x');
    StartSim({{"ec", "generate:p256"}, {"ed", "generate:ed25519"}},
             {{"env-evil", "signing", "ec", label}, {"env-fine", "signing", "ed", "Fine"}});

    ProgramResult r = Agent({"SCD SERIALNO --demand=" + GcryCardSerial("env-evil"), "SCD GETINFO pid"});
    ASSERT_EQ(r.status, 0) << r.err;
    size_t at = r.out.find("\nD ");
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string pid = r.out.substr(at + 3, r.out.find('\n', at + 3) - at - 3);
    // The name reaches the agent as one escaped status line.
    EXPECT_THAT(r.out, HasSubstr("S DISP-NAME Evil%0AS KEY-FPR 1 00%2541%0Dxxx"));
    EXPECT_THAT(r.out, Not(HasSubstr("\nS KEY-FPR")));

    r = Gpg(cardHome_, {"--card-status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Application ID ...: " + GcryCardSerial("env-evil")));
    r = Agent({"SCD GETATTR CARD_LIST_HUMAN", "SCD GETINFO pid"});
    EXPECT_THAT(r.out, HasSubstr("Evil%250AS KEY-FPR 1 00%252541%250Dxxx"));
    EXPECT_THAT(r.out, HasSubstr("D " + pid + "\nOK\n"));

    // The server goes away: SERIALNO fails, GnuPG says so, the daemon stays.
    sim_->Stop();
    r = Gpg(cardHome_, {"--card-status"});
    EXPECT_NE(r.status, 0) << r.out;
    r = Agent({"SCD SERIALNO", "SCD GETINFO pid"});
    // Nothing of the failed command is left for the next one's reply.
    size_t error = r.out.find("ERR ");
    ASSERT_NE(error, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(r.out.find('\n', error) + 1), "D " + pid + "\nOK\n") << r.out;
}

// Text with every occurrence of from replaced by to (as long as from), also
// where the key file wraps it across lines.
std::string ReplaceWrapped(std::string text, const std::string &from, const std::string &to)
{
    for (size_t start = 0; start < text.size(); ++start) {
        std::vector<size_t> at;
        for (size_t i = start; i < text.size() && at.size() < from.size(); ++i) {
            if (!at.empty() && (text[i] == '\n' || text[i] == ' '))
                continue;
            if (toupper(static_cast<unsigned char>(text[i])) != from[at.size()])
                break;
            at.push_back(i);
        }
        if (at.size() == from.size())
            for (size_t k = 0; k < at.size(); ++k)
                text[at[k]] = to[k];
    }
    return text;
}

// gpg --card-status shows a working card of ours: the version and maker,
// PIN lengths and retry counters that do not read as blocked, the name
// without the address of a user-ID-like label. A key gpg-agent learnt under
// the serial earlier versions gave the card still signs. When the server
// cannot be reached, gpg says so instead of asking for the card.
TEST_F(ScdGpgCardTest, CardStatusReadsAsAWorkingCardAndFailuresSayWhy)
{
    StartSim({{"p384", "generate:p384"}}, {{"env-p", "signing", "p384", "Card p384 <p384@example.org>"}});
    ProgramResult r = Scd({"export-all"});
    ASSERT_EQ(r.status, 0) << r.err;
    testutil::WriteFile(cardHome_ + "/cards.gpg", r.out);
    ASSERT_EQ(Gpg(cardHome_, {"--import", cardHome_ + "/cards.gpg"}).status, 0);
    const std::string serial = GcryCardSerial("env-p");
    r = Agent({"SCD SERIALNO --demand=" + serial});
    ASSERT_THAT(r.out, HasSubstr("S SERIALNO " + serial + "\n")) << r.out << r.err;

    r = Gpg(cardHome_, {"--card-status"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string &line :
         {"Application ID ...: " + serial, std::string("Version ..........: 3.4"),
          std::string("Manufacturer .....: Orvalt"), "Serial number ....: " + serial.substr(20, 8),
          std::string("Name of cardholder: Card p384"), std::string("Signature PIN ....: not forced"),
          std::string("Max. PIN lengths .: 127 127 127"), std::string("PIN retry counter : 3 0 3")})
        EXPECT_THAT(r.out, HasSubstr("\n" + line + "\n")) << r.out;
    r = Gpg(cardHome_, {"--with-colons", "--card-status"});
    EXPECT_THAT(r.out, HasSubstr("\nversion:0304:\nvendor:ff4f:Orvalt:\n")) << r.out;

    // The stand-in of the card's key, as an earlier version left it.
    r = Gpg(cardHome_, {"--with-colons", "--with-keygrip", "--list-keys"});
    std::string fingerprint, grip;
    {
        std::stringstream in(r.out);
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> f = testutil::ColonFields(line);
            if (f.size() > 9 && f[0] == "fpr" && fingerprint.empty())
                fingerprint = f[9];
            else if (f.size() > 9 && f[0] == "grp" && grip.empty())
                grip = f[9];
        }
    }
    ASSERT_EQ(grip.size(), 40u) << r.out;
    const std::string standIn = cardHome_ + "/private-keys-v1.d/" + grip + ".key";
    char former[33];
    DadAraFormerCardSerial("env-p", former);
    const std::string text = testutil::ReadFile(standIn);
    ASSERT_THAT(text, HasSubstr(serial));
    testutil::WriteFile(standIn, ReplaceWrapped(text, serial, former));
    ASSERT_THAT(testutil::ReadFile(standIn), Not(HasSubstr(serial)));
    const std::string message = cardHome_ + "/message.txt", signature = cardHome_ + "/message.sig";
    testutil::WriteFile(message, "Signed by a card known by its former serial.\n");
    r = Gpg(cardHome_, {"--yes", "-u", fingerprint + "!", "--detach-sign", "-o", signature, message});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Gpg(cardHome_, {"--verify", signature, message}).status, 0);
    r = Agent({"SCD SERIALNO --demand=" + std::string(former)});
    EXPECT_THAT(r.out, HasSubstr("S SERIALNO " + std::string(former) + "\n")) << r.out;

    // No server: gpg names the reason; nobody is asked to insert a card.
    sim_->Stop();
    r = Gpg(cardHome_, {"--yes", "-u", fingerprint + "!", "--detach-sign", "-o", signature, message});
    EXPECT_NE(r.status, 0);
    EXPECT_THAT(r.err, HasSubstr("signing failed: Network error")) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("Inappropriate ioctl")));
    r = Gpg(cardHome_, {"--card-status"});
    EXPECT_NE(r.status, 0);
    EXPECT_THAT(r.err, HasSubstr("Network error")) << r.err;
}

TEST_F(ScdGpgCardTest, CardStatusShowsEachKeysFingerprintAndCreationTime)
{
    StartSim({{"rsa", "generate:rsa2048"},
              {"rsaE", "generate:rsa2048"},
              {"ed", "generate:ed25519"},
              {"p256", "generate:p256"}},
             {{"env-full", "signing", "rsa", "Full Card", "2024-01-02T03:04:05Z"},
              {"env-full", "encryption", "rsaE", "Full Card", "2024-02-03T04:05:06Z"},
              {"env-full", "authentication", "ed", "Full Card", "2024-03-04T05:06:07Z"},
              {"env-sign", "signing", "p256", "Sign Only", "2024-04-05T06:07:08Z"}});

    // The cards' OpenPGP keys, imported as the configuration utility does;
    // gpg works out their fingerprints itself.
    ProgramResult r = Scd({"export-all"});
    ASSERT_EQ(r.status, 0) << r.err;
    testutil::WriteFile(cardHome_ + "/cards.gpg", r.out);
    r = Gpg(cardHome_, {"--import", cardHome_ + "/cards.gpg"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = Gpg(cardHome_, {"--with-colons", "--list-keys"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> fpr;  // "user ID/usage" -> fingerprint
    {
        std::vector<std::pair<std::string, std::string>> keys;  // usage, fingerprint of one key block
        std::string uid, usage;
        auto flush = [&] {
            for (const auto &[u, k] : keys)
                fpr[uid + "/" + u] = k;
            keys.clear();
        };
        std::stringstream in(r.out);
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> f = testutil::ColonFields(line);
            if (f.size() > 11 && f[0] == "pub") {
                flush();
                usage = "s";
            } else if (f.size() > 11 && f[0] == "sub") {
                usage = f[11];
            } else if (f.size() > 9 && f[0] == "fpr") {
                keys.emplace_back(usage, f[9]);
            } else if (f.size() > 9 && f[0] == "uid") {
                uid = f[9];
            }
        }
        flush();
    }

    struct Card {
        std::string keyId, name, colons;  // the card's fingerprint and time lines
    };
    auto at = [](int y, int mo, int d, int h, int mi, int s) {
        struct tm t {};
        t.tm_year = y - 1900, t.tm_mon = mo - 1, t.tm_mday = d, t.tm_hour = h, t.tm_min = mi, t.tm_sec = s;
        return std::to_string(timegm(&t));
    };
    const Card cards[] = {
        {"env-full", "Full Card",
         "fpr:" + fpr["Full Card/s"] + ":" + fpr["Full Card/e"] + ":" + fpr["Full Card/a"] + ":\nfprtime:" +
             at(2024, 1, 2, 3, 4, 5) + ":" + at(2024, 2, 3, 4, 5, 6) + ":" + at(2024, 3, 4, 5, 6, 7) + ":\n"},
        {"env-sign", "Sign Only", "fpr:" + fpr["Sign Only/s"] + ":::\nfprtime:" + at(2024, 4, 5, 6, 7, 8) + ":0:0:\n"},
    };
    ASSERT_EQ(fpr["Full Card/a"].size(), 40u) << r.out;
    for (const Card &c : cards) {
        SCOPED_TRACE(c.name);
        r = Agent({"SCD SERIALNO --demand=" + GcryCardSerial(c.keyId)});
        ASSERT_THAT(r.out, HasSubstr("S SERIALNO " + GcryCardSerial(c.keyId)));
        r = Gpg(cardHome_, {"--with-colons", "--card-status"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_THAT(r.out, HasSubstr(c.colons));
        r = Gpg(cardHome_, {"--card-status"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_THAT(r.out, Not(HasSubstr("Signature key ....: [none]")));
        EXPECT_THAT(r.out, HasSubstr("      created ....: "));
        // gpg finds the card's key in the keyring by the fingerprint.
        EXPECT_THAT(r.out, HasSubstr("General key info..: pub  "));
    }
    // The key references GnuPG uses for the standard keys.
    r = Agent({"SCD READKEY $SIGNKEYID", "SCD READKEY $AUTHKEYID"});
    EXPECT_THAT(r.out, HasSubstr("D (10:public-key(3:ecc"));
    EXPECT_THAT(r.out, HasSubstr("\nERR "));  // this card has no authentication key
}

}  // namespace scd_gpg_card_test
