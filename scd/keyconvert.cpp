// Conversions between the forms of a key: the public-key S-expression and
// the keygrip of a server public-key object, and GnuPG's private keys as the
// DER forms that the server's key upload takes.
#include "keyconvert.h"

#include "csexp_internal.h"
#include "curves.h"

#include "dadara/hsmapi.h"
#include "mbedtls_compat.h"
#include "owners.h"
#include "secure.h"

#include <mbedtls/asn1write.h>
#include <sodium.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

using namespace csexp;

namespace {

using SecretBytes = std::vector<unsigned char, ZeroingAllocator<unsigned char>>;

// The atom that a list (name atom) holds, or null when there is none or the
// element is a list.
const CSExp *AtomOf(const CSExp *node, const char *name)
{
    // Lists are turned away so that callers can use value and valueLength as the bytes of a
    // number, point or name. ComputeKeygrip passes on the result of a failed lookup unchecked, so
    // node may be null.
    const CSExp *value = CSExpGet(node, name);
    return value && !IsList(value) ? value : nullptr;
}

using PkContext = Owned<mbedtls_pk_context, mbedtls_pk_init, mbedtls_pk_free>;

// A new buffer holding the bytes and a spare terminator byte.
unsigned char *Keep(const unsigned char *bytes, size_t length)
{
    // The spare byte is not counted in the length that callers report, and it keeps the request
    // above zero for empty input.
    auto *copy = static_cast<unsigned char *>(malloc(length + 1));
    if (!copy)
        return nullptr;
    memcpy(copy, bytes, length);
    copy[length] = 0;
    return copy;
}

void FreeSecret(unsigned char *bytes, size_t length)
{
    SecureWipe(bytes, length);
    free(bytes);
}

// Hands the results over; on a failed allocation nothing is handed over.
int KeepResults(const unsigned char *priv, size_t privLength, const unsigned char *pub, size_t pubLength,
                unsigned char **privateDer, size_t *privateLength, unsigned char **publicDer, size_t *publicLength)
{
    // Both copies are made before any output is touched, so a caller sees either all results or
    // none. Each output pointer may be null, and a length is written only together with its
    // buffer. The caller frees the buffers and has to wipe the private one.
    unsigned char *privCopy = nullptr;
    unsigned char *pubCopy = nullptr;
    if (privateDer && !(privCopy = Keep(priv, privLength)))
        return CSEXP_ERR_MEMORY;
    if (publicDer && !(pubCopy = Keep(pub, pubLength))) {
        FreeSecret(privCopy, privLength);
        return CSEXP_ERR_MEMORY;
    }
    if (privateDer) {
        *privateDer = privCopy;
        if (privateLength)
            *privateLength = privLength;
    }
    if (publicDer) {
        *publicDer = pubCopy;
        if (publicLength)
            *publicLength = pubLength;
    }
    return 0;
}

// Content bytes only; the OID writer puts the tag and the length in front.
constexpr unsigned char kEd25519Oid[] = {0x2B, 0x65, 0x70};  // 1.3.101.112

// Checks that the seed d and the point q belong together, then writes two DER forms by hand: a
// private key of 48 bytes with the seed inside, and a public key of 44 bytes with the point as a
// bit string. The point may come with or without its 0x40 prefix.
int ExportEd25519(const CSExp *first, unsigned char **privateDer, size_t *privateLength, unsigned char **publicDer,
                  size_t *publicLength)
{
    const CSExp *d = AtomOf(first, "d");
    const CSExp *q = AtomOf(first, "q");
    if (!d || !q)
        return CSEXP_ERR_BAD_KEY;
    const unsigned char *point = q->value;
    size_t pointLength = q->valueLength;
    // Only a point of 33 bytes can carry the prefix. A bare point of 32 bytes may itself begin
    // with 0x40, so the length has to be tested as well.
    if (pointLength == crypto_sign_PUBLICKEYBYTES + 1 && point[0] == 0x40) {
        ++point;
        --pointLength;
    }
    // Ed448's 57-byte points have no place under this curve.
    if (pointLength != crypto_sign_PUBLICKEYBYTES || d->valueLength != crypto_sign_SEEDBYTES)
        return CSEXP_ERR_BAD_KEY;
    // A library that is initialised already answers 1, so only a negative result is a failure.
    if (sodium_init() < 0)
        return CSEXP_ERR_CONVERSION;
    unsigned char derived[crypto_sign_PUBLICKEYBYTES];
    unsigned char expanded[crypto_sign_SECRETKEYBYTES];
    int rc = crypto_sign_seed_keypair(derived, expanded, d->value);
    // The expanded key contains the seed, so it is wiped before the outcome is even looked at.
    SecureWipe(expanded, sizeof expanded);
    if (rc != 0)
        return CSEXP_ERR_CONVERSION;
    // The point is public, so an ordinary comparison will do. A mismatch means that the two halves
    // come from different keys.
    if (memcmp(derived, point, sizeof derived) != 0)
        return CSEXP_ERR_BAD_KEY;

    // Written backwards, each area from its end.
    unsigned char privArea[128];
    unsigned char pubArea[128];
    unsigned char *p = privArea + sizeof privArea;
    size_t length = 0, inner = 0, algorithm = 0;
    int ok = 1;
    // Adds what one writer wrote to a running length. A failure is only noted, and the single
    // check of ok before the results are kept covers all the writes.
    auto add = [&ok](int written, size_t &into) {
        if (written < 0)
            ok = 0;
        else
            into += static_cast<size_t>(written);
    };
    // The seed is wrapped twice: 32 bytes become an octet string of 34, and that becomes the
    // content of another one of 36. The inner count has to be complete before the outer length can
    // be written.
    add(mbedtls_asn1_write_raw_buffer(&p, privArea, d->value, d->valueLength), inner);
    add(mbedtls_asn1_write_len(&p, privArea, inner), inner);
    add(mbedtls_asn1_write_tag(&p, privArea, MBEDTLS_ASN1_OCTET_STRING), inner);
    length += inner;
    add(mbedtls_asn1_write_len(&p, privArea, inner), length);
    add(mbedtls_asn1_write_tag(&p, privArea, MBEDTLS_ASN1_OCTET_STRING), length);
    add(mbedtls_asn1_write_oid(&p, privArea, reinterpret_cast<const char *>(kEd25519Oid), sizeof kEd25519Oid),
        algorithm);
    add(mbedtls_asn1_write_len(&p, privArea, algorithm), algorithm);
    add(mbedtls_asn1_write_tag(&p, privArea, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE), algorithm);
    length += algorithm;
    // The version stands first in the finished key and is therefore written after everything that
    // follows it. The sum is 36 + 7 + 3 = 46, and the sequence header makes it 48.
    add(mbedtls_asn1_write_int(&p, privArea, 0), length);
    add(mbedtls_asn1_write_len(&p, privArea, length), length);
    add(mbedtls_asn1_write_tag(&p, privArea, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE), length);
    // This points into privArea, which must stay intact until KeepResults has copied from it. The
    // length is saved because the public form reuses the counter.
    const unsigned char *priv = p;
    size_t privLength = length;

    p = pubArea + sizeof pubArea;
    length = 0;
    algorithm = 0;
    // The length is given in bits: 256 for 32 bytes. With its header and the count of unused bits
    // the string takes 35 bytes, so the whole is 2 + 7 + 35 = 44.
    add(mbedtls_asn1_write_bitstring(&p, pubArea, point, pointLength * 8), length);
    add(mbedtls_asn1_write_oid(&p, pubArea, reinterpret_cast<const char *>(kEd25519Oid), sizeof kEd25519Oid),
        algorithm);
    add(mbedtls_asn1_write_len(&p, pubArea, algorithm), algorithm);
    add(mbedtls_asn1_write_tag(&p, pubArea, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE), algorithm);
    length += algorithm;
    add(mbedtls_asn1_write_len(&p, pubArea, length), length);
    add(mbedtls_asn1_write_tag(&p, pubArea, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE), length);

    int result = ok ? KeepResults(priv, privLength, p, length, privateDer, privateLength, publicDer, publicLength)
                    : CSEXP_ERR_CONVERSION;
    // Reached after success and failure alike, once the copy is made. The public area holds
    // nothing secret.
    SecureWipe(privArea, sizeof privArea);
    return result;
}

// One DER writer of Mbed TLS into a growing buffer; the result is moved to
// the buffer's start. False when writing failed.
template <class Writer>
bool WriteDer(Writer write, SecretBytes &out)
{
    constexpr size_t kLimit = 1u << 20;
    try {
        // Doubles from 4096 bytes up to 1 MiB, and only when the writer says that the buffer was
        // too small; any other error ends the attempt.
        for (size_t size = 4096; size <= kLimit; size *= 2) {
            out.assign(size, 0);
            int n = write(out.data(), out.size());
            if (n == MBEDTLS_ERR_ASN1_BUF_TOO_SMALL)
                continue;
            if (n <= 0)
                return false;
            size_t length = static_cast<size_t>(n);
            // Mbed TLS writes at the end of the buffer. With 1200 bytes in 4096 the result starts
            // at 2896 and is moved to 0; memmove is used because the two ranges can overlap.
            memmove(out.data(), out.data() + out.size() - length, length);
            // Shrinking the vector does not clear what lies beyond its new size, and the old copy
            // of the key is still there.
            SecureWipe(out.data() + length, out.size() - length);
            out.resize(length);
            return true;
        }
    } catch (const std::bad_alloc &) {
    }
    return false;
}

// The common end of the RSA and EC paths: takes a context with both halves filled in and hands
// over the DER of each.
int ExportPk(mbedtls_pk_context *pk, unsigned char **privateDer, size_t *privateLength, unsigned char **publicDer,
             size_t *publicLength)
{
    // The same context stands for the public and the private side. For EC this is the step that
    // ties q to d, since ExportEc checks each only by itself.
    if (compat::PkCheckPair(pk, pk) != 0)
        return CSEXP_ERR_BAD_KEY;
    SecretBytes priv, pub;
    if (!WriteDer([pk](unsigned char *b, size_t n) { return mbedtls_pk_write_key_der(pk, b, n); }, priv) ||
        !WriteDer([pk](unsigned char *b, size_t n) { return mbedtls_pk_write_pubkey_der(pk, b, n); }, pub))
        return CSEXP_ERR_CONVERSION;
    return KeepResults(priv.data(), priv.size(), pub.data(), pub.size(), privateDer, privateLength, publicDer,
                       publicLength);
}

// Numbers of RSA keys above 16384 bits are refused before any arithmetic.
constexpr size_t kMaxRsaBytes = 2048;

// Collects the numbers of the key in whatever order the list has them, lets Mbed TLS work out the
// missing ones and checks the whole before it is written.
int ExportRsa(const CSExp *first, unsigned char **privateDer, size_t *privateLength, unsigned char **publicDer,
              size_t *publicLength)
{
    PkContext pk;
    if (mbedtls_pk_setup(&pk.value, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA)) != 0)
        return CSEXP_ERR_CONVERSION;
    // This points into pk, which keeps ownership and frees it on every return.
    mbedtls_rsa_context *rsa = mbedtls_pk_rsa(pk.value);
    for (const CSExp *c = first; c; c = c->next) {
        // One-letter lists with one atom.
        if (!IsList(c) || c->valueLength != 1 || !c->child || IsList(c->child) || c->child->next)
            continue;
        const unsigned char *v = c->child->value;
        size_t n = c->child->valueLength;
        // The limit applies before the letter is looked at, so an oversized number that would be
        // ignored is refused as well.
        if (n > kMaxRsaBytes)
            return CSEXP_ERR_BAD_KEY;
        int rc = 0;
        // Letters match in either case. Each import sets one number and leaves the others alone,
        // so a repeated letter replaces the earlier value.
        switch (tolower(c->value[0])) {
        case 'n': rc = mbedtls_rsa_import_raw(rsa, v, n, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0); break;
        case 'p': rc = mbedtls_rsa_import_raw(rsa, nullptr, 0, v, n, nullptr, 0, nullptr, 0, nullptr, 0); break;
        case 'q': rc = mbedtls_rsa_import_raw(rsa, nullptr, 0, nullptr, 0, v, n, nullptr, 0, nullptr, 0); break;
        case 'd': rc = mbedtls_rsa_import_raw(rsa, nullptr, 0, nullptr, 0, nullptr, 0, v, n, nullptr, 0); break;
        case 'e': rc = mbedtls_rsa_import_raw(rsa, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, v, n); break;
        default: break;  // u, and anything else, is derived or not needed
        }
        if (rc != 0)
            return CSEXP_ERR_BAD_KEY;
    }
    // Completing the key derives what the list did not give, and fails when there is too little to
    // derive it from. The check then finds numbers that do not fit together.
    if (mbedtls_rsa_complete(rsa) != 0 || mbedtls_rsa_check_privkey(rsa) != 0)
        return CSEXP_ERR_BAD_KEY;
    return ExportPk(&pk.value, privateDer, privateLength, publicDer, publicLength);
}

