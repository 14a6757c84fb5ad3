// Every difference between Mbed TLS 2.28 and 3.6 that this project meets is
// handled here, and nowhere else. Code includes this header instead of the
// individual Mbed TLS headers where a difference matters: the library, and
// the programs that call Mbed TLS themselves (target orvalt_mbedtls_compat).
#pragma once

#include <mbedtls/version.h>
#include <mbedtls/bignum.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/md.h>
#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>
#include <mbedtls/sha512.h>
#include <mbedtls/error.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509.h>
#include <mbedtls/x509_crt.h>
#include <mbedtls/platform.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/pk.h>
#include <mbedtls/pkcs12.h>
#include <mbedtls/pkcs5.h>
#include <mbedtls/rsa.h>
#include <psa/crypto.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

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

#if DADARA_MBEDTLS3 && MBEDTLS_VERSION_NUMBER >= 0x03050000
// 3.5 moved the DER name reader to a library-internal header; the symbol is
// still exported.
extern "C" int mbedtls_x509_get_name(unsigned char **p, const unsigned char *end, mbedtls_x509_name *cur);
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

// Library code hashes SHA-256 through sha256.h (which takes the SHA extensions
// where the processor has them); the Mbed TLS forms stay for SHA-224 and as
// the reference the tests compare with.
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

// Mbed TLS's own compression function applied to whole blocks from a given
// state (the portable path of the SHA-256 entry point, and SHA-512 from a
// midstate). The state words live in a field that 3.x made private.
inline void Sha256ProcessBlocks(uint32_t state[8], const unsigned char *blocks, size_t count)
{
    mbedtls_sha256_context c;
    mbedtls_sha256_init(&c);
    for (int i = 0; i < 8; ++i)
        c.DADARA_MBEDTLS_FIELD(state)[i] = state[i];
    for (size_t b = 0; b < count; ++b)
        mbedtls_internal_sha256_process(&c, blocks + 64 * b);
    for (int i = 0; i < 8; ++i)
        state[i] = static_cast<uint32_t>(c.DADARA_MBEDTLS_FIELD(state)[i]);
    mbedtls_sha256_free(&c);
}

inline void Sha512ProcessBlocks(uint64_t state[8], const unsigned char *blocks, size_t count)
{
    mbedtls_sha512_context c;
    mbedtls_sha512_init(&c);
    for (int i = 0; i < 8; ++i)
        c.DADARA_MBEDTLS_FIELD(state)[i] = state[i];
    for (size_t b = 0; b < count; ++b)
        mbedtls_internal_sha512_process(&c, blocks + 128 * b);
    for (int i = 0; i < 8; ++i)
        state[i] = c.DADARA_MBEDTLS_FIELD(state)[i];
    mbedtls_sha512_free(&c);
}

// An RSA context for public-key operations: 2.28 takes the padding and
// hash at start, 3.x sets them apart (they are not used by the raw
// public operation either way).
inline void RsaInit(mbedtls_rsa_context *ctx)
{
#if DADARA_MBEDTLS3
    mbedtls_rsa_init(ctx);
#else
    mbedtls_rsa_init(ctx, MBEDTLS_RSA_PKCS_V15, 0);
#endif
}

// Reads an elliptic-curve point given in the uncompressed form (0x04 X Y)
// only: later 3.x versions also read compressed points, 2.28 refuses them
// as a feature it lacks, and every version here does the same.
inline int EcpReadUncompressedPoint(const mbedtls_ecp_group *grp, mbedtls_ecp_point *point,
                                    const unsigned char *buf, size_t length)
{
    if (buf == nullptr || length == 0)
        return MBEDTLS_ERR_ECP_BAD_INPUT_DATA;
    if (buf[0] != 0x04)
        return MBEDTLS_ERR_ECP_FEATURE_UNAVAILABLE;
    return mbedtls_ecp_point_read_binary(grp, point, buf, length);
}

#if DADARA_MBEDTLS3 && defined(MBEDTLS_SSL_PROTO_TLS1_2) && defined(MBEDTLS_SSL_PROTO_TLS1_3) && \
    defined(MBEDTLS_SSL_HANDSHAKE_WITH_CERT_ENABLED)
