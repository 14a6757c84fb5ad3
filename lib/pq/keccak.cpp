#include "pq/keccak.h"

#include "cpufeatures.h"

#include <cstring>
#include <utility>

namespace pq {

namespace {

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

inline uint64_t Load64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, 8);  // little-endian host (x86-64)
    return v;
}

inline void XorBytes(uint64_t *s, size_t offset, const uint8_t *in, size_t len)
{
    auto *bytes = reinterpret_cast<uint8_t *>(s);
    for (size_t i = 0; i < len; ++i)
        bytes[offset + i] ^= in[i];
}

// The helpers below are always inlined, so a vector of lanes never passes
// through a call and the ABI note about 256-bit values does not apply. (The
// note is given where the templates are instantiated, at the end of this
// file, so it stays off for the file.)
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

// Lane i of the state: one word, or, for a vector of lanes, the words of
// that lane of each state side by side (s[4 * i ...] for four states).
template <class L>
[[gnu::always_inline]] inline L LoadLane(const uint64_t *s, int i)
{
    L v;
    memcpy(&v, s + i * (sizeof(L) / sizeof(uint64_t)), sizeof v);
    return v;
}

template <class L>
[[gnu::always_inline]] inline void StoreLane(uint64_t *s, int i, L v)
{
    memcpy(s + i * (sizeof(L) / sizeof(uint64_t)), &v, sizeof v);
}

// Lane i of four states in one vector (an AVX2 register), and its bytes.
typedef uint64_t V4 __attribute__((vector_size(32)));
typedef uint8_t V4Bytes __attribute__((vector_size(32)));

// Rotation of four lanes by whole bytes (Bytes of them): one byte shuffle
// within each lane instead of two shifts and an or.
template <int Bytes, size_t... I>
[[gnu::always_inline]] inline V4 RolBytes(V4 x, std::index_sequence<I...>)
{
    return (V4)__builtin_shufflevector((V4Bytes)x, (V4Bytes)x, ((I & ~size_t{7}) | ((I - Bytes) & 7))...);
}

// Rotation of one lane, or of every lane of a vector of lanes, by N bits.
// kShuffle: rotations by whole bytes as byte shuffles (AVX2, which has no
// rotation instruction; AVX-512 rotates any amount in one).
template <unsigned N, bool kShuffle, class L>
[[gnu::always_inline]] inline L RolLane(L x)
{
    static_assert(N > 0 && N < 64);
    if constexpr (kShuffle && N % 8 == 0)
        return RolBytes<N / 8>(x, std::make_index_sequence<32>());
    else
        return (x << N) | (x >> (64 - N));
}

// The 25 lanes of a state (aXY is lane x + 5y): one word each, or, for a
// vector of lanes, that lane of several states side by side. Kept in named
// members so that a round's lanes live in registers.
template <class L>
struct Lanes {
    L a00, a10, a20, a30, a40, a01, a11, a21, a31, a41, a02, a12, a22, a32, a42,
      a03, a13, a23, a33, a43, a04, a14, a24, a34, a44;
};

template <class L>
[[gnu::always_inline]] inline Lanes<L> LoadLanes(const uint64_t *s)
{
    return {LoadLane<L>(s, 0),  LoadLane<L>(s, 1),  LoadLane<L>(s, 2),  LoadLane<L>(s, 3),  LoadLane<L>(s, 4),
            LoadLane<L>(s, 5),  LoadLane<L>(s, 6),  LoadLane<L>(s, 7),  LoadLane<L>(s, 8),  LoadLane<L>(s, 9),
            LoadLane<L>(s, 10), LoadLane<L>(s, 11), LoadLane<L>(s, 12), LoadLane<L>(s, 13), LoadLane<L>(s, 14),
            LoadLane<L>(s, 15), LoadLane<L>(s, 16), LoadLane<L>(s, 17), LoadLane<L>(s, 18), LoadLane<L>(s, 19),
            LoadLane<L>(s, 20), LoadLane<L>(s, 21), LoadLane<L>(s, 22), LoadLane<L>(s, 23), LoadLane<L>(s, 24)};
}