// Builds a key on one of the three NIST curves from the secret number d and the point q. Ed25519
// never gets here, because the caller sends it to its own function.
int ExportEc(const CSExp *first, const CSExp *curve, unsigned char **privateDer, size_t *privateLength,
             unsigned char **publicDer, size_t *publicLength)
{
    static const struct {
        const char *name;
        mbedtls_ecp_group_id id;
    } kGroups[] = {
        {"NIST P-521", MBEDTLS_ECP_DP_SECP521R1},
        {"NIST P-384", MBEDTLS_ECP_DP_SECP384R1},
        {"NIST P-256", MBEDTLS_ECP_DP_SECP256R1},
    };
    mbedtls_ecp_group_id id = MBEDTLS_ECP_DP_NONE;
    // The lengths are compared first because the second test only looks at as many characters as
    // the atom has: "NIST P" alone would otherwise match all three rows.
    for (const auto &g : kGroups)
        if (curve->valueLength == strlen(g.name) &&
            strncasecmp(reinterpret_cast<const char *>(curve->value), g.name, curve->valueLength) == 0)
            id = g.id;
    if (id == MBEDTLS_ECP_DP_NONE)
        return CSEXP_ERR_ALGORITHM;
    const CSExp *d = AtomOf(first, "d");
    const CSExp *q = AtomOf(first, "q");
    if (!d || !q)
        return CSEXP_ERR_BAD_KEY;
    PkContext pk;
    if (mbedtls_pk_setup(&pk.value, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)) != 0)
        return CSEXP_ERR_CONVERSION;
    mbedtls_ecp_keypair *key = mbedtls_pk_ec(pk.value);
    // The group comes first, as the range of d and the reading and checking of q depend on it.
    if (mbedtls_ecp_group_load(&compat::EcGroup(key), id) != 0)
        return CSEXP_ERR_CONVERSION;
    if (mbedtls_mpi_read_binary(&compat::EcSecret(key), d->value, d->valueLength) != 0 ||
        mbedtls_ecp_check_privkey(&compat::EcGroup(key), &compat::EcSecret(key)) != 0 ||
        compat::EcpReadUncompressedPoint(&compat::EcGroup(key), &compat::EcPublic(key), q->value,
                                         q->valueLength) != 0 ||
        mbedtls_ecp_check_pubkey(&compat::EcGroup(key), &compat::EcPublic(key)) != 0)
        return CSEXP_ERR_BAD_KEY;
    return ExportPk(&pk.value, privateDer, privateLength, publicDer, publicLength);
}

}  // namespace

