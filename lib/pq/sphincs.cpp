// SPHINCS+ (round 3.1, "simple" tweakable hash) signature verification for
// the twelve SHA2 and SHAKE parameter sets, as liboqs 0.10.0 names them.
// Everything here works on public data, so nothing is constant-time.
#include "pq/pqsig.h"

#include "cpufeatures.h"
#include "mbedtls_compat.h"
#include "pq/keccak.h"
#include "pq/sha512.h"
#include "sha256.h"

#include <cstring>

namespace pq {

namespace {

constexpr unsigned kW = 16;          // Winternitz parameter (log w = 4)
constexpr unsigned kMaxN = 32;
constexpr unsigned kMaxLen = 2 * kMaxN + 3;  // WOTS+ chains: len1 = 2n, len2 = 3
constexpr unsigned kMaxK = 35;
constexpr unsigned kMaxDigest = 64;  // largest message digest (49 bytes) rounded up

struct Params {
    bool shake;
    unsigned n;   // hash output bytes
    unsigned h;   // hypertree height
    unsigned d;   // hypertree layers
    unsigned a;   // FORS tree height (log t)
    unsigned k;   // FORS trees

    constexpr unsigned hp() const { return h / d; }
    constexpr unsigned len() const { return 2 * n + 3; }
    constexpr unsigned md_bytes() const { return (k * a + 7) / 8; }
    constexpr unsigned tree_bytes() const { return (h - hp() + 7) / 8; }
    constexpr unsigned leaf_bytes() const { return (hp() + 7) / 8; }
    constexpr unsigned digest_bytes() const { return md_bytes() + tree_bytes() + leaf_bytes(); }
    constexpr size_t sig_bytes() const { return n + size_t(k) * (a + 1) * n + size_t(d) * (len() + hp()) * n; }
    // Categories 3 and 5 of the SHA2 family use SHA-512 for H, T_l and H_msg.
    constexpr bool wide() const { return n > 16; }
};

// In the order of the `variant` argument (see pqsig.h).
constexpr Params kParams[12] = {
    {false, 16, 63, 7, 12, 14},  {true, 16, 63, 7, 12, 14},   // 128s
    {false, 16, 66, 22, 6, 33},  {true, 16, 66, 22, 6, 33},   // 128f
    {false, 24, 63, 7, 14, 17},  {true, 24, 63, 7, 14, 17},   // 192s
    {false, 24, 66, 22, 8, 33},  {true, 24, 66, 22, 8, 33},   // 192f
    {false, 32, 64, 8, 14, 22},  {true, 32, 64, 8, 14, 22},   // 256s
    {false, 32, 68, 17, 9, 35},  {true, 32, 68, 17, 9, 35},   // 256f
};

static_assert(kParams[0].sig_bytes() == 7856 && kParams[2].sig_bytes() == 17088);
static_assert(kParams[4].sig_bytes() == 16224 && kParams[6].sig_bytes() == 35664);
static_assert(kParams[8].sig_bytes() == 29792 && kParams[10].sig_bytes() == 49856);

// The fixed-size buffers below hold every set.
constexpr bool FitsBuffers()
{
    for (const Params &p : kParams)
        if (p.n > kMaxN || p.k > kMaxK || p.digest_bytes() > kMaxDigest || p.hp() > 31 || p.a > 31 ||
            p.h - p.hp() > 64)
            return false;
    return true;
}
static_assert(FitsBuffers());

// Address types.
constexpr uint32_t kWotsHash = 0, kWotsPk = 1, kTree = 2, kForsTree = 3, kForsRoots = 4;

inline void Put32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// The 32-byte address (ADRS). The SHA2 family hashes its 22-byte compressed
// form instead (Compressed()).
struct Address {
    uint8_t b[32] = {};

    void SetLayer(uint32_t layer) { Put32(b, layer); }
    void SetTree(uint64_t tree)
    {
        Put32(b + 4, 0);
        Put32(b + 8, uint32_t(tree >> 32));
        Put32(b + 12, uint32_t(tree));
    }
    // A new type starts with the three words behind it cleared.
    void SetType(uint32_t type)
    {
        Put32(b + 16, type);
        memset(b + 20, 0, 12);
    }
    void SetKeyPair(uint32_t v) { Put32(b + 20, v); }
    void SetChain(uint32_t v) { Put32(b + 24, v); }
    void SetHash(uint32_t v) { Put32(b + 28, v); }
    void SetTreeHeight(uint32_t v) { Put32(b + 24, v); }
    void SetTreeIndex(uint32_t v) { Put32(b + 28, v); }

