// Commands whose handlers this build does not provide yet. Each name stands
// for the shared refusal, so that the table, the usage and the help are
// complete; a command's real handler replaces its line here.
#pragma once

#include "clientconfig.h"

inline constexpr CliHandler DoTrust = DoNotAvailable;
inline constexpr CliHandler DoSetUrl = DoNotAvailable;
inline constexpr CliHandler DoProxy = DoNotAvailable;
inline constexpr CliHandler DoUpdate = DoNotAvailable;
inline constexpr CliHandler DoListObjects = DoNotAvailable;
inline constexpr CliHandler DoSign = DoNotAvailable;
inline constexpr CliHandler DoVerify = DoNotAvailable;
inline constexpr CliHandler DoSignJwt = DoNotAvailable;
inline constexpr CliHandler DoVerifyJwt = DoNotAvailable;
inline constexpr CliHandler DoStoreKey = DoNotAvailable;
inline constexpr CliHandler DoHealth = DoNotAvailable;
