// SHA-256 with its compression on the SHA extensions (one block after
// another, or four independent blocks interleaved), on eight lanes in AVX2 or
// AVX-512 registers (many independent short inputs where the SHA extensions
// are missing), or on Mbed TLS's own code where neither is available.
#include "sha256.h"

#include "cpufeatures.h"
#include "mbedtls_compat.h"
#include "sha2_lanes.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

const uint32_t kSha256InitialState[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};


namespace {

constexpr uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

inline void StoreBE32(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

#if defined(__x86_64__)

// The SHA extensions. SHA256RNDS2 runs two rounds on the state split as
// (A, B, E, F) and (C, D, G, H), highest word first, taking W + K for the
// two rounds from the low half of its third operand; SHA256MSG1 and
// SHA256MSG2 compute the sigma0 and sigma1 parts of four schedule words.
#define SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

SHA_TARGET void CompressShaNi(uint32_t state[8], const unsigned char *blocks, size_t count)
{
    const __m128i bswap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    // From (a, b, c, d) and (e, f, g, h), lowest word first, to (F, E, B, A)
    // and (H, G, D, C).
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state)), 0xB1);  // b a d c
    __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state + 4)), 0x1B);  // h g f e
    __m128i abef = _mm_alignr_epi8(abcd, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, abcd, 0xF0);

    for (size_t b = 0; b < count; ++b, blocks += 64) {
        const __m128i abef_in = abef, cdgh_in = cdgh;
        __m128i m[4];
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i)
            m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(blocks + 16 * i)), bswap);
#pragma GCC unroll 16
        for (int g = 0; g < 16; ++g) {
            if (g >= 4) {
                // W[4g .. 4g+3] from the four groups before it.
                __m128i x = _mm_add_epi32(_mm_sha256msg1_epu32(m[g & 3], m[(g + 1) & 3]),
                                          _mm_alignr_epi8(m[(g + 3) & 3], m[(g + 2) & 3], 4));
                m[g & 3] = _mm_sha256msg2_epu32(x, m[(g + 3) & 3]);
            }
            __m128i wk = _mm_add_epi32(m[g & 3], _mm_loadu_si128(reinterpret_cast<const __m128i *>(kRoundConstants + 4 * g)));
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0E));
        }
        abef = _mm_add_epi32(abef, abef_in);
        cdgh = _mm_add_epi32(cdgh, cdgh_in);
    }

    __m128i feba = _mm_shuffle_epi32(abef, 0x1B);  // a b e f
    __m128i hgdc = _mm_shuffle_epi32(cdgh, 0xB1);  // g h c d
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state), _mm_blend_epi16(feba, hgdc, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state + 4), _mm_alignr_epi8(hgdc, feba, 8));
}

// N one-block compressions from a common start, the lanes' rounds
// interleaved: one lane alone waits on each SHA256RNDS2 in turn, while N
// independent lanes keep the unit busy.
template <int N>
SHA_TARGET void CompressShaNiLanes(const uint32_t start[8], const unsigned char *const blocks[N],
                                   unsigned char digests[][32])
{
    const __m128i bswap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    const __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(start)), 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(start + 4)), 0x1B);
    const __m128i abef_in = _mm_alignr_epi8(abcd, efgh, 8);
    const __m128i cdgh_in = _mm_blend_epi16(efgh, abcd, 0xF0);
    __m128i abef[N], cdgh[N], m[N][4];
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) {
        abef[j] = abef_in;
        cdgh[j] = cdgh_in;
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i)
            m[j][i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(blocks[j] + 16 * i)), bswap);
    }
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
        const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i *>(kRoundConstants + 4 * g));
#pragma GCC unroll 8
        for (int j = 0; j < N; ++j) {
            if (g >= 4) {
                __m128i x = _mm_add_epi32(_mm_sha256msg1_epu32(m[j][g & 3], m[j][(g + 1) & 3]),
                                          _mm_alignr_epi8(m[j][(g + 3) & 3], m[j][(g + 2) & 3], 4));
                m[j][g & 3] = _mm_sha256msg2_epu32(x, m[j][(g + 3) & 3]);
            }
            const __m128i wk = _mm_add_epi32(m[j][g & 3], k);
            cdgh[j] = _mm_sha256rnds2_epu32(cdgh[j], abef[j], wk);
            abef[j] = _mm_sha256rnds2_epu32(abef[j], cdgh[j], _mm_shuffle_epi32(wk, 0x0E));
        }
    }
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) {
        const __m128i feba = _mm_shuffle_epi32(_mm_add_epi32(abef[j], abef_in), 0x1B);  // a b e f
        const __m128i hgdc = _mm_shuffle_epi32(_mm_add_epi32(cdgh[j], cdgh_in), 0xB1);  // g h c d
        _mm_storeu_si128(reinterpret_cast<__m128i *>(digests[j]),
                         _mm_shuffle_epi8(_mm_blend_epi16(feba, hgdc, 0xF0), bswap));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(digests[j] + 16),
                         _mm_shuffle_epi8(_mm_alignr_epi8(hgdc, feba, 8), bswap));
    }
}

