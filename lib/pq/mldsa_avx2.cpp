// The ML-DSA polynomial arithmetic with AVX2: eight coefficients per
// register, giving exactly the coefficients of the portable code.
#include "pq/mldsa_internal.h"

#if defined(__x86_64__)

#include <immintrin.h>

namespace pq::mldsa::avx2 {

namespace {

#define AVX2_TARGET __attribute__((target("avx2")))

AVX2_TARGET inline __m256i Load(const int32_t *p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

AVX2_TARGET inline void Store(int32_t *p, __m256i v)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v);
}

// a * b * 2^-32 mod q in each lane, the representative MontMul gives: the
// 64-bit products of the even and the odd lanes are reduced apart and their
// high halves put back together.
AVX2_TARGET inline __m256i MulMont(__m256i a, __m256i b)
{
    const __m256i q = _mm256_set1_epi32(kQ);
    const __m256i qinv = _mm256_set1_epi32(kQInv);
    const __m256i even = _mm256_mul_epi32(a, b);
    const __m256i odd = _mm256_mul_epi32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32));
    // t = low half of the product times q^-1 (mod 2^32); t * q then has the
    // product's low half, so the difference is a multiple of 2^32.
    const __m256i t_even = _mm256_mul_epi32(even, qinv);
    const __m256i t_odd = _mm256_mul_epi32(odd, qinv);
    const __m256i r_even = _mm256_sub_epi64(even, _mm256_mul_epi32(t_even, q));
    const __m256i r_odd = _mm256_sub_epi64(odd, _mm256_mul_epi32(t_odd, q));
    return _mm256_blend_epi32(_mm256_srli_epi64(r_even, 32), r_odd, 0xAA);
}

// The same product for a factor known in advance together with zq = z *
// q^-1 mod 2^32: t comes from one low multiplication instead of two.
AVX2_TARGET inline __m256i MulMontPre(__m256i a, __m256i z, __m256i zq)
{
    const __m256i q = _mm256_set1_epi32(kQ);
    const __m256i t = _mm256_mullo_epi32(a, zq);
    const __m256i az_even = _mm256_mul_epi32(a, z);
    const __m256i az_odd = _mm256_mul_epi32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(z, 32));
    const __m256i r_even = _mm256_sub_epi64(az_even, _mm256_mul_epi32(t, q));
    const __m256i r_odd = _mm256_sub_epi64(az_odd, _mm256_mul_epi32(_mm256_srli_epi64(t, 32), q));
    return _mm256_blend_epi32(_mm256_srli_epi64(r_even, 32), r_odd, 0xAA);
}

// A zeta (or a register of them) with its precomputed companion.
struct Zeta {
    __m256i z, zq;
};

// Cooley-Tukey butterfly of the forward transform.
AVX2_TARGET inline void Butterfly(__m256i &x, __m256i &y, const Zeta &zeta)
{
    const __m256i t = MulMontPre(y, zeta.z, zeta.zq);
    y = _mm256_sub_epi32(x, t);
    x = _mm256_add_epi32(x, t);
}

// Gentleman-Sande butterfly of the inverse transform.
AVX2_TARGET inline void InvButterfly(__m256i &x, __m256i &y, const Zeta &zeta)
{
    const __m256i t = x;
    x = _mm256_add_epi32(t, y);
    y = MulMontPre(_mm256_sub_epi32(t, y), zeta.z, zeta.zq);
}

// Rows to columns: r[i] lane j becomes r[j] lane i.
AVX2_TARGET inline void Transpose8(__m256i r[8])
{
    __m256i a[8], b[8];
    #pragma GCC unroll 8
    for (int i = 0; i < 8; i += 2) {
        a[i] = _mm256_unpacklo_epi32(r[i], r[i + 1]);
        a[i + 1] = _mm256_unpackhi_epi32(r[i], r[i + 1]);
    }
    #pragma GCC unroll 8
    for (int i = 0; i < 8; i += 4) {
        b[i] = _mm256_unpacklo_epi64(a[i], a[i + 2]);
        b[i + 1] = _mm256_unpackhi_epi64(a[i], a[i + 2]);
        b[i + 2] = _mm256_unpacklo_epi64(a[i + 1], a[i + 3]);
        b[i + 3] = _mm256_unpackhi_epi64(a[i + 1], a[i + 3]);
    }
    // b[0..3]: columns 0-3 of rows 0-3 in their low halves, columns 4-7 in
    // their high halves; b[4..7] the same for rows 4-7.
    #pragma GCC unroll 8
    for (int k = 0; k < 4; ++k) {
        r[k] = _mm256_permute2x128_si256(b[k], b[k + 4], 0x20);
        r[k + 4] = _mm256_permute2x128_si256(b[k], b[k + 4], 0x31);
    }
}

