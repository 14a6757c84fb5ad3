// The code paths of the library's vector code, for tests that run the same
// cases on each: a parameter of the test names the path, and the fixture
// narrows the library to it for the test's duration (cpu::LimitFeatures),
// or skips when the processor lacks it.
#pragma once

#include "cpufeatures.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace testutil {

struct CpuPath {
    const char *name;
    unsigned features;  // what the library may use on this path
};

// portable: no vector code at all; avx2 and shani: one extension alone;
// avx2_shani: both without AVX-512 (as most processors without AVX-512 have
// them); avx512: AVX-512 with the AVX2 it builds on; all: whatever the
// processor has.
inline const CpuPath kPortablePath{"portable", 0};
inline const CpuPath kAvx2Path{"avx2", cpu::kAvx2};
inline const CpuPath kShaNiPath{"shani", cpu::kShaNi};
inline const CpuPath kNoAvx512Path{"avx2_shani", cpu::kAvx2 | cpu::kShaNi};
inline const CpuPath kAvx512Path{"avx512", cpu::kAvx2 | cpu::kAvx512};
inline const CpuPath kAllPaths{"all", cpu::kAllFeatures};

// Narrows the library to `path` until destroyed. available() is false when
// the processor lacks a feature of the path.
class ScopedCpuPath {
public:
    explicit ScopedCpuPath(const CpuPath &path)
        : available_(path.features == cpu::kAllFeatures ||
                     (cpu::DetectedFeatures() & path.features) == path.features),
          previous_(cpu::LimitFeatures(path.features))
    {
    }
    ~ScopedCpuPath() { cpu::LimitFeatures(previous_); }
    ScopedCpuPath(const ScopedCpuPath &) = delete;
    ScopedCpuPath &operator=(const ScopedCpuPath &) = delete;
    bool available() const { return available_; }

private:
    bool available_;
    unsigned previous_;
};

// Inside a test body or SetUp: skips the test when the path is missing here.
#define SKIP_UNLESS_CPU_PATH(scoped, path)                                                            \
    do {                                                                                              \
        if (!(scoped).available())                                                                    \
            GTEST_SKIP() << "this processor lacks the instructions of the " << (path).name << " path"; \
    } while (0)

inline std::string CpuPathName(const CpuPath &path)
{
    return path.name;
}

// How GoogleTest shows the parameter.
inline void PrintTo(const CpuPath &path, std::ostream *os)
{
    *os << path.name;
}

}  // namespace testutil
