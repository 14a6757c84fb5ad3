// Conversions between the forms of a key: the public-key S-expression and
// the keygrip of a server public-key object, and GnuPG's private keys as the
// DER forms that the server's key upload takes.
#pragma once

#include "csexp.h"

#include <cstddef>

struct HsmObject;

// The public-key S-expression of a server public-key object, or null:
//   RSA: (public-key (rsa (n ..)(e ..)))
//   EC, EdDSA: (public-key (ecc (curve name) | (p)(a)(b)(g)(n)(oid) [(flags eddsa)] (q ..)))
// EdDSA's q is 0x40 followed by the 32-byte point.
CSExp *CSExpFromHsmObject(const HsmObject *object, int flags);
// The keygrip by which GnuPG names the key: SHA-1 over RSA's modulus in
// GnuPG's unsigned number form, or over the canonical lists p, a, b, g, n
// and q of an EC or EdDSA key (EdDSA's q is the 32-byte point). 1, or 0 for
// keys without keygrip.
int ComputeKeygrip(const HsmObject *object, unsigned char grip[20]);

// Error codes of CSExpExportPrivateKey.
inline constexpr int CSEXP_ERR_CONVERSION = 1;
inline constexpr int CSEXP_ERR_ALGORITHM = 41;
inline constexpr int CSEXP_ERR_BAD_KEY = 79;
inline constexpr int CSEXP_ERR_MEMORY = 32854;

// Converts the private key that GnuPG's agent sends ((private-key (rsa ..))
// or (private-key (ecc ..))) to the server's upload forms: the private key
// as RSAPrivateKey, ECPrivateKey or PKCS#8 (Ed25519) DER and the public key
// as SubjectPublicKeyInfo DER, each in a new malloc'd buffer with a spare
// terminator byte (wipe the private one before freeing it). Either output
// pair may be omitted. The public and private halves must belong together.
// 0, or CSEXP_ERR_BAD_KEY for missing or bad data, CSEXP_ERR_ALGORITHM for
// another algorithm or curve, CSEXP_ERR_CONVERSION when writing failed,
// CSEXP_ERR_MEMORY when a result could not be kept.
int CSExpExportPrivateKey(const CSExp *tree, unsigned char **privateDer, size_t *privateLength,
                          unsigned char **publicDer, size_t *publicLength);
