// PKCS#8 key files that Mbed TLS cannot read itself: PBES2 with AES-CBC, and
// Ed25519 keys. See pkcs8.h.
#include "pkcs8.h"

#include "mbedtls_compat.h"
#include "owners.h"

#include <mbedtls/asn1.h>
#include <mbedtls/cipher.h>
#include <mbedtls/oid.h>
#include <mbedtls/pem.h>

#include <cstring>
#include <optional>
#include <string>

namespace pkcs8 {
namespace {

using Bytes = const unsigned char *;

// One element's content: where it begins and how long it is.
struct Span {
    Bytes p = nullptr;
    size_t n = 0;
    bool Is(const unsigned char *bytes, size_t length) const { return n == length && memcmp(p, bytes, n) == 0; }
};

// DER read front to back; every length is checked by Mbed TLS against the
// end before anything behind it is touched.
class Der {
public:
    Der(Bytes p, size_t n) : p_(p), end_(p + n) {}
    explicit Der(Span s) : Der(s.p, s.n) {}

    bool AtEnd() const { return p_ == end_; }
    bool Peek(unsigned char tag) const { return p_ < end_ && *p_ == tag; }
    // The next element's content when it has this tag (and, when asked,
    // the whole element: tag, length and content).
    std::optional<Span> Take(unsigned char tag, Span *element = nullptr)
    {
        unsigned char *p = const_cast<unsigned char *>(p_);
        size_t n = 0;
        if (mbedtls_asn1_get_tag(&p, end_, &n, tag) != 0)
            return std::nullopt;
        Span s{p, n};
        if (element)
            *element = Span{p_, static_cast<size_t>(p + n - p_)};
        p_ = p + n;
        return s;
    }
    // What is left.
    Span Rest() const { return Span{p_, static_cast<size_t>(end_ - p_)}; }

private:
    Bytes p_;
    Bytes end_;
};

constexpr unsigned char kSequence = MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE;
constexpr unsigned char kOid = MBEDTLS_ASN1_OID;
constexpr unsigned char kOctets = MBEDTLS_ASN1_OCTET_STRING;
constexpr unsigned char kInteger = MBEDTLS_ASN1_INTEGER;
constexpr unsigned char kNull = MBEDTLS_ASN1_NULL;

// 1.2.840.113549.1.5.13 and .12
constexpr unsigned char kPbes2[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0D};
constexpr unsigned char kPbkdf2[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0C};
// 1.3.101.112
constexpr unsigned char kEd25519[] = {0x2B, 0x65, 0x70};

struct Prf {
    unsigned char oid[8];
    mbedtls_md_type_t md;
};
// hmacWithSHA1 1.2.840.113549.2.7, hmacWithSHA256 1.2.840.113549.2.9
constexpr Prf kPrfs[] = {
    {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x07}, MBEDTLS_MD_SHA1},
    {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x09}, MBEDTLS_MD_SHA256},
};

struct Scheme {
    unsigned char oid[9];
    size_t oidLength;
    mbedtls_cipher_type_t cipher;
    size_t keyLength;
    size_t ivLength;
};
// aes128/192/256-CBC 2.16.840.1.101.3.4.1.{2,22,42}; des-ede3-cbc
// 1.2.840.113549.3.7, what "openssl genpkey -des3" writes.
constexpr Scheme kSchemes[] = {
    {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x02}, 9, MBEDTLS_CIPHER_AES_128_CBC, 16, 16},
    {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x16}, 9, MBEDTLS_CIPHER_AES_192_CBC, 24, 16},
    {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x2A}, 9, MBEDTLS_CIPHER_AES_256_CBC, 32, 16},
    {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x03, 0x07}, 8, MBEDTLS_CIPHER_DES_EDE3_CBC, 24, 8},
};

// No salt needs more; the bound keeps the derivation's input small.
constexpr size_t kMaxSalt = 1024;

// A non-negative INTEGER of any length, saturated at UINT64_MAX.
std::optional<uint64_t> Count(Span s)
{
    if (s.n == 0 || (s.p[0] & 0x80))
        return std::nullopt;
    uint64_t value = 0;
    for (size_t i = 0; i < s.n; ++i) {
        if (value > (UINT64_MAX >> 8))
            return UINT64_MAX;
        value = (value << 8) | s.p[i];
    }
    return value;
}

