// The list command against the simulator over TLS, output to a pipe: the
// default listing per driver, every class with -v, the table, the grouped
// view, keys and certificates of every type the simulator makes, pending,
// truncated and failing replies, shared handles, the label filter, and
// hostile labels that must neither forge lines nor reach the terminal raw.
#include "clientconfig_run.h"
#include "configenv.h"
#include "encoding.h"
#include "program.h"
#include "sim_client.h"
#include "sim_fixture.h"
#include "testjson.h"
#include "testutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace clientconfig_list_sim_test {

// Runs the real client program as a child process against a simulator and compares its output,
// often to the byte. Scenario builds one JSON description of users, keys and objects; the ListSim
// fixture starts a single simulator from it, and List signs a user in by writing configuration
// values before it launches the command. Those values go to the two instances named on this line.
// Because the tests share that simulator, its request log keeps growing and requests must be
// counted as differences. The last two tests start simulators of their own through ScriptedSim,
// which answers object requests with a canned reply, and list from them through ListFrom.
ORVALT_ISOLATE_CONFIG("pkcs11", "scd");

using ::testing::HasSubstr;
using ::testing::Not;

using testutil::ClientConfigCommand;
using testutil::PlainOptions;
using testutil::ProgramOptions;
using testutil::ProgramResult;
using testutil::SimOptions;
using testutil::SimServer;


// The length is passed explicitly, so zero bytes inside the string are encoded as well. The
// encoder's buffer is released with free() here after being copied, and a null result turns into
// an empty string.
std::string Base64(const std::string &bytes)
{
    char *text = EncodeBase64(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
    std::string out = text ? text : "";
    free(text);
    return out;
}

// A zero byte in front of a 2048-bit modulus, as DER integers carry it.
std::string PaddedModulus()
{
    // One zero byte plus 256 bytes of 0xC5 makes 257 bytes. 0xC5 has its top bit set, so the
    // number itself is exactly 256 * 8 = 2048 bits long; counting the padding as well would give
    // 2056. Both the table test and the verbose test expect 2048 for the key that carries this
    // modulus.
    std::string bytes(1, '\0');
    bytes.append(256, '\xC5');
    return Base64(bytes);
}

// Builds the JSON that the shared simulator is started with. User names, tokens and bob's public
// keys are generated in loops and spliced into raw string pieces, so the quotes and commas in the
// loops must fit the text around them. An object without a Handle is listed with its position in
// the user's list, counted from 1: alice's ML-DSA key is fourth and shows handle 4. Inserting or
// reordering objects therefore changes the handles the tests expect.
std::string Scenario()
{
    std::string users, tokens;
    // The separator goes in front of each entry except the first, since JSON allows no trailing
    // comma.
    for (const char *u : {"alice", "bob", "carol", "dave", "erin", "frank"}) {
        users += std::string(users.empty() ? "" : ", ") + "\"" + u + "\": \"pw\"";
        std::string upper = u;
        // The cast to unsigned char matters because toupper is undefined for negative values other
        // than EOF, and plain char may be signed.
        for (char &c : upper)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        // The token is the upper-cased name behind a fixed prefix, so alice gets AT-ALICE. List
        // derives the same string to sign in, so the two have to change together.
        tokens += std::string(tokens.empty() ? "" : ", ") + "{\"user\": \"" + u + "\", \"access_token\": \"AT-" +
                  upper + "\"}";
    }
    std::string bob;
    // The order of this list fixes bob's handles: rsa is 1, p256 is 4 and falcon1024 is 14. The
    // three objects written out after it in the JSON continue with 15, 16 and 17.
    for (const char *k : {"rsa", "rsa3072", "rsa4096", "p256", "p384", "p521", "ed25519", "ed448", "mldsa44",
                          "mldsa65", "mldsa87", "slh", "falcon512", "falcon1024"}) {
        std::string upper = k;
        for (char &c : upper)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        // Each entry ends with a comma, which is valid only because further objects for bob follow
        // in the raw string. The label is the upper-cased key name, which makes the sorted table
        // predictable.
        bob += "{\"class\": \"public\", \"key\": \"" + std::string(k) + "\", \"Label\": \"" + upper +
               "\", \"Id\": null}, ";
    }
    // The Id values are base64 and are printed as hex: AQID becomes 010203 and Cg== becomes 0A.
    // Alice's certificate, public key and private key named Build-prod share one Id and context,
    // which is what the grouped view test builds on. Carol sets Handle herself to force a
    // collision on 7. Dave, erin and frank use the object form, with "objects" beside the
    // "pending" or "truncated" setting, because those settings concern the whole reply.
    return R"({"users": {)" + users + R"(}, "tokens": [)" + tokens + R"(],
      "keys": {"rsa": {"generate": "rsa2048"}, "rsa3072": {"generate": "rsa3072"},
               "rsa4096": {"generate": "rsa4096"}, "p256": {"generate": "p256"}, "p384": {"generate": "p384"},
               "p521": {"generate": "p521"}, "ed25519": {"generate": "ed25519"}, "ed448": {"generate": "ed448"},
               "aes128": {"generate": "aes128"}, "aes256": {"generate": "aes256"},
               "mldsa44": {"generate": "ML-DSA-44"}, "mldsa65": {"generate": "ML-DSA-65"},
               "mldsa87": {"generate": "ML-DSA-87"}, "slh": {"generate": "SPHINCS+-SHA2-128f-simple"},
               "falcon512": {"generate": "Falcon-512"}, "falcon1024": {"generate": "Falcon-1024"}},
      "objects": {
        "alice": [
          {"class": "certificate", "key": "rsa", "Label": "Build-prod", "KeyContext": "prod", "Id": "AQID"},
          {"class": "public", "key": "rsa", "Label": "Build-prod", "KeyContext": "prod", "Id": "AQID"},
          {"class": "private", "key": "rsa", "Label": "Build-prod", "KeyContext": "prod", "Id": "AQID"},
          {"class": "public", "key": "mldsa65", "Label": "PQ Key", "Id": "BA=="},
          {"class": "secret", "key": "aes256", "Label": "Wrap", "Id": "Cg=="},
          {"class": "public", "key": "p256", "KeyId": "alice-gpg", "EnvironmentType": 1, "KeyContext": "signing",
           "Label": "Alice <alice@example.test> [alice-signing]", "Id": "Bw=="},
          {"class": "private", "key": "p256", "KeyId": "alice-gpg", "EnvironmentType": 1, "KeyContext": "signing",
           "Label": "Alice <alice@example.test> [alice-signing]", "Id": "Bw=="}
        ],
        "bob": [)" + bob + R"(
          {"class": "public", "key": "rsa", "KeyId": "padded", "Label": "PADDED", "Modulus": ")" +
           PaddedModulus() + R"(", "Id": null},
          {"class": "secret", "key": "aes128", "Label": "AES128", "Id": null},
          {"class": "certificate", "key": "p384", "Label": "P384-CERT", "Id": null}
        ],
        "carol": [
          {"class": "certificate", "key": "p256", "Label": "Shared", "Handle": 7},
          {"class": "public", "key": "p256", "Label": "Shared", "Handle": 7, "EnvironmentType": 2},
          {"class": "public", "key": "p384", "Label": "Own", "Handle": 9}
        ],
        "dave": {"objects": [{"class": "public", "key": "p256", "Label": "Ready"},
                             {"class": "public", "key": "p384", "Label": "Coming", "pending": true}],
                 "pending": true},
        "erin": {"objects": [], "pending": true},
        "frank": {"objects": [{"class": "public", "key": "p256", "Label": "One"},
                              {"class": "public", "key": "p384", "Label": "Two"}], "truncated": 1}
      }})";
}

