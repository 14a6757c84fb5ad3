/*
 * Runs the 24 Keccak rounds on four interleaved states at once and builds a four-way, one-block
 * SHAKE256 on top. One inlined round body is compiled twice, with and without AVX2, and a choice
 * made once per process decides which copy the dispatching entry point calls. The hashing function
 * pads four inputs into one zeroed state, permutes once and reads four outputs back; lengths that
 * do not fit one block take the one-way digest instead.
 */
#include "pq/keccak_x4.h"

#include "pq/keccak.h"

#include <cstring>

namespace pq {

namespace {

// GNU vector extension: four 64-bit lanes. With AVX2 enabled this is one
// register, otherwise two SSE2 registers.
typedef uint64_t V4 __attribute__((vector_size(32)));

// Valid for n from 1 to 63 only: n = 0 would shift by 64, which is undefined, so the unrotated
// lane 0 skips it. The argument v is evaluated twice.
#define ROL(v, n) (((v) << (n)) | ((v) >> (64 - (n))))

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// The rounds written out lane by lane (theta, rho and pi into b, chi back
// into a, iota), so that every index is a constant and the state stays in
// registers as far as they go. Inlined into each instruction-set variant.
inline __attribute__((always_inline)) void Permute(uint64_t *lanes)
{
    // Chi reads three lanes of a row for each result, so it cannot overwrite its own input; b
    // holds the moved lanes meanwhile.
    V4 a[25], b[25];
    // 25 vectors of 32 bytes are exactly the 100 words, so lanes[4 * i + j] becomes element j of
    // a[i].
    memcpy(a, lanes, sizeof a);
    for (int round = 0; round < 24; ++round) {
        const V4 c0 = a[0] ^ a[5] ^ a[10] ^ a[15] ^ a[20];
        const V4 c1 = a[1] ^ a[6] ^ a[11] ^ a[16] ^ a[21];
        const V4 c2 = a[2] ^ a[7] ^ a[12] ^ a[17] ^ a[22];
        const V4 c3 = a[3] ^ a[8] ^ a[13] ^ a[18] ^ a[23];
        const V4 c4 = a[4] ^ a[9] ^ a[14] ^ a[19] ^ a[24];
        const V4 d0 = c4 ^ ROL(c1, 1);
        const V4 d1 = c0 ^ ROL(c2, 1);
        const V4 d2 = c1 ^ ROL(c3, 1);
        const V4 d3 = c2 ^ ROL(c4, 1);
        const V4 d4 = c3 ^ ROL(c0, 1);
        b[0] = a[0] ^ d0;
        // Lane x + 5y moves to y + 5((2x + 3y) mod 5): lane 1 (x = 1, y = 0) goes to 10, lane 6 (x
        // = 1, y = 1) to 1.
        b[10] = ROL(a[1] ^ d1, 1);
        b[20] = ROL(a[2] ^ d2, 62);
        b[5] = ROL(a[3] ^ d3, 28);
        b[15] = ROL(a[4] ^ d4, 27);
        b[16] = ROL(a[5] ^ d0, 36);
        b[1] = ROL(a[6] ^ d1, 44);
        b[11] = ROL(a[7] ^ d2, 6);
        b[21] = ROL(a[8] ^ d3, 55);
        b[6] = ROL(a[9] ^ d4, 20);
        b[7] = ROL(a[10] ^ d0, 3);
        b[17] = ROL(a[11] ^ d1, 10);
        b[2] = ROL(a[12] ^ d2, 43);
        b[12] = ROL(a[13] ^ d3, 25);
        b[22] = ROL(a[14] ^ d4, 39);
        b[23] = ROL(a[15] ^ d0, 41);
        b[8] = ROL(a[16] ^ d1, 45);
        b[18] = ROL(a[17] ^ d2, 15);
        b[3] = ROL(a[18] ^ d3, 21);
        b[13] = ROL(a[19] ^ d4, 8);
        b[14] = ROL(a[20] ^ d0, 18);
        b[24] = ROL(a[21] ^ d1, 2);
        b[9] = ROL(a[22] ^ d2, 61);
        b[19] = ROL(a[23] ^ d3, 56);
        b[4] = ROL(a[24] ^ d4, 14);
        a[0] = b[0] ^ (~b[1] & b[2]);
        a[1] = b[1] ^ (~b[2] & b[3]);
        a[2] = b[2] ^ (~b[3] & b[4]);
        a[3] = b[3] ^ (~b[4] & b[0]);
        a[4] = b[4] ^ (~b[0] & b[1]);
        a[5] = b[5] ^ (~b[6] & b[7]);
        a[6] = b[6] ^ (~b[7] & b[8]);
        a[7] = b[7] ^ (~b[8] & b[9]);
        a[8] = b[8] ^ (~b[9] & b[5]);
        a[9] = b[9] ^ (~b[5] & b[6]);
        a[10] = b[10] ^ (~b[11] & b[12]);
        a[11] = b[11] ^ (~b[12] & b[13]);
        a[12] = b[12] ^ (~b[13] & b[14]);
        a[13] = b[13] ^ (~b[14] & b[10]);
        a[14] = b[14] ^ (~b[10] & b[11]);
        a[15] = b[15] ^ (~b[16] & b[17]);
        a[16] = b[16] ^ (~b[17] & b[18]);
        a[17] = b[17] ^ (~b[18] & b[19]);
        a[18] = b[18] ^ (~b[19] & b[15]);
        a[19] = b[19] ^ (~b[15] & b[16]);
        a[20] = b[20] ^ (~b[21] & b[22]);
        a[21] = b[21] ^ (~b[22] & b[23]);
        a[22] = b[22] ^ (~b[23] & b[24]);
        a[23] = b[23] ^ (~b[24] & b[20]);
        a[24] = b[24] ^ (~b[20] & b[21]);
        // The scalar is spread over the vector, so all four states get the same round constant.
        a[0] ^= kRoundConstants[round];
    }
    memcpy(lanes, a, sizeof a);
}

#undef ROL

// Must run only on a processor with AVX2. The forced inlining is what gets the shared body
// compiled for this target.
__attribute__((target("avx2"))) void PermuteAvx2(uint64_t *lanes)
{
    Permute(lanes);
}

void PermuteGeneric(uint64_t *lanes)
{
    Permute(lanes);
}

using PermuteFn = void (*)(uint64_t *);

PermuteFn SelectPermute()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? PermuteAvx2 : PermuteGeneric;
}

}  // namespace

