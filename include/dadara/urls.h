// The server URLs of a handle, and the loading of shared settings (URLs,
// proxy, time-outs, label filter) and credentials from the configuration
// files into it. Shared settings come from the machine file first and then
// from the handle's own file, key by key; credentials only from the own file.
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

// Reads everything; returns the configured flag (the URLs that requests
// need are held), with errors 17 or 18 on the stack otherwise.
int DadAraLoadConfiguration(DadAraHandle *handle);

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
// Grant status; every output optional. On a failed load each output given is
// set to 1 and the result is 0.
int DadAraGetGrantStatus(DadAraHandle *handle, int *has_access_token, int *has_refresh_token, int64_t *days_left,
                         time_t *expiry);
// One-shot check with a handle of its own; *text (free with
// DadAraFreeErrorText) is the HTTP status or the error messages.
int DadAraVerifyConfiguration(int machine, const char *instance, char **text);
// Forgets URLs, tokens, the cached authorisation header, proxy settings and
// the label filter. The API key and API-key mode stay. Null is ignored.
void DadAraConfigurationCleanup(DadAraHandle *handle);
int DadAraSupportsCloudApiKey(DadAraHandle *handle);
int DadAraHasCloudApiKey(DadAraHandle *handle);
// Stores the key as "API Key" in that instance and scope's existing file and
// keeps a copy in the handle. Failures are traced only; the error stack is
// not touched.
int DadAraConfSetCloudApiKey(DadAraHandle *handle, const char *instance, int machine, const char *api_key);
// The label filter (owned by the handle) or null.
const char *DadAraGetLabelFilter(DadAraHandle *handle);
int DadAraAuthenticationRequired(DadAraHandle *handle);
