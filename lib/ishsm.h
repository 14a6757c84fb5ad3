// What the signing server says at "api/ishsm": URL detection from a host
// name (DadAraSetUrl with type 0) reads the reply and stores the URLs it
// names, and the connectivity checks ask it with the handle's credentials.
#pragma once

#include "dadara/urls.h"
#include "handle.h"
#include "jsonutil.h"

#include <cstddef>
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
