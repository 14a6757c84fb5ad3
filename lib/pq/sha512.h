// SHA-512 compression from a midstate, one lane or four at once, for the
// hash-based signature verifier: its categories 3 and 5 hash many short,
// independent inputs behind one fixed first block. Whole messages go through
// Mbed TLS's SHA-512.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pq {

extern const uint64_t kSha512InitialState[8];

// The compression function over `count` whole 128-byte blocks (Mbed TLS's
// own code).
void Sha512Compress(uint64_t state[8], const uint8_t *blocks, size_t count);

// Four independent one-block compressions, all starting from `start`;
// digests[j] receives lane j's resulting state as 64 big-endian bytes. In
// vector registers where the processor has AVX2.
void Sha512CompressX4(const uint64_t start[8], const uint8_t *const blocks[4], uint8_t digests[4][64]);

}  // namespace pq
