// Entry of the configuration utility.
#include "clientconfig.h"

#include <sys/resource.h>

namespace {

// Typed passwords and tokens live in this process's memory: no core dump
// (Ctrl+\ included) may write them to a file.
void DisableCoreDumps()
{
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

}  // namespace

int main(int argc, char **argv)
{
    DisableCoreDumps();
    const char *driver = ConfigSelectDriver(argc, argv);
    if (!driver)
        return 1;
    int rc = ConfigRegisterCommands(driver);
    if (rc != 0)
        return rc;
    return ConfigRun(argc, argv);
}
