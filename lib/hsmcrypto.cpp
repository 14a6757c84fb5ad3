// Sign, verify, encrypt, decrypt, derive, JWT signing and key upload through
// the signing server, and the reading of their replies.
#include "hsmcrypto.h"

#include "encoding.h"
#include "errors.h"
#include "handle.h"
#include "hsmapi_internal.h"
#include "secure.h"
#include "textutil.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Each public call clears the handle's errors, checks its arguments, has a builder make the JSON
// body, posts it with HsmApiPost and then judges the reply. A Process... handler runs during the
// post and fills a zeroed record on the caller's stack through a Parse... function; the judging
// comes after the post returns. Parsing is all or nothing: a reply that breaks off or holds a bad
// value empties the record, which then reads as a refusal. Buffers belong to the record until a
// success moves them to the caller, and whatever stays behind is freed. These constants name the
// call in the errors it pushes.
constexpr const char *kSign = "DadAraApiSign";
constexpr const char *kVerify = "DadAraApiVerify";
constexpr const char *kEncrypt = "DadAraApiEncrypt";
constexpr const char *kDecrypt = "DadAraApiDecrypt";
constexpr const char *kDerive = "DadAraApiDeriveKey";
constexpr const char *kSignJwt = "DadAraApiSignJwt";
constexpr const char *kStore = "DadAraApiStoreObject";
constexpr const char *kGpgKey = "DadAraApiGetGPGPublicKey";

// --- Reading replies ------------------------------------------------------------

bool IsBase64Char(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Padded Base64 with line breaks allowed anywhere: every other character
// must be of the alphabet, the groups complete, and "=" only closing the
// last group (one or two of them).
bool IsStrictBase64(const char *text, size_t length)
{
    // Counts the padding characters as well as the alphabet ones, since a complete group is four
    // characters including its "=".
    size_t count = 0;
    size_t padding = 0;
    for (size_t i = 0; i < length; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '\r' || c == '\n')
            continue;
        // Once padding is non-zero, an alphabet character ends the check, so "QQ==QUJD" is refused
        // at its second "Q".
        if (c == '=') {
            ++padding;
        } else if (!IsBase64Char(c) || padding) {
            return false;
        }
        ++count;
    }
    // "QUJD" (4 characters, no padding) and "QQ==" (4 and 2) pass; "QQ=" fails on the count of 3,
    // and "Q===" has a count of 4 but fails on its padding of 3. An empty text has a count of 0
    // and passes.
    return count % 4 == 0 && padding <= 2;
}

// Malformed and NoMemory end alike in ParseResultReply: either one stops the reading and empties
// the record.
enum class Read { Ok, Malformed, NoMemory };

// A ResultData string: JSON escapes undone (a server may write "\/"), then
// strictly Base64-decoded in place. The buffer may have held a plain text
// or a key, so whatever is dropped is wiped.
Read DecodeResult(const char *json, const jsmntok_t &t, unsigned char **out, uint64_t *out_length)
{
    // The token's length is that of the escaped text. Unescaping never lengthens a text, so n + 1
    // bytes hold the unescaped form, and the decoded bytes after it.
    size_t n = JsmnTokenLength(t);
    auto *text = static_cast<char *>(malloc(n + 1));
    if (!text)
        return Read::NoMemory;
    long unescaped = JsonUnescapeA(json + t.start, n, text);
    // The sign is tested first because the cast to size_t would turn a negative result into a huge
    // length.
    if (unescaped < 0 || !IsStrictBase64(text, static_cast<size_t>(unescaped))) {
        SecureWipe(text, n + 1);
        free(text);
        return Read::Malformed;
    }
    size_t remainder = 0;
    size_t count = DecodeBase64(text, static_cast<size_t>(unescaped), &remainder);
    // Decoding shortens the text, so its tail still holds Base64 characters. For "QUJD", n is 4
    // and count is 3: the 2 bytes from offset 3, the "D" and the terminator's place, are wiped.
    SecureWipe(text + count, n + 1 - count);
    *out = reinterpret_cast<unsigned char *>(text);
    *out_length = count;
    // With a remainder left over, the buffer is already in *out although the result is Malformed.
    // The caller has to release it, which ParseResultReply does by freeing the whole record.
    return remainder == 0 ? Read::Ok : Read::Malformed;
}

