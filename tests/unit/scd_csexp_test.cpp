// The daemon's canonical S-expressions: parsing and writing, the number
// forms, the curve table and the keygrips checked against libgcrypt itself,
// and the conversion of private keys to DER checked with openssl.
#include "csexp.h"
#include "curves.h"
#include "gcrypt_check.h"
#include "hsmapi.h"
#include "keyconvert.h"
#include "program.h"
#include "testutil.h"

#include <mbedtls/bignum.h>
#include <sodium.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace scd_csexp_test {

using testutil::Hex;
using testutil::Unhex;
using testutil::Upper;

// Checks the S-expression code against outside references, with libgcrypt for curves and keygrips
// and openssl for private keys. Short helpers build canonical text, parse it into an owned tree
// and write it back. Key pairs come from libgcrypt through cached accessors, and KeyObject wraps
// their public numbers as server objects for the conversion and keygrip calls. A global
// environment starts libgcrypt and libsodium before any test uses a key. Tests on refusal expect a
// null result, an empty keygrip or an error code with no output.
const unsigned char *U(const std::string &s)
{
    return reinterpret_cast<const unsigned char *>(s.data());
}

std::string Str(const unsigned char *p, size_t n)
{
    return std::string(reinterpret_cast<const char *>(p), n);
}

// Lets unique_ptr release a whole tree through its root. The tests keep child nodes as plain
// pointers, which must not outlive the Tree they came from.
struct TreeDeleter {
    void operator()(CSExp *node) const { CSExpFree(node); }
};
using Tree = std::unique_ptr<CSExp, TreeDeleter>;

// Parses with no parent, so the result is a root the caller owns. The count of bytes read is
// passed on even when the tree is null.
Tree Parse(const std::string &text, size_t *consumed = nullptr)
{
    size_t used = 0;
    Tree tree(CSExpParse(nullptr, U(text), text.size(), &used));
    if (consumed)
        *consumed = used;
    return tree;
}

// Copies the written bytes into a string and frees the buffer. A null result becomes "<null>", so
// a failed write shows up as a plain mismatch in a comparison.
std::string Out(const CSExp *node)
{
    size_t length = 0;
    unsigned char *bytes = CSExpOut(node, &length);
    std::string out = bytes ? Str(bytes, length) : "<null>";
    free(bytes);
    return out;
}

// Canonical building blocks.
std::string A(const std::string &bytes)
{
    // The length counts bytes, so zero bytes and text are treated alike: "abc" becomes "3:abc".
    return std::to_string(bytes.size()) + ":" + bytes;
}
// The body must already be canonical text, which is why calls nest: L("n", A("x")) gives
// "(1:n1:x)".
std::string L(const std::string &name, const std::string &body)
{
    return "(" + A(name) + body + ")";
}

// --- libgcrypt ------------------------------------------------------------------

class GcryptEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_TRUE(testutil::GcryptStart());
        // sodium_init returns 1 when the library is already set up, so any value from 0 up is a
        // success.
        ASSERT_GE(sodium_init(), 0);
    }
};
// The initialiser runs before main and does the registering; the variable itself is not read.
// GoogleTest owns the object and deletes it.
[[maybe_unused]] ::testing::Environment *const gcrypt_environment =
    ::testing::AddGlobalTestEnvironment(new GcryptEnvironment);

// Owns one libgcrypt expression and releases it at the end of the scope. Copying is deleted
// because two owners would release the same expression twice.
struct Sexp {
    gcry_sexp_t s = nullptr;
    Sexp() = default;
    explicit Sexp(gcry_sexp_t v) : s(v) {}
    ~Sexp() { gcry_sexp_release(s); }
    Sexp(const Sexp &) = delete;
    Sexp &operator=(const Sexp &) = delete;
};

using testutil::GcryGrip;

// Searches the whole expression for the list with this name and returns its element 1, the value
// after the name. A missing list gives an empty string.
std::string Data(gcry_sexp_t list, const char *name)
{
    Sexp token(gcry_sexp_find_token(list, name, 0));
    size_t n = 0;
    const char *d = token.s ? gcry_sexp_nth_data(token.s, 1, &n) : nullptr;
    return d ? std::string(d, n) : "";
}

// A key pair made by libgcrypt: its own public key as canonical text, the
// public numbers, and the private key as the agent holds it.
struct GcryKey {
    std::string publicKey;
    std::string privateKey;
    // Raw big-endian bytes as libgcrypt writes them. RSA keys leave q empty; curve keys leave n
    // and e empty.
    std::string n, e, q;
};

// Parses the spec, generates the pair and copies out its parts. Each call makes a new key, so a
// test that needs the same key twice goes through the cached accessors below.
GcryKey Generate(const std::string &spec)
{
    gcry_sexp_t parms = nullptr, key = nullptr;
    EXPECT_EQ(gcry_sexp_new(&parms, spec.data(), spec.size(), 1), 0u);
    Sexp p(parms);
    EXPECT_EQ(gcry_pk_genkey(&key, p.s), 0u) << spec;
    Sexp k(key);
    // gcry_sexp_find_token returns a new expression, not a view, so each half needs its own owner
    // beside the whole key.
    Sexp pub(gcry_sexp_find_token(k.s, "public-key", 0));
    Sexp priv(gcry_sexp_find_token(k.s, "private-key", 0));
    GcryKey out;
    out.publicKey = testutil::GcryCanonical(pub.s);
    out.privateKey = testutil::GcryCanonical(priv.s);
    out.n = Data(pub.s, "n");
    out.e = Data(pub.s, "e");
    out.q = Data(pub.s, "q");
    return out;
}