template <class L>
[[gnu::always_inline]] inline void StoreLanes(uint64_t *s, const Lanes<L> &a)
{
    StoreLane(s, 0, a.a00); StoreLane(s, 1, a.a10); StoreLane(s, 2, a.a20); StoreLane(s, 3, a.a30); StoreLane(s, 4, a.a40);
    StoreLane(s, 5, a.a01); StoreLane(s, 6, a.a11); StoreLane(s, 7, a.a21); StoreLane(s, 8, a.a31); StoreLane(s, 9, a.a41);
    StoreLane(s, 10, a.a02); StoreLane(s, 11, a.a12); StoreLane(s, 12, a.a22); StoreLane(s, 13, a.a32); StoreLane(s, 14, a.a42);
    StoreLane(s, 15, a.a03); StoreLane(s, 16, a.a13); StoreLane(s, 17, a.a23); StoreLane(s, 18, a.a33); StoreLane(s, 19, a.a43);
    StoreLane(s, 20, a.a04); StoreLane(s, 21, a.a14); StoreLane(s, 22, a.a24); StoreLane(s, 23, a.a34); StoreLane(s, 24, a.a44);
}

// One round from a into e: theta, then rho, pi, chi and iota a row of five
// output lanes at a time.
template <class L, bool kShuffle>
[[gnu::always_inline]] inline void Round(const Lanes<L> &a, Lanes<L> &e, uint64_t round_constant)
{
    const L c0 = a.a00 ^ a.a01 ^ a.a02 ^ a.a03 ^ a.a04;
    const L c1 = a.a10 ^ a.a11 ^ a.a12 ^ a.a13 ^ a.a14;
    const L c2 = a.a20 ^ a.a21 ^ a.a22 ^ a.a23 ^ a.a24;
    const L c3 = a.a30 ^ a.a31 ^ a.a32 ^ a.a33 ^ a.a34;
    const L c4 = a.a40 ^ a.a41 ^ a.a42 ^ a.a43 ^ a.a44;
    const L d0 = c4 ^ RolLane<1, kShuffle>(c1);
    const L d1 = c0 ^ RolLane<1, kShuffle>(c2);
    const L d2 = c1 ^ RolLane<1, kShuffle>(c3);
    const L d3 = c2 ^ RolLane<1, kShuffle>(c4);
    const L d4 = c3 ^ RolLane<1, kShuffle>(c0);
    L b0, b1, b2, b3, b4;
    b0 = a.a00 ^ d0;
    b1 = RolLane<44, kShuffle>(a.a11 ^ d1);
    b2 = RolLane<43, kShuffle>(a.a22 ^ d2);
    b3 = RolLane<21, kShuffle>(a.a33 ^ d3);
    b4 = RolLane<14, kShuffle>(a.a44 ^ d4);
    e.a00 = b0 ^ (~b1 & b2) ^ round_constant;
    e.a10 = b1 ^ (~b2 & b3);
    e.a20 = b2 ^ (~b3 & b4);
    e.a30 = b3 ^ (~b4 & b0);
    e.a40 = b4 ^ (~b0 & b1);
    b0 = RolLane<28, kShuffle>(a.a30 ^ d3);
    b1 = RolLane<20, kShuffle>(a.a41 ^ d4);
    b2 = RolLane<3, kShuffle>(a.a02 ^ d0);
    b3 = RolLane<45, kShuffle>(a.a13 ^ d1);
    b4 = RolLane<61, kShuffle>(a.a24 ^ d2);
    e.a01 = b0 ^ (~b1 & b2);
    e.a11 = b1 ^ (~b2 & b3);
    e.a21 = b2 ^ (~b3 & b4);
    e.a31 = b3 ^ (~b4 & b0);
    e.a41 = b4 ^ (~b0 & b1);
    b0 = RolLane<1, kShuffle>(a.a10 ^ d1);
    b1 = RolLane<6, kShuffle>(a.a21 ^ d2);
    b2 = RolLane<25, kShuffle>(a.a32 ^ d3);
    b3 = RolLane<8, kShuffle>(a.a43 ^ d4);
    b4 = RolLane<18, kShuffle>(a.a04 ^ d0);
    e.a02 = b0 ^ (~b1 & b2);
    e.a12 = b1 ^ (~b2 & b3);
    e.a22 = b2 ^ (~b3 & b4);
    e.a32 = b3 ^ (~b4 & b0);
    e.a42 = b4 ^ (~b0 & b1);
    b0 = RolLane<27, kShuffle>(a.a40 ^ d4);
    b1 = RolLane<36, kShuffle>(a.a01 ^ d0);
    b2 = RolLane<10, kShuffle>(a.a12 ^ d1);
    b3 = RolLane<15, kShuffle>(a.a23 ^ d2);
    b4 = RolLane<56, kShuffle>(a.a34 ^ d3);
    e.a03 = b0 ^ (~b1 & b2);
    e.a13 = b1 ^ (~b2 & b3);
    e.a23 = b2 ^ (~b3 & b4);
    e.a33 = b3 ^ (~b4 & b0);
    e.a43 = b4 ^ (~b0 & b1);
    b0 = RolLane<62, kShuffle>(a.a20 ^ d2);
    b1 = RolLane<55, kShuffle>(a.a31 ^ d3);
    b2 = RolLane<39, kShuffle>(a.a42 ^ d4);
    b3 = RolLane<41, kShuffle>(a.a03 ^ d0);
    b4 = RolLane<2, kShuffle>(a.a14 ^ d1);
    e.a04 = b0 ^ (~b1 & b2);
    e.a14 = b1 ^ (~b2 & b3);
    e.a24 = b2 ^ (~b3 & b4);
    e.a34 = b3 ^ (~b4 & b0);
    e.a44 = b4 ^ (~b0 & b1);
}

