// The list command's pieces on lists made here: key-type texts and sizes,
// the filter lists, the counts, related objects without a KeyId, rows of
// classes the blocks do not show, the line budget of the blocks, and the
// countdown (the in-process test to run under ThreadSanitizer).
#include "capture.h"
#include "cli_internal.h"
#include "clientconfig.h"
#include "list.h"
#include "piped_stdin.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace clientconfig_list_test {

using testutil::StdoutCapture;

// Objects that own their texts for the life of a test.
class Objects {
public:
    // Appends a zeroed object and links it both ways to the one added before it, so the order of
    // the calls is the list order that later checks count on. The returned pointer stays good
    // while more objects are added, because growing a deque at its end does not move the elements
    // it already holds.
    HsmObject *Add(uint32_t cls, const char *keyId, const char *label)
    {
        objects_.emplace_back();
        HsmObject &o = objects_.back();
        // Every field not set below stays zero, key type and size included. That is why public
        // keys added with nothing more show as "RSA (0 bits)" in the grouped views.
        memset(&o, 0, sizeof o);
        o.ObjectType = cls;
        o.KeyId = Text(keyId);
        o.Label = Text(label);
        // Both names point to the same buffer, so changing the text through one changes the other.
        o.DisplayName = o.Label;
        o.Token = 1;
        o.EnvironmentType = cls == HSM_CLASS_CERTIFICATE ? HSM_ENV_CERTIFICATE : HSM_ENV_KEY_PAIR;
        // The new object is already in the deque here, so its neighbour sits at size - 2: with two
        // objects that is index 0. The first object has no neighbour and keeps both links null.
        if (objects_.size() > 1) {
            objects_[objects_.size() - 2].Next = &o;
            o.Previous = &objects_[objects_.size() - 2];
        }
        return &o;
    }
    // Takes a std::string, so zero bytes inside the data survive. No length is stored with the
    // pointer: the caller sets the matching length field itself.
    unsigned char *Bytes(const std::string &bytes)
    {
        texts_.push_back(bytes);
        return reinterpret_cast<unsigned char *>(texts_.back().data());
    }
    // A null text stays null rather than becoming "", which is how the tests make objects without
    // a KeyId.
    char *Text(const char *text)
    {
        if (!text)
            return nullptr;
        texts_.emplace_back(text);
        return texts_.back().data();
    }
    HsmObject *head() { return objects_.empty() ? nullptr : &objects_.front(); }

private:
    std::deque<HsmObject> objects_;
    // A deque rather than a vector: a growing vector could move the strings, and short texts
    // stored inside the string object would move with them, leaving the pointers in the objects
    // dangling.
    std::deque<std::string> texts_;
};

// The framework started with the list command parsed from the arguments.
class ListCommand : public ::testing::Test {
protected:
    // Takes just the options; the program and command names are put in front of them here. A
    // failed ASSERT in this helper leaves the helper alone, not the test that called it.
    void Parse(std::vector<const char *> args)
    {
        setDriver("p11");
        ASSERT_TRUE(CLIInit("test"));
        ASSERT_EQ(ConfigRegisterCommands("pkcs11"), 0);
        args.insert(args.begin(), {"pkcs11-clientconfig", "list"});
        ASSERT_EQ(CLIParse(static_cast<int>(args.size()), args.data()), 0);
        // The filters are globals that the list code reads, so they are filled here before a test
        // shows anything. An option without a value falls back to "all".
        ASSERT_TRUE(ParseEnvironmentTypes(CLIGetS("env") ? CLIGetS("env") : "all", environment_types,
                                          LIST_FILTER_CAPACITY));
        ASSERT_TRUE(
            ParseObjectTypes(CLIGetS("type") ? CLIGetS("type") : "all", object_types, LIST_FILTER_CAPACITY));
    }
    // Runs after a failed assertion too, so the next test can start the framework afresh.
    void TearDown() override { CLIShutdown(); }
};

// Copies a filter list up to its end mark, -1. The capacity bounds the loop as well, so a list
// without the mark is not read past its array.
std::vector<int32_t> Values(const int32_t *list)
{
    std::vector<int32_t> out;
    for (int i = 0; i < LIST_FILTER_CAPACITY && list[i] != -1; ++i)
        out.push_back(list[i]);
    return out;
}

