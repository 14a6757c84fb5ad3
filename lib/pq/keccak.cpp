#include "pq/keccak.h"

#include <cstring>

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

inline uint64_t Rol(uint64_t x, unsigned n)
{
    return (x << n) | (x >> (64 - n));  // n is never 0 here
}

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

}  // namespace

// Unrolled: the 25 lanes live in locals (aXY is lane x + 5y), two rounds per
// iteration so that the input and output sets swap back each time. The
// verifiers spend most of their time here (matrix expansion, hashing).
void KeccakF1600(uint64_t s[25])
{
    uint64_t a00 = s[0], a10 = s[1], a20 = s[2], a30 = s[3], a40 = s[4],
             a01 = s[5], a11 = s[6], a21 = s[7], a31 = s[8], a41 = s[9],
             a02 = s[10], a12 = s[11], a22 = s[12], a32 = s[13], a42 = s[14],
             a03 = s[15], a13 = s[16], a23 = s[17], a33 = s[18], a43 = s[19],
             a04 = s[20], a14 = s[21], a24 = s[22], a34 = s[23], a44 = s[24];
    uint64_t e00, e10, e20, e30, e40,
             e01, e11, e21, e31, e41,
             e02, e12, e22, e32, e42,
             e03, e13, e23, e33, e43,
             e04, e14, e24, e34, e44;
    uint64_t b0, b1, b2, b3, b4, c0, c1, c2, c3, c4, d0, d1, d2, d3, d4;
    for (int round = 0; round < 24; round += 2) {
        c0 = a00 ^ a01 ^ a02 ^ a03 ^ a04;
        c1 = a10 ^ a11 ^ a12 ^ a13 ^ a14;
        c2 = a20 ^ a21 ^ a22 ^ a23 ^ a24;
        c3 = a30 ^ a31 ^ a32 ^ a33 ^ a34;
        c4 = a40 ^ a41 ^ a42 ^ a43 ^ a44;
        d0 = c4 ^ Rol(c1, 1);
        d1 = c0 ^ Rol(c2, 1);
        d2 = c1 ^ Rol(c3, 1);
        d3 = c2 ^ Rol(c4, 1);
        d4 = c3 ^ Rol(c0, 1);
        b0 = a00 ^ d0;
        b1 = Rol(a11 ^ d1, 44);
        b2 = Rol(a22 ^ d2, 43);
        b3 = Rol(a33 ^ d3, 21);
        b4 = Rol(a44 ^ d4, 14);
        e00 = b0 ^ (~b1 & b2);
        e10 = b1 ^ (~b2 & b3);
        e20 = b2 ^ (~b3 & b4);
        e30 = b3 ^ (~b4 & b0);
        e40 = b4 ^ (~b0 & b1);
        e00 ^= kRoundConstants[round];
        b0 = Rol(a30 ^ d3, 28);
        b1 = Rol(a41 ^ d4, 20);
        b2 = Rol(a02 ^ d0, 3);
        b3 = Rol(a13 ^ d1, 45);
        b4 = Rol(a24 ^ d2, 61);
        e01 = b0 ^ (~b1 & b2);
        e11 = b1 ^ (~b2 & b3);
        e21 = b2 ^ (~b3 & b4);
        e31 = b3 ^ (~b4 & b0);
        e41 = b4 ^ (~b0 & b1);
        b0 = Rol(a10 ^ d1, 1);
        b1 = Rol(a21 ^ d2, 6);
        b2 = Rol(a32 ^ d3, 25);
        b3 = Rol(a43 ^ d4, 8);
        b4 = Rol(a04 ^ d0, 18);
        e02 = b0 ^ (~b1 & b2);
        e12 = b1 ^ (~b2 & b3);
        e22 = b2 ^ (~b3 & b4);
        e32 = b3 ^ (~b4 & b0);
        e42 = b4 ^ (~b0 & b1);
        b0 = Rol(a40 ^ d4, 27);
        b1 = Rol(a01 ^ d0, 36);
        b2 = Rol(a12 ^ d1, 10);
        b3 = Rol(a23 ^ d2, 15);
        b4 = Rol(a34 ^ d3, 56);
        e03 = b0 ^ (~b1 & b2);
        e13 = b1 ^ (~b2 & b3);
        e23 = b2 ^ (~b3 & b4);
        e33 = b3 ^ (~b4 & b0);
        e43 = b4 ^ (~b0 & b1);
        b0 = Rol(a20 ^ d2, 62);
        b1 = Rol(a31 ^ d3, 55);
        b2 = Rol(a42 ^ d4, 39);
        b3 = Rol(a03 ^ d0, 41);
        b4 = Rol(a14 ^ d1, 2);
        e04 = b0 ^ (~b1 & b2);
        e14 = b1 ^ (~b2 & b3);
        e24 = b2 ^ (~b3 & b4);
        e34 = b3 ^ (~b4 & b0);
        e44 = b4 ^ (~b0 & b1);
        c0 = e00 ^ e01 ^ e02 ^ e03 ^ e04;
        c1 = e10 ^ e11 ^ e12 ^ e13 ^ e14;
        c2 = e20 ^ e21 ^ e22 ^ e23 ^ e24;
        c3 = e30 ^ e31 ^ e32 ^ e33 ^ e34;
        c4 = e40 ^ e41 ^ e42 ^ e43 ^ e44;
        d0 = c4 ^ Rol(c1, 1);
        d1 = c0 ^ Rol(c2, 1);
        d2 = c1 ^ Rol(c3, 1);
        d3 = c2 ^ Rol(c4, 1);
        d4 = c3 ^ Rol(c0, 1);
        b0 = e00 ^ d0;
        b1 = Rol(e11 ^ d1, 44);
        b2 = Rol(e22 ^ d2, 43);
        b3 = Rol(e33 ^ d3, 21);
        b4 = Rol(e44 ^ d4, 14);
        a00 = b0 ^ (~b1 & b2);
        a10 = b1 ^ (~b2 & b3);
        a20 = b2 ^ (~b3 & b4);
        a30 = b3 ^ (~b4 & b0);
        a40 = b4 ^ (~b0 & b1);
        a00 ^= kRoundConstants[round + 1];
        b0 = Rol(e30 ^ d3, 28);
        b1 = Rol(e41 ^ d4, 20);
        b2 = Rol(e02 ^ d0, 3);
        b3 = Rol(e13 ^ d1, 45);
        b4 = Rol(e24 ^ d2, 61);
        a01 = b0 ^ (~b1 & b2);
        a11 = b1 ^ (~b2 & b3);
        a21 = b2 ^ (~b3 & b4);
        a31 = b3 ^ (~b4 & b0);
        a41 = b4 ^ (~b0 & b1);
        b0 = Rol(e10 ^ d1, 1);
        b1 = Rol(e21 ^ d2, 6);
        b2 = Rol(e32 ^ d3, 25);
        b3 = Rol(e43 ^ d4, 8);
        b4 = Rol(e04 ^ d0, 18);
        a02 = b0 ^ (~b1 & b2);
        a12 = b1 ^ (~b2 & b3);
        a22 = b2 ^ (~b3 & b4);
        a32 = b3 ^ (~b4 & b0);
        a42 = b4 ^ (~b0 & b1);
        b0 = Rol(e40 ^ d4, 27);
        b1 = Rol(e01 ^ d0, 36);
        b2 = Rol(e12 ^ d1, 10);
        b3 = Rol(e23 ^ d2, 15);
        b4 = Rol(e34 ^ d3, 56);
        a03 = b0 ^ (~b1 & b2);
        a13 = b1 ^ (~b2 & b3);
        a23 = b2 ^ (~b3 & b4);
        a33 = b3 ^ (~b4 & b0);
        a43 = b4 ^ (~b0 & b1);
        b0 = Rol(e20 ^ d2, 62);
        b1 = Rol(e31 ^ d3, 55);
        b2 = Rol(e42 ^ d4, 39);
        b3 = Rol(e03 ^ d0, 41);
        b4 = Rol(e14 ^ d1, 2);
        a04 = b0 ^ (~b1 & b2);
        a14 = b1 ^ (~b2 & b3);
        a24 = b2 ^ (~b3 & b4);
        a34 = b3 ^ (~b4 & b0);
        a44 = b4 ^ (~b0 & b1);
    }
    s[0] = a00; s[1] = a10; s[2] = a20; s[3] = a30; s[4] = a40;
    s[5] = a01; s[6] = a11; s[7] = a21; s[8] = a31; s[9] = a41;
    s[10] = a02; s[11] = a12; s[12] = a22; s[13] = a32; s[14] = a42;
    s[15] = a03; s[16] = a13; s[17] = a23; s[18] = a33; s[19] = a43;
    s[20] = a04; s[21] = a14; s[22] = a24; s[23] = a34; s[24] = a44;
}