// Plain output, 100 columns wide.
ProgramOptions Narrow()
{
    // Bob's table is wider than these 100 columns and is still expected uncut, because the output
    // goes to a pipe.
    return PlainOptions("", false, {"COLUMNS=100"});
}

// Keeps one simulator for the whole suite, so its keys are generated once and each test only pays
// for running the client. Tests pick a user whose objects suit them and must not rely on the
// simulator being fresh: requests made by earlier tests stay in its log.
class ListSim : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        SimOptions o;
        o.scenario = Scenario();
        sim_ = new SimServer(o);
    }
    // The pointer is reset so that it does not dangle between this and the next suite set-up, for
    // instance when the tests are repeated within one process.
    static void TearDownTestSuite()
    {
        delete sim_;
        sim_ = nullptr;
    }

    // Runs list as the user, non-interactively, output to a pipe.
    static ProgramResult List(const std::string &user, const std::string &driver, std::vector<std::string> args,
                              const testutil::ConfigValues &extra = {})
    {
        // The GnuPG driver reads its settings from the "scd" instance and the PKCS#11 one from
        // "pkcs11". Writing to the wrong instance would leave the client without the sign-in
        // values.
        const std::string instance = driver == "--gpg" ? "scd" : "pkcs11";
        testutil::ConfigValues values = testutil::SignedInValues(*sim_, testutil::Upper("AT-" + user));
        // An empty filter is set first and the caller's values are appended after it. A test that
        // passes its own "Label Filter" thus has the later entry, and LabelFilterNotices depends
        // on that one winning.
        values.push_back({"Label Filter", ""});
        for (const auto &v : extra)
            values.push_back(v);
        // The values have to be stored before the program starts, since the child process reads
        // its configuration from there and not from this process's memory.
        testutil::SetUserValues(instance, values);
        // The subcommand goes in front, so callers pass only the options of list. The vector is
        // taken by value, which allows it to be changed here and then moved.
        args.insert(args.begin(), "list");
        return testutil::RunProgram(ClientConfigCommand(driver, std::move(args)), Narrow());
    }

    static SimServer *sim_;
};

// Out-of-class definition that a static data member needs; it stays null until SetUpTestSuite
// runs.
SimServer *ListSim::sim_ = nullptr;

