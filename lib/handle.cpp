// Library handle: start-up, shut-down, version texts, random generator and
// the library's own mutex functions.
#include "handle.h"

#include "config.h"
#include "errors.h"
#include "hsmapi.h"
#include "mbedtls_compat.h"
#include "cache.h"
#include "trace.h"
#include "tls.h"
#include "settings.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

char DadAraVersionBuffer[128];
// Read by DadAraInitialize, so it has to be set before that call to have an effect.
int DadAraLoadObjectsOnInit = 0;

namespace {

constexpr int kVersionMajor = 24, kVersionMinor = 3, kVersionPatch = 0;
// Our post-quantum verifiers implement the algorithms exactly as this liboqs
// release names them; the version text keeps naming it.
constexpr const char *kPqVersion = "0.10.1";

constexpr int kMutexFailed = 5;
constexpr int kMutexNull = 416;

// A heap copy, because the program owns the failure text and may equally receive the allocated
// text of DadAraGetErrorText.
char *FailureText(const char *text)
{
    return strdup(text);
}

void WriteVersionText()
{
    snprintf(DadAraVersionBuffer, sizeof DadAraVersionBuffer, "%d.%d.%d (Crypto Libraries: %s, liboqs %s)",
             kVersionMajor, kVersionMinor, kVersionPatch, compat::MbedTlsVersionText(), kPqVersion);
}

// Goes through the handle's own functions, since the mutex may come from the program's. Nulling it
// makes a second call harmless and lets a partial handle pass.
void DestroyMutex(DadAraHandle *h, void *&mutex)
{
    if (mutex) {
        h->mutex_functions.destroy(mutex);
        mutex = nullptr;
    }
}

// Frees whatever a (possibly partial) handle holds, then the handle.
void ReleaseHandle(DadAraHandle *h)
{
    // Deletes the handle when the function returns, so each step below still works on a live
    // object. The cache is freed before the mutex that belongs to it.
    std::unique_ptr<DadAraHandle> owner(h);
    DadAraConfigurationCleanup(h);
    DadAraFreeCache(h);
    HsmApiShutdown(h);
    RngShutdown(h);
    DestroyMutex(h, h->cache_mutex);
    DestroyMutex(h, h->network_mutex);
    ClearErrors(h);
    ShutdownTlsTransport(h);
    ConfigurationShutdown();
    QTraceShutdown();
    h->magic = 0;
}

}  // namespace

// The test the public calls make before they use a handle: not null, and marked with the magic
// that DadAraInitialize sets.
bool DadAraHandleValid(const DadAraHandle *h)
{
    return h != nullptr && h->magic == DADARA_HANDLE_MAGIC;
}

// Writes *mutex only on success, so a caller that fails must null its own pointer before clean-up.
int CreateXplMutex(void **mutex)
{
    if (!mutex)
        return kMutexFailed;
    auto *m = static_cast<pthread_mutex_t *>(malloc(sizeof(pthread_mutex_t)));
    if (!m)
        return kMutexFailed;
    if (pthread_mutex_init(m, nullptr) != 0) {
        free(m);
        return kMutexFailed;
    }
    *mutex = m;
    return 0;
}

// The memory is freed whatever pthread_mutex_destroy answers, so the pointer must not be used
// again after this call.
int DestroyXplMutex(void *mutex)
{
    if (!mutex)
        return kMutexNull;
    auto *m = static_cast<pthread_mutex_t *>(mutex);
    int rc = pthread_mutex_destroy(m);
    free(m);
    return rc == 0 ? 0 : kMutexFailed;
}

// Null has its own code, apart from a lock that failed; 0 alone means that the mutex is held.
int LockXplMutex(void *mutex)
{
    if (!mutex)
        return kMutexNull;
    return pthread_mutex_lock(static_cast<pthread_mutex_t *>(mutex)) == 0 ? 0 : kMutexFailed;
}

int UnlockXplMutex(void *mutex)
{
    if (!mutex)
        return kMutexNull;
    return pthread_mutex_unlock(static_cast<pthread_mutex_t *>(mutex)) == 0 ? 0 : kMutexFailed;
}