    // Layer byte, 8 tree-address bytes, type byte, the last 12 bytes.
    void Compressed(uint8_t out[22]) const
    {
        out[0] = b[3];
        memcpy(out + 1, b + 8, 8);
        out[9] = b[19];
        memcpy(out + 10, b + 20, 12);
    }
};

// Big-endian integer of up to 8 bytes.
uint64_t ReadBE(const uint8_t *p, unsigned bytes)
{
    uint64_t v = 0;
    for (unsigned i = 0; i < bytes; ++i)
        v = (v << 8) | p[i];
    return v;
}

inline uint64_t LowBits(uint64_t v, unsigned bits)
{
    return bits >= 64 ? v : v & ((uint64_t(1) << bits) - 1);
}

// Tweakable hashes of the SHA2 family. PK.seed is padded with zeros to a whole
// hash block, so the state after it is computed once; every call then
// compresses ADRSc || input || padding from there. F (and H in category 1)
// fits one block, which is what the batches compute, eight lanes at once
// (H in categories 3 and 5 four SHA-512 lanes at a time).
class Sha2Hash {
public:
    static constexpr unsigned kLanes = 8;

    Sha2Hash(const Params &p, const uint8_t *pk_seed) : n_(p.n), wide_(p.wide())
    {
        uint8_t block[128] = {};
        memcpy(block, pk_seed, n_);
        memcpy(seeded256_, kSha256InitialState, sizeof seeded256_);
        Sha256Compress(seeded256_, block, 1);
        if (wide_) {
            memcpy(seeded512_, kSha512InitialState, sizeof seeded512_);
            Sha512Compress(seeded512_, block, 1);
        }
        lanes256_ = Sha256LanesAreFast();
        lanes512_ = cpu::Has(cpu::kAvx2);
    }

    // F: always SHA-256.
    void F(uint8_t *out, const Address &adrs, const uint8_t *in) { Hash256(out, adrs, in, n_); }

    // H and T_l: SHA-256 in category 1, SHA-512 above.
    void T(uint8_t *out, const Address &adrs, const uint8_t *in, size_t in_len)
    {
        if (wide_)
            Hash512(out, adrs, in, in_len);
        else
            Hash256(out, adrs, in, in_len);
    }

    // kLanes F or H calls; a lane whose output is null is skipped.
    void FBatch(uint8_t *const out[kLanes], const Address adrs[kLanes], const uint8_t *const in[kLanes])
    {
        Batch256(out, adrs, in, n_);
    }
    void HBatch(uint8_t *const out[kLanes], const Address adrs[kLanes], const uint8_t *const in[kLanes])
    {
        if (wide_)
            Batch512(out, adrs, in, 2 * size_t(n_));
        else
            Batch256(out, adrs, in, 2 * size_t(n_));
    }

    // H_msg = MGF1-SHA-x(R || PK.seed || SHA-x(R || PK.seed || PK.root || M), m).
    void Hmsg(uint8_t *out, size_t out_len, const uint8_t *r, const uint8_t *pk_seed, const uint8_t *pk_root,
              const uint8_t *msg, size_t msg_len)
    {
        uint8_t seed[2 * kMaxN + 64 + 4];
        memcpy(seed, r, n_);
        memcpy(seed + n_, pk_seed, n_);
        size_t seed_len = 2 * n_ + (wide_ ? 64 : 32);
        uint8_t *inner = seed + 2 * n_;
        if (wide_) {
            mbedtls_sha512_context ctx;
            mbedtls_sha512_init(&ctx);
            compat::Sha512Start(&ctx);
            compat::Sha512Update(&ctx, r, n_);
            compat::Sha512Update(&ctx, pk_seed, n_);
            compat::Sha512Update(&ctx, pk_root, n_);
            if (msg_len)
                compat::Sha512Update(&ctx, msg, msg_len);
            compat::Sha512Finish(&ctx, inner);
            mbedtls_sha512_free(&ctx);
        } else {
            Sha256Context ctx;
            Sha256Start(&ctx);
            Sha256Update(&ctx, r, n_);
            Sha256Update(&ctx, pk_seed, n_);
            Sha256Update(&ctx, pk_root, n_);
            Sha256Update(&ctx, msg, msg_len);
            Sha256Finish(&ctx, inner);
        }
        const size_t block = wide_ ? 64 : 32;
        uint8_t buf[64];
        for (uint32_t counter = 0; out_len; ++counter) {
            Put32(seed + seed_len, counter);
            if (wide_)
                compat::Sha512(seed, seed_len + 4, buf);
            else
                Sha256(seed, seed_len + 4, buf);
            size_t take = out_len < block ? out_len : block;
            memcpy(out, buf, take);
            out += take;
            out_len -= take;
        }
    }

private:
    // The longest input: a WOTS+ public key of the 256 sets (67 * 32 bytes).
    static constexpr size_t kMaxInput = kMaxLen * kMaxN;
    static_assert(kMaxK * kMaxN <= kMaxInput);

