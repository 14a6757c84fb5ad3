// Local signature verification against the server's public-key records,
// the DER DigestInfo of PKCS#1 v1.5, and the reading of ECDSA signature
// files.
//
// RSA is built on Mbed TLS's raw public operation and its message-digest
// layer: the PKCS#1 v1.5 and PSS encodings are checked here, because Mbed
// TLS's own PSS verify hashes with the MGF1 hash alone and its verify calls
// read a full modulus of signature and a full digest of hash whatever
// length they are told.
#include "dadara/verify.h"

#include "errors.h"
#include "handle.h"
#include "mbedtls_compat.h"
#include "owners.h"
#include "pq/pqsig.h"
#include "verify_internal.h"

#include <sodium.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>

namespace {

// These names go into the error record as its context, so a caller can tell which stage refused
// the input.
constexpr const char *kVerify = "DadAraVerifySignature";
constexpr const char *kRsa = "VerifyRSASignature";
constexpr const char *kEc = "VerifyECSignature";
constexpr const char *kEd = "VerifyEDSignature";
constexpr const char *kPq = "VerifyPQSignature";
constexpr const char *kDigest = "DadAraCreateMessageDigest";
constexpr const char *kMismatch = "The signature did not match";

// Returns 0, the failure value of the public calls, so a check can record its error and leave in
// one return statement.
int Fail(DadAraHandle *h, const char *context, uint32_t code, const char *message)
{
    SetError(h, context, code, message);
    return 0;
}

// Used both for a signature that was computed and found wrong and for inputs whose size cannot
// belong to the key, so the two look the same to the caller.
int Mismatch(DadAraHandle *h, const char *context)
{
    return Fail(h, context, DADARA_ERR_SIGNATURE_MISMATCH, kMismatch);
}

// --- Hashes and DigestInfo --------------------------------------------------------

struct Hash {
    uint64_t mechanism;  // the digest mechanism
    mbedtls_md_type_t md;
    size_t length;
    // Tag and length are not stored; DigestInfo writes them. Shorter OIDs leave zero bytes at the
    // end, so oid_length has to bound each read.
    unsigned char oid[9];  // DER content of the algorithm's OID
    size_t oid_length;
    // Reported by DadAraCreateMessageDigest when the caller's hash has another length.
    const char *length_error;
};

// The order of the rows matters, because the kSha references below pick them by index. MD5 is
// found only through HashByMechanism, so it can be wrapped in a DigestInfo but has no row among
// the RSA mechanisms and no PSS use.
const Hash kHashes[] = {
    {DADARA_CKM_MD5, MBEDTLS_MD_MD5, 16, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05}, 8,
     "Length of hash does not match chosen algorithm; MD-5 hash is 16 bytes"},
    {DADARA_CKM_SHA_1, MBEDTLS_MD_SHA1, 20, {0x2B, 0x0E, 0x03, 0x02, 0x1A}, 5,
     "Length of hash does not match chosen algorithm; SHA-1 hash is 20 bytes"},
    {DADARA_CKM_SHA224, MBEDTLS_MD_SHA224, 28, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04}, 9,
     "Length of hash does not match chosen algorithm; SHA-224 hash is 28 bytes"},
    {DADARA_CKM_SHA256, MBEDTLS_MD_SHA256, 32, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}, 9,
     "Length of hash does not match chosen algorithm; SHA-256 hash is 32 bytes"},
    {DADARA_CKM_SHA384, MBEDTLS_MD_SHA384, 48, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02}, 9,
     "Length of hash does not match chosen algorithm; SHA-384 hash is 48 bytes"},
    {DADARA_CKM_SHA512, MBEDTLS_MD_SHA512, 64, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03}, 9,
     "Length of hash does not match chosen algorithm; SHA-512 hash is 64 bytes"},
};

// Null means that the mechanism is not a plain digest, which DadAraCreateMessageDigest takes as
// the sign to copy the hash unwrapped.
const Hash *HashByMechanism(uint64_t mechanism)
{
    for (const Hash &h : kHashes)
        if (h.mechanism == mechanism)
            return &h;
    return nullptr;
}

// Bound by position in kHashes: a row inserted before one of these would silently give it another
// hash. Their addresses are what the RSA table and the PSS lookups hand out.
const Hash &kSha1 = kHashes[1];
const Hash &kSha224 = kHashes[2];
const Hash &kSha256 = kHashes[3];
const Hash &kSha384 = kHashes[4];
const Hash &kSha512 = kHashes[5];

// SEQUENCE { SEQUENCE { OID, NULL }, OCTET STRING hash }. Every part is
// shorter than 128 bytes, so all lengths take the short form.
std::vector<unsigned char> DigestInfo(const Hash &hash, const unsigned char *value)
{
    // For SHA-256 the OID has 9 bytes, so algorithm is 2 + 9 + 2 = 13, content is 2 + 13 + 2 + 32
    // = 49, and the whole encoding is 51 bytes. SHA-512 gives the longest one here, with a content
    // of 81 bytes.
    const size_t oid = hash.oid_length;
    const size_t algorithm = 2 + oid + 2;
    const size_t content = 2 + algorithm + 2 + hash.length;
    std::vector<unsigned char> der;
    der.reserve(2 + content);
    der.insert(der.end(), {0x30, static_cast<unsigned char>(content)});
    der.insert(der.end(), {0x30, static_cast<unsigned char>(algorithm), 0x06, static_cast<unsigned char>(oid)});
    der.insert(der.end(), hash.oid, hash.oid + oid);
    // 05 00 is the NULL parameter that closes the algorithm sequence; 04 and the hash length open
    // the OCTET STRING. The caller must supply hash.length readable bytes at value, since no
    // length is passed.
    der.insert(der.end(), {0x05, 0x00, 0x04, static_cast<unsigned char>(hash.length)});
    der.insert(der.end(), value, value + hash.length);
    return der;
}

