// Object listing against the simulator over TLS: the records of keys and
// certificates the simulator made (or a test made with openssl), checked
// with openssl; filters; Pending and Truncated; failure replies and their
// error stack; certificate chains. Also every request body the builders
// make, read back by the simulator's strict JSON reader.
#include "configenv.h"
#include "errors.h"
#include "handle.h"
#include "hsmapi.h"
#include "hsmapi_internal.h"
#include "program.h"
#include "rest.h"
#include "sim_client.h"
#include "sim_fixture.h"
#include "testjson.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace objects_sim_test {

ORVALT_ISOLATE_CONFIG("objsim");

using testutil::ConfigValues;
using testutil::ErrorText;
using testutil::Hex;
using testutil::Json;
using testutil::RequestsTo;
using testutil::SimOptions;
using testutil::SimServer;

// Start, the tests and TearDown write configuration under this one name and open the handle with
// it, so a setting left behind by one test would reach the next.
const std::string kInstance = "objsim";

// A null pointer gives an empty string, so an absent field shows up as a failed comparison instead
// of a crash. With a non-null pointer, n must be the true length.
std::string Bytes(const unsigned char *p, uint64_t n)
{
    return p ? std::string(reinterpret_cast<const char *>(p), n) : std::string();
}

// The result is compared as text with the simulator's PEM as well as read by openssl, so the
// 64-character lines and the final newline must match exactly.
std::string Pem(const std::string &der)
{
    static const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (size_t i = 0; i < der.size(); i += 3) {
        // Packs up to three bytes into 24 bits, with missing ones left as zero. A lone byte 0x30
        // gives v = 0x300000, whose top two groups are 12 and 0, so the text is "MA==".
        uint32_t v = static_cast<uint8_t>(der[i]) << 16;
        if (i + 1 < der.size())
            v |= static_cast<uint8_t>(der[i + 1]) << 8;
        if (i + 2 < der.size())
            v |= static_cast<uint8_t>(der[i + 2]);
        text += b64[v >> 18];
        text += b64[(v >> 12) & 63];
        text += i + 1 < der.size() ? b64[(v >> 6) & 63] : '=';
        text += i + 2 < der.size() ? b64[v & 63] : '=';
    }
    std::string out = "-----BEGIN CERTIFICATE-----\n";
    // Stops at the end of the text, so a length that is a multiple of 64 adds no blank line: 128
    // characters make two lines.
    for (size_t i = 0; i < text.size(); i += 64)
        out += text.substr(i, 64) + "\n";
    return out + "-----END CERTIFICATE-----\n";
}

// A non-zero exit is handed back in status, not raised here, so the caller has to check it and can
// print out and err with the failure.
testutil::ProgramResult Openssl(const std::vector<std::string> &args)
{
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::RunProgram(argv);
}

// The hex digits of a block that `openssl pkey -text` prints after a
// heading line ("Modulus:", "pub:"), without the colons.
std::string TextBlock(const std::string &text, const std::string &heading)
{
    // The newline on both sides makes the heading match a whole line, never part of one. A heading
    // on the very first line of the text is therefore not found.
    size_t at = text.find("\n" + heading + "\n");
    // This text is not hex, so a missing heading fails the comparison and the failure message
    // names what was absent.
    if (at == std::string::npos)
        return "(no " + heading + ")";
    std::string hex;
    // at is the newline before the heading, so two more than its length lands behind the newline
    // after it: for "pub:" the digits start at at + 6.
    for (size_t i = at + heading.size() + 2; i < text.size(); ++i) {
        char c = text[i];
        // The dump's lines are indented, so a newline without a space after it ends the block.
        // Running on would collect letters of the next heading, such as the E of "Exponent", as
        // digits.
        if (c == '\n' && (i + 1 >= text.size() || text[i + 1] != ' '))
            break;
        // The cast is needed because isxdigit is undefined for a negative char.
        if (isxdigit(static_cast<unsigned char>(c)))
            hex += c;
    }
    return hex;
}

// An ASN.1 integer with its top bit set carries a leading zero byte, so both sides of a modulus
// comparison are stripped before they are compared. Whole bytes go, and the last one stays: "0000"
// becomes "00", not an empty string.
std::string StripZeros(std::string hex)
{
    while (hex.rfind("00", 0) == 0 && hex.size() > 2)
        hex.erase(0, 2);
    return hex;
}