// Made once: RSA generation takes a moment.
const GcryKey &Rsa()
{
    static const GcryKey key = Generate("(genkey(rsa(nbits 4:2048)))");
    return key;
}
const GcryKey &Ec(const std::string &curve)
{
    // Keyed by curve name: the first call generates the pair and later calls return the same one,
    // so q and the key texts taken in separate calls belong together.
    static std::map<std::string, GcryKey> keys;  // references stay valid as it grows
    auto found = keys.find(curve);
    if (found == keys.end())
        found = keys.emplace(curve, Generate("(genkey(ecc(curve " + A(curve) + ")))")).first;
    return found->second;
}
const GcryKey &Ed25519()
{
    static const GcryKey key = Generate("(genkey(ecc(curve 7:Ed25519)(flags eddsa)))");
    return key;
}

// --- server objects ---------------------------------------------------------------

// A public-key object over bytes this record keeps.
struct KeyObject {
    // The object points into these strings, so they must not be changed or moved once the pointers
    // are set. Building the record on the heap and handing out a unique_ptr keeps the addresses
    // fixed.
    std::string modulus, exponent, point, curve;
    HsmObject object{};

    static std::unique_ptr<KeyObject> Rsa(const std::string &n, const std::string &e)
    {
        auto k = std::make_unique<KeyObject>();
        k->modulus = n;
        k->exponent = e;
        k->object.ObjectType = HSM_CLASS_PUBLIC_KEY;
        k->object.PublicKey.KeyType = HSM_KEY_RSA;
        // Counts whole bytes, including a leading zero: a modulus of 257 bytes is given as 2056
        // bits.
        k->object.PublicKey.Bits = static_cast<int32_t>(n.size() * 8);
        k->object.PublicKey.Modulus = reinterpret_cast<unsigned char *>(k->modulus.data());
        k->object.PublicKey.ModulusLength = static_cast<uint32_t>(n.size());
        k->object.PublicKey.Exponent = reinterpret_cast<unsigned char *>(k->exponent.data());
        k->object.PublicKey.ExponentLength = static_cast<uint32_t>(e.size());
        return k;
    }
    // Takes the key type apart from the curve, so that tests can pair a type with a curve that
    // doesn't belong to it.
    static std::unique_ptr<KeyObject> Ec(uint32_t type, const std::string &curve, const std::string &point)
    {
        auto k = std::make_unique<KeyObject>();
        k->point = point;
        k->curve = curve;
        k->object.ObjectType = HSM_CLASS_PUBLIC_KEY;
        k->object.PublicKey.KeyType = type;
        k->object.PublicKey.Curve = k->curve.data();
        k->object.PublicKey.ECPoint = reinterpret_cast<unsigned char *>(k->point.data());
        k->object.PublicKey.ECPointLength = point.size();
        return k;
    }
};

// What READKEY sends for an object (GnuPG's number form for RSA).
std::string ReadKeyForm(const HsmObject *object)
{
    int flags = object->PublicKey.KeyType == HSM_KEY_RSA ? CSEXP_STANDARD : 0;
    Tree tree(CSExpFromHsmObject(object, flags));
    return tree ? Out(tree.get()) : "<null>";
}

// Returns 40 upper-case hex digits, or an empty string when the key is refused, which the tests on
// bad points rely on.
std::string OurGrip(const HsmObject *object)
{
    unsigned char grip[20];
    if (!ComputeKeygrip(object, grip))
        return "";
    return Upper(Hex(Str(grip, sizeof grip)));
}

// An Ed25519 key whose point begins with a zero byte (one in 256).
std::string Ed25519PointWithLeadingZero()
{
    // Draws new key pairs until the first public byte is zero, about 256 tries on average. Such a
    // point shows whether a zero is wrongly stripped as if the point were a number.
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    do
        crypto_sign_keypair(pk, sk);
    while (pk[0] != 0);
    return Str(pk, sizeof pk);
}

// --- parsing and writing --------------------------------------------------------

TEST(ScdCSExp, CanonicalTextRoundTrips)
{
    const std::string texts[] = {
        Rsa().privateKey,
        Ec("NIST P-521").publicKey,
        Ed25519().privateKey,
        L("a", L("b", L("c", A("d")))) + "",
        "(" + A("x") + "(" + A("y") + A("z") + "))",  // a list without name inside a list
        L("flags", ""),                               // lists that hold only a name, or nothing,
        "()",                                         // stay lists
        "((5:cUrve))",
        L("private-key", L("rsa", L("n", "") + L("e", A("\x03")))),
    };
    for (const std::string &text : texts) {
        size_t consumed = 0;
        // The added text shows that parsing stops at the closing parenthesis and that the count
        // leaves out what follows.
        Tree tree = Parse(text + "trailing", &consumed);
        ASSERT_TRUE(tree) << text;
        EXPECT_EQ(consumed, text.size());
        EXPECT_EQ(Out(tree.get()), text);
        EXPECT_EQ(CSExpsize(tree.get()), text.size());
        // Every buffer one byte short of the whole is refused.
        std::vector<unsigned char> buffer(text.size());
        // The step grows with the size: 0 to 8 are tried one by one, then 10, 12, 14, 16, 19 and
        // so on, always below the full length.
        for (size_t size = 0; size < text.size(); size += 1 + size / 8)
            EXPECT_EQ(CSExpwrite(tree.get(), buffer.data(), size), -1) << size;
    }
}