TEST(ListTexts, KeyTypesSizesAndUsage)
{
    Objects objects;
    // The top bit of 0xC1 is set, so no leading bits drop out and 256 bytes make exactly 256 * 8 =
    // 2048 bits.
    const std::string modulus(256, '\xC1');
    struct Case {
        HsmObject *object;
        const char *plain, *withUsage;
    };
    HsmObject *rsa = objects.Add(HSM_CLASS_PUBLIC_KEY, "r", "RSA");
    rsa->PublicKey.KeyType = HSM_KEY_RSA;
    rsa->PublicKey.Modulus = objects.Bytes(modulus);
    rsa->PublicKey.ModulusLength = 256;
    // A leading zero byte as DER writes it, twice: still 2048 bits.
    HsmObject *padded = objects.Add(HSM_CLASS_PRIVATE_KEY, "p", "Padded");
    padded->PrivateKey.KeyType = HSM_KEY_RSA;
    // The two zero bytes need the count constructor, since a literal would end at the first of
    // them. Counting all 258 bytes would give 2064 bits, so the expected 2048 shows that leading
    // zeros are skipped.
    padded->PrivateKey.Modulus = objects.Bytes(std::string(2, '\0') + modulus);
    padded->PrivateKey.ModulusLength = 258;
    HsmObject *bits = objects.Add(HSM_CLASS_PUBLIC_KEY, "d", "DSA");
    bits->PublicKey.KeyType = HSM_KEY_DSA;
    // No modulus is set, so the size in the text can come only from Bits.
    bits->PublicKey.Bits = 3072;
    HsmObject *ec = objects.Add(HSM_CLASS_PUBLIC_KEY, "e", "EC");
    ec->PublicKey.KeyType = HSM_KEY_EC;
    ec->PublicKey.Curve = objects.Text("P384");
    HsmObject *ed = objects.Add(HSM_CLASS_PRIVATE_KEY, "ed", "Ed");
    ed->PrivateKey.KeyType = HSM_KEY_EDDSA;
    // The curve is stored as the bare number and the text puts "Ed" before it, whereas "P384"
    // above gets "ECC-".
    ed->PrivateKey.Curve = objects.Text("448");
    HsmObject *aes = objects.Add(HSM_CLASS_PUBLIC_KEY, "a", "AES");
    aes->PublicKey.KeyType = HSM_KEY_AES;
    aes->PublicKey.Bits = 256;
    HsmObject *falcon = objects.Add(HSM_CLASS_PUBLIC_KEY, "f", "Falcon");
    falcon->PublicKey.KeyType = HSM_KEY_FALCON;
    HsmObject *odd = objects.Add(HSM_CLASS_PUBLIC_KEY, "o", "Odd");
    // A key type without a name must give "Unknown" rather than fail.
    odd->PublicKey.KeyType = 99;
    HsmObject *secret = objects.Add(HSM_CLASS_SECRET_KEY, "s", "Secret");
    secret->SecretKey.KeyType = HSM_KEY_DES3;
    HsmObject *cert = objects.Add(HSM_CLASS_CERTIFICATE, "c", "Cert");
    // GnuPG objects: the usage from the flags or from the label's end.
    HsmObject *gpgSign = objects.Add(HSM_CLASS_PUBLIC_KEY, "g", "Alice [alice-SIGNING]");
    // The label ends in "-SIGNING]", so the match on the label's end has to disregard case and the
    // closing bracket.
    gpgSign->EnvironmentType = HSM_ENV_GPG;
    gpgSign->PublicKey.KeyType = HSM_KEY_EC;
    gpgSign->PublicKey.Curve = objects.Text("P256");
    HsmObject *gpgAuth = objects.Add(HSM_CLASS_PRIVATE_KEY, "g", "ci-authentication");
    gpgAuth->EnvironmentType = HSM_ENV_GPG;
    gpgAuth->PrivateKey.KeyType = HSM_KEY_RSA;
    gpgAuth->PrivateKey.Bits = 4096;
    HsmObject *gpgFlag = objects.Add(HSM_CLASS_PUBLIC_KEY, "g", "Plain");
    gpgFlag->EnvironmentType = HSM_ENV_GPG;
    // "Plain" says nothing of a usage, so "(Encryption)" can come only from this flag.
    gpgFlag->Encipherment = 1;
    gpgFlag->PublicKey.KeyType = HSM_KEY_EDDSA;
    gpgFlag->PublicKey.Curve = objects.Text("25519");
    HsmObject *notGpg = objects.Add(HSM_CLASS_PUBLIC_KEY, "n", "x-signing");
    // Both the flag and the label's end speak for signing, but the environment is a key pair and
    // not GnuPG, so no usage may be added.
    notGpg->Signing = 1;
    notGpg->PublicKey.KeyType = HSM_KEY_EC;
    notGpg->PublicKey.Curve = objects.Text("P521");

    const Case cases[] = {
        {rsa, "RSA 2048", "RSA (2048 bits)"},
        {padded, "RSA 2048", "RSA (2048 bits)"},
        {bits, "DSA 3072", "DSA (3072 bits)"},
        {ec, "ECC-P384", "ECC-P384"},
        {ed, "Ed448", "Ed448"},
        {aes, "AES-256", "AES-256"},
        {falcon, "FALCON (Experimental)", "FALCON (Experimental)"},
        {odd, "Unknown", "Unknown"},
        {secret, "Triple-DES", "Triple-DES"},
        {cert, "Unknown", "Unknown"},
        {gpgSign, "ECC-P256", "ECC-P256  (Signing)"},
        {gpgAuth, "RSA 4096", "RSA (4096 bits)  (Authentication)"},
        {gpgFlag, "Ed25519", "Ed25519  (Encryption)"},
        {notGpg, "ECC-P521", "ECC-P521"},
    };
    // Each object is asked for twice. The second argument adds the usage for GnuPG objects and
    // also changes how RSA and DSA sizes are written, as in "RSA 2048" against "RSA (2048 bits)".
    for (const Case &c : cases) {
        SCOPED_TRACE(c.object->Label);
        EXPECT_EQ(getKeyType(c.object, 0), c.plain);
        EXPECT_EQ(getKeyType(c.object, 1), c.withUsage);
    }
    EXPECT_EQ(keyBits(padded), 2048);
    // Numbers with a name are tried together with 0 and 18, which lie outside the named range and
    // must give null rather than some neighbour's name.
    EXPECT_STREQ(parameterSetName(2), "ML-DSA-65");
    EXPECT_STREQ(parameterSetName(17), "Falcon1024");
    EXPECT_EQ(parameterSetName(0), nullptr);
    EXPECT_EQ(parameterSetName(18), nullptr);
    EXPECT_STREQ(getEnvType(5), "Secret Key");
    EXPECT_STREQ(getEnvTypeLong(5), "Symmetric Key");
    EXPECT_STREQ(getEnvTypeLong(4), "Asymmetric Key Pair");
    EXPECT_STREQ(getEnvType(7), "Unknown");
}

