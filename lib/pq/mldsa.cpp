// ML-DSA signature verification as the FIPS 204 initial public draft
// (August 2023) defines it, which is what liboqs 0.10.0 calls "ML-DSA-44",
// "ML-DSA-65" and "ML-DSA-87": mu is hashed over the message itself (no
// context prefix) and SampleInBall reads only the first 32 bytes of c-tilde.
//
// Everything here is public data, so nothing needs to run in constant time;
// every length is checked before the input is read.
#include "cpufeatures.h"
#include "pq/keccak.h"
#include "pq/mldsa_internal.h"
#include "pq/pqsig.h"

#include <array>
#include <cstring>

namespace pq {

namespace {

using namespace mldsa;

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
    size_t w1_poly_bytes() const { return gamma2 == kGamma2Narrow ? kN * 6 / 8 : kN * 4 / 8; }
    size_t public_key_bytes() const { return kSeedBytes + k * kT1PolyBytes; }
    size_t signature_bytes() const { return ctilde_bytes + l * z_poly_bytes() + omega + k; }
};

constexpr Params kMlDsa44{4, 4, 39, 78, 17, kGamma2Narrow, 80, 32};
constexpr Params kMlDsa65{6, 5, 49, 196, 19, kGamma2Wide, 55, 48};
constexpr Params kMlDsa87{8, 7, 60, 120, 19, kGamma2Wide, 75, 64};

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

inline uint64_t Load64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, 8);  // little-endian host (x86-64)
    return v;
}

// z: gamma1 - z packed little-endian in Width = gamma1_bits + 1 bits, four
// coefficients in 9 bytes (18 bits) or in 10 bytes (20 bits). Returns false
// when a coefficient reaches gamma1 - beta in magnitude.
template <unsigned Width>
bool UnpackZ(Poly &z, const uint8_t *p, int32_t gamma1, int32_t bound)
{
    static_assert(Width == 18 || Width == 20);
    constexpr uint64_t kMask = (uint64_t{1} << Width) - 1;
    constexpr size_t kGroupBytes = 4 * Width / 8;
    bool ok = true;
    for (int i = 0; i < kN; i += 4, p += kGroupBytes) {
        const uint64_t lo = Load64(p);
        const uint64_t hi = Width == 18 ? p[8] : p[8] | uint64_t{p[9]} << 8;
        const uint64_t bits[4] = {lo, lo >> Width, lo >> (2 * Width), (lo >> (3 * Width)) | hi << (64 - 3 * Width)};
#pragma GCC unroll 4
        for (int c = 0; c < 4; ++c) {
            const int32_t v = gamma1 - static_cast<int32_t>(bits[c] & kMask);
            ok &= v < bound && v > -bound;
            z[i + c] = v;
        }
    }
    return ok;
}

bool UnpackZ(Poly &z, const uint8_t *p, const Params &prm)
{
    const int32_t gamma1 = prm.gamma1(), bound = gamma1 - prm.beta;
    return prm.gamma1_bits == 17 ? UnpackZ<18>(z, p, gamma1, bound) : UnpackZ<20>(z, p, gamma1, bound);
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

// tr = H(pk) and then mu = H(tr || M), hashed a block at a time beside the
// matrix expansion's four-way permutations (on the integer units while the
// vector units run those); what is left at the end runs alone.
class MessageRepresentative final : public KeccakBeside {
public:
    MessageRepresentative(const uint8_t *pk, size_t pk_len, const uint8_t *msg, size_t msg_len)
        : msg_(msg), msg_len_(msg_len)
    {
        tr_hash_.Start(pk, pk_len);
    }

    uint64_t *Next() override
    {
        if (uint64_t *s = tr_hash_.Next())
            return s;
        if (!mu_started_) {
            tr_hash_.Read(tr_, sizeof tr_);
            mu_hash_.Start(tr_, sizeof tr_, msg_, msg_len_);
            mu_started_ = true;
        }
        return mu_hash_.Next();
    }

    void Mu(uint8_t mu[kMuBytes])
    {
        while (uint64_t *s = Next())
            KeccakF1600(s);
        mu_hash_.Read(mu, kMuBytes);
    }

private:
    const uint8_t *msg_;
    size_t msg_len_;
    Shake256Steps tr_hash_, mu_hash_;
    uint8_t tr_[kTrBytes];
    bool mu_started_ = false;
};

// Four entries of ExpandA at once: entry (row, col) comes from
// SHAKE128(rho || col || row) and is already in the NTT domain. `beside`
// rides along on the permutations.
void SampleNttPolys4(Poly a[4], const uint8_t rho[kSeedBytes], const int row[4], const int col[4],
                     KeccakBeside *beside)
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
    xof.Carry(beside);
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

    Poly c;
    SampleInBall(c, ctilde, prm.tau);
    Ntt(c);

    // w'_approx = NTT^-1(A * NTT(z) - NTT(c) * NTT(t1 * 2^d)). The matrix
    // is drawn four entries at a time (row-major), each entry used once, and
    // mu = H(H(pk) || M) is hashed beside it.
    std::array<Poly, kMaxK> acc;
    Poly t;
    for (int i = 0; i < prm.k; ++i) {
        UnpackT1(t, t1_bytes + i * kT1PolyBytes);
        for (auto &x : t)
            x <<= kD;
        Ntt(t);
        NegMontMul(acc[i], c, t);
    }
    MessageRepresentative message(pk, prm.public_key_bytes(), msg, msg_len);
    const int entries = prm.k * prm.l;
    for (int e = 0; e < entries; e += 4) {
        Poly a[4];
        int row[4], col[4];
        for (int m = 0; m < 4; ++m) {
            const int entry = e + m < entries ? e + m : e;  // spare lanes repeat one
            row[m] = entry / prm.l;
            col[m] = entry % prm.l;
        }
        SampleNttPolys4(a, rho, row, col, &message);
        for (int m = 0; m < 4 && e + m < entries; ++m)
            MontMulAdd(acc[row[m]], a[m], z[col[m]]);
    }
    uint8_t mu[kMuBytes];
    message.Mu(mu);

    // Hinted and packed straight into the buffer that is hashed.
    uint8_t w1[kMaxK * kN * 6 / 8];
    const size_t w1_poly = prm.w1_poly_bytes();
    for (int i = 0; i < prm.k; ++i) {
        ReducePoly(acc[i]);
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

// The portable arithmetic, and the entry points that choose between it and
// the AVX2 code.
namespace portable {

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

// UseHint for one coefficient r in [0, q).
template <int32_t Gamma2>
inline uint8_t UseHint(int32_t r, uint8_t hint)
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
        return static_cast<uint8_t>(r1);
    if (r0 > 0)
        return static_cast<uint8_t>(r1 == kM - 1 ? 0 : r1 + 1);
    return static_cast<uint8_t>(r1 == 0 ? kM - 1 : r1 - 1);
}

template <int32_t Gamma2>
void HintHighParts(uint8_t out[kN], const Poly &w, const std::array<uint8_t, kN> &h)
{
    for (int i = 0; i < kN; ++i)
        out[i] = UseHint<Gamma2>(w[i] < 0 ? w[i] + kQ : w[i], h[i]);
}

int RejectSample(Poly &a, int ctr, const uint8_t *buf, size_t len)
{
    for (size_t pos = 0; ctr < kN && pos + 3 <= len; pos += 3) {
        uint32_t v = buf[pos] | (buf[pos + 1] << 8) | ((buf[pos + 2] & 0x7Fu) << 16);
        if (v < static_cast<uint32_t>(kQ))
            a[ctr++] = static_cast<int32_t>(v);
    }
    return ctr;
}

}  // namespace portable

}  // namespace

