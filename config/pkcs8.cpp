// PKCS#8 key files that Mbed TLS cannot read itself: PBES2 with AES-CBC, and
// Ed25519 keys. See pkcs8.h.
#include "pkcs8.h"

#include "mbedtls_compat.h"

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
    // The next element's content when it has this tag.
    std::optional<Span> Take(unsigned char tag)
    {
        unsigned char *p = const_cast<unsigned char *>(p_);
        size_t n = 0;
        if (mbedtls_asn1_get_tag(&p, end_, &n, tag) != 0)
            return std::nullopt;
        Span s{p, n};
        p_ = p + n;
        return s;
    }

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
// body of its PEM block with this label. Empty when neither.
SecretBytes Body(const char *data, size_t size, const char *label)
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
                                nullptr, 0, &used) == 0) {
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

}  // namespace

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
