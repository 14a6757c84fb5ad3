// Server URLs of a handle, and the loading of shared settings (URLs, proxy,
// time-outs, label filter) and credentials from the configuration files into
// it. Shared settings come from the machine file first and then from the
// handle's own file, key by key; credentials only from the own file.
#pragma once

#include "config.h"
#include "handle.h"
#include "jsonutil.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

// What URL detection takes from the "api/ishsm" reply. Every field is a
// malloc'd text or null; FreeIsHsmResponse frees them and clears the record.
struct IsHsmResponse {
    char *lrx;                      // distribution URL
    char *pks;                      // GnuPG public key server URL
    char *timestamp;                // timestamp service URL
    char *vavared;                  // authentication server URL
    char *supports_qrel_api_key;    // "supportsQrelApiKey" as text
    char **experimental_features;   // null-terminated; read, not used
};
void FreeIsHsmResponse(IsHsmResponse *response);

// The table behind every URL operation. 1 for types 1 to 5, each output
// optional; 0 otherwise, with value name, display name and slot set to null.
// The slot is the handle's URL field (null without a handle).
int DadAraGetUrlTypeDetails(DadAraHandle *handle, DadAraUrlType type, const char **value_name,
                            const char **display_name, std::string **slot, const char **scheme,
                            const char **path_segment);
// "scheme://host/segment/suffix" (an empty suffix when null, so the URL ends
// in "/"); null for an unknown type, a null host or no memory. Free the
// result with DadAraFreeResult.
char *DadAraBuildUrl(DadAraUrlType type, const char *host, const char *suffix);
// A copy that ends in "/"; null in, null out. Free with DadAraFreeResult.
char *Slashify(const char *url);

// Reads the shared settings of one open file into the handle; `machine` says
// which file it is (for the traces). Returns 1.
int ReadSharedConfiguration(DadAraHandle *handle, int machine, ConfigHandle *config);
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

// Internal.
// A proxy URL fit for the trace: everything up to its last "@" (a user name
// and password) replaced.
std::string ProxyUrlForTrace(const char *url);
// Loads the configuration when the handle is not configured, without
// clearing the error stack; returns the configured flag.
int EnsureConfigured(DadAraHandle *handle);
// JSON-unescapes the token's text into a new text at *out: 0; -1 when *out
// is already set (the first occurrence of a member counts); -2 when out of
// memory; -3 for an escape that is refused (\u0000, a lone surrogate).
int copyJsonString(char **out, const char *reply, const jsmntok_t *token, size_t length);
// Reads the members of an "api/ishsm" reply into an empty record. Text that
// is not a JSON object yields no values; reading stops at the first member
// of an unexpected kind, keeping what was read. 0 only when out of memory
// (the record is then emptied).
int ParseIsHsmResponse(const char *body, size_t length, IsHsmResponse *response);
// The host that detection asks: the text without scheme, port, path and
// fragment ("https://h:8443/x" and "h:8443" give "h").
std::string DetectionHost(const char *text);
// Detection's stores from a reply already read (the steps after the
// request): API-key mode from the reply, then the URLs. 1 when every store
// succeeded.
int ApplyIsHsmResponse(DadAraHandle *handle, const char *host, const IsHsmResponse *response);
// Longest "api/ishsm" reply that is read; a longer one yields no values.
inline constexpr size_t ISHSM_MAX_REPLY = 256 * 1024;