// Compares the whole PKCS#11 listing, so a private or secret key slipping in would fail, and then
// checks characteristic pieces of the GnuPG listing for the same user.
TEST_F(ListSim, DefaultListingPerDriver)
{
    // PKCS#11: certificates and public keys only, sorted by display name.
    ProgramResult r = List("alice", "--p11", {});
    EXPECT_EQ(r.status, 0) << r.err;
    // Blocks are ordered by label across classes while the numbers run per class, which is why
    // Certificate 1 stands between Public Key 1 and Public Key 2. Where two objects share the
    // label Build-prod, the certificate comes first. The summary follows two empty lines: one ends
    // the last block, the other sets the summary apart.
    EXPECT_EQ(r.out,
              "Public Key 1:\n"
              "  Label:       Alice <alice@example.test> [alice-signing]\n"
              "  Key-Type:    ECC-P256  (Signing)\n"
              "  ID:          07\n"
              "  Environment: GPG\n"
              "\n"
              "Certificate 1:\n"
              "  Label:       Build-prod\n"
              "  Subject:     CN=Build-prod, O=Orvalt Test Objects\n"
              "  ID:          010203\n"
              "  Environment: Certificate\n"
              "\n"
              "Public Key 2:\n"
              "  Label:       Build-prod\n"
              "  Key-Type:    RSA (2048 bits)\n"
              "  ID:          010203\n"
              "  Environment: Asymmetric Key Pair\n"
              "\n"
              "Public Key 3:\n"
              "  Label:       PQ Key\n"
              "  Key-Type:    ML-DSA (Experimental)\n"
              "  ID:          04\n"
              "  Environment: Asymmetric Key Pair\n"
              "\n"
              "\n"
              "SUCCESS: 1 certificate, 3 public keys\n");
    EXPECT_EQ(r.err, "");

    // GnuPG: every class; the blocks number each class on its own.
    r = List("alice", "--gpg", {});
    EXPECT_EQ(r.status, 0) << r.err;
    // The summary adds up to 1 + 3 + 2 + 1 = 7, which is the number of objects alice has. Private
    // Key 1 and 2 again follow label order, Alice before Build-prod.
    for (const char *part : {"Private Key 1:\n  Label:       Alice <alice@example.test> [alice-signing]\n"
                             "  Key-Type:    ECC-P256  (Signing)\n",
                             "Private Key 2:\n  Label:       Build-prod\n",
                             "Secret Key 1:\n  Label:       Wrap\n  Key-Type:    AES\n  ID:          0A\n"
                             "  Environment: Symmetric Key\n",
                             "SUCCESS: 1 certificate, 3 public keys, 2 private keys, 1 secret key\n"})
        EXPECT_THAT(r.out, HasSubstr(part)) << part << "\n" << r.out;
    // KeyId is a detail that only the verbose listing prints.
    EXPECT_THAT(r.out, Not(HasSubstr("KeyId:")));
}