#if defined(__x86_64__)
namespace {

// Four lanes in one AVX2 register; only this function sees the type, so no
// 256-bit value crosses a call between code built with and without AVX2.
typedef uint64_t V4 __attribute__((vector_size(32)));
#define PQ_ROL4(x, n) (((x) << (n)) | ((x) >> (64 - (n))))
#define PQ_LD(v, i) memcpy(&(v), s + 4 * (i), sizeof(v))
#define PQ_ST(v, i) memcpy(s + 4 * (i), &(v), sizeof(v))

__attribute__((target("avx2"))) void KeccakF1600x4Avx2(uint64_t s[100])
{
    V4 a00, a10, a20, a30, a40, a01, a11, a21, a31, a41, a02, a12, a22, a32, a42,
        a03, a13, a23, a33, a43, a04, a14, a24, a34, a44;
    V4 e00, e10, e20, e30, e40, e01, e11, e21, e31, e41, e02, e12, e22, e32, e42,
        e03, e13, e23, e33, e43, e04, e14, e24, e34, e44;
    V4 b0, b1, b2, b3, b4, c0, c1, c2, c3, c4, d0, d1, d2, d3, d4;
    PQ_LD(a00, 0); PQ_LD(a10, 1); PQ_LD(a20, 2); PQ_LD(a30, 3); PQ_LD(a40, 4);
    PQ_LD(a01, 5); PQ_LD(a11, 6); PQ_LD(a21, 7); PQ_LD(a31, 8); PQ_LD(a41, 9);
    PQ_LD(a02, 10); PQ_LD(a12, 11); PQ_LD(a22, 12); PQ_LD(a32, 13); PQ_LD(a42, 14);
    PQ_LD(a03, 15); PQ_LD(a13, 16); PQ_LD(a23, 17); PQ_LD(a33, 18); PQ_LD(a43, 19);
    PQ_LD(a04, 20); PQ_LD(a14, 21); PQ_LD(a24, 22); PQ_LD(a34, 23); PQ_LD(a44, 24);
    for (int round = 0; round < 24; round += 2) {
            c0 = a00 ^ a01 ^ a02 ^ a03 ^ a04;
            c1 = a10 ^ a11 ^ a12 ^ a13 ^ a14;
            c2 = a20 ^ a21 ^ a22 ^ a23 ^ a24;
            c3 = a30 ^ a31 ^ a32 ^ a33 ^ a34;
            c4 = a40 ^ a41 ^ a42 ^ a43 ^ a44;
            d0 = c4 ^ PQ_ROL4(c1, 1);
            d1 = c0 ^ PQ_ROL4(c2, 1);
            d2 = c1 ^ PQ_ROL4(c3, 1);
            d3 = c2 ^ PQ_ROL4(c4, 1);
            d4 = c3 ^ PQ_ROL4(c0, 1);
            b0 = a00 ^ d0;
            b1 = PQ_ROL4(a11 ^ d1, 44);
            b2 = PQ_ROL4(a22 ^ d2, 43);
            b3 = PQ_ROL4(a33 ^ d3, 21);
            b4 = PQ_ROL4(a44 ^ d4, 14);
            e00 = b0 ^ (~b1 & b2);
            e10 = b1 ^ (~b2 & b3);
            e20 = b2 ^ (~b3 & b4);
            e30 = b3 ^ (~b4 & b0);
            e40 = b4 ^ (~b0 & b1);
            e00 ^= kRoundConstants[round];
            b0 = PQ_ROL4(a30 ^ d3, 28);
            b1 = PQ_ROL4(a41 ^ d4, 20);
            b2 = PQ_ROL4(a02 ^ d0, 3);
            b3 = PQ_ROL4(a13 ^ d1, 45);
            b4 = PQ_ROL4(a24 ^ d2, 61);
            e01 = b0 ^ (~b1 & b2);
            e11 = b1 ^ (~b2 & b3);
            e21 = b2 ^ (~b3 & b4);
            e31 = b3 ^ (~b4 & b0);
            e41 = b4 ^ (~b0 & b1);
            b0 = PQ_ROL4(a10 ^ d1, 1);
            b1 = PQ_ROL4(a21 ^ d2, 6);
            b2 = PQ_ROL4(a32 ^ d3, 25);
            b3 = PQ_ROL4(a43 ^ d4, 8);
            b4 = PQ_ROL4(a04 ^ d0, 18);
            e02 = b0 ^ (~b1 & b2);
            e12 = b1 ^ (~b2 & b3);
            e22 = b2 ^ (~b3 & b4);
            e32 = b3 ^ (~b4 & b0);
            e42 = b4 ^ (~b0 & b1);
            b0 = PQ_ROL4(a40 ^ d4, 27);
            b1 = PQ_ROL4(a01 ^ d0, 36);
            b2 = PQ_ROL4(a12 ^ d1, 10);
            b3 = PQ_ROL4(a23 ^ d2, 15);
            b4 = PQ_ROL4(a34 ^ d3, 56);
            e03 = b0 ^ (~b1 & b2);
            e13 = b1 ^ (~b2 & b3);
            e23 = b2 ^ (~b3 & b4);
            e33 = b3 ^ (~b4 & b0);
            e43 = b4 ^ (~b0 & b1);
            b0 = PQ_ROL4(a20 ^ d2, 62);
            b1 = PQ_ROL4(a31 ^ d3, 55);
            b2 = PQ_ROL4(a42 ^ d4, 39);
            b3 = PQ_ROL4(a03 ^ d0, 41);
            b4 = PQ_ROL4(a14 ^ d1, 2);
            e04 = b0 ^ (~b1 & b2);
            e14 = b1 ^ (~b2 & b3);
            e24 = b2 ^ (~b3 & b4);
            e34 = b3 ^ (~b4 & b0);
            e44 = b4 ^ (~b0 & b1);
            c0 = e00 ^ e01 ^ e02 ^ e03 ^ e04;
            c1 = e10 ^ e11 ^ e12 ^ e13 ^ e14;
            c2 = e20 ^ e21 ^ e22 ^ e23 ^ e24;
            c3 = e30 ^ e31 ^ e32 ^ e33 ^ e34;
            c4 = e40 ^ e41 ^ e42 ^ e43 ^ e44;
            d0 = c4 ^ PQ_ROL4(c1, 1);
            d1 = c0 ^ PQ_ROL4(c2, 1);
            d2 = c1 ^ PQ_ROL4(c3, 1);
            d3 = c2 ^ PQ_ROL4(c4, 1);
            d4 = c3 ^ PQ_ROL4(c0, 1);
            b0 = e00 ^ d0;
            b1 = PQ_ROL4(e11 ^ d1, 44);
            b2 = PQ_ROL4(e22 ^ d2, 43);
            b3 = PQ_ROL4(e33 ^ d3, 21);
            b4 = PQ_ROL4(e44 ^ d4, 14);
            a00 = b0 ^ (~b1 & b2);
            a10 = b1 ^ (~b2 & b3);
            a20 = b2 ^ (~b3 & b4);
            a30 = b3 ^ (~b4 & b0);
            a40 = b4 ^ (~b0 & b1);
            a00 ^= kRoundConstants[round + 1];
            b0 = PQ_ROL4(e30 ^ d3, 28);
            b1 = PQ_ROL4(e41 ^ d4, 20);
            b2 = PQ_ROL4(e02 ^ d0, 3);
            b3 = PQ_ROL4(e13 ^ d1, 45);
            b4 = PQ_ROL4(e24 ^ d2, 61);
            a01 = b0 ^ (~b1 & b2);
            a11 = b1 ^ (~b2 & b3);
            a21 = b2 ^ (~b3 & b4);
            a31 = b3 ^ (~b4 & b0);
            a41 = b4 ^ (~b0 & b1);
            b0 = PQ_ROL4(e10 ^ d1, 1);
            b1 = PQ_ROL4(e21 ^ d2, 6);
            b2 = PQ_ROL4(e32 ^ d3, 25);
            b3 = PQ_ROL4(e43 ^ d4, 8);
            b4 = PQ_ROL4(e04 ^ d0, 18);
            a02 = b0 ^ (~b1 & b2);
            a12 = b1 ^ (~b2 & b3);
            a22 = b2 ^ (~b3 & b4);
            a32 = b3 ^ (~b4 & b0);
            a42 = b4 ^ (~b0 & b1);
            b0 = PQ_ROL4(e40 ^ d4, 27);
            b1 = PQ_ROL4(e01 ^ d0, 36);
            b2 = PQ_ROL4(e12 ^ d1, 10);
            b3 = PQ_ROL4(e23 ^ d2, 15);
            b4 = PQ_ROL4(e34 ^ d3, 56);
            a03 = b0 ^ (~b1 & b2);
            a13 = b1 ^ (~b2 & b3);
            a23 = b2 ^ (~b3 & b4);
            a33 = b3 ^ (~b4 & b0);
            a43 = b4 ^ (~b0 & b1);
            b0 = PQ_ROL4(e20 ^ d2, 62);
            b1 = PQ_ROL4(e31 ^ d3, 55);
            b2 = PQ_ROL4(e42 ^ d4, 39);
            b3 = PQ_ROL4(e03 ^ d0, 41);
            b4 = PQ_ROL4(e14 ^ d1, 2);
            a04 = b0 ^ (~b1 & b2);
            a14 = b1 ^ (~b2 & b3);
            a24 = b2 ^ (~b3 & b4);
            a34 = b3 ^ (~b4 & b0);
            a44 = b4 ^ (~b0 & b1);
    }
    PQ_ST(a00, 0); PQ_ST(a10, 1); PQ_ST(a20, 2); PQ_ST(a30, 3); PQ_ST(a40, 4);
    PQ_ST(a01, 5); PQ_ST(a11, 6); PQ_ST(a21, 7); PQ_ST(a31, 8); PQ_ST(a41, 9);
    PQ_ST(a02, 10); PQ_ST(a12, 11); PQ_ST(a22, 12); PQ_ST(a32, 13); PQ_ST(a42, 14);
    PQ_ST(a03, 15); PQ_ST(a13, 16); PQ_ST(a23, 17); PQ_ST(a33, 18); PQ_ST(a43, 19);
    PQ_ST(a04, 20); PQ_ST(a14, 21); PQ_ST(a24, 22); PQ_ST(a34, 23); PQ_ST(a44, 24);
}

#undef PQ_ROL4
#undef PQ_LD
#undef PQ_ST

}  // namespace
#endif

