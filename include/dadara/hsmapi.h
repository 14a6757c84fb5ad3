// The signing server's JSON API as programs see it: the records of its
// objects (certificates and keys), the filter of an object listing,
// mechanism parameters, the object listing and file hashes.
//
// Every record here is plain data. Texts are malloc'd and zero-terminated,
// byte buffers are malloc'd with their length beside them; null means absent.
#pragma once

#include "dadara/pkcs11.h"
#include "dadara/result.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct DadAraHandle;
struct DadAraError;

// Environments the server keeps objects for.
enum HsmEnvironmentType : uint32_t {
    HSM_ENV_CERTIFICATE = 0,
    HSM_ENV_GPG = 1,
    HSM_ENV_DOTNET = 2,
    HSM_ENV_CSP = 3,
    HSM_ENV_KEY_PAIR = 4,
    HSM_ENV_SECRET_KEY = 5,
    HSM_ENV_APPLE = 6,
};

struct HsmObject;

// Members of "Certificates" objects.
struct HsmCertificatePart {
    uint32_t CACert;
    uint32_t Trusted;
    unsigned char *Value;  // the DER certificate
    uint64_t ValueLength;
    unsigned char *CheckValue;
    uint64_t CheckValueLength;
    char *StartDate;
    char *EndDate;
    unsigned char *Subject;  // DER name
    uint64_t SubjectLength;
    unsigned char *Issuer;  // DER name
    uint64_t IssuerLength;
    // Chain parts the server sent with the certificate, owned by it. The
    // intermediates are linked by Next and Previous, in the reverse of the
    // order the server sent them; neither they nor the root are on any other
    // list, and they have no display name.
    HsmObject *Intermediates;
    HsmObject *Root;
    char *TargetStore;
};

// Members of "PublicKeys" objects.
struct HsmPublicKeyPart {
    uint32_t KeyType;  // HsmKeyType
    uint32_t Derive;
    uint32_t Local;
    uint32_t Encrypt;
    uint32_t Verify;
    uint32_t VerifyRecover;
    uint32_t Wrap;
    int32_t Bits;
    unsigned char *Modulus;  // RSA, big-endian
    uint32_t ModulusLength;
    unsigned char *Exponent;  // RSA, big-endian
    uint32_t ExponentLength;
    char *Curve;  // "P256", "P384", "P521", "25519", ...
    unsigned char *Params;
    uint64_t ParamsLength;
    unsigned char *ECPoint;  // EC: 0x04 X Y; EdDSA: the 32-byte key
    uint64_t ECPointLength;
    unsigned char *Value;  // post-quantum: the encoded public key
    uint64_t ValueLength;
    int64_t ParameterSet;  // post-quantum parameter set
};

// Members of "PrivateKeys" objects.
struct HsmPrivateKeyPart {
    uint32_t KeyType;
    uint32_t Derive;
    uint32_t Local;
    uint32_t Sensitive;
    uint32_t Decrypt;
    uint32_t Sign;
    uint32_t SignRecover;
    uint32_t Unwrap;
    uint32_t Extractable;
    uint32_t AlwaysSensitive;
    uint32_t NeverExtractable;
    int32_t Bits;
    unsigned char *Modulus;
    uint32_t ModulusLength;
    unsigned char *Exponent;
    uint32_t ExponentLength;
    char *Curve;
    int64_t ParameterSet;
};

// Members of "SecretKeys" objects.
struct HsmSecretKeyPart {
    uint32_t KeyType;
    uint32_t Derive;
    uint32_t Local;
    uint32_t Sensitive;
    uint32_t Encrypt;
    uint32_t Decrypt;
    uint32_t Sign;
    uint32_t Verify;
    uint32_t Wrap;
    uint32_t Unwrap;
    uint32_t Extractable;
    uint32_t AlwaysSensitive;
    uint32_t NeverExtractable;
    uint32_t WrapWithTrusted;
};

// One object of the signing server and node of an object list (walked by
// Next from its head). Only the part of the list the object came in is
// filled ("Certificates": Certificate, "PublicKeys": PublicKey, ...), and
// ObjectType always names that list's class; the other parts stay zero, so
// reading a part of another class finds nothing rather than something else.
// A record owns all its texts and buffers, and a certificate its root and
// intermediates; DisplayName is either its own text or the Label itself.
struct HsmObject {
    char *KeyId;
    char *DisplayName;  // the Label without a trailing "-<KeyContext>"
    char *KeyContext;
    char *CreatedOn;
    uint64_t Handle;        // the server's "Handle", or a number the object cache gives; 0 none
    uint64_t ServerHandle;  // "Handle" as sent
    uint32_t ObjectType;    // HsmObjectClass
    uint32_t EnvironmentType;
    char *Label;
    unsigned char *Id;
    uint64_t IdLength;
    uint32_t Authentication;
    uint32_t Signing;
    uint32_t Encipherment;
    uint32_t Copyable;
    uint32_t Modifiable;
    uint32_t Private;
    uint32_t Token;    // clear: not uploaded to the server yet
    uint32_t Pending;  // set: not created (a certificate: not issued) yet
    HsmObject *Next;
    HsmObject *Previous;
    HsmCertificatePart Certificate;
    HsmPublicKeyPart PublicKey;
    HsmPrivateKeyPart PrivateKey;
    HsmSecretKeyPart SecretKey;
};

