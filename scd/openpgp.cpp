// OpenPGP public-key packet bodies and fingerprints.
#include "openpgp.h"

#include "cards.h"
#include "curves.h"
#include "dadara/errors.h"
#include "dadara/handle.h"
#include "dadara/hsmapi.h"
#include "dadara/hsmcrypto.h"
#include "dadara/pkcs11.h"
#include "dadara/result.h"
#include "dadara/verify.h"
#include "encoding.h"
#include "mbedtls_compat.h"
#include "scd.h"
#include "secure.h"
#include "text.h"
#include "textutil.h"

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Builds OpenPGP version 4 public-key packets, signatures and whole transferable keys from a
// card's slots, and computes fingerprints and ASCII armor. MakeBody serialises one slot's key, and
// the written packet as well as the fingerprint and signature hashes are made from it, so they
// agree byte for byte. BuildPublicKey gets its packet list from KeySteps and runs MakePacket over
// it twice, first for sizes, then for bytes, and the server signs in the second pass. GetPublicKey
// prefers a key fetched from the service and can fall back on that local build. Signatures and
// comparisons read the slot's stored fingerprint, so GetFingerprint has to have run before.
struct Body {
    std::vector<unsigned char> bytes;
    bool ok = false;
};

// The body, built once into a vector.
Body MakeBody(const CardKey *slot)
{
    // ok stays false on the early returns, even when bytes is already partly filled, so callers
    // must test ok and not whether bytes is empty.
    Body body;
    if (!HasKey(slot))
        return body;
    const HsmObject *object = slot->object;
    const HsmPublicKeyPart &key = object->PublicKey;
    if (object->ObjectType != HSM_CLASS_PUBLIC_KEY)
        return body;
    std::vector<unsigned char> &b = body.bytes;
    // The creation time is cut to 32 bits and becomes part of the hashed body: the same key
    // material with another created value has another fingerprint.
    uint32_t created = static_cast<uint32_t>(slot->created);
    b = {4, static_cast<unsigned char>(created >> 24), static_cast<unsigned char>(created >> 16),
         static_cast<unsigned char>(created >> 8), static_cast<unsigned char>(created)};
    // Appends one MPI. The first WriteMPI call, with a null buffer, gives the size, and the second
    // fills the grown vector. The position is kept as an offset because resize may move the
    // storage.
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
        // The format fixes the order, modulus before exponent; swapping them would change the
        // fingerprint as well as the packet.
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
    // No length octet is added here. The format wants one in front of the OID, so oid has to
    // arrive with it.
    b.insert(b.end(), oid.begin(), oid.end());
    if (eddsa) {
        // The native point behind its 0x40 prefix (263 bits).
        unsigned char prefixed[33];
        // Only a 32-byte point fits behind the prefix, so this test must come before the memcpy.
        // The 0x40 octet has 7 significant bits, and 7 + 32 * 8 gives the 263.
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

// Writes a two-byte big-endian bit count and then the value, and returns the total size, or 0 for
// missing or oversized input. A null buffer asks for the size alone; as no capacity is passed,
// callers must ask first. Example with skipZeros: 00 01 FF has one leading zero and a top byte of
// one bit, so bits is 1 * 8 + 1 = 9, the output is 00 09 01 FF and the result is 4.
size_t WriteMPI(unsigned char *buffer, const unsigned char *bytes, size_t length, int skipZeros)
{
    if (!bytes || length == 0)
        return 0;
    size_t zeros = 0;
    while (zeros < length && bytes[zeros] == 0)
        ++zeros;
    // skipZeros decides which bytes are copied; the bit count starts at the first non-zero byte
    // either way.
    const unsigned char *value = skipZeros ? bytes + zeros : bytes;
    size_t valueLength = skipZeros ? length - zeros : length;
    size_t bits = 0;
    // For an all-zero number the scan has run to the end and bytes[zeros] would lie outside the
    // input. bits stays 0, and with skipZeros the output is just the two count bytes.
    if (zeros < length) {
        unsigned top = bytes[zeros];
        int topBits = 0;
        while (top) {
            ++topBits;
            top >>= 1;
        }
        bits = (length - zeros - 1) * 8 + static_cast<size_t>(topBits);
    }
    // The count field has 16 bits, which allows at most 8192 significant bytes, and then only with
    // the top bit clear.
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

// Gives the packet body without its header, which MakePacket adds. *length is the capacity going
// in and the size coming out. A null buffer is a size query that returns 1. Of the two failures,
// an unusable key leaves 0 in *length and a buffer that is too small leaves the needed size, so a
// caller can tell them apart.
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

// Feeds one key into a digest that is already started and leaves it open, so GetFingerprint can
// finish at once while MakeSignature adds more data. The 0x99 prefix with a two-byte length is
// used whatever header the packet itself gets. Example: a 2048-bit RSA key with a three-byte
// exponent has a body of 6 + 258 + 5 = 269 bytes, so the prefix is 99 01 0D.
int HashPublicKey(mbedtls_md_context_t *digest, const CardKey *slot)
{
    if (!digest)
        return 0;
    Body body = MakeBody(slot);
    // The prefix holds 16 bits of length, so a longer body cannot be hashed in this form.
    if (!body.ok || body.bytes.size() > 0xFFFF)
        return 0;
    size_t n = body.bytes.size();
    const unsigned char head[3] = {0x99, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
    return mbedtls_md_update(digest, head, sizeof head) == 0 &&
                   mbedtls_md_update(digest, body.bytes.data(), n) == 0
               ? 1
               : 0;
}

// Fills the slot's raw fingerprint, its hex text and its key ID from one SHA-1 run. On failure the
// three fields keep their old contents. It has to run again whenever the key or its creation time
// changes.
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
    // The chain stops at the first failing step, and the context is freed afterwards in either
    // case, which mbedtls allows for a context that has only been initialised.
    int ok = mbedtls_md_setup(&digest, sha1, 0) == 0 && mbedtls_md_starts(&digest) == 0 &&
             HashPublicKey(&digest, slot) && mbedtls_md_finish(&digest, fingerprint) == 0;
    mbedtls_md_free(&digest);
    if (!ok)
        return 0;
    static const char kDigits[] = "0123456789ABCDEF";
    memcpy(slot->fingerprint, fingerprint, sizeof fingerprint);
    for (size_t i = 0; i < sizeof fingerprint; ++i) {
        // Byte i fills characters 2i and 2i + 1, high nibble first: 0xA7 becomes 'A' and '7'.
        // Twenty bytes fill 0 to 39, which leaves index 40 for the terminator.
        slot->fingerprintText[2 * i] = kDigits[fingerprint[i] >> 4];
        slot->fingerprintText[2 * i + 1] = kDigits[fingerprint[i] & 0xF];
    }
    slot->fingerprintText[40] = '\0';
    // A version 4 key ID is the low 64 bits of the fingerprint, bytes 12 to 19. keyId must not be
    // longer than 8 bytes, or the copy would read past the array.
    memcpy(slot->keyId, fingerprint + 12, sizeof slot->keyId);
    return 1;
}

// --- Signatures and transferable keys -------------------------------------------

namespace {

using Buffer = std::vector<unsigned char>;

void Put32(Buffer &b, uint32_t value)
{
    b.push_back(static_cast<unsigned char>(value >> 24));
    b.push_back(static_cast<unsigned char>(value >> 16));
    b.push_back(static_cast<unsigned char>(value >> 8));
    b.push_back(static_cast<unsigned char>(value));
}

// Big endian. Higher bits are dropped silently, so the value must be below 65536.
void Put16(Buffer &b, size_t value)
{
    b.push_back(static_cast<unsigned char>(value >> 8));
    b.push_back(static_cast<unsigned char>(value));
}

// The usage flags of a key: sign (certify and sign), authenticate, encrypt
// (communications and storage).
unsigned char KeyFlags(const CardKey *slot)
{
    // 0x03 joins certify (0x01) and sign (0x02), and 0x0C joins the two encryption bits 0x04 and
    // 0x08. A key that both signs and authenticates gets 0x23.
    unsigned char flags = 0;
    if (slot->object->Signing)
        flags |= 0x03;
    if (slot->object->Authentication)
        flags |= 0x20;
    if (slot->object->Encipherment)
        flags |= 0x0C;
    return flags;
}

// The creation time of signatures by this key: now, or just after the key's
// creation when the server's clock runs a little ahead of ours.
bool SignatureTime(const CardKey *signing, uint32_t *when)
{
    time_t now = time(nullptr);
    // Equality counts too, so that a signature is dated strictly after its key. Example: with
    // created 1000 and a local time of 990, the difference of 10 is held against the allowed skew,
    // and if it passes the signature is dated 1001.
    if (signing->created >= now) {
        if (signing->created - now > PGP_MAX_CLOCK_SKEW) {
            DadAraSetError(dadara, DADARA_ERR_PACKET,
                           "Unable to sign. The server-reported key creation time is in the future. This typically "
                           "indicates that your workstation time is not synchronized. Please correct the issue and "
                           "try again.");
            return false;
        }
        now = signing->created + 1;
    }
    *when = static_cast<uint32_t>(now);
    return true;
}

// announce: the verbose line is printed (only when the packet is made, not
// when its size is worked out).
bool MakeSubpacket(const CardKey *signing, const CardKey *certified, int type, Buffer &out, bool announce)
{
    // Holds the content alone; length and type go in front once its size is known. Issuer and time
    // are taken from the signing key, expiry and flags from the certified one.
    Buffer data;
    uint32_t when = 0;
    switch (type) {
    case PGP_SUB_ISSUER:
        data.assign(signing->keyId, signing->keyId + sizeof signing->keyId);
        break;
    case PGP_SUB_ISSUER_FPR:
        // The fingerprint is preceded by the version of the key it belongs to.
        data.push_back(4);
        data.insert(data.end(), signing->fingerprint, signing->fingerprint + sizeof signing->fingerprint);
        break;
    case PGP_SUB_CREATION:
        if (!SignatureTime(signing, &when))
            return false;
        Put32(data, when);
        break;
    case PGP_SUB_EXPIRATION:
        // Success with nothing appended: a set simply lacks this subpacket, and BuildSubpacket
        // reports a length of 0.
        if (certified->expires == 0)
            return true;  // the keys never expire: no subpacket
        when = static_cast<uint32_t>(certified->expires);
        Put32(data, when);
        break;
    case PGP_SUB_KEY_FLAGS:
        data.push_back(KeyFlags(certified));
        break;
    default:
        return false;
    }
    // The length octet counts the type octet and the content but not itself. A creation time has 4
    // content bytes, so the octet is 5 and the subpacket takes 6, the figure the verbose line gets
    // from data.size() + 2.
    out.push_back(static_cast<unsigned char>(data.size() + 1));
    out.push_back(static_cast<unsigned char>(type));
    out.insert(out.end(), data.begin(), data.end());
    if (verbose && announce) {
        fprintf(stderr, "Generated a %lu byte %s subpacket", static_cast<unsigned long>(data.size() + 2),
                subpacketName(type));
        if (type == PGP_SUB_CREATION || type == PGP_SUB_EXPIRATION)
            fprintf(stderr, " (%lu)\n", static_cast<unsigned long>(when));
        else
            fprintf(stderr, "\n");
    }
    return true;
}

// Appends the subpackets in the order of kOrder and stops at the first failure, which may leave
// out partly filled. The time can differ between a sizing call and the real one, but it takes four
// bytes in both, so the size does not depend on the clock.
bool MakeSubpacketSet(const CardKey *signing, const CardKey *certified, Buffer &out, bool announce)
{
    static const int kOrder[] = {PGP_SUB_ISSUER, PGP_SUB_ISSUER_FPR, PGP_SUB_CREATION, PGP_SUB_EXPIRATION,
                                 PGP_SUB_KEY_FLAGS};
    for (int type : kOrder) {
        if (!MakeSubpacket(signing, certified, type, out, announce)) {
            DadAraSetErrorArgs(dadara, DADARA_ERR_PACKET, "Failed to generate subpacket of type %d", type);
            return false;
        }
    }
    return !out.empty();
}

// Copies a built buffer out by the length-in/out protocol.
int Hand(const Buffer &built, unsigned char *buffer, size_t *length)
{
    if (!length)
        return 0;
    if (!buffer) {
        *length = built.size();
        return 1;
    }
    // The call fails, but the caller learns the needed size and can retry. No error is recorded
    // here.
    if (*length < built.size()) {
        *length = built.size();
        return 0;
    }
    memcpy(buffer, built.data(), built.size());
    *length = built.size();
    return 1;
}

// The modulus's length in bytes, without leading zero bytes.
size_t ModulusBytes(const HsmObject *object)
{
    size_t n = object->PublicKey.ModulusLength;
    const unsigned char *m = object->PublicKey.Modulus;
    // Testing m keeps a null modulus with a non-zero length from being read; the result is then 0.
    while (n && m && *m == 0) {
        ++m;
        --n;
    }
    return m ? n : 0;
}

// Room the signature's fixed fields and MPIs need beyond the hashed
// subpackets; 0 for a key that cannot sign here.
size_t SignatureOverhead(const CardKey *signing)
{
    const HsmPublicKeyPart &key = signing->object->PublicKey;
    // Ten bytes are fixed: version, type, algorithm and hash number (4), the two subpacket lengths
    // (2 + 2) and the start of the digest (2). One MPI adds its two-byte count and at most as many
    // bytes as the modulus.
    if (key.KeyType == HSM_KEY_RSA)
        return ModulusBytes(signing->object) + 12;
    if (key.KeyType == HSM_KEY_EDDSA)
        return 78;
    if (key.KeyType == HSM_KEY_EC) {
        const CurveEntry *curve = CurveOfObject(signing->object);
        int bits = curve ? curve->bits : 0;
        // Two MPIs on top of the ten fixed bytes: 10 + 2 * (2 + 32) = 78, 10 + 2 * (2 + 48) = 110
        // and 10 + 2 * (2 + 66) = 146, as 521 bits need 66 bytes. Another size gives 0, which
        // MakeSignature reports as unsupported.
        return bits == 256 ? 78 : bits == 384 ? 110 : bits == 521 ? 146 : 0;
    }
    return 0;
}

unsigned char Algorithm(const CardKey *slot)
{
    switch (slot->object->PublicKey.KeyType) {
    case HSM_KEY_RSA: return PGP_ALGO_RSA;
    case HSM_KEY_EC: return PGP_ALGO_ECDSA;
    case HSM_KEY_EDDSA: return PGP_ALGO_EDDSA;
    default: return 0;
    }
}

// Selects SHA-256 for EC keys of up to 256 bits; other keys get SHA-512. MakeSignature derives the
// hash number, the mbedtls type and the digest length from this one answer, so they stay in step.
bool SmallEcdsa(const CardKey *slot)
{
    const CurveEntry *curve = CurveOfObject(slot->object);
    return slot->object->PublicKey.KeyType == HSM_KEY_EC && curve && curve->bits <= 256;
}

// Signature body of the card's signing key over a user ID (slot -1), a
// subkey (2, 3) or itself (1). bound only: the size limit, no signing.
bool MakeSignature(VirtualCard *card, int slotNumber, Buffer *out, size_t *bound)
{
    const CardKey *signing = getKey(card, CARD_SIGNING);
    if (!HasKey(signing))
        return DadAraSetError(dadara, DADARA_ERR_INVALID_ARGUMENT, "Invalid usage"), false;
    const CardKey *certified = slotNumber == -1 ? signing : getKey(card, slotNumber);
    if (!HasKey(certified))
        return DadAraSetError(dadara, DADARA_ERR_INVALID_ARGUMENT, "Invalid usage"), false;
    Buffer hashed;
    // Needed for a size query as well, because the subpackets are part of the limit; without out
    // they are built quietly.
    if (!MakeSubpacketSet(signing, certified, hashed, out != nullptr))
        return DadAraSetError(dadara, DADARA_ERR_PACKET, "Failed to generate the unhashed subpacket set"),
               false;
    size_t overhead = SignatureOverhead(signing);
    if (!overhead)
        return DadAraSetError(dadara, DADARA_ERR_MECHANISM, "Unsupported algorithm"), false;
    // An upper bound, since WriteMPI drops leading zero bytes: an r that starts with one zero byte
    // makes the body one byte shorter.
    const size_t limit = hashed.size() + overhead;
    if (bound)
        *bound = limit;
    // Size queries end here, before anything is hashed or sent for signing.
    if (!out)
        return true;

    // 0x10 certifies the user ID and 0x18 binds a subkey to the primary key. 0x19 is chosen for
    // the signing slot by number; KeySteps does not ask for it, as it passes -1 for the primary
    // key. Other slots give 0 and are refused.
    unsigned char type = slotNumber == -1                                        ? 0x10
                         : slotNumber == CARD_ENCRYPTION || slotNumber == CARD_AUTHENTICATION ? 0x18
                         : slotNumber == CARD_SIGNING                            ? 0x19
                                                                                 : 0;
    if (!type)
        return DadAraSetError(dadara, DADARA_ERR_MECHANISM, "Unsupported signature type"), false;
    const bool sha256 = SmallEcdsa(signing);
    Buffer &body = *out;
    // Version 4, then type, key algorithm and hash number. 8 is SHA-256 and 10 is SHA-512 in
    // OpenPGP, and this has to match the digest really computed below.
    body = {4, type, Algorithm(signing), static_cast<unsigned char>(sha256 ? 8 : 10)};
    Put16(body, hashed.size());
    body.insert(body.end(), hashed.begin(), hashed.end());
    // What is in body so far is covered by the signature. The fields appended later are not, so
    // the mark must be taken before they are added.
    const size_t hashedEnd = body.size();

    const mbedtls_md_info_t *info = mbedtls_md_info_from_type(sha256 ? MBEDTLS_MD_SHA256 : MBEDTLS_MD_SHA512);
    mbedtls_md_context_t md;
    mbedtls_md_init(&md);
    unsigned char digest[64];
    bool hashedOk = false;
    if (!info || mbedtls_md_setup(&md, info, 0) != 0) {
        DadAraSetError(dadara, DADARA_ERR_HASH, "Failed to setup the hash for signing\n");
    } else if (mbedtls_md_starts(&md) != 0) {
        DadAraSetError(dadara, DADARA_ERR_HASH, "Failed to start hash process for signing\n");
    } else if (!HashPublicKey(&md, signing) || (type != 0x10 && !HashPublicKey(&md, certified))) {
        DadAraSetError(dadara, DADARA_ERR_HASH, "Failed to hash the public key\n");
    } else {
        // The verifier repeats this order: signing key, then user ID or subkey, then the hashed
        // part of the signature, then the closing bytes. Moving one of them would make the
        // signature fail.
        Buffer trailer;
        // The name is hashed behind 0xB4 and a four-byte length whatever header its packet gets; a
        // name of 5 bytes is preceded by B4 00 00 00 05.
        if (type == 0x10) {
            trailer.push_back(0xB4);
            Put32(trailer, static_cast<uint32_t>(card->name.size()));
            trailer.insert(trailer.end(), card->name.begin(), card->name.end());
        }
        trailer.insert(trailer.end(), body.begin(), body.end());
        // The closing six bytes are the version, 0xFF and the number of signature bytes hashed
        // before them. With 40 bytes of subpackets hashedEnd is 4 + 2 + 40 = 46, giving 04 FF 00
        // 00 00 2E.
        trailer.push_back(0x04);
        trailer.push_back(0xFF);
        Put32(trailer, static_cast<uint32_t>(hashedEnd));
        hashedOk = mbedtls_md_update(&md, trailer.data(), trailer.size()) == 0 && mbedtls_md_finish(&md, digest) == 0;
        if (!hashedOk)
            DadAraSetError(dadara, DADARA_ERR_HASH, "Failed to generate the hash for signing\n");
    }
    mbedtls_md_free(&md);
    if (!hashedOk)
        return false;
    const size_t digestLength = sha256 ? 32 : 64;
    Put16(body, 0);  // no unhashed subpackets
    // The format repeats the first two digest bytes in clear, so a reader can discard a wrong hash
    // before doing any public-key arithmetic.
    body.push_back(digest[0]);
    body.push_back(digest[1]);
    if (verbose) {
        fprintf(stderr, "Hash: ");
        for (size_t i = 0; i < digestLength; ++i)
            fprintf(stderr, "%02X", digest[i]);
        fprintf(stderr, "\n");
    }

    const HsmObject *key = signing->object;
    unsigned char *signatureBytes = nullptr;
    uint64_t signatureLength = 0;
    int signedOk = 0;
    // What the server signs: the DigestInfo of the digest (RSA), else the
    // digest.
    uint64_t mechanism = key->PublicKey.KeyType == HSM_KEY_RSA  ? DADARA_CKM_RSA_PKCS
                         : key->PublicKey.KeyType == HSM_KEY_EC ? DADARA_CKM_ECDSA
                                                                : DADARA_CKM_EDDSA;
    unsigned char *digestInfo = nullptr;
    uint64_t signedLength = digestLength;
    const unsigned char *signedBytes = digest;
    // The RSA mechanism pads its input without naming the hash, so the hash identifier must
    // already be in the signed bytes. ECDSA and EdDSA get the digest unchanged; for EdDSA it plays
    // the part of the message.
    if (key->PublicKey.KeyType == HSM_KEY_RSA) {
        if (!DadAraCreateMessageDigest(dadara, sha256 ? DADARA_CKM_SHA256 : DADARA_CKM_SHA512, digest, digestLength,
                                       &digestInfo, &signedLength))
            return false;
        signedBytes = digestInfo;
    }
    // Keeps the DigestInfo alive while both signing and verifying read it through signedBytes. For
    // the other key types the pointer is null and unique_ptr does not call the deleter.
    const std::unique_ptr<unsigned char, void (*)(unsigned char *)> digestInfoOwner(
        digestInfo, [](unsigned char *p) { DadAraFreeMessageDigest(dadara, p); });
    signedOk = DadAraApiSign(dadara, mechanism, mechanism, key, signedBytes, signedLength, nullptr, &signatureBytes,
                             &signatureLength);
    // Takes ownership before the result is tested, so the bytes are released on the failing
    // returns too.
    const DadAraResultPtr<unsigned char> signature(signatureBytes);
    if (!signedOk)
        return false;
    // A key is handed out only with self-signatures that verify.
    if (!DadAraVerifySignature(dadara, key, mechanism, nullptr, signedBytes, signedLength, signature.get(),
                               signatureLength)) {
        DadAraSetError(dadara, DADARA_ERR_SIGNATURE_MISMATCH,
                       "The server's signature does not verify with the card's public key");
        return false;
    }
    if (verbose) {
        fprintf(stderr, "Signature: ");
        for (uint64_t i = 0; i < signatureLength; ++i)
            fprintf(stderr, "%02X", signature.get()[i]);
        fprintf(stderr, "\n");
    }
    auto mpi = [&body](const unsigned char *bytes, size_t length) {
        size_t n = WriteMPI(nullptr, bytes, length, 1);
        if (!n)
            return false;
        size_t at = body.size();
        body.resize(at + n);
        WriteMPI(body.data() + at, bytes, length, 1);
        return true;
    };
    bool written;
    if (key->PublicKey.KeyType == HSM_KEY_RSA) {
        written = mpi(signature.get(), signatureLength);
    } else {
        // The signature is r and s in two halves of equal length, each written as its own MPI: 64
        // bytes give two numbers of 32. An empty or odd-length result cannot be split and is
        // refused.
        size_t half = signatureLength / 2;
        written = signatureLength % 2 == 0 && half && mpi(signature.get(), half) &&
                  mpi(signature.get() + half, half);
    }
    // Being shorter than limit is normal because of dropped zeros; being longer is an error.
    // BuildPacket and BuildPublicKey depend on this, as they checked the caller's buffer against
    // the bound alone.
    if (!written || body.size() > limit) {
        DadAraSetErrorArgs(dadara, DADARA_ERR_PACKET, "Generated packet size did not match expected size; %lu != %lu\n",
                           static_cast<unsigned long>(body.size()), static_cast<unsigned long>(limit));
        return false;
    }
    return true;
}

// Writes an old-format header: bit 7 set, the tag from bit 2 upwards and the length type in the
// low two bits, so the tag must be below 16. Example: tag 6 with a 269-byte body gives 0x80 | 0x18
// | 1 = 0x99, followed by 01 0D.
void PacketHeader(Buffer &out, int tag, size_t length)
{
    unsigned char lengthType = length < 256 ? 0 : length < 65536 ? 1 : 2;
    out.push_back(static_cast<unsigned char>(0x80 | (tag << 2) | lengthType));
    if (lengthType == 2) {
        Put32(out, static_cast<uint32_t>(length));
    } else if (lengthType == 1) {
        Put16(out, length);
    } else {
        out.push_back(static_cast<unsigned char>(length));
    }
}

// Must use the same thresholds as PacketHeader, or announced and written sizes would differ: 255
// bytes need a 2-byte header, 256 need 3. It does not shrink as length grows, so applying it to an
// upper bound still gives an upper bound.
size_t HeaderSize(size_t length)
{
    return length < 256 ? 2 : length < 65536 ? 3 : 5;
}

// One packet: with out the packet itself; *bound its size (an upper bound
// for signatures when out is null).
bool MakePacket(VirtualCard *card, int slotNumber, int tag, Buffer *out, size_t *bound)
{
    if (!card)
        return DadAraSetError(dadara, DADARA_ERR_INVALID_ARGUMENT, "Invalid usage"), false;
    Buffer body;
    size_t bodyBound = 0;
    switch (tag) {
    case PGP_TAG_PUBLIC_KEY:
    case PGP_TAG_PUBLIC_SUBKEY: {
        // The primary key is the signing slot whatever slotNumber says; slotNumber matters for
        // subkeys.
        const CardKey *slot = getKey(card, tag == PGP_TAG_PUBLIC_KEY ? CARD_SIGNING : slotNumber);
        size_t n = 0;
        if (!HasKey(slot) || !BuildPublicKeyPacket(slot, nullptr, &n))
            return DadAraSetError(dadara, DADARA_ERR_MECHANISM, "Unsupported key algorithm"), false;
        body.resize(n);
        if (!BuildPublicKeyPacket(slot, body.data(), &n))
            return DadAraSetError(dadara, DADARA_ERR_MECHANISM, "Unsupported key algorithm"), false;
        bodyBound = n;
        break;
    }
    case PGP_TAG_USER_ID:
        body.assign(card->name.begin(), card->name.end());
        bodyBound = body.size();
        break;
    case PGP_TAG_SIGNATURE:
        // A null third argument keeps MakeSignature to working out the bound, so sizing a packet
        // costs no signature.
        if (!MakeSignature(card, slotNumber, out ? &body : nullptr, &bodyBound))
            return false;
        break;
    default:
        return DadAraSetError(dadara, DADARA_ERR_INVALID_ARGUMENT, "Invalid usage"), false;
    }
    if (!out) {
        *bound = HeaderSize(bodyBound) + bodyBound;
        return true;
    }
    out->clear();
    // The header is made from the body's real size, not from the bound, which may be larger for a
    // signature.
    PacketHeader(*out, tag, body.size());
    out->insert(out->end(), body.begin(), body.end());
    *bound = out->size();
    if (verbose) {
        fprintf(stderr, "Generated a %5lu byte %s packet", static_cast<unsigned long>(out->size()), packetName(tag));
        if (slotNumber >= 0)
            fprintf(stderr, " for %s\n", purposeName(slotNumber));
        else
            fprintf(stderr, "\n");
    }
    SecureWipe(body.data(), body.size());
    return true;
}

// The arguments for one MakePacket call. A slot of -1 stands for the user ID and for the signature
// over it.
struct PacketStep {
    int tag;
    int slot;
};

// The packets of the card's transferable key, in order.
std::vector<PacketStep> KeySteps(VirtualCard *card)
{
    // Order carries meaning: a reader applies a signature to the key or user ID in front of it, so
    // a subkey is followed directly by its binding. Empty slots are left out; with both subkeys
    // present there are 3 + 2 * 2 = 7 packets.
    std::vector<PacketStep> steps = {
        {PGP_TAG_PUBLIC_KEY, CARD_SIGNING}, {PGP_TAG_USER_ID, -1}, {PGP_TAG_SIGNATURE, -1}};
    for (int slot : {CARD_AUTHENTICATION, CARD_ENCRYPTION}) {
        if (HasKey(getKey(card, slot))) {
            steps.push_back({PGP_TAG_PUBLIC_SUBKEY, slot});
            steps.push_back({PGP_TAG_SIGNATURE, slot});
        }
    }
    return steps;
}

}  // namespace

int BuildSubpacket(const CardKey *signing, const CardKey *certified, int type, unsigned char *buffer,
                   size_t *length)
{
    Buffer built;
    // Both slots are tested first because MakeSubpacket reads through the pointers without
    // checking them. A size query passes announce as false and so prints nothing for the
    // subpacket.
    if (!HasKey(signing) || !HasKey(certified) || !MakeSubpacket(signing, certified, type, built, buffer != nullptr)) {
        DadAraSetErrorArgs(dadara, DADARA_ERR_PACKET, "Failed to generate subpacket of type %d", type);
        return 0;
    }
    return Hand(built, buffer, length);
}

int BuildSubpacketSet(const CardKey *signing, const CardKey *certified, unsigned char *buffer, size_t *length)
{
    Buffer built;
    // MakeSubpacketSet relies on both slots having a key, so that is settled before the call.
    if (!HasKey(signing) || !HasKey(certified) || !MakeSubpacketSet(signing, certified, built, buffer != nullptr))
        return 0;
    return Hand(built, buffer, length);
}

// Makes one packet, header included. The capacity is checked against the bound before the second
// MakePacket call, so no signature is requested for a buffer that is too small. A size query on a
// signature may report more than is later written; the final *length is the real size.
int BuildPacket(VirtualCard *card, int slot, int tag, unsigned char *buffer, size_t *length)
{
    if (!length)
        return 0;
    size_t bound = 0;
    if (!MakePacket(card, slot, tag, nullptr, &bound))
        return 0;
    if (!buffer) {
        *length = bound;
        return 1;
    }
    if (*length < bound) {
        DadAraSetError(dadara, DADARA_ERR_BUFFER_TOO_SMALL, "Insufficient buffer");
        *length = bound;
        return 0;
    }
    Buffer packet;
    if (!MakePacket(card, slot, tag, &packet, &bound))
        return 0;
    // Fits, because packet is no longer than the bound the buffer was checked against.
    memcpy(buffer, packet.data(), packet.size());
    *length = packet.size();
    return 1;
}

int BuildPublicKey(VirtualCard *card, unsigned char *buffer, size_t *length)
{
    if (!length)
        return 0;
    // Drops errors from earlier calls, so that what is on the handle afterwards belongs to this
    // build.
    DadAraClearErrors(dadara);
    if (!card)
        return DadAraSetError(dadara, DADARA_ERR_INVALID_ARGUMENT, "Invalid usage"), 0;
    std::vector<PacketStep> steps = KeySteps(card);
    size_t total = 0;
    // The sizing pass makes no signature, yet it already turns down missing keys and unsupported
    // algorithms before the server is asked for one.
    for (const PacketStep &step : steps) {
        size_t bound = 0;
        if (!MakePacket(card, step.slot, step.tag, nullptr, &bound)) {
            DadAraSetErrorArgs(dadara, DADARA_ERR_PACKET, "Failed to generate packet of type %d", step.tag);
            return 0;
        }
        total += bound;
    }
    if (!buffer) {
        *length = total;
        return 1;
    }
    if (*length < total) {
        *length = total;
        return 0;
    }
    // Written whole or not at all: a failing signature leaves no partial key.
    Buffer key;
    // The signatures are requested in this pass. Each packet stays within its bound from the first
    // pass, so key is no longer than total.
    for (const PacketStep &step : steps) {
        Buffer packet;
        size_t size = 0;
        if (!MakePacket(card, step.slot, step.tag, &packet, &size)) {
            DadAraSetErrorArgs(dadara, DADARA_ERR_PACKET, "Failed to generate packet of type %d", step.tag);
            return 0;
        }
        key.insert(key.end(), packet.begin(), packet.end());
    }
    memcpy(buffer, key.data(), key.size());
    *length = key.size();
    return 1;
}

// Reads the header of the first packet in either format and hashes its body as HashPublicKey does,
// so the result can be compared with a slot's fingerprint. Whatever follows that packet is not
// examined. The output has meaning only when true is returned.
bool FingerprintOfFirstPacket(const unsigned char *bytes, size_t length, unsigned char fingerprint[20])
{
    if (!bytes || length < 2 || !(bytes[0] & 0x80))
        return false;
    size_t pos = 1, bodyLength = 0;
    int tag;
    // Bit 6 marks the new header format, where the tag takes the low six bits and the length has a
    // variable form.
    if (bytes[0] & 0x40) {
        tag = bytes[0] & 0x3F;
        unsigned first = bytes[pos++];
        if (first < 192) {
            bodyLength = first;
        } else if (first < 224) {
            if (pos >= length)
                return false;
            // The two-octet form covers 192 to 8383. Example: C1 0D gives ((193 - 192) << 8) + 13
            // + 192 = 461.
            bodyLength = ((first - 192) << 8) + bytes[pos++] + 192;
        } else if (first == 255) {
            if (pos + 4 > length)
                return false;
            // Widening to size_t first matters: a byte of 0x80 or more, promoted to int and
            // shifted by 24, would run into the sign bit.
            bodyLength = (size_t{bytes[pos]} << 24) | (size_t{bytes[pos + 1]} << 16) | (size_t{bytes[pos + 2]} << 8) |
                         bytes[pos + 3];
            pos += 4;
        } else {
            return false;  // partial lengths never start a key
        }
    } else {
        // Old format, tag in bits 2 to 5. Example: 99 01 0D gives tag 6 and type 1, so two length
        // bytes are read and bodyLength is 269.
        tag = (bytes[0] >> 2) & 0x0F;
        int type = bytes[0] & 3;
        // Type 3 states no length, so the end of the body could not be determined.
        if (type == 3)
            return false;
        size_t count = type == 0 ? 1 : type == 1 ? 2 : 4;
        if (pos + count > length)
            return false;
        for (size_t i = 0; i < count; ++i)
            bodyLength = (bodyLength << 8) | bytes[pos++];
    }
    // The order of the tests matters. pos is at most length here, so the subtraction cannot wrap,
    // and a non-zero body that fits guarantees that bytes[pos], the version octet, exists. The
    // 0xFFFF limit comes from the two-byte length in the hashed prefix.
    if (tag != PGP_TAG_PUBLIC_KEY || bodyLength == 0 || bodyLength > 0xFFFF || bodyLength > length - pos ||
        bytes[pos] != 4)
        return false;
    const mbedtls_md_info_t *sha1 = mbedtls_md_info_from_type(MBEDTLS_MD_SHA1);
    const unsigned char head[3] = {0x99, static_cast<unsigned char>(bodyLength >> 8),
                                   static_cast<unsigned char>(bodyLength)};
    mbedtls_md_context_t md;
    mbedtls_md_init(&md);
    bool ok = sha1 && mbedtls_md_setup(&md, sha1, 0) == 0 && mbedtls_md_starts(&md) == 0 &&
              mbedtls_md_update(&md, head, sizeof head) == 0 && mbedtls_md_update(&md, bytes + pos, bodyLength) == 0 &&
              mbedtls_md_finish(&md, fingerprint) == 0;
    mbedtls_md_free(&md);
    return ok;
}

// Returns 1 with a malloc'd key that the caller must free, or 0 with a null pointer and a length
// of 0. A signing slot can be served by the service or by the local build, an issuer slot by the
// service alone, and other slots get nothing.
int GetPublicKey(CardKey *slot, unsigned char **bytes, size_t *length)
{
    if (!bytes || !length)
        return 0;
    *bytes = nullptr;
    *length = 0;
    VirtualCard *card = nullptr;
    int number = 0;
    if (!HasKey(slot) || !LocateSlot(slot, &card, &number) || !card) {
        DadAraSetError(dadara, DADARA_ERR_INVALID_ARGUMENT, "Invalid usage");
        return 0;
    }
    if (number == CARD_ISSUER || number == CARD_SIGNING) {
        char *remote = nullptr;
        unsigned char *key = nullptr;
        uint64_t keyLength = 0;
        if (DadAraApiGetGPGPublicKey(dadara, slot->object->KeyId, slot->object->KeyContext, &remote, &key,
                                     &keyLength) &&
            key && keyLength) {
            // Only a key whose first packet is this slot's key is used; the
            // reply's own Fingerprint member proves nothing.
            unsigned char computed[20];
            bool samePacket = FingerprintOfFirstPacket(key, keyLength, computed) &&
                              memcmp(computed, slot->fingerprint, sizeof computed) == 0;
            // Absent text is accepted because the packet itself has been checked; text that is
            // present must match, ignoring case.
            bool sameText = !remote || strcasecmp(remote, slot->fingerprintText) == 0;
            if (samePacket && sameText) {
                // The copy gives the caller memory for free(), while the reply goes back through
                // DadAraFreeResult, both when the copy succeeds and when it fails.
                auto *copy = static_cast<unsigned char *>(malloc(keyLength));
                if (copy) {
                    memcpy(copy, key, keyLength);
                    *bytes = copy;
                    *length = keyLength;
                }
                DadAraFreeResult(key);
                DadAraFreeResult(remote);
                if (copy)
                    return 1;
                DadAraSetError(dadara, DADARA_ERR_NO_MEMORY, "Out of memory");
                return 0;
            }
            std::string shown;
            if (!sameText) {
                // remote is not null here, since a null would have made sameText true. The text is
                // changed in place, which leaves the string's own length as it was, so it is then
                // cut at the first terminator.
                shown = remote;
                MakePrintable(shown.data());
                shown.resize(strlen(shown.c_str()));
            } else {
                // Stays empty when the packet could not be parsed. Otherwise each step writes two
                // digits and a terminator over the previous one, the last at index 40.
                char hex[41] = "";
                if (FingerprintOfFirstPacket(key, keyLength, computed))
                    for (size_t i = 0; i < 20; ++i)
                        snprintf(hex + 2 * i, 3, "%02X", computed[i]);
                shown = hex;
            }
            fprintf(stderr, "WARNING: Fingerprint does not match expected value!\n");
            fprintf(stderr, "\tLocal:  %s\n", slot->fingerprintText);
            fprintf(stderr, "\tRemote: %s\n", shown.c_str());
        }
        DadAraFreeResult(key);
        DadAraFreeResult(remote);
    }
    // A mismatch or a failed fetch ends here for an issuer slot. The signing slot goes on, because
    // BuildPublicKey signs with that slot and can make the key itself.
    if (number != CARD_SIGNING)
        return 0;
    size_t needed = 0;
    if (!BuildPublicKey(card, nullptr, &needed) || needed == 0)
        return 0;
    auto *built = static_cast<unsigned char *>(malloc(needed));
    if (!built) {
        DadAraSetError(dadara, DADARA_ERR_NO_MEMORY, "Out of memory");
        return 0;
    }
    // Goes in as the capacity and comes out as the real size, which may be below needed because
    // signatures were sized by upper bounds.
    size_t written = needed;
    if (!BuildPublicKey(card, built, &written)) {
        free(built);
        return 0;
    }
    *bytes = built;
    *length = written;
    return 1;
}

// Produces the armor in three parts that form the complete block when joined in order. The strings
// are assigned after both encodings have succeeded, so a failure leaves them unchanged.
bool ArmorPublicKey(const unsigned char *bytes, size_t length, std::string &head, std::string &body,
                    std::string &tail)
{
    char *text = EncodeBase64(bytes, length);
    if (!text)
        return false;
    // The CRC-24 that OpenPGP defines, taken over the raw bytes and not the Base64 text. A byte
    // enters at bits 16 to 23; when a shift sets bit 24, the XOR clears it again because the
    // polynomial has that bit too, so crc stays within 24 bits.
    uint32_t crc = 0xB704CE;
    for (size_t i = 0; i < length; ++i) {
        crc ^= static_cast<uint32_t>(bytes[i]) << 16;
        for (int bit = 0; bit < 8; ++bit) {
            crc <<= 1;
            if (crc & 0x1000000)
                crc ^= 0x1864CFB;
        }
    }
    const unsigned char crcBytes[3] = {static_cast<unsigned char>(crc >> 16), static_cast<unsigned char>(crc >> 8),
                                       static_cast<unsigned char>(crc)};
    char *crcText = EncodeBase64(crcBytes, sizeof crcBytes);
    if (!crcText) {
        free(text);
        return false;
    }
    head = "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n";
    body.clear();
    size_t textLength = strlen(text);
    // Breaks the text into lines of 64 characters, with the newline in front of every line but the
    // first, so the last one has none: 100 characters give 64, a newline and 36.
    for (size_t at = 0; at < textLength; at += 64) {
        if (at)
            body += '\n';
        body.append(text + at, std::min<size_t>(64, textLength - at));
    }
    // The checksum needs a line of its own that starts with '='. Three bytes encode to exactly
    // four characters, without padding.
    body += "\n=";
    body += crcText;
    tail = "\n-----END PGP PUBLIC KEY BLOCK-----\n";
    free(text);
    free(crcText);
    return true;
}
