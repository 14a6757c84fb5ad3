// Instruction-set extensions that the library's vector code may use, found
// once by CPUID (and the operating system's register-state support). Code
// with a vector path asks Features() each time it chooses a path, so the
// choice can be narrowed for tests and benchmarks.
#pragma once

namespace cpu {

enum Feature : unsigned {
    kAvx2 = 1u << 0,    // AVX2 (with BMI1 and BMI2), YMM state enabled
    kShaNi = 1u << 1,   // SHA extensions with SSSE3 and SSE4.1
    kAvx512 = 1u << 2,  // AVX-512 F, VL, BW and DQ, ZMM state enabled
};

constexpr unsigned kAllFeatures = kAvx2 | kShaNi | kAvx512;

// What the processor offers.
unsigned DetectedFeatures();

// What the library uses: the detected features within the current limit.
unsigned Features();

inline bool Has(unsigned features) { return (Features() & features) == features; }

// Lets the library use only the features in `mask` (kAllFeatures lifts the
// limit; 0 leaves only the portable code). Returns the previous mask. Meant
// for tests and benchmarks that run every path on one machine; a call while
// another thread verifies changes that thread's path between two steps only
// at points where every path computes the same values.
unsigned LimitFeatures(unsigned mask);

}  // namespace cpu
