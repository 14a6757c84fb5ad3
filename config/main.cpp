// Entry of the configuration utility.
#include "clientconfig.h"

int main(int argc, char **argv)
{
    const char *driver = ConfigSelectDriver(argc, argv);
    if (!driver)
        return 1;
    int rc = ConfigRegisterCommands(driver);
    if (rc != 0)
        return rc;
    return ConfigRun(argc, argv);
}