// A ResultData string kept byte for byte as sent, zero-terminated.
Read CopyRawText(const char *json, const jsmntok_t &t, unsigned char **out, uint64_t *out_length)
{
    // The JSON escapes are left in place here, unlike in DecodeResult. The extra byte is for the
    // terminator and is not counted in *out_length.
    size_t n = JsmnTokenLength(t);
    auto *text = static_cast<unsigned char *>(malloc(n + 1));
    if (!text)
        return Read::NoMemory;
    memcpy(text, json + t.start, n);
    text[n] = '\0';
    *out = text;
    *out_length = n;
    return Read::Ok;
}

// Wiping has to come before the free and needs the old ResultLength, so the length is reset last.
// The cleared pointer keeps a later FreeHsmApiResponse from freeing the buffer twice.
void DropResult(HsmApiResponse *r)
{
    SecureWipe(r->ResultData, r->ResultLength);
    free(r->ResultData);
    r->ResultData = nullptr;
    r->ResultLength = 0;
}

// Calls member(name, value) for each member of the root object, in the
// order sent, stepping over nested values whole. False when the reply is
// not an object of members (or member says stop).
template <class Member>
bool ReadMembers(const char *body, size_t length, bool need_member, Member member)
{
    // Tokens hold offsets into body rather than copies, so the member callback needs body itself
    // to get at the text.
    std::vector<jsmntok_t> tokens;
    int count = HsmApiTokenize(body, length, tokens);
    // A failed tokenising gives -1 and is caught here before tokens[0] is looked at.
    if (count < 1 || tokens[0].type != JSMN_OBJECT)
        return false;
    // Set by the store reply alone, for which "{}" counts as unreadable; the other replies accept
    // an empty object and simply find no Success in it.
    if (need_member && tokens[0].size < 1)
        return false;
    // Token 0 is the root object, so the first name is token 1. In {"a":{"b":1},"Success":true}
    // the root has size 2 and there are 7 tokens: "a" is 1 and its value 2 to 4, so the skip moves
    // i from 1 to 5, where "Success" stands with its value at 6.
    int i = 1;
    for (int m = 0; m < tokens[0].size; ++m) {
        // Both the name and its value must lie inside the tokens read, as the next lines index i
        // and i + 1.
        if (i + 1 >= count)
            return false;
        const jsmntok_t &name = tokens[static_cast<size_t>(i)];
        // jsmn gives a name that has a value the size 1. A bare item without one has size 0 and
        // makes the whole reply unreadable.
        if (name.type != JSMN_STRING || name.size != 1)
            return false;
        if (!member(name, tokens[static_cast<size_t>(i) + 1]))
            return false;
        i = JsmnSkipValue(tokens.data(), count, i + 1);
    }
    return true;
}

bool Named(const char *json, const jsmntok_t &name, const char *text)
{
    return JsmnTokenStringEqual(json, &name, text) != 0;
}

// Error texts from the server end up in messages and on terminals.
bool ReadError(const char *json, const jsmntok_t &value, char **error)
{
    // A JSON null is not a failure: HsmApiCopyText then returns true and leaves *error null, so
    // MakePrintable can be handed null.
    if (!HsmApiCopyText(json, value, error))
        return false;
    MakePrintable(*error);
    return true;
}

// A signed JWT is base64url segments joined by dots. The ".", "-" and "_" in it would fail
// IsStrictBase64, so the token is taken as raw text.
enum class ResultForm { Base64, RawText };

void ParseResultReply(const char *body, size_t length, HsmApiResponse *r, ResultForm form)
{
    // The handler stores the HTTP status before parsing, and the reset below would lose it. It is
    // put back after each reset.
    int32_t status = r->HttpStatus;
    // Frees what the record already points at, so the record must be zero-filled or hold an
    // earlier reply; uninitialised pointers would be freed.
    FreeHsmApiResponse(r);
    *r = HsmApiResponse{};
    r->HttpStatus = status;
    bool ok = ReadMembers(body, length, false, [&](const jsmntok_t &name, const jsmntok_t &value) {
        if (Named(body, name, "Success")) {
            r->Success = HsmApiTokenIsTrue(body, value);
        } else if (Named(body, name, "TryLater")) {
            r->TryLater = HsmApiTokenIsTrue(body, value);
        } else if (Named(body, name, "Error")) {
            return ReadError(body, value, &r->Error);
        } else if (Named(body, name, "ResultData")) {
            // The last of duplicate members counts; anything but a string
            // is no result at all.
            DropResult(r);
            // Returning true here goes on to the next member with no result stored. A successful
            // reply that ends up like this is turned into an error by TakeResult when the caller
            // wants data.
            if (value.type != JSMN_STRING)
                return true;
            Read read = form == ResultForm::Base64 ? DecodeResult(body, value, &r->ResultData, &r->ResultLength)
                                                   : CopyRawText(body, value, &r->ResultData, &r->ResultLength);
            return read == Read::Ok;
        }
        return true;
    });
    // Members read before the failure are discarded too. In {"Success":true,"ResultData":"abc"}
    // the flag is already set when "abc" fails with 3 characters; without this reset the call
    // would see a success.
    if (!ok) {
        FreeHsmApiResponse(r);
        *r = HsmApiResponse{};
        r->HttpStatus = status;
    }
}