// The DER of a key file: the file itself when it is one SEQUENCE, else the
// body of its PEM block with this label (decrypted with the password where
// the block says it is encrypted). Empty when neither.
SecretBytes Body(const char *data, size_t size, const char *label, const char *password = nullptr,
                 size_t passwordLength = 0)
{
    SecretBytes der;
    Der whole(reinterpret_cast<Bytes>(data), size);
    if (whole.Take(kSequence) && whole.AtEnd()) {
        der.assign(data, data + size);
        return der;
    }
    const std::string header = std::string("-----BEGIN ") + label + "-----";
    const std::string footer = std::string("-----END ") + label + "-----";
    mbedtls_pem_context pem;
    mbedtls_pem_init(&pem);
    size_t used = 0;
    // The data is zero-terminated, as the PEM reader needs.
    if (mbedtls_pem_read_buffer(&pem, header.c_str(), footer.c_str(), reinterpret_cast<const unsigned char *>(data),
                                reinterpret_cast<const unsigned char *>(password), passwordLength, &used) == 0) {
        const unsigned char *buf = pem.DADARA_MBEDTLS_FIELD(buf);
        der.assign(buf, buf + pem.DADARA_MBEDTLS_FIELD(buflen));
    }
    mbedtls_pem_free(&pem);  // wipes its copy
    return der;
}

// EncryptedPrivateKeyInfo ::= SEQUENCE { AlgorithmIdentifier, OCTET STRING },
// filling the whole buffer.
struct Encrypted {
    Span algorithm;   // the OID
    Span parameters;  // the whole parameters element, tag included
    Span data;
};

std::optional<Encrypted> ReadEncrypted(const SecretBytes &der)
{
    Der outer(der.data(), der.size());
    auto body = outer.Take(kSequence);
    if (!body || !outer.AtEnd())
        return std::nullopt;
    Der in(*body);
    auto algorithm = in.Take(kSequence);
    if (!algorithm)
        return std::nullopt;
    Der alg(*algorithm);
    auto oid = alg.Take(kOid);
    if (!oid)
        return std::nullopt;
    Encrypted e;
    e.algorithm = *oid;
    e.parameters = Span{oid->p + oid->n, static_cast<size_t>(algorithm->p + algorithm->n - (oid->p + oid->n))};
    auto data = in.Take(kOctets);
    if (!data || data->n == 0 || !in.AtEnd())
        return std::nullopt;
    e.data = *data;
    return e;
}

std::optional<Encrypted> ReadEncryptedFile(const char *data, size_t size, SecretBytes &der)
{
    der = Body(data, size, "ENCRYPTED PRIVATE KEY");
    return ReadEncrypted(der);
}

struct Pbes2 {
    mbedtls_md_type_t md = MBEDTLS_MD_SHA1;
    uint64_t iterations = 0;
    Span salt;
    const Scheme *scheme = nullptr;
    Span iv;
};