TEST(ScdCSExp, MalformedInputGivesNullAndAppendsNothing)
{
    const std::string bad[] = {
        "",
        "(",
        ")",
        "0:",                              // an empty atom is not accepted
        "(0:)",
        "(" + A("a") + "0:)",
        "3:ab",                            // runs past the end
        "(" + A("rsa") + L("n", A("x")),   // ends inside the list
        "(" + A("rsa") + "(1:n" ,
        "(" + A("a") + "x)",               // neither atom nor list
        "99999999999999999999999:a",       // a length past anything
        "[3:abc]",                         // display forms are not read
        "(3:abc \"text\")",
    };
    for (const std::string &text : bad) {
        // Parsing under an existing parent would reveal a half-built child left behind after an
        // error.
        Tree parent(CSExpCreate(nullptr, "parent", -1));
        // Starts at a value other than 0, so the check below proves that the parser resets it on
        // failure.
        size_t consumed = 7;
        EXPECT_EQ(CSExpParse(parent.get(), U(text), text.size(), &consumed), nullptr) << text;
        EXPECT_EQ(consumed, 0u) << text;
        EXPECT_EQ(parent->child, nullptr) << text;
    }
}

TEST(ScdCSExp, ValueSizeCodes)
{
    struct Case {
        std::string text;
        int64_t result;
        size_t start;  // offset of the bytes
    };
    // The failures, in order: fewer than two bytes (-1), no digit first (-2), digits with no colon
    // (-3), another character among the digits (-4), and fewer bytes than announced (-5). In
    // "10:0123456789xyz" the size is 10 and the bytes begin at offset 3.
    const Case cases[] = {
        {"", -1, 0},    {"1", -1, 0},  {"a:", -2, 0},    {"(1:a)", -2, 0}, {"12", -3, 0},
        {"123", -3, 0}, {"1a:b", -4, 0}, {"5:ab", -5, 0}, {"3:abc", 3, 2},  {"10:0123456789xyz", 10, 3},
        {"0:", 0, 2},
    };
    for (const Case &c : cases) {
        const unsigned char *start = nullptr;
        EXPECT_EQ(CSExpParseValueSize(U(c.text), c.text.size(), &start), c.result) << c.text;
        // The start pointer is compared just for successful results; nothing is expected of it
        // after an error.
        if (c.result >= 0) {
            EXPECT_EQ(start, U(c.text) + c.start) << c.text;
        }
    }
}

TEST(ScdCSExp, NestingDepthIsBounded)
{
    auto nested = [](int depth) {
        // A depth of 2 gives "((1:x))": the parentheses nest, and a single atom sits in the
        // innermost list.
        return std::string(static_cast<size_t>(depth), '(') + A("x") + std::string(static_cast<size_t>(depth), ')');
    };
    EXPECT_TRUE(Parse(nested(CSEXP_MAX_DEPTH)));
    EXPECT_FALSE(Parse(nested(CSEXP_MAX_DEPTH + 1)));
    // Deep input from a client ends quickly, without exhausting the stack.
    EXPECT_FALSE(Parse(std::string(200000, '(')));
}

TEST(ScdCSExp, NamesAndLookups)
{
    Tree key = Parse(L("private-key", L("ecc", L("curve", A("Ed25519")) + L("q", A("QQ")) + L("d", A("DD")))) +
                     "");
    ASSERT_TRUE(key);
    EXPECT_STREQ(CSExpGetName(key.get()), "private-key");
    // Names compare without regard to case but as a whole, so the prefix "private" doesn't match.
    EXPECT_TRUE(CSExpCheckName(key.get(), "PRIVATE-KEY"));
    EXPECT_FALSE(CSExpCheckName(key.get(), "private"));
    // The look-up returns what follows the name, not the named list: "private-key" gives the ecc
    // list, and "ecc" gives the first list inside it.
    const CSExp *ecc = CSExpGet(key.get(), "private-key");
    ASSERT_NE(ecc, nullptr);
    EXPECT_STREQ(CSExpGetName(ecc), "ecc");
    const CSExp *first = CSExpGet(ecc, "ecc");
    ASSERT_NE(first, nullptr);
    // The search starts at the given node and goes on through its siblings; "curve" and "q" are
    // passed before "d" is found.
    const CSExp *d = CSExpGet(first, "d");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(Str(d->value, d->valueLength), "DD");
    EXPECT_EQ(CSExpGetName(d), nullptr);  // an atom has no name
    EXPECT_EQ(CSExpGet(first, "p"), nullptr);
    EXPECT_EQ(CSExpGet(nullptr, "p"), nullptr);

    // A list without a name of its own is named by its first atom.
    Tree unnamed = Parse("(" + A("x") + A("1") + ")");
    ASSERT_TRUE(unnamed);
    EXPECT_STREQ(CSExpGetName(unnamed.get()), "x");
    // Built by hand with empty names, so the inner list has nothing but its first atom to be named
    // by. A look-up of that atom gives the atom after it.
    Tree outer(CSExpCreate(nullptr, "", 0));
    CSExp *inner = CSExpCreate(outer.get(), "", 0);
    CSExpCreate(inner, "x", -1);
    CSExpCreate(inner, "value", -1);
    const CSExp *value = CSExpGet(inner, "x");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(Str(value->value, value->valueLength), "value");
}

