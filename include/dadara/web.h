// The library's web entry points: one HTTP request on the handle's
// kept-alive session under its network lock.
#pragma once

#include "dadara/result.h"

#include <cstddef>
#include <cstdint>

struct DadAraHandle;

// Called for every body piece: caller's data, HTTP status, status text, the
// piece and its length, and the total body length (-1 when not announced).
using DadAraWebBodyCallback = void (*)(void *data, int32_t status, const char *status_text, const char *piece,
                                       size_t length, int64_t total);

// One request on the handle's kept-alive session. Returns the HTTP status, 0
// when the server closed without replying, or -1 when no reply was obtained
// (errors on the stack). The body (always zero-terminated, an empty text when
// there is none) and the status text belong to the caller, who frees them
// with DadAraFreeResult.
int DadAraWebRequest(DadAraHandle *handle, const char *method, const char *url, const char *extra_headers,
                     const char *body, size_t body_length, char **status_text, char **out_body,
                     size_t *out_body_length);
// The same with the body handed piece by piece to the callback.
int DadAraWebRequestCallback(DadAraHandle *handle, const char *method, const char *url, const char *extra_headers,
                             const char *body, size_t body_length, DadAraWebBodyCallback callback, void *data);

// Process-wide count of consecutive failed connects (0 to 2): the connect
// time-out shrinks while it is above 0.
int DadAraGetNetworkFailLevel();

// Why a request to url could not be sent, by the HTTP client's own reading
// of it: a static text that names the part at fault ("its port is empty",
// "it holds a user name or password"), or null when the URL can be used.
const char *DadAraUrlProblem(const char *url);
