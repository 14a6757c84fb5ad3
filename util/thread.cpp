// Detached POSIX threads.
#include "thread.h"

#include <pthread.h>

#include <memory>
#include <new>

namespace {

struct ThreadStart {
    CliThreadFunction function;
    void *argument;
};

void *ThreadMain(void *raw)
{
    // Take the start record over first, so it is freed whatever the function does.
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart *>(raw));
    CliThreadFunction function = start->function;
    void *argument = start->argument;
    start.reset();
    function(argument);
    return nullptr;
}

}  // namespace

int Thread(CliThreadFunction function, void *argument)
{
    if (!function)
        return -1;
    std::unique_ptr<ThreadStart> start;
    try {
        start = std::make_unique<ThreadStart>(ThreadStart{function, argument});
    } catch (const std::bad_alloc &) {
        return -1;
    }
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return -1;
    int rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t id;
    if (rc == 0)
        rc = pthread_create(&id, &attr, ThreadMain, start.get());
    pthread_attr_destroy(&attr);
    if (rc != 0)
        return -1;
    start.release();  // owned by the new thread now
    return 0;
}