TEST(ListFilters, EntriesByTheirFirstLetters)
{
    StdoutCapture out;
    struct Case {
        const char *text;
        std::vector<int32_t> environments;
        const char *warning;
    };
    // The expected numbers stand in the order of the entries, without repeats. In "gpg,all" the 1
    // of gpg keeps its first place and "all" appends the other six. Empty entries, blanks and
    // letter case make no difference.
    const Case cases[] = {
        {"all", {0, 1, 2, 3, 4, 5, 6}, nullptr},
        // "all" (or its short form) among other entries means all as well.
        {"gpg,all", {1, 0, 2, 3, 4, 5, 6}, nullptr},
        {" , GPG , a", {1, 0, 2, 3, 4, 5, 6}, nullptr},
        {"cert,csp,keypair,secret,net,apple,gpg", {0, 3, 4, 5, 2, 6, 1}, nullptr},
        // 'key' is short for keypair, alone and in a list, as the parser reads it.
        {"key", {4}, nullptr},
        {"gpg,key", {1, 4}, nullptr},
        {"sec,keyp", {5, 4}, nullptr},
        {"gpg,,gpg", {1}, nullptr},
        {"gpg,bogus", {1}, "WARNING: Ignoring unknown environment type 'bogus'.\n"},
    };
    int32_t list[LIST_FILTER_CAPACITY];
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Take empties the capture, so the warning compared below belongs to this case alone.
        out.Take();
        // An unknown entry is no failure: "gpg,bogus" still returns 1, with a warning and the
        // entries that were understood.
        ASSERT_EQ(ParseEnvironmentTypes(c.text, list, LIST_FILTER_CAPACITY), 1);
        EXPECT_EQ(Values(list), c.environments);
        EXPECT_EQ(out.Text(), c.warning ? c.warning : "");
    }
    ASSERT_EQ(ParseObjectTypes("all", list, LIST_FILTER_CAPACITY), 1);
    EXPECT_EQ(Values(list), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    // Nine entries give eight values: "x" matches no type and adds nothing, yet the call succeeds.
    ASSERT_EQ(ParseObjectTypes("pub,priv,cert,secret,data,hw,mech,otp,x", list, LIST_FILTER_CAPACITY), 1);
    EXPECT_EQ(Values(list), (std::vector<int32_t>{2, 3, 1, 4, 0, 5, 7, 8}));
    ASSERT_EQ(ParseObjectTypes("pub,all", list, LIST_FILTER_CAPACITY), 1);
    // Nine values and not ten, so "pub" is not entered again when "all" fills in the rest.
    EXPECT_EQ(Values(list).size(), 9u);

    // The capacity: the end mark takes one slot; "all" needs room.
    out.Take();
    // Three slots hold two values and the end mark, so "net" is left out. The call still returns 1
    // and prints nothing, as the output compared below has no line for it.
    ASSERT_EQ(ParseEnvironmentTypes("gpg,cert,net", list, 3), 1);
    EXPECT_EQ(Values(list), (std::vector<int32_t>{1, 0}));
    // Unlike single entries, "all" is not cut short: seven environments and the end mark need
    // eight slots, and nine object types need ten, so 6 and 9 are both refused.
    EXPECT_EQ(ParseEnvironmentTypes("all", list, 6), 0);
    EXPECT_EQ(ParseObjectTypes("all", list, 9), 0);
    EXPECT_EQ(ParseObjectTypes("pub", nullptr, 9), 0);
    EXPECT_EQ(out.Take(),
              "ERROR: Insufficient space to store the environemnt list\n"
              "ERROR: Insufficient space to store the object type list\n"
              "ERROR: Invalid usage\n");
    // The end mark stops the search: a list that begins with -1 must not be said to hold 1.
    EXPECT_FALSE(isInList(1, list) && list[0] == -1);
}

