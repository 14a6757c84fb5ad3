// The error stack of a library handle, and the single errors that
// handle-less operations (the configuration store, filters, proxy detection,
// file hashes) hand out through an out-parameter.
#pragma once

#include <cstdint>

struct DadAraHandle;

// One error; the handle's stack points at the newest, `older` leads back.
// Records and their texts are malloc'd: callers free what they are handed
// through an out-parameter with DadAraFreeError, never what the stack holds.
struct DadAraError {
    uint32_t code;
    char *message;  // may be null
    char *context;  // the reporting operation; may be null
    DadAraError *older;
    DadAraError *newer;
};

// Error codes. Callers test 13, 22, 24 and 34 by number.
enum DadAraErrorCode : uint32_t {
    DADARA_ERR_NO_MEMORY = 1,
    DADARA_ERR_INIT = 2,
    DADARA_ERR_MISSING_ARGUMENT = 3,
    DADARA_ERR_ZERO_LENGTH = 4,
    DADARA_ERR_INVALID_ARGUMENT = 5,
    DADARA_ERR_HASH = 6,
    DADARA_ERR_PACKET = 7,
    DADARA_ERR_FAILED = 8,
    DADARA_ERR_INVALID_HANDLE = 9,
    DADARA_ERR_BUFFER_TOO_SMALL = 11,
    DADARA_ERR_SERVER = 12,
    DADARA_ERR_REQUEST = 13,
    DADARA_ERR_NOT_IMPLEMENTED = 14,
    DADARA_ERR_NOT_USABLE_YET = 15,
    DADARA_ERR_GRANT_EXPIRED = 16,
    DADARA_ERR_NO_AUTH = 17,
    DADARA_ERR_NO_HSM = 18,
    DADARA_ERR_WRONG_CLASS = 19,
    DADARA_ERR_KEY_TYPE = 20,
    DADARA_ERR_MECHANISM = 21,
    DADARA_ERR_SIGNATURE_MISMATCH = 22,
    DADARA_ERR_LOCK = 23,
    DADARA_ERR_FILE_MISSING = 24,
    DADARA_ERR_FILE_CREATE = 25,
    DADARA_ERR_FILE_READ = 26,
    DADARA_ERR_FILE_WRITE = 27,
    DADARA_ERR_CONFIG_LOAD = 28,
    DADARA_ERR_VALUE_WRITE = 29,
    DADARA_ERR_SERVER_MESSAGE = 32,
    DADARA_ERR_TRY_LATER = 34,
    DADARA_ERR_PARAMETER_TYPE = 35,
};

// The code of the newest error: 0 without errors or for a null handle, 9
// for a handle that is not one of the library's.
uint32_t DadAraGetError(DadAraHandle *handle);
// 1 when the handle is valid and its stack is not empty.
int DadAraInError(DadAraHandle *handle);
// 1 with the newest error of that code (still owned by the stack), or 0.
int DadAraHasError(DadAraHandle *handle, uint32_t code, DadAraError **error);
// The newest error of a valid handle (walk on by `older`), or null. The
// records stay the stack's: valid until the next library call on the handle.
const DadAraError *DadAraGetErrorStack(DadAraHandle *handle);
// The newest message, or with `all` every message newest first, joined by
// the separator ("; " when null); an error without a message counts as
// "n/a". 1 with the text (free it with DadAraFreeErrorText); 0 with a null
// text for an empty stack; 0 for a bad handle, leaving *text as it was.
int DadAraGetErrorText(DadAraHandle *handle, int all, const char *separator, char **text);
void DadAraFreeErrorText(char *text);
// Frees an error handed out through an out-parameter; null is ignored.
void DadAraFreeError(DadAraError *error);
int DadAraClearErrors(DadAraHandle *handle);
// Push an error without context; 1, or 0 for a bad handle or no memory.
int DadAraSetError(DadAraHandle *handle, uint32_t code, const char *message);
int DadAraSetErrorArgs(DadAraHandle *handle, uint32_t code, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
