// DigestInfo recognition.
#include "digestinfo.h"

#include "dadara/pkcs11.h"
#include "dadara/verify.h"

#include <strings.h>

#include <cstring>

namespace {

// Recognises a DigestInfo by walking its DER headers from the outside in. ParseDigestInfo moves
// one position forward through Header, bounds each element by the end of the one around it, and
// looks the OID up in kHashes, whose row then fixes the digest length and the mechanism reported.
// HasSha1DigestInfoPrefix compares fixed bytes instead and parses nothing. DigestMechanismOfName
// maps hash names to the same mechanism numbers. Nothing here allocates or keeps state between
// calls.
struct KnownHash {
    unsigned char oid[10];  // DER content of the OID
    size_t oidLength;
    size_t digestLength;
    uint64_t mechanism;
};

const KnownHash kHashes[] = {
    {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05}, 8, 16, DADARA_CKM_MD5},
    {{0x2B, 0x0E, 0x03, 0x02, 0x1A}, 5, 20, DADARA_CKM_SHA_1},
    {{0x2B, 0x24, 0x03, 0x02, 0x01}, 5, 20, DADARA_CKM_RIPEMD160},
    {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04}, 9, 28, DADARA_CKM_SHA224},
    {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}, 9, 32, DADARA_CKM_SHA256},
    {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02}, 9, 48, DADARA_CKM_SHA384},
    {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03}, 9, 64, DADARA_CKM_SHA512},
};

// The second byte counts what follows it: 0x21 is 33, made of 11 bytes of algorithm identifier, 2
// of digest header and 20 of digest.
const unsigned char kSha1Prefix[SHA1_DIGESTINFO_PREFIX_LENGTH] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                                                 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};

// Reads one DER header (tag and definite length) at pos; the content must
// fit within end. Sets pos to the content.
bool Header(const unsigned char *data, size_t end, size_t &pos, unsigned char tag, size_t &contentLength)
{
    if (pos + 2 > end || data[pos] != tag)
        return false;
    size_t at = pos + 1;
    size_t length = data[at++];
    if (length & 0x80) {
        size_t bytes = length & 0x7F;
        // Longer forms cannot occur in a DigestInfo; 0x80 is indefinite.
        if (bytes == 0 || bytes > 2 || at + bytes > end)
            return false;
        // The length bytes are big-endian: 82 01 00 gives 256.
        length = 0;
        for (size_t i = 0; i < bytes; ++i)
            length = (length << 8) | data[at++];
    }
    if (length > end - at)
        return false;
    // The caller's position and length change only on success.
    pos = at;
    contentLength = length;
    return true;
}

}  // namespace

bool ParseDigestInfo(const unsigned char *data, size_t length, DigestInfoParts *parts)
{
    if (!data || length < 2)
        return false;
    size_t pos = 0, content = 0;
    // The outer sequence has to use up the data, so trailing bytes fail. For SHA-256 with a NULL
    // the whole is 2 + 49 = 51 bytes and the digest is found at offset 19.
    if (!Header(data, length, pos, 0x30, content) || pos + content != length)
        return false;
    size_t algorithmContent = 0;
    if (!Header(data, length, pos, 0x30, algorithmContent))
        return false;
    const size_t algorithmEnd = pos + algorithmContent;
    size_t oidLength = 0;
    if (!Header(data, algorithmEnd, pos, 0x06, oidLength))
        return false;
    const KnownHash *hash = nullptr;
    for (const KnownHash &h : kHashes)
        if (h.oidLength == oidLength && memcmp(h.oid, data + pos, oidLength) == 0)
            hash = &h;
    if (!hash)
        return false;
    pos += oidLength;
    // The parameters may be absent; when present they must be exactly 05 00 and end the
    // identifier.
    if (pos != algorithmEnd) {
        size_t nullLength = 0;
        if (!Header(data, algorithmEnd, pos, 0x05, nullLength) || nullLength != 0 || pos != algorithmEnd)
            return false;
    }
    size_t digestLength = 0;
    if (!Header(data, length, pos, 0x04, digestLength) || pos + digestLength != length ||
        digestLength != hash->digestLength)
        return false;
    if (parts)
        *parts = {pos, digestLength, hash->mechanism};
    return true;
}

bool HasSha1DigestInfoPrefix(const unsigned char *data, size_t length)
{
    return data && length > sizeof kSha1Prefix && memcmp(data, kSha1Prefix, sizeof kSha1Prefix) == 0;
}

uint64_t DigestMechanismOfName(const char *name)
{
    static const struct {
        const char *name;
        uint64_t mechanism;
    } kNames[] = {{"sha1", DADARA_CKM_SHA_1},
                  {"sha224", DADARA_CKM_SHA224},
                  {"sha256", DADARA_CKM_SHA256},
                  {"sha384", DADARA_CKM_SHA384},
                  {"sha512", DADARA_CKM_SHA512}};
    if (!name)
        return 0;
    // MD5 and RIPEMD-160 have no name here, so they give 0 although ParseDigestInfo knows their
    // OIDs.
    for (const auto &n : kNames)
        if (strcasecmp(n.name, name) == 0)
            return n.mechanism;
    return 0;
}
