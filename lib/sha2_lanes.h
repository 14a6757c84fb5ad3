// The SHA-2 compression rounds (FIPS 180-4) on vectors of lanes, one
// independent input per lane: SHA-256 on 32-bit words, SHA-512 on 64-bit
// words. Written once with the compiler's vector types and always inlined
// into functions built for one instruction set (AVX2, AVX-512), so no vector
// value crosses a call between code built with and without it.
#pragma once

#include <cstdint>
#include <cstring>

// The ABI note about vector arguments does not apply to helpers that are
// always inlined. GCC gives it where they are instantiated, at the end of the
// including file, so it stays off from here on.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace sha2lanes {
// Each including file gets its own copies, which never leave it.
namespace {

struct Sha256Shape {
    using Word = uint32_t;
    static constexpr int kRounds = 64;
    static constexpr int kSum0[3] = {2, 13, 22}, kSum1[3] = {6, 11, 25};
    static constexpr int kSchedule0[3] = {7, 18, 3}, kSchedule1[3] = {17, 19, 10};  // two rotations, a shift
};

struct Sha512Shape {
    using Word = uint64_t;
    static constexpr int kRounds = 80;
    static constexpr int kSum0[3] = {28, 34, 39}, kSum1[3] = {14, 18, 41};
    static constexpr int kSchedule0[3] = {1, 8, 7}, kSchedule1[3] = {19, 61, 6};
};

template <int N, class V>
[[gnu::always_inline]] inline V Rotr(const V &x)
{
    constexpr int kBits = sizeof(x[0]) * 8;
    return (x >> N) | (x << (kBits - N));
}

// The rounds on state s (word i of every lane in s[i]) and message w (word t
// in w[t]), adding the result into s. k[t] holds round constant t repeated
// across the lanes.
template <class Shape, class V>
[[gnu::always_inline]] inline void Rounds(V s[8], V w[16],
                                          const typename Shape::Word (*k)[sizeof(V) / sizeof(typename Shape::Word)])
{
    constexpr auto &S0 = Shape::kSum0, &S1 = Shape::kSum1, &M0 = Shape::kSchedule0, &M1 = Shape::kSchedule1;
    V a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
#pragma GCC unroll 80
    for (int t = 0; t < Shape::kRounds; ++t) {
        if (t >= 16) {
            const V w15 = w[(t - 15) & 15], w2 = w[(t - 2) & 15];
            w[t & 15] += (Rotr<M1[0]>(w2) ^ Rotr<M1[1]>(w2) ^ (w2 >> M1[2])) + w[(t - 7) & 15] +
                         (Rotr<M0[0]>(w15) ^ Rotr<M0[1]>(w15) ^ (w15 >> M0[2]));
        }
        V kt;
        memcpy(&kt, k[t], sizeof kt);
        const V t1 = h + (Rotr<S1[0]>(e) ^ Rotr<S1[1]>(e) ^ Rotr<S1[2]>(e)) + ((e & f) ^ (~e & g)) + kt + w[t & 15];
        const V t2 = (Rotr<S0[0]>(a) ^ Rotr<S0[1]>(a) ^ Rotr<S0[2]>(a)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    s[0] += a;
    s[1] += b;
    s[2] += c;
    s[3] += d;
    s[4] += e;
    s[5] += f;
    s[6] += g;
    s[7] += h;
}

}  // namespace
}  // namespace sha2lanes
