// Settings loading: the shared settings (URLs, proxy, time-outs, label
// filter) and the credentials go from the configuration files into the
// handle. Shared settings come from the machine file first and then from the
// handle's own file, key by key; credentials only from the own file.
#pragma once

#include "config.h"
#include "handle.h"

#include <cstdint>
#include <ctime>
#include <string>

// Reads the shared settings of one open file into the handle; `machine` says
// which file it is (for the traces). Returns 1.
int ReadSharedConfiguration(DadAraHandle *handle, int machine, ConfigHandle *config);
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

// Internal.
// A proxy URL fit for the trace: everything up to its last "@" (a user name
// and password) replaced.
std::string ProxyUrlForTrace(const char *url);
// Loads the configuration when the handle is not configured, without
// clearing the error stack; returns the configured flag.
int EnsureConfigured(DadAraHandle *handle);