TEST(ScdCSExp, NumberForms)
{
    struct Case {
        const char *what;
        std::string bytes;
        int flags;
        std::string value;
    };
    const std::string point(32, '\x11');
    // In the standard form a zero byte goes before a set top bit, as in signed numbers: 00 00 80
    // shrinks to 00 80, while the minimal form gives 80. Zero itself keeps one byte. With the 0x40
    // prefix the bytes are a point and not a number, so their zeros stay.
    const Case cases[] = {
        {"top bit set, standard", "\xC0\x01", CSEXP_STANDARD, std::string("\x00\xC0\x01", 3)},
        {"top bit set, minimal", "\xC0\x01", 0, "\xC0\x01"},
        {"leading zeros, standard", std::string("\x00\x00\x7F", 3), CSEXP_STANDARD, "\x7F"},
        {"leading zeros kept to one", std::string("\x00\x00\x80", 3), CSEXP_STANDARD, std::string("\x00\x80", 2)},
        {"leading zeros, minimal", std::string("\x00\x80", 2), 0, "\x80"},
        {"zero", std::string("\x00\x00", 2), 0, std::string("\x00", 1)},
        {"EdDSA point", point, CSEXP_PREFIX_40, "\x40" + point},
        {"EdDSA point keeps its zeros", std::string("\x00\x01", 2), CSEXP_PREFIX_40, std::string("\x40\x00\x01", 3)},
        {"SEC 1 prefix", "\x05", CSEXP_PREFIX_04, "\x04\x05"},
    };
    for (const Case &c : cases) {
        Tree list(CSExpCreate(nullptr, "l", -1));
        ASSERT_EQ(addBinParam(list.get(), c.flags, "n", U(c.bytes), c.bytes.size()), 1) << c.what;
        EXPECT_EQ(Out(list.get()), L("l", L("n", A(c.value)))) << c.what;
    }
    // Hex texts are signed numbers of which the magnitude is written.
    Tree list(CSExpCreate(nullptr, "l", -1));
    ASSERT_EQ(addHexParam(list.get(), 0, "a", "-01"), 1);
    // The result keeps its zero because FF has the top bit set and the standard form needs the
    // sign byte.
    ASSERT_EQ(addHexParam(list.get(), CSEXP_STANDARD, "b", "00FF"), 1);
    EXPECT_EQ(Out(list.get()), L("l", L("a", A("\x01")) + L("b", A(std::string("\x00\xFF", 2)))));
}

// --- curves and keygrips -----------------------------------------------------------

// The dotted text of the DER content of an OID.
std::string DottedOid(const std::string &der)
{
    // The first byte packs two numbers as 40 times the first plus the second: 0x2b is 43, so it
    // reads 1.3. The split holds while the second number is below 40.
    std::string out = std::to_string(static_cast<unsigned char>(der[0]) / 40) + "." +
                      std::to_string(static_cast<unsigned char>(der[0]) % 40);
    unsigned long value = 0;
    for (size_t i = 1; i < der.size(); ++i) {
        // Later numbers are base 128 with the top bit meaning that more follows: 86 48 gives 6 *
        // 128 + 72 = 840.
        value = value << 7 | (static_cast<unsigned char>(der[i]) & 0x7F);
        if (!(static_cast<unsigned char>(der[i]) & 0x80)) {
            out += "." + std::to_string(value);
            value = 0;
        }
    }
    return out;
}

std::string Magnitude(const char *hex)
{
    // The sign is dropped, and an odd number of digits gets a zero in front so that the digits
    // pair up into bytes.
    std::string digits = hex[0] == '-' ? hex + 1 : hex;
    if (digits.size() % 2)
        digits = "0" + digits;
    std::string bytes = Unhex(digits);
    size_t zeros = 0;
    // Stops before the last byte, so zero stays one byte long and does not become an empty string.
    while (zeros + 1 < bytes.size() && bytes[zeros] == 0)
        ++zeros;
    return bytes.substr(zeros);
}

// Our number modulo p, as libgcrypt reduces Ed25519's negative a and b.
std::string Reduced(const char *ours, const char *p)
{
    mbedtls_mpi x, m;
    mbedtls_mpi_init(&x);
    mbedtls_mpi_init(&m);
    EXPECT_EQ(mbedtls_mpi_read_string(&x, 16, ours), 0);
    EXPECT_EQ(mbedtls_mpi_read_string(&m, 16, p), 0);
    // The remainder is never negative: -1 becomes p - 1, which can be compared with libgcrypt's
    // value.
    EXPECT_EQ(mbedtls_mpi_mod_mpi(&x, &x, &m), 0);
    // mbedtls_mpi_size leaves out leading zeros, which matches the stripping done on libgcrypt's
    // side of the comparison.
    std::string out(mbedtls_mpi_size(&x), '\0');
    mbedtls_mpi_write_binary(&x, reinterpret_cast<unsigned char *>(out.data()), out.size());
    mbedtls_mpi_free(&x);
    mbedtls_mpi_free(&m);
    return out;
}