// --- Mbed TLS contexts ------------------------------------------------------------

using RsaContext = Owned<mbedtls_rsa_context, compat::RsaInit, mbedtls_rsa_free>;
using EcGroup = Owned<mbedtls_ecp_group, mbedtls_ecp_group_init, mbedtls_ecp_group_free>;
using EcPoint = Owned<mbedtls_ecp_point, mbedtls_ecp_point_init, mbedtls_ecp_point_free>;
using Mpi = Owned<mbedtls_mpi, mbedtls_mpi_init, mbedtls_mpi_free>;
using MdContext = Owned<mbedtls_md_context_t, mbedtls_md_init, mbedtls_md_free>;

// --- RSA ------------------------------------------------------------------------------

struct RsaMechanism {
    uint64_t mechanism;
    // When set, the null hash in the row has another meaning: VerifyRSASignature takes the hash
    // from the PSS parameter and does not treat the data as a DigestInfo.
    bool pss;
    const Hash *hash;  // PKCS#1 v1.5: the mechanism's hash; null: the data is the DigestInfo
};

// The PSS rows name no hash, because HashAlg in the parameter decides it whichever PSS mechanism
// was given.
const RsaMechanism kRsaMechanisms[] = {
    {DADARA_CKM_RSA_PKCS, false, nullptr},
    {DADARA_CKM_SHA1_RSA_PKCS, false, &kSha1},
    {DADARA_CKM_SHA256_RSA_PKCS, false, &kSha256},
    {DADARA_CKM_SHA384_RSA_PKCS, false, &kSha384},
    {DADARA_CKM_SHA512_RSA_PKCS, false, &kSha512},
    {DADARA_CKM_SHA224_RSA_PKCS, false, &kSha224},
    {DADARA_CKM_RSA_PKCS_PSS, true, nullptr},
    {DADARA_CKM_SHA1_RSA_PKCS_PSS, true, nullptr},
    {DADARA_CKM_SHA256_RSA_PKCS_PSS, true, nullptr},
    {DADARA_CKM_SHA384_RSA_PKCS_PSS, true, nullptr},
    {DADARA_CKM_SHA512_RSA_PKCS_PSS, true, nullptr},
    {DADARA_CKM_SHA224_RSA_PKCS_PSS, true, nullptr},
};

// The hash a PSS parameter's HashAlg names: a digest mechanism, or the PSS
// mechanism of that hash. *known is false for any other value; 13 (none)
// is known and gives null.
const Hash *PssHash(uint64_t hash_alg, bool *known)
{
    *known = true;
    // Null is returned both for "none" and for an unsupported value, so callers have to look at
    // known before they replace a null with the MGF1 hash.
    switch (hash_alg) {
    case DADARA_CKM_RSA_PKCS_PSS:
        return nullptr;
    case DADARA_CKM_SHA1_RSA_PKCS_PSS:
    case DADARA_CKM_SHA_1:
        return &kSha1;
    case DADARA_CKM_SHA256_RSA_PKCS_PSS:
    case DADARA_CKM_SHA256:
        return &kSha256;
    case DADARA_CKM_SHA384_RSA_PKCS_PSS:
    case DADARA_CKM_SHA384:
        return &kSha384;
    case DADARA_CKM_SHA512_RSA_PKCS_PSS:
    case DADARA_CKM_SHA512:
        return &kSha512;
    case DADARA_CKM_SHA224_RSA_PKCS_PSS:
    case DADARA_CKM_SHA224:
        return &kSha224;
    default:
        *known = false;
        return nullptr;
    }
}

// Unlike PssHash there is no "none" here: null means unsupported, and both callers refuse it.
const Hash *MgfHash(uint64_t mgf)
{
    switch (mgf) {
    case DADARA_CKG_MGF1_SHA1:
        return &kSha1;
    case DADARA_CKG_MGF1_SHA256:
        return &kSha256;
    case DADARA_CKG_MGF1_SHA384:
        return &kSha384;
    case DADARA_CKG_MGF1_SHA512:
        return &kSha512;
    case DADARA_CKG_MGF1_SHA224:
        return &kSha224;
    default:
        return nullptr;
    }
}

// EMSA-PKCS1-v1_5 (RFC 8017 9.2): EM must be 00 01 FF..FF 00 T with at
// least eight FF bytes.
bool Pkcs1v15Matches(const std::vector<unsigned char> &em, const unsigned char *t, size_t t_length)
{
    const size_t k = em.size();
    // The 11 bytes are 00 01, eight FF and the 00 separator. The test also keeps the subtraction
    // below from wrapping around.
    if (k < t_length + 11)
        return false;
    // With k = 256 and a 51-byte SHA-256 DigestInfo, ps is 202: the FF bytes fill positions 2 to
    // 203, the separator is at 204, and T runs from 205 to the last byte, 255.
    const size_t ps = k - t_length - 3;
    if (em[0] != 0x00 || em[1] != 0x01 || em[2 + ps] != 0x00)
        return false;
    for (size_t i = 0; i < ps; ++i)
        if (em[2 + i] != 0xFF)
            return false;
    // The expected encoding is compared as bytes and never parsed out of em. Since ps was derived
    // from the length of t, T must end exactly at the end of em and no bytes can follow it.
    return memcmp(em.data() + 3 + ps, t, t_length) == 0;
}