// PBES2-params ::= SEQUENCE { keyDerivationFunc, encryptionScheme } with
// PBKDF2-params ::= SEQUENCE { salt OCTET STRING, iterationCount INTEGER,
// keyLength INTEGER OPTIONAL, prf AlgorithmIdentifier DEFAULT hmacWithSHA1 }.
// The iteration count is read even when something behind it is not
// supported, so that a costly file is told apart.
bool ReadPbes2(Span parameters, Pbes2 &out)
{
    Der whole(parameters);
    auto params = whole.Take(kSequence);
    if (!params || !whole.AtEnd())
        return false;
    Der in(*params);
    auto kdf = in.Take(kSequence);
    if (!kdf)
        return false;
    Der kdfIn(*kdf);
    auto kdfOid = kdfIn.Take(kOid);
    if (!kdfOid || !kdfOid->Is(kPbkdf2, sizeof kPbkdf2))
        return false;
    auto kdfParams = kdfIn.Take(kSequence);
    if (!kdfParams || !kdfIn.AtEnd())
        return false;
    Der p(*kdfParams);
    auto salt = p.Take(kOctets);
    auto count = salt ? p.Take(kInteger) : std::nullopt;
    auto iterations = count ? Count(*count) : std::nullopt;
    if (!iterations || *iterations == 0 || salt->n == 0 || salt->n > kMaxSalt)
        return false;
    out.iterations = *iterations;
    out.salt = *salt;
    std::optional<uint64_t> keyLength;
    if (p.Peek(kInteger)) {
        auto length = p.Take(kInteger);
        if (!length || !(keyLength = Count(*length)))
            return false;
    }
    out.md = MBEDTLS_MD_SHA1;
    if (!p.AtEnd()) {
        auto prf = p.Take(kSequence);
        if (!prf || !p.AtEnd())
            return false;
        Der prfIn(*prf);
        auto prfOid = prfIn.Take(kOid);
        if (!prfOid)
            return false;
        if (prfIn.Peek(kNull)) {
            auto null = prfIn.Take(kNull);
            if (!null || null->n != 0)
                return false;
        }
        if (!prfIn.AtEnd())
            return false;
        const Prf *found = nullptr;
        for (const Prf &candidate : kPrfs)
            if (prfOid->Is(candidate.oid, sizeof candidate.oid))
                found = &candidate;
        if (!found)
            return false;
        out.md = found->md;
    }
    auto scheme = in.Take(kSequence);
    if (!scheme || !in.AtEnd())
        return false;
    Der schemeIn(*scheme);
    auto schemeOid = schemeIn.Take(kOid);
    auto iv = schemeOid ? schemeIn.Take(kOctets) : std::nullopt;
    if (!iv || !schemeIn.AtEnd())
        return false;
    for (const Scheme &candidate : kSchemes)
        if (schemeOid->Is(candidate.oid, candidate.oidLength))
            out.scheme = &candidate;
    if (!out.scheme || iv->n != out.scheme->ivLength || (keyLength && *keyLength != out.scheme->keyLength))
        return false;
    out.iv = *iv;
    return true;
}

// PrivateKeyInfo ::= SEQUENCE { version INTEGER (0 or 1), AlgorithmIdentifier,
// privateKey OCTET STRING, [0] attributes OPTIONAL, [1] publicKey OPTIONAL },
// filling the whole buffer. Gives the algorithm's element and the key.
struct KeyInfo {
    Span algorithm;  // content of the AlgorithmIdentifier
    Span key;
};

std::optional<KeyInfo> ReadKeyInfo(const unsigned char *der, size_t length)
{
    Der outer(der, length);
    auto body = outer.Take(kSequence);
    if (!body || !outer.AtEnd())
        return std::nullopt;
    Der in(*body);
    auto version = in.Take(kInteger);
    if (!version || version->n != 1 || version->p[0] > 1)
        return std::nullopt;
    auto algorithm = in.Take(kSequence);
    auto key = algorithm ? in.Take(kOctets) : std::nullopt;
    if (!key)
        return std::nullopt;
    if (in.Peek(MBEDTLS_ASN1_CONTEXT_SPECIFIC | MBEDTLS_ASN1_CONSTRUCTED | 0) &&
        !in.Take(MBEDTLS_ASN1_CONTEXT_SPECIFIC | MBEDTLS_ASN1_CONSTRUCTED | 0))
        return std::nullopt;
    if (version->p[0] == 1 && in.Peek(MBEDTLS_ASN1_CONTEXT_SPECIFIC | 1) &&
        !in.Take(MBEDTLS_ASN1_CONTEXT_SPECIFIC | 1))
        return std::nullopt;
    if (!in.AtEnd())
        return std::nullopt;
    return KeyInfo{*algorithm, *key};
}

// --- EC keys with explicit curve parameters ---------------------------------

