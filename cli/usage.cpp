// The usage and help output is not built yet.
#include "cli_internal.h"

int CLIUsage()
{
    CLIError(0, "Usage and help are not available in this build");
    return -1;
}
