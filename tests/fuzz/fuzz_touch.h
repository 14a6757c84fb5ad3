// Checks of what a reader handed out, shared by the fuzz targets: every
// byte of a buffer is read, so that the sanitizers see one shorter than its
// length says, and a text is no longer than the input it came from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace fuzzcheck {

inline volatile unsigned char sink;

inline void Touch(const unsigned char *p, uint64_t n)
{
    if (n && !p)
        abort();
    for (uint64_t i = 0; i < n; ++i)
        sink = sink ^ p[i];
}

inline void TouchText(const char *t, size_t limit)
{
    if (t && strlen(t) > limit)
        abort();
}

}  // namespace fuzzcheck