// The 24 rounds, two per iteration so that the input and output sets swap
// back each time. The verifiers spend most of their time here (matrix
// expansion, hashing).
template <class L, bool kShuffle = false>
[[gnu::always_inline]] inline void KeccakRounds(uint64_t *s)
{
    Lanes<L> a = LoadLanes<L>(s), e;
    for (int round = 0; round < 24; round += 2) {
        Round<L, kShuffle>(a, e, kRoundConstants[round]);
        Round<L, kShuffle>(e, a, kRoundConstants[round + 1]);
    }
    StoreLanes(s, a);
}

// Rounds of a vector of states and of one more state, interleaved round by
// round: the vector rounds keep the vector units busy, the one-way rounds
// run on the integer units beside them.
template <class V, bool kShuffle>
[[gnu::always_inline]] inline void KeccakRoundsBeside(uint64_t *vector_states, uint64_t *one)
{
    Lanes<V> a = LoadLanes<V>(vector_states), e;
    Lanes<uint64_t> x = LoadLanes<uint64_t>(one), y;
    for (int round = 0; round < 24; round += 2) {
        Round<V, kShuffle>(a, e, kRoundConstants[round]);
        Round<uint64_t, false>(x, y, kRoundConstants[round]);
        Round<V, kShuffle>(e, a, kRoundConstants[round + 1]);
        Round<uint64_t, false>(y, x, kRoundConstants[round + 1]);
    }
    StoreLanes(vector_states, a);
    StoreLanes(one, x);
}

}  // namespace

#if defined(__x86_64__)
namespace {
// BMI1's and-not and BMI2's non-destructive rotation save a register copy
// and an instruction in almost every step.
__attribute__((target("bmi,bmi2"))) void KeccakF1600Bmi(uint64_t s[25])
{
    KeccakRounds<uint64_t>(s);
}
}  // namespace
#endif

void KeccakF1600(uint64_t s[25])
{
#if defined(__x86_64__)
    if (cpu::Has(cpu::kAvx2)) {
        KeccakF1600Bmi(s);
        return;
    }
#endif
    KeccakRounds<uint64_t>(s);
}

#if defined(__x86_64__)
namespace {

// Four lanes in one AVX2 register (V4). Only this file's vector functions
// see the type, so no 256-bit value crosses a call between code built with
// and without AVX2 (the rounds are inlined into them).
__attribute__((target("avx2"))) void KeccakF1600x4Avx2(uint64_t s[100])
{
    KeccakRounds<V4, true>(s);
}

// The same rounds where AVX-512 adds single-instruction rotations and
// three-input logic on the same registers.
__attribute__((target("avx2,avx512f,avx512vl"))) void KeccakF1600x4Avx512(uint64_t s[100])
{
    KeccakRounds<V4>(s);
}

// The four-way rounds on the vector units and a one-way one on the integer
// units (BMI as in KeccakF1600Bmi), with AVX2 and with AVX-512.
__attribute__((target("avx2,bmi,bmi2"))) void KeccakF1600x4And1Avx2(uint64_t four[100], uint64_t one[25])
{
    KeccakRoundsBeside<V4, true>(four, one);
}

__attribute__((target("avx2,avx512f,avx512vl,bmi,bmi2"))) void KeccakF1600x4And1Avx512(uint64_t four[100],
                                                                                       uint64_t one[25])
{
    KeccakRoundsBeside<V4, false>(four, one);
}

}  // namespace
#endif

void KeccakF1600x4And1(uint64_t four[100], uint64_t one[25])
{
#if defined(__x86_64__)
    const unsigned features = cpu::Features();
    if (features & cpu::kAvx512) {
        KeccakF1600x4And1Avx512(four, one);
        return;
    }
    if (features & cpu::kAvx2) {
        KeccakF1600x4And1Avx2(four, one);
        return;
    }
#endif
    KeccakF1600x4Portable(four);
    KeccakF1600(one);
}

