// REST execution: every call of the server APIs goes through here. The layer
// puts the server's URL in front of the API path, adds the authorisation
// header (an API key, or the bearer token, which it renews first when the
// grant has expired or is about to), sends the request once more on 401 or
// 407, and hands a 200 or 202 reply to the caller's reply handler.
#pragma once

#include <cstddef>
#include <cstdint>

struct DadAraHandle;

// The caller's reply handler, called only for status 200 or 202. The body
// is zero-terminated and belongs to this layer: the handler may write into
// it and must copy what it keeps. Its result is not examined.
using RestResponseCallback = int (*)(DadAraHandle *handle, int32_t status, char *body, int64_t length,
                                     void *record);

// Server selector of RestExecute.
inline constexpr int REST_SERVER_HSM = 0;
inline constexpr int REST_SERVER_AUTH = 1;

// Longest request URL (server URL and API path) that is sent.
inline constexpr size_t REST_MAX_URL = 263;

// A grant is renewed before a request once its expiry is this many seconds
// away or less: a token is never sent in the last moments of its life, when
// it may expire on its way to the server.
inline constexpr int64_t REST_RENEW_AHEAD = 60;

// The calls below clear the handle's error stack first and take a handle the
// caller has already checked.

// The authorisation header line, cached in the handle ("qrel-api-key: ..."
// in API-key mode, else "Authorization: Bearer ..."), after renewing a grant
// that has expired or is about to. 1 with *header pointing at the handle's
// own text, or 0 with errors pushed.
int GetAccessTokenHeader(DadAraHandle *handle, const char **header);

// One request to the signing server (REST_SERVER_HSM) or the authentication
// server (REST_SERVER_AUTH). A body makes it a POST. 1 when a 200 or 202
// reply went to the callback, else 0 with errors pushed (none when a request
// to the authentication server was refused in API-key mode).
int RestExecute(DadAraHandle *handle, int server, const char *method, const char *path, const char *headers,
                const char *body, size_t body_length, RestResponseCallback callback, void *record);
// RestExecute to the signing server with the authorisation header before
// the extra header line.
int HsmRestExecute(DadAraHandle *handle, const char *method, const char *path, const char *extra_header,
                   const char *body, size_t body_length, RestResponseCallback callback, void *record);
// RestExecute to the authentication server; with the flag the authorisation
// header goes before the extra header line.
int AuthRestExecute(DadAraHandle *handle, int with_authorization, const char *method, const char *path,
                    const char *extra_header, const char *body, size_t body_length, RestResponseCallback callback,
                    void *record);

// The URL's host, as the HTTP client splits it, is a loopback address
// ("localhost", 127.0.0.0/8, ::1) that the handle's proxy settings (when a
// handle is given) do not send through a proxy: the only place that
// credentials may be sent without TLS.
bool UrlIsLoopback(const char *url, const DadAraHandle *handle = nullptr);