// --- Calls ---------------------------------------------------------------------------

// Judges a reply that reached its handler and frees what the record still
// holds: 1 with the result data handed over (when out is given; a
// successful reply must carry it), else 0 with the errors pushed.
int TakeResult(DadAraHandle *h, const char *context, const char *path, HsmApiResponse &r, bool verify,
               unsigned char **out, uint64_t *out_length)
{
    int ok = 1;
    if (!r.Success) {
        // The verify flag only affects the error code: with TryLater set, the "REST call" error
        // itself then carries the try-later code, not just the server's text.
        HsmApiPushRefusal(h, context, path, r.TryLater, r.Error, verify);
        ok = 0;
    } else if (out && !r.ResultData) {
        // Two errors are pushed, the reason first and then the failed path, in the same order as
        // HsmApiPushRefusal.
        SetError(h, context, DADARA_ERR_SERVER, "The server's reply holds no result data");
        SetErrorArgs(h, context, DADARA_ERR_SERVER, "REST call %s error", path);
        ok = 0;
    } else if (out) {
        *out = r.ResultData;
        *out_length = r.ResultLength;
        // The buffer now belongs to the caller. Without clearing these fields, FreeHsmApiResponse
        // below would wipe and free the bytes just handed over.
        r.ResultData = nullptr;
        r.ResultLength = 0;
    }
    FreeHsmApiResponse(&r);
    return ok;
}

// The calls fill this by position, so the order of the fields matters. data and verify_data have
// the same types, as do their lengths, and swapping them would still compile.
struct CryptoCall {
    const char *context;
    const char *path;
    const HsmObject *key;
    uint64_t mechanism;
    // Differs from mechanism only for sign and verify, whose callers give both; encrypt, decrypt
    // and derive pass the same value twice.
    uint64_t client_mechanism;
    const unsigned char *data;
    uint64_t data_length;
    // The signature to check, for verify; the other operations pass null and 0.
    const unsigned char *verify_data;
    uint64_t verify_data_length;
    const DadAraMechanismParameter *parameter;
    // Handed to TakeResult, where it decides how a try-later refusal is coded.
    bool verify;
};

// Builds, posts and judges one crypto request. With out given, the result
// data is handed over; without, it is dropped (wiped).
int RunCrypto(DadAraHandle *h, const CryptoCall &c, unsigned char **out, uint64_t *out_length)
{
    char *body = nullptr;
    uint64_t length = 0;
    // Lengths beyond INT64_MAX turn negative here and are refused by the
    // builder like every length it cannot send.
    if (!GetHsmCryptoRequest(h, c.key, c.mechanism, c.client_mechanism, c.data, static_cast<int64_t>(c.data_length),
                             c.verify_data, static_cast<int64_t>(c.verify_data_length), c.parameter, &body,
                             &length))
        return 0;
    // Must start zeroed, because the handler's parser frees the record's old contents before it
    // fills it.
    HsmApiResponse r{};
    // HsmApiPost wipes and frees body whether or not it succeeds, so body must not be touched
    // after this. On failure the record is freed too, in case a handler had already filled it.
    if (!HsmApiPost(h, c.context, c.path, body, length, ProcessHsmCryptoResponse, &r)) {
        FreeHsmApiResponse(&r);
        return 0;
    }
    return TakeResult(h, c.context, c.path, r, c.verify, out, out_length);
}

