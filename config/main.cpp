// Entry of the configuration utility.
#include "clientconfig.h"

#include "sysutil.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstring>

namespace {

// Typed passwords and tokens live in this process's memory: no core dump
// (Ctrl+\ included) may write them to a file.
void DisableCoreDumps()
{
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

// Output that could not be written fails the run, as with the usual tools;
// the reason goes to standard error.
int CheckOutput(int result)
{
    if (int e = CLIOutputError()) {
        fprintf(stderr, "ERROR: Could not write to standard output: %s\n", strerror(e));
        if (result == 0)
            result = -1;
    }
    return result;
}

}  // namespace

int main(int argc, char **argv)
{
    // Without this a file opened later (the configuration being saved, the
    // trace log) could become standard output and receive our messages.
    if (ReserveStandardDescriptors() != 0)
        return 1;
    DisableCoreDumps();
    const char *driver = ConfigSelectDriver(argc, argv);
    if (!driver)
        return CheckOutput(1);
    int rc = ConfigRegisterCommands(driver);
    if (rc != 0)
        return CheckOutput(rc);
    return CheckOutput(ConfigRun(argc, argv));
}