// Failed stands for an error of the digest layer, which says nothing about the signature; it is
// kept apart so that callers can report it under another code.
enum class Check { Match, Mismatch, Failed };

// XORs MGF1(seed, length) with the given hash into out.
int Mgf1Xor(const mbedtls_md_info_t *md, const unsigned char *seed, size_t seed_length, unsigned char *out,
            size_t length)
{
    MdContext ctx;
    // The 0 asks for a plain digest without HMAC state. The owner releases the context on every
    // return path.
    int rc = mbedtls_md_setup(&ctx.value, md, 0);
    if (rc != 0)
        return rc;
    const size_t block = mbedtls_md_get_size(md);
    unsigned char digest[MBEDTLS_MD_MAX_SIZE];
    uint32_t counter = 0;
    // Each round yields one digest of seed and counter. For 223 bytes with SHA-256 there are seven
    // rounds: six use all 32 bytes and the last uses 31.
    for (size_t done = 0; done < length; done += block, ++counter) {
        // MGF1 appends the counter as four bytes, most significant first, whatever the byte order
        // of the machine.
        const unsigned char c[4] = {static_cast<unsigned char>(counter >> 24),
                                    static_cast<unsigned char>(counter >> 16),
                                    static_cast<unsigned char>(counter >> 8), static_cast<unsigned char>(counter)};
        // The context is set up once but has to be started again for each block, as the finish
        // call ends the running hash.
        if ((rc = mbedtls_md_starts(&ctx.value)) != 0 || (rc = mbedtls_md_update(&ctx.value, seed, seed_length)) != 0 ||
            (rc = mbedtls_md_update(&ctx.value, c, sizeof c)) != 0 || (rc = mbedtls_md_finish(&ctx.value, digest)) != 0)
            return rc;
        const size_t n = length - done < block ? length - done : block;
        for (size_t i = 0; i < n; ++i)
            out[done + i] ^= digest[i];
    }
    return 0;
}

// EMSA-PSS-VERIFY (RFC 8017 9.1.2) over the k-byte result of the public
// operation, for a modulus of mod_bits bits, with the hash and the MGF1 hash
// as given and exactly salt_length bytes of salt.
Check PssVerify(const unsigned char *m, size_t k, size_t mod_bits, const unsigned char *m_hash, const Hash &hash,
                const Hash &mgf, uint64_t salt_length, int *md_error)
{
    // Mbed TLS returns null for a hash that its build leaves out; that is an error of the library
    // setup and not a mismatch.
    const mbedtls_md_info_t *hash_md = mbedtls_md_info_from_type(hash.md);
    const mbedtls_md_info_t *mgf_md = mbedtls_md_info_from_type(mgf.md);
    if (!hash_md || !mgf_md) {
        *md_error = MBEDTLS_ERR_MD_FEATURE_UNAVAILABLE;
        return Check::Failed;
    }
    // One bit less than the modulus, so that the encoded number stays below it. A 2048-bit modulus
    // gives 2047 bits and 256 bytes, equal to k; a 2049-bit one gives 2048 bits and again 256
    // bytes, while k is 257.
    const size_t em_bits = mod_bits - 1;
    const size_t em_length = (em_bits + 7) / 8;
    // When emBits is a multiple of 8 the representative has one byte more
    // than EM, which must be zero (I2OSP to emLen bytes).
    if (em_length > k || (k > em_length && m[0] != 0x00))
        return Check::Mismatch;
    const unsigned char *em = m + (k - em_length);
    const size_t h_length = hash.length;
    // The first half guards the subtraction in the second. The caller's 64-bit salt length is
    // compared and never added to, so a huge value cannot wrap. With 256 bytes and SHA-256 the
    // longest salt is 222 bytes.
    if (em_length < h_length + 2 || salt_length > em_length - h_length - 2)
        return Check::Mismatch;
    if (em[em_length - 1] != 0xBC)
        return Check::Mismatch;
    // EM is laid out as masked DB, then H, then the BC trailer. For 256 bytes and SHA-256, DB has
    // 223 bytes and H starts at offset 223.
    const size_t db_length = em_length - h_length - 1;
    const unsigned char *h = em + db_length;
    // A 2048-bit modulus leaves one unused bit, so the mask is 0x7F; when emBits is a multiple of
    // 8 the mask is 0xFF and nothing is excluded.
    const unsigned top_bits = static_cast<unsigned>(8 * em_length - em_bits);  // 0..7
    const unsigned char top_mask = static_cast<unsigned char>(0xFF >> top_bits);
    if ((em[0] & ~top_mask) != 0)
        return Check::Mismatch;
    // Unmasked in a copy, because h and the input it points into are still needed for the final
    // comparison.
    std::vector<unsigned char> db(em, em + db_length);
    if ((*md_error = Mgf1Xor(mgf_md, h, h_length, db.data(), db_length)) != 0)
        return Check::Failed;
    // The XOR with the mask may have set the unused top bits. They carry no data and must be
    // cleared before the padding is tested for zeros.
    db[0] &= top_mask;
    // The 01 separator is expected at the place the salt length dictates, not searched for. With a
    // DB of 223 bytes and 32 bytes of salt there must be 190 zeros, then 01, then the salt; a
    // signature with another salt length is a mismatch.
    const size_t ps_length = db_length - static_cast<size_t>(salt_length) - 1;
    for (size_t i = 0; i < ps_length; ++i)
        if (db[i] != 0x00)
            return Check::Mismatch;
    if (db[ps_length] != 0x01)
        return Check::Mismatch;
    // M' = (0x)00 00 00 00 00 00 00 00 || mHash || salt
    std::vector<unsigned char> m_prime(8, 0x00);
    // Reads h_length bytes without a length to check against, so the caller must have made sure
    // that m_hash is that long.
    m_prime.insert(m_prime.end(), m_hash, m_hash + h_length);
    m_prime.insert(m_prime.end(), db.begin() + static_cast<ptrdiff_t>(ps_length + 1), db.end());
    unsigned char h_prime[MBEDTLS_MD_MAX_SIZE];
    // M' is hashed with the message hash, while the mask above used the MGF1 hash; the two may
    // differ.
    if ((*md_error = mbedtls_md(hash_md, m_prime.data(), m_prime.size(), h_prime)) != 0)
        return Check::Failed;
    return memcmp(h, h_prime, h_length) == 0 ? Check::Match : Check::Mismatch;
}

