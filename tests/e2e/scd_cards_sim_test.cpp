// The daemon's virtual cards against the simulator: discovery, the card and
// attribute commands over the console, the one-shot list, ownertrust and
// select commands with their exit statuses, the stored active card, server
// labels that try to break lines, and server failures. Keygrips are checked
// against libgcrypt, which also made the keys.
#include "configenv.h"
#include "csexp.h"
#include "gcrypt_check.h"
#include "keyconvert.h"
#include "program.h"
#include "scd_scenario.h"
#include "sim_client.h"
#include "sim_fixture.h"
#include "testutil.h"

#include <sodium.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace scd_cards_sim_test {

ORVALT_ISOLATE_CONFIG("scd");

using ::testing::HasSubstr;
using ::testing::Not;

using testutil::CardObject;
using testutil::GcryCardSerial;
using testutil::ProgramResult;
using testutil::SimServer;

using testutil::JoinLines;
using testutil::kScdDaemon;
using testutil::ScdDataOf;
using testutil::ScdReplies;
using testutil::Upper;
const std::string kGreeting = testutil::kScdGreeting;

const unsigned char *U(const std::string &s)
{
    return reinterpret_cast<const unsigned char *>(s.data());
}

using testutil::GcryGrip;

// A key made by libgcrypt (or libsodium), written as DER for the simulator
// by the daemon's own conversion; grip is what libgcrypt computes.
struct TestKey {
    std::string file;
    std::string grip;
};

TestKey MakeKey(const std::string &privateKey, const std::string &publicKey, const std::string &file)
{
    size_t used = 0;
    std::unique_ptr<CSExp, int (*)(CSExp *)> tree(CSExpParse(nullptr, U(privateKey), privateKey.size(), &used),
                                                  CSExpFree);
    EXPECT_TRUE(tree);
    unsigned char *der = nullptr;
    size_t length = 0;
    EXPECT_EQ(CSExpExportPrivateKey(tree.get(), &der, &length, nullptr, nullptr), 0);
    testutil::WriteFile(file, std::string(reinterpret_cast<char *>(der), length));
    free(der);
    return {file, GcryGrip(publicKey)};
}

TestKey GenerateKey(const std::string &spec, const std::string &file)
{
    gcry_sexp_t parms = nullptr, key = nullptr;
    EXPECT_EQ(gcry_sexp_new(&parms, spec.data(), spec.size(), 1), 0u);
    EXPECT_EQ(gcry_pk_genkey(&key, parms), 0u);
    gcry_sexp_t pub = gcry_sexp_find_token(key, "public-key", 0);
    gcry_sexp_t priv = gcry_sexp_find_token(key, "private-key", 0);
    TestKey made = MakeKey(testutil::GcryCanonical(priv), testutil::GcryCanonical(pub), file);
    gcry_sexp_release(pub);
    gcry_sexp_release(priv);
    gcry_sexp_release(key);
    gcry_sexp_release(parms);
    return made;
}

// An Ed25519 key whose point begins with a zero byte.
TestKey ZeroPointKey(const std::string &file)
{
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    do
        crypto_sign_keypair(pk, sk);
    while (pk[0] != 0);
    std::string q(reinterpret_cast<char *>(pk), sizeof pk), d(reinterpret_cast<char *>(sk), 32);
    auto list = [](const std::string &name, const std::string &value) {
        return "(" + std::to_string(name.size()) + ":" + name + std::to_string(value.size()) + ":" + value + ")";
    };
    std::string curve = list("curve", "Ed25519") + list("flags", "eddsa");
    std::string priv = "(11:private-key(3:ecc" + curve + list("q", q) + list("d", d) + "))";
    std::string pub = "(10:public-key(3:ecc" + curve + list("q", "\x40" + q) + "))";
    return MakeKey(priv, pub, file);
}

class ScdCardsSimTest : public testutil::ScdDaemonTest {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(testutil::GcryptStart());
        ASSERT_GE(sodium_init(), 0);
        dir_ = new testutil::TempDir();
        keys_ = new std::map<std::string, TestKey>();
        auto &k = *keys_;
        k["rsa1"] = GenerateKey("(genkey(rsa(nbits 4:2048)))", dir_->file("rsa1.der"));
        k["rsa2"] = GenerateKey("(genkey(rsa(nbits 4:2048)))", dir_->file("rsa2.der"));
        k["p256"] = GenerateKey("(genkey(ecc(curve 10:NIST P-256)))", dir_->file("p256.der"));
        k["p384"] = GenerateKey("(genkey(ecc(curve 10:NIST P-384)))", dir_->file("p384.der"));
        k["p521"] = GenerateKey("(genkey(ecc(curve 10:NIST P-521)))", dir_->file("p521.der"));
        k["ed"] = GenerateKey("(genkey(ecc(curve 7:Ed25519)(flags eddsa)))", dir_->file("ed.der"));
        k["ed0"] = ZeroPointKey(dir_->file("ed0.der"));
    }
    static void TearDownTestSuite()
    {
        delete keys_;
        delete dir_;
        keys_ = nullptr;
        dir_ = nullptr;
    }

    // The cards most tests use.
    static std::vector<CardObject> Cards()
    {
        return {
            {"env-rsa", "signing", "rsa1", "Build Key [prod]", "2024-01-02T03:04:05Z"},
            {"env-rsa", "encryption", "rsa2", "Build Key [prod]"},
            {"env-rsa", "authentication", "ed", "Build Key [prod]"},
            {"env-ec", "signing", "p256", "EC Key [ec]"},
            {"env-ec", "authentication", "p384", "EC Key [ec]"},
            {"env-521", "signing", "p521", "Big Key"},
            {"env-521", "encryption", "p521", "Big Key"},  // the same key again: shown once
            {"env-ed0", "signing", "ed0", "Zero Point"},
            {"env-issuer", "issuer", "rsa2", "Issuer Only"},
            // Another environment type: a card only with "scdalltypes".
            {"env-pair", "signing", "p256", "Key Pair", "", 4},
        };
    }

    // The cards with the keys made for this suite.
    void StartSim(const std::vector<CardObject> &objects, bool pending = false, const std::string &extra = "")
    {
        std::vector<std::pair<std::string, std::string>> files;
        for (const auto &[name, key] : *keys_)
            files.emplace_back(name, key.file);
        ScdDaemonTest::StartSim(files, objects, pending, extra);
    }

    static std::string Grip(const std::string &key) { return (*keys_)[key].grip; }

    static testutil::TempDir *dir_;
    static std::map<std::string, TestKey> *keys_;
};

