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
