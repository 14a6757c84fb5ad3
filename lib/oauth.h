// Internal to the library: the reading of grant replies behind the calls of
// dadara/oauth.h.
#pragma once

#include "dadara/oauth.h"

#include <cstddef>
#include <cstdint>

struct DadAraHandle;

// What a grant reply says. The texts are malloc'd (null when absent) and
// wiped when freed with FreeAuthServerResponse.
struct AuthServerResponse {
    char *access_token;
    char *refresh_token;
    char *token_type;  // kept, not used
    char *scope;       // kept, not used
    char *identity;    // the grantee as the server names it
    int64_t expires;   // Unix time; 0 when absent
};

// Longest grant reply that is read; a longer one yields no values.
inline constexpr size_t AUTH_MAX_REPLY = 64 * 1024;
// Longest token that is accepted from a reply.
inline constexpr size_t AUTH_MAX_TOKEN = 16 * 1024;

// Reply handlers (RestResponseCallback). ProcessAuthServerResult fills the
// AuthServerResponse that record points to (0; 3 when out of memory, with
// nothing filled); the other two write the status to the int32_t that record
// points to and return 0.
int ProcessAuthServerResult(DadAraHandle *handle, int32_t status, char *body, int64_t length, void *record);
int ProcessResponseCode(DadAraHandle *handle, int32_t status, char *body, int64_t length, void *record);
int ProcessVerifyResult(DadAraHandle *handle, int32_t status, char *body, int64_t length, void *record);
void FreeAuthServerResponse(AuthServerResponse *response);

// Reads a grant reply into an empty record. Text that is not a
// JSON object, or is longer than AUTH_MAX_REPLY, yields no values; the first
// occurrence of a member counts, nested values are skipped whole, and a
// JSON null is no value. 0, or 3 when out of memory (the record is then
// emptied).
int ParseAuthServerResponse(const char *body, size_t length, AuthServerResponse *response);
// A token as it may stand in a header line and a configuration value:
// 1 to AUTH_MAX_TOKEN visible ASCII characters.
bool UsableToken(const char *token);

// The REST layer's side of renewal. AdoptStoredGrant: the handle takes the
// grant its own-scope file holds when that is another than its own
// (another program renewed, replaced or revoked it); true when it did.
bool AdoptStoredGrant(DadAraHandle *handle);
enum class GrantRenewal {
    Renewed,  // the handle holds a renewed grant: its own, stored, or one another program stored
    Failed,   // nothing changed at the server that matters (errors pushed)
    Unsaved,  // renewed but not stored; undone as DadAraOAuthRefreshAccessToken says (errors pushed)
};
// DadAraOAuthRefreshAccessToken without its checks and first re-reading:
// for a handle that is configured and holds a refresh token.
GrantRenewal RenewHeldGrant(DadAraHandle *handle);