TEST(ListTexts, Counts)
{
    StdoutCapture out;
    // The arguments are certificates, public, private and secret keys in that order. A zero count
    // is left out of the sentence, 1 takes the singular, and four zeros get a sentence of their
    // own.
    outputCounts(1, 2, 0, 0);
    outputCounts(0, 0, 1, 3);
    outputCounts(0, 0, 0, 0);
    EXPECT_EQ(out.Text(),
              "SUCCESS: 1 certificate, 2 public keys\n"
              "SUCCESS: 1 private key, 3 secret keys\n"
              "SUCCESS: No objects to display\n");
}

TEST(ListRelated, MissingKeyIdsMatchNothing)
{
    Objects objects;
    HsmObject *anonymousCert = objects.Add(HSM_CLASS_CERTIFICATE, nullptr, "No id");
    HsmObject *anonymousKey = objects.Add(HSM_CLASS_PRIVATE_KEY, nullptr, "No id");
    // Were two null KeyIds taken as equal, this flag would reach the certificate without an id and
    // show in the usage asked for below.
    anonymousKey->PrivateKey.Sign = 1;
    HsmObject *cert = objects.Add(HSM_CLASS_CERTIFICATE, "K1", "A");
    HsmObject *pub = objects.Add(HSM_CLASS_PUBLIC_KEY, "k1", "A");
    HsmObject *priv = objects.Add(HSM_CLASS_PRIVATE_KEY, "K1", "A");
    priv->PrivateKey.Sign = 1;
    HsmObject *pub2 = objects.Add(HSM_CLASS_PUBLIC_KEY, "K1", "A2");
    objects.Add(HSM_CLASS_PUBLIC_KEY, "K2", "B");
    // This test does not go through Parse, so it sets the global type filter itself; findRelated
    // looks for no class outside it.
    ASSERT_TRUE(ParseObjectTypes("all", object_types, LIST_FILTER_CAPACITY));

    EXPECT_EQ(findRelated(anonymousCert, nullptr, objects.head(), HSM_CLASS_PRIVATE_KEY), nullptr);
    EXPECT_EQ(findRelated(anonymousCert, nullptr, objects.head(), HSM_CLASS_CERTIFICATE), nullptr);
    // Starting from -1 tells a value that was written from one left alone: with no related key,
    // derive is set to 0 and sign is not touched.
    int sign = -1, derive = -1;
    EXPECT_EQ(GetObjectUsage(anonymousCert, objects.head(), &sign, &derive), 0);
    EXPECT_EQ(derive, 0);
    EXPECT_EQ(sign, -1);

    // KeyIds compare in any case; each class in list order.
    EXPECT_EQ(findRelated(cert, nullptr, objects.head(), HSM_CLASS_CERTIFICATE), cert);
    EXPECT_EQ(findRelated(cert, nullptr, objects.head(), HSM_CLASS_PUBLIC_KEY), pub);
    // The second argument is the place to go on from. Passing back the last match walks through
    // the relatives one by one: pub, then pub2, then null at the end.
    EXPECT_EQ(findRelated(cert, pub, objects.head(), HSM_CLASS_PUBLIC_KEY), pub2);
    EXPECT_EQ(findRelated(cert, pub2, objects.head(), HSM_CLASS_PUBLIC_KEY), nullptr);
    // The public key has no Sign of its own; the 1 comes from the private key with the same KeyId.
    EXPECT_EQ(GetObjectUsage(pub, objects.head(), &sign, &derive), 1);
    EXPECT_EQ(sign, 1);
    // A class outside the object-type filter has no related objects.
    ASSERT_TRUE(ParseObjectTypes("cert", object_types, LIST_FILTER_CAPACITY));
    EXPECT_EQ(findRelated(cert, nullptr, objects.head(), HSM_CLASS_PUBLIC_KEY), nullptr);
}