// A failure part-way needs no clean-up here: RngShutdown releases whatever was made.
int RngInitialize(DadAraHandle *h)
{
    if (h->mutex_functions.create(&h->rng_mutex) != 0) {
        h->rng_mutex = nullptr;
        return 0;
    }
    mbedtls_ctr_drbg_init(&h->ctr_drbg);
    mbedtls_entropy_init(&h->entropy);
    // Raised once both contexts are initialised and before seeding, so that they are freed even
    // when the seeding fails.
    h->rng_initialised = true;
    // Both lengths are set before the seed call because it draws its entropy and nonce by them.
    mbedtls_ctr_drbg_set_entropy_len(&h->ctr_drbg, 32);
    if (mbedtls_ctr_drbg_set_nonce_len(&h->ctr_drbg, 0) != 0)
        return 0;
    return mbedtls_ctr_drbg_seed(&h->ctr_drbg, mbedtls_entropy_func, &h->entropy, nullptr, 0) == 0;
}

// Fits a handle at any stage: the flag guards the two contexts, and DestroyMutex skips a null
// mutex.
void RngShutdown(DadAraHandle *h)
{
    if (h->rng_initialised) {
        mbedtls_ctr_drbg_free(&h->ctr_drbg);
        mbedtls_entropy_free(&h->entropy);
        h->rng_initialised = false;
    }
    DestroyMutex(h, h->rng_mutex);
}

// Every draw changes the generator's state, so it runs under rng_mutex. mbedtls refuses a length
// above its limit for one request, which gives 0 here, as a failed lock does; no error is pushed.
int DadAraRngGet(DadAraHandle *h, unsigned char *buffer, size_t length)
{
    if (!DadAraHandleValid(h))
        return 0;
    ClearErrors(h);
    if (!h->rng_initialised || h->mutex_functions.lock(h->rng_mutex) != 0)
        return 0;
    int rc = mbedtls_ctr_drbg_random(&h->ctr_drbg, buffer, length);
    h->mutex_functions.unlock(h->rng_mutex);
    return rc == 0;
}

// Builds the handle in steps that ReleaseHandle can undo from any point, and writes *handle only
// at the end. A failure text is allocated for the caller to free.
int DadAraInitialize(DadAraHandle **handle, int machine, const char *instance,
                     const DadAraMutexFunctions *mutex_functions, char **failure_text)
{
    if (!handle) {
        if (failure_text)
            *failure_text = FailureText("handle must not be null");
        return 0;
    }
    WriteVersionText();
    if (!instance)
        instance = DADARA_DEFAULT_INSTANCE;

    // Make sure the scope's configuration file exists. Failures are left to
    // the configuration loading to report; an unprotected user file ends the
    // process here. Only reading: start-ups never wait for each other.
    ConfigHandle *config = nullptr;
    DadAraError *config_error = nullptr;
    if (ConfigLoadSnapshot(instance, machine, &config, 1, &config_error))
        DadAraConfFree(config, &config_error);
    DadAraFreeError(config_error);

    if (failure_text)
        *failure_text = nullptr;
    // Releases the partial handle, reports the text and gives the 0 to return; h must not be used
    // after it.
    auto fail = [&](DadAraHandle *h, const char *text) {
        if (h)
            ReleaseHandle(h);
        if (failure_text)
            *failure_text = FailureText(text);
        return 0;
    };

    std::unique_ptr<DadAraHandle> owner(new (std::nothrow) DadAraHandle());
    if (!owner)
        return fail(nullptr, "Out of memory");
    DadAraHandle *h = owner.release();  // ReleaseHandle owns it from here on
    h->magic = DADARA_HANDLE_MAGIC;
    h->instance_name = instance;
    h->client_id = DADARA_CLIENT_ID;
    h->scope = machine ? 1 : 0;

    // The program's functions count only as a full set. With three of the four given, all four
    // built-in ones are used, so a mutex is never made by one set and locked or destroyed by the
    // other.
    if (mutex_functions && mutex_functions->create && mutex_functions->destroy &&
        mutex_functions->lock && mutex_functions->unlock)
        h->mutex_functions = *mutex_functions;
    else
        h->mutex_functions = {CreateXplMutex, DestroyXplMutex, LockXplMutex, UnlockXplMutex};

    QTraceInit(h);

    if (h->mutex_functions.create(&h->cache_mutex) != 0) {
        // Nulled so that DestroyMutex, reached through ReleaseHandle, does not destroy a mutex
        // that was never made.
        h->cache_mutex = nullptr;
        return fail(h, "Failed to create cache mutex");
    }
    if (!RngInitialize(h))
        return fail(h, "Failed to initialize cryptographic random number generator");
    if (h->mutex_functions.create(&h->network_mutex) != 0) {
        h->network_mutex = nullptr;
        return fail(h, "Failed to create network mutex");
    }
    // A handle without URLs or credentials is still made; the errors of the
    // load stay on the stack until the next call. The transport empties the
    // stack as it works, and its own errors only go to the trace.
    DadAraLoadConfiguration(h);
    // Set aside by detaching the list, because the ClearErrors calls below would free it.
    DadAraError *load_errors = h->errors;
    h->errors = nullptr;
    if (!InitializeTlsTransport(h))
        TraceErrors(h, "Failed to initialize TLS transport");
    // Drops what the transport left, so that a failure text built below does not include it.
    ClearErrors(h);
    // Without the request templates no server request can be made.
    if (!HsmApiInitialize(h)) {
        // Has no message, so the joined text begins with "n/a", followed by whatever
        // HsmApiInitialize pushed.
        SetError(h, "DadAraInitialize", DADARA_ERR_INIT, nullptr);
        char *text = nullptr;
        DadAraGetErrorText(h, 1, "; ", &text);
        TraceErrors(h, "Failed to initialize HSM Api");
        ClearErrors(h);
        // Put back on the emptied stack so that ReleaseHandle frees these errors too.
        h->errors = load_errors;
        ReleaseHandle(h);
        // Passes the joined text on without a copy; it is null when memory ran out, and then the
        // fixed text stands in.
        if (failure_text)
            *failure_text = text ? text : FailureText("Failed to initialize HSM Api");
        else
            DadAraFreeErrorText(text);
        return 0;
    }
    // Programs that want their objects at once ask for them; a failed fill
    // is retried by the first lookup.
    if (DadAraLoadObjectsOnInit && !DadAraPopulateCache(h)) {
        TraceErrors(h, "Failed to populate cache");
        ClearErrors(h);
    }
    h->errors = load_errors;

    *handle = h;
    return 1;
}