void KeccakF1600x4(KeccakX4 &state)
{
    // Initialised on the first call, thread-safely, and reused afterwards.
    static const PermuteFn permute = SelectPermute();
    permute(state.lanes);
}

void KeccakF1600x4Portable(KeccakX4 &state)
{
    PermuteGeneric(state.lanes);
}

void Shake256x4Short(uint8_t *const out[4], size_t out_len, const uint8_t *const in[4], size_t in_len)
{
    constexpr size_t kRate = 136;
    // The domain byte needs a place after the input, so 135 is the longest input that fits a
    // 136-byte block.
    if (in_len > kShake256x4MaxLen || out_len > kShake256x4MaxLen) {
        for (int j = 0; j < 4; ++j)
            Shake256Digest(out[j], out_len, in[j], in_len);
        return;
    }
    KeccakX4 state;
    // The 17 rate lanes fill words 0 to 67; the capacity words from 68 on must start at zero.
    memset(state.lanes, 0, sizeof state.lanes);
    for (int j = 0; j < 4; ++j) {
        uint8_t block[kRate] = {};
        memcpy(block, in[j], in_len);
        block[in_len] ^= 0x1F;  // SHAKE domain bits and the first padding bit
        // With in_len = 135 both padding bytes land on block[135], giving 0x1F ^ 0x80 = 0x9F,
        // hence XOR rather than assignment.
        block[kRate - 1] ^= 0x80;
        for (size_t i = 0; i < kRate / 8; ++i)
            memcpy(&state.lanes[4 * i + j], block + 8 * i, 8);  // little-endian host
    }
    KeccakF1600x4(state);
    // Outputs are written only after all four inputs are absorbed, unlike the fallback above,
    // which writes out[0] before reading in[1].
    for (int j = 0; j < 4; ++j) {
        uint8_t block[kRate];
        for (size_t i = 0; i < kRate / 8; ++i)
            memcpy(block + 8 * i, &state.lanes[4 * i + j], 8);
        memcpy(out[j], block, out_len);
    }
}

}  // namespace pq
