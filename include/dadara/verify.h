// Local verification of the signing server's signatures against a public-key
// record it listed (RSA PKCS#1 v1.5 and PSS, ECDSA on P-256/384/521,
// Ed25519, ML-DSA, SPHINCS+ and Falcon), without a server request; the DER
// DigestInfo that PKCS#1 v1.5 signatures carry; and the reading of ECDSA
// signature files, which hold DER or a raw r and s.
//
// The calls take the handle first: a null or foreign handle fails without an
// error record; otherwise the handle's error stack is emptied first and a
// failure leaves its reason there. A signature that does not match is
// always error 22 (DADARA_ERR_SIGNATURE_MISMATCH).
#pragma once

#include "dadara/hsmapi.h"
#include "dadara/pkcs11.h"

#include <cstddef>
#include <cstdint>
#include <vector>

struct DadAraHandle;

// The longest signature file worth reading: the largest post-quantum
// signature (SPHINCS+-256f) has 49,856 bytes.
inline constexpr size_t DADARA_MAX_SIGNATURE_FILE = 64 * 1024;

// 1 when the signature is valid for the data under the key, else 0 with the
// reason on the stack. The key is a public-key record (ObjectType 2) that
// is created and uploaded. The data is the hash for RSA and ECDSA (for
// DADARA_CKM_RSA_PKCS the whole DigestInfo) and the message itself for
// Ed25519 and the post-quantum schemes. The mechanism chooses the RSA
// padding and hash and is not read for other key types; the PSS mechanisms
// take their hash, MGF1 hash and exact salt length from a "PKCSPSS"
// parameter (HashAlg 13, none, means the MGF1 hash). An ECDSA signature is r
// followed by s, each half of it.
//
// Errors (context "DadAraVerifySignature" unless named):
//   3 key, data or signature missing; 4 data or signature of length 0;
//   19 not a public key; 15 key pending or not uploaded;
//   20 unknown key type, missing or unsupported curve;
//   21 ("VerifyRSASignature") unknown RSA mechanism, PSS hash or MGF;
//   3 ("VerifyRSASignature") PSS mechanism without a "PKCSPSS" parameter;
//   8 key material that Mbed TLS refuses (RSA, EC), or another Mbed TLS
//     failure ("VerifyRSASignature", "VerifyECSignature");
//   14 ("VerifyEDSignature") an Ed448 key;
//   5 ("VerifyPQSignature") parameter set outside the key type's range;
//   6 ("VerifyPQSignature") any post-quantum failure, a mismatch included;
//   22 the signature did not match, including inputs that do not fit the
//     key: an RSA signature not exactly as long as the modulus (leading
//     zero bytes of Modulus do not count), a hash of another length than the
//     mechanism's, an Ed25519 key other than 32 bytes or a signature other
//     than 64, an ECDSA signature of odd length.
int DadAraVerifySignature(DadAraHandle *handle, const HsmObject *key, uint64_t mechanism,
                          const DadAraMechanismParameter *parameter, const unsigned char *data, uint64_t data_length,
                          const unsigned char *signature, uint64_t signature_length);

// For the digest mechanisms (DADARA_CKM_MD5 ... DADARA_CKM_SHA512) the DER
// DigestInfo of the hash, which must have the hash's length (else error 1
// naming it); for any other mechanism a copy of the hash. 1 with a new
// buffer (free it with DadAraFreeMessageDigest), or 0 with null and 0 in the
// out-parameters. Context "DadAraCreateMessageDigest"; 3 for a missing
// argument, 4 for an empty hash, 1 when memory runs out.
int DadAraCreateMessageDigest(DadAraHandle *handle, uint64_t mechanism, const unsigned char *hash,
                              uint64_t hash_length, unsigned char **digest, uint64_t *digest_length);
// Frees a digest; 1, or 0 (nothing freed) for a bad handle or a null digest.
int DadAraFreeMessageDigest(DadAraHandle *handle, unsigned char *digest);

// --- ECDSA signature files ------------------------------------------------------

enum class EcSignatureForm {
    Raw,       // not DER: the bytes as they are
    Der,       // DER, turned into r followed by s
    DerUnfit,  // DER whose r or s is longer than the key's field: r = s = 0, which never verifies
};

// Turns the content of an ECDSA signature file into the signature that
// DadAraVerifySignature takes for an EC key. The file is DER only when one
// SEQUENCE spans it exactly and holds two positive INTEGERs (definite
// lengths, short or long form); r and s are then written big-endian into
// halves of (ECPoint length - 1) bytes each. Anything else, and any file
// for a key without an uncompressed-size ECPoint, is passed on unchanged.
// Nothing is read beyond the length given.
EcSignatureForm EcSignatureFromFile(const HsmObject *key, const unsigned char *bytes, size_t length,
                                    std::vector<unsigned char> &signature);
