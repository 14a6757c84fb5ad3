// What the signing server says at "api/ishsm": URL detection from a host
// name (its reply read, then the five URLs stored), and the connectivity
// checks.
#include "ishsm.h"

#include "urlconfig_internal.h"

#include "errors.h"
#include "oauth.h"
#include "rest.h"
#include "textutil.h"
#include "trace.h"
#include "urls.h"
#include "web.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

using namespace urlconfig;

namespace {

// Asks a signing server for "api/ishsm" and acts on the answer in two ways. Detection reduces the
// given text to a host, fetches the reply without credentials, parses it into an IsHsmResponse and
// stores URLs in the handle. The checks send the same request through the handle's configuration
// and look at the HTTP status alone. The record owns malloc'd texts, so whoever fills it must pass
// it to FreeIsHsmResponse once the URLs are stored. Parsing is lenient: an unreadable reply gives
// an empty record, and only lack of memory counts as failure.
constexpr const char *kCtxCheck = "DadAraCheck";

int HttpStatusFailure(DadAraHandle *h)
{
    return Fail(h, kCtxCheck, DADARA_ERR_SERVER, "Provided hostname does not appear to be a valid lumhsm server");
}

}  // namespace

namespace urlconfig {

// Detection: asks the host's signing server what it is and stores what it
// says.
int DetectUrls(DadAraHandle *h, const char *text)
{
    constexpr const char *kHostRequired = "Hostname is required for URL auto detection";
    if (!text)
        return Fail(h, kCtxSetUrl, DADARA_ERR_INVALID_ARGUMENT, kHostRequired);
    std::string host;
    try {
        host = DetectionHost(text);
    } catch (const std::bad_alloc &) {
        return Fail(h, kCtxSetUrls, DADARA_ERR_NO_MEMORY, "Could not allocate URL");
    }
    if (host.empty())
        return Fail(h, kCtxSetUrl, DADARA_ERR_INVALID_ARGUMENT, kHostRequired);
    if (HasControlCharacter(host))
        return Fail(h, kCtxSetUrl, DADARA_ERR_INVALID_ARGUMENT, "URL must not contain control characters");
    LoadWhenNotConfigured(h);
    MallocText url(DadAraBuildUrl(DadAraUrlTypeHsm, host.c_str(), "api/ishsm"));
    if (!url)
        return Fail(h, kCtxCheck, DADARA_ERR_NO_MEMORY, "Could not allocate URL");
    // No credentials go with it: the server is not known yet.
    char *body = nullptr;
    size_t length = 0;
    int status = DadAraWebRequest(h, "GET", url.get(), nullptr, nullptr, 0, nullptr, &body, &length);
    // Takes over the body before the status is looked at, so the early return for a status other
    // than 200 frees it too.
    MallocText body_owner(body);
    if (status != 200)
        return HttpStatusFailure(h);
    IsHsmResponse reply{};
    // On failure the parser has already emptied the record, so this return has nothing to free. A
    // reply that is not JSON passes as success with no values.
    if (!ParseIsHsmResponse(body, length, &reply))
        return Fail(h, kCtxCheck, DADARA_ERR_NO_MEMORY, "Could not allocate URL");
    int ok = ApplyIsHsmResponse(h, host.c_str(), &reply);
    FreeIsHsmResponse(&reply);
    return ok;
}

}  // namespace urlconfig

void FreeIsHsmResponse(IsHsmResponse *r)
{
    if (!r)
        return;
    free(r->lrx);
    free(r->pks);
    free(r->timestamp);
    free(r->vavared);
    free(r->supports_qrel_api_key);
    if (r->experimental_features) {
        // Relies on the null that ends the list. A list filled only in part is ended by the zeroed
        // slots of its calloc.
        for (char **p = r->experimental_features; *p; ++p)
            free(*p);
        free(r->experimental_features);
    }
    *r = IsHsmResponse{};
}

int DadAraCheck(DadAraHandle *handle)
{
    if (!DadAraHandleValid(handle))
        return 0;
    ClearErrors(handle);
    if (!handle->configured && !LoadConfigurationChecked(handle)) {
        SetError(handle, kCtxCheck, DADARA_ERR_CONFIG_LOAD, "Failed to load configuration");
        return 0;
    }
    int32_t status = 0;
    if (!HsmRestExecute(handle, "GET", "api/ishsm", nullptr, nullptr, 0, ProcessVerifyResult, &status)) {
        SetErrorArgs(handle, kCtxCheck, DADARA_ERR_REQUEST, "%s failed", "api/ishsm");
        return 0;
    }
    // The exchange may succeed with a status other than 200; that is still no proof of
    // connectivity.
    if (status != 200) {
        SetError(handle, kCtxCheck, DADARA_ERR_SERVER, "Could not verify connectivity");
        return 0;
    }
    return 1;
}