void KeccakF1600x4(uint64_t s[100])
{
#if defined(__x86_64__)
    const unsigned features = cpu::Features();
    if (features & cpu::kAvx512) {
        KeccakF1600x4Avx512(s);
        return;
    }
    if (features & cpu::kAvx2) {
        KeccakF1600x4Avx2(s);
        return;
    }
#endif
    KeccakF1600x4Portable(s);
}

void KeccakF1600x4Portable(uint64_t s[100])
{
    for (int k = 0; k < 4; ++k) {
        uint64_t one[25];
        for (int i = 0; i < 25; ++i)
            one[i] = s[4 * i + k];
        KeccakF1600(one);
        for (int i = 0; i < 25; ++i)
            s[4 * i + k] = one[i];
    }
}

Shake128x4::Shake128x4()
{
    memset(s_, 0, sizeof s_);
}

void Shake128x4::Absorb(const uint8_t *const in[4], size_t len)
{
    if (absorbed_)
        return;
    size_t off = 0;
    for (; len - off >= kRate; off += kRate) {
        for (int k = 0; k < 4; ++k)
            for (size_t i = 0; i < kRate / 8; ++i)
                s_[4 * i + k] ^= Load64(in[k] + off + 8 * i);
        Permute();
    }
    auto xor_byte = [this](int k, size_t pos, uint8_t v) {
        s_[4 * (pos / 8) + k] ^= static_cast<uint64_t>(v) << (8 * (pos % 8));
    };
    for (int k = 0; k < 4; ++k) {
        for (size_t i = off; i < len; ++i)
            xor_byte(k, i - off, in[k][i]);
        xor_byte(k, len - off, 0x1F);
        xor_byte(k, kRate - 1, 0x80);
    }
    Permute();
    absorbed_ = true;
}

void Shake128x4::SqueezeBlocks(uint8_t *const out[4], size_t blocks)
{
    if (!absorbed_) {
        const uint8_t *const empty[4] = {};
        Absorb(empty, 0);
    }
    for (size_t b = 0; b < blocks; ++b) {
        if (squeezed_)
            Permute();
        squeezed_ = true;
        for (int k = 0; k < 4; ++k)
            for (size_t i = 0; i < kRate / 8; ++i)
                memcpy(out[k] + b * kRate + 8 * i, &s_[4 * i + k], 8);
    }
}

void Shake128x4::Permute()
{
    if (uint64_t *one = beside_ ? beside_->Next() : nullptr)
        KeccakF1600x4And1(s_, one);
    else
        KeccakF1600x4(s_);
}

void Shake256Steps::Start(const uint8_t *a, size_t a_len, const uint8_t *b, size_t b_len)
{
    memset(s_, 0, sizeof s_);
    a_ = a;
    a_len_ = a_len;
    b_ = b;
    b_len_ = b_len;
    taken_ = 0;
    done_ = false;
}

uint64_t *Shake256Steps::Next()
{
    if (done_)
        return nullptr;
    // The block's bytes, from the first input and then the second.
    uint8_t block[kRate] = {};
    const size_t total = a_len_ + b_len_;
    const size_t take = total - taken_ < kRate ? total - taken_ : kRate;
    size_t filled = 0;
    if (taken_ < a_len_) {
        filled = a_len_ - taken_ < take ? a_len_ - taken_ : take;
        memcpy(block, a_ + taken_, filled);
    }
    if (filled < take)
        memcpy(block + filled, b_ + (taken_ + filled - a_len_), take - filled);
    taken_ += take;
    if (take < kRate) {  // the last block: domain bits and padding
        block[take] ^= 0x1F;
        block[kRate - 1] ^= 0x80;
        done_ = true;
    }
    for (size_t i = 0; i < kRate / 8; ++i)
        s_[i] ^= Load64(block + 8 * i);
    return s_;
}

void Shake256Steps::Finish()
{
    while (uint64_t *s = Next())
        KeccakF1600(s);
}

void Shake256Steps::Read(uint8_t *out, size_t len) const
{
    memcpy(out, s_, len);  // little-endian host: the state's bytes in order
}