// The last three layers of the forward transform (and the first three of the
// inverse) pair coefficients inside one group of eight. Eight such groups,
// transposed, become eight registers whose lane i is group i, so those layers
// turn into butterflies between registers, with one zeta per lane.
struct LaneZetas {
    alignas(32) int32_t len4[2][8];     // zeta, then zeta * q^-1, per lane
    alignas(32) int32_t len2[2][2][8];
    alignas(32) int32_t len1[4][2][8];
};

constexpr int32_t TimesQInv(int32_t z)
{
    return static_cast<int32_t>(static_cast<uint32_t>(z) * static_cast<uint32_t>(kQInv));
}

// kZetas index of the zeta for the butterfly at `start` of length `len`, as
// the portable transforms number them.
constexpr int ForwardIndex(int len, int start)
{
    return kN / (2 * len) + start / (2 * len);
}

// The inverse walks the same zetas backwards and negated.
constexpr int InverseIndex(int len, int start)
{
    return 2 * (kN / (2 * len)) - 1 - start / (2 * len);
}

constexpr std::array<LaneZetas, 4> LaneTable(bool inverse)
{
    std::array<LaneZetas, 4> t{};
    auto zeta = [inverse](int len, int start) {
        return inverse ? -kZetas[InverseIndex(len, start)] : kZetas[ForwardIndex(len, start)];
    };
    auto set = [](int32_t(&slot)[2][8], int i, int32_t z) {
        slot[0][i] = z;
        slot[1][i] = TimesQInv(z);
    };
    for (int c = 0; c < 4; ++c) {
        #pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) {
            const int group = 64 * c + 8 * i;
            set(t[c].len4, i, zeta(4, group));
            #pragma GCC unroll 8
            for (int r = 0; r < 2; ++r)
                set(t[c].len2[r], i, zeta(2, group + 4 * r));
            #pragma GCC unroll 8
            for (int r = 0; r < 4; ++r)
                set(t[c].len1[r], i, zeta(1, group + 2 * r));
        }
    }
    return t;
}

constexpr std::array<LaneZetas, 4> kForwardLaneZetas = LaneTable(false);
constexpr std::array<LaneZetas, 4> kInverseLaneZetas = LaneTable(true);

AVX2_TARGET inline Zeta LaneZeta(const int32_t (&slot)[2][8])
{
    return {Load(slot[0]), Load(slot[1])};
}

AVX2_TARGET inline Zeta ForwardZeta(int len, int start)
{
    const int32_t z = kZetas[ForwardIndex(len, start)];
    return {_mm256_set1_epi32(z), _mm256_set1_epi32(TimesQInv(z))};
}

AVX2_TARGET inline Zeta InverseZeta(int len, int start)
{
    const int32_t z = -kZetas[InverseIndex(len, start)];
    return {_mm256_set1_epi32(z), _mm256_set1_epi32(TimesQInv(z))};
}

// Index tables for packing the accepted lanes of a comparison mask to the
// front: entry m holds, in 4-bit fields, the lanes whose bit is set in m.
constexpr std::array<uint32_t, 256> kPackLanes = [] {
    std::array<uint32_t, 256> t{};
    for (unsigned m = 0; m < 256; ++m) {
        unsigned k = 0;
        for (unsigned lane = 0; lane < 8; ++lane)
            if (m & (1u << lane))
                t[m] |= lane << (4 * k++);
    }
    return t;
}();

}  // namespace

