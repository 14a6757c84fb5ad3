// The virtual cards built from an object list as the server sends it: one
// card per KeyId, its serial number, name and label, the slots by
// KeyContext with keygrips and fingerprints, and the look-ups of cards and
// keys.
#include "cards.h"
#include "cards_internal.h"
#include "hsmapi.h"
#include "keyconvert.h"
#include "program.h"
#include "scd.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace scd_cards_test {

using testutil::Hex;

unsigned char *Bytes(const std::string &bytes)
{
    auto *copy = static_cast<unsigned char *>(malloc(bytes.size() + 1));
    memcpy(copy, bytes.data(), bytes.size());
    return copy;
}

struct Spec {
    const char *keyId;
    const char *context;
    const char *label;
    uint32_t keyType = HSM_KEY_RSA;
    std::string key;  // RSA modulus, or the EdDSA point
    uint32_t objectClass = HSM_CLASS_PUBLIC_KEY;
};

// A list as the library hands it over: malloc'd records and texts.
HsmObject *MakeList(const std::vector<Spec> &specs)
{
    HsmObject *head = nullptr, **tail = &head;
    for (const Spec &s : specs) {
        auto *o = static_cast<HsmObject *>(calloc(1, sizeof(HsmObject)));
        o->KeyId = s.keyId ? strdup(s.keyId) : nullptr;
        o->KeyContext = s.context ? strdup(s.context) : nullptr;
        o->Label = s.label ? strdup(s.label) : nullptr;
        o->DisplayName = o->Label;
        o->CreatedOn = strdup("2024-01-02T03:04:05Z");
        o->ObjectType = s.objectClass;
        o->EnvironmentType = HSM_ENV_GPG;
        HsmPublicKeyPart &k = o->PublicKey;
        k.KeyType = s.keyType;
        if (s.keyType == HSM_KEY_RSA) {
            k.Modulus = Bytes(s.key);
            k.ModulusLength = static_cast<uint32_t>(s.key.size());
            k.Exponent = Bytes(std::string("\x01\x00\x01", 3));
            k.ExponentLength = 3;
            k.Bits = static_cast<int32_t>(s.key.size() * 8);
        } else if (s.keyType == HSM_KEY_EC) {
            k.Curve = strdup("P256");
            k.ECPoint = Bytes(s.key);
            k.ECPointLength = s.key.size();
        } else if (s.keyType == HSM_KEY_EDDSA) {
            k.Curve = strdup("25519");
            k.ECPoint = Bytes(s.key);
            k.ECPointLength = s.key.size();
        } else {
            k.Value = Bytes(s.key);
            k.ValueLength = s.key.size();
        }
        *tail = o;
        tail = &o->Next;
    }
    return head;
}

std::string Modulus(char fill)
{
    return "\xC1" + std::string(255, fill);
}

// The SHA-1 of a KeyId in upper-case hex, worked out with sha1sum.
std::string Sha1Of(const std::string &keyId)
{
    testutil::ProgramOptions o;
    o.input = keyId;
    testutil::ProgramResult r = testutil::RunProgram({"sha1sum"}, o);
    std::string hex = r.out.substr(0, 40);
    for (char &c : hex)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return hex;
}

// The serial of a KeyId: version 3.4 and our manufacturer number, then 6
// bytes of the SHA-1.
std::string SerialOf(const std::string &keyId)
{
    return "D276000124010304FF4F" + Sha1Of(keyId).substr(0, 12);
}

std::string Grip(const HsmObject *object)
{
    unsigned char grip[20];
    if (!ComputeKeygrip(object, grip))
        return "";
    std::string hex = Hex(std::string(reinterpret_cast<char *>(grip), 20));
    for (char &c : hex)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return hex;
}

class ScdCards : public ::testing::Test {
protected:
    void TearDown() override { freeCards(); }

    void Build(const std::vector<Spec> &specs, int pending = 0)
    {
        freeCards();
        ASSERT_EQ(BuildCards(MakeList(specs), pending), 1);
    }

    VirtualCard *Card(const std::string &keyId)
    {
        std::string serial = SerialOf(keyId);
        for (VirtualCard *c = getCards(); c; c = c->next)
            if (serial == c->serial)
                return c;
        ADD_FAILURE() << "no card for " << keyId;
        return nullptr;
    }
};

