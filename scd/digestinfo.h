// The DER DigestInfo (RFC 8017: SEQUENCE { AlgorithmIdentifier, OCTET STRING
// digest }) that GnuPG's agent puts around the digests it has signed, and the
// digest names the signing commands take.
#pragma once

#include <cstddef>
#include <cstdint>

// Where the digest lies inside a DigestInfo.
struct DigestInfoParts {
    size_t digestOffset;
    size_t digestLength;
    uint64_t digestMechanism;  // the hash's PKCS#11 digest mechanism
};

// True only when the bytes are exactly one DigestInfo: definite DER lengths
// that end together with the data, an algorithm identifier of a known hash
// (with an optional NULL parameter), and a digest as long as that hash's.
bool ParseDigestInfo(const unsigned char *data, size_t length, DigestInfoParts *parts);

// The 15 bytes in front of a SHA-1 digest in its DigestInfo.
inline constexpr size_t SHA1_DIGESTINFO_PREFIX_LENGTH = 15;
// Whether the data begins with them (and has something after them).
bool HasSha1DigestInfoPrefix(const unsigned char *data, size_t length);

// The digest mechanism of "sha1", "sha224", "sha256", "sha384" or "sha512"
// (ignoring case); 0 for any other name.
uint64_t DigestMechanismOfName(const char *name);