// Two passes over the polynomial. The first takes the layers of length 128,
// 64 and 32 on eight registers holding the coefficients j + 32r (r = 0..7);
// the second takes each chunk of 64 coefficients through the layers of
// length 16 and 8 and, transposed, through 4, 2 and 1.
AVX2_TARGET void Ntt(Poly &w)
{
    int32_t *p = w.data();
    for (int j = 0; j < 32; j += 8) {
        __m256i v[8];
        #pragma GCC unroll 8
        for (int r = 0; r < 8; ++r)
            v[r] = Load(p + j + 32 * r);
        const Zeta z128 = ForwardZeta(128, 0);
        #pragma GCC unroll 8
        for (int r = 0; r < 4; ++r)
            Butterfly(v[r], v[r + 4], z128);
        #pragma GCC unroll 8
        for (int h = 0; h < 2; ++h) {
            const Zeta z64 = ForwardZeta(64, 128 * h);
            Butterfly(v[4 * h], v[4 * h + 2], z64);
            Butterfly(v[4 * h + 1], v[4 * h + 3], z64);
        }
        #pragma GCC unroll 8
        for (int h = 0; h < 4; ++h)
            Butterfly(v[2 * h], v[2 * h + 1], ForwardZeta(32, 64 * h));
        #pragma GCC unroll 8
        for (int r = 0; r < 8; ++r)
            Store(p + j + 32 * r, v[r]);
    }
    for (int c = 0; c < 4; ++c) {
        int32_t *chunk = p + 64 * c;
        const LaneZetas &z = kForwardLaneZetas[c];
        __m256i v[8];
        #pragma GCC unroll 8
        for (int i = 0; i < 8; ++i)
            v[i] = Load(chunk + 8 * i);
        #pragma GCC unroll 8
        for (int h = 0; h < 2; ++h) {
            const Zeta z16 = ForwardZeta(16, 64 * c + 32 * h);
            Butterfly(v[4 * h], v[4 * h + 2], z16);
            Butterfly(v[4 * h + 1], v[4 * h + 3], z16);
        }
        #pragma GCC unroll 8
        for (int h = 0; h < 4; ++h)
            Butterfly(v[2 * h], v[2 * h + 1], ForwardZeta(8, 64 * c + 16 * h));
        Transpose8(v);  // v[j] lane i: coefficient 8i + j of the chunk
        const Zeta z4 = LaneZeta(z.len4);
        for (int j = 0; j < 4; ++j)
            Butterfly(v[j], v[j + 4], z4);
        #pragma GCC unroll 8
        for (int r = 0; r < 2; ++r) {
            const Zeta z2 = LaneZeta(z.len2[r]);
            Butterfly(v[4 * r], v[4 * r + 2], z2);
            Butterfly(v[4 * r + 1], v[4 * r + 3], z2);
        }
        #pragma GCC unroll 8
        for (int r = 0; r < 4; ++r)
            Butterfly(v[2 * r], v[2 * r + 1], LaneZeta(z.len1[r]));
        Transpose8(v);
        #pragma GCC unroll 8
        for (int i = 0; i < 8; ++i)
            Store(chunk + 8 * i, v[i]);
    }
}

