// The elliptic curves the daemon knows, and the public point of a server key
// object on one of them.
#include "curves.h"

#include "encoding.h"
#include "dadara/hsmapi.h"

#include <strings.h>

#include <cstring>
#include <new>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Big-endian bytes of a hex text with an optional '-' (the magnitude).
bool HexBytes(const char *hex, Bytes &out)
{
    // On failure out may keep the bytes converted so far, so it counts only when the result is
    // true. Growing it can throw std::bad_alloc, which is left to the caller.
    out.clear();
    if (!hex)
        return false;
    if (*hex == '-')
        ++hex;
    size_t n = strlen(hex);
    if (n == 0)
        return false;
    out.reserve(n / 2 + 1);
    size_t i = 0;
    // With an odd number of digits the first one forms a byte alone, which keeps the rest aligned
    // in pairs: "1BC" becomes 01 BC. The loop then always finds two digits per step.
    if (n % 2) {
        int v = HexDigitValue(static_cast<unsigned char>(hex[0]));
        if (v < 0)
            return false;
        out.push_back(static_cast<unsigned char>(v));
        i = 1;
    }
    for (; i < n; i += 2) {
        int hi = HexDigitValue(static_cast<unsigned char>(hex[i]));
        int lo = HexDigitValue(static_cast<unsigned char>(hex[i + 1]));
        if (hi < 0 || lo < 0)
            return false;
        out.push_back(static_cast<unsigned char>(hi << 4 | lo));
    }
    return true;
}

}  // namespace

// The searches below stop at the row with a null name, so it must stay last. Pointers to rows are
// handed out and stay valid for the whole run; callers must not free them. The point length counts
// the bytes of a bare public point: 32 for Ed25519, otherwise one prefix byte and two coordinates,
// so 65 = 1 + 2 * 32 for P-256 and 133 = 1 + 2 * 66 for P-521.
const CurveEntry CurvesTable[] = {
    {"Ed25519", 256, "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFED", "-01",
     "-2DFC9311D490018C7338BF8688861767FF8FF5B2BEBE27548A14B235ECA6874A",
     "1000000000000000000000000000000014DEF9DEA2F79CD65812631A5CF5D3ED",
     "04216936D3CD6E53FEC0A4E231FDD6DC5C692CC7609525A7B2C9562D608F25D51A"
     "6666666666666666666666666666666666666666666666666666666666666658",
     8, "1.3.6.1.4.1.11591.15.1", "092b06010401da470f01", 32, "ed25519", "25519"},
    {"NIST P-256", 256, "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF",
     "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFC",
     "5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B",
     "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551",
     "046B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296"
     "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5",
     1, "1.2.840.10045.3.1.7", "082A8648CE3D030107", 65, "nistp256", "P256"},
    {"NIST P-384", 384,
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFF0000000000000000FFFFFFFF",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFF0000000000000000FFFFFFFC",
     "B3312FA7E23EE7E4988E056BE3F82D19181D9C6EFE8141120314088F5013875AC656398D8A2ED19D2A85C8EDD3EC2AEF",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFC7634D81F4372DDF581A0DB248B0A77AECEC196ACCC52973",
     "04AA87CA22BE8B05378EB1C71EF320AD746E1D3B628BA79B9859F741E082542A385502F25DBF55296C3A545E3872760AB7"
     "3617DE4A96262C6F5D9E98BF9292DC29F8F41DBD289A147CE9DA3113B5F0B8C00A60B1CE1D7E819D7A431D7C90EA0E5F",
     1, "1.3.132.0.34", "052b81040022", 97, "nistp384", "P384"},
    {"NIST P-521", 521,
     "01FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
     "01FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFC",
     "0051953EB9618E1C9A1F929A21A0B68540EEA2DA725B99B315F3B8B489918EF109E156193951EC7E937B1652C0BD3BB1BF07"
     "3573DF883D2C34F1EF451FD46B503F00",
     "01FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFA51868783BF2F966B7FCC0148F709A5D03"
     "BB5C9B8899C47AEBB6FB71E91386409",
     "0400C6858E06B70404E9CD9E3ECB662395B4429C648139053FB521F828AF606B4D3DBAA14B5E77EFE75928FE1DC127A2FFA8"
     "DE3348B3C1856A429BF97E7E31C2E5BD66011839296A789A3BC0045C8A5FB42C7D1BD998F54449579B446817AFBD17273E66"
     "2C97EE72995EF42640C550B9013FAD0761353C7086A272C24088BE94769FD16650",
     1, "1.3.132.0.35", "052b81040023", 133, "nistp521", "P521"},
    {nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr},
};