// 1.2.840.10045.2.1 id-ecPublicKey, 1.2.840.10045.1.1 prime-field
constexpr unsigned char kEcPublicKey[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr unsigned char kPrimeField[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x01, 0x01};
constexpr unsigned char kBitString = MBEDTLS_ASN1_BIT_STRING;
constexpr unsigned char kParametersTag = MBEDTLS_ASN1_CONTEXT_SPECIFIC | MBEDTLS_ASN1_CONSTRUCTED | 0;

using Mpi = Owned<mbedtls_mpi, mbedtls_mpi_init, mbedtls_mpi_free>;
using Group = Owned<mbedtls_ecp_group, mbedtls_ecp_group_init, mbedtls_ecp_group_free>;

// An unsigned big-endian number equal to x.
bool SameNumber(Span bytes, const mbedtls_mpi &x)
{
    Mpi number;
    return mbedtls_mpi_read_binary(&number.value, bytes.p, bytes.n) == 0 &&
           mbedtls_mpi_cmp_mpi(&number.value, &x) == 0;
}

// The domain parameters read from a SpecifiedECDomain (SEC 1, C.2).
struct Domain {
    Span p, a, b, base, order;
};

std::optional<Domain> ReadDomain(Span specified)
{
    Der in(specified);
    auto version = in.Take(kInteger);
    if (!version || version->n != 1 || version->p[0] < 1 || version->p[0] > 3)
        return std::nullopt;
    Domain d;
    auto field = in.Take(kSequence);
    if (!field)
        return std::nullopt;
    Der fieldIn(*field);
    auto type = fieldIn.Take(kOid);
    auto prime = type ? fieldIn.Take(kInteger) : std::nullopt;
    if (!prime || !type->Is(kPrimeField, sizeof kPrimeField) || !fieldIn.AtEnd())
        return std::nullopt;
    auto curve = in.Take(kSequence);
    if (!curve)
        return std::nullopt;
    Der curveIn(*curve);
    auto a = curveIn.Take(kOctets);
    auto b = a ? curveIn.Take(kOctets) : std::nullopt;
    if (!b || (curveIn.Peek(kBitString) && !curveIn.Take(kBitString)) || !curveIn.AtEnd())
        return std::nullopt;
    auto base = in.Take(kOctets);
    auto order = base ? in.Take(kInteger) : std::nullopt;
    if (!order)
        return std::nullopt;
    // Every curve Mbed TLS knows has the cofactor 1; a hash may follow.
    if (in.Peek(kInteger)) {
        auto cofactor = in.Take(kInteger);
        if (!cofactor || cofactor->n != 1 || cofactor->p[0] != 1)
            return std::nullopt;
    }
    for (Span number : {*prime, *order})
        if (number.n == 0 || (number.p[0] & 0x80))
            return std::nullopt;
    d.p = *prime;
    d.a = *a;
    d.b = *b;
    d.base = *base;
    d.order = *order;
    return d;
}

// The base point given (uncompressed, or compressed: the parity of y) is
// the group's generator.
bool SameBase(Span base, const mbedtls_ecp_group &group)
{
    unsigned char g[1 + 2 * MBEDTLS_ECP_MAX_BYTES];
    size_t length = 0;
    if (mbedtls_ecp_point_write_binary(&group, &group.G, MBEDTLS_ECP_PF_UNCOMPRESSED, &length, g, sizeof g) != 0)
        return false;
    const size_t half = (length - 1) / 2;
    if (base.n == length && base.p[0] == 0x04)
        return memcmp(base.p, g, length) == 0;
    if (base.n == 1 + half && (base.p[0] == 0x02 || base.p[0] == 0x03))
        return memcmp(base.p + 1, g + 1, half) == 0 && (g[length - 1] & 1) == (base.p[0] & 1);
    return false;
}

// The OID of the curve Mbed TLS knows whose parameters these are exactly.
std::optional<Span> NamedCurveOf(Span specified)
{
    auto d = ReadDomain(specified);
    if (!d)
        return std::nullopt;
    for (const mbedtls_ecp_group_id *id = mbedtls_ecp_grp_id_list(); *id != MBEDTLS_ECP_DP_NONE; ++id) {
        Group group;
        Mpi a;
        if (mbedtls_ecp_group_load(&group.value, *id) != 0 ||
            mbedtls_ecp_get_type(&group.value) != MBEDTLS_ECP_TYPE_SHORT_WEIERSTRASS ||
            compat::EcGroupA(&group.value, &a.value) != 0)
            continue;
        if (!SameNumber(d->p, group.value.P) || !SameNumber(d->a, a.value) || !SameNumber(d->b, group.value.B) ||
            !SameNumber(d->order, group.value.N) || !SameBase(d->base, group.value))
            continue;
        const char *oid = nullptr;
        size_t length = 0;
        if (mbedtls_oid_get_oid_by_ec_grp(*id, &oid, &length) != 0)
            return std::nullopt;
        return Span{reinterpret_cast<Bytes>(oid), length};
    }
    return std::nullopt;
}

void PutLength(SecretBytes &out, size_t n)
{
    if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
        return;
    }
    unsigned char digits[sizeof n];
    size_t count = 0;
    for (; n; n >>= 8)
        digits[count++] = static_cast<unsigned char>(n);
    out.push_back(static_cast<unsigned char>(0x80 | count));
    while (count)
        out.push_back(digits[--count]);
}