// The forward passes in reverse, the scaling folded into the last one.
AVX2_TARGET void InvNtt(Poly &w)
{
    int32_t *p = w.data();
    for (int c = 0; c < 4; ++c) {
        int32_t *chunk = p + 64 * c;
        const LaneZetas &z = kInverseLaneZetas[c];
        __m256i v[8];
        #pragma GCC unroll 8
        for (int i = 0; i < 8; ++i)
            v[i] = Load(chunk + 8 * i);
        Transpose8(v);
        #pragma GCC unroll 8
        for (int r = 0; r < 4; ++r)
            InvButterfly(v[2 * r], v[2 * r + 1], LaneZeta(z.len1[r]));
        #pragma GCC unroll 8
        for (int r = 0; r < 2; ++r) {
            const Zeta z2 = LaneZeta(z.len2[r]);
            InvButterfly(v[4 * r], v[4 * r + 2], z2);
            InvButterfly(v[4 * r + 1], v[4 * r + 3], z2);
        }
        const Zeta z4 = LaneZeta(z.len4);
        for (int j = 0; j < 4; ++j)
            InvButterfly(v[j], v[j + 4], z4);
        Transpose8(v);
        #pragma GCC unroll 8
        for (int h = 0; h < 4; ++h)
            InvButterfly(v[2 * h], v[2 * h + 1], InverseZeta(8, 64 * c + 16 * h));
        #pragma GCC unroll 8
        for (int h = 0; h < 2; ++h) {
            const Zeta z16 = InverseZeta(16, 64 * c + 32 * h);
            InvButterfly(v[4 * h], v[4 * h + 2], z16);
            InvButterfly(v[4 * h + 1], v[4 * h + 3], z16);
        }
        #pragma GCC unroll 8
        for (int i = 0; i < 8; ++i)
            Store(chunk + 8 * i, v[i]);
    }
    const Zeta scale{_mm256_set1_epi32(kInvNttScale), _mm256_set1_epi32(TimesQInv(kInvNttScale))};
    for (int j = 0; j < 32; j += 8) {
        __m256i v[8];
        #pragma GCC unroll 8
        for (int r = 0; r < 8; ++r)
            v[r] = Load(p + j + 32 * r);
        #pragma GCC unroll 8
        for (int h = 0; h < 4; ++h)
            InvButterfly(v[2 * h], v[2 * h + 1], InverseZeta(32, 64 * h));
        #pragma GCC unroll 8
        for (int h = 0; h < 2; ++h) {
            const Zeta z64 = InverseZeta(64, 128 * h);
            InvButterfly(v[4 * h], v[4 * h + 2], z64);
            InvButterfly(v[4 * h + 1], v[4 * h + 3], z64);
        }
        const Zeta z128 = InverseZeta(128, 0);
        #pragma GCC unroll 8
        for (int r = 0; r < 4; ++r)
            InvButterfly(v[r], v[r + 4], z128);
        #pragma GCC unroll 8
        for (int r = 0; r < 8; ++r)
            Store(p + j + 32 * r, MulMontPre(v[r], scale.z, scale.zq));
    }
}

AVX2_TARGET void NegMontMul(Poly &acc, const Poly &a, const Poly &b)
{
    for (int j = 0; j < kN; j += 8)
        Store(acc.data() + j, _mm256_sub_epi32(_mm256_setzero_si256(), MulMont(Load(a.data() + j), Load(b.data() + j))));
}

AVX2_TARGET void MontMulAdd(Poly &acc, const Poly &a, const Poly &b)
{
    for (int j = 0; j < kN; j += 8)
        Store(acc.data() + j,
              _mm256_add_epi32(Load(acc.data() + j), MulMont(Load(a.data() + j), Load(b.data() + j))));
}

AVX2_TARGET void ReducePoly(Poly &w)
{
    const __m256i q = _mm256_set1_epi32(kQ);
    const __m256i half = _mm256_set1_epi32(1 << 22);
    for (int j = 0; j < kN; j += 8) {
        const __m256i a = Load(w.data() + j);
        const __m256i t = _mm256_srai_epi32(_mm256_add_epi32(a, half), 23);
        Store(w.data() + j, _mm256_sub_epi32(a, _mm256_mullo_epi32(t, q)));
    }
}

