// Posting requests to the signing server and reading its JSON replies:
// tokenising and the value readers that every reply handler shares, the
// errors of a refused reply, and the release of a reply record.
#include "hsmapi_internal.h"

#include "encoding.h"
#include "errors.h"
#include "secure.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr size_t kFirstTokens = 110;

bool IsNested(const jsmntok_t &t)
{
    return t.type == JSMN_OBJECT || t.type == JSMN_ARRAY;
}

bool IsNull(const char *json, const jsmntok_t &t)
{
    return t.type == JSMN_PRIMITIVE && JsmnTokenStringEqual(json, &t, "null");
}

// The unescaped text of a token into a new buffer; *out null for a refused
// escape. false when out of memory.
bool Unescape(const char *json, const jsmntok_t &t, char **out)
{
    size_t length = JsmnTokenLength(t);
    // Escapes never make a text longer than it was written.
    auto *text = static_cast<char *>(malloc(length + 1));
    if (!text)
        return false;
    if (JsonUnescapeA(json + t.start, length, text) < 0) {
        // What was unescaped before the refusal is a piece of the reply.
        SecureWipe(text, length + 1);
        free(text);
        text = nullptr;
    }
    *out = text;
    return true;
}

void Replace(char **slot, char *text)
{
    free(*slot);
    *slot = text;
}

}  // namespace

int HsmApiPost(DadAraHandle *h, const char *context, const char *path, char *body, uint64_t length,
               RestResponseCallback callback, void *record)
{
    int ok = HsmRestExecute(h, "POST", path, HSM_API_JSON_HEADER, body, length, callback, record);
    HsmApiFreeRequest(body);
    if (!ok && !DadAraHasError(h, DADARA_ERR_REQUEST, nullptr))
        SetErrorArgs(h, context, DADARA_ERR_REQUEST, "REST call %s failed", path);
    return ok;
}

void HsmApiPushRefusal(DadAraHandle *h, const char *context, const char *path, uint32_t try_later,
                       const char *error, bool try_later_marks_call)
{
    if (error && *error)
        SetError(h, context, try_later ? DADARA_ERR_TRY_LATER : DADARA_ERR_SERVER_MESSAGE, error);
    uint32_t code = try_later && try_later_marks_call ? DADARA_ERR_TRY_LATER : DADARA_ERR_SERVER;
    SetErrorArgs(h, context, code, "REST call %s error", path);
}

int HsmApiTokenize(const char *body, size_t length, std::vector<jsmntok_t> &tokens)
{
    if (!body || length == 0)
        return -1;
    try {
        tokens.resize(kFirstTokens);
        jsmn_parser parser;
        jsmn_init(&parser);
        for (;;) {
            int count = jsmn_parse(&parser, body, length, tokens.data(), static_cast<unsigned>(tokens.size()));
            if (count != JSMN_ERROR_NOMEM)
                return count > 0 ? count : -1;
            // Every token takes at least one byte of the text.
            if (tokens.size() > length + 1)
                return -1;
            tokens.resize(tokens.size() * 2);
        }
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

bool HsmApiTokenIsTrue(const char *json, const jsmntok_t &token)
{
    return token.type == JSMN_PRIMITIVE && JsmnTokenStringEqual(json, &token, "true");
}

bool HsmApiCopyText(const char *json, const jsmntok_t &token, char **out)
{
    char *text = nullptr;
    if (!IsNested(token) && !IsNull(json, token) && !Unescape(json, token, &text))
        return false;
    Replace(out, text);
    return true;
}

bool HsmApiCopyAnyText(const char *json, const jsmntok_t &token, char **out)
{
    char *text = nullptr;
    if (!Unescape(json, token, &text))
        return false;
    Replace(out, text);
    return true;
}

bool HsmApiCopyBase64(const char *json, const jsmntok_t &token, unsigned char **out, uint64_t *length)
{
    unsigned char *bytes = nullptr;
    size_t count = 0;
    if (token.type == JSMN_STRING) {
        // The JSON escapes are undone first, so that a Base64 text broken
        // into lines ("\r\n") or with escaped slashes decodes to its bytes.
        char *text = nullptr;
        if (!Unescape(json, token, &text))
            return false;
        if (text) {
            // Decoded in place: the bytes never outgrow the text.
            count = DecodeBase64(text, strlen(text), nullptr);
            bytes = reinterpret_cast<unsigned char *>(text);
        }
    }
    free(*out);
    *out = bytes;
    *length = count;
    return true;
}

void FreeHsmApiResponse(HsmApiResponse *response)
{
    if (!response)
        return;
    free(response->Error);
    response->Error = nullptr;
    SecureWipe(response->ResultData, response->ResultLength);
    free(response->ResultData);
    response->ResultData = nullptr;
    response->ResultLength = 0;
    FreeHsmObjectList(response->Objects);
    response->Objects = nullptr;
}