// Counts up to the highest set bit: 0xC5 gives 8, 0x01 gives 1 and 0 gives 0.
size_t BitLength(unsigned char byte)
{
    size_t bits = 0;
    for (; byte; byte >>= 1)
        ++bits;
    return bits;
}

// Settles the mechanism and hashes first, then loads the key, then checks lengths, and only then
// runs the public operation and inspects the encoding. It relies on DadAraVerifySignature for a
// non-null key, data and signature.
int VerifyRSASignature(DadAraHandle *h, const HsmObject *key, uint64_t mechanism,
                       const DadAraMechanismParameter *parameter, const unsigned char *data, uint64_t data_length,
                       const unsigned char *signature, uint64_t signature_length)
{
    const RsaMechanism *m = nullptr;
    for (const RsaMechanism &candidate : kRsaMechanisms)
        if (candidate.mechanism == mechanism)
            m = &candidate;
    if (!m) {
        SetErrorArgs(h, kRsa, DADARA_ERR_MECHANISM, "Mechanism %llu is not supported",
                     static_cast<unsigned long long>(mechanism));
        return 0;
    }
    const Hash *hash = m->hash;
    const Hash *mgf = nullptr;
    uint64_t salt_length = 0;
    if (m->pss) {
        // The type string is checked before the Pss member is read, as it says which kind of
        // parameter the caller filled in.
        if (!parameter || !parameter->ParameterType || strcmp(parameter->ParameterType, "PKCSPSS") != 0)
            return Fail(h, kRsa, DADARA_ERR_MISSING_ARGUMENT, "PSS mechanism requires parameter");
        bool known = false;
        hash = PssHash(parameter->Pss.HashAlg, &known);
        if (!known) {
            SetErrorArgs(h, kRsa, DADARA_ERR_MECHANISM, "PSS hash alg %llu is not supported",
                         static_cast<unsigned long long>(parameter->Pss.HashAlg));
            return 0;
        }
        mgf = MgfHash(parameter->Pss.MGF);
        if (!mgf) {
            SetErrorArgs(h, kRsa, DADARA_ERR_MECHANISM, "Mgf %llu is not supported",
                         static_cast<unsigned long long>(parameter->Pss.MGF));
            return 0;
        }
        if (!hash)  // HashAlg "none": the MGF1 hash hashes M' as well
            hash = mgf;
        // Taken over unchecked; PssVerify compares it with the room in the encoding.
        salt_length = parameter->Pss.SaltLen;
    }

    const HsmPublicKeyPart &pub = key->PublicKey;
    RsaContext rsa;
    // Only the modulus and the exponent are given, the private parts stay null. A missing field is
    // passed with length 0, so a stale length in the key record cannot cause a read through a null
    // pointer.
    int rc = mbedtls_rsa_import_raw(&rsa.value, pub.Modulus, pub.Modulus ? pub.ModulusLength : 0, nullptr, 0, nullptr,
                                    0, nullptr, 0, pub.Exponent, pub.Exponent ? pub.ExponentLength : 0);
    if (rc != 0) {
        SetErrorArgs(h, kRsa, DADARA_ERR_FAILED, "Invalid public key; mbedtls_rsa_import_raw returned %d", rc);
        return 0;
    }
    // Completing comes first, because the check and the length query below work on a context that
    // has been filled in.
    rc = mbedtls_rsa_complete(&rsa.value);
    if (rc == 0)
        rc = mbedtls_rsa_check_pubkey(&rsa.value);
    if (rc != 0) {
        SetErrorArgs(h, kRsa, DADARA_ERR_FAILED,
                     "Invalid public key; mbedtls_rsa_complete/mbedtls_rsa_check_pubkey returned %d", rc);
        return 0;
    }

    // Inputs that do not fit the key do not match; this also keeps the
    // public operation from reading past the signature.
    const size_t k = mbedtls_rsa_get_len(&rsa.value);
    if (signature_length != k)
        return Mismatch(h, kRsa);
    // For a mechanism with a hash the data must be exactly one hash, which DigestInfo and
    // PssVerify then read without a length. Otherwise the data is the block to compare and must
    // leave room for the 11 padding bytes, so at most 245 bytes for a 256-byte key.
    if (hash ? data_length != hash->length : data_length > k - 11)
        return Mismatch(h, kRsa);

    std::vector<unsigned char> em(k);
    if (mbedtls_rsa_public(&rsa.value, signature, em.data()) != 0)  // a representative not below the modulus
        return Mismatch(h, kRsa);

    // The two PKCS#1 v1.5 forms differ only in who builds the DigestInfo: the caller for the
    // mechanism without a hash, this code for the others.
    if (!m->pss) {
        if (!hash)
            return Pkcs1v15Matches(em, data, data_length) ? 1 : Mismatch(h, kRsa);
        const std::vector<unsigned char> t = DigestInfo(*hash, data);
        return Pkcs1v15Matches(em, t.data(), t.size()) ? 1 : Mismatch(h, kRsa);
    }

    // The bit length of the modulus from its first significant byte; the
    // import has checked that there is one.
    const unsigned char *modulus = pub.Modulus + (pub.ModulusLength - k);
    // A first byte of 0xC5 with k = 256 gives 2040 + 8 = 2048 bits, and 0x01 gives 2041. PssVerify
    // needs the exact count, as it decides the length of EM and the unused top bits.
    const size_t mod_bits = 8 * (k - 1) + BitLength(modulus[0]);
    int md_error = 0;
    switch (PssVerify(em.data(), k, mod_bits, data, *hash, *mgf, salt_length, &md_error)) {
    case Check::Match:
        return 1;
    case Check::Mismatch:
        return Mismatch(h, kRsa);
    case Check::Failed:
        break;
    }
    // Reached only through Check::Failed, the other two results having returned above.
    SetErrorArgs(h, kRsa, DADARA_ERR_FAILED, "Message digest failed; mbedtls_md returned %d", md_error);
    return 0;
}

