// Error stack of a library handle.
#include "errors.h"

#include "handle.h"
#include "trace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kFormatBuffer = 2048;  // formatted messages keep at most 2047 bytes
constexpr const char *kNoMessage = "n/a";
constexpr const char *kNoContext = "No context";

char *DupOrNull(const char *s)
{
    return s ? strdup(s) : nullptr;
}

// Copies both texts, so the caller keeps its own. A null text stays null and is no failure; only a
// text that was given and could not be copied discards the half-made error.
DadAraError *NewError(const char *context, uint32_t code, const char *message)
{
    auto *e = static_cast<DadAraError *>(calloc(1, sizeof(DadAraError)));
    if (!e)
        return nullptr;
    e->code = code;
    e->message = DupOrNull(message);
    e->context = DupOrNull(context);
    if ((message && !e->message) || (context && !e->context)) {
        DadAraFreeError(e);
        return nullptr;
    }
    return e;
}

// Formats into the fixed buffer; false when formatting itself failed, in
// which case the error keeps no message.
__attribute__((format(printf, 2, 0))) bool FormatMessage(char (&buf)[kFormatBuffer], const char *format,
                                                         va_list ap)
{
    if (!format)
        return false;
    // vsnprintf returns the length the whole text would have had, so a message of 3000 bytes is
    // cut to 2047 and still counts as formatted.
    return vsnprintf(buf, sizeof buf, format, ap) >= 0;
}

// Makes e the newest error. The handle owns it from here until ClearErrors frees it, and e must
// not be on a stack already, since both of its links are overwritten.
void Push(DadAraHandle *handle, DadAraError *e)
{
    e->newer = nullptr;
    e->older = handle->errors;
    if (handle->errors)
        handle->errors->newer = e;
    handle->errors = e;
}

}  // namespace

DadAraError *CreateError(const char *context, uint32_t code, const char *message)
{
    return NewError(context, code, message);
}

DadAraError *CreateErrorArgs(const char *context, uint32_t code, const char *format, ...)
{
    char buf[kFormatBuffer];
    va_list ap;
    va_start(ap, format);
    bool ok = FormatMessage(buf, format, ap);
    va_end(ap);
    return NewError(context, code, ok ? buf : nullptr);
}

// Gives 1 only when the error was really pushed; a null handle or a lack of memory gives 0 and
// leaves the stack as it was.
int SetError(DadAraHandle *handle, const char *context, uint32_t code, const char *message)
{
    if (!handle)
        return 0;
    DadAraError *e = NewError(context, code, message);
    if (!e)
        return 0;
    Push(handle, e);
    return 1;
}

// Shared by the internal and the public variadic call. It uses up ap but leaves va_end to the
// caller that started it.
__attribute__((format(printf, 4, 0))) static int SetErrorV(DadAraHandle *handle, const char *context, uint32_t code, const char *format,
                     va_list ap)
{
    if (!handle)
        return 0;
    char buf[kFormatBuffer];
    bool ok = FormatMessage(buf, format, ap);
    return SetError(handle, context, code, ok ? buf : nullptr);
}

int SetErrorArgs(DadAraHandle *handle, const char *context, uint32_t code, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int r = SetErrorV(handle, context, code, format, ap);
    va_end(ap);
    return r;
}

// Takes over the error, which ClearErrors later frees with the rest. With a null handle nothing is
// taken and the error remains the caller's.
void AddError(DadAraHandle *handle, DadAraError *error)
{
    if (!handle || !error)
        return;
    Push(handle, error);
}

int ClearErrors(DadAraHandle *handle)
{
    // An empty stack is only read, so that threads sharing a handle whose
    // calls all succeed do not write it.
    if (!handle || !handle->errors)
        return 1;
    DadAraError *e = handle->errors;
    while (e) {
        // Read before the free, because the link lives in the error being freed.
        DadAraError *older = e->older;
        DadAraFreeError(e);
        e = older;
    }
    handle->errors = nullptr;
    return 1;
}

// Only reads the stack, so the errors are still there for the caller afterwards. Gives 0 when
// there was nothing to trace.
int TraceErrors(DadAraHandle *handle, const char *heading)
{
    if (!handle || !handle->errors)
        return 0;
    QTraceMessage(heading ? heading : "");
    int indent = 0;
    for (DadAraError *e = handle->errors; e; e = e->older) {
        // The precision decides how much of the three blanks is printed: 0 for the newest error, 3
        // for the older ones below it.
        QTraceMessageArgs("%.*s%s Error %d: %s", indent, "   ", e->context ? e->context : kNoContext,
                          static_cast<int>(e->code), e->message ? e->message : kNoMessage);
        indent = 3;
    }
    return 1;
}

