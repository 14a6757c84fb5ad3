// Prints what the client library says about the process it runs in, for the
// tests that start it with arguments of their choice:
//   line 1: the command line as GetProcessInfo gives it
//   line 2: a crypto request body built by a handle of the instance "hsmreq"
// The body is built first, so that the executable's hash in it is the one the
// first request of a process computes.
#include "handle.h"
#include "hsmapi.h"

#include <cstdio>

int main()
{
    DadAraHandle *h = nullptr;
    char *failure = nullptr;
    if (!DadAraInitialize(&h, 0, "hsmreq", nullptr, &failure)) {
        fprintf(stderr, "start-up failed: %s\n", failure ? failure : "");
        DadAraFreeErrorText(failure);
        return 1;
    }
    HsmObject key{};
    char key_id[] = "probe-key";
    key.KeyId = key_id;
    key.Token = 1;
    char *body = nullptr;
    uint64_t length = 0;
    int ok = GetHsmCryptoRequest(h, &key, 1, 1, nullptr, 0, nullptr, 0, nullptr, &body, &length);

    ProcessInfo *info = GetProcessInfo();
    printf("%s\n", info && info->CommandLine ? info->CommandLine : "");
    FreeProcessInfo(info);
    if (ok)
        printf("%s\n", body);
    HsmApiFreeRequest(body);
    DadAraShutdown(h);
    return ok ? 0 : 1;
}