TEST_F(ScdCards, EnvironmentsBecomeCardsWithTheirSlots)
{
    const std::string ed(32, '\x07');
    Build({
        {"env-a", "Signing", "Build Key [prod]", HSM_KEY_RSA, Modulus('a')},
        {"env-a", "encryption", "Something else", HSM_KEY_RSA, Modulus('b')},
        {"env-a", "authentication", "Build Key [prod]", HSM_KEY_EDDSA, ed},
        {"env-b", "issuer", "Issuer Only", HSM_KEY_RSA, Modulus('c')},
        // The same key for signing and encryption is shown once.
        {"env-c", "signing", "Same", HSM_KEY_RSA, Modulus('d')},
        {"env-c", "encryption", "Same", HSM_KEY_RSA, Modulus('d')},
        // A key without keygrip still makes (and names) its card.
        {"env-d", "signing", "Post-quantum [pq]", HSM_KEY_MLDSA, std::string(64, 'q')},
        // Not a slot: other contexts and classes, no KeyId.
        {"env-e", "wrapping", "Other", HSM_KEY_RSA, Modulus('e')},
        {"env-f", "signing", "Certificate", HSM_KEY_RSA, Modulus('f'), HSM_CLASS_CERTIFICATE},
        {nullptr, "signing", "No KeyId", HSM_KEY_RSA, Modulus('g')},
    });

    // One card per environment, sorted by serial, the first one current.
    std::vector<std::string> serials;
    for (VirtualCard *c = getCards(); c; c = c->next)
        serials.push_back(c->serial);
    std::vector<std::string> expected = {SerialOf("env-a"), SerialOf("env-b"), SerialOf("env-c"), SerialOf("env-d")};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(serials, expected);
    EXPECT_EQ(findCard(nullptr), getCards());

    VirtualCard *a = Card("env-a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->name, "Build Key");
    ASSERT_TRUE(a->label);
    EXPECT_EQ(*a->label, "prod");
    EXPECT_TRUE(HasKey(&a->slots[1]) && HasKey(&a->slots[2]) && HasKey(&a->slots[3]));
    EXPECT_FALSE(HasKey(&a->slots[0]));
    for (int n = 1; n <= 3; ++n) {
        const CardKey &slot = a->slots[n];
        EXPECT_EQ(slot.purpose, n);
        EXPECT_EQ(slot.card, a);
        EXPECT_EQ(slot.keygrip, Grip(slot.object));
        EXPECT_EQ(strlen(slot.fingerprintText), 40u);
        EXPECT_EQ(memcmp(slot.keyId, slot.fingerprint + 12, 8), 0);
        EXPECT_EQ(slot.created, 1704164645);
    }
    EXPECT_NE(std::string(a->slots[1].fingerprintText), a->slots[2].fingerprintText);

    VirtualCard *b = Card("env-b");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->name, "Issuer Only");
    EXPECT_TRUE(HasKey(&b->slots[0]));
    EXPECT_FALSE(HasKey(&b->slots[1]));

    VirtualCard *c = Card("env-c");
    ASSERT_TRUE(c);
    EXPECT_TRUE(HasKey(&c->slots[1]));
    EXPECT_FALSE(HasKey(&c->slots[2]));
    EXPECT_EQ(c->slots[2].keygrip[0], '\0');

    VirtualCard *d = Card("env-d");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->name, "Post-quantum");
    EXPECT_FALSE(HasKey(&d->slots[1]));
}

TEST_F(ScdCards, NamesAndLabelsFromTheLabel)
{
    struct Case {
        const char *label;
        const char *name;
        const char *cardLabel;  // null: none
    };
    const Case cases[] = {
        {"Build Key [prod]", "Build Key", "prod"},
        {"[only]", "", "only"},
        {"A [b] c  [d]", "A [b] c", "d"},
        {"x [unclosed", "x [unclosed", nullptr},
        {"x ] [", "x ] [", nullptr},
        {"tabs\t[t]", "tabs", "t"},
        {"[]", "", ""},
        {nullptr, "", nullptr},
    };
    std::vector<Spec> specs;
    std::vector<std::string> ids;
    for (size_t i = 0; i < std::size(cases); ++i)
        ids.push_back("name-" + std::to_string(i));
    for (size_t i = 0; i < std::size(cases); ++i)
        specs.push_back({ids[i].c_str(), "signing", cases[i].label, HSM_KEY_RSA, Modulus(static_cast<char>('a' + i))});
    Build(specs);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        VirtualCard *card = Card(ids[i]);
        ASSERT_TRUE(card);
        EXPECT_EQ(card->name, c.name) << (c.label ? c.label : "(null)");
        EXPECT_EQ(card->label.has_value(), c.cardLabel != nullptr) << (c.label ? c.label : "(null)");
        if (c.cardLabel && card->label) {
            EXPECT_EQ(*card->label, c.cardLabel);
        }
    }
}

