// Smoke run of the client library: start a handle, print the version text,
// shut it down.
#include "errors.h"
#include "handle.h"

#include <cstdio>

int main(int argc, char **argv)
{
    const char *instance = argc > 1 ? argv[1] : "pkcs11";
    DadAraHandle *h = nullptr;
    char *failure = nullptr;
    if (!DadAraInitialize(&h, 0, instance, nullptr, &failure)) {
        fprintf(stderr, "start-up failed: %s\n", failure ? failure : "unknown");
        DadAraFreeErrorText(failure);
        return 1;
    }
    printf("DadAra %s\n", DadAraGetVersion(h));
    printf("instance \"%s\" started and shut down cleanly\n", h->instance_name.c_str());
    DadAraShutdown(h);
    return 0;
}