#define DADARA_MBEDTLS_TLS12_AND_13 1
namespace detail {
// The signature algorithms a client offering TLS 1.2 and 1.3 sends: Mbed
// TLS's default list with RSA PKCS#1 v1.5 moved ahead of RSA-PSS. Both
// versions read this one list. A TLS 1.3 server must sign with PSS and
// passes over PKCS#1 v1.5; a TLS 1.2 server that follows the client's order
// takes PKCS#1 v1.5, the RSA signature 3.6.6 can check in TLS 1.2. Mbed TLS
// leaves out what its build lacks.
inline constexpr uint16_t kClientSigAlgs[] = {
    MBEDTLS_TLS1_3_SIG_ECDSA_SECP256R1_SHA256, MBEDTLS_TLS1_3_SIG_ECDSA_SECP384R1_SHA384,
    MBEDTLS_TLS1_3_SIG_ECDSA_SECP521R1_SHA512, MBEDTLS_TLS1_3_SIG_RSA_PKCS1_SHA512,
    MBEDTLS_TLS1_3_SIG_RSA_PKCS1_SHA384,       MBEDTLS_TLS1_3_SIG_RSA_PKCS1_SHA256,
    MBEDTLS_TLS1_3_SIG_RSA_PSS_RSAE_SHA512,    MBEDTLS_TLS1_3_SIG_RSA_PSS_RSAE_SHA384,
    MBEDTLS_TLS1_3_SIG_RSA_PSS_RSAE_SHA256,    MBEDTLS_TLS1_3_SIG_NONE,
};
}  // namespace detail
#else
#define DADARA_MBEDTLS_TLS12_AND_13 0
#endif

// A client configuration's versions and signature algorithms. TLS 1.2 is
// the lowest version accepted (2.28 as Debian builds it still enables TLS
// 1.0 and 1.1 by default); the highest is the highest the build has.
inline void SslConfClient(mbedtls_ssl_config *conf)
{
#if DADARA_MBEDTLS3
    mbedtls_ssl_conf_min_tls_version(conf, MBEDTLS_SSL_VERSION_TLS1_2);
#else
    mbedtls_ssl_conf_min_version(conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
#endif
#if DADARA_MBEDTLS_TLS12_AND_13
    mbedtls_ssl_conf_sig_algs(conf, detail::kClientSigAlgs);
#endif
}

// True when the linked Mbed TLS refuses a TLS 1.2 server key exchange signed
// with RSA-PSS although its TLS 1.3 ClientHello offered PSS: 3.6.6 alone.
// The signature algorithm order above keeps most servers from choosing it;
// a TLS 1.2 server that picks by its own order still may.
inline bool RefusesTls12RsaPss()
{
#if DADARA_MBEDTLS_TLS12_AND_13
    return mbedtls_version_get_number() == 0x03060600;
#else
    return false;
#endif
}

// What to tell about a failed handshake when the linked Mbed TLS, not the
// server, is at fault; null otherwise. The handshake's state is read where
// 3.x keeps it private.
inline const char *SslHandshakeLimitText(const mbedtls_ssl_context *ssl, int rc)
{
#if DADARA_MBEDTLS_TLS12_AND_13 && defined(MBEDTLS_SSL_KEEP_PEER_CERTIFICATE)
    if (rc != MBEDTLS_ERR_SSL_ILLEGAL_PARAMETER || !RefusesTls12RsaPss() ||
        mbedtls_ssl_get_version_number(ssl) != MBEDTLS_SSL_VERSION_TLS1_2)
        return nullptr;
    const mbedtls_ssl_session *session = ssl->MBEDTLS_PRIVATE(session_negotiate);
    const mbedtls_x509_crt *peer = session ? session->MBEDTLS_PRIVATE(peer_cert) : nullptr;
    if (!peer || mbedtls_pk_get_type(&peer->pk) != MBEDTLS_PK_RSA)
        return nullptr;
    return "Mbed TLS 3.6.6 cannot check the RSA-PSS signature this TLS 1.2 server with an RSA certificate "
           "chose; the server must offer TLS 1.3 or RSA PKCS#1 v1.5 signatures, or the client use another Mbed "
           "TLS version";
#else
    (void)ssl;
    (void)rc;
    return nullptr;
#endif
}

// Read results after which the read is simply repeated. 3.x with TLS 1.3
// reports a session ticket that arrived after the handshake this way.
inline bool SslReadAgain(int rc)
{
    if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE)
        return true;
#if defined(MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET)
    if (rc == MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET)
        return true;
#endif
#if defined(MBEDTLS_ERR_SSL_CRYPTO_IN_PROGRESS)
    if (rc == MBEDTLS_ERR_SSL_CRYPTO_IN_PROGRESS)
        return true;
#endif
    return false;
}

