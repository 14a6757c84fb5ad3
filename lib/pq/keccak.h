// Keccak-f[1600] and the FIPS 202 functions built on it (SHA3-256/512,
// SHAKE128/256), for the post-quantum verifiers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pq {

void KeccakF1600(uint64_t state[25]);
// Four permutations at once (lane i of state k at state[4 * i + k]), with
// AVX2 when the processor has it.
void KeccakF1600x4(uint64_t state[100]);
// The variant without AVX2 that KeccakF1600x4 falls back to (for tests).
void KeccakF1600x4Portable(uint64_t state[100]);
// KeccakF1600x4 on `four` and, beside it, KeccakF1600 on `one`. With AVX2 the
// one-way rounds run on the integer units while the vector units run the
// four-way ones, so the fifth permutation costs little on top.
void KeccakF1600x4And1(uint64_t four[100], uint64_t one[25]);

// A sponge with a given rate and domain-separation byte; absorb any number of
// times, then squeeze any number of times.
class KeccakSponge {
public:
    KeccakSponge(size_t rate_bytes, uint8_t domain);
    void Absorb(const uint8_t *in, size_t len);
    void Squeeze(uint8_t *out, size_t len);
    // Squeezes whole blocks straight from the state (rate bytes each).
    void SqueezeBlocks(uint8_t *out, size_t blocks);
    void Reset();
    size_t rate() const { return rate_; }

private:
    void Finish();
    uint64_t s_[25];
    size_t rate_;
    size_t pos_;  // absorb: bytes in the current block; squeeze: bytes used
    uint8_t domain_;
    bool squeezing_;
};

class Shake128 : public KeccakSponge {
public:
    static constexpr size_t kRate = 168;
    Shake128() : KeccakSponge(kRate, 0x1F) {}
};

class Shake256 : public KeccakSponge {
public:
    static constexpr size_t kRate = 136;
    Shake256() : KeccakSponge(kRate, 0x1F) {}
};

// Work for the integer units while a Shake128x4 permutes: before each of
// its four-way permutations it asks Next() for a one-way state to permute
// beside them (null: nothing now).
class KeccakBeside {
public:
    virtual uint64_t *Next() = 0;

protected:
    ~KeccakBeside() = default;
};

// Four SHAKE128 instances side by side, for the many independent streams of
// the ML-DSA matrix expansion. The four inputs have one common length.
class Shake128x4 {
public:
    static constexpr size_t kRate = 168;
    Shake128x4();
    void Absorb(const uint8_t *const in[4], size_t len);  // once, the whole input
    void SqueezeBlocks(uint8_t *const out[4], size_t blocks);
    // Permutes beside[s] states along from now on (null: none).
    void Carry(KeccakBeside *beside) { beside_ = beside; }

private:
    void Permute();
    alignas(32) uint64_t s_[100];  // lane i of instance k at s_[4 * i + k]
    KeccakBeside *beside_ = nullptr;
    bool absorbed_ = false;
    bool squeezed_ = false;
};

// SHAKE256 over the concatenation of two inputs, a block at a time: Next()
// takes in the next block (the last one padded) and hands back the state for
// the caller to permute, beside a four-way permutation or alone. The inputs
// must stay valid until the last block is taken.
class Shake256Steps {
public:
    static constexpr size_t kRate = Shake256::kRate;
    void Start(const uint8_t *a, size_t a_len, const uint8_t *b = nullptr, size_t b_len = 0);
    // The state to permute next, or null once the last block has been taken.
    uint64_t *Next();
    // Takes and permutes the remaining blocks here.
    void Finish();
    // The first len (at most kRate) bytes of the output, once the last
    // block is taken and permuted.
    void Read(uint8_t *out, size_t len) const;

private:
    uint64_t s_[25] = {};
    const uint8_t *a_ = nullptr, *b_ = nullptr;
    size_t a_len_ = 0, b_len_ = 0;
    size_t taken_ = 0;  // input bytes absorbed so far
    bool done_ = true;
};

void Shake128Digest(uint8_t *out, size_t out_len, const uint8_t *in, size_t in_len);
void Shake256Digest(uint8_t *out, size_t out_len, const uint8_t *in, size_t in_len);
void Sha3_256(uint8_t out[32], const uint8_t *in, size_t in_len);
void Sha3_512(uint8_t out[64], const uint8_t *in, size_t in_len);

// Four SHAKE256 outputs of out_len bytes from four inputs of in_len bytes
// each, for hash-based signatures whose verification runs many short,
// independent calls. The four-way path takes one block in and one block out
// (both lengths up to kShake256x4MaxLen); longer ones go through the one-way
// sponge.
constexpr size_t kShake256x4MaxLen = 135;
void Shake256x4Short(uint8_t *const out[4], size_t out_len, const uint8_t *const in[4], size_t in_len);

}  // namespace pq