// Sign, encrypt and decrypt: the key and both destinations are required;
// the result is handed over on success.
int ResultCall(DadAraHandle *h, const CryptoCall &c, const char *no_destination, unsigned char **out,
               uint64_t *out_length)
{
    // An invalid handle returns 0 with no error pushed, since the errors are kept on the handle.
    // The old ones are cleared only once it is known to be valid.
    if (!DadAraHandleValid(h))
        return 0;
    ClearErrors(h);
    if (!c.key)
        return FailWith(h, c.context, DADARA_ERR_MISSING_ARGUMENT, "key cannot be NULL");
    // The destinations are written only after these checks, so a missing key or destination leaves
    // the caller's variables as they were. Any later failure leaves them null and 0.
    if (!out || !out_length)
        return FailWith(h, c.context, DADARA_ERR_MISSING_ARGUMENT, no_destination);
    *out = nullptr;
    *out_length = 0;
    return RunCrypto(h, c, out, out_length);
}

// ObjectType decides which of the record's key parts is read. The key is dereferenced without a
// check, so callers must rule out null first.
uint32_t KeyTypeOf(const HsmObject *key)
{
    switch (key->ObjectType) {
    case HSM_CLASS_PUBLIC_KEY:
        return key->PublicKey.KeyType;
    case HSM_CLASS_PRIVATE_KEY:
        return key->PrivateKey.KeyType;
    case HSM_CLASS_SECRET_KEY:
        return key->SecretKey.KeyType;
    default:
        return UINT32_MAX;  // certificates and other records have no key type
    }
}

// Sends nothing to the server: it clears the old errors and pushes the not-implemented one, after
// the same handle check as the working calls.
int NotImplemented(DadAraHandle *h, const char *context, const char *message)
{
    if (!DadAraHandleValid(h))
        return 0;
    ClearErrors(h);
    return FailWith(h, context, DADARA_ERR_NOT_IMPLEMENTED, message);
}

}  // namespace

void ParseHsmCryptoReply(const char *body, size_t length, HsmApiResponse *response)
{
    if (response)
        ParseResultReply(body, length, response, ResultForm::Base64);
}

void ParseHsmJwtReply(const char *body, size_t length, HsmApiResponse *response)
{
    if (response)
        ParseResultReply(body, length, response, ResultForm::RawText);
}

// The record needs a zeroed or previously set Error, since it is freed first. HttpStatus is left
// alone. As need_member is true, an empty object fails like text that is not JSON.
void ParseHsmStoreReply(const char *body, size_t length, HsmStoreResponse *r)
{
    if (!r)
        return;
    free(r->Error);
    r->Error = nullptr;
    r->Success = 0;
    bool ok = ReadMembers(body, length, true, [&](const jsmntok_t &name, const jsmntok_t &value) {
        if (Named(body, name, "Success"))
            r->Success = HsmApiTokenIsTrue(body, value);
        else if (Named(body, name, "Error"))
            return ReadError(body, value, &r->Error);
        return true;
    });
    // Undoes a Success or Error read before the reply turned out to be unreadable, so that half a
    // reply never counts as a stored key.
    if (!ok) {
        free(r->Error);
        r->Error = nullptr;
        r->Success = 0;
    }
}

// Leaves HttpStatus as it is and clears every pointer, so the record can be filled or freed again
// afterwards.
void FreeHsmGpgResponse(HsmGpgResponse *r)
{
    if (!r)
        return;
    free(r->Fingerprint);
    free(r->Location);
    free(r->PublicKey);
    free(r->Error);
    r->Fingerprint = r->Location = r->Error = nullptr;
    r->PublicKey = nullptr;
    r->PublicKeyLength = 0;
    r->Success = 0;
}

// PublicKey goes through HsmApiCopyBase64, not the strict check used for ResultData. Its value
// therefore stops the reading only when memory runs out, and one that is not a string leaves the
// key null without failing the reply.
void ParseHsmGpgReply(const char *body, size_t length, HsmGpgResponse *r)
{
    if (!r)
        return;
    int32_t status = r->HttpStatus;
    FreeHsmGpgResponse(r);
    r->HttpStatus = status;
    bool ok = ReadMembers(body, length, false, [&](const jsmntok_t &name, const jsmntok_t &value) {
        if (Named(body, name, "Success"))
            r->Success = HsmApiTokenIsTrue(body, value);
        else if (Named(body, name, "Fingerprint"))
            return HsmApiCopyText(body, value, &r->Fingerprint);
        else if (Named(body, name, "Location"))
            return HsmApiCopyText(body, value, &r->Location);
        else if (Named(body, name, "Error"))
            return ReadError(body, value, &r->Error);
        else if (Named(body, name, "PublicKey"))
            return HsmApiCopyBase64(body, value, &r->PublicKey, &r->PublicKeyLength);
        return true;
    });
    if (!ok) {
        FreeHsmGpgResponse(r);
        r->HttpStatus = status;
    }
}

