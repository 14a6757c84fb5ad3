// Reader of the authentication server's grant replies: any bytes are read
// without harm, nothing is read past the length given, and every text read
// is a zero-terminated copy no longer than the reply.
#include "oauth.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An exact-size copy, so that a read past the end is caught.
    std::vector<char> body(data, data + size);
    AuthServerResponse r{};
    if (ParseAuthServerResponse(body.data(), body.size(), &r) != 0)
        abort();  // out of memory cannot happen at these sizes
    for (const char *text : {r.access_token, r.refresh_token, r.token_type, r.scope, r.identity})
        if (text && strlen(text) > size)
            abort();
    if (size > AUTH_MAX_REPLY && (r.access_token || r.expires))
        abort();
    if (r.access_token)
        (void)UsableToken(r.access_token);
    FreeAuthServerResponse(&r);
    if (r.access_token || r.refresh_token || r.token_type || r.scope || r.identity || r.expires)
        abort();
    return 0;
}
