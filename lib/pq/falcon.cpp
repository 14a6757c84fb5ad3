// Falcon signature verification (round 3, design document version 1.2) with the
// compressed, variable-length signature as liboqs 0.10.0 encodes
// "Falcon-512" and "Falcon-1024":
//   public key: 0x00 + logn, then h as 14-bit big-endian packed coefficients;
//   signature:  0x30 + logn, the 40-byte nonce, then the compressed s2.
// The signature is valid when ||(c - s2*h mod q, s2)||^2 stays within the
// bound, c being the message hashed to a point with SHAKE256.
//
// Only public data is handled, so nothing needs to run in constant time.
#include "pq/falcon_internal.h"
#include "pq/keccak.h"
#include "pq/pqsig.h"

#include <array>

namespace pq {

namespace {

constexpr uint32_t kQ = 12289;
constexpr unsigned kMaxLogn = 10;
constexpr size_t kMaxN = size_t{1} << kMaxLogn;
constexpr size_t kNonceBytes = 40;
constexpr int kMaxS2 = 2047;

constexpr uint32_t PowMod(uint32_t base, uint32_t exp)
{
    uint64_t r = 1, b = base % kQ;
    while (exp) {
        if (exp & 1)
            r = r * b % kQ;
        b = b * b % kQ;
        exp >>= 1;
    }
    return static_cast<uint32_t>(r);
}

// A primitive 2048th root of unity mod q (q - 1 = 3 * 2^12): the first
// g^((q-1)/2048) whose 1024th power is -1.
constexpr uint32_t kPsi = [] {
    for (uint32_t g = 2;; ++g) {
        uint32_t psi = PowMod(g, (kQ - 1) / (2 * kMaxN));
        if (PowMod(psi, kMaxN) == kQ - 1)
            return psi;
    }
}();

constexpr unsigned BitRev(unsigned x, unsigned bits)
{
    unsigned r = 0;
    for (unsigned i = 0; i < bits; ++i)
        r |= ((x >> i) & 1u) << (bits - 1 - i);
    return r;
}

// psi^brv10(m). For m < 512, brv10(m) = 2 * brv9(m), so the first half of the
// table is the same table for degree 512 with the root psi^2.
constexpr std::array<uint16_t, kMaxN> kZetas = [] {
    std::array<uint16_t, kMaxN> z{};
    for (unsigned m = 0; m < kMaxN; ++m)
        z[m] = static_cast<uint16_t>(PowMod(kPsi, BitRev(m, kMaxLogn)));
    return z;
}();

inline uint32_t MulMod(uint32_t a, uint32_t b)
{
    return a * b % kQ;
}

// Negacyclic NTT of degree n = 2^logn over coefficients in [0, q).
void Ntt(uint32_t *w, unsigned logn)
{
    const size_t n = size_t{1} << logn;
    size_t m = 0;
    for (size_t len = n / 2; len >= 1; len >>= 1) {
        for (size_t start = 0; start < n; start += 2 * len) {
            const uint32_t zeta = kZetas[++m];
            for (size_t j = start; j < start + len; ++j) {
                uint32_t t = MulMod(zeta, w[j + len]);
                uint32_t a = w[j];
                w[j + len] = a >= t ? a - t : a + kQ - t;
                w[j] = a + t >= kQ ? a + t - kQ : a + t;
            }
        }
    }
}

void InvNtt(uint32_t *w, unsigned logn)
{
    const size_t n = size_t{1} << logn;
    size_t m = n;
    for (size_t len = 1; len < n; len <<= 1) {
        for (size_t start = 0; start < n; start += 2 * len) {
            const uint32_t zeta = kQ - kZetas[--m];
            for (size_t j = start; j < start + len; ++j) {
                uint32_t a = w[j], b = w[j + len];
                w[j] = a + b >= kQ ? a + b - kQ : a + b;
                w[j + len] = MulMod(zeta, a >= b ? a - b : a + kQ - b);
            }
        }
    }
    const uint32_t n_inv = PowMod(static_cast<uint32_t>(n), kQ - 2);
    for (size_t i = 0; i < n; ++i)
        w[i] = MulMod(n_inv, w[i]);
}

// h: 14-bit big-endian coefficients, each below q; the caller checked that
// exactly 14n/8 bytes are there.
bool DecodePublicKey(uint32_t *h, unsigned logn, const uint8_t *in)
{
    const size_t n = size_t{1} << logn;
    uint32_t acc = 0;
    unsigned acc_len = 0;
    for (size_t i = 0; i < n; ++i) {
        while (acc_len < 14) {
            acc = (acc << 8) | *in++;
            acc_len += 8;
        }
        acc_len -= 14;
        uint32_t v = (acc >> acc_len) & 0x3FFF;
        if (v >= kQ)
            return false;
        h[i] = v;
    }
    return true;
}

// The message hashed to a point: SHAKE256(nonce || message) read as 16-bit
// big-endian values, those below 5q kept mod q.
void HashToPoint(uint32_t *c, unsigned logn, const uint8_t *nonce, const uint8_t *msg, size_t msg_len)
{
    const size_t n = size_t{1} << logn;
    Shake256 xof;
    xof.Absorb(nonce, kNonceBytes);
    xof.Absorb(msg, msg_len);
    uint8_t buf[Shake256::kRate];  // even: no value straddles two blocks
    size_t pos = sizeof buf;
    for (size_t i = 0; i < n;) {
        if (pos == sizeof buf) {
            xof.SqueezeBlocks(buf, 1);
            pos = 0;
        }
        uint32_t t = (static_cast<uint32_t>(buf[pos]) << 8) | buf[pos + 1];
        pos += 2;
        if (t < 5 * kQ)
            c[i++] = t % kQ;
    }
}

}  // namespace

namespace falcon {

bool DecompressS2(int16_t *s, unsigned logn, const uint8_t *in, size_t len)
{
    const size_t n = size_t{1} << logn;
    uint32_t acc = 0;  // only the low acc_len bits are pending
    unsigned acc_len = 0;
    size_t pos = 0;
    for (size_t i = 0; i < n; ++i) {
        // Sign bit and the seven low bits of the magnitude.
        if (acc_len < 8) {
            if (pos == len)
                return false;
            acc = (acc << 8) | in[pos++];
            acc_len += 8;
        }
        acc_len -= 8;
        const unsigned b = (acc >> acc_len) & 0xFF;
        const bool negative = b & 0x80;
        int m = static_cast<int>(b & 0x7F);
        // The high part in unary: a zero bit per 128, closed by a one bit.
        for (;;) {
            if (acc_len == 0) {
                if (pos == len)
                    return false;
                acc = in[pos++];
                acc_len = 8;
            }
            --acc_len;
            if ((acc >> acc_len) & 1)
                break;
            m += 128;
            if (m > kMaxS2)
                return false;
        }
        if (negative && m == 0)
            return false;  // zero has only the positive encoding
        s[i] = static_cast<int16_t>(negative ? -m : m);
    }
    // The last byte is padded with zero bits, and nothing may follow it.
    if (acc & ((1u << acc_len) - 1))
        return false;
    return pos == len;
}

}  // namespace falcon

bool FalconVerify(unsigned logn, const uint8_t *msg, size_t msg_len, const uint8_t *sig, size_t sig_len,
                  const uint8_t *pk, size_t pk_len)
{
    if (logn != 9 && logn != 10)
        return false;
    if (!sig || !pk || (!msg && msg_len))
        return false;
    const size_t n = size_t{1} << logn;
    if (pk_len != 1 + 14 * n / 8 || pk[0] != logn)
        return false;
    if (sig_len < 1 + kNonceBytes || sig[0] != 0x30 + logn)
        return false;

    std::array<int16_t, kMaxN> s2;
    if (!falcon::DecompressS2(s2.data(), logn, sig + 1 + kNonceBytes, sig_len - 1 - kNonceBytes))
        return false;
    std::array<uint32_t, kMaxN> h;
    if (!DecodePublicKey(h.data(), logn, pk + 1))
        return false;

    std::array<uint32_t, kMaxN> c;
    HashToPoint(c.data(), logn, sig + 1, msg, msg_len);

    // s1 = c - s2 * h mod q
    std::array<uint32_t, kMaxN> t;
    for (size_t i = 0; i < n; ++i)
        t[i] = s2[i] < 0 ? kQ - static_cast<uint32_t>(-s2[i]) : static_cast<uint32_t>(s2[i]);
    Ntt(t.data(), logn);
    Ntt(h.data(), logn);
    for (size_t i = 0; i < n; ++i)
        t[i] = MulMod(t[i], h[i]);
    InvNtt(t.data(), logn);

    const uint64_t bound = logn == 9 ? 34034726 : 70265242;
    uint64_t norm = 0;
    for (size_t i = 0; i < n; ++i) {
        uint32_t v = c[i] >= t[i] ? c[i] - t[i] : c[i] + kQ - t[i];
        int64_t s1 = v > kQ / 2 ? static_cast<int64_t>(v) - kQ : v;
        norm += static_cast<uint64_t>(s1 * s1) + static_cast<uint64_t>(s2[i] * s2[i]);
    }
    return norm <= bound;
}

}  // namespace pq