void PutElement(SecretBytes &out, unsigned char tag, Span content)
{
    out.push_back(tag);
    PutLength(out, content.n);
    out.insert(out.end(), content.p, content.p + content.n);
}

void PutBytes(SecretBytes &out, Span bytes)
{
    out.insert(out.end(), bytes.p, bytes.p + bytes.n);
}

SecretBytes Wrapped(unsigned char tag, const SecretBytes &content)
{
    SecretBytes out;
    PutElement(out, tag, Span{content.data(), content.size()});
    return out;
}

// ECPrivateKey ::= SEQUENCE { version INTEGER 1, privateKey OCTET STRING,
// parameters [0] ECParameters OPTIONAL, publicKey [1] BIT STRING OPTIONAL }
// whose parameters are a known curve given explicitly, with that curve
// named instead. False when the parameters are absent or named, or no
// curve that is known.
bool NameSec1Curve(Span der, SecretBytes &named)
{
    Der outer(der);
    auto body = outer.Take(kSequence);
    if (!body || !outer.AtEnd())
        return false;
    Der in(*body);
    Span version, key;
    auto versionContent = in.Take(kInteger, &version);
    if (!versionContent || versionContent->n != 1 || versionContent->p[0] != 1 || !in.Take(kOctets, &key))
        return false;
    auto parameters = in.Take(kParametersTag);
    if (!parameters)
        return false;
    Der parametersIn(*parameters);
    auto specified = parametersIn.Take(kSequence);
    if (!specified || !parametersIn.AtEnd())
        return false;
    auto oid = NamedCurveOf(*specified);
    if (!oid)
        return false;
    SecretBytes content, curve;
    PutBytes(content, version);
    PutBytes(content, key);
    PutElement(curve, kOid, *oid);
    PutElement(content, kParametersTag, Span{curve.data(), curve.size()});
    PutBytes(content, in.Rest());
    named = Wrapped(kSequence, content);
    return true;
}

// A PrivateKeyInfo of an EC key whose algorithm parameters (and those of
// the ECPrivateKey inside, where it has any) name a known curve explicitly,
// with the curve named instead.
bool NamePkcs8Curve(Span der, SecretBytes &named)
{
    Der outer(der);
    auto body = outer.Take(kSequence);
    if (!body || !outer.AtEnd())
        return false;
    Der in(*body);
    Span version;
    auto algorithm = in.Take(kInteger, &version) ? in.Take(kSequence) : std::nullopt;
    auto key = algorithm ? in.Take(kOctets) : std::nullopt;
    if (!key)
        return false;
    Der algorithmIn(*algorithm);
    auto type = algorithmIn.Take(kOid);
    if (!type || !type->Is(kEcPublicKey, sizeof kEcPublicKey))
        return false;
    Span parameters;
    std::optional<Span> oid;
    if (auto specified = algorithmIn.Take(kSequence, &parameters)) {
        oid = NamedCurveOf(*specified);
        if (!oid)
            return false;
    } else if (!algorithmIn.Take(kOid, &parameters)) {
        return false;
    }
    if (!algorithmIn.AtEnd())
        return false;
    SecretBytes innerNamed;
    const bool innerChanged = NameSec1Curve(*key, innerNamed);
    if (!oid && !innerChanged)
        return false;
    SecretBytes identifier, content;
    PutElement(identifier, kOid, *type);
    if (oid)
        PutElement(identifier, kOid, *oid);
    else
        PutBytes(identifier, parameters);
    PutBytes(content, version);
    PutElement(content, kSequence, Span{identifier.data(), identifier.size()});
    PutElement(content, kOctets, innerChanged ? Span{innerNamed.data(), innerNamed.size()} : *key);
    PutBytes(content, in.Rest());
    named = Wrapped(kSequence, content);
    return true;
}

}  // namespace

