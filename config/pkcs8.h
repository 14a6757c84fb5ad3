// PKCS#8 private-key files (RFC 5208, RFC 5958) as openssl 3 writes them,
// PEM ("PRIVATE KEY", "ENCRYPTED PRIVATE KEY") or DER, for what Mbed TLS
// cannot read itself: keys encrypted with PBES2 (RFC 8018) over PBKDF2 and
// AES-CBC, Ed25519 keys (RFC 8410), and EC keys whose curve is given by
// explicit parameters.
//
// Every length is checked against the buffer before it is read; the key
// derivation's iteration count is bounded, so a hostile file cannot hold the
// program. Decrypted bytes are held in SecretBytes only.
#pragma once

#include "secure.h"

#include <cstddef>
#include <cstdint>

namespace pkcs8 {

// More iterations than any tool writes (openssl 3: 2048; the most careful
// guidance: about a million). A file that asks for more is refused unread.
constexpr uint64_t kMaxIterations = 10000000;

enum class Form {
    Other,         // none of the forms below
    PlainEd25519,  // an unencrypted Ed25519 key
    Encrypted,     // an EncryptedPrivateKeyInfo, whatever its scheme
};

// What a loaded key file holds; data is zero-terminated at data[size].
Form Classify(const char *data, size_t size);

// The iteration count of an encrypted file's key derivation (PBES2 with
// PBKDF2, or the salt-and-count parameters of PBES1 and the PKCS#12 schemes),
// saturated at UINT64_MAX; 0 when the file is no encrypted key or its count
// cannot be read.
uint64_t Iterations(const char *data, size_t size);

// True when the file is an EncryptedPrivateKeyInfo under one of the PKCS#12
// password-based schemes (SHA-1 with 3DES or 2DES) that Mbed TLS decrypts
// itself.
bool DecryptedByMbedTls(const char *data, size_t size);

enum class Decrypted {
    Ok,             // der holds the PrivateKeyInfo
    WrongPassword,  // the padding or the structure inside is wrong
    TooCostly,      // more than kMaxIterations
    Unsupported,    // not PBES2 with PBKDF2 (HMAC-SHA1 or -SHA256) and
                    // AES-128/192/256-CBC or DES-EDE3-CBC, or malformed
};

// Decrypts a PBES2-encrypted key file into the DER of its PrivateKeyInfo.
// der is emptied first; it holds bytes only for Ok.
Decrypted Decrypt(const char *data, size_t size, const char *password, size_t passwordLength, SecretBytes &der);

// EC private keys whose curve is given by its parameters (a SEC 1
// SpecifiedECDomain, as "openssl ecparam -param_enc explicit" writes) rather
// than by name: Mbed TLS reads none of them. When the parameters are exactly
// those of a curve Mbed TLS knows, named becomes the same key with that
// curve named, in the same form (SEC 1 ECPrivateKey or PKCS#8
// PrivateKeyInfo, DER), and the result is true; false, with named empty,
// for anything else (named curves included).
bool NameExplicitCurve(const unsigned char *der, size_t length, SecretBytes &named);
// The same for a whole key file: DER, or the PEM block "EC PRIVATE KEY"
// (decrypted with the password where it says it is encrypted) or
// "PRIVATE KEY", or an EncryptedPrivateKeyInfo under one of the PKCS#12
// schemes Mbed TLS decrypts (at most kMaxIterations); data is
// zero-terminated at data[size]. A wrong password gives false.
bool NameExplicitCurveFile(const char *data, size_t size, const char *password, size_t passwordLength,
                           SecretBytes &named);

// True when der is exactly one PrivateKeyInfo (version 0 or 1) of an Ed25519
// key: algorithm 1.3.101.112 without parameters, a 32-byte private key.
bool IsEd25519(const unsigned char *der, size_t length);

}  // namespace pkcs8