// Builds (public-key (rsa (n ..) (e ..))) or (public-key (ecc (curve ..) (q ..))), with the
// parameters in place of the curve name on request and a flags list for EdDSA. The caller owns the
// tree and frees it with CSExpFree.
CSExp *CSExpFromHsmObject(const HsmObject *object, int flags)
{
    if (!object || object->ObjectType != HSM_CLASS_PUBLIC_KEY)
        return nullptr;
    const HsmPublicKeyPart &key = object->PublicKey;
    // Only this bit goes on to the number writers; CSEXP_EXPLICIT_CURVE shapes the tree and is
    // dealt with below.
    const int number = flags & CSEXP_STANDARD;
    // The root owns what is created under it, so each early return gives up the partly built tree
    // as a whole.
    Tree root(CSExpCreate(nullptr, "public-key", -1));
    if (!root)
        return nullptr;
    if (key.KeyType == HSM_KEY_RSA) {
        if (!key.Modulus || !key.ModulusLength || !key.Exponent || !key.ExponentLength)
            return nullptr;
        CSExp *rsa = CSExpCreate(root.get(), "rsa", -1);
        if (!rsa || !addBinParam(rsa, number, "n", key.Modulus, key.ModulusLength) ||
            !addBinParam(rsa, number, "e", key.Exponent, key.ExponentLength))
            return nullptr;
        return root.release();
    }
    if (key.KeyType != HSM_KEY_EC && key.KeyType != HSM_KEY_EDDSA)
        return nullptr;
    const CurveEntry *curve = nullptr;
    const unsigned char *point = nullptr;
    size_t pointLength = 0;
    // This also refuses a curve that does not fit the key type and a point of the wrong length, so
    // curve and point can be used below without more checks.
    if (!GetPublicPoint(object, &curve, &point, &pointLength))
        return nullptr;
    bool eddsa = key.KeyType == HSM_KEY_EDDSA;
    CSExp *ecc = CSExpCreate(root.get(), "ecc", -1);
    if (!ecc)
        return nullptr;
    if (flags & CSEXP_EXPLICIT_CURVE) {
        Bytes oid;
        CSExp *oidList = nullptr;
        if (!addHexParam(ecc, 0, "p", curve->p) || !addHexParam(ecc, 0, "a", curve->a) ||
            !addHexParam(ecc, 0, "b", curve->b) || !addHexParam(ecc, 0, "g", curve->g) ||
            !addHexParam(ecc, 0, "n", curve->n) || !CurveOidBytes(curve, oid) ||
            !(oidList = CSExpCreate(ecc, "oid", -1)) ||
            !CSExpCreate(oidList, oid.data(), static_cast<int64_t>(oid.size())))
            return nullptr;
    } else {
        CSExp *name = CSExpCreate(ecc, "curve", -1);
        if (!name || !CSExpCreate(name, curve->name, -1))
            return nullptr;
    }
    if (eddsa) {
        CSExp *list = CSExpCreate(ecc, "flags", -1);
        if (!list || !CSExpCreate(list, "eddsa", -1))
            return nullptr;
    }
    // An EdDSA point goes in with 0x40 in front, 33 bytes in all; ComputeKeygrip takes that byte
    // off again.
    if (!addBinParam(ecc, eddsa ? (number | CSEXP_PREFIX_40) : number, "q", point, pointLength))
        return nullptr;
    return root.release();
}

