// The elliptic curves the daemon knows, and the public point of a server key
// object on one of them.
#pragma once

#include <cstddef>
#include <vector>

struct HsmObject;

// One curve the daemon knows. Parameters are hex texts of signed numbers;
// where bytes are written, the magnitude is used.
struct CurveEntry {
    const char *name;  // libgcrypt's name: "Ed25519", "NIST P-256", ...
    int bits;
    const char *p, *a, *b, *n, *g;  // g uncompressed: 04, x, y
    int cofactor;
    const char *oid;     // dotted
    const char *oidHex;  // DER content with its length byte in front
    size_t pointLength;  // public point: 32 (EdDSA) or 04, x, y
    const char *shortName;  // GnuPG's: "ed25519", "nistp256", ...
    const char *serverName;  // the server object's Curve: "25519", "P256", ...
};
// Ed25519, NIST P-256, NIST P-384, NIST P-521, then an empty row.
extern const CurveEntry CurvesTable[];

// The row whose name equals name ignoring case, or null.
const CurveEntry *FindCurve(const char *name);
// The row of a public-key object's Curve text ("P256", "25519", ...;
// ignoring case), or null.
const CurveEntry *CurveOfObject(const HsmObject *object);
// The curve name of a public-key object: short ("nistp256") or libgcrypt's
// ("NIST P-256"); null for other curves and objects that are no public key.
const char *getCurve(const HsmObject *object, int shortName);
// The curve's OID as OpenPGP key packets and the explicit curve's oid list
// hold it: its length byte, then the DER content bytes.
bool CurveOidBytes(const CurveEntry *curve, std::vector<unsigned char> &oid);
// The public point of an EC (KeyType 3) or EdDSA (KeyType 64) public-key
// object on a curve the daemon knows, as the point's own bytes: 04, x, y at
// exactly the curve's length, or the 32-byte EdDSA point. A DER OCTET STRING
// around it is taken off by its length. False for anything else (a key type
// whose curve does not fit it, a point of another length).
bool GetPublicPoint(const HsmObject *object, const CurveEntry **curve, const unsigned char **point,
                    size_t *length);
