// Internal to the library: the signing server's JSON API behind the public
// calls. The record a reply handler fills, the request builders, the reply
// handler of the object listings and the description of the calling process
// that requests carry.
#pragma once

#include "dadara/hsmapi.h"

#include <cstddef>
#include <cstdint>

struct DadAraHandle;

// The header line every request of this API is posted with.
inline constexpr const char *HSM_API_JSON_HEADER = "Content-type: application/json";

// What a reply handler read from one reply. Lives on the calling
// operation's stack, zero-filled before the request; FreeHsmApiResponse
// releases what it still holds.
struct HsmApiResponse {
    int32_t HttpStatus;
    uint32_t Success;
    uint32_t TryLater;   // object replies: "Pending"
    uint32_t Truncated;  // object replies only
    char *Error;         // the server's "Error" text, unescaped
    unsigned char *ResultData;  // crypto replies; may hold a plain text, so it is wiped when freed
    HsmObject *Objects;         // object replies: the list, head first
    uint64_t ResultLength;      // bytes of ResultData
};
// Frees (wiping the result data) and clears every owned field.
void FreeHsmApiResponse(HsmApiResponse *response);

// What the key upload reply said.
struct HsmStoreResponse {
    int32_t HttpStatus;
    uint32_t Success;
    char *Error;
};

// --- Request templates and builders ------------------------------------------
//
// The fixed beginnings of the four request bodies (client, operating system
// or calling process) are built once per handle; the executable's hash in
// the process description is computed when the first crypto or JWT body of
// the process is built, so a start-up never reads the executable. The
// builders complete them per request and hand out a malloc'd,
// zero-terminated JSON text and its length (without the terminator); on
// failure both are set to null and 0.
// Every text value is JSON-escaped, byte strings are sent as padded Base64.
// A byte-string length that is negative or above INT_MAX is refused with
// error 5 before anything is built, and so is a key or request without a
// KeyId. So are a text value that is not well-formed UTF-8 (JSON carries
// nothing else; the error names the member, never the value) and a filter
// list counting more than DADARA_FILTER_MAX_TYPES values. Free a body with
// HsmApiFreeRequest, which wipes it: store bodies carry a private key and
// its password, crypto bodies plain texts.
//
// The builders clear the handle's error stack first and expect a handle the
// caller has already checked; they take no lock. A handle without templates
// (a failed re-initialisation) fails with error 2.

// Builds the four templates; 1, or 0 with error 1 pushed and no template left.
int HsmApiInitialize(DadAraHandle *handle);
// Frees the four templates; 1.
int HsmApiShutdown(DadAraHandle *handle);

// "api/getobjects" and "api/getchain". The filter may be null; the handle's
// label filter and experimental setting are read at each call.
int GetHsmObjectRequest(DadAraHandle *handle, const DadAraFilterHandle *filter, int include_chains,
                        int include_archived, char **body, uint64_t *length);
// "api/storeobject" and "api/getgpgpublickey". Every argument but the KeyId
// may be null; a member is sent for each one given (key bytes: non-null).
int GetHsmStoreRequest(DadAraHandle *handle, const char *key_id, const char *key_context,
                       const unsigned char *public_key, int64_t public_key_length, const unsigned char *private_key,
                       int64_t private_key_length, const char *creation_timestamp,
                       const char *client_key_identifier, const char *private_key_password, char **body,
                       uint64_t *length);
// "api/sign", "api/verify", "api/encrypt", "api/decrypt", "api/derive".
// Refuses a pending key or one not uploaded (15) and an unknown parameter
// type (35). "ClientMechanism" is sent only when it differs from the
// mechanism; data and verify data only when given (non-null).
int GetHsmCryptoRequest(DadAraHandle *handle, const HsmObject *key, uint64_t mechanism, uint64_t client_mechanism,
                        const unsigned char *data, int64_t data_length, const unsigned char *verify_data,
                        int64_t verify_data_length, const DadAraMechanismParameter *parameter, char **body,
                        uint64_t *length);
// "api/signjwt": header and payload are the token's Base64URL parts. Only
// the "IV", "OAEP" and "PKCSPSS" parameters are accepted (else 35).
int GetHsmJwtRequest(DadAraHandle *handle, const HsmObject *key, const char *header, const char *payload,
                     const unsigned char *verify_data, int64_t verify_data_length,
                     const DadAraMechanismParameter *parameter, char **body, uint64_t *length);
// Wipes and frees a body; null is ignored. 1.
int HsmApiFreeRequest(char *body);

// --- The calling process ------------------------------------------------------

struct ProcessInfo {
    char *ExecutablePath;           // target of /proc/self/exe, or null
    int64_t ExecutableSize;         // bytes; 0 when not known
    char *CommandLine;              // the arguments joined by single blanks, or null
    unsigned char *ExecutableHash;  // 32 bytes, SHA-256 of the executable, or null
};
// A new record (parts that cannot be read stay empty), or null when it
// cannot be allocated. Reports nothing.
ProcessInfo *GetProcessInfo();
void FreeProcessInfo(ProcessInfo *info);

// The reply handler of both listings (a RestResponseCallback; record is an
// HsmApiResponse). Fills the record; reports nothing on the error stack.
int ProcessHsmGetObjectsResponse(DadAraHandle *handle, int32_t status, char *body, int64_t length, void *record);
// Sets the record's display name and puts it at the head of the response's
// list.
void AddToObjects(HsmObject *object, HsmApiResponse *response);