TEST(ScdCurves, TableMatchesLibgcrypt)
{
    int rows = 0;
    // The table ends at the entry whose name is null.
    for (const CurveEntry *c = CurvesTable; c->name; ++c, ++rows) {
        SCOPED_TRACE(c->name);
        Sexp params(gcry_pk_get_param(GCRY_PK_ECC, c->name));
        ASSERT_TRUE(params.s);
        // Strips the leading zeros that libgcrypt may write as sign bytes, so that both sides
        // compare as plain magnitudes.
        auto theirs = [&](const char *name) {
            std::string v = Data(params.s, name);
            size_t zeros = 0;
            while (zeros + 1 < v.size() && v[zeros] == 0)
                ++zeros;
            return v.substr(zeros);
        };
        EXPECT_EQ(Hex(Magnitude(c->p)), Hex(theirs("p")));
        EXPECT_EQ(Hex(Reduced(c->a, c->p)), Hex(theirs("a")));
        EXPECT_EQ(Hex(Reduced(c->b, c->p)), Hex(theirs("b")));
        EXPECT_EQ(Hex(Magnitude(c->g)), Hex(theirs("g")));
        EXPECT_EQ(Hex(Magnitude(c->n)), Hex(theirs("n")));
        EXPECT_EQ(std::to_string(c->cofactor), Data(params.s, "h"));
        // For the NIST curves the base point is as long as a public point, 65 bytes on P-256.
        // Ed25519 public points take 32 bytes, yet its base point is stored as a prefix and two
        // coordinates, 65 bytes.
        EXPECT_EQ(Magnitude(c->g).size(), c->pointLength == 32 ? 65u : c->pointLength);

        // libgcrypt knows the curve by our OID and gives its bit size.
        std::string oid = Unhex(c->oidHex);
        // The stored OID begins with its own length byte, which must equal the number of bytes
        // after it; the content starts at offset 1.
        ASSERT_EQ(static_cast<size_t>(static_cast<unsigned char>(oid[0])), oid.size() - 1);
        EXPECT_EQ(DottedOid(oid.substr(1)), c->oid);
        gcry_sexp_t byOid = nullptr;
        std::string text = "(public-key(ecc(curve " + A(c->oid) + ")))";
        ASSERT_EQ(gcry_sexp_new(&byOid, text.data(), text.size(), 1), 0u);
        Sexp key(byOid);
        unsigned int bits = 0;
        const char *name = gcry_pk_get_curve(key.s, 0, &bits);
        ASSERT_NE(name, nullptr);
        EXPECT_STREQ(name, c->name);
        // libgcrypt counts Ed25519 as 255 bits; the table keeps the key size.
        EXPECT_EQ(static_cast<int>(bits), c->pointLength == 32 ? 255 : c->bits);
        // The look-up ignores case and returns the table's own entry, so the pointers are equal.
        EXPECT_EQ(FindCurve(Upper(c->name).c_str()), c);
    }
    EXPECT_EQ(rows, 4);
    EXPECT_EQ(FindCurve("secp256k1"), nullptr);
}

TEST(ScdKeygrip, EqualsLibgcryptsForEveryKeyType)
{
    struct Case {
        const char *what;
        std::unique_ptr<KeyObject> object;
        std::string gcryPublicKey;  // libgcrypt's own form of the same key, when it made it
    };
    // Filled with push_back because a case holds a unique_ptr, and an initialiser list would have
    // to copy it.
    std::vector<Case> cases;
    // libgcrypt writes a zero sign byte before a modulus with the top bit set; it is cut off here
    // to test the bare number, and the next case puts one in front.
    cases.push_back({"RSA-2048", KeyObject::Rsa(Rsa().n.substr(Rsa().n[0] == 0 ? 1 : 0), Rsa().e),
                     Rsa().publicKey});
    // A modulus sent with its sign byte, and one without the top bit set.
    cases.push_back({"RSA with a leading zero", KeyObject::Rsa(std::string(1, '\0') + Rsa().n, Rsa().e), ""});
    cases.push_back({"RSA without top bit", KeyObject::Rsa("\x7F" + std::string(127, '\x55'), "\x01\x00\x01"), ""});
    for (const char *curve : {"NIST P-256", "NIST P-384", "NIST P-521"}) {
        const GcryKey &k = Ec(curve);
        // Skips the seven characters of "NIST P-", so "NIST P-256" becomes the server's name
        // "P256".
        std::string server = std::string("P") + (curve + 7);
        cases.push_back({curve, KeyObject::Ec(HSM_KEY_EC, server, k.q), k.publicKey});
    }
    cases.push_back({"Ed25519", KeyObject::Ec(HSM_KEY_EDDSA, "25519", Ed25519().q), Ed25519().publicKey});
    cases.push_back({"Ed25519 point beginning with 0x00",
                     KeyObject::Ec(HSM_KEY_EDDSA, "25519", Ed25519PointWithLeadingZero()), ""});

    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string ours = OurGrip(&c.object->object);
        // Checked first, because an empty string would mean that the key was refused.
        ASSERT_EQ(ours.size(), 40u);
        // What the agent computes from READKEY's answer ...
        EXPECT_EQ(GcryGrip(ReadKeyForm(&c.object->object)), ours);
        // ... and from the key as libgcrypt itself writes it.
        if (!c.gcryPublicKey.empty()) {
            EXPECT_EQ(GcryGrip(c.gcryPublicKey), ours);
        }
    }
}