// The basic-constraints CA flag; private in 3.x.
inline bool CrtIsCa(const mbedtls_x509_crt *crt)
{
    return crt->DADARA_MBEDTLS_FIELD(ca_istrue) != 0;
}

// The certificate's v3 extensions as Mbed TLS found them (the Extensions
// SEQUENCE inside the [3] tag; empty for a v1 certificate); private in 3.0
// only, public again from 3.1 on.
inline const mbedtls_x509_buf &CrtExtensions(const mbedtls_x509_crt *crt)
{
#if DADARA_MBEDTLS3 && MBEDTLS_VERSION_NUMBER < 0x03010000
    return crt->MBEDTLS_PRIVATE(v3_ext);
#else
    return crt->v3_ext;
#endif
}

// Multi-valued RDN marker of a parsed name node; private in 3.x.
inline unsigned char &NameNextMerged(mbedtls_x509_name *node)
{
    return node->DADARA_MBEDTLS_FIELD(next_merged);
}

// Frees the nodes that mbedtls_x509_get_name chained behind the caller's
// head node. The nodes point into the DER they were read from, so only the
// nodes themselves are freed: 3.x has a call for that, 2.28 does not (its
// mbedtls_asn1_free_named_data_list would also free the borrowed bytes).
inline void FreeX509NameChain(mbedtls_x509_name *head)
{
    if (!head)
        return;
#if DADARA_MBEDTLS3
    mbedtls_asn1_free_named_data_list_shallow(head->next);
#else
    mbedtls_x509_name *cur = head->next;
    while (cur) {
        mbedtls_x509_name *next = cur->next;
        mbedtls_platform_zeroize(cur, sizeof *cur);
        // Mbed TLS allocated the node itself: the plain free, also in a
        // tracked build (the parentheses keep its name from being replaced).
        (mbedtls_free)(cur);
        cur = next;
    }
#endif
    head->next = nullptr;
}

// The parts of an EC key pair; private in 3.x.
inline mbedtls_ecp_group &EcGroup(mbedtls_ecp_keypair *key)
{
    return key->DADARA_MBEDTLS_FIELD(grp);
}
inline mbedtls_mpi &EcSecret(mbedtls_ecp_keypair *key)
{
    return key->DADARA_MBEDTLS_FIELD(d);
}
inline mbedtls_ecp_point &EcPublic(mbedtls_ecp_keypair *key)
{
    return key->DADARA_MBEDTLS_FIELD(Q);
}

// The curve coefficient A of a short Weierstrass group, into a: a loaded
// group leaves it unset where it is -3 (as for the NIST curves), which 3.x
// asks through a call and 2.28 only through the field.
inline int EcGroupA(const mbedtls_ecp_group *grp, mbedtls_mpi *a)
{
#if DADARA_MBEDTLS3
    const bool minusThree = mbedtls_ecp_group_a_is_minus_3(grp);
#else
    const bool minusThree = grp->A.p == nullptr;
#endif
    return minusThree ? mbedtls_mpi_sub_int(a, &grp->P, 3) : mbedtls_mpi_copy(a, &grp->A);
}

// 0 when the private key of prv belongs to the public key of pub. 3.x
// blinds the scalar multiplication with a random generator of the caller's;
// 2.28 takes none.
inline int PkCheckPair(const mbedtls_pk_context *pub, const mbedtls_pk_context *prv)
{
#if DADARA_MBEDTLS3
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    int rc = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0);
    if (rc == 0)
        rc = mbedtls_pk_check_pair(pub, prv, mbedtls_ctr_drbg_random, &drbg);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
    return rc;
#else
    return mbedtls_pk_check_pair(pub, prv);
#endif
}

// Parses a private key (PEM text with its terminating zero, or DER) with an
// optional password. 3.x takes a random generator for the key checks; 2.28
// takes none, and f_rng is then unused.
inline int PkParseKey(mbedtls_pk_context *pk, const unsigned char *key, size_t keylen, const unsigned char *pwd,
                      size_t pwdlen, int (*f_rng)(void *, unsigned char *, size_t), void *p_rng)
{
#if DADARA_MBEDTLS3
    return mbedtls_pk_parse_key(pk, key, keylen, pwd, pwdlen, f_rng, p_rng);
#else
    (void)f_rng;
    (void)p_rng;
    return mbedtls_pk_parse_key(pk, key, keylen, pwd, pwdlen);
#endif
}