TEST_F(ListCommand, ARowOfAnotherClassIsSkippedNotTheRest)
{
    // With every type let through the filter, a row that is missing can only have been skipped for
    // its class.
    Parse({"--type", "all"});
    Objects objects;
    objects.Add(HSM_CLASS_PUBLIC_KEY, "a", "A first");
    objects.Add(HSM_CLASS_DATA, "b", "B data");
    objects.Add(HSM_CLASS_MECHANISM, "c", "C mechanism");
    objects.Add(HSM_CLASS_CERTIFICATE, "d", "D after");
    objects.Add(HSM_CLASS_PUBLIC_KEY, "e", "E after");
    StdoutCapture out;
    ASSERT_EQ(ShowObjectList(objects.head(), 0, 0), 0);
    const std::string text = out.Text();
    // Numbers run per class over the rows shown, so "E after" is Public Key 2 although three other
    // objects stand between it and the first.
    for (const char *part : {"Public Key 1:\n  Label:       A first\n", "Certificate 1:\n  Label:       D after\n",
                             "Public Key 2:\n  Label:       E after\n"})
        EXPECT_NE(text.find(part), std::string::npos) << part << text;
    EXPECT_EQ(text.find("B data"), std::string::npos) << text;
    // The skipped rows do not enter the counts either.
    EXPECT_NE(text.find("SUCCESS: 1 certificate, 2 public keys\n"), std::string::npos) << text;
}

TEST_F(ListCommand, GroupedViewWithoutKeyIds)
{
    Parse({"--grouped"});
    Objects objects;
    // Two objects with null KeyIds, so that treating null as a value they share would join them in
    // one group.
    objects.Add(HSM_CLASS_PUBLIC_KEY, nullptr, "Lonely one");
    objects.Add(HSM_CLASS_PUBLIC_KEY, nullptr, "Lonely two");
    objects.Add(HSM_CLASS_CERTIFICATE, "K", "Pair");
    objects.Add(HSM_CLASS_PUBLIC_KEY, "k", "Pair");
    StdoutCapture out;
    ASSERT_EQ(ShowObjectList(objects.head(), 0, 0), 0);
    const std::string text = out.Text();
    // Objects without a KeyId each stand alone; the pair is one group.
    for (const char *part : {"Lonely one [Key Pair]\n  Label:       Lonely one\n  Public Key:  RSA (0 bits)\n\n",
                             "Lonely two [Key Pair]\n  Label:       Lonely two\n  Public Key:  RSA (0 bits)\n\n",
                             "Pair [Certificate]\n  Label:       Pair\n  Certificate: n/a\n"
                             "  Store:       My (Default)\n  Public Key:  RSA (0 bits)\n\n"})
        EXPECT_NE(text.find(part), std::string::npos) << part << text;
    // The public key is already listed under its certificate and must not open a group of its own
    // as well.
    EXPECT_EQ(text.find("Pair [Key Pair]"), std::string::npos) << text;
}

TEST_F(ListCommand, GroupedViewListsEveryRelativeOnceInListOrder)
{
    Parse({"--grouped", "--type", "all"});
    Objects objects;
    objects.Add(HSM_CLASS_CERTIFICATE, "K1", "A");
    objects.Add(HSM_CLASS_PUBLIC_KEY, "k1", "A pub");
    objects.Add(HSM_CLASS_PUBLIC_KEY, "K2", "B");
    // Added after "A pub" but expected before it: within a group the classes come in a fixed
    // order, and list order counts only inside one class.
    objects.Add(HSM_CLASS_PRIVATE_KEY, "K1", "A priv");
    HsmObject *second = objects.Add(HSM_CLASS_PUBLIC_KEY, "K1", "A pub two");
    second->PublicKey.KeyType = HSM_KEY_EC;
    second->PublicKey.Curve = objects.Text("P256");
    StdoutCapture out;
    // The comparison below stops at the first run of three newlines, keeping two of them. That
    // takes in both groups with their blank lines and leaves out what is printed after them.
    ASSERT_EQ(ShowObjectList(objects.head(), 0, 0), 0);
    // Each class in turn, the two public keys of K1 in list order, once each.
    EXPECT_EQ(out.Text().substr(0, out.Text().find("\n\n\n") + 2),
              "A [Certificate]\n"
              "  Label:       A\n"
              "  Certificate: n/a\n"
              "  Store:       My (Default)\n"
              "  Private Key: RSA (0 bits)\n"
              "  Public Key:  RSA (0 bits)\n"
              "  Public Key:  ECC-P256\n"
              "\n"
              "B [Key Pair]\n"
              "  Label:       B\n"
              "  Public Key:  RSA (0 bits)\n"
              "\n");
}