// Returns 1 even when the body is empty or unreadable; the record's Success then stays 0 and the
// caller reports a refusal. Only a missing record gives 0. The same holds for the three handlers
// below.
int ProcessHsmGPGResponse(DadAraHandle *, int32_t status, char *body, int64_t length, void *record)
{
    auto *r = static_cast<HsmGpgResponse *>(record);
    if (!r)
        return 0;
    r->HttpStatus = status;
    if (body && length > 0)
        ParseHsmGpgReply(body, static_cast<size_t>(length), r);
    return 1;
}

int ProcessHsmCryptoResponse(DadAraHandle *, int32_t status, char *body, int64_t length, void *record)
{
    auto *r = static_cast<HsmApiResponse *>(record);
    if (!r)
        return 0;
    r->HttpStatus = status;
    // The signed length is tested before the cast, so a zero or negative one never reaches the
    // parser. The wipe has to follow the parsing, which reads the same bytes.
    if (body && length > 0) {
        ParseHsmCryptoReply(body, static_cast<size_t>(length), r);
        // The body may carry a plain text or a derived key.
        SecureWipe(body, static_cast<size_t>(length));
    }
    return 1;
}

int ProcessHsmJwtResponse(DadAraHandle *, int32_t status, char *body, int64_t length, void *record)
{
    auto *r = static_cast<HsmApiResponse *>(record);
    if (!r)
        return 0;
    r->HttpStatus = status;
    if (body && length > 0)
        ParseHsmJwtReply(body, static_cast<size_t>(length), r);
    return 1;
}

int ProcessHsmStoreObjectsResponse(DadAraHandle *, int32_t status, char *body, int64_t length, void *record)
{
    auto *r = static_cast<HsmStoreResponse *>(record);
    if (!r)
        return 0;
    r->HttpStatus = status;
    if (body && length > 0)
        ParseHsmStoreReply(body, static_cast<size_t>(length), r);
    return 1;
}

int DadAraApiSign(DadAraHandle *h, uint64_t mechanism, uint64_t client_mechanism, const HsmObject *key,
                  const unsigned char *data, uint64_t data_length, const DadAraMechanismParameter *parameter,
                  unsigned char **signature, uint64_t *signature_length)
{
    return ResultCall(h,
                      {kSign, "api/sign", key, mechanism, client_mechanism, data, data_length, nullptr, 0, parameter,
                       false},
                      "destination signature cannot be NULL", signature, signature_length);
}

// The answer is the reply's Success flag, and no result data is asked for. *verified equals the
// return value, so a signature the server refused and a call that never got through both give 0;
// the error stack tells them apart.
int DadAraApiVerify(DadAraHandle *h, uint64_t mechanism, uint64_t client_mechanism, const HsmObject *key,
                    const unsigned char *data, uint64_t data_length, const unsigned char *signature,
                    uint64_t signature_length, const DadAraMechanismParameter *parameter, int *verified)
{
    if (!DadAraHandleValid(h))
        return 0;
    ClearErrors(h);
    if (!key)
        return FailWith(h, kVerify, DADARA_ERR_MISSING_ARGUMENT, "key cannot be NULL");
    if (!verified)
        return FailWith(h, kVerify, DADARA_ERR_MISSING_ARGUMENT, "destination verified cannot be NULL");
    *verified = 0;
    int ok = RunCrypto(h,
                       {kVerify, "api/verify", key, mechanism, client_mechanism, data, data_length, signature,
                        signature_length, parameter, true},
                       nullptr, nullptr);
    *verified = ok ? 1 : 0;
    return ok;
}

