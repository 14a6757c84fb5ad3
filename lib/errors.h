// Internal to the library: pushing errors on a handle's stack without its
// magic check, and the single errors of handle-less operations.
#pragma once

#include "dadara/errors.h"

#include <cstdarg>
#include <cstdint>

struct DadAraHandle;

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