TEST(ScdKeygrip, PublicKeyForms)
{
    // RSA in GnuPG's number form.
    auto rsa = KeyObject::Rsa("\xC0\x01", "\x01\x00\x01");
    EXPECT_EQ(ReadKeyForm(&rsa->object),
              L("public-key", L("rsa", L("n", A(std::string("\x00\xC0\x01", 3))) + L("e", A("\x01\x00\x01")))));
    // The same key without the standard flag: the modulus C0 01 loses the zero byte it has above.
    Tree minimal(CSExpFromHsmObject(&rsa->object, 0));
    EXPECT_EQ(Out(minimal.get()), L("public-key", L("rsa", L("n", A("\xC0\x01")) + L("e", A("\x01\x00\x01")))));

    // Ed25519 with the curve's parameters: p, a, b, g, n, oid, flags, then q.
    std::string point(32, '\x22');
    auto ed = KeyObject::Ec(HSM_KEY_EDDSA, "25519", point);
    EXPECT_EQ(ReadKeyForm(&ed->object),
              L("public-key", L("ecc", L("curve", A("Ed25519")) + L("flags", A("eddsa")) + L("q", A("\x40" + point)))));
    // Asks for the curve's numbers in place of its name. The order of the lists is compared too,
    // not just their presence.
    Tree explicitForm(CSExpFromHsmObject(&ed->object, CSEXP_EXPLICIT_CURVE));
    ASSERT_TRUE(explicitForm);
    std::vector<std::string> names;
    const CSExp *ecc = CSExpGet(explicitForm.get(), "public-key");
    for (const CSExp *c = ecc->child; c; c = c->next)
        names.push_back(CSExpGetName(c));
    EXPECT_EQ(names, (std::vector<std::string>{"p", "a", "b", "g", "n", "oid", "flags", "q"}));
    const CSExp *q = CSExpGet(ecc->child, "q");
    ASSERT_NE(q, nullptr);
    // 33 bytes are the 0x40 prefix and the 32-byte point.
    EXPECT_EQ(q->valueLength, 33u);
    const CSExp *oid = CSExpGet(ecc->child, "oid");
    ASSERT_NE(oid, nullptr);
    // The leading 09 is the length byte of the nine OID bytes that follow.
    EXPECT_EQ(Hex(Str(oid->value, oid->valueLength)), "092b06010401da470f01");
    const CSExp *a = CSExpGet(ecc->child, "a");
    // Ed25519 has a = -1, and numbers are written as magnitudes, so 01 remains.
    EXPECT_EQ(Hex(Str(a->value, a->valueLength)), "01");

    // NIST curves by name, q as sent.
    const GcryKey &p256 = Ec("NIST P-256");
    auto ec = KeyObject::Ec(HSM_KEY_EC, "p256", p256.q);
    EXPECT_EQ(ReadKeyForm(&ec->object), L("public-key", L("ecc", L("curve", A("NIST P-256")) + L("q", A(p256.q)))));
}

TEST(ScdKeygrip, PointsAreTakenOnlyAtTheirCurvesLength)
{
    const GcryKey &p256 = Ec("NIST P-256");
    const GcryKey &p521 = Ec("NIST P-521");
    const std::string ed(32, '\x33');
    // Wraps a point by hand as tag, length and bytes. A P-256 point of 65 bytes gets 04 41; the
    // 133 bytes of P-521 need the long length form, 04 81 85. This form serves up to 255 bytes.
    auto octets = [](const std::string &point) {
        std::string head = "\x04";
        if (point.size() >= 128)
            head += '\x81';
        return head + static_cast<char>(point.size()) + point;
    };
    // A DER OCTET STRING around the point gives the same key.
    struct Same {
        uint32_t type;
        std::string curve, point, wrapped;
    };
    const Same same[] = {
        {HSM_KEY_EC, "P256", p256.q, octets(p256.q)},
        {HSM_KEY_EC, "P521", p521.q, octets(p521.q)},
        {HSM_KEY_EDDSA, "25519", ed, octets(ed)},
    };
    for (const Same &s : same) {
        auto plain = KeyObject::Ec(s.type, s.curve, s.point);
        auto wrapped = KeyObject::Ec(s.type, s.curve, s.wrapped);
        EXPECT_EQ(OurGrip(&wrapped->object), OurGrip(&plain->object)) << s.curve;
        EXPECT_EQ(ReadKeyForm(&wrapped->object), ReadKeyForm(&plain->object)) << s.curve;
    }
    struct Bad {
        const char *what;
        uint32_t type;
        std::string curve, point;
    };
    // Each entry breaks one agreement between key type, curve, length and prefix. In "wrapper
    // claiming more", for example, 0x42 announces 66 bytes while 65 follow.
    const Bad bad[] = {
        {"P-256 point one byte short", HSM_KEY_EC, "P256", p256.q.substr(0, 64)},
        {"P-256 point one byte long", HSM_KEY_EC, "P256", p256.q + "x"},
        {"P-256 point of P-521", HSM_KEY_EC, "P256", p521.q},
        {"compressed point", HSM_KEY_EC, "P256", "\x02" + p256.q.substr(1, 32)},
        {"not uncompressed at full length", HSM_KEY_EC, "P256", "\x03" + p256.q.substr(1)},
        {"wrapper of the wrong length", HSM_KEY_EC, "P256", octets(p256.q).substr(0, 60)},
        {"wrapper claiming more", HSM_KEY_EC, "P256", "\x04\x42" + p256.q},
        {"Ed25519 point with its prefix", HSM_KEY_EDDSA, "25519", "\x40" + ed},
        {"Ed448 point under Ed25519", HSM_KEY_EDDSA, "25519", std::string(57, '\x44')},
        {"EdDSA key on a NIST curve", HSM_KEY_EDDSA, "P256", p256.q},
        {"EC key on Ed25519", HSM_KEY_EC, "25519", ed},
        {"unknown curve", HSM_KEY_EC, "secp256k1", p256.q},
        {"no point", HSM_KEY_EC, "P256", ""},
    };
    for (const Bad &b : bad) {
        auto object = KeyObject::Ec(b.type, b.curve, b.point);
        // The missing point is also passed as a null pointer with length 0, not just as an empty
        // buffer.
        if (b.point.empty())
            object->object.PublicKey.ECPoint = nullptr;
        EXPECT_EQ(OurGrip(&object->object), "") << b.what;
        EXPECT_EQ(ReadKeyForm(&object->object), "<null>") << b.what;
    }
    // Key types without keygrip, and objects that are no public key.
    auto pq = KeyObject::Rsa("\x01", "\x01");
    // The RSA numbers are still in place, so it is the key type that causes the refusal.
    pq->object.PublicKey.KeyType = HSM_KEY_MLDSA;
    EXPECT_EQ(OurGrip(&pq->object), "");
    auto priv = KeyObject::Rsa("\xC0\x01", "\x03");
    priv->object.ObjectType = HSM_CLASS_PRIVATE_KEY;
    EXPECT_EQ(OurGrip(&priv->object), "");
    EXPECT_EQ(CSExpFromHsmObject(nullptr, 0), nullptr);
}

