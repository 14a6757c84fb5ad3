// Reader of the signing server's "api/ishsm" reply: any bytes are read
// without harm, and whatever is read is a zero-terminated text.
#include "ishsm.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    IsHsmResponse r{};
    if (!ParseIsHsmResponse(reinterpret_cast<const char *>(data), size, &r))
        return 0;
    for (const char *text : {r.lrx, r.pks, r.timestamp, r.vavared, r.supports_qrel_api_key})
        if (text && strlen(text) > size)
            abort();
    if (r.experimental_features)
        for (char **f = r.experimental_features; *f; ++f)
            if (strlen(*f) > size)
                abort();
    FreeIsHsmResponse(&r);
    return 0;
}
