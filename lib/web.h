// Internal to the library: the web layer's hooks into an HTTP session. The
// entry points are dadara/web.h.
#pragma once

#include "dadara/web.h"

#include <cstddef>
#include <cstdint>

struct DadAraHandle;
struct HttpSession;

// The session's drain hook of DadAraWebRequestCallback.
void DadAraWebRequestDrainBody(HttpSession *session, const char *piece, size_t length);

// Hands the session's body to a caller (an empty text when there is
// none or the exchange failed) and lets go of it.
void WebHandOverBody(HttpSession &session, bool ok, char **out_body, size_t *out_length);