TEST_F(ScdCards, TheSigningKeyNamesTheCard)
{
    // Keys are taken purpose by purpose: the issuer names the card first,
    // the signing key renames it, later keys keep that name.
    Build({
        {"env", "authentication", "Third", HSM_KEY_RSA, Modulus('c')},
        {"env", "signing", "Signer [s]", HSM_KEY_RSA, Modulus('b')},
        {"env", "issuer", "Issuer [i]", HSM_KEY_RSA, Modulus('a')},
    });
    VirtualCard *card = getCards();
    ASSERT_TRUE(card);
    EXPECT_EQ(card->name, "Signer");
    EXPECT_EQ(card->label.value_or("-"), "s");
}

// gpg shows the version and the manufacturer from their places in the
// serial: they are the same for every card. The serial that earlier versions
// gave a card (by which gpg-agent may still ask for it) had the SHA-1 in
// those places; there gpg read the first two digits as the card's major
// version and stores only 1024-bit RSA keys on a card below 2, so those
// digits were never 00 or 01. sha1 "env-101" begins 00, "env-10" 01,
// "env-412" 02.
TEST(ScdCardSerial, VersionAndManufacturerAreFixedAndTheFormerSerialStays)
{
    const std::pair<const char *, const char *> former[] = {
        {"env-101", "D2760001240102DA"}, {"env-10", "D276000124010310"}, {"env-412", "D276000124010285A7"},
        {"env-w", "D276000124014066A3"}, {nullptr, "D27600012401DA39A3"},  // null: the empty text
    };
    for (const auto &[keyId, prefix] : former) {
        SCOPED_TRACE(keyId ? keyId : "(null)");
        char serial[33], old[33];
        DadAraCardSerial(keyId, serial);
        DadAraFormerCardSerial(keyId, old);
        EXPECT_EQ(strlen(serial), 32u);
        EXPECT_EQ(strlen(old), 32u);
        EXPECT_EQ(std::string(old).substr(0, strlen(prefix)), prefix);
        const std::string sha1 = Sha1Of(keyId ? keyId : "");
        EXPECT_EQ(serial, "D276000124010304FF4F" + sha1.substr(0, 12));
        EXPECT_EQ(std::string(old).substr(14), sha1.substr(2, 18));
    }
}