TEST_F(ListSim, VerboseShowsEveryClassAndItsDetails)
{
    // Sorting by KeyId gives alice-gpg, mldsa65, rsa, which differs from label order, where
    // Build-prod would precede PQ Key. The expected text therefore shows that the sort option took
    // effect. Within one KeyId the private key comes before the public one.
    ProgramResult r = List("alice", "--p11", {"-v", "--type", "pub,priv", "--sort", "keyid"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Handles follow the positions in alice's list: her signing key pair sits at 6 and 7, the RSA
    // pair at 2 and 3. The Param Set line appears only for the ML-DSA key, whose Key-Type line
    // names just the family. KeyId falls back to the name of the simulator key where the scenario
    // sets none, hence mldsa65 and rsa.
    EXPECT_EQ(r.out,
              "Private Key 1:\n"
              "  Label:       Alice <alice@example.test> [alice-signing]\n"
              "  Key-Type:    ECC-P256  (Signing)\n"
              "  ID:          07\n"
              "  Environment: GPG\n"
              "  KeyId:       alice-gpg\n"
              "  Context:     signing\n"
              "  Handle:      7\n"
              "  Auth:        no\n"
              "  Sign:        yes\n"
              "  Encipher:    no\n"
              "\n"
              "Public Key 1:\n"
              "  Label:       Alice <alice@example.test> [alice-signing]\n"
              "  Key-Type:    ECC-P256  (Signing)\n"
              "  ID:          07\n"
              "  Environment: GPG\n"
              "  KeyId:       alice-gpg\n"
              "  Context:     signing\n"
              "  Handle:      6\n"
              "  Auth:        no\n"
              "  Sign:        no\n"
              "  Encipher:    no\n"
              "\n"
              "Public Key 2:\n"
              "  Label:       PQ Key\n"
              "  Key-Type:    ML-DSA (Experimental)\n"
              "  ID:          04\n"
              "  Environment: Asymmetric Key Pair\n"
              "  KeyId:       mldsa65\n"
              "  Context:     <none>\n"
              "  Handle:      4\n"
              "  Auth:        no\n"
              "  Sign:        no\n"
              "  Encipher:    no\n"
              "  Param Set:   ML-DSA-65 (Experimental)\n"
              "\n"
              "Private Key 2:\n"
              "  Label:       Build-prod\n"
              "  Key-Type:    RSA (2048 bits)\n"
              "  ID:          010203\n"
              "  Environment: Asymmetric Key Pair\n"
              "  KeyId:       rsa\n"
              "  Context:     prod\n"
              "  Handle:      3\n"
              "  Auth:        no\n"
              "  Sign:        yes\n"
              "  Encipher:    no\n"
              "\n"
              "Public Key 3:\n"
              "  Label:       Build-prod\n"
              "  Key-Type:    RSA (2048 bits)\n"
              "  ID:          010203\n"
              "  Environment: Asymmetric Key Pair\n"
              "  KeyId:       rsa\n"
              "  Context:     prod\n"
              "  Handle:      2\n"
              "  Auth:        no\n"
              "  Sign:        no\n"
              "  Encipher:    no\n"
              "\n"
              "\n"
              "SUCCESS: 3 public keys, 2 private keys\n");

    // Without --type, -v lists every class under the PKCS#11 driver too.
    r = List("alice", "--p11", {"-v"});
    // The summary alone is enough here, since the default listing for this driver reports only the
    // certificate and the public keys.
    EXPECT_THAT(r.out, HasSubstr("SUCCESS: 1 certificate, 3 public keys, 2 private keys, 1 secret key\n"));
}

TEST_F(ListSim, TableOfEveryKeyType)
{
    // Bob has 17 objects: 14 generated public keys, the padded one, a secret key and a
    // certificate. Labels sort as text, so FALCON1024 stands before FALCON512 and RSA before
    // RSA3072. Cells are padded to the width of their column, including the last one, so the
    // trailing spaces in the expected rows are significant.
    ProgramResult r = List("bob", "--p11", {"--table", "--type", "all", "--number"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The Display Name and ID columns are hidden; all-empty columns too.
    EXPECT_EQ(r.out,
              "  # │ Label      │ Env         │ Object     │ Key Type               │ Sign │ Ciph │ Auth │ "
              "Detail                              │ Ctx    │ Key ID     │ Handle\n"
              "────┼────────────┼─────────────┼────────────┼────────────────────────┼──────┼──────┼──────┼─"
              "────────────────────────────────────┼────────┼────────────┼───────\n"
              "  1 │ AES128     │ Secret Key  │ Secret Key │ AES                    │ no   │ no   │ no   │ "
              "                                    │ <none> │ aes128     │ 16    \n"
              "  2 │ ED25519    │ Key Pair    │ Pub Key    │ Ed25519                │ no   │ no   │ no   │ "
              "                                    │ <none> │ ed25519    │ 7     \n"
              "  3 │ ED448      │ Key Pair    │ Pub Key    │ Ed448                  │ no   │ no   │ no   │ "
              "                                    │ <none> │ ed448      │ 8     \n"
              "  4 │ FALCON1024 │ Key Pair    │ Pub Key    │ FALCON (Experimental)  │ no   │ no   │ no   │ "
              "                                    │ <none> │ falcon1024 │ 14    \n"
              "  5 │ FALCON512  │ Key Pair    │ Pub Key    │ FALCON (Experimental)  │ no   │ no   │ no   │ "
              "                                    │ <none> │ falcon512  │ 13    \n"
              "  6 │ MLDSA44    │ Key Pair    │ Pub Key    │ ML-DSA (Experimental)  │ no   │ no   │ no   │ "
              "                                    │ <none> │ mldsa44    │ 9     \n"
              "  7 │ MLDSA65    │ Key Pair    │ Pub Key    │ ML-DSA (Experimental)  │ no   │ no   │ no   │ "
              "                                    │ <none> │ mldsa65    │ 10    \n"
              "  8 │ MLDSA87    │ Key Pair    │ Pub Key    │ ML-DSA (Experimental)  │ no   │ no   │ no   │ "
              "                                    │ <none> │ mldsa87    │ 11    \n"
              "  9 │ P256       │ Key Pair    │ Pub Key    │ ECC-P256               │ no   │ no   │ no   │ "
              "                                    │ <none> │ p256       │ 4     \n"
              " 10 │ P384       │ Key Pair    │ Pub Key    │ ECC-P384               │ no   │ no   │ no   │ "
              "                                    │ <none> │ p384       │ 5     \n"
              " 11 │ P384-CERT  │ Certificate │ Cert       │ X.509                  │ yes  │ no   │ no   │ "
              "CN=P384-CERT, O=Orvalt Test Objects │ <none> │ p384       │ 17    \n"
              " 12 │ P521       │ Key Pair    │ Pub Key    │ ECC-P521               │ no   │ no   │ no   │ "
              "                                    │ <none> │ p521       │ 6     \n"
              // The modulus's leading zero byte does not count.
              " 13 │ PADDED     │ Key Pair    │ Pub Key    │ RSA 2048               │ no   │ no   │ no   │ "
              "                                    │ <none> │ padded     │ 15    \n"
              " 14 │ RSA        │ Key Pair    │ Pub Key    │ RSA 2048               │ no   │ no   │ no   │ "
              "                                    │ <none> │ rsa        │ 1     \n"
              " 15 │ RSA3072    │ Key Pair    │ Pub Key    │ RSA 3072               │ no   │ no   │ no   │ "
              "                                    │ <none> │ rsa3072    │ 2     \n"
              " 16 │ RSA4096    │ Key Pair    │ Pub Key    │ RSA 4096               │ no   │ no   │ no   │ "
              "                                    │ <none> │ rsa4096    │ 3     \n"
              " 17 │ SLH        │ Key Pair    │ Pub Key    │ SLH-DSA (Experimental) │ no   │ no   │ no   │ "
              "                                    │ <none> │ slh        │ 12    \n"
              "\n"
              "SUCCESS: 1 certificate, 15 public keys, 1 secret key\n");

    // Every parameter set the simulator offers, by name.
    r = List("bob", "--p11", {"-v", "--type", "pub"});
    // The simulator and the client name some sets differently: the key generated as
    // SPHINCS+-SHA2-128f-simple is listed as SLH-DSA-SHA2-128F, and Falcon-512 as Falcon512.
    // Matching the full line with its newline keeps a longer name from passing for a shorter one.
    for (const char *set : {"ML-DSA-44", "ML-DSA-65", "ML-DSA-87", "SLH-DSA-SHA2-128F", "Falcon512", "Falcon1024"})
        EXPECT_THAT(r.out, HasSubstr(std::string("  Param Set:   ") + set + " (Experimental)\n")) << set << r.out;
    // The 257-byte modulus is reported as 2048 bits in the block layout too, with the wording used
    // there.
    EXPECT_THAT(r.out, HasSubstr("  Label:       PADDED\n  Key-Type:    RSA (2048 bits)\n"));
}

// Handles 1, 9 and 10 are chosen because text order would give 1, 10, 9 and numeric order gives 1,
// 9, 10. Comparing the positions of the three rows in the output is enough to tell the two apart
// in either direction.
TEST_F(ListSim, SortByAColumnReversed)
{
    // Handles sort as numbers, descending with reverse.
    for (bool reverse : {false, true}) {
        std::vector<std::string> args = {"--table", "--sort", "handle"};
        if (reverse)
            args.push_back("--reverse");
        ProgramResult r = List("bob", "--p11", args);
        // Handle is the last column and six characters wide, so 9 is followed by five spaces and
        // 10 by four. Including the padding and the newline ties each match to that column and
        // keeps it from hitting a number elsewhere in a row.
        const size_t nine = r.out.find("│ 9     \n"), one = r.out.find("│ 1     \n"), ten = r.out.find("│ 10    \n");
        ASSERT_NE(nine, std::string::npos) << r.out;
        ASSERT_NE(ten, std::string::npos) << r.out;
        if (reverse) {
            EXPECT_LT(ten, nine) << r.out;
            EXPECT_LT(nine, one) << r.out;
        } else {
            EXPECT_LT(one, nine) << r.out;
            EXPECT_LT(nine, ten) << r.out;
        }
    }
}

// Alice's seven objects fall into four groups: the secret key alone, the signing key pair, the
// ML-DSA key alone, and the certificate with its RSA pair. The summary still counts objects and
// not groups. The group of the Build-prod objects is headed just Build while its Label line keeps
// the full text. For the GPG label, the bracketed part becomes the Label and the rest the uid,
// including the space before the bracket.
TEST_F(ListSim, GroupedView)
{
    ProgramResult r = List("alice", "--gpg", {"--grouped"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "Wrap [Secret Key]\n"
              "  Label:       Wrap\n"
              "  ID:          0A\n"
              "  Secret Key:  AES\n"
              "\n"
              "Alice <alice@example.test> [alice-signing] [GPG]\n"
              "  Label:       alice-signing\n"
              "  ID:          07\n"
              "  GPG uid:     Alice <alice@example.test> \n"
              "  Private Key: ECC-P256  (Signing)\n"
              "  Public Key:  ECC-P256  (Signing)\n"
              "\n"
              "PQ Key [Key Pair]\n"
              "  Label:       PQ Key\n"
              "  ID:          04\n"
              "  Public Key:  ML-DSA (Experimental)\n"
              "\n"
              "Build [Certificate]\n"
              "  Label:       Build-prod\n"
              "  ID:          010203\n"
              "  Certificate: CN=Build-prod, O=Orvalt Test Objects\n"
              "  Store:       My (Default)\n"
              "  Private Key: RSA (2048 bits)\n"
              "  Public Key:  RSA (2048 bits)\n"
              "\n"
              "\n"
              "SUCCESS: 1 certificate, 3 public keys, 2 private keys, 1 secret key\n");

    // PKCS#11 with -v: the parameters of every related object.
    r = List("alice", "--p11", {"--grouped", "-v", "--type", "cert,pub,priv"});
    // In this layout the details are indented two columns deeper than in the block listing,
    // because they belong to one object within a group and not to the group itself.
    EXPECT_THAT(r.out, HasSubstr("  Public Key:  ML-DSA (Experimental)\n"
                                 "    KeyId:       mldsa65\n"
                                 "    Context:     <none>\n"
                                 "    Handle:      4\n"
                                 "    Auth:        no\n"
                                 "    Sign:        no\n"
                                 "    Encipher:    no\n"
                                 "    Param Set:   ML-DSA-65 (Experimental)\n"));
    // The certificate's details follow its Store line. Handle 1 is the certificate's own, which
    // shows that the values are not taken from the key pair in the same group.
    EXPECT_THAT(r.out, HasSubstr("  Store:       My (Default)\n    KeyId:       rsa\n    Context:     prod\n"
                                 "    Handle:      1\n"));
}

TEST_F(ListSim, EnvironmentListsAndAll)
{
    // "all" among other entries means all, as it does alone.
    const ProgramResult all = List("alice", "--gpg", {"--table", "--env", "all"});
    // Covers "all" placed last in a list, its one-letter abbreviation, and an upper-case entry
    // beside it. Each run must give the same output as the plain "all" above, down to the summary.
    for (const char *env : {"gpg,all", "a", "GPG,a"}) {
        ProgramResult r = List("alice", "--gpg", {"--table", "--env", env});
        EXPECT_EQ(r.out, all.out) << env;
    }
    // Only the signing key pair has the GPG environment, so one public and one private key remain
    // of alice's seven objects.
    ProgramResult r = List("alice", "--gpg", {"--table", "--env", "gpg"});
    EXPECT_THAT(r.out, HasSubstr("SUCCESS: 1 public key, 1 private key\n"));
    // Adding cert brings in the certificate alone. The RSA keys that share its Id count as a key
    // pair and stay out.
    r = List("alice", "--gpg", {"--table", "--env", "gpg,cert"});
    EXPECT_THAT(r.out, HasSubstr("SUCCESS: 1 certificate, 1 public key, 1 private key\n"));
    // A rejected value must give a failing exit status and name the offending word. Both streams
    // are searched, so the check does not depend on which of them carries the message.
    r = List("alice", "--gpg", {"--env", "bogus"});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(testutil::Contains(r.out + r.err, "'bogus' is not a valid value")) << r.out << r.err;

    // 'key' means key pair alone and in a list; secret-key environments
    // have a value of their own.
    struct Case {
        const char *env;
        // State whether PQ Key, the sample for key pairs, and Wrap, the sample for secret keys,
        // must appear in the table.
        bool keyPair, secretKey;
    };
    // The abbreviations key and sec must each select one kind only. With "gpg,sec", for example,
    // Wrap has to be listed and PQ Key has to be missing.
    for (const Case &c : {Case{"key", true, false}, Case{"gpg,key", true, false}, Case{"keypair", true, false},
                          Case{"secret", false, true}, Case{"gpg,sec", false, true}}) {
        r = List("alice", "--gpg", {"--table", "--env", c.env});
        EXPECT_EQ(r.status, 0) << c.env << r.out;
        // Comparing the search result with the flag tests absence as strictly as presence, so a
        // filter that lets too much through fails as well.
        EXPECT_EQ(testutil::Contains(r.out, "PQ Key"), c.keyPair) << c.env << r.out;
        EXPECT_EQ(testutil::Contains(r.out, "Wrap"), c.secretKey) << c.env << r.out;
    }
}

// Alice has no objects of the rarer types, so for those the test shows only that the filter value
// is accepted and that an empty result is not an error. The last entry of the loop checks the
// abbreviations joined in one list.
TEST_F(ListSim, EveryObjectTypeTheFilterKnowsIsAccepted)
{
    ProgramResult r = List("alice", "--gpg", {"--table", "--type", "secret"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(testutil::Contains(r.out, "SUCCESS: 1 secret key\n")) << r.out;
    for (const char *type : {"data", "hardware", "mechanism", "onetime", "sec,data,hard,mech,one"}) {
        r = List("alice", "--gpg", {"--table", "--type", type});
        EXPECT_EQ(r.status, 0) << type << r.out;
        EXPECT_FALSE(testutil::Contains(r.out, "not a valid value")) << type << r.out;
    }
}

TEST_F(ListSim, SharedHandlesAreReported)
{
    ProgramResult r = List("carol", "--p11", {"--table"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Carol's certificate and public key both claim handle 7, and that pair counts as one issue.
    // The details come before the table and a reminder after the summary, while the exit status
    // stays 0. The text is compared byte for byte, so rewording a message in the program means
    // changing it here too.
    EXPECT_EQ(r.out,
              "WARNING: Object integrity check found issues:\n"
              "    Certificate 'Shared' has the same handle as Public Key 'Shared'.\n"
              "    This typically indicates two more more environments using the same key or certificate which is\n"
              "    not supported. Sign/decrypt operations may fail.\n"
              "\n"
              "Label  │ Env         │ Object  │ Key Type │ Sign │ Ciph │ Auth │ Detail                           │ "
              "Ctx    │ Key ID │ Handle\n"
              "───────┼─────────────┼─────────┼──────────┼──────┼──────┼──────┼──────────────────────────────────┼─"
              "───────┼────────┼───────\n"
              "Own    │ Key Pair    │ Pub Key │ ECC-P384 │ no   │ no   │ no   │                                  │ "
              "<none> │ p384   │ 9     \n"
              "Shared │ .NET        │ Pub Key │ ECC-P256 │ no   │ no   │ no   │                                  │ "
              "<none> │ p256   │ 7     \n"
              "Shared │ Certificate │ Cert    │ X.509    │ yes  │ no   │ no   │ CN=Shared, O=Orvalt Test Objects │ "
              "<none> │ p256   │ 7     \n"
              "\n"
              "SUCCESS: 1 certificate, 2 public keys\n"
              "WARNING: Object integrity check found 1 issues. Please see the list of issues\n"
              "         above and correct them to ensure proper operation.\n");
}

TEST_F(ListSim, PendingTruncatedAndEmptyReplies)
{
    // Pending with force: loaded twice at once, shown as it is.
    const size_t before = testutil::RequestsTo(*sim_, "/dezeve/api/getobjects").size();
    ProgramResult r = List("dave", "--p11", {"--table", "--force"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The count is relative to the one taken before the run, because the shared simulator also
    // remembers requests from earlier tests. The first reply says objects are pending, and the
    // forced run asks exactly once more.
    EXPECT_EQ(testutil::RequestsTo(*sim_, "/dezeve/api/getobjects").size(), before + 2);
    // With --force the client is expected to go ahead without telling the user that it is waiting.
    EXPECT_THAT(r.out, Not(HasSubstr("Waiting")));
    // A pending object keeps its row, with Pending in place of the key type, and is included in
    // the summary's count of two.
    EXPECT_THAT(r.out, HasSubstr("Coming │ Key Pair │ Pub Key │ Pending  │"));
    EXPECT_THAT(r.out, HasSubstr("\nNOTICE: Some objects are still pending creation or have not been uploaded yet.\n"
                                 "SUCCESS: 2 public keys\n"));
    // The listing asks for pending objects, chains included, archived not.
    testutil::Json body = testutil::Json::Parse(testutil::RequestsTo(*sim_, "/dezeve/api/getobjects").back().body);
    EXPECT_TRUE(body["IncludePending"].boolean());
    EXPECT_TRUE(body["IncludeChains"].boolean());
    // The field must be missing from the request altogether; sending it as false would fail this
    // check.
    EXPECT_FALSE(body.has("IncludeArchived"));

    r = List("erin", "--p11", {"--force"});
    EXPECT_EQ(r.status, 0);
    // With no objects at all, the notice replaces both the table and the SUCCESS line, and the
    // exit status is still 0.
    EXPECT_EQ(r.out, "NOTICE: Nothing to display, objects still pending creation. Please try again later.\n");

    r = List("frank", "--p11", {"--table"});
    EXPECT_EQ(r.status, 0);
    // Frank owns two public keys, but the truncated reply delivers one. The summary counts what
    // arrived, and the warning in front of it tells the user that the listing is incomplete.
    EXPECT_THAT(r.out, HasSubstr("\nWARNING: Some objects are not available because the maximum object count was "
                                 "exceeded.\nSUCCESS: 1 public key\n"));
}

TEST_F(ListSim, LabelFilterNotices)
{
    // The extra value follows the empty filter that List sets and takes effect over it. Of alice's
    // objects only the ML-DSA key carries the label, which leaves one row.
    ProgramResult r = List("alice", "--p11", {"--table"}, {{"Label Filter", "PQ Key"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("PQ Key │ Key Pair │ Pub Key │ ML-DSA (Experimental) │"));
    EXPECT_THAT(r.out, HasSubstr("\n\nNOTICE: Results are filtered by label.\n"
                                 "NOTICE: Your current label filter is set to: PQ Key\n"
                                 "If this is not desired, you may clear the filter with:\n"
                                 "        config -pkcs11 option -clear -name:\"Label Filter\"\n"
                                 "SUCCESS: 1 public key\n"));
    // The suggested command must name the instance of the driver in use, here -scd, as clearing
    // the filter in the other instance would not change this listing.
    r = List("alice", "--gpg", {"--table"}, {{"Label Filter", "PQ Key"}});
    EXPECT_THAT(r.out, HasSubstr("        config -scd option -clear -name:\"Label Filter\"\n"));
}

// Replies of servers that misbehave: each test its own simulator.
std::unique_ptr<SimServer> ScriptedSim(const std::string &reply)
{
    SimOptions o;
    // The reply is embedded as base64 so that raw invalid bytes, quotes and broken JSON pass
    // through the scenario, which must itself stay valid JSON. The hostile test lists six times
    // against one such simulator and relies on this single scripted reply being served each time.
    o.scenario = R"({"users": {"alice": "pw"}, "tokens": [{"user": "alice", "access_token": "AT-ALICE"}],
      "scripts": {"/dezeve/api/getobjects": [{"status": 200, "headers": {"Content-Type": "application/json"},
                  "body_base64": ")" +
                 Base64(reply) + R"("}]}})";
    return std::make_unique<SimServer>(o);
}

// Counterpart of ListSim::List for a simulator the caller owns. The user and driver are fixed, the
// token matches the one in ScriptedSim, and the label filter is emptied so that it cannot hide the
// scripted objects.
ProgramResult ListFrom(SimServer &sim, std::vector<std::string> args)
{
    testutil::ConfigValues values = testutil::SignedInValues(sim, "AT-ALICE");
    values.push_back({"Label Filter", ""});
    testutil::SetUserValues("pkcs11", values);
    args.insert(args.begin(), "list");
    return testutil::RunProgram(ClientConfigCommand("--p11", std::move(args)), Narrow());
}

// Sends labels, curves, key ids and contexts with control characters through the four layouts,
// checks that none arrives raw, and then checks the exact visible form that replaces them.
TEST(ListHostile, ServerTextsCannotForgeLinesOrReachTheTerminal)
{
    // Far longer than the 100 columns the client is told about, so cutting to the terminal width
    // would show.
    const std::string longLabel(5000, 'L');
    const std::string reply =
        "{\"Success\": true, \"PublicKeys\": ["
        "{\"KeyId\": \"k1\", \"Handle\": 1, \"ObjectType\": 2, \"EnvironmentType\": 4, \"Token\": true, "
        "\"KeyType\": 3, \"Curve\": \"P256\\u001b[31m\", "
        "\"Label\": \"Evil\\r\\nCertificate 9:\\n  Label:       forged\\u001b[2J\\u0007\\u009b\"},"
        "{\"KeyId\": \"k2\\nKeyId\", \"Handle\": 2, \"ObjectType\": 2, \"EnvironmentType\": 1, \"Token\": true, "
        "\"KeyType\": 64, \"Curve\": \"25519\", \"KeyContext\": \"ctx\\r\\n\", "
        "\"Label\": \"Bytes \xff\xfe\xc3 [uid\\n]\"},"
        "{\"KeyId\": \"k3\", \"Handle\": 3, \"ObjectType\": 2, \"EnvironmentType\": 4, \"Token\": true, "
        "\"KeyType\": 0, \"Bits\": 2048, \"Label\": \"" +
        longLabel + "\"}]}";
    std::unique_ptr<SimServer> owner = ScriptedSim(reply);
    SimServer &sim = *owner;
    // The empty list stands for the default block layout. The other entries cover the verbose,
    // table and grouped output, so that each layout is held to the same checks.
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{}, {"-v"}, {"--table"}, {"--grouped", "-v"}}) {
        ProgramResult r = ListFrom(sim, args);
        SCOPED_TRACE(args.empty() ? "blocks" : args[0]);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find('\a'), std::string::npos);
        EXPECT_EQ(r.out.find('\r'), std::string::npos);
        // These two bytes are the UTF-8 form of U+009B, a control character that some terminals
        // treat like ESC followed by [. Looking for ESC alone would miss it.
        EXPECT_EQ(r.out.find("\xc2\x9b"), std::string::npos);
        EXPECT_EQ(r.out.find("\xff"), std::string::npos);
        // No line begins with a forged heading.
        EXPECT_THAT(r.out, Not(HasSubstr("\nCertificate 9:")));
        // The label contains a line feed followed by text shaped like a genuine Label line;
        // printed raw, it would look like a field of another object.
        EXPECT_THAT(r.out, Not(HasSubstr("\n  Label:       forged")));
        EXPECT_THAT(r.out, HasSubstr("SUCCESS: 3 public keys\n"));
        // In a pipe nothing is cut: the long label is there whole.
        EXPECT_THAT(r.out, HasSubstr(longLabel)) << r.out.size();
    }
    ProgramResult r = ListFrom(sim, {});
    EXPECT_THAT(r.out, HasSubstr("  Label:       Evil^M^JCertificate 9:^J  Label:       forged^[[2J^G\\u009B\n"));
    // Each byte that is not valid UTF-8 is written as its own hex escape. The line feed inside the
    // brackets becomes ^J, so the label stays on one line.
    EXPECT_THAT(r.out, HasSubstr("  Label:       Bytes \\xFF\\xFE\\xC3 [uid^J]\n"));
    // The curve name comes from the server as well and needs the same treatment, even though it is
    // printed within a text the client composes.
    EXPECT_THAT(r.out, HasSubstr("  Key-Type:    ECC-P256^[[31m\n"));
    r = ListFrom(sim, {"--table"});
    // Table cells use the same escaped form. The spaces after it are padding, as the
    // 5000-character label in the same column sets the width.
    EXPECT_THAT(r.out, HasSubstr("\nEvil^M^JCertificate 9:^J  Label:       forged^[[2J^G\\u009B   "));
}

TEST(ListFailures, ServerRefusalAndUnreadableReply)
{
    {
        // A well-formed refusal whose error text tries to start a line of its own after a CR and
        // LF.
        std::unique_ptr<SimServer> sim = ScriptedSim("{\"Success\": false, \"Error\": \"no objects for you\\r\\nforged\"}");
        ProgramResult r = ListFrom(*sim, {});
        EXPECT_EQ(r.status, 255);
        // The server's reason is set off from the client's own message by an empty line and an
        // indent, so it cannot be mistaken for that message.
        EXPECT_THAT(r.out + r.err, HasSubstr("Failed to retrieve objects\n\n   ")) << r.out << r.err;
        EXPECT_THAT(r.out + r.err, HasSubstr("no objects for you")) << r.out << r.err;
        EXPECT_THAT(r.out + r.err, Not(HasSubstr("\nforged"))) << r.out << r.err;
    }
    {
        // The array is never closed, so the reply cannot be parsed. It must end in the same
        // failure as a refusal and not be taken for an empty listing.
        std::unique_ptr<SimServer> sim = ScriptedSim("{\"Success\": true, \"PublicKeys\": [");
        ProgramResult r = ListFrom(*sim, {});
        EXPECT_EQ(r.status, 255);
        EXPECT_THAT(r.out + r.err, HasSubstr("Failed to retrieve objects")) << r.out << r.err;
    }
    {
        // A successful reply without any object arrays counts as an empty listing, not as an
        // error. The text differs from the one for erin, where objects are still pending.
        std::unique_ptr<SimServer> sim = ScriptedSim("{\"Success\": true}");
        ProgramResult r = ListFrom(*sim, {});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "INFO: No objects available.\n\nSUCCESS: No objects to display\n");
    }
}

}  // namespace clientconfig_list_sim_test