// Ends the handle and everything it owns; the pointer is dead afterwards. A null handle is
// ignored.
void DadAraShutdown(DadAraHandle *handle)
{
    if (!DadAraHandleValid(handle))
        return;
    ReleaseHandle(handle);
}

// Renews transport, configuration and request templates while the handle keeps its mutexes and
// random generator. A failed configuration load is only traced; the other failures give 0. The
// handle stays allocated in either case, so the caller still has to shut it down.
int DadAraReinitialize(DadAraHandle *handle)
{
    if (!DadAraHandleValid(handle))
        return 0;
    ClearErrors(handle);
    if (!InitializeTlsTransport(handle)) {
        SetError(handle, "DadAraReinitialize", DADARA_ERR_INIT, "Could not initialize Tls Transport");
        TraceErrors(handle, "Failed to initialize TLS transport");
        return 0;
    }
    if (!DadAraLoadConfiguration(handle))
        TraceErrors(handle, "Failed to load configuration");
    // The old templates are released before HsmApiInitialize builds new ones.
    HsmApiShutdown(handle);
    if (!HsmApiInitialize(handle)) {
        TraceErrors(handle, "Failed to initialize HSM Api");
        return 0;
    }
    return 1;
}

// Ignores the handle: the buffer is shared by the whole process, and empty until the first
// DadAraInitialize fills it.
const char *DadAraGetVersion(DadAraHandle *)
{
    return DadAraVersionBuffer;
}

// A null pointer skips that part of the version, and the handle is not looked at.
int DadAraGetVersionRaw(DadAraHandle *, unsigned char *major, unsigned char *minor, unsigned char *patch)
{
    if (major)
        *major = kVersionMajor;
    if (minor)
        *minor = kVersionMinor;
    if (patch)
        *patch = kVersionPatch;
    return 1;
}

// Reports 0.0.0 and gives 0, where DadAraGetVersionRaw gives 1.
int DadAraGetBackendVersionRaw(DadAraHandle *, unsigned char *major, unsigned char *minor,
                               unsigned char *patch)
{
    if (major)
        *major = 0;
    if (minor)
        *minor = 0;
    if (patch)
        *patch = 0;
    return 0;
}

// Plain free, so it suits only results allocated with malloc or strdup; null is allowed.
void DadAraFreeResult(void *buffer)
{
    free(buffer);
}