TEST_F(ScdCards, FindingCardsAndKeys)
{
    Build({
        {"env-1", "signing", "Build Key [prod]", HSM_KEY_RSA, Modulus('a')},
        {"env-1", "authentication", "Build Key [prod]", HSM_KEY_RSA, Modulus('b')},
        {"env-1", "issuer", "Build Key [prod]", HSM_KEY_RSA, Modulus('i')},
        {"env-2", "signing", "Other [test]", HSM_KEY_RSA, Modulus('c')},
        {"env-3", "signing", "Plain Signer", HSM_KEY_RSA, Modulus('d')},
        {"env-4", "signing", "Draft [open", HSM_KEY_RSA, Modulus('e')},
    });
    VirtualCard *prod = Card("env-1");
    VirtualCard *test = Card("env-2");
    VirtualCard *plain = Card("env-3");
    VirtualCard *draft = Card("env-4");
    ASSERT_TRUE(prod && test && plain && draft);
    std::string serial = prod->serial;
    for (char &ch : serial)
        ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    char former[33];
    DadAraFormerCardSerial("env-2", former);

    struct CardCase {
        const char *text;
        VirtualCard *card;
    };
    const CardCase cards[] = {
        {"[prod]", prod},          {"[PROD]", prod},   {"prod", prod},       {"build key", prod},
        {serial.c_str(), prod},    {"[test]", test},   {"Other", test},      {"[x [test]]", test},
        {"[x [test] y]", test},    {"[nothing]", nullptr}, {"[x [nothing]]", nullptr}, {"", nullptr},
        {"unknown", nullptr},      {"[", nullptr},     {"Build", nullptr},
        // A whole label in brackets: a card without a bracketed label by its
        // name; a labelled card only by its label.
        {"[plain signer]", plain}, {"[Plain]", nullptr}, {"[Build Key]", nullptr},
        {"[Build Key [prod]]", prod}, {"[draft [open]", draft},
        // The serial that earlier versions gave the card.
        {former, test},
    };
    for (const CardCase &c : cards)
        EXPECT_EQ(findCard(c.text), c.card) << c.text;

    ASSERT_TRUE(selectCard(prod));
    EXPECT_EQ(findCard(nullptr), prod);
    VirtualCard stranger{};
    EXPECT_EQ(selectCard(&stranger), 0);
    EXPECT_EQ(selectCard(nullptr), 0);
    EXPECT_EQ(findCard(nullptr), prod);

    std::string grip = test->slots[1].keygrip;
    for (char &ch : grip)
        ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    struct KeyCase {
        std::string text;
        CardKey *slot;
    };
    const KeyCase keys[] = {
        {grip, &test->slots[1]},  // by keygrip on any card, any case
        {"OPENPGP.1", &prod->slots[1]},
        {"openpgp.3", &prod->slots[3]},
        {"2", &prod->slots[2]},  // a slot without key is found by number
        {"card-x-OPENPGP.1", &prod->slots[1]},
        {prod->slots[0].keygrip, nullptr},  // the issuer key is not found by keygrip
        {std::string(40, 'A'), nullptr},
        {"OPENPGP.4", nullptr},
        {"OPENPGP.0", nullptr},
        {"", nullptr},
    };
    for (const KeyCase &k : keys)
        EXPECT_EQ(findKey(k.text.c_str()), k.slot) << k.text;
    EXPECT_FALSE(HasKey(findKey("OPENPGP.2")));
    EXPECT_EQ(findKey(nullptr), nullptr);
    EXPECT_EQ(getKey(prod, 0), &prod->slots[0]);
    EXPECT_EQ(getKey(prod, 4), nullptr);
    EXPECT_EQ(getKey(nullptr, 1), nullptr);

    VirtualCard *owner = nullptr;
    int number = -1;
    ASSERT_TRUE(LocateSlot(findKey("2"), &owner, &number));
    EXPECT_EQ(owner, prod);
    EXPECT_EQ(number, 2);

    // Without a current card the numbers name nothing.
    freeCards();
    EXPECT_EQ(findKey("OPENPGP.1"), nullptr);
    EXPECT_EQ(findCard(nullptr), nullptr);
    EXPECT_EQ(getCards(), nullptr);
}

TEST_F(ScdCards, KeysThatCannotBeShownAreReported)
{
    const std::string point = "\x04" + std::string(64, '\x05');
    testing::internal::CaptureStderr();
    verbose = 1;
    Build({
        {"env-bad", "signing", "Bad\nPoint", HSM_KEY_EC, point.substr(0, 64)},  // one byte short
        {"env-bad", "authentication", "Bad\nPoint", HSM_KEY_EC, "\x04\x41" + point},  // in an OCTET STRING
    });
    verbose = 0;
    std::string err = testing::internal::GetCapturedStderr();
    VirtualCard *card = getCards();
    ASSERT_TRUE(card);
    EXPECT_EQ(card->name, "Bad\nPoint");
    EXPECT_FALSE(HasKey(&card->slots[1]));
    EXPECT_TRUE(HasKey(&card->slots[3]));
    // Server text is made printable on the way to the log.
    EXPECT_NE(err.find("Failed to calculate a keygrip for Bad Point\n"), std::string::npos) << err;
    const CardKey &shown = card->slots[3];
    std::string keyId = std::string(shown.fingerprintText).substr(24);
    EXPECT_NE(err.find("Loaded authentication key for Bad Point\n\tKEYID: " + keyId + "\n\tFPR:   " +
                       shown.fingerprintText + "\n\tGrip:  " + shown.keygrip + "\n"),
              std::string::npos)
        << err;
}

}  // namespace scd_cards_test
