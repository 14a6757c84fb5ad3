// Commands whose handlers this build does not provide yet. Each name stands
// for the shared refusal, so that the table, the usage and the help are
// complete; a command's real handler replaces its line here.
#pragma once

#include "clientconfig.h"
#include "hsmapi.h"

// Moving a GnuPG secret key onto an environment (storekey under the GnuPG
// driver), not provided yet an error and failure.
inline int DoGpgStoreKey(const char *, const HsmObject *)
{
    CLIError(0, "Moving a GnuPG key to the server is not available yet in this version of the configuration "
                "utility\n");
    return -1;
}
