// Commands whose handlers this build does not provide yet. Each name stands
// for the shared refusal, so that the table, the usage and the help are
// complete; a command's real handler replaces its line here.
#pragma once

#include "clientconfig.h"

inline constexpr CliHandler DoStoreKey = DoNotAvailable;