// Frees one record with everything it owns (texts, buffers, a certificate's
// root and intermediates), whatever its ObjectType says. Its links to other
// records of a list are not followed. Null is ignored.
void FreeHsmObject(HsmObject *object);
// Frees every record of a list, following Next from the given one.
void FreeHsmObjectList(HsmObject *list);

// Filter of an object listing. A new filter is all zero. The two type lists
// hold Count values, in the order they were added, in buffers of
// DADARA_FILTER_MAX_TYPES values allocated at the first add.
inline constexpr int DADARA_FILTER_MAX_TYPES = 10;
inline constexpr uint32_t DADARA_FILTER_INCLUDE_PENDING = 1;  // Flags bit 0

struct DadAraFilterHandle {
    char *KeyId;
    char *KeyContext;
    int32_t *ObjectTypes;
    int32_t ObjectTypeCount;
    int32_t *EnvironmentTypes;
    int32_t EnvironmentTypeCount;
    uint32_t Flags;
};

// Mechanism parameter of crypto and JWT requests, chosen by ParameterType
// ("IV", "OAEP", "PKCSPSS", "ECDH1", "MSHASHECDH", "MSHMACECDH"; compared
// exactly). The caller owns the record and the bytes it points to. Numbers
// are sent as the signed decimal of their low 32 bits; byte strings longer
// than INT_MAX bytes are refused.
struct DadAraIvParameter {
    const unsigned char *IV;
    uint64_t IVLength;
};
struct DadAraOaepParameter {
    uint64_t HashAlg;
    uint64_t MGF;
    uint64_t Source;  // 1: SourceData is given
    const unsigned char *SourceData;
    uint64_t SourceDataLength;
};
struct DadAraPssParameter {
    uint64_t HashAlg;
    uint64_t MGF;
    uint64_t SaltLen;
};
struct DadAraEcdh1Parameter {
    uint64_t KDF;
    const unsigned char *SharedData;
    uint64_t SharedDataLength;
    const unsigned char *PublicData;
    uint64_t PublicDataLength;
};
struct DadAraMsHashEcdhParameter {
    uint64_t HashAlg;
    const unsigned char *PrependData;
    uint64_t PrependDataLength;
    const unsigned char *AppendData;
    uint64_t AppendDataLength;
    const unsigned char *PublicData;
    uint64_t PublicDataLength;
};
struct DadAraMsHmacEcdhParameter {
    uint64_t HashAlg;
    const unsigned char *HmacKeyData;
    uint64_t HmacKeyDataLength;
    const unsigned char *PrependData;
    uint64_t PrependDataLength;
    const unsigned char *AppendData;
    uint64_t AppendDataLength;
    const unsigned char *PublicData;
    uint64_t PublicDataLength;
};

struct DadAraMechanismParameter {
    const char *ParameterType;
    union {
        DadAraIvParameter Iv;
        DadAraOaepParameter Oaep;
        DadAraPssParameter Pss;
        DadAraEcdh1Parameter Ecdh1;
        DadAraMsHashEcdhParameter MsHashEcdh;
        DadAraMsHmacEcdhParameter MsHmacEcdh;
    };
};

// The 32-byte SHA-256 of a file's content (free with DadAraFreeResult), or
// null with a new error through the out-parameter when one is given (free it
// with DadAraFreeError). DadAraGetFPHash reads an open file from its current
// position to its end and leaves it open.
unsigned char *DadAraGetFileHash(const char *path, DadAraError **error);
unsigned char *DadAraGetFPHash(FILE *file, DadAraError **error);

// --- Object listing --------------------------------------------------------------
//
// Lists returned here belong to the caller (free them with
// FreeHsmObjectList). They are handed out only when the reply says Success;
// after a failure reply the server's Error text is on the stack as error 32
// under error 12.

// "api/getobjects". pending and truncated (each optional) are set only from
// a successful reply. The list holds the objects in the reverse of the
// order the reply sent them.
int DadAraApiGetObjects(DadAraHandle *handle, const DadAraFilterHandle *filter, int include_chains,
                        int include_archived, int *pending, int *truncated, HsmObject **list);
// "api/getchain" for a certificate record: the chain's certificates.
int DadAraApiGetCertificateChain(DadAraHandle *handle, const HsmObject *certificate, HsmObject **list);