// --- ECDSA --------------------------------------------------------------------------

struct Curve {
    const char *name;
    mbedtls_ecp_group_id id;
};

const Curve kCurves[] = {
    {"P256", MBEDTLS_ECP_DP_SECP256R1},
    {"P384", MBEDTLS_ECP_DP_SECP384R1},
    {"P521", MBEDTLS_ECP_DP_SECP521R1},
};

// Mechanism and parameter have no influence here: the data goes to the curve operation as a
// finished hash, whichever mechanism was asked for.
int VerifyECSignature(DadAraHandle *h, const HsmObject *key, uint64_t /*mechanism*/,
                      const DadAraMechanismParameter * /*parameter*/, const unsigned char *data,
                      uint64_t data_length, const unsigned char *signature, uint64_t signature_length)
{
    const HsmPublicKeyPart &pub = key->PublicKey;
    if (!pub.Curve)
        return Fail(h, kEc, DADARA_ERR_KEY_TYPE, "Missing curve on key object");
    const Curve *curve = nullptr;
    // Letter case is ignored, so "p256" selects the same curve as "P256".
    for (const Curve &c : kCurves)
        if (strcasecmp(c.name, pub.Curve) == 0)
            curve = &c;
    if (!curve) {
        SetErrorArgs(h, kEc, DADARA_ERR_KEY_TYPE, "Unsupported curve %s", pub.Curve);
        return 0;
    }
    EcGroup group;
    int rc = mbedtls_ecp_group_load(&group.value, curve->id);
    if (rc != 0) {
        SetErrorArgs(h, kEc, DADARA_ERR_FAILED, "Failed to load EC Group; mbedtls_ecp_group_load returned error %d",
                     rc);
        return 0;
    }
    EcPoint q;
    // The point is first decoded and then checked against the curve; the second step is skipped if
    // the first fails, and both share one error message.
    rc = compat::EcpReadUncompressedPoint(&group.value, &q.value, pub.ECPoint, pub.ECPoint ? pub.ECPointLength : 0);
    if (rc == 0)
        rc = mbedtls_ecp_check_pubkey(&group.value, &q.value);
    if (rc != 0) {
        SetErrorArgs(h, kEc, DADARA_ERR_FAILED,
                     "Failed to load EC Key; mbedtls_ecp_point_read_binary/mbedtls_ecp_check_pubkey returned error %d",
                     rc);
        return 0;
    }
    // r and s take one half each; an odd length cannot be split so.
    if (signature_length % 2 != 0)
        return Mismatch(h, kEc);
    // A 64-byte signature gives 32 bytes each for r and s, read as big-endian numbers.
    const size_t half = signature_length / 2;
    Mpi r, s;
    rc = mbedtls_mpi_read_binary(&r.value, signature, half);
    if (rc == 0)
        rc = mbedtls_mpi_read_binary(&s.value, signature + half, half);
    if (rc != 0) {
        SetErrorArgs(h, kEc, DADARA_ERR_FAILED, "mbedtls_mpi_read_binary returned error %d", rc);
        return 0;
    }
    rc = mbedtls_ecdsa_verify(&group.value, data, data_length, &q.value, &r.value, &s.value);
    // Only this code means that the signature is wrong; any other nonzero result is reported as a
    // failure with its number.
    if (rc == MBEDTLS_ERR_ECP_VERIFY_FAILED)
        return Mismatch(h, kEc);
    if (rc != 0) {
        SetErrorArgs(h, kEc, DADARA_ERR_FAILED, "mbedtls_ecdsa_verify returned error %d", rc);
        return 0;
    }
    return 1;
}