// --- private keys ---------------------------------------------------------------

struct Converted {
    // Holds the exporter's result, or -2 when the text did not parse and the exporter was never
    // called.
    int code = -1;
    std::string privateDer, publicDer;
};

Converted Convert(const std::string &text)
{
    Converted out;
    Tree tree = Parse(text);
    if (!tree) {
        out.code = -2;
        return out;
    }
    unsigned char *priv = nullptr, *pub = nullptr;
    size_t privLength = 0, pubLength = 0;
    // The exporter allocates both buffers, so they are copied and then freed here. A pointer left
    // null leaves its string empty, which is how the refusal test sees that nothing was produced.
    out.code = CSExpExportPrivateKey(tree.get(), &priv, &privLength, &pub, &pubLength);
    if (priv)
        out.privateDer = Str(priv, privLength);
    if (pub)
        out.publicDer = Str(pub, pubLength);
    free(priv);
    free(pub);
    return out;
}

// The public key openssl derives from our private DER, as DER.
std::string OpensslPublic(const std::string &privateDer)
{
    // The directory lasts until the function returns, so the result must be read before then.
    testutil::TempDir dir;
    testutil::WriteFile(dir.file("key.der"), privateDer);
    testutil::ProgramResult r = testutil::RunProgram(
        {"openssl", "pkey", "-inform", "DER", "-in", dir.file("key.der"), "-pubout", "-outform", "DER", "-out",
         dir.file("pub.der")});
    EXPECT_EQ(r.status, 0) << r.err;
    return testutil::ReadFile(dir.file("pub.der"));
}

TEST(ScdPrivateKey, AgentKeysConvertToDerThatOpensslReads)
{
    struct Case {
        const char *what;
        std::string text;
        // Empty for RSA, which selects the search for the modulus below in place of the comparison
        // at the end.
        std::string publicPart;  // bytes the public DER must end with
    };
    const GcryKey &ed = Ed25519();
    std::string edWithPrefix = ed.privateKey;
    // The agent may hold the point with its 0x40 prefix.
    size_t at = edWithPrefix.find("(1:q32:");
    ASSERT_NE(at, std::string::npos);
    // Replaces the seven characters of "(1:q32:" and the 32 bytes after them. Canonical lists
    // carry no total length, so the longer atom needs no other change in the text.
    edWithPrefix.replace(at, 7 + 32, "(1:q33:\x40" + ed.q);
    std::vector<Case> cases = {
        {"RSA", Rsa().privateKey, ""},
        {"P-256", Ec("NIST P-256").privateKey, Ec("NIST P-256").q},
        {"P-384", Ec("NIST P-384").privateKey, Ec("NIST P-384").q},
        {"P-521", Ec("NIST P-521").privateKey, Ec("NIST P-521").q},
        {"Ed25519", ed.privateKey, ed.q},
        {"Ed25519, point with prefix", edWithPrefix, ed.q},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Converted k = Convert(c.text);
        ASSERT_EQ(k.code, 0);
        // openssl works out the public key from the private DER alone, so agreement ties both of
        // our outputs to each other.
        EXPECT_EQ(Hex(OpensslPublic(k.privateDer)), Hex(k.publicDer));
        if (!c.publicPart.empty()) {
            EXPECT_EQ(Hex(k.publicDer.substr(k.publicDer.size() - c.publicPart.size())), Hex(c.publicPart));
        } else {
            // In an RSA public key the exponent follows the modulus, so the modulus is looked for
            // anywhere in the DER, without its sign byte.
            EXPECT_NE(k.publicDer.find(Rsa().n.substr(Rsa().n[0] == 0 ? 1 : 0)), std::string::npos);
        }
    }
    Converted k = Convert(ed.privateKey);
    // 48 bytes are the 16 fixed bytes compared below and the 32-byte seed; the public form has 12
    // fixed bytes and the 32-byte point, 44 in all.
    EXPECT_EQ(k.privateDer.size(), 48u);
    EXPECT_EQ(k.publicDer.size(), 44u);
    EXPECT_EQ(Hex(k.privateDer.substr(0, 16)), "302e020100300506032b657004220420");
    EXPECT_EQ(Hex(k.publicDer.substr(0, 12)), "302a300506032b6570032100");

    // Either output may be omitted.
    Tree tree = Parse(ed.privateKey);
    unsigned char *pub = nullptr;
    size_t pubLength = 0;
    EXPECT_EQ(CSExpExportPrivateKey(tree.get(), nullptr, nullptr, &pub, &pubLength), 0);
    EXPECT_EQ(pubLength, 44u);
    free(pub);
}