bool NameExplicitCurve(const unsigned char *der, size_t length, SecretBytes &named)
{
    named.clear();
    if (!der)
        return false;
    const Span whole{der, length};
    return NameSec1Curve(whole, named) || NamePkcs8Curve(whole, named);
}

bool NameExplicitCurveFile(const char *data, size_t size, const char *password, size_t passwordLength,
                           SecretBytes &named)
{
    named.clear();
    if (!data)
        return false;
    // Under a PKCS#12 scheme Mbed TLS decrypts the key itself and then
    // refuses its curve, which reads as a wrong password: decrypted here.
    SecretBytes file, plain;
    if (auto encrypted = ReadEncryptedFile(data, size, file)) {
        mbedtls_asn1_buf oid{};
        oid.tag = kOid;
        oid.len = encrypted->algorithm.n;
        oid.p = const_cast<unsigned char *>(encrypted->algorithm.p);
        mbedtls_md_type_t md = MBEDTLS_MD_NONE;
        mbedtls_cipher_type_t cipher = MBEDTLS_CIPHER_NONE;
        Der whole(encrypted->parameters);
        auto parameters = whole.Take(kSequence);
        if (!parameters || mbedtls_oid_get_pkcs12_pbe_alg(&oid, &md, &cipher) != 0 ||
            Iterations(data, size) > kMaxIterations)
            return false;
        mbedtls_asn1_buf params{};
        params.tag = kSequence;
        params.len = parameters->n;
        params.p = const_cast<unsigned char *>(parameters->p);
        plain.assign(encrypted->data.n, 0);
        if (compat::Pkcs12PbeDecrypt(&params, cipher, md, reinterpret_cast<const unsigned char *>(password),
                                     password ? passwordLength : 0, encrypted->data.p, encrypted->data.n,
                                     plain.data()) != 0)
            return false;
        // The padding, and in 2.28 what the buffer held, behind the key.
        Der in(plain.data(), plain.size());
        Span key;
        return in.Take(kSequence, &key) && NameExplicitCurve(key.p, key.n, named);
    }
    for (const char *label : {"EC PRIVATE KEY", "PRIVATE KEY"}) {
        // A decrypted block keeps its padding behind the key.
        const SecretBytes der = Body(data, size, label, password, passwordLength);
        Der in(der.data(), der.size());
        Span key;
        if (in.Take(kSequence, &key) && NameExplicitCurve(key.p, key.n, named))
            return true;
    }
    return false;
}

bool IsEd25519(const unsigned char *der, size_t length)
{
    auto info = ReadKeyInfo(der, length);
    if (!info)
        return false;
    // The algorithm without parameters; the key a CurvePrivateKey, an OCTET
    // STRING of 32 bytes.
    Der alg(info->algorithm);
    auto oid = alg.Take(kOid);
    if (!oid || !oid->Is(kEd25519, sizeof kEd25519) || !alg.AtEnd())
        return false;
    Der key(info->key);
    auto seed = key.Take(kOctets);
    return seed && seed->n == 32 && key.AtEnd();
}

Form Classify(const char *data, size_t size)
{
    if (!data)
        return Form::Other;
    SecretBytes der;
    if (ReadEncryptedFile(data, size, der))
        return Form::Encrypted;
    der = Body(data, size, "PRIVATE KEY");
    return IsEd25519(der.data(), der.size()) ? Form::PlainEd25519 : Form::Other;
}