int DadAraVerifyConfiguration(int machine, const char *instance, char **text)
{
    if (text)
        *text = nullptr;
    DadAraHandle *h = nullptr;
    char *failure = nullptr;
    if (!DadAraInitialize(&h, machine, instance, nullptr, &failure)) {
        // Without a handle the start-up's own text tells what went wrong.
        if (text)
            *text = failure;
        else
            DadAraFreeErrorText(failure);
        return 0;
    }
    int result = 0;
    int32_t status = 0;
    ClearErrors(h);
    if (LoadConfigurationChecked(h) &&
        HsmRestExecute(h, "GET", "api/ishsm", nullptr, nullptr, 0, ProcessVerifyResult, &status)) {
        result = status == 200;
        // The caller gets the status as text on success too, for example "200", so a filled text
        // does not by itself mean failure.
        if (text)
            *text = strdup(std::to_string(status).c_str());
    } else if (text) {
        // Must run before DadAraShutdown, as the errors are read from the handle.
        DadAraGetErrorText(h, 1, "; ", text);
    }
    DadAraShutdown(h);
    return result;
}

int copyJsonString(char **out, const char *reply, const jsmntok_t *token, size_t length)
{
    if (!out || *out)
        return -1;
    // Keeps 2 * length + 2 from wrapping around, which would allocate a buffer smaller than the
    // decoder writes. A length of 10 asks for 22 bytes.
    if (length > (std::numeric_limits<size_t>::max() - 2) / 2)
        return -2;
    auto *text = static_cast<char *>(malloc(2 * length + 2));
    if (!text)
        return -2;
    // The text reaches *out only after decoding succeeds, so after a refused escape the member
    // still counts as unset.
    if (JsonUnescapeA(reply + token->start, length, text) < 0) {
        free(text);
        return -3;
    }
    *out = text;
    return 0;
}

namespace {

bool IsNull(const char *json, const jsmntok_t &t)
{
    return t.type == JSMN_PRIMITIVE && JsmnTokenStringEqual(json, &t, "null");
}

// Walks the members of the root object. false only when out of memory.
bool ParseIsHsmResponseTokens(const char *json, const jsmntok_t *tokens, int count, IsHsmResponse *r)
{
    struct Member {
        const char *key;
        char **out;
        bool primitive_ok;  // a JSON true is as good as the text
    } members[] = {
        {"lrx", &r->lrx, false},
        {"pks", &r->pks, false},
        {"timestamp", &r->timestamp, false},
        {"vavared", &r->vavared, false},
        {"supportsQrelApiKey", &r->supports_qrel_api_key, true},
    };
    auto unexpected = []() {
        QTraceMessage("Unexpected element parsing JSON (ParseIsHsmResponseTokens)");
        return true;
    };
    // Token 0 is the root object, so the first key is token 1. For {"lrx":"a","x":[1,2]} the keys
    // are tokens 1 and 3; the array is token 4 with its items at 5 and 6, so the walk ends at 7.
    int i = 1;
    for (int m = 0; m < tokens[0].size; ++m) {
        // Covers the key and its value at once: a key that is the last token has no value to read.
        if (i + 1 >= count || tokens[i].type != JSMN_STRING)
            return unexpected();
        const jsmntok_t &key = tokens[i];
        const jsmntok_t &value = tokens[i + 1];
        int next = JsmnSkipValue(tokens, count, i + 1);
        bool known = false;
        for (Member &member : members) {
            if (!JsmnTokenStringEqual(json, &key, member.key))
                continue;
            known = true;
            // A null value is no value.
            if (IsNull(json, value))
                break;
            // A bare true is copied as the text "true", the form ApplyIsHsmResponse compares with.
            if (value.type != JSMN_STRING && !(member.primitive_ok && value.type == JSMN_PRIMITIVE))
                return unexpected();
            // A result of -1 means the member came earlier; it falls through to the break and the
            // first text stays.
            int rc = copyJsonString(member.out, json, &value, JsmnTokenLength(value));
            if (rc == -2)
                return false;
            if (rc == -3)
                return unexpected();
            break;
        }
        if (!known && JsmnTokenStringEqual(json, &key, "Experimental-Features")) {
            if (value.type != JSMN_ARRAY)
                return unexpected();
            // Nested values are ruled out before anything is allocated, so the copy loop can take
            // item e directly from token i + 2 + e.
            for (int e = i + 2; e < next; ++e)
                if (tokens[e].type != JSMN_STRING)
                    return unexpected();
            if (!r->experimental_features) {
                size_t n = static_cast<size_t>(value.size);
                // One slot more than the items holds the closing null; an empty array gives a list
                // of just that null.
                auto **list = static_cast<char **>(calloc(n + 1, sizeof(char *)));
                if (!list)
                    return false;
                // The record owns the list before it is filled, so running out of memory midway
                // leaves nothing stray: ParseIsHsmResponse frees the whole record.
                r->experimental_features = list;
                for (size_t e = 0; e < n; ++e) {
                    const jsmntok_t &item = tokens[i + 2 + e];
                    int rc = copyJsonString(&list[e], json, &item, JsmnTokenLength(item));
                    if (rc == -2)
                        return false;
                    // The refused item's slot stays null, so the list ends just before it.
                    if (rc == -3)
                        return unexpected();
                }
            }
        }
        // Other members are skipped whole, nested values included.
        i = next;
    }
    return true;
}

}  // namespace

