// Every difference between Mbed TLS 2.28 and 3.6 that this project meets is
// handled here, and nowhere else. Code includes this header instead of the
// individual Mbed TLS headers where a difference matters.
#pragma once

#include <mbedtls/version.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/md.h>
#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>
#include <mbedtls/sha512.h>
#include <mbedtls/error.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#if MBEDTLS_VERSION_NUMBER >= 0x03000000
#define DADARA_MBEDTLS3 1
#else
#define DADARA_MBEDTLS3 0
#endif

// Fields that 3.x made private are reached through this macro.
#if DADARA_MBEDTLS3
#define DADARA_MBEDTLS_FIELD(f) MBEDTLS_PRIVATE(f)
#else
#define DADARA_MBEDTLS_FIELD(f) f
#endif

namespace compat {

// "Mbed TLS 2.28.3": the version actually linked, not the one compiled against.
inline const char *MbedTlsVersionText()
{
    static char text[32];
    char version[18] = {0};
    mbedtls_version_get_string(version);
    snprintf(text, sizeof text, "Mbed TLS %s", version);
    return text;
}

// One-shot hashes: 2.28 spells them with a _ret suffix, 3.x without.
inline int Sha1(const unsigned char *in, size_t len, unsigned char out[20])
{
#if DADARA_MBEDTLS3
    return mbedtls_sha1(in, len, out);
#else
    return mbedtls_sha1_ret(in, len, out);
#endif
}

inline int Sha256(const unsigned char *in, size_t len, unsigned char out[32], bool is224 = false)
{
#if DADARA_MBEDTLS3
    return mbedtls_sha256(in, len, out, is224 ? 1 : 0);
#else
    return mbedtls_sha256_ret(in, len, out, is224 ? 1 : 0);
#endif
}

inline int Sha512(const unsigned char *in, size_t len, unsigned char out[64], bool is384 = false)
{
#if DADARA_MBEDTLS3
    return mbedtls_sha512(in, len, out, is384 ? 1 : 0);
#else
    return mbedtls_sha512_ret(in, len, out, is384 ? 1 : 0);
#endif
}

// Streaming SHA-256/512 contexts.
inline int Sha256Start(mbedtls_sha256_context *c, bool is224 = false)
{
#if DADARA_MBEDTLS3
    return mbedtls_sha256_starts(c, is224 ? 1 : 0);
#else
    return mbedtls_sha256_starts_ret(c, is224 ? 1 : 0);
#endif
}
inline int Sha256Update(mbedtls_sha256_context *c, const unsigned char *in, size_t len)
{
#if DADARA_MBEDTLS3
    return mbedtls_sha256_update(c, in, len);
#else
    return mbedtls_sha256_update_ret(c, in, len);
#endif
}
inline int Sha256Finish(mbedtls_sha256_context *c, unsigned char out[32])
{
#if DADARA_MBEDTLS3
    return mbedtls_sha256_finish(c, out);
#else
    return mbedtls_sha256_finish_ret(c, out);
#endif
}
inline int Sha512Start(mbedtls_sha512_context *c, bool is384 = false)
{
#if DADARA_MBEDTLS3
    return mbedtls_sha512_starts(c, is384 ? 1 : 0);
#else
    return mbedtls_sha512_starts_ret(c, is384 ? 1 : 0);
#endif
}
inline int Sha512Update(mbedtls_sha512_context *c, const unsigned char *in, size_t len)
{
#if DADARA_MBEDTLS3
    return mbedtls_sha512_update(c, in, len);
#else
    return mbedtls_sha512_update_ret(c, in, len);
#endif
}
inline int Sha512Finish(mbedtls_sha512_context *c, unsigned char out[64])
{
#if DADARA_MBEDTLS3
    return mbedtls_sha512_finish(c, out);
#else
    return mbedtls_sha512_finish_ret(c, out);
#endif
}

} // namespace compat
