// PKCS#11 numbers that the library, the utility and the daemon share: object
// classes, key types and mechanisms. Mechanisms go to the server as they are,
// and local verification reads the RSA padding and hash from them. The
// post-quantum key types and mechanisms are the server's own numbers.
#pragma once

#include <cstdint>

// Object classes.
enum HsmObjectClass : uint32_t {
    HSM_CLASS_DATA = 0,
    HSM_CLASS_CERTIFICATE = 1,
    HSM_CLASS_PUBLIC_KEY = 2,
    HSM_CLASS_PRIVATE_KEY = 3,
    HSM_CLASS_SECRET_KEY = 4,
    HSM_CLASS_HW_FEATURE = 5,
    HSM_CLASS_DOMAIN_PARAMETERS = 6,
    HSM_CLASS_MECHANISM = 7,
    HSM_CLASS_OTP_KEY = 8,
};

// Key types.
enum HsmKeyType : uint32_t {
    HSM_KEY_RSA = 0,
    HSM_KEY_DSA = 1,
    HSM_KEY_EC = 3,
    HSM_KEY_DES = 19,
    HSM_KEY_DES3 = 21,
    HSM_KEY_AES = 31,
    HSM_KEY_CHACHA20 = 51,
    HSM_KEY_SALSA20 = 62,
    HSM_KEY_EDDSA = 64,
    HSM_KEY_MLDSA = 80,
    HSM_KEY_SPHINCS = 81,
    HSM_KEY_FALCON = 82,
};

// Signing mechanisms.
inline constexpr uint64_t DADARA_CKM_RSA_PKCS = 0x1;  // the data is the whole DigestInfo
inline constexpr uint64_t DADARA_CKM_SHA1_RSA_PKCS = 0x06;
inline constexpr uint64_t DADARA_CKM_RSA_PKCS_PSS = 0x0D;
inline constexpr uint64_t DADARA_CKM_SHA1_RSA_PKCS_PSS = 0x0E;
inline constexpr uint64_t DADARA_CKM_SHA256_RSA_PKCS = 0x40;
inline constexpr uint64_t DADARA_CKM_SHA384_RSA_PKCS = 0x41;
inline constexpr uint64_t DADARA_CKM_SHA512_RSA_PKCS = 0x42;
inline constexpr uint64_t DADARA_CKM_SHA256_RSA_PKCS_PSS = 0x43;
inline constexpr uint64_t DADARA_CKM_SHA384_RSA_PKCS_PSS = 0x44;
inline constexpr uint64_t DADARA_CKM_SHA512_RSA_PKCS_PSS = 0x45;
inline constexpr uint64_t DADARA_CKM_SHA224_RSA_PKCS = 0x46;
inline constexpr uint64_t DADARA_CKM_SHA224_RSA_PKCS_PSS = 0x47;
inline constexpr uint64_t DADARA_CKM_ECDSA = 0x1041;  // over a hash the caller made
inline constexpr uint64_t DADARA_CKM_ECDSA_SHA256 = 0x1044;
inline constexpr uint64_t DADARA_CKM_ECDSA_SHA384 = 0x1045;
inline constexpr uint64_t DADARA_CKM_ECDSA_SHA512 = 0x1046;
inline constexpr uint64_t DADARA_CKM_EDDSA = 0x1057;
inline constexpr uint64_t DADARA_CKM_MLDSA = 0x80000002;
inline constexpr uint64_t DADARA_CKM_SPHINCS = 0x80000004;
inline constexpr uint64_t DADARA_CKM_FALCON = 0x80000006;

// Digest mechanisms.
inline constexpr uint64_t DADARA_CKM_MD5 = 0x210;
inline constexpr uint64_t DADARA_CKM_SHA_1 = 0x220;
inline constexpr uint64_t DADARA_CKM_RIPEMD160 = 0x240;
inline constexpr uint64_t DADARA_CKM_SHA256 = 0x250;
inline constexpr uint64_t DADARA_CKM_SHA224 = 0x255;
inline constexpr uint64_t DADARA_CKM_SHA384 = 0x260;
inline constexpr uint64_t DADARA_CKM_SHA512 = 0x270;

// MGF1 hashes of a "PKCSPSS" parameter.
inline constexpr uint64_t DADARA_CKG_MGF1_SHA1 = 1;
inline constexpr uint64_t DADARA_CKG_MGF1_SHA256 = 2;
inline constexpr uint64_t DADARA_CKG_MGF1_SHA384 = 3;
inline constexpr uint64_t DADARA_CKG_MGF1_SHA512 = 4;
inline constexpr uint64_t DADARA_CKG_MGF1_SHA224 = 5;