testutil::TempDir *ScdCardsSimTest::dir_ = nullptr;
std::map<std::string, TestKey> *ScdCardsSimTest::keys_ = nullptr;

TEST_F(ScdCardsSimTest, LearnAndReadkeyGiveLibgcryptsKeygrips)
{
    StartSim(Cards());
    struct Card {
        std::string keyId, name;
        std::vector<std::pair<int, std::string>> slots;  // slot number, key
    };
    const Card cards[] = {
        {"env-rsa", "Build Key", {{1, "rsa1"}, {2, "rsa2"}, {3, "ed"}}},
        {"env-ec", "EC Key", {{1, "p256"}, {3, "p384"}}},
        {"env-521", "Big Key", {{1, "p521"}}},
        {"env-ed0", "Zero Point", {{1, "ed0"}}},
    };
    std::string input;
    for (const Card &c : cards)
        input += "SERIALNO --demand=" + GcryCardSerial(c.keyId) +
                 "\nLEARN --force\nREADKEY OPENPGP.1\nREADKEY OPENPGP.2\nREADKEY OPENPGP.3\nKEYINFO --list\n";
    auto replies = Session(input);
    ASSERT_EQ(replies.size(), 6 * std::size(cards))
        << JoinLines(replies.empty() ? std::vector<std::string>{} : replies[0]);
    for (size_t i = 0; i < std::size(cards); ++i) {
        const Card &c = cards[i];
        SCOPED_TRACE(c.keyId);
        const std::string serial = GcryCardSerial(c.keyId);
        auto at = replies.begin() + static_cast<std::ptrdiff_t>(6 * i);
        // Each key's fingerprint and creation time, then its keygrip.
        std::string learn = "S SERIALNO " + serial + "\nS READER Orvalt\nS APPTYPE OPENPGP\nS MANUFACTURER 65359 Orvalt\n"
                            "S DISP-NAME " + c.name + "\nS CHV-STATUS \\+1\\+127\\+127\\+127\\+3\\+0\\+3\n";
        std::string times, grips;
        std::vector<std::string> keyinfo;
        for (const auto &[slot, key] : c.slots) {
            const std::string n = std::to_string(slot);
            learn += "S KEY-FPR " + n + " [0-9A-F]{40}\n";
            times += "S KEY-TIME " + n + (c.keyId == "env-rsa" && slot == 1 ? " 1704164645\n" : " 1714564800\n");
            grips += "S KEYPAIRINFO " + Grip(key) + " OPENPGP\\." + n + "\n";
            keyinfo.push_back("S KEYINFO " + Grip(key) + " T " + serial + " OPENPGP." + n);
        }
        EXPECT_TRUE(std::regex_match(JoinLines(at[1]), std::regex(learn + times + grips + "OK\n"))) << JoinLines(at[1]);
        // What the agent computes from READKEY's answer names the same key.
        for (int slot = 1; slot <= 3; ++slot) {
            const std::vector<std::string> &reply = at[1 + slot];
            auto key = std::find_if(c.slots.begin(), c.slots.end(), [slot](const auto &s) { return s.first == slot; });
            if (key == c.slots.end()) {
                EXPECT_EQ(JoinLines(reply), "ERR 19 Unknown key\n") << slot;
                continue;
            }
            ASSERT_EQ(reply.back(), "OK") << JoinLines(reply);
            EXPECT_EQ(GcryGrip(ScdDataOf(reply)), Grip(key->second)) << slot;
        }
        // KEYINFO --list covers every card; this card's lines are among them.
        std::string all = JoinLines(at[5]);
        for (const std::string &line : keyinfo)
            EXPECT_THAT(all, HasSubstr(line + "\n")) << line << "\n" << all;
    }
}

