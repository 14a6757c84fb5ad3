// Steps that this build does not provide yet: each fails with an error.
#pragma once

#include "clientconfig.h"
#include "hsmapi.h"

// Moving a GnuPG secret key onto an environment (storekey under the GnuPG
// driver): not provided yet.
inline int DoGpgStoreKey(const char *, const HsmObject *)
{
    CLIError(0, "Moving a GnuPG key to the server is not available yet in this version of the configuration "
                "utility\n");
    return -1;
}