// --- Ed25519 ------------------------------------------------------------------------

bool SodiumReady()
{
    // The static runs the start-up once, even with several threads, and keeps the result, so a
    // failure is not retried. sodium_init gives 1 when the library was already started, which
    // counts as ready too.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// The data is the message itself and not a hash of it, since Ed25519 does its own hashing; it can
// have any nonzero length.
int VerifyEDSignature(DadAraHandle *h, const HsmObject *key, const unsigned char *data, uint64_t data_length,
                      const unsigned char *signature, uint64_t signature_length)
{
    const HsmPublicKeyPart &pub = key->PublicKey;
    if (!pub.Curve)
        return Fail(h, kEd, DADARA_ERR_KEY_TYPE, "Missing curve on key object");
    if (strcmp(pub.Curve, "448") == 0)
        return Fail(h, kEd, DADARA_ERR_NOT_IMPLEMENTED, "Ed448 support is not implemented");
    if (strcmp(pub.Curve, "25519") != 0)
        return Fail(h, kEd, DADARA_ERR_KEY_TYPE, "ED key type unsupported");
    // libsodium takes no length for the key or the signature and reads 32 and 64 bytes, so both
    // sizes must be settled before the call.
    if (!pub.ECPoint || pub.ECPointLength != crypto_sign_PUBLICKEYBYTES || signature_length != crypto_sign_BYTES)
        return Mismatch(h, kEd);
    if (!SodiumReady())
        return Fail(h, kEd, DADARA_ERR_FAILED, "The Ed25519 verifier could not be started");
    if (crypto_sign_verify_detached(signature, data, data_length, pub.ECPoint) != 0)
        return Mismatch(h, kEd);
    return 1;
}

// --- Post-quantum -------------------------------------------------------------------

const char *const kPqAlgorithms[] = {
    "ML-DSA-44",
    "ML-DSA-65",
    "ML-DSA-87",
    "SPHINCS+-SHA2-128s-simple",
    "SPHINCS+-SHAKE-128s-simple",
    "SPHINCS+-SHA2-128f-simple",
    "SPHINCS+-SHAKE-128f-simple",
    "SPHINCS+-SHA2-192s-simple",
    "SPHINCS+-SHAKE-192s-simple",
    "SPHINCS+-SHA2-192f-simple",
    "SPHINCS+-SHAKE-192f-simple",
    "SPHINCS+-SHA2-256s-simple",
    "SPHINCS+-SHAKE-256s-simple",
    "SPHINCS+-SHA2-256f-simple",
    "SPHINCS+-SHAKE-256f-simple",
    "Falcon-512",
    "Falcon-1024",
};

int VerifyPQSignature(DadAraHandle *h, const HsmObject *key, const unsigned char *data, uint64_t data_length,
                      const unsigned char *signature, uint64_t signature_length)
{
    const HsmPublicKeyPart &pub = key->PublicKey;
    // Parameter sets are numbered through all three families: 1 to 3 are ML-DSA, 4 to 15 SPHINCS+
    // and 16 to 17 Falcon. The range follows from the key type, so a Falcon key with set 2 is
    // refused instead of being verified as ML-DSA.
    int64_t first = 1, last = 3;
    if (pub.KeyType == HSM_KEY_SPHINCS) {
        first = 4;
        last = 15;
    } else if (pub.KeyType == HSM_KEY_FALCON) {
        first = 16;
        last = 17;
    }
    if (pub.ParameterSet < first || pub.ParameterSet > last) {
        SetErrorArgs(h, kPq, DADARA_ERR_INVALID_ARGUMENT, "Unknown Parameter Set %lu",
                     static_cast<unsigned long>(pub.ParameterSet));
        return 0;
    }
    // The number is one above the table index: set 4 is entry 3, SPHINCS+-SHA2-128s-simple, and
    // set 16 is entry 15, Falcon-512. Reordering the table would change which algorithm a stored
    // key uses.
    const pq::PqSigAlgorithm *alg = pq::PqSigNew(kPqAlgorithms[pub.ParameterSet - 1]);
    if (!alg)
        return Fail(h, kPq, DADARA_ERR_HASH, "OQS_SIG_new failed");
    const int ok = pq::PqSigVerify(alg, data, data_length, signature, signature_length, pub.Value,
                                   pub.Value ? pub.ValueLength : 0);
    // Released before the result is looked at, so both outcomes free it.
    pq::PqSigFree(alg);
    // Any result but 1 is reported with DADARA_ERR_HASH, not with the mismatch code that the RSA,
    // EC and Ed25519 paths use.
    return ok == 1 ? 1 : Fail(h, kPq, DADARA_ERR_HASH, "OQS_SIG_verify failed");
}

// --- ECDSA signature files ----------------------------------------------------------

// A definite DER length, short or long form with one or two bytes, that
// fits before end.
bool ReadLength(const unsigned char *&p, const unsigned char *end, size_t &length)
{
    if (p >= end)
        return false;
    const unsigned char first = *p++;
    if (first < 0x80) {
        length = first;
    } else {
        // The low seven bits count the length bytes that follow. 82 01 00 therefore means 256,
        // while 80, the indefinite form, and 83 or more are refused.
        const size_t count = first & 0x7F;
        if (count == 0 || count > 2 || static_cast<size_t>(end - p) < count)
            return false;
        length = 0;
        for (size_t i = 0; i < count; ++i)
            length = (length << 8) | *p++;
    }
    // Compares with the bytes left and does not move the pointer first, so a length that is too
    // large never forms a pointer past the end. After true, the caller may read length bytes at p.
    return length <= static_cast<size_t>(end - p);
}

// An INTEGER that is positive (sign bit clear, not zero); its value without
// leading zero bytes.
bool ReadPositiveInteger(const unsigned char *&p, const unsigned char *end, const unsigned char *&value,
                         size_t &length)
{
    if (p >= end || *p++ != 0x02)
        return false;
    size_t n = 0;
    // The order matters: p[0] may be read only once the length is known to fit and not to be zero.
    if (!ReadLength(p, end, n) || n == 0 || (p[0] & 0x80) != 0)
        return false;
    value = p;
    length = n;
    // Moves past the whole INTEGER before zeros are stripped, so that the next element is read
    // from the right place.
    p += n;
    // DER puts a 00 in front when the top bit would otherwise be set: 02 02 00 9A gives the single
    // byte 9A. The number zero, 02 01 00, is stripped to nothing and refused below.
    while (length > 0 && value[0] == 0x00) {
        ++value;
        --length;
    }
    return length > 0;
}

}  // namespace

