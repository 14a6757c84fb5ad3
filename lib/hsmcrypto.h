// Internal to the library: the reply handlers and readers behind the
// operations of dadara/hsmcrypto.h.
#pragma once

#include "dadara/hsmcrypto.h"
#include "hsmapi.h"

#include <cstddef>
#include <cstdint>

struct DadAraHandle;

// What the "api/getgpgpublickey" reply said. Lives on the caller's stack,
// zero-filled; its buffers are malloc'd.
struct HsmGpgResponse {
    int32_t HttpStatus;
    uint32_t Success;      // "Success" was exactly true
    char *Fingerprint;     // as the server wrote it (JSON-unescaped)
    char *Location;        // read, not used
    unsigned char *PublicKey;  // the OpenPGP public key (Base64-decoded)
    uint64_t PublicKeyLength;
    char *Error;
};
void FreeHsmGpgResponse(HsmGpgResponse *response);

// Reply handlers (RestResponseCallback). The crypto and JWT handlers fill an
// HsmApiResponse, the store handler an HsmStoreResponse; they report
// nothing on the error stack.
int ProcessHsmCryptoResponse(DadAraHandle *handle, int32_t status, char *body, int64_t length, void *record);
int ProcessHsmJwtResponse(DadAraHandle *handle, int32_t status, char *body, int64_t length, void *record);
int ProcessHsmStoreObjectsResponse(DadAraHandle *handle, int32_t status, char *body, int64_t length,
                                   void *record);

// Internal to the library (and its tests and fuzz targets): the reading of
// the three replies into a zero-filled record. The body is not changed.
// A reply that cannot be read whole (not JSON, not an object, a ResultData
// that is not valid Base64, no memory) leaves the record empty.
void ParseHsmCryptoReply(const char *body, size_t length, HsmApiResponse *response);
void ParseHsmJwtReply(const char *body, size_t length, HsmApiResponse *response);
void ParseHsmStoreReply(const char *body, size_t length, HsmStoreResponse *response);
void ParseHsmGpgReply(const char *body, size_t length, HsmGpgResponse *response);
int ProcessHsmGPGResponse(DadAraHandle *handle, int32_t status, char *body, int64_t length, void *record);
