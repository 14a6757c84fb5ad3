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
    return n ? (x << n) | (x >> (64 - n)) : x;
}

// Rotation offsets and the pi permutation in lane order (x + 5y).
constexpr unsigned kRho[25] = {0, 1, 62, 28, 27, 36, 44, 6, 55, 20, 3, 10, 43,
                               25, 39, 41, 45, 15, 21, 8, 18, 2, 61, 56, 14};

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

void KeccakF1600(uint64_t a[25])
{
    for (int round = 0; round < 24; ++round) {
        uint64_t c[5], d[5], b[25];
        for (int x = 0; x < 5; ++x)
            c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
        for (int x = 0; x < 5; ++x)
            d[x] = c[(x + 4) % 5] ^ Rol(c[(x + 1) % 5], 1);
        for (int i = 0; i < 25; ++i)
            a[i] ^= d[i % 5];
        // rho and pi: lane (x, y) moves to (y, 2x + 3y).
        for (int x = 0; x < 5; ++x)
            for (int y = 0; y < 5; ++y)
                b[y + 5 * ((2 * x + 3 * y) % 5)] = Rol(a[x + 5 * y], kRho[x + 5 * y]);
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 5; ++x)
                a[x + 5 * y] = b[x + 5 * y] ^ (~b[(x + 1) % 5 + 5 * y] & b[(x + 2) % 5 + 5 * y]);
        a[0] ^= kRoundConstants[round];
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