TEST_F(ScdCardsSimTest, AttributesKeyinfoAndSelection)
{
    StartSim(Cards());
    const std::string rsa = GcryCardSerial("env-rsa"), ec = GcryCardSerial("env-ec"), big = GcryCardSerial("env-521"),
                      issuer = GcryCardSerial("env-issuer");
    // The list in serial order tells which --index each card has.
    std::vector<std::string> order = {rsa, ec, big, GcryCardSerial("env-ed0"), issuer};
    std::sort(order.begin(), order.end());
    auto indexOf = [&](const std::string &serial) {
        return std::to_string(std::find(order.begin(), order.end(), serial) - order.begin() + 1);
    };

    struct Step {
        std::string input;
        std::string output;  // regular expression of the whole reply
    };
    const std::string fpr = "[0-9A-F]{40}";
    const std::vector<Step> steps = {
        {"SERIALNO --demand=" + rsa, "S SERIALNO " + rsa + "\nS DISP-NAME Build Key\nOK\n"},
        {"GETATTR KEY-ATTR", "S KEY-ATTR 1 1 rsa2048\nS KEY-ATTR 2 1 rsa2048\nS KEY-ATTR 3 22 ed25519\nOK\n"},
        {"GETATTR KEY-FPR", "S KEY-FPR 1 " + fpr + "\nS KEY-FPR 2 " + fpr + "\nS KEY-FPR 3 " + fpr + "\nOK\n"},
        {"GETATTR KEYPAIRINFO", "OK\n"},
        {"GETATTR DISP-NAME", "S DISP-NAME Build Key\nOK\n"},
        {"GETATTR SERIALNO", "S SERIALNO " + rsa + "\nOK\n"},
        {"GETATTR CERTINFO", "OK\n"},
        {"GETATTR PUBKEY-URL", "ERR 280 Unsupported attribute\n"},
        {"LEARN --keypairinfo", "S KEYPAIRINFO " + Grip("rsa1") + " OPENPGP.1\nS KEYPAIRINFO " + Grip("rsa2") +
                                    " OPENPGP.2\nS KEYPAIRINFO " + Grip("ed") + " OPENPGP.3\nOK\n"},
        {"LEARN --bogus", "ERR 280 Unknown option\n"},
        {"KEYINFO --list=sign", ".*OPENPGP\\.1\n(S KEYINFO [^\n]* OPENPGP\\.1\n)*OK\n"},
        {"KEYINFO --list=encrypt", "S KEYINFO " + Grip("rsa2") + " T " + rsa + " OPENPGP.2\nOK\n"},
        {"KEYINFO --list=bogus", "ERR 27 Key not found\n"},
        {"KEYINFO " + Upper(Grip("p384")), "S KEYINFO " + Grip("p384") + " T " + ec + " OPENPGP.3\nOK\n"},
        {"KEYINFO --data " + Grip("ed"), "D " + Grip("ed") + " T " + rsa + " OPENPGP.3%0A\nOK\n"},
        {"KEYINFO OPENPGP.2", "S KEYINFO " + Grip("rsa2") + " T " + rsa + " OPENPGP.2\nOK\n"},
        {"KEYINFO " + std::string(40, 'A'), "ERR 27 Key not found\n"},
        {"KEYINFO a b", "ERR 280 Unknown option\n"},
        {"KEYINFO", "OK\n"},
        // KEYINFO of another card's key left the current card alone.
        {"GETATTR SERIALNO", "S SERIALNO " + rsa + "\nOK\n"},
        {"READKEY", "ERR 19 Unknown key\n"},
        {"READKEY --advanced OPENPGP.1", "ERR 280 Unsupported option\n"},
        {"READKEY --bogus", "ERR 280 Unknown option\n"},
        {"READKEY 1 2", "ERR 280 Unknown argument\n"},
        {"READKEY OPENPGP.9", "ERR 27 Key not found\n"},
        {"READKEY --info -- OPENPGP.1", "D \\(10:public-key\\(3:rsa[^\n]*\nOK\n"},
        // What GnuPG asks any card: the key references, a short serial number,
        // and the keys behind the references.
        {"GETATTR $SIGNKEYID", "S \\$SIGNKEYID OPENPGP\\.1\nOK\n"},
        {"GETATTR $ENCRKEYID", "S \\$ENCRKEYID OPENPGP\\.2\nOK\n"},
        {"GETATTR $AUTHKEYID", "S \\$AUTHKEYID OPENPGP\\.3\nOK\n"},
        {"GETATTR $DISPSERIALNO", "S \\$DISPSERIALNO " + rsa.substr(16, 4) + " " + rsa.substr(20, 8) + "\nOK\n"},
        {"GETATTR $BOGUSKEYID", "ERR 280 Unknown attribute\n"},
        {"READKEY $AUTHKEYID", "D \\(10:public-key\\(3:ecc[^\n]*\nOK\n"},
        {"READKEY $ENCRKEYID", "D \\(10:public-key\\(3:rsa[^\n]*\nOK\n"},
        {"LEARN", "S SERIALNO " + rsa + "\nS READER Orvalt\nS APPTYPE OPENPGP\nS MANUFACTURER 65359 Orvalt\n"
                  "S DISP-NAME Build Key\nS CHV-STATUS \\+1\\+127\\+127\\+127\\+3\\+0\\+3\n"
                  "S KEY-FPR 1 " + fpr + "\nS KEY-FPR 2 " + fpr + "\nS KEY-FPR 3 " + fpr + "\n"
                  "S KEY-TIME 1 1704164645\nS KEY-TIME 2 1714564800\nS KEY-TIME 3 1714564800\n"
                  "S KEYPAIRINFO " + Grip("rsa1") + " OPENPGP.1\nS KEYPAIRINFO " + Grip("rsa2") +
                  " OPENPGP.2\nS KEYPAIRINFO " + Grip("ed") + " OPENPGP.3\nOK\n"},
        {"GETATTR KEY-TIME", "S KEY-TIME 1 1704164645\nS KEY-TIME 2 1714564800\nS KEY-TIME 3 1714564800\nOK\n"},
        {"SERIALNO --demand [ec]", "S SERIALNO " + ec + "\nS DISP-NAME EC Key\nOK\n"},
        {"GETATTR KEY-ATTR", "S KEY-ATTR 1 19 nistp256\nS KEY-ATTR 3 19 nistp384\nOK\n"},
        // A slot without key has no reference to give.
        {"GETATTR $ENCRKEYID", "OK\n"},
        {"READKEY $ENCRKEYID", "ERR 19 Unknown key\n"},
        {"SERIALNO --demand=" + big, "S SERIALNO " + big + "\nS DISP-NAME Big Key\nOK\n"},
        // The encryption key repeats the signing key: slot 2 stays empty.
        {"GETATTR KEY-ATTR", "S KEY-ATTR 1 19 nistp521\nOK\n"},
        {"KEYINFO --list=encr", "S KEYINFO " + Grip("rsa2") + " T " + rsa + " OPENPGP.2\nOK\n"},
        {"READKEY OPENPGP.2", "ERR 19 Unknown key\n"},
        {"SERIALNO --index " + indexOf(rsa), "S SERIALNO " + rsa + "\nS DISP-NAME Build Key\nOK\n"},
        {"SERIALNO --index=0x" + indexOf(ec), "S SERIALNO " + ec + "\nS DISP-NAME EC Key\nOK\n"},
        // A command's status lines come before its OK or ERR, never after.
        {"SERIALNO --index 9", "S ORVALTSCD-STATUS 2\nERR 112 The requested environment is not available\n"},
        {"NOP", "OK\n"},
        {"SERIALNO --index x", "S ORVALTSCD-STATUS 1\nERR 112 The requested environment is not available\n"},
        {"SERIALNO --index " + indexOf(issuer),
         "S ORVALTSCD-STATUS 5\nERR 17 The requested environment has no secret key\n"},
        // The issuer-only card stays selected.
        {"GETATTR SERIALNO", "S SERIALNO " + issuer + "\nOK\n"},
        {"GETATTR KEY-FPR", "OK\n"},
        {"SERIALNO --index", "ERR 280 Missing required value\n"},
        {"SERIALNO --demand=", "ERR 280 Missing required value\n"},
        {"SERIALNO openpgp extra", "ERR 280 Unknown option\n"},
        // An unknown card makes the daemon ask the server afresh; the new
        // list starts on its first card.
        {"SERIALNO --demand=no-such-card",
         "S ORVALTSCD-STATUS 1\nERR 112 The requested environment is not available\n"},
        {"SERIALNO openpgp --all", "S SERIALNO " + order[0] + "\nS DISP-NAME [^\n]*\nOK\n"},
    };
    std::string input;
    for (const Step &s : steps)
        input += s.input + "\n";
    auto replies = Session(input);
    ASSERT_GE(replies.size(), steps.size());
    for (size_t i = 0; i < steps.size(); ++i)
        EXPECT_TRUE(std::regex_match(JoinLines(replies[i]), std::regex(steps[i].output)))
            << steps[i].input << "\n--- got:\n" << JoinLines(replies[i]);
}

