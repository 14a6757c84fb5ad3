// Turns of the commands with the library handles.
#include "handles.h"

#include "dadara/errors.h"
#include "scd.h"

#include <mutex>

DadAraHandle *localCrypto = nullptr;

namespace {

// Made once and never destroyed: a connection thread may still wait for one
// while the process ends.
std::mutex &HandleMutex(int slot)
{
    static std::mutex *const mutexes = new std::mutex[2];
    return mutexes[slot];
}

// Per kind of handle: how deeply this thread holds it.
thread_local int depth[2] = {0, 0};
thread_local HandleUse *innermost = nullptr;
thread_local std::vector<LibraryError> kept;

std::vector<LibraryError> ErrorsOf(DadAraHandle *handle)
{
    std::vector<LibraryError> errors;
    for (const DadAraError *e = DadAraGetErrorStack(handle); e; e = e->older)
        errors.push_back({e->code, e->message ? e->message : "", e->context ? e->context : ""});
    return errors;
}

// The handle of a kind, read while its mutex is held.
DadAraHandle *HandleOf(int slot)
{
    return slot == 0 ? dadara : localCrypto;
}

}  // namespace

HandleUse::HandleUse(HandleKind kind, bool tryOnly)
{
    // Without a local handle the local work takes turns with the server's.
    for (int slot = kind == HandleKind::Local ? 1 : 0; slot >= 0 && !handle_; --slot) {
        slot_ = slot;
        if (depth[slot] > 0) {
            // Part of the use that holds it already.
            for (HandleUse *u = innermost; u && !handle_; u = u->outer_)
                if (u->slot_ == slot)
                    handle_ = u->handle_;
            continue;
        }
        std::mutex &mutex = HandleMutex(slot);
        if (!tryOnly)
            mutex.lock();
        else if (!mutex.try_lock())
            return;
        handle_ = HandleOf(slot);
        if (!handle_) {
            mutex.unlock();
            continue;
        }
        DadAraClearErrors(handle_);
        kept.clear();
    }
    if (!handle_)
        return;
    ++depth[slot_];
    outer_ = innermost;
    innermost = this;
}

HandleUse::~HandleUse()
{
    if (!handle_)
        return;
    innermost = outer_;
    if (--depth[slot_] > 0)
        return;
    kept = ErrorsOf(handle_);
    HandleMutex(slot_).unlock();
}

std::vector<LibraryError> LibraryErrors()
{
    if (innermost && innermost->held())
        return ErrorsOf(innermost->handle());
    return kept;
}

const LibraryError *FindLibraryError(const std::vector<LibraryError> &errors, uint32_t code)
{
    for (const LibraryError &e : errors)
        if (e.code == code)
            return &e;
    return nullptr;
}

void ForgetLibraryErrors()
{
    if (innermost && innermost->held())
        DadAraClearErrors(innermost->handle());
    kept.clear();
}

void StartLocalHandle()
{
    char *failure = nullptr;
    if (!DadAraInitialize(&localCrypto, 0, "scd", nullptr, &failure))
        localCrypto = nullptr;
    DadAraFreeErrorText(failure);
}

void ShutDownHandles()
{
    for (int slot : {1, 0}) {
        std::lock_guard<std::mutex> lock(HandleMutex(slot));
        DadAraHandle *&handle = slot == 0 ? dadara : localCrypto;
        DadAraShutdown(handle);
        handle = nullptr;
    }
}
