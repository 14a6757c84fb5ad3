/*
 * Runs the SHA-512 compression function on blocks that the caller has already padded, starting
 * from a state the caller supplies. Single-lane work is passed to Mbed TLS, while the four-lane
 * entry point picks an AVX-512, AVX2 or one-by-one path from the processor's features at run time.
 * Both vector paths share one body, which turns four blocks into vectors holding the same word of
 * every lane, runs the rounds and turns the states back into one digest per lane. All paths must
 * give identical bytes.
 */
#include "pq/sha512.h"

#include "cpufeatures.h"
#include "mbedtls_compat.h"
#include "sha2_lanes.h"

#include <array>
#include <cstring>

namespace pq {

const uint64_t kSha512InitialState[8] = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
};

namespace {

// One constant for each of the 80 rounds, kept as scalars and widened for the vector code in
// kBroadcastConstants.
constexpr uint64_t kRoundConstants[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL,
};

inline void StoreBE64(uint8_t *p, uint64_t v)
{
    // The shift falls from 56 to 0, so the most significant byte lands in p[0] whatever the host's
    // byte order.
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

#if defined(__x86_64__)

// Four lanes of 64-bit words, built for AVX2 and for AVX-512 (single-
// instruction rotations and three-input logic). The helpers are always
// inlined into those two functions, so no vector value crosses a call
// between code built with and without them and the ABI note about vector
// arguments does not apply. (It is given where the helpers are instantiated,
// so it stays off for the file.)
#pragma GCC diagnostic ignored "-Wpsabi"

typedef uint64_t Q4 __attribute__((vector_size(32)));
// Byte view of the same 32 bytes, which lets ByteSwap shuffle single bytes.
typedef uint8_t B32 __attribute__((vector_size(32)));

// The round constants already repeated across the lanes, so that each
// round adds one straight from memory.
alignas(32) constexpr auto kBroadcastConstants = [] {
    // A std::array because a lambda cannot return a plain array; the table is filled at compile
    // time.
    std::array<uint64_t[4], 80> t{};
    for (int i = 0; i < 80; ++i)
        for (int j = 0; j < 4; ++j)
            t[i][j] = kRoundConstants[i];
    return t;
}();

// Rows to columns: r[i] lane j becomes r[j] lane i.
[[gnu::always_inline]] inline void Transpose4(Q4 r[4])
{
    // With rows a, b, c, d, this first stage pairs neighbours: a0 becomes a[0] b[0] a[2] b[2] and
    // a2 becomes c[0] d[0] c[2] d[2]. Joining their low halves then gives a[0] b[0] c[0] d[0], the
    // new r[0], and their high halves give r[2].
    const Q4 a0 = __builtin_shufflevector(r[0], r[1], 0, 4, 2, 6);
    const Q4 a1 = __builtin_shufflevector(r[0], r[1], 1, 5, 3, 7);
    const Q4 a2 = __builtin_shufflevector(r[2], r[3], 0, 4, 2, 6);
    const Q4 a3 = __builtin_shufflevector(r[2], r[3], 1, 5, 3, 7);
    r[0] = __builtin_shufflevector(a0, a2, 0, 1, 4, 5);
    r[1] = __builtin_shufflevector(a1, a3, 0, 1, 4, 5);
    r[2] = __builtin_shufflevector(a0, a2, 2, 3, 6, 7);
    r[3] = __builtin_shufflevector(a1, a3, 2, 3, 6, 7);
}

[[gnu::always_inline]] inline Q4 ByteSwap(const Q4 &v)
{
    // Reverses the bytes within each 64-bit word but leaves the words in place, converting between
    // SHA-512's big-endian words and x86's little-endian ones.
    return (Q4)__builtin_shufflevector((B32)v, (B32)v, 7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 23, 22, 21, 20,
                                             19, 18, 17, 16, 31, 30, 29, 28, 27, 26, 25, 24);
}

[[gnu::always_inline]] inline void CompressX4Body(const uint64_t start[8], const uint8_t *const blocks[4],
                                                  uint8_t digests[4][64])
{
    Q4 w[16], s[8];
#pragma GCC unroll 4
    // Each pass loads 32 bytes, or four message words, from every lane. For q = 2 these are bytes
    // 64 to 95, and after the transpose rows[i] holds word 8 + i of all four blocks.
    for (int q = 0; q < 4; ++q) {
        Q4 rows[4];
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) {
            // memcpy because the block pointers need not be 32-byte aligned.
            memcpy(&rows[j], blocks[j] + 32 * q, 32);
            rows[j] = ByteSwap(rows[j]);
        }
        Transpose4(rows);
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i)
            w[4 * q + i] = rows[i];
    }
#pragma GCC unroll 8
    // Subtracting a zero vector from a scalar copies the scalar into all four lanes, so every lane
    // begins at the same state.
    for (int i = 0; i < 8; ++i)
        s[i] = start[i] - Q4{};
    sha2lanes::Rounds<sha2lanes::Sha512Shape>(s, w, kBroadcastConstants.data());
    // The state words go back from one vector per word to one per lane: s[j] then holds words 0 to
    // 3 of lane j, and s[j + 4] its words 4 to 7.
    Transpose4(s);
    Transpose4(s + 4);
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
        const Q4 lo = ByteSwap(s[j]), hi = ByteSwap(s[j + 4]);
        memcpy(digests[j], &lo, 32);
        memcpy(digests[j] + 32, &hi, 32);
    }
}

// May run only after a check for AVX2, since the target attribute lets the whole body use those
// instructions.
__attribute__((target("avx2"))) void CompressX4Avx2(const uint64_t start[8], const uint8_t *const blocks[4],
                                                    uint8_t digests[4][64])
{
    CompressX4Body(start, blocks, digests);
}

__attribute__((target("avx2,avx512f,avx512vl"))) void CompressX4Avx512(const uint64_t start[8],
                                                                        const uint8_t *const blocks[4],
                                                                        uint8_t digests[4][64])
{
    CompressX4Body(start, blocks, digests);
}

#endif  // __x86_64__

}  // namespace

// Updates state in place and adds no padding or length.
void Sha512Compress(uint64_t state[8], const uint8_t *blocks, size_t count)
{
    compat::Sha512ProcessBlocks(state, blocks, count);
}

// Reads 128 bytes through all four block pointers, so an idle lane still needs a readable block;
// Batch512 in sphincs.cpp repeats one in use.
void Sha512CompressX4(const uint64_t start[8], const uint8_t *const blocks[4], uint8_t digests[4][64])
{
#if defined(__x86_64__)
    const unsigned features = cpu::Features();
    // Tested before AVX2 so that processors with both take the AVX-512 build.
    if (features & cpu::kAvx512) {
        CompressX4Avx512(start, blocks, digests);
        return;
    }
    if (features & cpu::kAvx2) {
        CompressX4Avx2(start, blocks, digests);
        return;
    }
#endif
    // Reached without AVX2 and on other architectures. Each lane needs its own copy of start,
    // because Sha512Compress overwrites the state it is given.
    for (int j = 0; j < 4; ++j) {
        uint64_t s[8];
        memcpy(s, start, sizeof s);
        Sha512Compress(s, blocks[j], 1);
        for (int i = 0; i < 8; ++i)
            StoreBE64(digests[j] + 8 * i, s[i]);
    }
}

}  // namespace pq