int DadAraApiEncrypt(DadAraHandle *h, uint64_t mechanism, const HsmObject *key, const unsigned char *data,
                     uint64_t data_length, const DadAraMechanismParameter *parameter, unsigned char **cipher_text,
                     uint64_t *cipher_text_length)
{
    return ResultCall(h,
                      {kEncrypt, "api/encrypt", key, mechanism, mechanism, data, data_length, nullptr, 0, parameter,
                       false},
                      "destination cipher text cannot be NULL", cipher_text, cipher_text_length);
}

int DadAraApiDecrypt(DadAraHandle *h, uint64_t mechanism, const HsmObject *key, const unsigned char *data,
                     uint64_t data_length, const DadAraMechanismParameter *parameter, unsigned char **plain_text,
                     uint64_t *plain_text_length)
{
    return ResultCall(h,
                      {kDecrypt, "api/decrypt", key, mechanism, mechanism, data, data_length, nullptr, 0, parameter,
                       false},
                      "destination plain text cannot be NULL", plain_text, plain_text_length);
}

// Sends no data, only the key and the parameter, which is therefore required here while sign,
// encrypt and decrypt leave it unchecked. The derived key comes back as a malloc'd buffer that the
// caller owns.
int DadAraApiDeriveKey(DadAraHandle *h, uint64_t mechanism, const HsmObject *private_key,
                       const DadAraMechanismParameter *parameter, unsigned char **derived_key,
                       uint64_t *derived_key_length)
{
    if (!DadAraHandleValid(h))
        return 0;
    ClearErrors(h);
    if (!derived_key)
        return FailWith(h, kDerive, DADARA_ERR_MISSING_ARGUMENT, "destination derived_key cannot be NULL");
    if (!derived_key_length)
        return FailWith(h, kDerive, DADARA_ERR_MISSING_ARGUMENT, "destination derived_key_len cannot be NULL");
    if (!parameter)
        return FailWith(h, kDerive, DADARA_ERR_MISSING_ARGUMENT, "parameter cannot be NULL");
    if (!private_key)
        return FailWith(h, kDerive, DADARA_ERR_MISSING_ARGUMENT, "private_key cannot be NULL");
    // Has to stay after the null check, because KeyTypeOf reads the record. Certificates and other
    // objects without a key type are refused here too.
    if (KeyTypeOf(private_key) != HSM_KEY_EC)
        return FailWith(h, kDerive, DADARA_ERR_MISSING_ARGUMENT, "private_key must be an EC key");
    *derived_key = nullptr;
    *derived_key_length = 0;
    return RunCrypto(h,
                     {kDerive, "api/derive", private_key, mechanism, mechanism, nullptr, 0, nullptr, 0, parameter,
                      false},
                     derived_key, derived_key_length);
}

int DadAraApiSignJwt(DadAraHandle *h, const HsmObject *key, const char *header, const char *payload,
                     const DadAraMechanismParameter *parameter, char **token, uint64_t *token_length)
{
    constexpr const char *kPath = "api/signjwt";
    if (!DadAraHandleValid(h))
        return 0;
    ClearErrors(h);
    if (!key)
        return FailWith(h, kSignJwt, DADARA_ERR_MISSING_ARGUMENT, "key cannot be NULL");
    if (!token || !token_length)
        return FailWith(h, kSignJwt, DADARA_ERR_MISSING_ARGUMENT, "destination token cannot be NULL");
    *token = nullptr;
    *token_length = 0;
    char *body = nullptr;
    uint64_t length = 0;
    // header and payload are passed on unchecked; this function itself requires only the key and
    // the two destinations.
    if (!GetHsmJwtRequest(h, key, header, payload, nullptr, 0, parameter, &body, &length))
        return 0;
    HsmApiResponse r{};
    if (!HsmApiPost(h, kSignJwt, kPath, body, length, ProcessHsmJwtResponse, &r)) {
        FreeHsmApiResponse(&r);
        return 0;
    }
    // The reader keeps the text zero-terminated.
    unsigned char *text = nullptr;
    // text stays null unless the reply succeeds, so *token is null and *token_length still 0 after
    // a refusal. The length leaves out the terminator.
    int ok = TakeResult(h, kSignJwt, kPath, r, false, &text, token_length);
    *token = reinterpret_cast<char *>(text);
    return ok;
}

