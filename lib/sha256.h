// SHA-256 (FIPS 180-4): the library's one entry point for it. The
// compression runs on the processor's SHA extensions where it has them
// (chosen once, by CPUID) and otherwise on Mbed TLS's own code.
//
//     Sha256Context ctx;
//     Sha256Start(&ctx);
//     Sha256Update(&ctx, part, part_len);   // any number of times, any lengths
//     Sha256Finish(&ctx, digest);
//
// The context owns no resources: nothing to free, and Start makes it ready
// for another message. None of the calls can fail. A null pointer is
// accepted as input only with length 0.
#pragma once

#include <cstddef>
#include <cstdint>

struct Sha256Context {
    uint32_t state[8];
    uint64_t length;          // bytes taken so far
    unsigned char block[64];  // the first length % 64 bytes: input not yet compressed
};

void Sha256Start(Sha256Context *ctx);
void Sha256Update(Sha256Context *ctx, const unsigned char *in, size_t len);
// Writes the 32-byte digest. The context must be started again before reuse.
void Sha256Finish(Sha256Context *ctx, unsigned char digest[32]);

// One-shot form.
void Sha256(const unsigned char *in, size_t len, unsigned char digest[32]);

// The layer below, for code that keeps a midstate of its own (the hash-based
// signature verifier hashes thousands of short inputs behind one fixed
// first block).
extern const uint32_t kSha256InitialState[8];

// The compression function over `count` whole 64-byte blocks.
void Sha256Compress(uint32_t state[8], const unsigned char *blocks, size_t count);

// Eight independent one-block compressions, all starting from `start`, each
// over its own block; digests[j] receives lane j's resulting state as 32
// big-endian bytes (its digest when the block was its last, padded one). A
// null block leaves lane j out (digests[j] is then unspecified). The lanes
// run interleaved on the SHA extensions, or side by side in AVX2 or AVX-512
// registers; Sha256LanesAreFast() tells whether the processor has either.
void Sha256CompressX8(const uint32_t start[8], const unsigned char *const blocks[8], unsigned char digests[8][32]);
bool Sha256LanesAreFast();