TEST_F(ListCommand, BlocksKeepToTheLineBudgetAndTheWidth)
{
    Parse({"-v"});
    Objects objects;
    HsmObject *o = objects.Add(HSM_CLASS_PUBLIC_KEY, "k", "A label that is much longer than the width");
    o->PublicKey.KeyType = HSM_KEY_MLDSA;
    o->PublicKey.ParameterSet = 2;
    // Built by hand, in the order the block functions rely on: the header, then the row, then the
    // object list in the corner cell at -1, -1.
    CliTable *table = CLITableOpen(0);
    ASSERT_NE(table, nullptr);
    addListHeader(table);
    addObjectToTable(table, o, objects.head());
    CLITableGetCell(table, -1, -1, 0)->userData = objects.head();
    // Fifteen columns go to the indent and the field name, fourteen to the text and the last one
    // to the mark, which gives "A label that i" and the ellipsis.
    table->usableWidth = 30;
    StdoutCapture out;
    // Twelve lines in all: heading, label, key type, environment, six with
    // -v, the parameter set and the blank line.
    EXPECT_EQ(displaySingleObject(table, 0, 100, 1), 12);
    // With a last argument of 1 the lines are counted but not printed, so a caller can learn the
    // height of a block beforehand.
    EXPECT_EQ(out.Take(), "");
    // The budget cuts the block after three lines, and the result is the number printed, not the
    // full height.
    EXPECT_EQ(displaySingleObject(table, 0, 3, 0), 3);
    // A line cut at the width ends with a mark in its last column.
    EXPECT_EQ(out.Take(),
              "Public Key 1:\n"
              "  Label:       A label that i\u2026\n"
              "  Key-Type:    ML-DSA (Experi\u2026\n");
    EXPECT_EQ(displaySingleObject(table, 0, 100, 0), 12);
    EXPECT_NE(out.Take().find("  Param Set:   ML-DSA-65 (Exp\u2026\n\n"), std::string::npos);
    EXPECT_EQ(displaySingleObject(table, 1, 100, 0), -1);  // past the rows
    // Without the object list in the corner cell.
    CLITableGetCell(table, -1, -1, 0)->userData = nullptr;
    EXPECT_EQ(displaySingleObject(table, 0, 100, 0), -1);
    EXPECT_EQ(displayGroupedObject(table, 0, 100, 0), -1);
    // Two messages for three failed calls: a row past the end returns -1 without a word, while a
    // missing object list is reported each time.
    EXPECT_EQ(out.Take(), "ERROR: Could not access object list\nERROR: Could not access object list\n");
    CLITableClose(&table);
}