void KeccakF1600x4(uint64_t s[100])
{
#if defined(__x86_64__)
    static const bool have_avx2 = __builtin_cpu_supports("avx2");
    if (have_avx2) {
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
        KeccakF1600x4(s_);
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
    KeccakF1600x4(s_);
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
            KeccakF1600x4(s_);
        squeezed_ = true;
        for (int k = 0; k < 4; ++k)
            for (size_t i = 0; i < kRate / 8; ++i)
                memcpy(out[k] + b * kRate + 8 * i, &s_[4 * i + k], 8);
    }
}

void Shake256x4Short(uint8_t *const out[4], size_t out_len, const uint8_t *const in[4], size_t in_len)
{
    constexpr size_t kRate = Shake256::kRate;
    if (in_len > kShake256x4MaxLen || out_len > kShake256x4MaxLen) {
        for (int j = 0; j < 4; ++j)
            Shake256Digest(out[j], out_len, in[j], in_len);
        return;
    }
    alignas(32) uint64_t lanes[100] = {};
    for (int j = 0; j < 4; ++j) {
        uint8_t block[kRate] = {};
        memcpy(block, in[j], in_len);
        block[in_len] ^= 0x1F;  // SHAKE domain bits and the first padding bit
        block[kRate - 1] ^= 0x80;
        for (size_t i = 0; i < kRate / 8; ++i)
            lanes[4 * i + j] = Load64(block + 8 * i);
    }
    KeccakF1600x4(lanes);
    for (int j = 0; j < 4; ++j) {
        uint8_t block[kRate];
        for (size_t i = 0; i < kRate / 8; ++i)
            memcpy(block + 8 * i, &lanes[4 * i + j], 8);
        memcpy(out[j], block, out_len);
    }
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
