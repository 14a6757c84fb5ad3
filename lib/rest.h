// Internal to the library: the REST layer's variants that report the last
// HTTP status, and the checks it makes before a request goes out. The layer
// itself is dadara/rest.h.
#pragma once

#include "dadara/rest.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "secure.h"

struct DadAraHandle;

// As the calls of dadara/rest.h; *last_status receives the status of the
// last reply (-1 when no reply was obtained or nothing was sent), so that a
// caller can tell a refusal of its credentials (401) from a request that did
// not go through.
int RestExecuteStatus(DadAraHandle *handle, int server, const char *method, const char *path, const char *headers,
                      const char *body, size_t body_length, RestResponseCallback callback, void *record,
                      int32_t *last_status);
int AuthRestExecuteStatus(DadAraHandle *handle, int with_authorization, const char *method, const char *path,
                          const char *extra_header, const char *body, size_t body_length,
                          RestResponseCallback callback, void *record, int32_t *last_status);
// The request headers that carry this bearer token, as HsmRestExecute and
// AuthRestExecute join them with no extra line: for a token of a grant the
// handle does not hold (one being revoked). False with errors pushed.
bool BearerHeaders(DadAraHandle *handle, std::string_view token, SecretString &headers);
// True from a known expiry on (0 is unknown and never expires).
bool GrantExpired(int64_t expiry, int64_t now);
// True from REST_RENEW_AHEAD seconds before a known expiry on: the grant is
// renewed before it is used.
bool GrantDueForRenewal(int64_t expiry, int64_t now);
// The HTTP client sends to this URL over TLS.
bool UrlUsesTls(const char *url);