// The list's single sort by every key orders the rows as the former sort
// per key did: by "Object Type", then "Label", then the sort column, each
// descending with reverse, and the grouped form last by "Key ID" ascending.
// The reference sorts the unsorted table's texts with one stable strcasecmp
// sort per key. The objects tie in many columns, and in case only.
TEST(ListSort, OneSortOrdersAsASortPerKey)
{
    Objects objects;
    // Labels, KeyIds and contexts each hold values that differ in case only. These compare as
    // equal, so their rows must keep the order they had.
    const char *labels[] = {"alpha", "Alpha", "beta", "BETA", "gamma", "alpha [x]"};
    const char *keyIds[] = {"k1", "K1", "k2", nullptr, "k10"};
    const char *contexts[] = {"prod", "Prod", nullptr};
    const uint32_t classes[] = {HSM_CLASS_CERTIFICATE, HSM_CLASS_PUBLIC_KEY, HSM_CLASS_PRIVATE_KEY,
                                HSM_CLASS_SECRET_KEY, HSM_CLASS_DATA};
    uint32_t seed = 7;
    // A small generator with a fixed start, so each run draws the same numbers; unsigned overflow
    // simply wraps. The upper bits are used because the low bits of such a generator repeat after
    // a short cycle.
    auto next = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    for (int i = 0; i < 60; ++i) {
        // The compiler picks the order in which the three arguments draw their numbers, so the
        // objects may differ between builds. The check still holds, because the expected order is
        // worked out from these same objects.
        HsmObject *o = objects.Add(classes[next(5)], keyIds[next(5)], labels[next(6)]);
        o->EnvironmentType = next(3) == 0 ? HSM_ENV_GPG : next(2) ? HSM_ENV_KEY_PAIR : HSM_ENV_CERTIFICATE;
        o->KeyContext = objects.Text(contexts[next(3)]);
        o->Handle = next(4);
        o->Signing = next(2);
        o->Encipherment = next(2);
        o->Authentication = next(2);
        if (next(2)) {
            o->Id = objects.Bytes(std::string(1, static_cast<char>('A' + next(3))));
            o->IdLength = 1;
        }
    }
    // Sorting rearranges a table, so each use gets a fresh one with its rows in list order.
    auto build = [&] {
        CliTable *table = CLITableOpen(0);
        addListHeader(table);
        for (HsmObject *o = objects.head(); o; o = o->Next)
            addObjectToTable(table, o, objects.head());
        return table;
    };
    // Rows are told apart by the pointer in their heading cell, not by text. Many rows look alike,
    // and only the pointers show whether ties kept their order.
    auto rowObjects = [](CliTable *table) {
        std::vector<const void *> order;
        for (int row = 0; row < table->rows; ++row)
            order.push_back(CLITableGetCell(table, -1, row, 0)->userData);
        return order;
    };
    // One stable sort per key, least significant first, over the texts.
    auto reference = [&](const char *sort, int reverse, int grouped, bool *known) {
        CliTable *table = build();
        // The reference sorts row numbers and leaves the table itself as it was built.
        std::vector<int> rows(static_cast<size_t>(table->rows));
        for (int row = 0; row < table->rows; ++row)
            rows[static_cast<size_t>(row)] = row;
        auto byColumn = [&](const char *header, int descending) {
            int column = -1;
            // Without a header name the first column matches at once. A name that no column has
            // leaves the order as it is and returns false.
            for (int c = 0; c < table->columns && column < 0; ++c)
                if (!header || strcasecmp(CLITableGetCell(table, c, -1, 0)->text.c_str(), header) == 0)
                    column = c;
            if (column < 0)
                return false;
            auto text = [&](int row) {
                const CliCell *cell = CLITableGetCell(table, column, row, 0);
                return cell ? cell->text.c_str() : "";
            };
            std::stable_sort(rows.begin(), rows.end(), [&](int a, int b) {
                const int c = strcasecmp(text(a), text(b));
                // Descending swaps the comparison instead of reversing the result, so equal texts
                // keep their earlier order both ways: "alpha" before "Alpha" stays so.
                return descending ? c > 0 : c < 0;
            });
            return true;
        };
        // As each sort is stable, the last one decides first: the sort column leads, Label settles
        // its ties and Object Type settles what is left.
        byColumn("Object Type", reverse);
        byColumn("Label", reverse);
        *known = byColumn(sort, reverse);
        if (grouped)
            byColumn("Key ID", 0);
        std::vector<const void *> order;
        for (int row : rows)
            order.push_back(CLITableGetCell(table, -1, row, 0)->userData);
        CLITableClose(&table);
        return order;
    };

    // Besides the real columns: no name at all, a name in the wrong case, and a name no column
    // has. For "bogus" the result is false, yet the rows must still be in order by the fixed keys.
    std::vector<const char *> fields = {nullptr, "label", "bogus"};
    for (const char *column : {"Display Name", "Label", "Environment Type", "Object Type", "Key Type", "Sign",
                               "Encipherment", "Authentication", "Detail", "Context", "Key ID", "Handle", "ID"})
        fields.push_back(column);
    // Sixteen fields, each in both directions and both forms, make 64 comparisons.
    for (const char *field : fields) {
        for (int reverse : {0, 1}) {
            for (int grouped : {0, 1}) {
                SCOPED_TRACE(std::string(field ? field : "(none)") + (reverse ? " reversed" : "") +
                             (grouped ? " grouped" : ""));
                bool known = false;
                const std::vector<const void *> expected = reference(field, reverse, grouped, &known);
                CliTable *table = build();
                EXPECT_EQ(sortObjectTable(table, field, reverse, grouped), known);
                EXPECT_EQ(rowObjects(table), expected);
                CLITableClose(&table);
            }
        }
    }
}