#undef SHA_TARGET

// Eight lanes: lane j of every vector belongs to input j, built for AVX2 and
// for AVX-512 (which adds single-instruction rotations and three-input logic).
typedef uint32_t V8 __attribute__((vector_size(32)));
typedef uint8_t B32 __attribute__((vector_size(32)));

// The helpers below are always inlined into the functions built for one
// instruction set, so no vector value crosses a call between code built with
// and without it, and the ABI note about vector arguments does not apply. (It
// is given where the helpers are instantiated, so it stays off for the file.)
#pragma GCC diagnostic ignored "-Wpsabi"

// The round constants already repeated across the lanes, so that each
// round adds one straight from memory.
alignas(32) constexpr auto kBroadcastConstants = [] {
    std::array<uint32_t[8], 64> t{};
    for (int i = 0; i < 64; ++i)
        for (int j = 0; j < 8; ++j)
            t[i][j] = kRoundConstants[i];
    return t;
}();

// Rows to columns: r[i] lane j becomes r[j] lane i.
[[gnu::always_inline]] inline void Transpose8(V8 r[8])
{
    V8 a[8], b[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; i += 2) {
        a[i] = __builtin_shufflevector(r[i], r[i + 1], 0, 8, 1, 9, 4, 12, 5, 13);
        a[i + 1] = __builtin_shufflevector(r[i], r[i + 1], 2, 10, 3, 11, 6, 14, 7, 15);
    }
#pragma GCC unroll 8
    for (int i = 0; i < 8; i += 4) {
#pragma GCC unroll 2
        for (int k = 0; k < 2; ++k) {
            b[i + k] = __builtin_shufflevector(a[i + k], a[i + k + 2], 0, 1, 8, 9, 4, 5, 12, 13);
            b[i + k + 2] = __builtin_shufflevector(a[i + k], a[i + k + 2], 2, 3, 10, 11, 6, 7, 14, 15);
        }
    }
    // b[0..3] hold rows 0-3 of the result in their low halves and rows 4-7
    // in their high halves; likewise b[4..7] for the columns 4-7.
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
        const int row = (k & 1) * 2 + (k >> 1);  // b[k] holds result row `row`
        r[row] = __builtin_shufflevector(b[k], b[k + 4], 0, 1, 2, 3, 8, 9, 10, 11);
        r[row + 4] = __builtin_shufflevector(b[k], b[k + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
}

[[gnu::always_inline]] inline V8 ByteSwap(const V8 &v)
{
    const B32 swapped = __builtin_shufflevector((B32)v, (B32)v, 3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 19, 18, 17,
                                                     16, 23, 22, 21, 20, 27, 26, 25, 24, 31, 30, 29, 28);
    return (V8)swapped;
}

[[gnu::always_inline]] inline void CompressX8Body(const uint32_t start[8], const unsigned char *const blocks[8],
                                                  unsigned char digests[8][32])
{
    V8 w[16], s[8];
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
        memcpy(&w[j], blocks[j], 32);
        memcpy(&w[j + 8], blocks[j] + 32, 32);
    }
    V8 lo[8], hi[8];
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
        lo[j] = ByteSwap(w[j]);
        hi[j] = ByteSwap(w[j + 8]);
    }
    Transpose8(lo);
    Transpose8(hi);
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        w[i] = lo[i];
        w[i + 8] = hi[i];
        s[i] = start[i] - V8{};
    }
    sha2lanes::Rounds<sha2lanes::Sha256Shape>(s, w, kBroadcastConstants.data());
    Transpose8(s);
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
        const V8 out = ByteSwap(s[j]);
        memcpy(digests[j], &out, 32);
    }
}

__attribute__((target("avx2"))) void CompressX8Avx2(const uint32_t start[8], const unsigned char *const blocks[8],
                                                    unsigned char digests[8][32])
{
    CompressX8Body(start, blocks, digests);
}

