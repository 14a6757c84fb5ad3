// Name of the processor architecture the build is made for, in the form the
// client distribution service uses.
#include "sysutil.h"

int GetArch(const char **name)
{
    if (!name)
        return 0;
#if defined(__x86_64__)
    *name = "x86_64";
#elif defined(__aarch64__)
    *name = "arm64";
#else
#error "unsupported architecture"
#endif
    return 1;
}