// For RSA the grip is the SHA-1 of the modulus alone. For the EC kinds it is the SHA-1 of the
// curve's parameters and the point, each as a canonical list, so the explicit form of the key is
// built first. Returns 1 on success and 0 on any failure.
int ComputeKeygrip(const HsmObject *object, unsigned char grip[20])
{
    if (!object || !grip || object->ObjectType != HSM_CLASS_PUBLIC_KEY)
        return 0;
    uint32_t type = object->PublicKey.KeyType;
    if (type == HSM_KEY_RSA) {
        Tree key(CSExpFromHsmObject(object, CSEXP_STANDARD));
        const CSExp *n = key ? AtomOf(CSExpGet(CSExpGet(key.get(), "public-key"), "rsa"), "n") : nullptr;
        return n && compat::Sha1(n->value, n->valueLength, grip) == 0 ? 1 : 0;
    }
    if (type != HSM_KEY_EC && type != HSM_KEY_EDDSA)
        return 0;
    Tree key(CSExpFromHsmObject(object, CSEXP_EXPLICIT_CURVE));
    const CSExp *first = key ? CSExpGet(CSExpGet(key.get(), "public-key"), "ecc") : nullptr;
    const CSExp *q = AtomOf(first, "q");
    if (!q)
        return 0;
    Bytes text;
    try {
        // The order is part of the hash: the same lists in another order give another grip. They
        // are looked up by name, so their order in the tree does not matter.
        for (const char *name : {"p", "a", "b", "g", "n"}) {
            const CSExp *list = FindList(first, name);
            if (!list)
                return 0;
            size_t at = text.size();
            text.resize(at + CSExpsize(list));
            // The list must fill exactly the room measured for it, or stray bytes would get into
            // the hash.
            if (CSExpwrite(list, text.data() + at, text.size() - at) != static_cast<int64_t>(text.size() - at))
                return 0;
        }
        // EdDSA's point without its 0x40 prefix, at its full 32 bytes.
        size_t skip = type == HSM_KEY_EDDSA ? 1 : 0;
        // Keeps the subtraction below from going under zero and refuses an empty point.
        if (q->valueLength <= skip)
            return 0;
        char head[32];
        // The head is "(1:q32:" for Ed25519 and "(1:q65:" for P-256. Even 20 digits would fit the
        // buffer, and the terminator is not counted in n, so it stays out of the hash.
        int n = snprintf(head, sizeof head, "(1:q%lu:", static_cast<unsigned long>(q->valueLength - skip));
        text.insert(text.end(), head, head + n);
        text.insert(text.end(), q->value + skip, q->value + q->valueLength);
        text.push_back(')');
    } catch (const std::bad_alloc &) {
        return 0;
    }
    return compat::Sha1(text.data(), text.size(), grip) == 0 ? 1 : 0;
}