int ParseIsHsmResponse(const char *body, size_t length, IsHsmResponse *response)
{
    if (!response)
        return 0;
    if (!body || length == 0 || length > ISHSM_MAX_REPLY)
        return 1;
    std::vector<jsmntok_t> tokens;
    int count = 0;
    try {
        for (size_t room = 100;; room *= 2) {
            tokens.resize(room);
            jsmn_parser parser;
            // Each round parses from the start with a fresh parser, with room for 100 tokens, then
            // 200, then 400.
            jsmn_init(&parser);
            count = jsmn_parse(&parser, body, length, tokens.data(), static_cast<unsigned int>(room));
            if (count != JSMN_ERROR_NOMEM)
                break;
            if (room > length + 1)  // cannot happen: every token takes a byte
                return 1;
        }
    } catch (const std::bad_alloc &) {
        return 0;
    }
    // Also catches the negative codes jsmn returns for broken or truncated text, and 0 for text
    // without tokens.
    if (count < 1 || tokens[0].type != JSMN_OBJECT)
        return 1;
    if (!ParseIsHsmResponseTokens(body, tokens.data(), count, response)) {
        FreeIsHsmResponse(response);
        return 0;
    }
    return 1;
}

std::string DetectionHost(const char *text)
{
    if (!text)
        return {};
    std::string host = text;
    size_t colon = host.find(':');
    if (colon != std::string::npos) {
        if (host.compare(colon, 3, "://") == 0) {
            host.erase(0, colon + 3);
            size_t next = host.find(':');
            if (next != std::string::npos)
                host.erase(next);
        } else {
            host.erase(colon);
        }
    }
    size_t cut = host.find('/');
    if (cut != std::string::npos)
        host.erase(cut);
    cut = host.find('#');
    if (cut != std::string::npos)
        host.erase(cut);
    return host;
}

int ApplyIsHsmResponse(DadAraHandle *handle, const char *host, const IsHsmResponse *response)
{
    if (!DadAraHandleValid(handle) || !host || !response)
        return 0;
    DadAraHandle *h = handle;
    // The reply can only switch the mode on; "false" or a missing member leaves the handle's mode
    // as it was.
    if (response->supports_qrel_api_key && EqualsIgnoreCase(response->supports_qrel_api_key, "true"))
        h->api_key_mode = 1;
    MallocText hsm(DadAraBuildUrl(DadAraUrlTypeHsm, host, nullptr));
    if (!hsm)
        return Fail(h, kCtxCheck, DADARA_ERR_NO_MEMORY, "Could not allocate URL");
    // Tests the handle, not the reply, so a mode that was already on counts too. In this mode only
    // the HSM URL is stored and the reply's other URLs are ignored.
    if (h->api_key_mode)
        return DadAraSetUrl(h, DadAraUrlTypeHsm, hsm.get());

    // Declared outside the if because auth may point into it until the stores below are done.
    MallocText built_auth;
    const char *auth = response->vavared;
    // A reply without an authentication URL falls back to one built from the same host.
    if (!auth) {
        built_auth.reset(DadAraBuildUrl(DadAraUrlTypeAuth, host, nullptr));
        if (!built_auth)
            return Fail(h, kCtxCheck, DADARA_ERR_NO_MEMORY, "Could not allocate URL");
        auth = built_auth.get();
    }
    // Every store runs, also after a failure.
    int ok = DadAraSetUrl(h, DadAraUrlTypeDistribution, response->lrx);
    // &= still makes the call when ok is 0, where && would skip it; one failed store makes the
    // result 0.
    ok &= DadAraSetUrl(h, DadAraUrlTypePks, response->pks);
    ok &= DadAraSetUrl(h, DadAraUrlTypeTimestamp, response->timestamp);
    ok &= DadAraSetUrl(h, DadAraUrlTypeAuth, auth);
    ok &= DadAraSetUrl(h, DadAraUrlTypeHsm, hsm.get());
    return ok;
}
