// Timing helpers for the benchmarks that measure our code beside a peer
// library in one process: samples of the two interleaved (in alternating
// order), so that frequency changes and neighbours' load fall on both alike,
// timed by the thread's processor time, so that a sample in which the thread
// was preempted does not count the wait.
#pragma once

#include "cpufeatures.h"

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace sidebyside {

inline double ThreadNanoseconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// One sample: `batch` calls in a row, in nanoseconds per call; ok turns false
// when a call fails.
inline double Sample(const std::function<bool()> &call, int batch, bool &ok)
{
    const double start = ThreadNanoseconds();
    for (int i = 0; i < batch; ++i)
        ok = call() && ok;
    return (ThreadNanoseconds() - start) / batch;
}

inline double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Calls per sample so that one sample takes about 300 µs: short enough to be
// interleaved finely, long enough for the clock.
inline int BatchFor(const std::function<bool()> &call)
{
    bool ok = true;
    const double ns = Sample(call, 3, ok);
    return std::max(1, static_cast<int>(300000.0 / std::max(ns, 1.0)));
}

// Medians of `samples` interleaved samples of each, in nanoseconds per call
// (theirs is 0 without a peer).
struct Medians {
    double ours = 0, theirs = 0;
    bool ok_ours = true, ok_theirs = true;
};

inline Medians Interleave(const std::function<bool()> &ours, const std::function<bool()> &theirs, int samples)
{
    Medians m;
    const int batch_ours = BatchFor(ours);
    const int batch_theirs = theirs ? BatchFor(theirs) : 0;
    std::vector<double> t_ours, t_theirs;
    for (int s = 0; s < samples; ++s) {
        // Alternate which goes first, so neither always follows the other.
        if (theirs && s % 2)
            t_theirs.push_back(Sample(theirs, batch_theirs, m.ok_theirs));
        t_ours.push_back(Sample(ours, batch_ours, m.ok_ours));
        if (theirs && s % 2 == 0)
            t_theirs.push_back(Sample(theirs, batch_theirs, m.ok_theirs));
    }
    m.ours = Median(t_ours);
    m.theirs = Median(t_theirs);
    return m;
}

// "portable", "all", or features joined by commas ("avx2,shani"); avx512
// brings the AVX2 it builds on.
inline bool ParsePath(const std::string &text, unsigned &features)
{
    if (text == "portable" || text == "all") {
        features = text == "all" ? cpu::kAllFeatures : 0;
        return true;
    }
    features = 0;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t comma = text.find(',', start);
        const std::string name = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (name == "avx2")
            features |= cpu::kAvx2;
        else if (name == "shani")
            features |= cpu::kShaNi;
        else if (name == "avx512")
            features |= cpu::kAvx2 | cpu::kAvx512;
        else
            return false;
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return true;
}

// Pins the process to one processor, as `taskset -c N` does.
inline bool PinToCpu(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
        perror("sched_setaffinity");
        return false;
    }
    return true;
}

}  // namespace sidebyside