int DadAraApiStoreObject(DadAraHandle *h, const char *key_id, const char *key_context,
                         const unsigned char *public_key, int64_t public_key_length,
                         const unsigned char *private_key, int64_t private_key_length,
                         const char *creation_timestamp, const char *client_key_identifier,
                         const char *private_key_password)
{
    constexpr const char *kPath = "api/storeobject";
    if (!DadAraHandleValid(h))
        return 0;
    ClearErrors(h);
    if (!key_id)
        return FailWith(h, kStore, DADARA_ERR_MISSING_ARGUMENT, "key is required");
    // The public key is optional: when it is null its length is not looked at. The private key is
    // required, and its length is tested first, so a null key with length 0 is reported as a zero
    // length.
    if (public_key && public_key_length <= 0)
        return FailWith(h, kStore, DADARA_ERR_ZERO_LENGTH, "public_key_len > 0 is required");
    if (private_key_length <= 0)
        return FailWith(h, kStore, DADARA_ERR_ZERO_LENGTH, "private_key_len > 0 is required");
    if (!private_key)
        return FailWith(h, kStore, DADARA_ERR_MISSING_ARGUMENT, "private_key is required");
    char *body = nullptr;
    uint64_t length = 0;
    if (!GetHsmStoreRequest(h, key_id, key_context, public_key, public_key_length, private_key, private_key_length,
                            creation_timestamp, client_key_identifier, private_key_password, &body, &length))
        return 0;
    HsmStoreResponse r{};
    int ok = HsmApiPost(h, kStore, kPath, body, length, ProcessHsmStoreObjectsResponse, &r);
    if (ok && !r.Success) {
        // A store reply has no TryLater member that is read, so 0 is passed and the server's text
        // is pushed as an ordinary server message.
        HsmApiPushRefusal(h, kStore, kPath, 0, r.Error, false);
        ok = 0;
    }
    // Error is the one buffer the store parser allocates, and it is freed on every path after the
    // post.
    free(r.Error);
    return ok;
}

// All three destinations are optional, except that public_key needs public_key_length. They are
// cleared before that check, so even this argument error leaves them null and 0.
int DadAraApiGetGPGPublicKey(DadAraHandle *h, const char *key_id, const char *key_context, char **fingerprint,
                             unsigned char **public_key, uint64_t *public_key_length)
{
    constexpr const char *kPath = "api/getgpgpublickey";
    if (!DadAraHandleValid(h))
        return 0;
    ClearErrors(h);
    if (fingerprint)
        *fingerprint = nullptr;
    if (public_key)
        *public_key = nullptr;
    if (public_key_length)
        *public_key_length = 0;
    if (public_key && !public_key_length)
        return FailWith(h, kGpgKey, DADARA_ERR_MISSING_ARGUMENT, "destination public_key_len cannot be NULL");
    char *body = nullptr;
    uint64_t length = 0;
    // Uses the store request's builder with the key material, timestamp, identifier and password
    // left out, so only key_id and key_context are given.
    if (!GetHsmStoreRequest(h, key_id, key_context, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, &body,
                            &length))
        return 0;
    HsmGpgResponse r{};
    int ok = HsmApiPost(h, kGpgKey, kPath, body, length, ProcessHsmGPGResponse, &r);
    if (ok && !r.Success) {
        HsmApiPushRefusal(h, kGpgKey, kPath, 0, r.Error, false);
        ok = 0;
    }
    if (ok) {
        // Only what the caller asked for is moved out, and the record's pointer is cleared so that
        // the free below skips it. A fingerprint or key nobody asked for stays in the record and
        // is freed there. A member missing from a successful reply comes out as null, with the
        // call still returning success.
        if (fingerprint) {
            *fingerprint = r.Fingerprint;
            r.Fingerprint = nullptr;
        }
        if (public_key) {
            *public_key = r.PublicKey;
            *public_key_length = r.PublicKeyLength;
            r.PublicKey = nullptr;
            r.PublicKeyLength = 0;
        }
    }
    FreeHsmGpgResponse(&r);
    return ok;
}

int DadAraApiWrapKey(DadAraHandle *h)
{
    return NotImplemented(h, "DadAraApiWrapKey", "DadAraApiWrapKey not implemented");
}

int DadAraApiUnwrapKey(DadAraHandle *h)
{
    return NotImplemented(h, "DadAraApiUnwrapKey", "DadAraApiUnwrapKey not implemented");
}

int DadAraApiVerifyJwt(DadAraHandle *h)
{
    return NotImplemented(h, "LibApiVerifyJwt", "LibApiVerifyJwt not implemented");
}