void Shake256x4Short(uint8_t *const out[4], size_t out_len, const uint8_t *const in[4], size_t in_len)
{
    constexpr size_t kRate = Shake256::kRate;
    if (in_len > kShake256x4MaxLen || out_len > kShake256x4MaxLen) {
        for (int j = 0; j < 4; ++j)
            Shake256Digest(out[j], out_len, in[j], in_len);
        return;
    }
    // The one block goes straight into the lanes: whole words, then the word
    // that holds the input's tail and the domain byte, zeros behind it, and
    // the last padding bit at the end of the rate.
    alignas(32) uint64_t lanes[100];
    const size_t words = in_len / 8, tail = in_len % 8;
    for (size_t i = 0; i < words; ++i)
        for (int j = 0; j < 4; ++j)
            lanes[4 * i + j] = Load64(in[j] + 8 * i);
    for (int j = 0; j < 4; ++j) {
        uint64_t last = 0;
        if (tail)
            memcpy(&last, in[j] + 8 * words, tail);
        lanes[4 * words + j] = last ^ (uint64_t{0x1F} << (8 * tail));
    }
    memset(lanes + 4 * (words + 1), 0, sizeof lanes - 4 * (words + 1) * sizeof lanes[0]);
    for (int j = 0; j < 4; ++j)
        lanes[4 * (kRate / 8 - 1) + j] ^= uint64_t{0x80} << 56;
    KeccakF1600x4(lanes);
    // Only the lanes that the output covers.
    const size_t out_words = out_len / 8, out_tail = out_len % 8;
    for (size_t i = 0; i < out_words; ++i)
        for (int j = 0; j < 4; ++j)
            memcpy(out[j] + 8 * i, &lanes[4 * i + j], 8);
    if (out_tail)
        for (int j = 0; j < 4; ++j)
            memcpy(out[j] + 8 * out_words, &lanes[4 * out_words + j], out_tail);
}

KeccakSponge::KeccakSponge(size_t rate_bytes, uint8_t domain) : rate_(rate_bytes), domain_(domain)
{
    Reset();
}

void KeccakSponge::Reset()
{
    memset(s_, 0, sizeof s_);
    pos_ = 0;
    squeezing_ = false;
}

void KeccakSponge::Absorb(const uint8_t *in, size_t len)
{
    if (squeezing_ || len == 0)
        return;
    if (pos_) {
        size_t take = rate_ - pos_ < len ? rate_ - pos_ : len;
        XorBytes(s_, pos_, in, take);
        pos_ += take;
        in += take;
        len -= take;
        if (pos_ < rate_)
            return;
        KeccakF1600(s_);
        pos_ = 0;
    }
    while (len >= rate_) {
        for (size_t i = 0; i < rate_ / 8; ++i)
            s_[i] ^= Load64(in + 8 * i);
        KeccakF1600(s_);
        in += rate_;
        len -= rate_;
    }
    if (len) {
        XorBytes(s_, 0, in, len);
        pos_ = len;
    }
}

void KeccakSponge::Finish()
{
    auto *bytes = reinterpret_cast<uint8_t *>(s_);
    bytes[pos_] ^= domain_;
    bytes[rate_ - 1] ^= 0x80;
    KeccakF1600(s_);
    squeezing_ = true;
    pos_ = 0;
}

void KeccakSponge::Squeeze(uint8_t *out, size_t len)
{
    if (!squeezing_)
        Finish();
    const auto *bytes = reinterpret_cast<const uint8_t *>(s_);
    while (len) {
        if (pos_ == rate_) {
            KeccakF1600(s_);
            pos_ = 0;
        }
        size_t take = rate_ - pos_ < len ? rate_ - pos_ : len;
        memcpy(out, bytes + pos_, take);
        pos_ += take;
        out += take;
        len -= take;
    }
}

void KeccakSponge::SqueezeBlocks(uint8_t *out, size_t blocks)
{
    Squeeze(out, blocks * rate_);
}

void Shake128Digest(uint8_t *out, size_t out_len, const uint8_t *in, size_t in_len)
{
    Shake128 s;
    s.Absorb(in, in_len);
    s.Squeeze(out, out_len);
}

void Shake256Digest(uint8_t *out, size_t out_len, const uint8_t *in, size_t in_len)
{
    Shake256 s;
    s.Absorb(in, in_len);
    s.Squeeze(out, out_len);
}

void Sha3_256(uint8_t out[32], const uint8_t *in, size_t in_len)
{
    KeccakSponge s(136, 0x06);
    s.Absorb(in, in_len);
    s.Squeeze(out, 32);
}

void Sha3_512(uint8_t out[64], const uint8_t *in, size_t in_len)
{
    KeccakSponge s(72, 0x06);
    s.Absorb(in, in_len);
    s.Squeeze(out, 64);
}

}  // namespace pq