// Each later object of a server handle is reported against the first one
// of that handle, in list order; objects without a handle never are.
TEST(ListIntegrity, LaterObjectsOfAHandleAgainstTheFirst)
{
    Objects objects;
    // Handle 5 has c5 first, so k5 and q5 are reported against it; handle 7 has p7 first, so d7 is
    // reported. Handle 9 occurs once and the two zeros mean no handle, which leaves three reports.
    const struct {
        uint32_t cls;
        const char *label;
        uint64_t handle;
    } rows[] = {
        {HSM_CLASS_CERTIFICATE, "c5", 5}, {HSM_CLASS_PUBLIC_KEY, "p7", 7}, {HSM_CLASS_PRIVATE_KEY, "k5", 5},
        {HSM_CLASS_SECRET_KEY, "s0", 0},  {HSM_CLASS_PUBLIC_KEY, "q5", 5}, {HSM_CLASS_DATA, "d7", 7},
        {HSM_CLASS_PUBLIC_KEY, "z0", 0},  {HSM_CLASS_PUBLIC_KEY, "u9", 9},
    };
    // The KeyId is the same for all of them, so only the handle can tell which objects belong
    // together.
    for (const auto &r : rows)
        objects.Add(r.cls, "k", r.label)->ServerHandle = r.handle;
    StdoutCapture out;
    EXPECT_EQ(PerformIntegrityChecks(objects.head()), 3);
    const std::string text = out.Text();
    std::vector<std::string> pairs;
    // Cuts out each report from the four spaces before it up to its full stop, then moves on to
    // the next blank line. When there is none, the position becomes npos, the next search finds
    // nothing and the loop ends.
    for (size_t at = 0; (at = text.find("    ", at)) != std::string::npos;) {
        const size_t end = text.find('.', at);
        pairs.push_back(text.substr(at + 4, end - at - 4));
        at = text.find("\n\n", end);
    }
    EXPECT_EQ(pairs, (std::vector<std::string>{"Private Key 'k5' has the same handle as Certificate 'c5'",
                                                "Public Key 'q5' has the same handle as Certificate 'c5'",
                                                "Object 'd7' has the same handle as Public Key 'p7'"}))
        << text;
    // Searching backwards from position 0 can match only at the start, so this tests that the
    // warning opens the output.
    EXPECT_EQ(text.rfind("WARNING: Object integrity check found issues:\n", 0), 0u) << text;
    out.Take();
    // An empty list is no error: zero issues and no output, not even the heading.
    EXPECT_EQ(PerformIntegrityChecks(nullptr), 0);
    EXPECT_EQ(out.Text(), "");
}

// The countdown: the spinner thread shows each second's text while the
// main thread swaps them; a key ends the wait. Run under ThreadSanitizer.
TEST(ListCountdown, CountsDownAndAKeyEndsIt)
{
    cliResetState();
    // The framework is not started here, so the shared state is set by hand before the wait.
    cliState.interactive = 1;
    cliState.active = 1;
    {
        // No key is typed in this block, so the wait has to run its full length. The block's end
        // takes down this input and capture before the next pair is made.
        testutil::PipedStdin in;
        StdoutCapture out;
        const auto start = std::chrono::steady_clock::now();
        doSleep(3, "%d seconds remaining.");
        const auto took = std::chrono::steady_clock::now() - start;
        // A tenth of a second less than the three seconds asked for, to allow for timer rounding.
        EXPECT_GE(took, std::chrono::milliseconds(2900));
        const std::string text = out.Text();
        const size_t three = text.find(" 3 seconds remaining."), two = text.find(" 2 seconds remaining."),
                     one = text.find(" 1 seconds remaining.");
        ASSERT_NE(three, std::string::npos) << text;
        ASSERT_NE(two, std::string::npos) << text;
        ASSERT_NE(one, std::string::npos) << text;
        EXPECT_LT(three, two);
        EXPECT_LT(two, one);
        // The spinner has to be gone once doSleep returns, or its thread would go on printing into
        // later output.
        EXPECT_EQ(cliState.spinners.load(), 0);
    }
    {
        testutil::PipedStdin in;
        StdoutCapture out;
        // The key comes once "9 left" shows: without it the wait would go
        // on for at least 8 s more.
        std::chrono::steady_clock::time_point typed{};
        // Types from a second thread because doSleep holds this one until the key arrives.
        std::thread typist([&] {
            testutil::WaitUntil([&] { return out.Text().find("9 left") != std::string::npos; });
            typed = std::chrono::steady_clock::now();
            in.Type("x");
        });
        doSleep(10, "%d left");
        // Taken before the join, so that waiting for the typist does not count towards the time.
        const auto ended = std::chrono::steady_clock::now();
        // The typist writes the time of the key without a lock. Reading it is free of a race only
        // after this join.
        typist.join();
        EXPECT_NE(out.Text().find("9 left"), std::string::npos) << out.Text();
        EXPECT_LT(ended - typed, std::chrono::seconds(8));
        // "10 left" does not contain this text, so finding it would mean that the countdown ran on
        // nearly to its end.
        EXPECT_EQ(out.Text().find("1 left"), std::string::npos) << out.Text();
    }
    // The state is shared by the whole process, so the interactive setting must not stay behind
    // for other tests.
    cliResetState();
}

}  // namespace clientconfig_list_test