// Picks the converter by the algorithm and the curve named in the tree. Returns 0, or an error
// code that WRITEKEY turns into its reply.
int CSExpExportPrivateKey(const CSExp *tree, unsigned char **privateDer, size_t *privateLength,
                          unsigned char **publicDer, size_t *publicLength)
{
    // Cleared before anything can fail, because the caller frees and wipes these whatever the
    // result is.
    if (privateDer)
        *privateDer = nullptr;
    if (privateLength)
        *privateLength = 0;
    if (publicDer)
        *publicDer = nullptr;
    if (publicLength)
        *publicLength = 0;
    const CSExp *algorithm = CSExpGet(tree, "private-key");
    if (!algorithm)
        return CSEXP_ERR_BAD_KEY;
    if (const CSExp *first = CSExpGet(algorithm, "rsa"))
        return ExportRsa(first, privateDer, privateLength, publicDer, publicLength);
    const CSExp *first = CSExpGet(algorithm, "ecc");
    // A private key of another algorithm is told apart from a tree without any private key, which
    // is bad data.
    if (!first)
        return CSEXP_ERR_ALGORITHM;
    // The curve must be given by name; a key that only lists its parameters is refused.
    const CSExp *curve = AtomOf(first, "curve");
    if (!curve)
        return CSEXP_ERR_BAD_KEY;
    if (curve->valueLength == 7 && strncasecmp(reinterpret_cast<const char *>(curve->value), "Ed25519", 7) == 0)
        return ExportEd25519(first, privateDer, privateLength, publicDer, publicLength);
    return ExportEc(first, curve, privateDer, privateLength, publicDer, publicLength);
}