    // ADRSc || in, padded for a hash whose first block (PK.seed) is already
    // compressed; the block count.
    template <size_t kBlock>
    static size_t Pad(uint8_t *buf, const Address &adrs, const uint8_t *in, size_t in_len)
    {
        constexpr size_t kLengthBytes = kBlock / 8;  // 8 for SHA-256, 16 for SHA-512
        const size_t msg = 22 + in_len;
        const size_t blocks = (msg + 1 + kLengthBytes + kBlock - 1) / kBlock;
        adrs.Compressed(buf);
        memcpy(buf + 22, in, in_len);
        buf[msg] = 0x80;
        memset(buf + msg + 1, 0, blocks * kBlock - msg - 1);
        const uint64_t bits = uint64_t(kBlock + msg) * 8;
        for (int i = 0; i < 8; ++i)
            buf[blocks * kBlock - 1 - i] = uint8_t(bits >> (8 * i));
        return blocks;
    }

    void Hash256(uint8_t *out, const Address &adrs, const uint8_t *in, size_t in_len)
    {
        uint8_t buf[22 + kMaxInput + 9 + 64];
        const size_t blocks = Pad<64>(buf, adrs, in, in_len);
        uint32_t state[8];
        memcpy(state, seeded256_, sizeof state);
        Sha256Compress(state, buf, blocks);
        for (unsigned i = 0; i < n_; i += 4)
            Put32(out + i, state[i / 4]);
    }

    void Hash512(uint8_t *out, const Address &adrs, const uint8_t *in, size_t in_len)
    {
        uint8_t buf[22 + kMaxInput + 17 + 128];
        const size_t blocks = Pad<128>(buf, adrs, in, in_len);
        uint64_t state[8];
        memcpy(state, seeded512_, sizeof state);
        Sha512Compress(state, buf, blocks);
        for (unsigned i = 0; i < n_; i += 8) {
            Put32(out + i, uint32_t(state[i / 8] >> 32));
            Put32(out + i + 4, uint32_t(state[i / 8]));
        }
    }

    // One block per lane: n <= 32 gives 22 + 2n + 9 <= 64 for H in
    // category 1 and for F everywhere, 22 + 2n + 17 <= 128 for SHA-512.
    void Batch256(uint8_t *const out[kLanes], const Address adrs[kLanes], const uint8_t *const in[kLanes],
                  size_t in_len)
    {
        if (!lanes256_) {
            for (unsigned j = 0; j < kLanes; ++j)
                if (out[j])
                    Hash256(out[j], adrs[j], in[j], in_len);
            return;
        }
        uint8_t blocks[kLanes][64];
        const uint8_t *lanes[kLanes];
        for (unsigned j = 0; j < kLanes; ++j) {
            lanes[j] = nullptr;
            if (out[j]) {
                Pad<64>(blocks[j], adrs[j], in[j], in_len);
                lanes[j] = blocks[j];
            }
        }
        uint8_t digests[kLanes][32];
        Sha256CompressX8(seeded256_, lanes, digests);
        for (unsigned j = 0; j < kLanes; ++j)
            if (out[j])
                memcpy(out[j], digests[j], n_);
    }

    void Batch512(uint8_t *const out[kLanes], const Address adrs[kLanes], const uint8_t *const in[kLanes],
                  size_t in_len)
    {
        if (!lanes512_) {
            for (unsigned j = 0; j < kLanes; ++j)
                if (out[j])
                    Hash512(out[j], adrs[j], in[j], in_len);
            return;
        }
        uint8_t blocks[kLanes][128];
        for (unsigned group = 0; group < kLanes; group += 4) {
            uint8_t *const *outs = out + group;
            if (!outs[0] && !outs[1] && !outs[2] && !outs[3])
                continue;
            const uint8_t *lanes[4];
            for (unsigned j = 0; j < 4; ++j)
                if (outs[j])
                    Pad<128>(blocks[group + j], adrs[group + j], in[group + j], in_len);
            for (unsigned j = 0; j < 4; ++j)  // a lane left out repeats one in use
                lanes[j] = blocks[group + (outs[j] ? j : First(outs))];
            uint8_t digests[4][64];
            Sha512CompressX4(seeded512_, lanes, digests);
            for (unsigned j = 0; j < 4; ++j)
                if (outs[j])
                    memcpy(outs[j], digests[j], n_);
        }
    }