namespace mldsa {

#if defined(__x86_64__)
#define DISPATCH(call)                 \
    do {                               \
        if (cpu::Has(cpu::kAvx2))      \
            return avx2::call;         \
        return portable::call;         \
    } while (0)
#else
#define DISPATCH(call) return portable::call
#endif

void Ntt(Poly &w)
{
    DISPATCH(Ntt(w));
}

void InvNtt(Poly &w)
{
    DISPATCH(InvNtt(w));
}

void NegMontMul(Poly &acc, const Poly &a, const Poly &b)
{
#if defined(__x86_64__)
    if (cpu::Has(cpu::kAvx2))
        return avx2::NegMontMul(acc, a, b);
#endif
    for (int n = 0; n < kN; ++n)
        acc[n] = -MontMul(a[n], b[n]);
}

void MontMulAdd(Poly &acc, const Poly &a, const Poly &b)
{
#if defined(__x86_64__)
    if (cpu::Has(cpu::kAvx2))
        return avx2::MontMulAdd(acc, a, b);
#endif
    for (int n = 0; n < kN; ++n)
        acc[n] += MontMul(a[n], b[n]);
}

void ReducePoly(Poly &w)
{
#if defined(__x86_64__)
    if (cpu::Has(cpu::kAvx2))
        return avx2::ReducePoly(w);
#endif
    for (auto &x : w)
        x = Reduce32(x);
}

void HintAndPackW1(uint8_t *out, const Poly &w, const std::array<uint8_t, kN> &h, int32_t gamma2)
{
    uint8_t r1[kN];
#if defined(__x86_64__)
    if (cpu::Has(cpu::kAvx2))
        avx2::HintHighParts(r1, w, h, gamma2);
    else
#endif
    if (gamma2 == kGamma2Narrow)
        portable::HintHighParts<kGamma2Narrow>(r1, w, h);
    else
        portable::HintHighParts<kGamma2Wide>(r1, w, h);

    if (gamma2 == kGamma2Narrow) {
        for (int i = 0; i < kN; i += 4, out += 3) {
            const uint32_t v = r1[i] | (r1[i + 1] << 6) | (r1[i + 2] << 12) | (r1[i + 3] << 18);
            out[0] = static_cast<uint8_t>(v);
            out[1] = static_cast<uint8_t>(v >> 8);
            out[2] = static_cast<uint8_t>(v >> 16);
        }
    } else {
        for (int i = 0; i < kN; i += 2)
            *out++ = static_cast<uint8_t>(r1[i] | (r1[i + 1] << 4));
    }
}

int RejectSample(Poly &a, int ctr, const uint8_t *buf, size_t len)
{
    DISPATCH(RejectSample(a, ctr, buf, len));
}

#undef DISPATCH

}  // namespace mldsa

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
