// What the daemon reads from outside in its key commands: the data a signing
// command receives (is it a DigestInfo, and where is its digest), the key a
// server hands out (the fingerprint of its first packet) and the reply that
// carries it. Any bytes are read without harm, and a digest found lies
// inside the data and is as long as its hash's.
#include "digestinfo.h"
#include "hsmcrypto.h"
#include "openpgp.h"

#include "fuzz_touch.h"

#include <cstdint>
#include <cstdlib>

using fuzzcheck::Touch;
using fuzzcheck::TouchText;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    DigestInfoParts parts{};
    if (ParseDigestInfo(data, size, &parts)) {
        if (parts.digestOffset + parts.digestLength != size || parts.digestLength < 16 || parts.digestLength > 64 ||
            parts.digestMechanism == 0)
            abort();
        Touch(data + parts.digestOffset, parts.digestLength);
    }
    HasSha1DigestInfoPrefix(data, size);

    unsigned char fingerprint[20];
    if (FingerprintOfFirstPacket(data, size, fingerprint))
        Touch(fingerprint, sizeof fingerprint);

    HsmGpgResponse reply{};
    ParseHsmGpgReply(reinterpret_cast<const char *>(data), size, &reply);
    TouchText(reply.Fingerprint, size);
    TouchText(reply.Error, size);
    if (reply.PublicKeyLength > size / 4 * 3 + 3)
        abort();
    Touch(reply.PublicKey, reply.PublicKeyLength);
    FreeHsmGpgResponse(&reply);
    return 0;
}