    // The first of four lanes in use (at least one is).
    static unsigned First(uint8_t *const *out)
    {
        unsigned j = 0;
        while (!out[j])
            ++j;
        return j;
    }

    unsigned n_;
    bool wide_;
    bool lanes256_;  // many lanes at once pay on this processor
    bool lanes512_;
    uint32_t seeded256_[8];
    uint64_t seeded512_[8];
};

// Tweakable hashes of the SHAKE family: SHAKE256(PK.seed || ADRS || M).
class ShakeHash {
public:
    ShakeHash(const Params &p, const uint8_t *pk_seed) : n_(p.n)
    {
        seeded_.Absorb(pk_seed, n_);
        for (auto &lane : lanes_)
            memcpy(lane, pk_seed, n_);
    }

    void F(uint8_t *out, const Address &adrs, const uint8_t *in) { T(out, adrs, in, n_); }

    // kLanes F or H calls through the four-way permutation (each input fits
    // one SHAKE256 block); a lane whose output is null is computed and
    // dropped, unless all are.
    static constexpr unsigned kLanes = 4;
    void FBatch(uint8_t *const out[kLanes], const Address adrs[kLanes], const uint8_t *const in[kLanes])
    {
        Batch(out, adrs, in, n_);
    }
    void HBatch(uint8_t *const out[kLanes], const Address adrs[kLanes], const uint8_t *const in[kLanes])
    {
        Batch(out, adrs, in, 2 * size_t(n_));
    }

    void T(uint8_t *out, const Address &adrs, const uint8_t *in, size_t in_len)
    {
        Shake256 s = seeded_;
        s.Absorb(adrs.b, sizeof adrs.b);
        s.Absorb(in, in_len);
        s.Squeeze(out, n_);
    }

    // H_msg = SHAKE256(R || PK.seed || PK.root || M, 8m).
    void Hmsg(uint8_t *out, size_t out_len, const uint8_t *r, const uint8_t *pk_seed, const uint8_t *pk_root,
              const uint8_t *msg, size_t msg_len)
    {
        Shake256 s;
        s.Absorb(r, n_);
        s.Absorb(pk_seed, n_);
        s.Absorb(pk_root, n_);
        s.Absorb(msg, msg_len);
        s.Squeeze(out, out_len);
    }

private:
    void Batch(uint8_t *const out[kLanes], const Address adrs[kLanes], const uint8_t *const in[kLanes],
               size_t in_len)
    {
        static_assert(kMaxN + 32 + 2 * kMaxN <= kShake256x4MaxLen);
        if (!out[0] && !out[1] && !out[2] && !out[3])
            return;
        uint8_t dropped[kLanes][kMaxN];
        uint8_t *outs[kLanes];
        const uint8_t *ins[kLanes];
        for (unsigned j = 0; j < kLanes; ++j) {
            if (out[j]) {
                memcpy(lanes_[j] + n_, adrs[j].b, sizeof adrs[j].b);
                memcpy(lanes_[j] + n_ + 32, in[j], in_len);
            }
            outs[j] = out[j] ? out[j] : dropped[j];
            ins[j] = lanes_[j];
        }
        Shake256x4Short(outs, n_, ins, n_ + 32 + in_len);
    }