// Here 0 stands for a null handle as well as for an empty stack; a wrong magic has a code of its
// own.
uint32_t DadAraGetError(DadAraHandle *handle)
{
    if (!handle)
        return 0;
    if (handle->magic != DADARA_HANDLE_MAGIC)
        return DADARA_ERR_INVALID_HANDLE;
    return handle->errors ? handle->errors->code : 0;
}

int DadAraInError(DadAraHandle *handle)
{
    return DadAraHandleValid(handle) && handle->errors != nullptr;
}

// The result points into the handle's own stack, so it is valid only until the stack is next
// cleared.
const DadAraError *DadAraGetErrorStack(DadAraHandle *handle)
{
    return DadAraHandleValid(handle) ? handle->errors : nullptr;
}

// Searches from the newest error, so the latest one with this code is found. It stays owned by the
// stack, and *error is left untouched when nothing matches.
int DadAraHasError(DadAraHandle *handle, uint32_t code, DadAraError **error)
{
    if (!DadAraHandleValid(handle))
        return 0;
    for (DadAraError *e = handle->errors; e; e = e->older) {
        if (e->code == code) {
            if (error)
                *error = e;
            return 1;
        }
    }
    return 0;
}

// With all at 0 the text is the newest message alone, otherwise every message from newest to
// oldest. An empty stack gives 0 and a null text. The caller frees the text with
// DadAraFreeErrorText.
int DadAraGetErrorText(DadAraHandle *handle, int all, const char *separator, char **text)
{
    if (!separator)
        separator = "; ";
    if (!DadAraHandleValid(handle) || !text)
        return 0;
    if (!handle->errors) {
        *text = nullptr;
        return 0;
    }
    if (!all) {
        const char *m = handle->errors->message ? handle->errors->message : kNoMessage;
        *text = strdup(m);
        return *text ? 1 : 0;
    }
    // Measured first and built in one allocation: running out of memory is
    // a result of 0, never an exception through this C interface.
    const size_t separator_length = strlen(separator);
    // Starts at 1 for the terminator. Messages "ab" and "c" joined by "; " need 1 + 2 + 2 + 1 = 6
    // bytes. The copying loop below must choose fallback texts and separators by the same rules,
    // or it would outrun this size.
    size_t size = 1;
    for (DadAraError *e = handle->errors; e; e = e->older)
        size += strlen(e->message ? e->message : kNoMessage) + (e->older ? separator_length : 0);
    char *joined = static_cast<char *>(malloc(size));
    if (!joined)
        return 0;
    char *o = joined;
    for (DadAraError *e = handle->errors; e; e = e->older) {
        const char *m = e->message ? e->message : kNoMessage;
        size_t n = strlen(m);
        memcpy(o, m, n);
        o += n;
        if (e->older) {
            memcpy(o, separator, separator_length);
            o += separator_length;
        }
    }
    *o = '\0';
    *text = joined;
    return 1;
}

void DadAraFreeErrorText(char *text)
{
    free(text);
}

// Frees this one error without unlinking it or following its links, so an error still on a stack
// must not be passed here by itself.
void DadAraFreeError(DadAraError *error)
{
    if (!error)
        return;
    free(error->message);
    free(error->context);
    free(error);
}

int DadAraClearErrors(DadAraHandle *handle)
{
    // ClearErrors tests only for null; the magic is checked here for callers outside the library.
    if (!DadAraHandleValid(handle))
        return 0;
    return ClearErrors(handle);
}

int DadAraSetError(DadAraHandle *handle, uint32_t code, const char *message)
{
    if (!DadAraHandleValid(handle))
        return 0;
    // Without a context, TraceErrors prints its fallback text for these errors.
    return SetError(handle, nullptr, code, message);
}

int DadAraSetErrorArgs(DadAraHandle *handle, uint32_t code, const char *format, ...)
{
    // Checked before va_start, so that this return owes no va_end.
    if (!DadAraHandleValid(handle))
        return 0;
    va_list ap;
    va_start(ap, format);
    int r = SetErrorV(handle, nullptr, code, format, ap);
    va_end(ap);
    return r;
}