TEST_F(ScdCardsSimTest, CardListOwnertrustAndOneShotSelection)
{
    StartSim(Cards());
    // The fingerprints of every card's keys, as KEY-FPR gives them.
    std::vector<std::string> serials;
    for (const char *id : {"env-rsa", "env-ec", "env-521", "env-ed0", "env-issuer"})
        serials.push_back(GcryCardSerial(id));
    std::sort(serials.begin(), serials.end());
    const std::string issuer = GcryCardSerial("env-issuer");
    std::string input;
    for (const std::string &s : serials)
        input += "SERIALNO --demand=" + s + "\nGETATTR KEY-FPR\n";
    input += "SERIALNO --demand=" + issuer +
             "\nGETATTR CARD_LIST_HUMAN\nGETATTR OWNERTRUST\nGETINFO card_list\nGETATTR SERIALNO\n";
    auto replies = Session(input);
    ASSERT_EQ(replies.size(), 2 * serials.size() + 5);
    const size_t lists = 2 * serials.size() + 1;
    std::map<std::string, std::string> signingFpr;
    for (size_t i = 0; i < serials.size(); ++i)
        for (const std::string &line : replies[2 * i + 1])
            if (line.rfind("S KEY-FPR 1 ", 0) == 0)
                signingFpr[serials[i]] = line.substr(12);
    EXPECT_EQ(signingFpr.size(), serials.size() - 1);  // the issuer-only card has none

    const std::map<std::string, std::string> names = {
        {GcryCardSerial("env-rsa"), "Build Key"},  {GcryCardSerial("env-ec"), "EC Key"},
        {GcryCardSerial("env-521"), "Big Key"},    {GcryCardSerial("env-ed0"), "Zero Point"},
        {GcryCardSerial("env-issuer"), "Issuer Only"}};
    // Over the protocol the lines arrive as data; in the one-shot list file
    // they stand as they are.
    auto dataLines = [](const std::vector<std::string> &reply) {
        std::vector<std::string> lines;
        std::stringstream in(ScdDataOf(reply));
        std::string line;
        while (std::getline(in, line))
            lines.push_back(line);
        return lines;
    };
    const std::vector<std::string> list = dataLines(replies[lists]);
    ASSERT_EQ(list.size(), serials.size()) << JoinLines(replies[lists]);
    EXPECT_EQ(replies[lists].size(), serials.size() + 1) << JoinLines(replies[lists]);
    std::string issuerFpr;
    for (size_t i = 0; i < serials.size(); ++i) {
        std::string position = std::to_string(i + 1);
        std::string head = std::string(3 - position.size(), ' ') + position + (serials[i] == issuer ? " * " : "   ");
        if (serials[i] == issuer) {
            // The issuer key's fingerprint stands in for the signing key's.
            std::smatch m;
            ASSERT_EQ(list[i].rfind(head, 0), 0u) << list[i];
            const std::string rest = list[i].substr(head.size());
            ASSERT_TRUE(std::regex_match(rest, m, std::regex("([0-9A-F]{40}) Issuer Only"))) << list[i];
            issuerFpr = m[1];
        } else {
            EXPECT_EQ(list[i], head + signingFpr[serials[i]] + " " + names.at(serials[i]));
        }
    }
    std::vector<std::string> trust;
    for (const std::string &s : serials)
        trust.push_back((s == issuer ? issuerFpr : signingFpr[s]) + ":6:");
    EXPECT_EQ(JoinLines(dataLines(replies[lists + 1])), JoinLines(trust));
    EXPECT_EQ(replies[lists + 1].back(), "OK");
    std::vector<std::string> cardList;
    for (const std::string &s : serials) {
        cardList.push_back("S DISP-NAME " + names.at(s));
        cardList.push_back("S SERIALNO " + s);
    }
    cardList.push_back("OK");
    EXPECT_EQ(JoinLines(replies[lists + 2]), JoinLines(cardList));
    // The card list commands leave the current card as it was.
    EXPECT_EQ(JoinLines(replies.back()), "S SERIALNO " + issuer + "\nOK\n");

    // The one-shot commands: exactly the lines in the output file.
    const std::string listFile = dir_->file("list.txt"), trustFile = dir_->file("trust.txt");
    ProgramResult r = Scd({"--out", listFile, "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    // A new process starts on the stored active card (the last selection).
    EXPECT_EQ(testutil::ReadFile(listFile), JoinLines(list));
    r = Scd({"--out", trustFile, "ownertrust"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testutil::ReadFile(trustFile), JoinLines(trust));
    // Without an output file they reach standard output as they are.
    r = Scd({"--no-server", "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, JoinLines(list) + "OK\n");

    struct Select {
        std::vector<std::string> args;
        int status;
        std::string out;  // part of standard output
    };
    const std::string rsa = GcryCardSerial("env-rsa");
    const std::string rsaIndex = std::to_string(std::find(serials.begin(), serials.end(), rsa) - serials.begin() + 1);
    const Select selects[] = {
        {{"--no-server", "select", rsaIndex}, 0, "S SERIALNO " + rsa + "\n"},
        {{"--no-server", "select", "[prod]"}, 0, "S KEY-FPR 1 " + signingFpr[GcryCardSerial("env-rsa")] + "\n"},
        {{"--no-server", "--ser", "Big Key"}, 0, "S SERIALNO " + GcryCardSerial("env-521") + "\n"},
        {{"--no-server", "select", "99"}, 2, "ERR 112 The requested environment is not available\n"},
        {{"--no-server", "select", "nothing"}, 1, "ERR 112"},
        {{"--no-server", "select",
          std::to_string(std::find(serials.begin(), serials.end(), issuer) - serials.begin() + 1)},
         5, "S ORVALTSCD-STATUS 5\nERR 17 The requested environment has no secret key\n"},
    };
    for (const Select &s : selects) {
        ProgramResult run = Scd(s.args);
        EXPECT_EQ(run.status, s.status) << s.args.back() << "\n" << run.out << run.err;
        EXPECT_THAT(run.out, HasSubstr(s.out)) << s.args.back() << "\n" << run.out;
    }

    // Objects still pending on the server: past the list's end is status 3.
    sim_.reset();
    StartSim(Cards(), true);
    r = Scd({"--no-server", "select", "99"});
    EXPECT_EQ(r.status, 3) << r.out << r.err;
}

TEST_F(ScdCardsSimTest, TheActiveCardIsStoredOnlyWhenItChanges)
{
    StartSim(Cards());
    const char *config = getenv("SCDUSERCONFIG");
    ASSERT_NE(config, nullptr);
    testutil::SetUserValues("scd", {{"SCDActiveCard", ""}});
    auto inode = [&] {
        struct stat st {};
        stat(config, &st);
        return st.st_ino;
    };
    const std::string rsa = GcryCardSerial("env-rsa"), ec = GcryCardSerial("env-ec");
    auto replies = Session("SERIALNO --demand [prod]\n");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(testutil::UserValue("scd", "SCDActiveCard").value_or(""), rsa);
    // The agent names the card before every signature: no rewrite while the
    // choice stays (the file is replaced by rename when written).
    ino_t stored = inode();
    replies = Session("SERIALNO --demand [prod]\nSERIALNO --demand=" + rsa + "\nSERIALNO --index 1\n");
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(inode(), stored);
    // The next start begins with that card; a new choice is stored.
    replies = Session("GETATTR SERIALNO\nSERIALNO --demand [ec]\n");
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(JoinLines(replies[0]), "S SERIALNO " + rsa + "\nOK\n");
    EXPECT_EQ(testutil::UserValue("scd", "SCDActiveCard").value_or(""), ec);
    EXPECT_NE(inode(), stored);
}

TEST_F(ScdCardsSimTest, ReselectingInARunningDaemonStoresTheCardAgain)
{
    StartSim(Cards());
    testutil::SetUserValues("scd", {{"SCDActiveCard", ""}});
    testutil::TempDir home;
    auto daemon = StartDaemon(home.path());
    auto select = [&](std::vector<std::string> args) {
        ProgramResult r = Scd(args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return r;
    };
    auto stored = [] { return testutil::UserValue("scd", "SCDActiveCard").value_or(""); };
    // Relayed to the running daemon.
    ProgramResult r = select({"--homedir", home.path(), "select", "[prod]"});
    ASSERT_THAT(r.err, HasSubstr("Connected to existing instance"));
    EXPECT_EQ(stored(), GcryCardSerial("env-rsa"));
    // Another process stores another card ...
    select({"--no-server", "select", "[ec]"});
    EXPECT_EQ(stored(), GcryCardSerial("env-ec"));
    // ... and choosing the first again in the running daemon stores it, so
    // that the next start begins with the card last chosen.
    select({"--homedir", home.path(), "select", "[prod]"});
    EXPECT_EQ(stored(), GcryCardSerial("env-rsa"));
    EXPECT_TRUE(daemon->running());
}

// gpg-agent walks the cards on parallel connections (SERIALNO --demand,
// then the card's key reference and key): each connection keeps the card it
// chose, whatever the others choose meanwhile. A new connection, and a
// SERIALNO that names no card, start from the card chosen last.
TEST_F(ScdCardsSimTest, EachConnectionKeepsTheCardItChose)
{
    StartSim(Cards());
    testutil::TempDir home;
    auto daemon = StartDaemon(home.path());
    const std::string rsa = GcryCardSerial("env-rsa"), ec = GcryCardSerial("env-ec");
    testutil::ScdClient first(home.file("S.scdaemon")), second(home.file("S.scdaemon"));
    ASSERT_TRUE(first.connected() && second.connected());
    EXPECT_EQ(first.Reply(), kGreeting);
    EXPECT_EQ(second.Reply(), kGreeting);
    EXPECT_EQ(first.Ask("SERIALNO --demand=" + rsa), "S SERIALNO " + rsa + "\nS DISP-NAME Build Key\nOK\n");
    EXPECT_EQ(second.Ask("SERIALNO --demand=" + ec), "S SERIALNO " + ec + "\nS DISP-NAME EC Key\nOK\n");
    // No note of a changed card: nothing changed for the first connection.
    EXPECT_EQ(first.Ask("GETATTR SERIALNO"), "S SERIALNO " + rsa + "\nOK\n");
    EXPECT_EQ(first.Ask("GETATTR $AUTHKEYID"), "S $AUTHKEYID OPENPGP.3\nOK\n");
    // The first card's authentication key is Ed25519, the second's P-384.
    EXPECT_THAT(first.Ask("READKEY $AUTHKEYID"), HasSubstr("(5:curve7:Ed25519)"));
    EXPECT_THAT(second.Ask("READKEY $AUTHKEYID"), HasSubstr("(5:curve10:NIST P-384)"));
    EXPECT_EQ(second.Ask("GETATTR SERIALNO"), "S SERIALNO " + ec + "\nOK\n");

    testutil::ScdClient third(home.file("S.scdaemon"));
    EXPECT_EQ(third.Reply(), kGreeting);
    EXPECT_EQ(third.Ask("GETATTR SERIALNO"), "S SERIALNO " + ec + "\nOK\n");
    // A selection by a one-shot command on its own connection reaches the
    // others at their next SERIALNO without a card named.
    ProgramResult r = Scd({"--homedir", home.path(), "select", "[prod]"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(second.Ask("GETATTR SERIALNO"), "S SERIALNO " + ec + "\nOK\n");
    EXPECT_EQ(second.Ask("SERIALNO"), "S SERIALNO " + rsa + "\nS DISP-NAME Build Key\nOK\n");
    EXPECT_EQ(second.Ask("GETATTR SERIALNO"), "S SERIALNO " + rsa + "\nOK\n");
}

TEST_F(ScdCardsSimTest, RelayedOneShotCommandsPrintWhatADirectRunPrints)
{
    StartSim(Cards());
    // Both runs start on the same card.
    testutil::SetUserValues("scd", {{"SCDActiveCard", GcryCardSerial("env-ec")}});
    const std::vector<std::vector<std::string>> commands = {
        {"list"}, {"ownertrust"}, {"select", "[ec]"}, {"select", "99"}, {"--ser", "no such card"}};
    testutil::TempDir home;
    std::vector<ProgramResult> relayed;
    {
        auto daemon = StartDaemon(home.path());
        for (const auto &command : commands) {
            std::vector<std::string> args = {"--homedir", home.path()};
            args.insert(args.end(), command.begin(), command.end());
            relayed.push_back(Scd(args));
            EXPECT_THAT(relayed.back().err, HasSubstr("Connected to existing instance"));
        }
        EXPECT_EQ(Scd({"--homedir", home.path(), "shutdown"}).status, 0);
        EXPECT_TRUE(testutil::WaitUntil([&] { return !daemon->running(); }));
    }
    for (size_t i = 0; i < commands.size(); ++i) {
        std::vector<std::string> args = {"--homedir", home.path()};
        args.insert(args.end(), commands[i].begin(), commands[i].end());
        ProgramResult direct = Scd(args);
        ASSERT_THAT(direct.err, Not(HasSubstr("Connected to existing instance")));
        EXPECT_EQ(relayed[i].out, direct.out) << commands[i][0];
        EXPECT_EQ(relayed[i].status, direct.status) << commands[i][0] << "\n" << direct.out;
    }
    // The card list as lines of text, not protocol data.
    EXPECT_TRUE(std::regex_match(relayed[0].out, std::regex("(  [1-5] [ *] ([0-9A-F]{40})? [^\n]+\n){5}OK\n")))
        << relayed[0].out;
    EXPECT_EQ(relayed[3].status, 2);
    EXPECT_EQ(relayed[4].status, 1);
}

TEST_F(ScdCardsSimTest, AFailedCommandEndsWithItsErrorAndTheConnectionGoesOn)
{
    StartSim(Cards());
    testutil::TempDir home;
    auto daemon = StartDaemon(home.path());
    testutil::ScdClient client(home.file("S.scdaemon"));
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.Reply(), kGreeting);
    // The notes that the current card changed may precede any reply.
    auto reply = [&client] {
        return std::regex_replace(client.Reply(), std::regex("S DEVINFO_STATUS [a-z]+\n"), "");
    };
    ASSERT_TRUE(client.Send("SERIALNO --demand [prod]\n"));
    EXPECT_EQ(reply(), "S SERIALNO " + GcryCardSerial("env-rsa") + "\nS DISP-NAME Build Key\nOK\n");
    std::vector<std::string> order;
    for (const char *id : {"env-rsa", "env-ec", "env-521", "env-ed0", "env-issuer"})
        order.push_back(GcryCardSerial(id));
    std::sort(order.begin(), order.end());
    const std::string issuer = std::to_string(std::find(order.begin(), order.end(), GcryCardSerial("env-issuer")) -
                                              order.begin() + 1);
    struct Case {
        std::string input, reply;
    };
    const std::string unavailable = "ERR 112 The requested environment is not available\n";
    const Case cases[] = {
        {"FROB", "ERR 275 Unknown command\n"},
        {"\x01%00 \x7f", "ERR 275 Unknown command\n"},
        {"GETATTR", "ERR 280 Missing required argument\n"},
        {"GETATTR $AUTHKEYID extra", "ERR 280 Unexpected argument\n"},
        {"GETATTR NOSUCH", "ERR 280 Unknown attribute\n"},
        {"GETINFO PUBKEY-URL", "ERR 280 Unsupported attribute\n"},
        {"SERIALNO --index 99", "S ORVALTSCD-STATUS 2\n" + unavailable},
        {"SERIALNO --index 0x", "S ORVALTSCD-STATUS 1\n" + unavailable},
        {"SERIALNO a b", "ERR 280 Unknown option\n"},
        {"LEARN --all", "ERR 280 Unknown option\n"},
        {"KEYINFO --list=bogus", "ERR 27 Key not found\n"},
        {"READKEY $NOKEYID", "ERR 27 Key not found\n"},
        {"READKEY --advanced $SIGNKEYID", "ERR 280 Unsupported option\n"},
        {"PKSIGN --hash", "ERR 280 Missing required value\n"},
        {"PKSIGN OPENPGP.7", "ERR 27 Key not found\n"},
        {"PKVERIFY 1", "ERR 79 The SETDATA command must be used before this command\n"},
        {"PKDECRYPT a b", "ERR 280 Unknown argument\n"},
        {"SETDATA", "ERR 280 Missing required argument\n"},
        {"SETATTR DISP-NAME x", "ERR 280 Unsupported attribute\n"},
        {"WRITEKEY OPENPGP.1", "ERR 19 Unwilling to overwrite existing key without --force option\n"},
        {"EXPORT --bogus", "S ORVALTSCD-STATUS 1\nERR 280 Unknown option\n"},
        {"HELP a b", "ERR 280 Unexpected argument\n"},
        {"RECORD", "ERR 280 Command not available\n"},
        {"SETDATA 0", "ERR 280 Odd number of hex digits\n"},
        // Last, as they change the current card.
        {"SERIALNO --index " + issuer, "S ORVALTSCD-STATUS 5\nERR 17 The requested environment has no secret key\n"},
        {"SERIALNO --demand=[none]", "S ORVALTSCD-STATUS 1\n" + unavailable},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(client.Send(c.input + "\nGETINFO version\n"));
        EXPECT_EQ(reply(), c.reply) << c.input;
        EXPECT_EQ(reply(), "D 24.3.0\nOK\n") << c.input;
    }
    EXPECT_TRUE(daemon->running());
}

TEST_F(ScdCardsSimTest, HostileLabelStaysOneEscapedLine)
{
    const std::string label = "Evil\nS KEY-FPR 1 0000%41\r" + std::string(1000, 'x');
    StartSim({{"env-evil", "signing", "rsa1", label}, {"env-ok", "signing", "p256", "Fine"}});
    ProgramResult r;
    auto replies = Session("SERIALNO --demand=" + GcryCardSerial("env-evil") +
                               "\nGETATTR DISP-NAME\nGETATTR CARD_LIST_HUMAN\nGETINFO card_list\nNOP\n",
                           &r);
    ASSERT_EQ(replies.size(), 5u) << r.out;
    const std::vector<std::string> &name = replies[1];
    ASSERT_EQ(name.size(), 2u) << JoinLines(name);
    EXPECT_EQ(name[0].rfind("S DISP-NAME Evil%0AS KEY-FPR 1 0000%2541%0Dxxx", 0), 0u) << name[0];
    EXPECT_LE(name[0].size() + 1, 1000u);
    // Two card lines, sent as data: the name escaped by the protocol's
    // rule (and that escaped again by the data lines).
    std::string data = ScdDataOf(replies[2]);
    EXPECT_EQ(std::count(data.begin(), data.end(), '\n'), 2) << data;
    EXPECT_THAT(data, HasSubstr(" Evil%0AS KEY-FPR 1 0000%2541%0Dxxx"));
    for (const std::string &line : replies[2])
        EXPECT_LE(line.size() + 1, 1000u);
    EXPECT_EQ(replies[3].size(), 5u) << JoinLines(replies[3]);
    EXPECT_EQ(JoinLines(replies[4]), "OK\n");

    // The list file holds one line per card.
    std::string listFile = dir_->file("evil-list.txt");
    r = Scd({"--out", listFile, "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string text = testutil::ReadFile(listFile);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    EXPECT_THAT(text, HasSubstr(" Evil%0AS KEY-FPR 1 0000%2541%0Dxxx"));
    EXPECT_LE(text.find('\n') + 1, 998u);  // the long line is cut to the reply limit
}

TEST_F(ScdCardsSimTest, ServerFailures)
{
    // The server check of SERIALNO fails; the cards were found at start.
    StartSim(Cards(), false,
             ",\n\"scripts\": {\"/dezeve/api/ishsm\": [{\"status\": 500, \"json\": {\"Success\": false, \"Error\": "
             "\"down\"}}]}");
    auto replies = Session("SERIALNO\nSERIALNO --demand [ec]\nNOP\n");
    ASSERT_EQ(replies.size(), 3u);
    // The status line belongs to the failing command, before its ERR (and
    // the library's errors as comments); a card was named, none by number.
    const std::regex expected("S SERIALNO [0-9A-F]{32}\nS DISP-NAME [^\n]*\n"
                              "S ORVALTSCD-STATUS 0\n(#[^\n]*\n)+"
                              "ERR 219 The requested environment is not available: [^\n]*api/ishsm returned "
                              "HTTP status 500[^\n]*\n");
    for (const auto &reply : {replies[0], replies[1]})
        EXPECT_TRUE(std::regex_match(JoinLines(reply), expected)) << JoinLines(reply);
    EXPECT_EQ(JoinLines(replies[2]), "OK\n");

    // The object listing fails at start: no cards, until LEARN finds them.
    sim_.reset();
    StartSim(Cards(), false,
             ",\n\"scripts\": {\"/dezeve/api/getobjects\": [{\"status\": 500, \"json\": {\"Success\": false, "
             "\"Error\": \"busy\"}}, {\"status\": 500, \"json\": {\"Success\": false, \"Error\": \"busy\"}}, "
             "\"pass\"]}");
    ProgramResult r;
    replies = Session("GETATTR CARD_LIST_HUMAN\nLEARN\nSERIALNO\nLEARN --keypairinfo\n", &r);
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(JoinLines(replies[0]), "OK\n");
    // The server's refusal is no missing card: its reason is the answer.
    EXPECT_THAT(replies[1].back(), testing::StartsWith("ERR 219 No environments are available: "))
        << JoinLines(replies[1]);
    EXPECT_THAT(replies[1].back(), HasSubstr("HTTP status 500"));
    EXPECT_THAT(JoinLines(replies[1]), HasSubstr("busy"));
    // SERIALNO asks again while there are no cards, and finds them.
    EXPECT_EQ(JoinLines(replies[2]), "S SERIALNO " + GcryCardSerial("env-rsa") + "\nS DISP-NAME Build Key\nOK\n");
    EXPECT_EQ(replies[3].back(), "OK");
    EXPECT_EQ(replies[3].size(), 4u) << JoinLines(replies[3]);
    EXPECT_THAT(r.err, HasSubstr("ERROR: Failed to retrieve GPG objects. ["));
}

TEST_F(ScdCardsSimTest, EveryEnvironmentTypeWithScdalltypes)
{
    StartSim(Cards());
    auto count = [&]() {
        auto replies = Session("GETATTR CARD_LIST_HUMAN\n");
        return replies.empty() ? 0 : static_cast<int>(replies[0].size()) - 1;
    };
    EXPECT_EQ(count(), 5);
    std::vector<testutil::SimRequest> asked = testutil::RequestsTo(*sim_, "/dezeve/api/getobjects");
    ASSERT_FALSE(asked.empty());
    testutil::Json body = testutil::Json::Parse(asked.back().body);
    EXPECT_EQ(body["EnvironmentFilter"].array().size(), 1u);
    EXPECT_EQ(body["EnvironmentFilter"][0].number(), 1);
    EXPECT_EQ(body["ObjectTypeFilter"][0].number(), 2);
    EXPECT_FALSE(body.has("IncludeChains"));

    testutil::SetUserValues("scd", {{"scdalltypes", "on"}});
    EXPECT_EQ(count(), 6);
    body = testutil::Json::Parse(testutil::RequestsTo(*sim_, "/dezeve/api/getobjects").back().body);
    EXPECT_FALSE(body.has("EnvironmentFilter"));
    testutil::SetUserValues("scd", {{"scdalltypes", ""}});
}

}  // namespace scd_cards_sim_test