    unsigned n_;
    Shake256 seeded_;
    uint8_t lanes_[kLanes][kShake256x4MaxLen] = {};  // PK.seed || ADRS || input, per lane
};

// Climbs an authentication path of `height` nodes from `node` (the leaf at
// `leaf_index`), with the address's type, layer, tree and key pair already set.
template <class Hash>
void ClimbAuthPath(Hash &hash, unsigned n, Address &adrs, uint8_t *node, uint32_t leaf_index,
                   const uint8_t *auth, unsigned height)
{
    uint8_t pair[2 * kMaxN];
    for (unsigned j = 0; j < height; ++j, auth += n) {
        adrs.SetTreeHeight(j + 1);
        adrs.SetTreeIndex(leaf_index >> (j + 1));
        if ((leaf_index >> j) & 1) {
            memcpy(pair, auth, n);
            memcpy(pair + n, node, n);
        } else {
            memcpy(pair, node, n);
            memcpy(pair + n, auth, n);
        }
        hash.T(node, adrs, pair, 2 * n);
    }
}

// The FORS public key that the FORS signature `sig` gives for the message
// part `md`, under hypertree leaf `key_pair` of bottom tree `tree`. The k
// trees are climbed a batch of lanes at a time, in step.
template <class Hash>
void ForsPkFromSig(Hash &hash, const Params &p, uint64_t tree, uint32_t key_pair, const uint8_t *md,
                   const uint8_t *sig, uint8_t *pk_out)
{
    constexpr unsigned kLanes = Hash::kLanes;
    const unsigned n = p.n, a = p.a, k = p.k;
    // Indices are read from the digest least-significant bit first.
    uint32_t leaf[kMaxK];
    for (unsigned i = 0, bit = 0; i < k; ++i) {
        uint32_t idx = 0;
        for (unsigned j = 0; j < a; ++j, ++bit)
            idx |= uint32_t((md[bit >> 3] >> (bit & 7)) & 1) << j;
        leaf[i] = (uint32_t(i) << a) | idx;  // leaf number across all k trees
    }

    uint8_t roots[kMaxK * kMaxN];
    Address base;
    base.SetLayer(0);
    base.SetTree(tree);
    base.SetType(kForsTree);
    base.SetKeyPair(key_pair);
    const size_t tree_sig = size_t(a + 1) * n;  // secret leaf value and auth path
    for (unsigned first = 0; first < k; first += kLanes) {
        Address adrs[kLanes];
        uint8_t *out[kLanes] = {};
        const uint8_t *in[kLanes] = {};
        uint8_t pairs[kLanes][2 * kMaxN];
        for (unsigned j = 0; j < kLanes && first + j < k; ++j) {
            const unsigned i = first + j;
            adrs[j] = base;
            adrs[j].SetTreeHeight(0);
            adrs[j].SetTreeIndex(leaf[i]);
            out[j] = roots + i * n;
            in[j] = sig + i * tree_sig;
        }
        hash.FBatch(out, adrs, in);
        for (unsigned h = 0; h < a; ++h) {
            for (unsigned j = 0; j < kLanes; ++j) {
                if (!out[j])
                    continue;
                const unsigned i = first + j;
                const uint8_t *auth = sig + i * tree_sig + size_t(1 + h) * n;
                adrs[j].SetTreeHeight(h + 1);
                adrs[j].SetTreeIndex(leaf[i] >> (h + 1));
                const bool right = (leaf[i] >> h) & 1;
                memcpy(pairs[j] + (right ? n : 0), out[j], n);
                memcpy(pairs[j] + (right ? 0 : n), auth, n);
                in[j] = pairs[j];
            }
            hash.HBatch(out, adrs, in);
        }
    }
    Address roots_adrs;
    roots_adrs.SetLayer(0);
    roots_adrs.SetTree(tree);
    roots_adrs.SetType(kForsRoots);
    roots_adrs.SetKeyPair(key_pair);
    hash.T(pk_out, roots_adrs, roots, size_t(k) * n);
}

// The WOTS+ public key (compressed) that signature `sig` gives for the n-byte
// message `msg`, for key pair `key_pair` of tree `tree` on layer `layer`.
template <class Hash>
void WotsPkFromSig(Hash &hash, const Params &p, uint32_t layer, uint64_t tree, uint32_t key_pair,
                   const uint8_t *msg, const uint8_t *sig, uint8_t *pk_out)
{
    const unsigned n = p.n, len1 = 2 * n, len = p.len();
    uint8_t digits[kMaxLen];
    unsigned csum = 0;
    for (unsigned i = 0; i < n; ++i) {
        digits[2 * i] = msg[i] >> 4;
        digits[2 * i + 1] = msg[i] & 15;
    }
    for (unsigned i = 0; i < len1; ++i)
        csum += kW - 1 - digits[i];
    // Three 4-bit checksum digits, taken from the checksum shifted left by 4
    // as a two-byte big-endian number.
    csum <<= 4;
    digits[len1] = (csum >> 12) & 15;
    digits[len1 + 1] = (csum >> 8) & 15;
    digits[len1 + 2] = (csum >> 4) & 15;

    // Each chain runs from its digit to the top (w - 1). A batch of lanes
    // works on chains at once; a lane that reaches the top takes the next
    // chain, the longest first, so that the lanes run out of work together
    // rather than one long chain running alone at the end.
    uint8_t order[kMaxLen];
    unsigned chains = 0;
    for (unsigned digit = 0; digit < kW - 1; ++digit)
        for (unsigned i = 0; i < len; ++i)
            if (digits[i] == digit)
                order[chains++] = uint8_t(i);
    constexpr unsigned kLanes = Hash::kLanes;
    uint8_t tops[kMaxLen * kMaxN];
    memcpy(tops, sig, size_t(len) * n);
    Address adrs;
    adrs.SetLayer(layer);
    adrs.SetTree(tree);
    adrs.SetType(kWotsHash);
    adrs.SetKeyPair(key_pair);
    Address lane_adrs[kLanes];
    for (auto &lane : lane_adrs)
        lane = adrs;
    uint8_t *out[kLanes] = {};
    unsigned step[kLanes] = {};
    unsigned next = 0;
    auto take = [&](unsigned j) {
        if (next < chains) {
            const unsigned chain = order[next++];
            step[j] = digits[chain];
            out[j] = tops + size_t(chain) * n;
            lane_adrs[j].SetChain(chain);
        } else {
            out[j] = nullptr;
        }
    };
    unsigned busy = 0;
    for (unsigned j = 0; j < kLanes; ++j) {
        take(j);
        busy += out[j] != nullptr;
    }
    while (busy) {
        for (unsigned j = 0; j < kLanes; ++j)
            if (out[j])
                lane_adrs[j].SetHash(step[j]);
        hash.FBatch(out, lane_adrs, out);
        for (unsigned j = 0; j < kLanes; ++j) {
            if (out[j] && ++step[j] == kW - 1) {
                take(j);
                busy -= out[j] == nullptr;
            }
        }
    }
    adrs.SetType(kWotsPk);
    adrs.SetKeyPair(key_pair);
    hash.T(pk_out, adrs, tops, size_t(len) * n);
}

template <class Hash>
bool VerifyWith(const Params &p, const uint8_t *msg, size_t msg_len, const uint8_t *sig, const uint8_t *pk)
{
    const unsigned n = p.n, hp = p.hp();
    const uint8_t *pk_seed = pk, *pk_root = pk + n;
    Hash hash(p, pk_seed);

    uint8_t digest[kMaxDigest];
    hash.Hmsg(digest, p.digest_bytes(), sig, pk_seed, pk_root, msg, msg_len);
    sig += n;
    const uint8_t *md = digest;
    uint64_t tree = LowBits(ReadBE(digest + p.md_bytes(), p.tree_bytes()), p.h - hp);
    uint32_t leaf = uint32_t(LowBits(ReadBE(digest + p.md_bytes() + p.tree_bytes(), p.leaf_bytes()), hp));

    uint8_t root[kMaxN];
    ForsPkFromSig(hash, p, tree, leaf, md, sig, root);
    sig += size_t(p.k) * (p.a + 1) * n;

    for (unsigned layer = 0; layer < p.d; ++layer) {
        uint8_t node[kMaxN];
        WotsPkFromSig(hash, p, layer, tree, leaf, root, sig, node);
        sig += size_t(p.len()) * n;
        Address adrs;
        adrs.SetLayer(layer);
        adrs.SetTree(tree);
        adrs.SetType(kTree);
        ClimbAuthPath(hash, n, adrs, node, leaf, sig, hp);
        sig += size_t(hp) * n;
        memcpy(root, node, n);
        leaf = uint32_t(LowBits(tree, hp));
        tree >>= hp;
    }
    return memcmp(root, pk_root, n) == 0;
}

}  // namespace

bool SphincsVerify(int variant, const uint8_t *msg, size_t msg_len, const uint8_t *sig, size_t sig_len,
                   const uint8_t *pk, size_t pk_len)
{
    if (variant < 0 || variant >= int(sizeof kParams / sizeof kParams[0]))
        return false;
    const Params &p = kParams[variant];
    if (!pk || pk_len != 2 * size_t(p.n) || !sig || sig_len != p.sig_bytes() || (!msg && msg_len))
        return false;
    return p.shake ? VerifyWith<ShakeHash>(p, msg, msg_len, sig, pk) : VerifyWith<Sha2Hash>(p, msg, msg_len, sig, pk);
}

}  // namespace pq
