// Four Keccak-f[1600] permutations at once, for hash-based signatures whose
// verification runs many short, independent SHAKE256 calls. Uses AVX2 when
// the processor has it, else the same code on 128-bit vectors.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pq {

// Four states interleaved lane by lane: lanes[4 * i + j] is lane i of state j.
struct KeccakX4 {
    alignas(32) uint64_t lanes[100];
};

void KeccakF1600x4(KeccakX4 &state);
// The variant without AVX2, which KeccakF1600x4 falls back to (for tests).
void KeccakF1600x4Portable(KeccakX4 &state);

// Four SHAKE256 outputs of out_len bytes from four inputs of in_len bytes
// each. The four-way path takes one block in and one block out (both lengths
// up to kShake256x4MaxLen); longer ones go through the one-way sponge.
constexpr size_t kShake256x4MaxLen = 135;
void Shake256x4Short(uint8_t *const out[4], size_t out_len, const uint8_t *const in[4], size_t in_len);

}  // namespace pq
