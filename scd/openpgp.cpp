// OpenPGP public-key packet bodies and fingerprints.
#include "openpgp.h"

#include "cards.h"
#include "csexp.h"
#include "hsmapi.h"
#include "mbedtls_compat.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

struct Body {
    std::vector<unsigned char> bytes;
    bool ok = false;
};

// The body, built once into a vector.
Body MakeBody(const CardKey *slot)
{
    Body body;
    if (!HasKey(slot))
        return body;
    const HsmObject *object = slot->object;
    const HsmPublicKeyPart &key = object->PublicKey;
    if (object->ObjectType != HSM_CLASS_PUBLIC_KEY)
        return body;
    std::vector<unsigned char> &b = body.bytes;
    uint32_t created = static_cast<uint32_t>(slot->created);
    b = {4, static_cast<unsigned char>(created >> 24), static_cast<unsigned char>(created >> 16),
         static_cast<unsigned char>(created >> 8), static_cast<unsigned char>(created)};
    auto mpi = [&b](const unsigned char *bytes, size_t length) {
        size_t n = WriteMPI(nullptr, bytes, length, 1);
        if (n == 0)
            return false;
        size_t at = b.size();
        b.resize(at + n);
        return WriteMPI(b.data() + at, bytes, length, 1) == n;
    };
    if (key.KeyType == HSM_KEY_RSA) {
        b.push_back(PGP_ALGO_RSA);
        body.ok = key.Modulus && key.Exponent && mpi(key.Modulus, key.ModulusLength) &&
                  mpi(key.Exponent, key.ExponentLength);
        return body;
    }
    if (key.KeyType != HSM_KEY_EC && key.KeyType != HSM_KEY_EDDSA)
        return body;
    const CurveEntry *curve = nullptr;
    const unsigned char *point = nullptr;
    size_t pointLength = 0;
    std::vector<unsigned char> oid;
    if (!GetPublicPoint(object, &curve, &point, &pointLength) || !CurveOidBytes(curve, oid))
        return body;
    bool eddsa = key.KeyType == HSM_KEY_EDDSA;
    b.push_back(eddsa ? PGP_ALGO_EDDSA : PGP_ALGO_ECDSA);
    b.insert(b.end(), oid.begin(), oid.end());
    if (eddsa) {
        // The native point behind its 0x40 prefix (263 bits).
        unsigned char prefixed[33];
        if (pointLength != sizeof prefixed - 1)
            return body;
        prefixed[0] = 0x40;
        memcpy(prefixed + 1, point, pointLength);
        body.ok = mpi(prefixed, sizeof prefixed);
    } else {
        body.ok = mpi(point, pointLength);
    }
    return body;
}

}  // namespace

size_t WriteMPI(unsigned char *buffer, const unsigned char *bytes, size_t length, int skipZeros)
{
    if (!bytes || length == 0)
        return 0;
    size_t zeros = 0;
    while (zeros < length && bytes[zeros] == 0)
        ++zeros;
    const unsigned char *value = skipZeros ? bytes + zeros : bytes;
    size_t valueLength = skipZeros ? length - zeros : length;
    size_t bits = 0;
    if (zeros < length) {
        unsigned top = bytes[zeros];
        int topBits = 0;
        while (top) {
            ++topBits;
            top >>= 1;
        }
        bits = (length - zeros - 1) * 8 + static_cast<size_t>(topBits);
    }
    if (bits > 0xFFFF)
        return 0;
    if (buffer) {
        buffer[0] = static_cast<unsigned char>(bits >> 8);
        buffer[1] = static_cast<unsigned char>(bits);
        if (valueLength)
            memcpy(buffer + 2, value, valueLength);
    }
    return 2 + valueLength;
}

int BuildPublicKeyPacket(const CardKey *slot, unsigned char *buffer, size_t *length)
{
    if (!length)
        return 0;
    Body body = MakeBody(slot);
    if (!body.ok) {
        *length = 0;
        return 0;
    }
    size_t needed = body.bytes.size();
    if (!buffer) {
        *length = needed;
        return 1;
    }
    if (*length < needed) {
        *length = needed;
        return 0;
    }
    memcpy(buffer, body.bytes.data(), needed);
    *length = needed;
    return 1;
}

int HashPublicKey(mbedtls_md_context_t *digest, const CardKey *slot)
{
    if (!digest)
        return 0;
    Body body = MakeBody(slot);
    if (!body.ok || body.bytes.size() > 0xFFFF)
        return 0;
    size_t n = body.bytes.size();
    const unsigned char head[3] = {0x99, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
    return mbedtls_md_update(digest, head, sizeof head) == 0 &&
                   mbedtls_md_update(digest, body.bytes.data(), n) == 0
               ? 1
               : 0;
}

int GetFingerprint(CardKey *slot)
{
    if (!HasKey(slot) || slot->purpose < 0 || slot->purpose > CARD_AUTHENTICATION)
        return 0;
    const mbedtls_md_info_t *sha1 = mbedtls_md_info_from_type(MBEDTLS_MD_SHA1);
    if (!sha1)
        return 0;
    mbedtls_md_context_t digest;
    mbedtls_md_init(&digest);
    unsigned char fingerprint[20];
    int ok = mbedtls_md_setup(&digest, sha1, 0) == 0 && mbedtls_md_starts(&digest) == 0 &&
             HashPublicKey(&digest, slot) && mbedtls_md_finish(&digest, fingerprint) == 0;
    mbedtls_md_free(&digest);
    if (!ok)
        return 0;
    static const char kDigits[] = "0123456789ABCDEF";
    memcpy(slot->fingerprint, fingerprint, sizeof fingerprint);
    for (size_t i = 0; i < sizeof fingerprint; ++i) {
        slot->fingerprintText[2 * i] = kDigits[fingerprint[i] >> 4];
        slot->fingerprintText[2 * i + 1] = kDigits[fingerprint[i] & 0xF];
    }
    slot->fingerprintText[40] = '\0';
    memcpy(slot->keyId, fingerprint + 12, sizeof slot->keyId);
    return 1;
}