// An object list that frees itself.
struct ObjectList {
    // Owns the whole chain from head, so pass the list by reference: a copy would free the same
    // nodes again. It also runs with a null head after a failed listing.
    ~ObjectList() { FreeHsmObjectList(head); }
    // The pointers are borrowed from the list in its own order and die with it.
    std::vector<const HsmObject *> items() const
    {
        std::vector<const HsmObject *> out;
        for (const HsmObject *o = head; o; o = o->Next)
            out.push_back(o);
        return out;
    }
    // Gives texts such as "rsa/1", KeyId then ObjectType, so a test can compare content and order
    // in one step. A null KeyId becomes "-", because building a std::string from null is
    // undefined.
    std::vector<std::string> key_ids() const
    {
        std::vector<std::string> out;
        for (const HsmObject *o : items())
            out.push_back(std::string(o->KeyId ? o->KeyId : "-") + "/" + std::to_string(o->ObjectType));
        return out;
    }
    // The class is part of the search because a certificate and its public and private keys share
    // one KeyId. Returns null when nothing matches, so check before dereferencing.
    const HsmObject *find(const std::string &key_id, uint32_t cls) const
    {
        for (const HsmObject *o : items())
            if (o->KeyId && key_id == o->KeyId && o->ObjectType == cls)
                return o;
        return nullptr;
    }
    // The API calls fill this through its address. It starts null so that the destructor has a
    // defined value even if nothing was stored.
    HsmObject *head = nullptr;
};

class ObjectsSim : public ::testing::Test {
protected:
    // Each test calls this first, since h_ is null until then. The order matters: the simulator
    // must run before its address can be configured, and the settings must be written before the
    // handle is opened. sections is raw JSON, spliced in as further members of the scenario
    // object.
    void Start(const std::string &sections, const ConfigValues &more = {}, bool api_base = true)
    {
        SimOptions o;
        o.scenario = R"({"users": {"alice": "pw", "bob": "pw"},
                         "tokens": [{"user": "alice", "access_token": "AT-ALICE"},
                                    {"user": "bob", "access_token": "AT-BOB"}])" +
                     (sections.empty() ? "" : ", " + sections) + "}";
        sim_ = std::make_unique<SimServer>(o);
        ConfigValues values = testutil::SimServerValues(*sim_);
        // Replaces the base address by position, so it depends on the order of the values
        // SimServerValues returns. This is what puts "/dezeve/" in front of the paths the tests
        // look up in the request log.
        if (api_base)
            values[1].second = sim_->url("dezeve/");
        // Must equal alice's token in the scenario above: it decides whose objects a listing
        // returns.
        values.push_back({"Access Token", "AT-ALICE"});
        values.push_back({"Access Expires", "0"});
        values.insert(values.end(), more.begin(), more.end());
        testutil::SetUserValues(kInstance, values);
        h_ = std::make_unique<testutil::ClientHandle>(kInstance);
    }
    void TearDown() override
    {
        // The handle goes first, then the settings that tests change are overwritten, because the
        // next test uses the same instance name.
        h_.reset();
        testutil::SetUserValues(kInstance, {{"Access Token", ""}, {"Label Filter", ""},
                                            {"Enable PQ Experimental", ""}});
    }
    // The defaults ask for a plain listing. A test passes pending and truncated only when it
    // checks them, and gives a fresh ObjectList per call.
    int List(ObjectList &list, const DadAraFilterHandle *filter = nullptr, int chains = 0, int archived = 0,
             int *pending = nullptr, int *truncated = nullptr)
    {
        return DadAraApiGetObjects(*h_, filter, chains, archived, pending, truncated, &list.head);
    }
    // Follows the older links, so the front is the newest error, the one the failed call itself
    // put on top, and causes come after it.
    std::vector<uint32_t> Codes()
    {
        std::vector<uint32_t> codes;
        for (DadAraError *e = h_->get()->errors; e; e = e->older)
            codes.push_back(e->code);
        return codes;
    }

    // Declared before h_, so that members destroyed in reverse order drop the client before the
    // server it talks to.
    std::unique_ptr<SimServer> sim_;
    std::unique_ptr<testutil::ClientHandle> h_;
};

