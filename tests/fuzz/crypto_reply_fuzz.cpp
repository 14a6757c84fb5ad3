// Readers of the operation replies (sign, verify, encrypt, decrypt, derive;
// JWT signing; key upload): any bytes are read without harm, a result is
// never longer than the reply allows, a JWT result is zero-terminated, and
// the three readers agree on what a readable reply says.
#include "hsmapi.h"
#include "hsmcrypto.h"

#include "fuzz_touch.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

using fuzzcheck::Touch;
using fuzzcheck::TouchText;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *body = reinterpret_cast<const char *>(data);

    HsmApiResponse crypto{};
    ParseHsmCryptoReply(body, size, &crypto);
    TouchText(crypto.Error, size);
    // Base64 gives at most three bytes for four characters.
    if (crypto.ResultLength > size / 4 * 3)
        abort();
    Touch(crypto.ResultData, crypto.ResultLength);

    HsmApiResponse jwt{};
    ParseHsmJwtReply(body, size, &jwt);
    TouchText(jwt.Error, size);
    if (jwt.ResultLength > size || (jwt.ResultData && jwt.ResultData[jwt.ResultLength] != '\0'))
        abort();
    Touch(jwt.ResultData, jwt.ResultLength);

    HsmStoreResponse store{};
    ParseHsmStoreReply(body, size, &store);
    TouchText(store.Error, size);

    // A reply the strictest reader took whole says the same to the others.
    if (crypto.Success && (!jwt.Success || !store.Success || jwt.TryLater != crypto.TryLater))
        abort();
    if (crypto.Error && (!store.Error || strcmp(crypto.Error, store.Error) != 0))
        abort();

    FreeHsmApiResponse(&crypto);
    FreeHsmApiResponse(&jwt);
    free(store.Error);
    return 0;
}