uint64_t Iterations(const char *data, size_t size)
{
    if (!data)
        return 0;
    SecretBytes der;
    auto encrypted = ReadEncryptedFile(data, size, der);
    if (!encrypted)
        return 0;
    if (encrypted->algorithm.Is(kPbes2, sizeof kPbes2)) {
        Pbes2 pbes2;
        ReadPbes2(encrypted->parameters, pbes2);
        return pbes2.iterations;
    }
    // PBES1 and the PKCS#12 schemes: SEQUENCE { salt OCTET STRING,
    // iterations INTEGER }.
    Der whole(encrypted->parameters);
    auto params = whole.Take(kSequence);
    if (!params)
        return 0;
    Der in(*params);
    auto salt = in.Take(kOctets);
    auto count = salt ? in.Take(kInteger) : std::nullopt;
    auto iterations = count ? Count(*count) : std::nullopt;
    return iterations ? *iterations : 0;
}

bool DecryptedByMbedTls(const char *data, size_t size)
{
    if (!data)
        return false;
    SecretBytes der;
    auto encrypted = ReadEncryptedFile(data, size, der);
    if (!encrypted)
        return false;
    mbedtls_asn1_buf oid{};
    oid.tag = MBEDTLS_ASN1_OID;
    oid.len = encrypted->algorithm.n;
    oid.p = const_cast<unsigned char *>(encrypted->algorithm.p);
    mbedtls_md_type_t md = MBEDTLS_MD_NONE;
    mbedtls_cipher_type_t cipher = MBEDTLS_CIPHER_NONE;
    return mbedtls_oid_get_pkcs12_pbe_alg(&oid, &md, &cipher) == 0 && mbedtls_cipher_info_from_type(cipher) != nullptr;
}

Decrypted Decrypt(const char *data, size_t size, const char *password, size_t passwordLength, SecretBytes &der)
{
    der.clear();
    if (!data)
        return Decrypted::Unsupported;
    SecretBytes file;
    auto encrypted = ReadEncryptedFile(data, size, file);
    Pbes2 pbes2;
    if (!encrypted || !encrypted->algorithm.Is(kPbes2, sizeof kPbes2))
        return Decrypted::Unsupported;
    const bool readable = ReadPbes2(encrypted->parameters, pbes2);
    if (pbes2.iterations > kMaxIterations)
        return Decrypted::TooCostly;
    if (!readable)
        return Decrypted::Unsupported;
    const mbedtls_cipher_info_t *cipher = mbedtls_cipher_info_from_type(pbes2.scheme->cipher);
    const size_t block = pbes2.scheme->ivLength;
    if (!cipher || encrypted->data.n % block != 0)
        return Decrypted::Unsupported;

    SecretBytes key(pbes2.scheme->keyLength);
    if (compat::Pbkdf2Hmac(pbes2.md, reinterpret_cast<const unsigned char *>(password), passwordLength,
                           pbes2.salt.p, pbes2.salt.n, static_cast<unsigned int>(pbes2.iterations), key.data(),
                           static_cast<uint32_t>(key.size())) != 0)
        return Decrypted::Unsupported;
    SecretBytes plain(encrypted->data.n + block);
    size_t written = 0;
    mbedtls_cipher_context_t ctx;
    mbedtls_cipher_init(&ctx);
    int rc = mbedtls_cipher_setup(&ctx, cipher);
    if (rc == 0)
        rc = mbedtls_cipher_setkey(&ctx, key.data(), static_cast<int>(key.size() * 8), MBEDTLS_DECRYPT);
    if (rc == 0)
        rc = mbedtls_cipher_set_padding_mode(&ctx, MBEDTLS_PADDING_PKCS7);
    if (rc == 0)
        rc = mbedtls_cipher_crypt(&ctx, pbes2.iv.p, pbes2.iv.n, encrypted->data.p, encrypted->data.n, plain.data(),
                                  &written);
    mbedtls_cipher_free(&ctx);  // wipes the key schedule
    if (rc == MBEDTLS_ERR_CIPHER_INVALID_PADDING)
        return Decrypted::WrongPassword;
    if (rc != 0)
        return Decrypted::Unsupported;
    plain.resize(written);
    // A wrong password gets past the padding now and then; never past the
    // structure as well.
    if (!ReadKeyInfo(plain.data(), plain.size()))
        return Decrypted::WrongPassword;
    der.swap(plain);
    return Decrypted::Ok;
}

}  // namespace pkcs8
