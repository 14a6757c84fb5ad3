// Reader of object-list replies ("api/getobjects", "api/getchain"): any
// bytes are read without harm, every record is consistent with itself (its
// class is its list's, its buffers are as long as their lengths say, its
// chain parts nest no deeper than allowed), and freeing it frees all of it.
#include "hsmapi.h"
#include "hsmapi_internal.h"

#include "fuzz_touch.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

using fuzzcheck::Touch;
using fuzzcheck::TouchText;

void Check(const HsmObject *o, uint32_t cls, int depth, size_t limit)
{
    if (depth > HSM_MAX_CERTIFICATE_DEPTH || o->ObjectType != cls)
        abort();
    for (const char *t : {o->KeyId, o->Label, o->KeyContext, o->CreatedOn, o->DisplayName})
        TouchText(t, limit);
    Touch(o->Id, o->IdLength);
    const HsmCertificatePart &c = o->Certificate;
    Touch(c.Value, c.ValueLength);
    Touch(c.CheckValue, c.CheckValueLength);
    Touch(c.Subject, c.SubjectLength);
    Touch(c.Issuer, c.IssuerLength);
    const HsmObject *prev = nullptr;
    for (const HsmObject *i = c.Intermediates; i; i = i->Next) {
        if (i->Previous != prev || cls != HSM_CLASS_CERTIFICATE)
            abort();
        Check(i, HSM_CLASS_CERTIFICATE, depth + 1, limit);
        prev = i;
    }
    if (c.Root) {
        if (cls != HSM_CLASS_CERTIFICATE)
            abort();
        Check(c.Root, HSM_CLASS_CERTIFICATE, depth + 1, limit);
    }
    Touch(o->PublicKey.Modulus, o->PublicKey.ModulusLength);
    Touch(o->PublicKey.ECPoint, o->PublicKey.ECPointLength);
    Touch(o->PublicKey.Value, o->PublicKey.ValueLength);
    Touch(o->PrivateKey.Exponent, o->PrivateKey.ExponentLength);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    HsmApiResponse r{};
    ParseHsmObjectsReply(reinterpret_cast<const char *>(data), size, &r);
    TouchText(r.Error, size);
    const HsmObject *prev = nullptr;
    for (const HsmObject *o = r.Objects; o; o = o->Next) {
        if (o->Previous != prev || o->ObjectType < HSM_CLASS_CERTIFICATE || o->ObjectType > HSM_CLASS_SECRET_KEY)
            abort();
        Check(o, o->ObjectType, 1, size);
        prev = o;
    }
    FreeHsmApiResponse(&r);
    return 0;
}