TEST(ScdPrivateKey, BadOrForeignKeysAreRefused)
{
    const GcryKey &rsa = Rsa();
    const GcryKey &ed = Ed25519();
    const GcryKey &p256 = Ec("NIST P-256");
    const GcryKey &p384 = Ec("NIST P-384");
    // Reports a failure when the text to replace is absent; otherwise a case could run with the
    // unchanged, valid key.
    auto replace = [](std::string text, const std::string &from, const std::string &to) {
        size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos)
            text.replace(at, from.size(), to);
        return text;
    };
    // A number of a canonical key text.
    auto number = [](const std::string &text, const char *name) {
        gcry_sexp_t parsed = nullptr;
        EXPECT_EQ(gcry_sexp_new(&parsed, text.data(), text.size(), 0), 0u);
        Sexp key(parsed);
        return Data(key.s, name);
    };
    const std::string rsaD = number(rsa.privateKey, "d");
    std::string wrongD = rsaD;
    // Flips one bit but keeps the length and the lowest bit, so d stays odd and the text stays
    // well formed; the numbers just no longer agree.
    wrongD.back() ^= 0x02;
    const std::string edD = number(ed.privateKey, "d");
    // Calls Generate directly, because the cached accessor would return the very key whose point
    // is to be replaced.
    const std::string otherP256 = Generate("(genkey(ecc(curve 10:NIST P-256)))").q;
    // Also 32 bytes long, so the length in front of the point stays right and the key still
    // parses.
    const std::string otherEd = Ed25519PointWithLeadingZero();

    struct Case {
        const char *what;
        std::string text;
        int code;
    };
    // Each text still parses, so the code comes from the exporter. A known container with an
    // unsupported algorithm or curve gives CSEXP_ERR_ALGORITHM; missing, ill-sized or disagreeing
    // parts give CSEXP_ERR_BAD_KEY. The 2049-byte number is one byte past the 2048 that make 16384
    // bits.
    const Case cases[] = {
        {"no private-key", L("public-key", L("rsa", L("n", A("\x01")))), CSEXP_ERR_BAD_KEY},
        {"protected key", replace(rsa.privateKey, "11:private-key", "21:protected-private-key"),
         CSEXP_ERR_BAD_KEY},
        {"DSA", L("private-key", L("dsa", L("p", A("\x01")))), CSEXP_ERR_ALGORITHM},
        {"other curve", L("private-key", L("ecc", L("curve", A("secp256k1")) + L("q", A("q")) + L("d", A("d")))),
         CSEXP_ERR_ALGORITHM},
        {"curve missing", L("private-key", L("ecc", L("q", A("q")) + L("d", A("d")))), CSEXP_ERR_BAD_KEY},
        {"RSA with a wrong d", replace(rsa.privateKey, rsaD, wrongD), CSEXP_ERR_BAD_KEY},
        {"RSA without its primes and d", L("private-key", L("rsa", L("n", A(rsa.n)) + L("e", A(rsa.e)))),
         CSEXP_ERR_BAD_KEY},
        {"RSA number past 16384 bits", L("private-key", L("rsa", L("n", A(std::string(2049, '\x7F'))))),
         CSEXP_ERR_BAD_KEY},
        {"P-256 with the point of another key", replace(p256.privateKey, p256.q, otherP256), CSEXP_ERR_BAD_KEY},
        {"P-256 named, P-384 numbers", replace(p384.privateKey, "10:NIST P-384", "10:NIST P-256"),
         CSEXP_ERR_BAD_KEY},
        {"P-256 without d", L("private-key", L("ecc", L("curve", A("NIST P-256")) + L("q", A(p256.q)))),
         CSEXP_ERR_BAD_KEY},
        {"Ed25519 with the point of another key", replace(ed.privateKey, ed.q, otherEd), CSEXP_ERR_BAD_KEY},
        {"Ed25519 with a 57-byte point",
         L("private-key", L("ecc", L("curve", A("Ed25519")) + L("q", A(std::string(57, '\x01'))) + L("d", A(edD)))),
         CSEXP_ERR_BAD_KEY},
        {"Ed25519 with a prefixed 57-byte point",
         L("private-key",
           L("ecc", L("curve", A("Ed25519")) + L("q", A("\x40" + std::string(57, '\x01'))) + L("d", A(edD)))),
         CSEXP_ERR_BAD_KEY},
        {"Ed25519 with a 33-byte point without prefix",
         L("private-key", L("ecc", L("curve", A("Ed25519")) + L("q", A("\x41" + ed.q)) + L("d", A(edD)))),
         CSEXP_ERR_BAD_KEY},
        {"Ed25519 with a 31-byte scalar",
         L("private-key", L("ecc", L("curve", A("Ed25519")) + L("q", A(ed.q)) + L("d", A(edD.substr(1))))),
         CSEXP_ERR_BAD_KEY},
        {"Ed25519 with a 200-byte scalar",
         L("private-key", L("ecc", L("curve", A("Ed25519")) + L("q", A(ed.q)) + L("d", A(std::string(200, 'd'))))),
         CSEXP_ERR_BAD_KEY},
        {"Ed25519 without d", L("private-key", L("ecc", L("curve", A("Ed25519")) + L("q", A(ed.q)))),
         CSEXP_ERR_BAD_KEY},
    };
    for (const Case &c : cases) {
        Converted k = Convert(c.text);
        EXPECT_EQ(k.code, c.code) << c.what;
        // A refused key must leave both outputs empty, so that no part of a private key is handed
        // on with an error.
        EXPECT_TRUE(k.privateDer.empty() && k.publicDer.empty()) << c.what;
    }
}

}  // namespace scd_csexp_test
