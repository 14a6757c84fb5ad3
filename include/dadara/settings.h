// Settings loading: the shared settings (URLs, proxy, time-outs, label
// filter) and the credentials go from the configuration files into the
// handle. Shared settings come from the machine file first and then from the
// handle's own file, key by key; credentials only from the own file.
#pragma once

#include <cstdint>
#include <ctime>

struct DadAraHandle;

// Reads everything; returns the configured flag (the URLs that requests
// need are held), with errors 17 or 18 on the stack otherwise.
int DadAraLoadConfiguration(DadAraHandle *handle);

// Grant status; every output optional. On a failed load each output given is
// set to 1 and the result is 0.
int DadAraGetGrantStatus(DadAraHandle *handle, int *has_access_token, int *has_refresh_token, int64_t *days_left,
                         time_t *expiry);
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