__attribute__((target("avx2,avx512f,avx512vl"))) void CompressX8Avx512(const uint32_t start[8],
                                                                        const unsigned char *const blocks[8],
                                                                        unsigned char digests[8][32])
{
    CompressX8Body(start, blocks, digests);
}

#endif  // __x86_64__

}  // namespace

void Sha256Compress(uint32_t state[8], const unsigned char *blocks, size_t count)
{
#if defined(__x86_64__)
    if (cpu::Has(cpu::kShaNi)) {
        CompressShaNi(state, blocks, count);
        return;
    }
#endif
    compat::Sha256ProcessBlocks(state, blocks, count);
}

void Sha256CompressX8(const uint32_t start[8], const unsigned char *const blocks[8], unsigned char digests[8][32])
{
    // A lane left out computes a block in use, and its result is dropped.
    int first = 0;
    while (first < 8 && !blocks[first])
        ++first;
    if (first == 8)
        return;
    const unsigned char *lanes[8];
    for (int j = 0; j < 8; ++j)
        lanes[j] = blocks[j] ? blocks[j] : blocks[first];
#if defined(__x86_64__)
    const unsigned features = cpu::Features();
    if (features & cpu::kShaNi) {
        // Measured faster here than eight lanes in vector registers.
        for (int j = 0; j < 8; j += 4)
            if (blocks[j] || blocks[j + 1] || blocks[j + 2] || blocks[j + 3])
                CompressShaNiLanes<4>(start, lanes + j, digests + j);
        return;
    }
    if (features & cpu::kAvx512) {
        CompressX8Avx512(start, lanes, digests);
        return;
    }
    if (features & cpu::kAvx2) {
        CompressX8Avx2(start, lanes, digests);
        return;
    }
#endif
    for (int j = 0; j < 8; ++j) {
        if (!blocks[j])
            continue;
        uint32_t s[8];
        memcpy(s, start, sizeof s);
        Sha256Compress(s, blocks[j], 1);
        for (int i = 0; i < 8; ++i)
            StoreBE32(digests[j] + 4 * i, s[i]);
    }
}

bool Sha256LanesAreFast()
{
    return (cpu::Features() & (cpu::kShaNi | cpu::kAvx2)) != 0;
}

void Sha256Start(Sha256Context *ctx)
{
    memcpy(ctx->state, kSha256InitialState, sizeof ctx->state);
    ctx->length = 0;
}

void Sha256Update(Sha256Context *ctx, const unsigned char *in, size_t len)
{
    if (len == 0)
        return;
    size_t used = static_cast<size_t>(ctx->length % 64);
    ctx->length += len;
    if (used) {
        const size_t take = 64 - used < len ? 64 - used : len;
        memcpy(ctx->block + used, in, take);
        in += take;
        len -= take;
        if (used + take < 64)
            return;
        Sha256Compress(ctx->state, ctx->block, 1);
    }
    if (len >= 64) {
        const size_t whole = len / 64;
        Sha256Compress(ctx->state, in, whole);
        in += 64 * whole;
        len -= 64 * whole;
    }
    if (len)
        memcpy(ctx->block, in, len);
}

void Sha256Finish(Sha256Context *ctx, unsigned char digest[32])
{
    // 0x80, zeros up to 56 bytes into a block, the bit length in 64 bits.
    const size_t used = static_cast<size_t>(ctx->length % 64);
    const uint64_t bits = ctx->length * 8;
    ctx->block[used] = 0x80;
    if (used >= 56) {
        memset(ctx->block + used + 1, 0, 63 - used);
        Sha256Compress(ctx->state, ctx->block, 1);
        memset(ctx->block, 0, 56);
    } else {
        memset(ctx->block + used + 1, 0, 55 - used);
    }
    StoreBE32(ctx->block + 56, static_cast<uint32_t>(bits >> 32));
    StoreBE32(ctx->block + 60, static_cast<uint32_t>(bits));
    Sha256Compress(ctx->state, ctx->block, 1);
    for (int i = 0; i < 8; ++i)
        StoreBE32(digest + 4 * i, ctx->state[i]);
}

void Sha256(const unsigned char *in, size_t len, unsigned char digest[32])
{
    Sha256Context ctx;
    Sha256Start(&ctx);
    Sha256Update(&ctx, in, len);
    Sha256Finish(&ctx, digest);
}