// Gives the PSS check on its own, without a key or a public operation. The result is 1 for a
// match, 0 for a mismatch and negative if the check could not be made. m_hash must hold as many
// bytes as the chosen hash has.
int PssEncodingMatches(const unsigned char *em, size_t k, size_t mod_bits, const unsigned char *m_hash,
                       uint64_t hash_alg, uint64_t mgf, uint64_t salt_length)
{
    bool known = false;
    const Hash *hash = PssHash(hash_alg, &known);
    const Hash *mgf_hash = MgfHash(mgf);
    // The modulus must need exactly k bytes: for k = 256 that is 2041 to 2048 bits. Zero is
    // refused because PssVerify subtracts one from it.
    if (!known || !mgf_hash || mod_bits == 0 || mod_bits > 8 * k || mod_bits + 7 < 8 * k)
        return -1;
    int md_error = 0;
    // A HashAlg of "none" falls back to the MGF1 hash, as in VerifyRSASignature.
    switch (PssVerify(em, k, mod_bits, m_hash, hash ? *hash : *mgf_hash, *mgf_hash, salt_length, &md_error)) {
    case Check::Match:
        return 1;
    case Check::Mismatch:
        return 0;
    case Check::Failed:
        break;
    }
    // Keeps the result negative whatever the digest layer returned, so an error cannot be read as
    // a match or a mismatch.
    return md_error < 0 ? md_error : -1;
}

int DadAraVerifySignature(DadAraHandle *h, const HsmObject *key, uint64_t mechanism,
                          const DadAraMechanismParameter *parameter, const unsigned char *data, uint64_t data_length,
                          const unsigned char *signature, uint64_t signature_length)
{
    // Without a valid handle there is nowhere to record an error, so the caller sees only the 0.
    if (!DadAraHandleValid(h))
        return 0;
    ClearErrors(h);
    if (!key)
        return Fail(h, kVerify, DADARA_ERR_MISSING_ARGUMENT, "key == NULL");
    if (key->ObjectType != HSM_CLASS_PUBLIC_KEY)
        return Fail(h, kVerify, DADARA_ERR_WRONG_CLASS, "key != CryptokiPublicKey");
    // Tested before Token, so a key that is still pending gets this message even if it has no
    // token either.
    if (key->Pending)
        return Fail(h, kVerify, DADARA_ERR_NOT_USABLE_YET,
                    "The specified key has not been created yet and can not be used");
    if (!key->Token)
        return Fail(h, kVerify, DADARA_ERR_NOT_USABLE_YET,
                    "The specified key has not been uploaded yet and can not be used");
    // The verifiers below read data and signature without testing for null, so these checks must
    // stay ahead of the dispatch.
    if (!data)
        return Fail(h, kVerify, DADARA_ERR_MISSING_ARGUMENT, "hash == NULL");
    if (data_length == 0)
        return Fail(h, kVerify, DADARA_ERR_ZERO_LENGTH, "hash_len == 0");
    if (!signature)
        return Fail(h, kVerify, DADARA_ERR_MISSING_ARGUMENT, "sig == NULL");
    if (signature_length == 0)
        return Fail(h, kVerify, DADARA_ERR_ZERO_LENGTH, "sig_len == 0");

    // The key record picks the verifier, not the mechanism; a mechanism that does not suit the key
    // is refused only on the RSA path.
    switch (key->PublicKey.KeyType) {
    case HSM_KEY_RSA:
        return VerifyRSASignature(h, key, mechanism, parameter, data, data_length, signature, signature_length);
    case HSM_KEY_EC:
        return VerifyECSignature(h, key, mechanism, parameter, data, data_length, signature, signature_length);
    case HSM_KEY_EDDSA:
        return VerifyEDSignature(h, key, data, data_length, signature, signature_length);
    case HSM_KEY_MLDSA:
    case HSM_KEY_SPHINCS:
    case HSM_KEY_FALCON:
        return VerifyPQSignature(h, key, data, data_length, signature, signature_length);
    default:
        SetErrorArgs(h, kVerify, DADARA_ERR_KEY_TYPE, "Unsupported key type: %d",
                     static_cast<int>(key->PublicKey.KeyType));
        return 0;
    }
}

