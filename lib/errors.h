// The error stack of a library handle, and the single errors that handle-less
// operations hand out through an out-parameter.
#pragma once

#include <cstdarg>
#include <cstdint>

struct DadAraHandle;

// One error; the handle's stack points at the newest, `older` leads back.
// Records and their texts are malloc'd: callers free what they are handed
// with DadAraFreeError.
struct DadAraError {
    uint32_t code;
    char *message;  // may be null
    char *context;  // may be null
    DadAraError *older;
    DadAraError *newer;
};

// Error codes (see the table in the developer documentation of each module).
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

// Public.
uint32_t DadAraGetError(DadAraHandle *handle);
int DadAraInError(DadAraHandle *handle);
int DadAraHasError(DadAraHandle *handle, uint32_t code, DadAraError **error);
int DadAraGetErrorText(DadAraHandle *handle, int all, const char *separator, char **text);
void DadAraFreeErrorText(char *text);
void DadAraFreeError(DadAraError *error);
int DadAraClearErrors(DadAraHandle *handle);
int DadAraSetError(DadAraHandle *handle, uint32_t code, const char *message);
int DadAraSetErrorArgs(DadAraHandle *handle, uint32_t code, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// Internal to the library: no magic check.
int SetError(DadAraHandle *handle, const char *context, uint32_t code, const char *message);
int SetErrorArgs(DadAraHandle *handle, const char *context, uint32_t code, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
// SetError on the failure path of an operation: pushes the error and gives
// 0, the operation's failure result.
inline int FailWith(DadAraHandle *handle, const char *context, uint32_t code, const char *message)
{
    SetError(handle, context, code, message);
    return 0;
}
DadAraError *CreateError(const char *context, uint32_t code, const char *message);
DadAraError *CreateErrorArgs(const char *context, uint32_t code, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void AddError(DadAraHandle *handle, DadAraError *error);
int ClearErrors(DadAraHandle *handle);
int TraceErrors(DadAraHandle *handle, const char *heading);
