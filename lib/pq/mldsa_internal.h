// The polynomial arithmetic of the ML-DSA verifier, shared by its portable
// and AVX2 code and reached directly by the tests. Each operation has one
// entry point that picks the AVX2 code where the processor has it; both give
// the same coefficients bit for bit, so they can be mixed freely.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace pq::mldsa {

constexpr int kN = 256;
constexpr int32_t kQ = 8380417;

using Poly = std::array<int32_t, kN>;

// Arithmetic mod q in the Montgomery representation with R = 2^32.
constexpr int32_t kQInv = [] {
    // q^-1 mod 2^32 by Newton iteration: each step doubles the correct bits.
    uint32_t x = 1;
    for (int i = 0; i < 5; ++i)
        x *= 2 - static_cast<uint32_t>(kQ) * x;
    return static_cast<int32_t>(x);
}();
static_assert(static_cast<uint32_t>(kQInv) * static_cast<uint32_t>(kQ) == 1u);

// a * 2^-32 mod q for |a| < q * 2^31; the result lies in (-q, q).
inline int32_t MontReduce(int64_t a)
{
    int32_t t = static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(kQInv));
    return static_cast<int32_t>((a - static_cast<int64_t>(t) * kQ) >> 32);
}

inline int32_t MontMul(int32_t a, int32_t b)
{
    return MontReduce(static_cast<int64_t>(a) * b);
}

// A representative of a mod q in (-0.75q, 0.75q) for |a| < 2^31 - 2^22,
// using q = 2^23 - 2^13 + 1.
inline int32_t Reduce32(int32_t a)
{
    int32_t t = (a + (1 << 22)) >> 23;
    return a - t * kQ;
}

constexpr int64_t PowMod(int64_t base, int64_t exp, int64_t mod)
{
    int64_t r = 1;
    base %= mod;
    while (exp) {
        if (exp & 1)
            r = r * base % mod;
        base = base * base % mod;
        exp >>= 1;
    }
    return r;
}

constexpr unsigned BitRev8(unsigned x)
{
    unsigned r = 0;
    for (int i = 0; i < 8; ++i)
        r |= ((x >> i) & 1u) << (7 - i);
    return r;
}

// zeta^brv(m) for the primitive 512th root of unity zeta = 1753, in
// Montgomery form, in the order the NTT visits them.
inline constexpr std::array<int32_t, kN> kZetas = [] {
    std::array<int32_t, kN> z{};
    constexpr int64_t kR = (int64_t{1} << 32) % kQ;
    for (unsigned m = 0; m < kN; ++m)
        z[m] = static_cast<int32_t>(PowMod(1753, BitRev8(m), kQ) * kR % kQ);
    return z;
}();

// R^2 / 256 mod q: scales the inverse transform's result and takes away the
// Montgomery factor that the pointwise products left behind.
inline constexpr int32_t kInvNttScale = static_cast<int32_t>(PowMod(2, 64, kQ) * PowMod(256, kQ - 2, kQ) % kQ);

// The two values of gamma2, and the number of high parts each gives.
constexpr int32_t kGamma2Narrow = (kQ - 1) / 88;  // ML-DSA-44: 44 high parts, 6 bits each
constexpr int32_t kGamma2Wide = (kQ - 1) / 32;    // ML-DSA-65 and -87: 16 high parts, 4 bits each

// Forward NTT in place, bit-reversed output order as FIPS 204 defines it.
// Input coefficients below q in magnitude; outputs below 9q in magnitude.
void Ntt(Poly &w);
// Inverse NTT in place, including the Montgomery correction of one pointwise
// product. Input coefficients below 0.75q in magnitude (so the 256-fold growth
// stays in 32 bits); outputs in (-q, q).
void InvNtt(Poly &w);
// acc = -(a * b * 2^-32) and acc += a * b * 2^-32, coefficient by coefficient
// (each product below q * 2^31 in magnitude).
void NegMontMul(Poly &acc, const Poly &a, const Poly &b);
void MontMulAdd(Poly &acc, const Poly &a, const Poly &b);
// Reduce32 on every coefficient.
void ReducePoly(Poly &w);
// w1 = UseHint(h, w) packed little-endian: 6 bits per coefficient for
// kGamma2Narrow, 4 bits for kGamma2Wide. w holds values in (-q, q); the hint
// bytes are 0 or 1.
void HintAndPackW1(uint8_t *out, const Poly &w, const std::array<uint8_t, kN> &h, int32_t gamma2);
// Rejection sampling of 23-bit values below q from len bytes (a multiple of
// three); continues at coefficient ctr and returns how many are filled.
int RejectSample(Poly &a, int ctr, const uint8_t *buf, size_t len);

#if defined(__x86_64__)
// The AVX2 code behind the entry points above; callers make sure the
// processor has AVX2.
namespace avx2 {
void Ntt(Poly &w);
void InvNtt(Poly &w);
void NegMontMul(Poly &acc, const Poly &a, const Poly &b);
void MontMulAdd(Poly &acc, const Poly &a, const Poly &b);
void ReducePoly(Poly &w);
void HintHighParts(uint8_t out[kN], const Poly &w, const std::array<uint8_t, kN> &h, int32_t gamma2);
int RejectSample(Poly &a, int ctr, const uint8_t *buf, size_t len);
}  // namespace avx2
#endif

}  // namespace pq::mldsa
