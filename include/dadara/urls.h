// The server URLs of a handle: building them, reading and storing them,
// detecting all five from a host name, and the "api/ishsm" checks. Loading
// the configuration into a handle is dadara/settings.h's.
#pragma once

#include "dadara/result.h"

#include <cstdint>
#include <ctime>

struct DadAraHandle;

// The servers the library talks to. 0 is accepted by DadAraSetUrl alone:
// detect all five URLs from a host name.
enum DadAraUrlType : uint32_t {
    DadAraUrlTypeDetect = 0,
    DadAraUrlTypeAuth = 1,
    DadAraUrlTypeHsm = 2,
    DadAraUrlTypeTimestamp = 3,
    DadAraUrlTypePks = 4,
    DadAraUrlTypeDistribution = 5,
};

// "scheme://host/segment/suffix" (an empty suffix when null, so the URL ends
// in "/"); null for an unknown type, a null host or no memory. Free the
// result with DadAraFreeResult.
char *DadAraBuildUrl(DadAraUrlType type, const char *host, const char *suffix);

// The handle's URL of a type (owned by the handle) or null; loads the
// configuration first when the handle is not configured.
const char *DadAraGetUrl(DadAraHandle *handle, DadAraUrlType type);
const char *DadAraGetHsmUrl(DadAraHandle *handle);
const char *DadAraGetAuthUrl(DadAraHandle *handle);
// Types 1 to 5: stores one URL in the own-scope file (a null or empty URL
// removes it). Type 0: detects all URLs from a host name.
int DadAraSetUrl(DadAraHandle *handle, DadAraUrlType type, const char *url);
// Stores both main URLs; either may be null or empty, not both.
int DadAraSetUrls(DadAraHandle *handle, const char *auth_url, const char *hsm_url);
// Asks the signing server's "api/ishsm" with the handle's credentials.
int DadAraCheck(DadAraHandle *handle);
// One-shot check with a handle of its own; *text (free with
// DadAraFreeErrorText) is the HTTP status or the error messages.
int DadAraVerifyConfiguration(int machine, const char *instance, char **text);