const CurveEntry *FindCurve(const char *name)
{
    if (!name)
        return nullptr;
    // Only the name column is compared, in full and ignoring case: "nist p-256" is found,
    // "nistp256" is not.
    for (const CurveEntry *c = CurvesTable; c->name; ++c)
        if (strcasecmp(c->name, name) == 0)
            return c;
    return nullptr;
}

// Matches the curve name stored in the object against the table's serverName column, not the name
// FindCurve uses. Null covers a null object, one that is not a public key, one without a curve,
// and a curve the table lacks, so callers need no checks of their own.
const CurveEntry *CurveOfObject(const HsmObject *object)
{
    if (!object || object->ObjectType != HSM_CLASS_PUBLIC_KEY || !object->PublicKey.Curve)
        return nullptr;
    for (const CurveEntry *c = CurvesTable; c->name; ++c)
        if (strcasecmp(c->serverName, object->PublicKey.Curve) == 0)
            return c;
    return nullptr;
}

const char *getCurve(const HsmObject *object, int shortName)
{
    const CurveEntry *curve = CurveOfObject(object);
    if (!curve)
        return nullptr;
    return shortName ? curve->shortName : curve->name;
}

bool CurveOidBytes(const CurveEntry *curve, std::vector<unsigned char> &oid)
{
    try {
        // The hex text starts with a length byte that must equal the number of bytes after it: 05
        // before the five bytes of P-384's identifier. That byte stays in oid. A null curve gives
        // false.
        return curve && HexBytes(curve->oidHex, oid) && !oid.empty() && oid[0] == oid.size() - 1;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

bool GetPublicPoint(const HsmObject *object, const CurveEntry **curveOut, const unsigned char **pointOut,
                    size_t *lengthOut)
{
    const CurveEntry *curve = CurveOfObject(object);
    if (!curve)
        return false;
    const HsmPublicKeyPart &key = object->PublicKey;
    bool eddsa = strcmp(curve->name, "Ed25519") == 0;
    // The key type has to fit the curve, so an object that names Ed25519 but is marked as an EC
    // key is refused, and the reverse.
    if (key.KeyType != (eddsa ? HSM_KEY_EDDSA : HSM_KEY_EC))
        return false;
    const unsigned char *point = key.ECPoint;
    uint64_t length = key.ECPointLength;
    if (!point)
        return false;
    // The length decides between bare and wrapped, because the first byte cannot: an uncompressed
    // point and an OCTET STRING both begin with 0x04.
    if (length != curve->pointLength) {
        // A DER OCTET STRING around the point, taken off by its length.
        if (length < 2 || point[0] != 0x04)
            return false;
        // Short form: a P-256 point arrives as 04 41 and 65 bytes, so header 2 + content 65 = 67.
        // Long form with one length byte: a P-521 point arrives as 04 81 85 and 133 bytes, so 3 +
        // 133 = 136. Other long forms are refused, as no point in the table needs them.
        uint64_t header = 2, content = point[1];
        if (point[1] == 0x81 && length >= 3) {
            header = 3;
            content = point[2];
        } else if (point[1] >= 0x80) {
            return false;
        }
        // Both must hold: the wrapping spans exactly the stored bytes, and its content is exactly
        // one point of this curve.
        if (header + content != length || content != curve->pointLength)
            return false;
        point += header;
        length = content;
    }
    // Tested after the wrapping is off, so this is the prefix of an uncompressed point. Ed25519
    // points carry no prefix here.
    if (!eddsa && point[0] != 0x04)
        return false;
    // The outputs are set only on success. The point is not copied but lies inside the object's
    // own data, so it must not be freed or used after that data is gone. curveOut may be null, the
    // other two may not.
    if (curveOut)
        *curveOut = curve;
    *pointOut = point;
    *lengthOut = static_cast<size_t>(length);
    return true;
}