int DadAraCreateMessageDigest(DadAraHandle *h, uint64_t mechanism, const unsigned char *hash, uint64_t hash_length,
                              unsigned char **digest, uint64_t *digest_length)
{
    // Cleared before any check, even that of the handle, so that after a failure the caller holds
    // null and 0 and no stale pointer.
    if (digest)
        *digest = nullptr;
    if (digest_length)
        *digest_length = 0;
    if (!DadAraHandleValid(h))
        return 0;
    ClearErrors(h);
    if (!digest)
        return Fail(h, kDigest, DADARA_ERR_MISSING_ARGUMENT, "digest == NULL");
    if (!digest_length)
        return Fail(h, kDigest, DADARA_ERR_MISSING_ARGUMENT, "digest_len == NULL");
    if (!hash)
        return Fail(h, kDigest, DADARA_ERR_MISSING_ARGUMENT, "hash == NULL");
    if (hash_length == 0)
        return Fail(h, kDigest, DADARA_ERR_ZERO_LENGTH, "hash_len == 0");

    // Digest mechanisms wrap the hash; any other mechanism copies it.
    std::vector<unsigned char> der;
    const unsigned char *source = hash;
    size_t length = hash_length;
    if (const Hash *info = HashByMechanism(mechanism)) {
        if (hash_length != info->length)  // error 1, as the callers of this call know it
            return Fail(h, kDigest, DADARA_ERR_NO_MEMORY, info->length_error);
        // A 20-byte SHA-1 hash becomes 35 bytes. The result has the form that VerifyRSASignature
        // expects as data for DADARA_CKM_RSA_PKCS, where it adds no DigestInfo of its own.
        der = DigestInfo(*info, hash);
        source = der.data();
        length = der.size();
    }
    // The buffer passes to the caller and must come from malloc, because DadAraFreeMessageDigest
    // releases it with free. The length is never 0 here, so null can only mean that memory ran
    // out.
    auto *buffer = static_cast<unsigned char *>(malloc(length));
    if (!buffer)
        return Fail(h, kDigest, DADARA_ERR_NO_MEMORY, "Could not allocate digest buffer");
    memcpy(buffer, source, length);
    *digest = buffer;
    *digest_length = length;
    return 1;
}

int DadAraFreeMessageDigest(DadAraHandle *h, unsigned char *digest)
{
    // No error is recorded in either case. With an invalid handle the buffer is not released and
    // still belongs to the caller.
    if (!DadAraHandleValid(h) || !digest)
        return 0;
    free(digest);
    return 1;
}

// Turns the bytes of a signature file into the r || s form that VerifyECSignature splits in half.
// Input that is not a well-formed DER signature is passed on as it is, under the form Raw.
EcSignatureForm EcSignatureFromFile(const HsmObject *key, const unsigned char *bytes, size_t length,
                                    std::vector<unsigned char> &signature)
{
    // Set first, so that each return of Raw below already leaves the unchanged bytes in signature.
    signature.assign(bytes, bytes + length);
    const uint64_t point = key ? key->PublicKey.ECPointLength : 0;
    // An uncompressed point is one lead byte and two coordinates of equal length, hence odd and at
    // least 3. The test for length 0 also protects the first read of bytes below.
    if (!key || !key->PublicKey.ECPoint || point < 3 || point % 2 == 0 || length == 0)
        return EcSignatureForm::Raw;
    // A 65-byte P-256 point gives 32 and a 133-byte P-521 point gives 66.
    const size_t half = static_cast<size_t>((point - 1) / 2);

    const unsigned char *p = bytes;
    const unsigned char *end = bytes + length;
    size_t content = 0;
    // The SEQUENCE must fill the input exactly. A raw signature may happen to start with 0x30, and
    // the strict length and INTEGER checks make it unlikely that one is taken for DER.
    if (*p++ != 0x30 || !ReadLength(p, end, content) || p + content != end)
        return EcSignatureForm::Raw;
    const unsigned char *r = nullptr, *s = nullptr;
    size_t r_length = 0, s_length = 0;
    if (!ReadPositiveInteger(p, end, r, r_length) || !ReadPositiveInteger(p, end, s, s_length) || p != end)
        return EcSignatureForm::Raw;

    // From here on the input was DER. If r or s is too long for the curve, signature is left with
    // 2 * half zero bytes and the form tells the caller why.
    signature.assign(2 * half, 0x00);
    if (r_length > half || s_length > half)
        return EcSignatureForm::DerUnfit;
    // Each number is moved to the right end of its half, and the zeros already there pad it on the
    // left. With half = 32, an r of 31 bytes starts at offset 1 and an s of 32 bytes at offset 32.
    memcpy(signature.data() + half - r_length, r, r_length);
    memcpy(signature.data() + 2 * half - s_length, s, s_length);
    return EcSignatureForm::Der;
}
