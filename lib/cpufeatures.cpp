/*
 * Asks the processor once which vector extensions can be used and answers later queries from that
 * result. Detect folds CPUID bits and the enabled register state into one mask, DetectedFeatures
 * keeps it in a function-local static, and Features narrows it by a shared atomic limit that
 * LimitFeatures exchanges. Targets other than x86-64 detect nothing, so their mask is 0.
 */
#include "cpufeatures.h"

#include <atomic>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace cpu {

namespace {

std::atomic<unsigned> limit{kAllFeatures};

#if defined(__x86_64__)
// Needs the OSXSAVE bit: without it xgetbv raises an invalid-opcode fault, so Detect tests the bit
// first.
unsigned long long ReadXcr0()
{
    unsigned eax, edx;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return (static_cast<unsigned long long>(edx) << 32) | eax;
}

unsigned Detect()
{
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return 0;
    const bool ssse3 = ecx & (1u << 9), sse41 = ecx & (1u << 19);
    const bool osxsave = ecx & (1u << 27), avx = ecx & (1u << 28);
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx))
        return 0;
    const bool bmi1 = ebx & (1u << 3), avx2 = ebx & (1u << 5), bmi2 = ebx & (1u << 8);
    const bool avx512f = ebx & (1u << 16), avx512dq = ebx & (1u << 17);
    const bool sha = ebx & (1u << 29), avx512bw = ebx & (1u << 30), avx512vl = ebx & (1u << 31);

    unsigned found = 0;
    if (sha && ssse3 && sse41)
        found |= kShaNi;
    // The wide registers count only when the operating system saves them.
    const unsigned long long xcr0 = osxsave ? ReadXcr0() : 0;
    // XCR0 of 0x7 passes this test but not the next, which also wants the three AVX-512 state
    // bits.
    const bool ymm_state = (xcr0 & 0x6) == 0x6;
    const bool zmm_state = (xcr0 & 0xE6) == 0xE6;
    if (avx && avx2 && bmi1 && bmi2 && ymm_state) {
        found |= kAvx2;
        if (avx512f && avx512vl && avx512bw && avx512dq && zmm_state)
            found |= kAvx512;
    }
    return found;
}
#else
unsigned Detect()
{
    return 0;
}
#endif

}  // namespace

unsigned DetectedFeatures()
{
    static const unsigned detected = Detect();
    return detected;
}

unsigned Features()
{
    return DetectedFeatures() & limit.load(std::memory_order_relaxed);
}

unsigned LimitFeatures(unsigned mask)
{
    return limit.exchange(mask & kAllFeatures, std::memory_order_relaxed);
}

}  // namespace cpu
