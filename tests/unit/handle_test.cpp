/*
 * Tests the life of a handle: starting with default values, refusing bad arguments, mutex creation
 * that fails part way, and shutdown without leaked descriptors. DadAraInitialize returns 1 and
 * stores the handle, or returns 0 and gives a failure text. Wrappers around the Xpl mutex
 * functions count calls or fail at a chosen one, which shows how many mutexes a start creates and
 * in what order. Their counters are globals, so a test resets them before it starts a handle.
 */
#include "handle.h"
#include "configenv.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <cstring>

#include <mbedtls/version.h>

namespace handle_test {

ORVALT_ISOLATE_CONFIG("dadara", "x", "v", "m", "f", "r", "cycle");

TEST(Handle, NullHandlePointer)
{
    char *failure = nullptr;
    EXPECT_EQ(DadAraInitialize(nullptr, 0, "x", nullptr, &failure), 0);
    ASSERT_NE(failure, nullptr);
    EXPECT_STREQ(failure, "handle must not be null");
    DadAraFreeErrorText(failure);
}

TEST(Handle, StartAndShutDown)
{
    DadAraHandle *h = nullptr;
    // A junk value, so that the null check after the start proves that success clears the pointer.
    char *failure = reinterpret_cast<char *>(0x1);
    ASSERT_EQ(DadAraInitialize(&h, 0, nullptr, nullptr, &failure), 1);
    EXPECT_EQ(failure, nullptr);
    EXPECT_EQ(h->magic, DADARA_HANDLE_MAGIC);
    EXPECT_EQ(h->instance_name, "dadara");
    EXPECT_EQ(h->client_id, "OrvaltSigmountClient");
    EXPECT_EQ(h->scope, 0u);
    EXPECT_EQ(h->network_timeout, 30000u);
    EXPECT_EQ(h->first_error_timeout, 15000u);
    EXPECT_EQ(h->multiple_error_timeout, 2000u);
    EXPECT_EQ(h->mutex_functions.create, &CreateXplMutex);
    DadAraShutdown(h);
}

TEST(Handle, VersionTexts)
{
    DadAraHandle *h = nullptr;
    char *failure = nullptr;
    ASSERT_EQ(DadAraInitialize(&h, 0, "v", nullptr, &failure), 1);
    std::string v = DadAraGetVersion(nullptr);
    char expected[64];
    mbedtls_version_get_string(expected);
    EXPECT_EQ(v, std::string("24.3.0 (Crypto Libraries: Mbed TLS ") + expected + ", liboqs 0.10.1)");
    unsigned char a = 9, b = 9, c = 9;
    EXPECT_EQ(DadAraGetVersionRaw(nullptr, &a, &b, &c), 1);
    EXPECT_EQ(a, 24);
    EXPECT_EQ(b, 3);
    EXPECT_EQ(c, 0);
    EXPECT_EQ(DadAraGetVersionRaw(nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(DadAraGetBackendVersionRaw(nullptr, &a, &b, &c), 0);
    // The variables held 24, 3 and 0 from the call before, so a zero sum shows that this one
    // overwrites them although it returns 0.
    EXPECT_EQ(a + b + c, 0);
    DadAraShutdown(h);
}

// The mutex functions are passed as plain function pointers without a context argument, so the
// counts have to live in globals.
int g_created, g_destroyed, g_locked, g_unlocked;
int TestCreate(void **m)
{
    ++g_created;
    return CreateXplMutex(m);
}
int TestDestroy(void *m)
{
    ++g_destroyed;
    return DestroyXplMutex(m);
}
int TestLock(void *m)
{
    ++g_locked;
    return LockXplMutex(m);
}
int TestUnlock(void *m)
{
    ++g_unlocked;
    return UnlockXplMutex(m);
}

TEST(Handle, CallerMutexFunctionsUsedOnlyWhenComplete)
{
    g_created = g_destroyed = g_locked = g_unlocked = 0;
    DadAraMutexFunctions fns{TestCreate, TestDestroy, TestLock, TestUnlock};
    DadAraHandle *h = nullptr;
    char *failure = nullptr;
    ASSERT_EQ(DadAraInitialize(&h, 0, "m", &fns, &failure), 1);
    EXPECT_EQ(g_created, 3);  // cache, random generator, network
    unsigned char buf[16];
    EXPECT_EQ(DadAraRngGet(h, buf, sizeof buf), 1);
    // The counter was reset before the start, so one lock in total means that the start takes none
    // and a random request takes exactly one.
    EXPECT_EQ(g_locked, 1);
    EXPECT_EQ(g_unlocked, 1);
    DadAraShutdown(h);
    EXPECT_EQ(g_destroyed, 3);

    g_created = 0;
    // One missing function drops the whole set: g_created stays 0 because the built-in create is
    // used as well. Mixing could hand a mutex from one set to the functions of another.
    DadAraMutexFunctions partial{TestCreate, TestDestroy, nullptr, TestUnlock};
    ASSERT_EQ(DadAraInitialize(&h, 0, "m", &partial, &failure), 1);
    EXPECT_EQ(g_created, 0);
    EXPECT_EQ(h->mutex_functions.lock, &LockXplMutex);
    DadAraShutdown(h);
}

int FailCreateAt;
int g_calls;
int FailingCreate(void **m)
{
    // Counts from 1 and fails only the chosen call. A nonzero result means failure, as the
    // built-in CreateXplMutex returns 0 on success.
    if (++g_calls == FailCreateAt)
        return 1;
    return CreateXplMutex(m);
}

TEST(Handle, MutexCreationFailures)
{
    struct Case {
        // The numbers follow the order of creation: cache, random generator, network. Another
        // mutex added to the start would shift them.
        int fail_at;
        const char *text;
    } cases[] = {
        {1, "Failed to create cache mutex"},
        {2, "Failed to initialize cryptographic random number generator"},
        {3, "Failed to create network mutex"},
    };
    DadAraMutexFunctions fns{FailingCreate, DestroyXplMutex, LockXplMutex, UnlockXplMutex};
    for (const auto &c : cases) {
        g_calls = 0;
        FailCreateAt = c.fail_at;
        // This marker address is never dereferenced. Finding it unchanged shows that a failed
        // start does not write to the caller's handle.
        DadAraHandle *h = reinterpret_cast<DadAraHandle *>(0x1);
        char *failure = nullptr;
        EXPECT_EQ(DadAraInitialize(&h, 0, "m", &fns, &failure), 0);
        ASSERT_NE(failure, nullptr);
        EXPECT_STREQ(failure, c.text);
        EXPECT_EQ(h, reinterpret_cast<DadAraHandle *>(0x1));
        DadAraFreeErrorText(failure);
    }
}

TEST(Handle, ForeignHandleRefusedSilently)
{
    DadAraHandle *h = nullptr;
    char *failure = nullptr;
    ASSERT_EQ(DadAraInitialize(&h, 0, "f", nullptr, &failure), 1);
    uint64_t saved = h->magic;
    h->magic = 0xDEADBEEF;
    unsigned char buf[4];
    EXPECT_EQ(DadAraRngGet(h, buf, sizeof buf), 0);
    EXPECT_EQ(DadAraReinitialize(h), 0);
    EXPECT_EQ(DadAraGetError(h), 9u);
    DadAraShutdown(h);  // does nothing for a foreign handle
    // The shutdown above ignored the handle, so its magic is put back for the second one to
    // release it.
    h->magic = saved;
    DadAraShutdown(h);
    DadAraShutdown(nullptr);
}

TEST(Handle, RandomBytesDiffer)
{
    DadAraHandle *h = nullptr;
    char *failure = nullptr;
    ASSERT_EQ(DadAraInitialize(&h, 0, "r", nullptr, &failure), 1);
    unsigned char a[32] = {}, b[32] = {};
    ASSERT_EQ(DadAraRngGet(h, a, sizeof a), 1);
    ASSERT_EQ(DadAraRngGet(h, b, sizeof b), 1);
    // Two independent draws of 32 bytes agree with a chance of 1 in 2^256, so equal buffers point
    // to a broken generator.
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
    DadAraShutdown(h);
}

TEST(Handle, ThousandCyclesLeaveNoDescriptor)
{
    // Compared with the count after 1000 cycles, so even one descriptor kept by a start or
    // shutdown makes the numbers differ.
    int before = testutil::CountOpenFds();
    for (int i = 0; i < 1000; ++i) {
        DadAraHandle *h = nullptr;
        char *failure = nullptr;
        ASSERT_EQ(DadAraInitialize(&h, 0, "cycle", nullptr, &failure), 1);
        DadAraShutdown(h);
    }
    EXPECT_EQ(testutil::CountOpenFds(), before);
}

TEST(XplMutex, NullMutex)
{
    // These functions return 0 for success and an error number otherwise, the reverse of
    // DadAraInitialize and DadAraRngGet, where 1 is success.
    EXPECT_EQ(LockXplMutex(nullptr), 416);
    EXPECT_EQ(UnlockXplMutex(nullptr), 416);
    EXPECT_EQ(DestroyXplMutex(nullptr), 416);
    void *m = nullptr;
    ASSERT_EQ(CreateXplMutex(&m), 0);
    EXPECT_EQ(LockXplMutex(m), 0);
    EXPECT_EQ(UnlockXplMutex(m), 0);
    EXPECT_EQ(DestroyXplMutex(m), 0);
}

}  // namespace handle_test
