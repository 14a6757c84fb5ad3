// Demo of the client library against a signing server (the local simulator
// in the demo script): store the server URLs and the trust store, obtain a
// grant with a user name and a password read from standard input, check the
// connection with it, verify and revoke it.
//
//   dadara-demo INSTANCE AUTH_URL HSM_URL CA_FILE USER  < password
#include "dadara/config.h"
#include "dadara/errors.h"
#include "dadara/handle.h"
#include "dadara/oauth.h"
#include "dadara/settings.h"
#include "dadara/urls.h"
#include "secure.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

int g_step = 0;

// The caller's operation runs while the arguments are evaluated, so by the time this prints, the
// result is known and the handle can be asked for its error text. Returning ok lets calls be
// chained with &&, which stops at the first failed step.
bool Step(DadAraHandle *h, const char *what, int ok)
{
    printf("%d. %-44s %s\n", ++g_step, what, ok ? "ok" : "FAILED");
    if (!ok) {
        char *text = nullptr;
        if (DadAraGetErrorText(h, 1, nullptr, &text))
            printf("   %s\n", text);
        DadAraFreeErrorText(text);
    }
    return ok;
}

// Writes the CA file into the instance's stored configuration through a configuration handle of
// its own, so the library handle has to be reinitialized afterwards to pick it up.
bool StoreTrust(const char *instance, const char *ca_file)
{
    ConfigHandle *config = nullptr;
    DadAraError *error = nullptr;
    bool ok = DadAraConfLoadCreate(instance, 0, &config, 1, &error) &&
              DadAraConfSetValueString(config, "CA Trust", ca_file, &error) && DadAraConfSave(config, &error);
    // After a failure no error slot is passed, so that freeing the handle cannot replace the error
    // that is printed below.
    if (config)
        DadAraConfFree(config, ok ? &error : nullptr);
    if (error)
        fprintf(stderr, "   %s\n", error->message ? error->message : "configuration error");
    DadAraFreeError(error);
    return ok;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 6) {
        fprintf(stderr, "usage: %s INSTANCE AUTH_URL HSM_URL CA_FILE USER < password\n", argv[0]);
        return 2;
    }
    const char *instance = argv[1], *auth_url = argv[2], *hsm_url = argv[3], *ca_file = argv[4], *user = argv[5];

    char line[1024];
    if (!fgets(line, sizeof line, stdin)) {
        fprintf(stderr, "no password on standard input\n");
        return 2;
    }
    // Cuts at the first CR or LF, so "secret\r\n" becomes "secret"; a last line without a line
    // feed is kept whole.
    line[strcspn(line, "\r\n")] = '\0';
    SecretString password(line);
    // The plain text is wiped from the stack buffer as soon as the password object exists.
    SecureWipe(line, sizeof line);

    DadAraHandle *h = nullptr;
    char *failure = nullptr;
    if (!DadAraInitialize(&h, 0, instance, nullptr, &failure)) {
        fprintf(stderr, "start-up failed: %s\n", failure ? failure : "unknown");
        DadAraFreeErrorText(failure);
        return 1;
    }
    printf("DadAra %s, instance \"%s\"\n", DadAraGetVersion(h), instance);

    // The order matters: URLs and trust must be stored before the reload, and the reload must come
    // before the first request to the server.
    bool ok = Step(h, "store the server URLs", DadAraSetUrls(h, auth_url, hsm_url)) &&
              Step(h, "trust the server's CA", StoreTrust(instance, ca_file)) &&
              Step(h, "reload the TLS transport", DadAraReinitialize(h)) &&
              Step(h, "obtain a grant (password grant)",
                   DadAraOAuthRequestGrant(h, user, password.c_str(), nullptr));
    // Cleared whether or not the steps succeeded, as only the grant request needs it.
    password.clear();
    if (ok) {
        int access = 0, refresh = 0;
        int64_t days = 0;
        time_t expiry = 0;
        ok = Step(h, "read the grant status", DadAraGetGrantStatus(h, &access, &refresh, &days, &expiry));
        if (ok) {
            // An expiry of 0 is shown as "never".
            char when[64] = "never";
            if (expiry)
                strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", gmtime(&expiry));
            printf("   access token %s, refresh token %s, expires %s\n", access ? "stored" : "missing",
                   refresh ? "stored" : "missing", when);
        }
        ok = ok && Step(h, "check the signing server with the grant", DadAraCheck(h)) &&
             Step(h, "verify the grant", DadAraOAuthVerifyGrant(h)) &&
             Step(h, "revoke the grant", DadAraOAuthRevokeGrant(h));
        if (ok) {
            // Starts at 1 so that a status call that leaves it untouched fails the step instead of
            // passing it.
            int access_after = 1;
            DadAraGetGrantStatus(h, &access_after, nullptr, nullptr, nullptr);
            ok = Step(h, "the revoked grant is forgotten", !access_after);
        }
    }
    DadAraShutdown(h);
    printf("%s\n", ok ? "demo finished" : "demo FAILED");
    return ok ? 0 : 1;
}