// UseHint for every coefficient, as one byte each. With r = w mod q and
// alpha = 2 gamma2, the high part is m = floor((r + gamma2 - 1) / alpha) (m
// reaching (q-1)/alpha wraps to 0), and the low part r - m * alpha decides
// which way a hint moves it. The division is a shift by alpha's power of two
// and a multiply-shift by the odd rest, exact over the range of r.
AVX2_TARGET void HintHighParts(uint8_t out[kN], const Poly &w, const std::array<uint8_t, kN> &h, int32_t gamma2)
{
    const bool narrow = gamma2 == kGamma2Narrow;
    const int32_t alpha = 2 * gamma2;
    const int32_t parts = (kQ - 1) / alpha;
    const int shift = narrow ? 11 : 9;                   // alpha = 93 * 2^11 or 1023 * 2^9
    const int32_t magic = narrow ? 11276 : 32801;        // ceil(2^20 / 93), ceil(2^25 / 1023)
    const int magic_shift = narrow ? 20 : 25;
    const __m256i q = _mm256_set1_epi32(kQ);
    const __m256i round = _mm256_set1_epi32(gamma2 - 1);
    const __m256i alpha_v = _mm256_set1_epi32(alpha);
    const __m256i parts_v = _mm256_set1_epi32(parts);
    const __m256i top = _mm256_set1_epi32(parts - 1);
    const __m256i magic_v = _mm256_set1_epi32(magic);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i minus_one = _mm256_set1_epi32(-1);
    const __m128i byte_lanes = _mm_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    for (int j = 0; j < kN; j += 8) {
        __m256i r = Load(w.data() + j);
        r = _mm256_add_epi32(r, _mm256_and_si256(_mm256_srai_epi32(r, 31), q));
        const __m256i x = _mm256_srli_epi32(_mm256_add_epi32(r, round), shift);
        const __m256i m = _mm256_srli_epi32(_mm256_mullo_epi32(x, magic_v), magic_shift);
        const __m256i positive = _mm256_cmpgt_epi32(_mm256_sub_epi32(r, _mm256_mullo_epi32(m, alpha_v)), zero);
        // +1 for a positive low part, -1 otherwise; only where the hint is set.
        const __m256i step = _mm256_sub_epi32(minus_one, _mm256_add_epi32(positive, positive));
        const __m256i hint = _mm256_sub_epi32(
            zero, _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(h.data() + j))));
        __m256i v = _mm256_add_epi32(m, _mm256_and_si256(step, hint));
        // Back into [0, parts): -1 wraps to the top, parts to 0.
        v = _mm256_add_epi32(v, _mm256_and_si256(_mm256_srai_epi32(v, 31), parts_v));
        v = _mm256_sub_epi32(v, _mm256_and_si256(_mm256_cmpgt_epi32(v, top), parts_v));
        const __m128i lo = _mm_shuffle_epi8(_mm256_castsi256_si128(v), byte_lanes);
        const __m128i hi = _mm_shuffle_epi8(_mm256_extracti128_si256(v, 1), byte_lanes);
        const uint64_t bytes = static_cast<uint32_t>(_mm_cvtsi128_si32(lo)) |
                               static_cast<uint64_t>(static_cast<uint32_t>(_mm_cvtsi128_si32(hi))) << 32;
        __builtin_memcpy(out + j, &bytes, 8);
    }
}

// Eight candidates per step: three bytes each spread into the lanes, the
// top bit cleared, the lanes below q packed to the front and stored at the
// current count. The stores reach eight coefficients ahead, so the last
// steps and the buffer's tail go through the one-at-a-time loop.
AVX2_TARGET int RejectSample(Poly &a, int ctr, const uint8_t *buf, size_t len)
{
    const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,  //
                                            4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1);
    const __m256i mask23 = _mm256_set1_epi32(0x7FFFFF);
    const __m256i q = _mm256_set1_epi32(kQ);
    const __m256i nibble_shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
    const __m256i seven = _mm256_set1_epi32(7);
    size_t pos = 0;
    while (ctr <= kN - 8 && pos + 32 <= len) {
        // Bytes 0-15 to the low half, 8-23 to the high half.
        const __m256i raw = _mm256_permute4x64_epi64(
            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(buf + pos)), 0x94);
        const __m256i v = _mm256_and_si256(_mm256_shuffle_epi8(raw, spread), mask23);
        const unsigned accept =
            static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(q, v))));
        const __m256i order =
            _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(kPackLanes[accept])), nibble_shifts),
                             seven);
        Store(a.data() + ctr, _mm256_permutevar8x32_epi32(v, order));
        ctr += __builtin_popcount(accept);
        pos += 24;
    }
    for (; ctr < kN && pos + 3 <= len; pos += 3) {
        uint32_t v = buf[pos] | (buf[pos + 1] << 8) | ((buf[pos + 2] & 0x7Fu) << 16);
        if (v < static_cast<uint32_t>(kQ))
            a[ctr++] = static_cast<int32_t>(v);
    }
    return ctr;
}

}  // namespace pq::mldsa::avx2

#endif  // __x86_64__
