// ML-DSA signature verification as the FIPS 204 initial public draft
// (August 2023) defines it, which is what liboqs 0.10.0 calls "ML-DSA-44",
// "ML-DSA-65" and "ML-DSA-87": mu is hashed over the message itself (no
// context prefix) and SampleInBall reads only the first 32 bytes of c-tilde.
//
// Everything here is public data, so nothing needs to run in constant time;
// every length is checked before the input is read.
#include "pq/keccak.h"
#include "pq/pqsig.h"

#include <array>
#include <cstring>

namespace pq {

namespace {

constexpr int kN = 256;
constexpr int32_t kQ = 8380417;
constexpr int kD = 13;
constexpr size_t kSeedBytes = 32;
constexpr size_t kTrBytes = 64;
constexpr size_t kMuBytes = 64;
constexpr size_t kT1PolyBytes = kN * 10 / 8;
constexpr int kMaxK = 8;
constexpr int kMaxL = 7;

struct Params {
    int k;
    int l;
    int tau;
    int32_t beta;
    int gamma1_bits;  // gamma1 = 2^gamma1_bits
    int32_t gamma2;
    int omega;
    size_t ctilde_bytes;  // lambda / 4

    int32_t gamma1() const { return int32_t{1} << gamma1_bits; }
    size_t z_poly_bytes() const { return kN * (gamma1_bits + 1) / 8; }
    size_t w1_poly_bytes() const { return gamma2 == (kQ - 1) / 88 ? kN * 6 / 8 : kN * 4 / 8; }
    size_t public_key_bytes() const { return kSeedBytes + k * kT1PolyBytes; }
    size_t signature_bytes() const { return ctilde_bytes + l * z_poly_bytes() + omega + k; }
};

constexpr Params kMlDsa44{4, 4, 39, 78, 17, (kQ - 1) / 88, 80, 32};
constexpr Params kMlDsa65{6, 5, 49, 196, 19, (kQ - 1) / 32, 55, 48};
constexpr Params kMlDsa87{8, 7, 60, 120, 19, (kQ - 1) / 32, 75, 64};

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
constexpr std::array<int32_t, kN> kZetas = [] {
    std::array<int32_t, kN> z{};
    constexpr int64_t kR = (int64_t{1} << 32) % kQ;
    for (unsigned m = 0; m < kN; ++m)
        z[m] = static_cast<int32_t>(PowMod(1753, BitRev8(m), kQ) * kR % kQ);
    return z;
}();

// R^2 / 256 mod q: scales the inverse transform's result and takes away the
// Montgomery factor that the pointwise products left behind.
constexpr int32_t kInvNttScale = static_cast<int32_t>(
    PowMod(2, 64, kQ) * PowMod(256, kQ - 2, kQ) % kQ);

using Poly = std::array<int32_t, kN>;

// Forward NTT in place, bit-reversed output order as FIPS 204 defines it.
// Input coefficients below q in magnitude; outputs below 9q in magnitude.
void Ntt(Poly &w)
{
    unsigned m = 0;
    for (int len = 128; len >= 1; len >>= 1) {
        for (int start = 0; start < kN; start += 2 * len) {
            const int32_t zeta = kZetas[++m];
            for (int j = start; j < start + len; ++j) {
                int32_t t = MontMul(zeta, w[j + len]);
                w[j + len] = w[j] - t;
                w[j] = w[j] + t;
            }
        }
    }
}

// Inverse NTT in place, including the Montgomery correction of one pointwise
// product. Input coefficients below 0.75q in magnitude (so the 256-fold growth
// stays in 32 bits); outputs in (-q, q).
void InvNtt(Poly &w)
{
    unsigned m = kN;
    for (int len = 1; len < kN; len <<= 1) {
        for (int start = 0; start < kN; start += 2 * len) {
            const int32_t zeta = -kZetas[--m];
            for (int j = start; j < start + len; ++j) {
                int32_t t = w[j];
                w[j] = t + w[j + len];
                w[j + len] = MontMul(zeta, t - w[j + len]);
            }
        }
    }
    for (auto &c : w)
        c = MontMul(kInvNttScale, c);
}

// Little-endian bit reader over a buffer whose length the caller has checked.
inline uint32_t LoadBits(const uint8_t *p, size_t bit, unsigned width)
{
    uint64_t v = 0;
    const size_t byte = bit / 8;
    const unsigned nbytes = (bit % 8 + width + 7) / 8;
    for (unsigned i = 0; i < nbytes; ++i)
        v |= static_cast<uint64_t>(p[byte + i]) << (8 * i);
    return static_cast<uint32_t>((v >> (bit % 8)) & ((uint64_t{1} << width) - 1));
}

// t1: 10-bit coefficients, four in five bytes.
void UnpackT1(Poly &t, const uint8_t *p)
{
    for (int i = 0; i < kN / 4; ++i, p += 5) {
        t[4 * i + 0] = (p[0] | (p[1] << 8)) & 0x3FF;
        t[4 * i + 1] = ((p[1] >> 2) | (p[2] << 6)) & 0x3FF;
        t[4 * i + 2] = ((p[2] >> 4) | (p[3] << 4)) & 0x3FF;
        t[4 * i + 3] = ((p[3] >> 6) | (p[4] << 2)) & 0x3FF;
    }
}

// z: gamma1 - z packed in gamma1_bits + 1 bits. Returns false when a
// coefficient reaches gamma1 - beta in magnitude.
bool UnpackZ(Poly &z, const uint8_t *p, const Params &prm)
{
    const unsigned width = static_cast<unsigned>(prm.gamma1_bits) + 1;
    const int32_t gamma1 = prm.gamma1();
    const int32_t bound = gamma1 - prm.beta;
    for (int i = 0; i < kN; ++i) {
        int32_t v = gamma1 - static_cast<int32_t>(LoadBits(p, static_cast<size_t>(i) * width, width));
        if (v >= bound || v <= -bound)
            return false;
        z[i] = v;
    }
    return true;
}

// The hint: omega index bytes, then k running totals. Indices of one
// polynomial must rise strictly and unused index bytes must be zero, so that
// each hint vector has exactly one encoding.
bool UnpackHint(std::array<std::array<uint8_t, kN>, kMaxK> &h, const uint8_t *y, const Params &prm)
{
    int index = 0;
    for (int i = 0; i < prm.k; ++i) {
        h[i].fill(0);
        const int end = y[prm.omega + i];
        if (end < index || end > prm.omega)
            return false;
        for (int j = index; j < end; ++j) {
            if (j > index && y[j] <= y[j - 1])
                return false;
            h[i][y[j]] = 1;
        }
        index = end;
    }
    for (int j = index; j < prm.omega; ++j)
        if (y[j] != 0)
            return false;
    return true;
}

// Rejection sampling of 23-bit values below q from len bytes (a multiple of
// three); continues at coefficient ctr and returns how many are filled.
int RejectSample(Poly &a, int ctr, const uint8_t *buf, size_t len)
{
    for (size_t pos = 0; ctr < kN && pos + 3 <= len; pos += 3) {
        uint32_t v = buf[pos] | (buf[pos + 1] << 8) | ((buf[pos + 2] & 0x7Fu) << 16);
        if (v < static_cast<uint32_t>(kQ))
            a[ctr++] = static_cast<int32_t>(v);
    }
    return ctr;
}

// Four entries of ExpandA at once: entry (row, col) comes from
// SHAKE128(rho || col || row) and is already in the NTT domain.
void SampleNttPolys4(Poly a[4], const uint8_t rho[kSeedBytes], const int row[4], const int col[4])
{
    uint8_t seeds[4][kSeedBytes + 2];
    const uint8_t *in[4];
    for (int m = 0; m < 4; ++m) {
        memcpy(seeds[m], rho, kSeedBytes);
        seeds[m][kSeedBytes] = static_cast<uint8_t>(col[m]);
        seeds[m][kSeedBytes + 1] = static_cast<uint8_t>(row[m]);
        in[m] = seeds[m];
    }
    Shake128x4 xof;
    xof.Absorb(in, kSeedBytes + 2);

    // Five blocks give 280 candidates; fewer than 256 of them pass only rarely.
    constexpr size_t kBlocks = 5;
    uint8_t buf[4][kBlocks * Shake128x4::kRate];
    uint8_t *const out[4] = {buf[0], buf[1], buf[2], buf[3]};
    xof.SqueezeBlocks(out, kBlocks);
    int ctr[4];
    for (int m = 0; m < 4; ++m)
        ctr[m] = RejectSample(a[m], 0, buf[m], sizeof buf[m]);
    while (ctr[0] < kN || ctr[1] < kN || ctr[2] < kN || ctr[3] < kN) {
        xof.SqueezeBlocks(out, 1);
        for (int m = 0; m < 4; ++m)
            ctr[m] = RejectSample(a[m], ctr[m], buf[m], Shake128x4::kRate);
    }
}

// The challenge: tau coefficients of +-1 placed by a Fisher-Yates shuffle
// driven by SHAKE256 of the first 32 bytes of c-tilde.
void SampleInBall(Poly &c, const uint8_t *ctilde, int tau)
{
    Shake256 xof;
    xof.Absorb(ctilde, 32);
    uint8_t buf[Shake256::kRate];
    xof.SqueezeBlocks(buf, 1);
    uint64_t signs = 0;
    for (int i = 0; i < 8; ++i)
        signs |= static_cast<uint64_t>(buf[i]) << (8 * i);
    size_t pos = 8;

    c.fill(0);
    for (int i = kN - tau; i < kN; ++i) {
        unsigned j;
        do {
            if (pos == sizeof buf) {
                xof.SqueezeBlocks(buf, 1);
                pos = 0;
            }
            j = buf[pos++];
        } while (j > static_cast<unsigned>(i));
        c[i] = c[j];
        c[j] = 1 - 2 * static_cast<int32_t>(signs & 1);
        signs >>= 1;
    }
}

// UseHint for one coefficient r in [0, q).
template <int32_t Gamma2>
inline uint32_t UseHint(int32_t r, uint8_t hint)
{
    constexpr int32_t kAlpha = 2 * Gamma2;
    constexpr int32_t kM = (kQ - 1) / kAlpha;
    int32_t r0 = r % kAlpha;
    if (r0 > Gamma2)
        r0 -= kAlpha;
    int32_t r1;
    if (r - r0 == kQ - 1) {
        r1 = 0;
        r0 -= 1;
    } else {
        r1 = (r - r0) / kAlpha;
    }
    if (!hint)
        return static_cast<uint32_t>(r1);
    if (r0 > 0)
        return static_cast<uint32_t>(r1 == kM - 1 ? 0 : r1 + 1);
    return static_cast<uint32_t>(r1 == 0 ? kM - 1 : r1 - 1);
}

// w1 = UseHint(h, w) packed little-endian: 6 bits per coefficient for
// gamma2 = (q-1)/88, 4 bits for (q-1)/32. w holds values in (-q, q).
void HintAndPackW1(uint8_t *out, const Poly &w, const std::array<uint8_t, kN> &h, int32_t gamma2)
{
    auto canon = [&](int i) { return w[i] < 0 ? w[i] + kQ : w[i]; };
    if (gamma2 == (kQ - 1) / 88) {
        constexpr int32_t kG = (kQ - 1) / 88;
        for (int i = 0; i < kN / 4; ++i, out += 3) {
            uint32_t a = UseHint<kG>(canon(4 * i), h[4 * i]);
            uint32_t b = UseHint<kG>(canon(4 * i + 1), h[4 * i + 1]);
            uint32_t c = UseHint<kG>(canon(4 * i + 2), h[4 * i + 2]);
            uint32_t d = UseHint<kG>(canon(4 * i + 3), h[4 * i + 3]);
            uint32_t v = a | (b << 6) | (c << 12) | (d << 18);
            out[0] = static_cast<uint8_t>(v);
            out[1] = static_cast<uint8_t>(v >> 8);
            out[2] = static_cast<uint8_t>(v >> 16);
        }
    } else {
        constexpr int32_t kG = (kQ - 1) / 32;
        for (int i = 0; i < kN / 2; ++i) {
            uint32_t a = UseHint<kG>(canon(2 * i), h[2 * i]);
            uint32_t b = UseHint<kG>(canon(2 * i + 1), h[2 * i + 1]);
            out[i] = static_cast<uint8_t>(a | (b << 4));
        }
    }
}

bool Verify(const Params &prm, const uint8_t *msg, size_t msg_len, const uint8_t *sig, const uint8_t *pk)
{
    const uint8_t *rho = pk;
    const uint8_t *t1_bytes = pk + kSeedBytes;
    const uint8_t *ctilde = sig;
    const uint8_t *z_bytes = sig + prm.ctilde_bytes;
    const uint8_t *hint_bytes = z_bytes + prm.l * prm.z_poly_bytes();

    // The cheap structural checks come first.
    std::array<std::array<uint8_t, kN>, kMaxK> h;
    if (!UnpackHint(h, hint_bytes, prm))
        return false;
    std::array<Poly, kMaxL> z;
    for (int j = 0; j < prm.l; ++j) {
        if (!UnpackZ(z[j], z_bytes + j * prm.z_poly_bytes(), prm))
            return false;
        Ntt(z[j]);
    }

    // mu = H(H(pk) || M)
    uint8_t tr[kTrBytes];
    Shake256Digest(tr, sizeof tr, pk, prm.public_key_bytes());
    uint8_t mu[kMuBytes];
    {
        Shake256 xof;
        xof.Absorb(tr, sizeof tr);
        xof.Absorb(msg, msg_len);
        xof.Squeeze(mu, sizeof mu);
    }

    Poly c;
    SampleInBall(c, ctilde, prm.tau);
    Ntt(c);

    // w'_approx = NTT^-1(A * NTT(z) - NTT(c) * NTT(t1 * 2^d)). The matrix
    // is drawn four entries at a time (row-major), each entry used once.
    std::array<Poly, kMaxK> acc;
    Poly t;
    for (int i = 0; i < prm.k; ++i) {
        UnpackT1(t, t1_bytes + i * kT1PolyBytes);
        for (auto &x : t)
            x <<= kD;
        Ntt(t);
        for (int n = 0; n < kN; ++n)
            acc[i][n] = -MontMul(c[n], t[n]);
    }
    const int entries = prm.k * prm.l;
    for (int e = 0; e < entries; e += 4) {
        Poly a[4];
        int row[4], col[4];
        for (int m = 0; m < 4; ++m) {
            const int entry = e + m < entries ? e + m : e;  // spare lanes repeat one
            row[m] = entry / prm.l;
            col[m] = entry % prm.l;
        }
        SampleNttPolys4(a, rho, row, col);
        for (int m = 0; m < 4 && e + m < entries; ++m) {
            Poly &dst = acc[row[m]];
            const Poly &zj = z[col[m]];
            for (int n = 0; n < kN; ++n)
                dst[n] += MontMul(a[m][n], zj[n]);
        }
    }

    // Hinted and packed straight into the buffer that is hashed.
    uint8_t w1[kMaxK * kN * 6 / 8];
    const size_t w1_poly = prm.w1_poly_bytes();
    for (int i = 0; i < prm.k; ++i) {
        for (auto &x : acc[i])
            x = Reduce32(x);
        InvNtt(acc[i]);
        HintAndPackW1(w1 + i * w1_poly, acc[i], h[i], prm.gamma2);
    }

    uint8_t ctilde2[64];
    {
        Shake256 xof;
        xof.Absorb(mu, sizeof mu);
        xof.Absorb(w1, prm.k * w1_poly);
        xof.Squeeze(ctilde2, prm.ctilde_bytes);
    }
    return memcmp(ctilde, ctilde2, prm.ctilde_bytes) == 0;
}

}  // namespace

bool MlDsaVerify(int level, const uint8_t *msg, size_t msg_len, const uint8_t *sig, size_t sig_len,
                 const uint8_t *pk, size_t pk_len)
{
    const Params *prm = nullptr;
    switch (level) {
    case 44:
        prm = &kMlDsa44;
        break;
    case 65:
        prm = &kMlDsa65;
        break;
    case 87:
        prm = &kMlDsa87;
        break;
    default:
        return false;
    }
    if (!sig || !pk || (!msg && msg_len))
        return false;
    if (sig_len != prm->signature_bytes() || pk_len != prm->public_key_bytes())
        return false;
    return Verify(*prm, msg, msg_len, sig, pk);
}

}  // namespace pq