// A realistic set of objects, listed whole: every record as the simulator
// sent it, the keys compared with what openssl reads from the key files, the
// certificate verified by openssl against the simulator's object CA.
TEST_F(ObjectsSim, ListingEndToEnd)
{
    testutil::TempDir dir;
    const std::string rsa = dir.file("rsa.pem"), ec = dir.file("ec.pem");
    // The keys come from openssl, so the expected values below are independent of both the library
    // and the simulator.
    ASSERT_EQ(Openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", rsa}).status, 0);
    ASSERT_EQ(Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384", "-out", ec}).status, 0);
    // Alice has nine objects and seven are expected back: the pending p256 key and the archived
    // root are held back by default. Bob's record shows that another user's objects stay out.
    Start(R"("keys": {"rsa": {"file": ")" + rsa + R"("}, "ec": {"file": ")" + ec + R"("},
                      "ed": {"generate": "ed25519"}, "aes": {"generate": "aes256"},
                      "ml": {"generate": "ML-DSA-65"}, "p256": {"generate": "p256"}},
             "objects": {"alice": [
                 {"class": "certificate", "key": "rsa", "Label": "Build-Prod", "KeyContext": "prod"},
                 {"class": "public", "key": "rsa", "Label": "Build-Prod", "KeyContext": "prod"},
                 {"class": "private", "key": "rsa", "Label": "Build-Prod", "KeyContext": "prod"},
                 {"class": "public", "key": "ec", "EnvironmentType": 1, "Label": "gpg [ec]"},
                 {"class": "public", "key": "ed"},
                 {"class": "secret", "key": "aes"},
                 {"class": "public", "key": "ml", "experimental": true},
                 {"class": "public", "key": "p256", "pending": true},
                 {"class": "certificate", "cert": "root", "archived": true}],
               "bob": [{"class": "public", "key": "ed", "KeyId": "bobs"}]})");
    ObjectList list;
    // Neither value is a result the call gives, so the zeros checked below prove that it wrote
    // both flags.
    int pending = 7, truncated = 7;
    // The third argument asks for chains. Without it the Root and Intermediates checks below would
    // have nothing to look at.
    ASSERT_EQ(List(list, nullptr, 1, 0, &pending, &truncated), 1) << ErrorText(*h_);
    EXPECT_EQ(pending, 0);
    EXPECT_EQ(truncated, 0);
    // Lists in the reply's order, each object at the head: the reverse.
    EXPECT_EQ(list.key_ids(), (std::vector<std::string>{"aes/4", "rsa/3", "ml/2", "ed/2", "ec/2", "rsa/2", "rsa/1"}));
    std::map<std::string, uint64_t> handles;
    for (const HsmObject *o : list.items())
        handles[std::string(o->KeyId) + "/" + std::to_string(o->ObjectType)] = o->Handle;
    EXPECT_EQ(handles["rsa/1"], 1u);
    // A handle is not simply the position in the reply: aes/4 is the last of seven records and has
    // handle 6.
    EXPECT_EQ(handles["aes/4"], 6u);

    // Taken from the simulator directly, not through the library, so it can serve as the reference
    // for the CA certificates and the Ed25519 key.
    const Json state = sim_->State();
    const HsmObject *cert = list.find("rsa", 1);
    ASSERT_NE(cert, nullptr);
    // Label "Build-Prod" with KeyContext "prod" is shown as "Build". The label "gpg [ec]" further
    // down has no KeyContext and is kept whole.
    EXPECT_STREQ(cert->DisplayName, "Build");
    EXPECT_EQ(cert->Token, 1u);
    EXPECT_EQ(cert->Certificate.CACert, 0u);
    EXPECT_EQ(cert->EnvironmentType, 0u);
    // The certificate verifies against the simulator's own object CA, and
    // the chain parts sent with it are that CA.
    const std::string leaf = dir.file("leaf.pem"), root = dir.file("root.pem"), inter = dir.file("inter.pem");
    testutil::WriteFile(leaf, Pem(Bytes(cert->Certificate.Value, cert->Certificate.ValueLength)));
    testutil::WriteFile(root, state["object_ca"]["root_pem"].str());
    testutil::WriteFile(inter, state["object_ca"]["intermediate_pem"].str());
    // The intermediate is passed as untrusted, so openssl has to build the path from the leaf
    // through it to the root, and a wrong signature anywhere on it fails.
    testutil::ProgramResult v = Openssl({"verify", "-CAfile", root, "-untrusted", inter, leaf});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    ASSERT_NE(cert->Certificate.Root, nullptr);
    ASSERT_NE(cert->Certificate.Intermediates, nullptr);
    EXPECT_EQ(Pem(Bytes(cert->Certificate.Root->Certificate.Value, cert->Certificate.Root->Certificate.ValueLength)),
              state["object_ca"]["root_pem"].str());
    const HsmObject *i = cert->Certificate.Intermediates;
    EXPECT_EQ(Pem(Bytes(i->Certificate.Value, i->Certificate.ValueLength)),
              state["object_ca"]["intermediate_pem"].str());
    EXPECT_EQ(cert->Certificate.Root->Certificate.CACert, 1u);
    // Subject and issuer are the DER names of the certificate.
    testutil::ProgramResult subject = Openssl({"x509", "-in", leaf, "-noout", "-subject", "-nameopt", "RFC2253"});
    EXPECT_NE(subject.out.find("CN=Build-Prod"), std::string::npos) << subject.out;
    // The names are raw DER, but the common name's characters stand in it unchanged, so a
    // substring search is enough.
    EXPECT_NE(Bytes(cert->Certificate.Subject, cert->Certificate.SubjectLength).find("Build-Prod"),
              std::string::npos);

    // RSA: modulus and exponent as openssl reads them from the key file.
    testutil::ProgramResult rsa_text = Openssl({"pkey", "-in", rsa, "-text_pub", "-noout"});
    ASSERT_EQ(rsa_text.status, 0) << rsa_text.err;
    // The public and the private record hold the same modulus and exponent in different members,
    // so ObjectType decides which member is read.
    for (const HsmObject *o : {list.find("rsa", 2), list.find("rsa", 3)}) {
        ASSERT_NE(o, nullptr);
        const bool pub = o->ObjectType == 2;
        const unsigned char *mod = pub ? o->PublicKey.Modulus : o->PrivateKey.Modulus;
        uint32_t mod_len = pub ? o->PublicKey.ModulusLength : o->PrivateKey.ModulusLength;
        EXPECT_EQ(StripZeros(Hex(Bytes(mod, mod_len))), StripZeros(TextBlock(rsa_text.out, "Modulus:")));
        const unsigned char *exp = pub ? o->PublicKey.Exponent : o->PrivateKey.Exponent;
        uint32_t exp_len = pub ? o->PublicKey.ExponentLength : o->PrivateKey.ExponentLength;
        // 0x010001 is 65537, the exponent openssl uses when none is requested.
        EXPECT_EQ(Hex(Bytes(exp, exp_len)), "010001");
        EXPECT_EQ(pub ? o->PublicKey.Bits : o->PrivateKey.Bits, 2048);
        EXPECT_EQ(pub ? o->PublicKey.KeyType : o->PrivateKey.KeyType, 0u);
        EXPECT_STREQ(o->DisplayName, "Build");
    }
    // Dereferenced without a check because the loop above has already asserted that this record
    // exists.
    EXPECT_EQ(list.find("rsa", 3)->PrivateKey.Sign, 1u);

    // EC P-384 made by openssl: the uncompressed point and the curve.
    const HsmObject *eck = list.find("ec", 2);
    ASSERT_NE(eck, nullptr);
    testutil::ProgramResult ec_text = Openssl({"pkey", "-in", ec, "-text_pub", "-noout"});
    // Compared without stripping zeros: an uncompressed P-384 point has a fixed form of 97 bytes,
    // 0x04 and two 48-byte coordinates, so any difference in length is an error.
    EXPECT_EQ(Hex(Bytes(eck->PublicKey.ECPoint, eck->PublicKey.ECPointLength)), TextBlock(ec_text.out, "pub:"));
    EXPECT_NE(ec_text.out.find("NIST CURVE: P-384"), std::string::npos);
    EXPECT_STREQ(eck->PublicKey.Curve, "P384");
    EXPECT_EQ(eck->PublicKey.KeyType, 3u);
    EXPECT_EQ(eck->EnvironmentType, 1u);
    EXPECT_STREQ(eck->DisplayName, "gpg [ec]");

    // Ed25519 the simulator generated: the key of its public PEM.
    const HsmObject *ed = list.find("ed", 2);
    ASSERT_NE(ed, nullptr);
    std::string ed_pem;
    for (const Json &o : state["objects"].array())
        if (o["KeyId"].str() == "ed" && o["user"].str() == "alice")
            ed_pem = o["public_key_pem"].str();
    testutil::WriteFile(dir.file("ed.pem"), ed_pem);
    testutil::ProgramResult ed_text = Openssl({"pkey", "-pubin", "-in", dir.file("ed.pem"), "-text", "-noout"});
    // An Ed25519 key travels in the ECPoint field too, but as the plain 32-byte public key with no
    // point prefix.
    EXPECT_EQ(Hex(Bytes(ed->PublicKey.ECPoint, ed->PublicKey.ECPointLength)), TextBlock(ed_text.out, "pub:"));
    EXPECT_STREQ(ed->PublicKey.Curve, "25519");
    EXPECT_EQ(ed->PublicKey.KeyType, 64u);

    // The post-quantum key is the fixture's public key.
    const HsmObject *ml = list.find("ml", 2);
    ASSERT_NE(ml, nullptr);
    EXPECT_EQ(ml->PublicKey.KeyType, 80u);
    EXPECT_EQ(ml->PublicKey.ParameterSet, 2);
    Json vectors = Json::Parse(testutil::ReadFile(std::string(ORVALT_TESTDATA_DIR) + "/pq-verify.json"));
    // Picks the fixture by index, so reordering the entries of pq-verify.json breaks this check.
    EXPECT_EQ(Hex(Bytes(ml->PublicKey.Value, ml->PublicKey.ValueLength)), vectors[1]["public_key"].str());

    const HsmObject *aes = list.find("aes", 4);
    ASSERT_NE(aes, nullptr);
    EXPECT_EQ(aes->SecretKey.KeyType, 31u);
    // The scenario gives this key no EnvironmentType, yet it reads 5, where the certificate
    // without one read 0 above.
    EXPECT_EQ(aes->EnvironmentType, 5u);

    // The simulator read the body strictly and recorded what it sent.
    const Json after = sim_->State();
    const Json &listing = after["listings"][0];
    EXPECT_EQ(listing["user"].str(), "alice");
    // Equal to the number of objects in the list, so the library dropped none of what was sent.
    EXPECT_EQ(listing["KeyIds"].array().size(), 7u);
    auto log = RequestsTo(*sim_, "/dezeve/api/getobjects");
    // One request in all: the chain parts checked above came with the listing and were not fetched
    // separately.
    ASSERT_EQ(log.size(), 1u);
    Json body = Json::Parse(log[0].body);
    EXPECT_TRUE(body["IncludeChains"].boolean());
    EXPECT_EQ(log[0].Header("Content-type").value_or(""), "application/json");
}

// Filters, include flags and the label filter reach the server as it
// reads them.
TEST_F(ObjectsSim, Filters)
{
    // The objects differ in label, context, environment, class and state, so each filter below
    // selects a distinct part. With the experimental setting off, m is missing from all the rows.
    Start(R"("keys": {"a": {"generate": "p256"}, "b": {"generate": "ed25519"}, "m": {"generate": "Falcon-512"}},
             "objects": {"alice": [
                 {"class": "public", "key": "a", "Label": "one", "KeyContext": "ctx1", "EnvironmentType": 1},
                 {"class": "private", "key": "a", "Label": "one", "KeyContext": "ctx1", "EnvironmentType": 1},
                 {"class": "public", "key": "b", "Label": "two", "EnvironmentType": 4},
                 {"class": "public", "key": "m", "Label": "pq", "experimental": true},
                 {"class": "private", "key": "b", "Label": "two", "pending": true},
                 {"class": "public", "KeyId": "old", "Label": "old", "archived": true}]})",
          {{"Enable PQ Experimental", "off"}});
    // Only the first entry of each array is set, and the count passed beside it limits what is
    // used. The texts are writable arrays because the filter's fields are not const.
    int32_t env_gpg[DADARA_FILTER_MAX_TYPES] = {1}, cls_private[DADARA_FILTER_MAX_TYPES] = {3};
    char kid_a[] = "a", ctx1[] = "ctx1";
    // The filter is filled by position: KeyId, KeyContext, classes and their count, environments
    // and their count, flags. The simulator replies with public keys before private ones, a/2,
    // b/2, a/3, and the list reverses that, hence a/3 first in the row "none".
    const struct {
        const char *name;
        DadAraFilterHandle filter;
        int archived;
        std::vector<std::string> expected;
    } cases[] = {
        {"none", {}, 0, {"a/3", "b/2", "a/2"}},
        {"KeyId", {kid_a}, 0, {"a/3", "a/2"}},
        {"KeyContext", {nullptr, ctx1}, 0, {"a/3", "a/2"}},
        {"environment", {nullptr, nullptr, nullptr, 0, env_gpg, 1}, 0, {"a/3", "a/2"}},
        {"class", {nullptr, nullptr, cls_private, 1}, 0, {"a/3"}},
        {"pending", {nullptr, nullptr, nullptr, 0, nullptr, 0, DADARA_FILTER_INCLUDE_PENDING}, 0,
         {"b/3", "a/3", "b/2", "a/2"}},
        {"archived", {}, 1, {"a/3", "old/2", "b/2", "a/2"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ObjectList list;
        // Archived objects are asked for by an argument of the call, pending ones by a flag inside
        // the filter.
        ASSERT_EQ(List(list, &c.filter, 0, c.archived), 1) << ErrorText(*h_);
        EXPECT_EQ(list.key_ids(), c.expected);
    }
    ObjectList pending;
    DadAraFilterHandle with_pending{nullptr, nullptr, nullptr, 0, nullptr, 0, DADARA_FILTER_INCLUDE_PENDING};
    ASSERT_EQ(List(pending, &with_pending), 1);
    EXPECT_EQ(pending.find("b", 3)->Pending, 1u);

    // The label filter of the configuration, and the experimental setting.
    h_.reset();
    // Changed while no handle is open, so that the new handle starts with these values.
    testutil::SetUserValues(kInstance, {{"Label Filter", "two, pq"}, {"Enable PQ Experimental", "on"}});
    h_ = std::make_unique<testutil::ClientHandle>(kInstance);
    ObjectList labelled;
    ASSERT_EQ(List(labelled), 1) << ErrorText(*h_);
    // The label "two" also fits b/3, but that one is pending and stays out. m/2 appears because
    // its label matches and experimental objects are now on.
    EXPECT_EQ(labelled.key_ids(), (std::vector<std::string>{"m/2", "b/2"}));
    Json body = Json::Parse(RequestsTo(*sim_, "/dezeve/api/getobjects").back().body);
    EXPECT_TRUE(body["Experimental"].boolean());
    EXPECT_EQ(body["LabelFilter"][0].str(), "two");
    EXPECT_EQ(body["LabelFilter"][1].str(), "pq");
}

// The scripted replies are used up one per request, so the List calls must stay in the script's
// order: a normal answer, a failure with flags set, text that is not JSON, a bare failure and an
// HTTP 500. An extra or missing call would shift all later checks.
TEST_F(ObjectsSim, PendingAndTruncatedOnlyWithSuccess)
{
    Start(R"("keys": {"a": {"generate": "p256"}},
             "objects": {"alice": {"objects": [{"class": "public", "key": "a", "KeyId": "k1"},
                                               {"class": "public", "key": "a", "KeyId": "k2"}],
                                   "truncated": 1, "pending": true}},
             "scripts": {"/dezeve/api/getobjects": ["pass",
                 {"status": 200, "json": {"Success": false, "Pending": true, "Truncated": true,
                                          "Error": "Objects\u0007 not\r\navailable", "PublicKeys": [{"KeyId": "x"}]}},
                 {"status": 200, "body": "this is not JSON"},
                 {"status": 200, "json": {"Success": false}},
                 {"status": 500, "json": {"Success": false, "Error": "boom"}}]})");
    ObjectList list;
    int pending = 0, truncated = 0;
    ASSERT_EQ(List(list, nullptr, 0, 0, &pending, &truncated), 1) << ErrorText(*h_);
    EXPECT_EQ(pending, 1);
    EXPECT_EQ(truncated, 1);
    // The scenario truncates after one object, so k2 is not returned although it exists.
    EXPECT_EQ(list.key_ids(), (std::vector<std::string>{"k1/2"}));

    // A failure reply: no list, neither flag, and the server's text below
    // the call's own error.
    ObjectList failed;
    // The failure reply claims Pending and Truncated and even carries a key. Starting from 9 shows
    // that the call resets both flags instead of leaving them alone or copying the reply.
    pending = truncated = 9;
    EXPECT_EQ(List(failed, nullptr, 0, 0, &pending, &truncated), 0);
    EXPECT_EQ(failed.head, nullptr);
    EXPECT_EQ(pending, 0);
    EXPECT_EQ(truncated, 0);
    EXPECT_EQ(Codes(), (std::vector<uint32_t>{DADARA_ERR_SERVER, DADARA_ERR_SERVER_MESSAGE}));
    // Control characters of the server's text are replaced one for one: the bell becomes "?", and
    // CR and LF become a space each, hence the two spaces before "available".
    EXPECT_EQ(ErrorText(*h_), "REST call api/getobjects error; Objects? not  available");

    // Not JSON, and a failure without a text: only the call's own error.
    for (int i = 0; i < 2; ++i) {
        ObjectList none;
        EXPECT_EQ(List(none), 0);
        // Exactly one code also shows that the errors of the previous failed call are gone.
        EXPECT_EQ(Codes(), (std::vector<uint32_t>{DADARA_ERR_SERVER}));
        EXPECT_EQ(ErrorText(*h_), "REST call api/getobjects error");
    }
    // An HTTP failure: the REST layer's errors, no second 13 on top.
    ObjectList http;
    EXPECT_EQ(List(http), 0);
    std::vector<uint32_t> codes = Codes();
    // Must stop here if the stack is empty, since front() on an empty vector is undefined.
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.front(), DADARA_ERR_REQUEST);
    EXPECT_EQ(ErrorText(*h_).find("REST call api/getobjects failed"), std::string::npos) << ErrorText(*h_);

    // No credential: nothing is sent, and the call says its request failed.
    h_.reset();
    testutil::SetUserValues(kInstance, {{"Access Token", ""}});
    h_ = std::make_unique<testutil::ClientHandle>(kInstance);
    // The log already holds the requests of the earlier calls, so the check compares counts before
    // and after.
    size_t sent = RequestsTo(*sim_, "/dezeve/api/getobjects").size();
    ObjectList no_token;
    EXPECT_EQ(List(no_token), 0);
    EXPECT_EQ(Codes().front(), DADARA_ERR_REQUEST);
    EXPECT_NE(ErrorText(*h_).find("REST call api/getobjects failed"), std::string::npos);
    EXPECT_EQ(RequestsTo(*sim_, "/dezeve/api/getobjects").size(), sent);
}

TEST_F(ObjectsSim, CertificateChain)
{
    Start(R"("keys": {"k": {"generate": "rsa2048"}},
             "objects": {"alice": [{"class": "certificate", "key": "k", "Label": "signer"},
                                   {"class": "public", "key": "k"}]})");
    ObjectList list;
    // Listed without chains, so the certificates checked below come from the separate getchain
    // request.
    ASSERT_EQ(List(list), 1) << ErrorText(*h_);
    const HsmObject *cert = list.find("k", 1);
    ASSERT_NE(cert, nullptr);

    ObjectList chain;
    ASSERT_EQ(DadAraApiGetCertificateChain(*h_, cert, &chain.head), 1) << ErrorText(*h_);
    // Sent leaf, intermediate, root: held root first.
    std::vector<const HsmObject *> certs = chain.items();
    ASSERT_EQ(certs.size(), 3u);
    const Json state = sim_->State();
    EXPECT_EQ(Pem(Bytes(certs[0]->Certificate.Value, certs[0]->Certificate.ValueLength)),
              state["object_ca"]["root_pem"].str());
    EXPECT_EQ(Pem(Bytes(certs[1]->Certificate.Value, certs[1]->Certificate.ValueLength)),
              state["object_ca"]["intermediate_pem"].str());
    EXPECT_EQ(Bytes(certs[2]->Certificate.Value, certs[2]->Certificate.ValueLength),
              Bytes(cert->Certificate.Value, cert->Certificate.ValueLength));
    Json body = Json::Parse(RequestsTo(*sim_, "/dezeve/api/getchain").back().body);
    EXPECT_EQ(body["KeyId"].str(), "k");
    // This option belongs to the listing body, so its absence shows that the two requests are
    // built differently.
    EXPECT_FALSE(body.has("IncludeChains"));

    // Refusals, none of which sends a request.
    const size_t sent = RequestsTo(*sim_, "/dezeve/api/getchain").size();
    // These are shallow copies whose pointers still belong to list. They must not outlive it or be
    // freed as objects. Each one changes a single field, so each refusal has one possible cause.
    HsmObject copy = *cert;
    HsmObject pending = copy, not_uploaded = copy, unnamed = copy;
    pending.Pending = 1;
    not_uploaded.Token = 0;
    unnamed.KeyId = nullptr;
    const struct {
        const HsmObject *object;
        uint32_t code;
        const char *message;
    } refusals[] = {
        {nullptr, DADARA_ERR_MISSING_ARGUMENT, "certificate cannot be NULL"},
        {list.find("k", 2), DADARA_ERR_WRONG_CLASS, "certificate != CryptokiCertificate"},
        {&pending, DADARA_ERR_NOT_USABLE_YET, "The certificate has not been issued yet"},
        {&not_uploaded, DADARA_ERR_NOT_USABLE_YET, "The certificate has not been uploaded yet"},
        {&unnamed, DADARA_ERR_INVALID_ARGUMENT, "object is not valid"},
    };
    for (const auto &r : refusals) {
        SCOPED_TRACE(r.message);
        ObjectList none;
        EXPECT_EQ(DadAraApiGetCertificateChain(*h_, r.object, &none.head), 0);
        EXPECT_EQ(none.head, nullptr);
        EXPECT_EQ(DadAraGetError(*h_), r.code);
        EXPECT_EQ(ErrorText(*h_), r.message);
    }
    // An unchanged count proves that the arguments were rejected before anything went over the
    // network.
    EXPECT_EQ(RequestsTo(*sim_, "/dezeve/api/getchain").size(), sent);
}

// What the simulator's strict reader made of a body the library built.
Json Echo(DadAraHandle *h, char *body, uint64_t length)
{
    struct Seen {
        std::string body;
    } seen;
    // Captures nothing, so it can be passed as a plain callback, and reaches seen through the last
    // argument. assign replaces the text, so the reply has to arrive in one call.
    auto record = [](DadAraHandle *, int32_t, char *text, int64_t n, void *r) {
        static_cast<Seen *>(r)->body.assign(text, static_cast<size_t>(n));
        return 0;
    };
    int ok = HsmRestExecute(h, "POST", "__sim/jsonecho", HSM_API_JSON_HEADER, body, length, record, &seen);
    // Freed before the result is looked at, so a failed request does not leak it.
    HsmApiFreeRequest(body);
    EXPECT_EQ(ok, 1) << ErrorText(h);
    // After a failure there is no reply to parse, and the empty Json lets the caller's comparisons
    // fail normally.
    return ok ? Json::Parse(seen.body)["Body"] : Json();
}

// Every kind of body passes the simulator's strict JSON reader, and texts
// with quotes, backslashes, percent signs and control characters arrive as
// they were given.
TEST_F(ObjectsSim, BodiesPassTheStrictReader)
{
    // Mixes what must be escaped in JSON with printf directives, which would be expanded if a
    // builder used the text as a format, and a two-byte UTF-8 character. It has no zero byte,
    // because it is passed as a C string.
    const std::string nasty = "\" ' \\ % %s %n \x01\x07\t\r\n\x1f \xC3\xA9 end";
    // Without the API base path, so that Echo's "__sim/jsonecho" is resolved against the
    // simulator's root.
    Start("", {}, false);
    DadAraHandle *h = *h_;
    // Set on the handle directly. The space around each label is trimmed and the comma splits
    // them, while the quotes, percent signs and control character must survive.
    h->label_filter = " \" ' \\ % %s \x01, b";
    char *body = nullptr;
    uint64_t length = 0;

    int32_t classes[DADARA_FILTER_MAX_TYPES] = {1, 2};
    DadAraFilterHandle filter{const_cast<char *>(nasty.c_str()), const_cast<char *>(nasty.c_str()), classes, 2};
    ASSERT_EQ(GetHsmObjectRequest(h, &filter, 1, 1, &body, &length), 1);
    Json object = Echo(h, body, length);
    EXPECT_EQ(object["KeyId"].str(), nasty);
    EXPECT_EQ(object["KeyContext"].str(), nasty);
    EXPECT_EQ(object["LabelFilter"][0].str(), "\" ' \\ % %s \x01");
    EXPECT_EQ(object["LabelFilter"][1].str(), "b");
    EXPECT_EQ(object["ObjectTypeFilter"][1].number(), 2);

    // Holds a zero byte, so a builder that measured it as a C string would cut it short. In
    // base64, 30 82 00 gives "MIIA" and the remaining FF gives "/w==".
    const unsigned char key[] = {0x30, 0x82, 0x00, 0xFF};
    ASSERT_EQ(GetHsmStoreRequest(h, nasty.c_str(), nasty.c_str(), key, 4, key, 4, nasty.c_str(), nasty.c_str(),
                                 nasty.c_str(), &body, &length),
              1);
    Json store = Echo(h, body, length);
    for (const char *member : {"KeyId", "KeyContext", "KeyCreationTimestamp", "ClientKeyIdentifier",
                               "PrivateKeyPassword"})
        EXPECT_EQ(store[member].str(), nasty) << member;
    EXPECT_EQ(store["PrivateKey"].str(), "MIIA/w==");

    HsmObject k{};
    // The object borrows its texts from nasty, so it must never go through the library's free
    // functions.
    k.KeyId = const_cast<char *>(nasty.c_str());
    k.KeyContext = const_cast<char *>(nasty.c_str());
    k.Token = 1;
    DadAraMechanismParameter oaep{"OAEP"};
    oaep.Oaep = {0x250, 2, 1, key, 4};
    ASSERT_EQ(GetHsmCryptoRequest(h, &k, 0x40, 1, key, 4, key, 2, &oaep, &body, &length), 1);
    Json crypto = Echo(h, body, length);
    EXPECT_EQ(crypto["KeyId"].str(), nasty);
    EXPECT_EQ(crypto["Parameter"]["SourceData"].str(), "MIIA/w==");
    EXPECT_TRUE(crypto["ProcessInfo"].is_object());

    DadAraMechanismParameter iv{"IV"};
    // Header and payload are sent as JSON strings, not as nested objects, so their own quotes and
    // backslashes have to be escaped once more.
    ASSERT_EQ(GetHsmJwtRequest(h, &k, nasty.c_str(), nasty.c_str(), nullptr, 0, &iv, &body, &length), 1);
    Json jwt = Echo(h, body, length);
    EXPECT_EQ(jwt["Header"].str(), nasty);
    EXPECT_EQ(jwt["Payload"].str(), nasty);
    EXPECT_EQ(jwt["Parameter"]["IV"].str(), "");
}

}  // namespace objects_sim_test