// PKCS#12 password-based decryption (the SHA-1 schemes with 3DES or 2DES
// that PKCS#8 files use) of len bytes into output, which has room for len
// bytes: the plaintext is the DER at its start. 3.x tells its length, 2.28
// does not; nothing here needs it. 0, or Mbed TLS's error
// (MBEDTLS_ERR_PKCS12_PASSWORD_MISMATCH for a wrong padding).
inline int Pkcs12PbeDecrypt(mbedtls_asn1_buf *params, mbedtls_cipher_type_t cipher, mbedtls_md_type_t md,
                            const unsigned char *password, size_t passwordLength, const unsigned char *input,
                            size_t len, unsigned char *output)
{
#if DADARA_MBEDTLS3
    size_t written = 0;
    return mbedtls_pkcs12_pbe_ext(params, MBEDTLS_PKCS12_PBE_DECRYPT, cipher, md, password, passwordLength, input,
                                  len, output, len, &written);
#else
    return mbedtls_pkcs12_pbe(params, MBEDTLS_PKCS12_PBE_DECRYPT, cipher, md, password, passwordLength, input, len,
                              output);
#endif
}

// PBKDF2 (RFC 8018) with HMAC over md. 3.x takes the digest by type; 2.28
// only through a prepared HMAC context.
inline int Pbkdf2Hmac(mbedtls_md_type_t md, const unsigned char *password, size_t passwordLength,
                      const unsigned char *salt, size_t saltLength, unsigned int iterations, unsigned char *key,
                      uint32_t keyLength)
{
#if DADARA_MBEDTLS3
    return mbedtls_pkcs5_pbkdf2_hmac_ext(md, password, passwordLength, salt, saltLength, iterations, keyLength,
                                         key);
#else
    const mbedtls_md_info_t *info = mbedtls_md_info_from_type(md);
    if (!info)
        return MBEDTLS_ERR_MD_BAD_INPUT_DATA;
    mbedtls_md_context_t ctx;
    mbedtls_md_init(&ctx);
    int rc = mbedtls_md_setup(&ctx, info, 1);
    if (rc == 0)
        rc = mbedtls_pkcs5_pbkdf2_hmac(&ctx, password, passwordLength, salt, saltLength, iterations, keyLength,
                                       key);
    mbedtls_md_free(&ctx);  // wipes the HMAC state, which holds the password
    return rc;
#endif
}

// The length to hand the key parsers for a key file held with a zero byte
// after its `size` bytes. Mbed TLS reads PEM only when the zero is counted;
// DER is its bytes alone, as 3.x refuses a DER key followed by anything
// (2.28 ignores what follows). PEM is recognised as Mbed TLS does: by its
// BEGIN line in the text before the first zero byte.
inline size_t PkKeyLength(const unsigned char *data, size_t size)
{
    if (!data)
        return 0;
    return strstr(reinterpret_cast<const char *>(data), "-----BEGIN") ? size + 1 : size;
}

// The PSA crypto layer is process-wide: 3.x needs it started before any TLS
// handshake, and freeing it while another connection still lives breaks that
// connection. It is therefore started by the first TLS session and freed when
// the last one ends. 2.28 does not use it for TLS but keeps the same rule.
namespace detail {
inline std::mutex psa_mutex;
inline unsigned psa_users = 0;
}  // namespace detail

// Returns 0, or the PSA status when the layer could not be started.
inline int PsaCryptoAcquire()
{
    std::lock_guard<std::mutex> lock(detail::psa_mutex);
    if (detail::psa_users == 0) {
        psa_status_t status = psa_crypto_init();
        if (status != PSA_SUCCESS)
            return static_cast<int>(status);
    }
    ++detail::psa_users;
    return 0;
}

inline void PsaCryptoRelease()
{
    std::lock_guard<std::mutex> lock(detail::psa_mutex);
    if (detail::psa_users == 0)
        return;
    if (--detail::psa_users == 0)
        mbedtls_psa_crypto_free();
}

inline unsigned PsaCryptoUsers()
{
    std::lock_guard<std::mutex> lock(detail::psa_mutex);
    return detail::psa_users;
}

} // namespace compat
