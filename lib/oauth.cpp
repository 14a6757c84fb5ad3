// OAuth grants against the authentication server: password and JWT grants,
// renewal, verification and revocation, the reading of grant replies, and the
// storing of the grant in the handle and the own-scope configuration file.
#include "oauth.h"

#include "config.h"
#include "errors.h"
#include "handle.h"
#include "jsonutil.h"
#include "rest.h"
#include "secure.h"
#include "settings.h"
#include "sysutil.h"
#include "utf8strings.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

namespace {

constexpr const char *kCtxGrant = "DadAraOAuthRequestGrant";
constexpr const char *kCtxGrantJwt = "DadAraOAuthRequestGrantJwt";
constexpr const char *kCtxRefresh = "DadAraOAuthRefreshAccessToken";
constexpr const char *kCtxRevoke = "DadAraOAuthRevokeGrant";
constexpr const char *kCtxVerify = "DadAraOAuthVerifyGrant";

constexpr const char *kPathGrant = "authorize/oauth";
constexpr const char *kPathGrantJwt = "authorize/jwt";
constexpr const char *kPathRefresh = "authorize/token";
constexpr const char *kPathRevoke = "revoke/token";
constexpr const char *kPathVerify = "Authorize/verify";

constexpr const char *kJsonHeader = "Content-type: application/json";

constexpr const char *kGrantee = "Grantee";
constexpr const char *kAccessToken = "Access Token";
constexpr const char *kRefreshToken = "Refresh Token";
constexpr const char *kAccessExpires = "Access Expires";

// Room for the tokens of a reply: 20 at first, doubled while jsmn asks for
// more. No text of n bytes needs more than n + 1 tokens.
constexpr unsigned kFirstTokens = 20;

struct SecretTextDeleter {
    void operator()(char *p) const { SecureFreeText(p); }
};
using SecretText = std::unique_ptr<char, SecretTextDeleter>;

struct ResponseOwner {
    AuthServerResponse r{};
    ~ResponseOwner() { FreeAuthServerResponse(&r); }
};

// The own-scope configuration file, locked while this lives.
class OwnConfig {
public:
    explicit OwnConfig(DadAraHandle *h) : h_(h) {}

    // Opens the file; pushes the store's error and 28 when it cannot.
    bool Open(const char *context)
    {
        DadAraError *e = nullptr;
        ConfigHandle *config = nullptr;
        if (DadAraConfLoad(h_->instance_name.c_str(), static_cast<int>(h_->scope), &config, &e)) {
            c_.reset(config);
            return true;
        }
        AddError(h_, e);
        SetError(h_, context, DADARA_ERR_CONFIG_LOAD, "Failed to load configuration");
        return false;
    }
    ConfigHandle *get() const { return c_.get(); }
    // Frees the handle, releasing the lock; false with its error pushed.
    bool Close()
    {
        DadAraError *e = nullptr;
        int ok = DadAraConfFree(c_.release(), &e);
        if (!ok)
            AddError(h_, e);
        else
            DadAraFreeError(e);
        return ok;
    }

private:
    DadAraHandle *h_;
    ConfigHandlePtr c_;  // closed without a report when an operation gives up early
};

// Takes and releases the own-scope file's writers' lock, so that an
// operation that could not store what it obtains fails before it asks the
// server for anything. The lock is never held across an exchange with the
// server: others may read and save the file meanwhile.
bool ProbeOwnConfig(DadAraHandle *h, const char *context)
{
    OwnConfig config(h);
    return config.Open(context) && config.Close();
}

// Loading the configuration opens the own-scope file too, so a handle that
// still needs it loads before an operation locks that file.
bool LoadBeforeLock(DadAraHandle *h, const char *context)
{
    if (EnsureConfigured(h))
        return true;
    SetError(h, context, DADARA_ERR_CONFIG_LOAD, "Failed to load configuration");
    return false;
}

bool Append(SecretString &out, std::initializer_list<std::string_view> parts)
{
    try {
        size_t total = 0;
        for (std::string_view p : parts)
            total += p.size();
        out.str().reserve(total);
        for (std::string_view p : parts)
            out.str().append(p.data(), p.size());
        return true;
    } catch (const std::bad_alloc &) {
        out.clear();
        return false;
    }
}

// The unescaped text of a string token, or null (the member then counts as
// absent) when an escape is refused; false only when out of memory.
bool CopyText(const char *json, const jsmntok_t &t, char **out)
{
    size_t length = JsmnTokenLength(t);
    // Escapes never make a text longer than it was written.
    auto *text = static_cast<char *>(malloc(length + 1));
    if (!text)
        return false;
    long n = JsonUnescapeA(json + t.start, length, text);
    if (n < 0) {
        // A refused escape leaves the text unterminated: wipe all of it.
        SecureWipe(text, length + 1);
        free(text);
        *out = nullptr;
        return true;
    }
    *out = text;
    return true;
}

// The decimal value of an "expires" member: its leading digits (with a sign),
// 0 when there are none or the number does not fit.
int64_t ReadExpires(const char *text)
{
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(text, &end, 10);
    if (errno == ERANGE || end == text)
        return 0;
    return static_cast<int64_t>(v);
}

// A usable reply: an access token, and a refresh token when one is named.
bool CheckReply(DadAraHandle *h, const char *context, const char *path, const AuthServerResponse &r)
{
    if (!r.access_token || !UsableToken(r.access_token)) {
        SetErrorArgs(h, context, DADARA_ERR_SERVER, "The reply of %s holds no usable access token", path);
        return false;
    }
    if (r.refresh_token && !UsableToken(r.refresh_token)) {
        SetErrorArgs(h, context, DADARA_ERR_SERVER, "The reply of %s holds a refresh token that cannot be used",
                     path);
        return false;
    }
    return true;
}

// The handle takes the reply's grant. keep_refresh: a reply without a refresh
// token leaves the one the handle holds (a renewal need not rotate it).
bool TakeGrant(DadAraHandle *h, const AuthServerResponse &r, bool keep_refresh)
{
    try {
        SecretString access(r.access_token);
        SecretString refresh;
        if (r.refresh_token)
            refresh = r.refresh_token;
        else if (keep_refresh)
            refresh = h->refresh_token;
        h->access_token = access;
        h->refresh_token = refresh;
    } catch (const std::bad_alloc &) {
        return false;
    }
    h->access_expiry = r.expires;
    h->authorization_header.clear();
    return true;
}

void PushWriteError(DadAraHandle *h, const char *context, DadAraError *e, const char *name)
{
    AddError(h, e);
    SetErrorArgs(h, context, DADARA_ERR_VALUE_WRITE, "Failed to write %s", name);
}

bool WriteSecret(DadAraHandle *h, ConfigHandle *c, const char *context, const char *name, const SecretString &v)
{
    DadAraError *e = nullptr;
    if (DadAraConfSetValueData(c, name, reinterpret_cast<const unsigned char *>(v.data()), v.size(), 1, &e))
        return true;
    PushWriteError(h, context, e, name);
    return false;
}

bool WriteText(DadAraHandle *h, ConfigHandle *c, const char *context, const char *name, const char *v)
{
    DadAraError *e = nullptr;
    if (DadAraConfSetValueString(c, name, v, &e))
        return true;
    PushWriteError(h, context, e, name);
    return false;
}

enum class DeleteReport { Clear, Delete };

// Deletes a value when the file holds it. A grant being stored reports a
// failure as "clear" (29), a revocation as "delete" (28).
bool DeletePresent(DadAraHandle *h, ConfigHandle *c, const char *context, DeleteReport report, const char *name)
{
    if (!DadAraConfHasValue(c, name) || DadAraConfDeleteValue(c, name))
        return true;
    if (report == DeleteReport::Clear)
        SetErrorArgs(h, context, DADARA_ERR_VALUE_WRITE, "Failed to clear %s", name);
    else
        SetErrorArgs(h, context, DADARA_ERR_CONFIG_LOAD, "Failed to delete %s", name);
    return false;
}

enum class GranteeUpdate { Keep, Set, SetOrRemove };

// Stores the handle's grant in the open file and saves it. Every step runs;
// false when any failed. tokens_saved: the tokens are in the saved file
// (whatever became of the other values).
bool StoreGrant(DadAraHandle *h, ConfigHandle *c, const char *context, GranteeUpdate grantee_update,
                const char *grantee, bool &tokens_saved)
{
    bool ok = true;
    if (grantee_update == GranteeUpdate::Set || (grantee_update == GranteeUpdate::SetOrRemove && grantee))
        ok &= WriteText(h, c, context, kGrantee, grantee ? grantee : "");
    else if (grantee_update == GranteeUpdate::SetOrRemove)
        ok &= DeletePresent(h, c, context, DeleteReport::Clear, kGrantee);

    bool tokens = !h->refresh_token.empty() ? WriteSecret(h, c, context, kRefreshToken, h->refresh_token)
                                            : DeletePresent(h, c, context, DeleteReport::Clear, kRefreshToken);
    tokens &= WriteSecret(h, c, context, kAccessToken, h->access_token);
    ok &= tokens;
    char expires[32];
    snprintf(expires, sizeof expires, "%" PRId64, h->access_expiry);
    ok &= WriteText(h, c, context, kAccessExpires, expires);

    DadAraError *e = nullptr;
    if (!DadAraConfSave(c, &e)) {
        AddError(h, e);
        ok = false;
        tokens = false;
    }
    tokens_saved = tokens;
    return ok;
}

// A new grant that could not be stored is held by nobody once this handle
// goes: it is revoked at the server at once and forgotten. The store's
// first failure (the cause; later ones follow from it) becomes the newest
// error; when the revocation fails, its errors lie beneath.
void RevokeUnsaved(DadAraHandle *h, const char *context)
{
    const DadAraError *cause = h->errors;
    while (cause && cause->older)
        cause = cause->older;
    const uint32_t code = cause ? cause->code : DADARA_ERR_FILE_WRITE;
    std::string reason;
    try {
        reason = cause && cause->message ? cause->message : "The configuration could not be saved";
    } catch (const std::bad_alloc &) {
        // The reason is left empty; the revocation matters more.
    }
    int32_t status = 0, last_status = -1;
    const bool revoked = AuthRestExecuteStatus(h, 1, "GET", kPathRevoke, nullptr, nullptr, 0, ProcessResponseCode,
                                               &status, &last_status) &&
                         status == 200;
    if (revoked)
        ClearErrors(h);
    else
        SetErrorArgs(h, kCtxRevoke, DADARA_ERR_REQUEST, "%s failed", kPathRevoke);
    h->access_token.clear();
    h->refresh_token.clear();
    h->access_expiry = 0;
    h->authorization_header.clear();
    h->unsaved_grant = revoked ? 1 : 2;
    SetError(h, context, code, reason.c_str());
}

enum class Unsaved { Keep, Revoke };

// Sends one grant request, checks the reply, takes the grant into the
// handle and stores it. The file is opened (and locked) only after the
// exchange, and read as it is then, so what others saved meanwhile stays.
// A new grant whose tokens cannot be stored is revoked (Unsaved::Revoke); a
// renewed one stays in the handle for the rest of its life.
int RunGrant(DadAraHandle *h, const char *context, const char *path, const SecretString &body, bool keep_refresh,
             GranteeUpdate grantee_update, const char *grantee, Unsaved unsaved)
{
    ResponseOwner reply;
    if (!AuthRestExecute(h, 0, "POST", path, kJsonHeader, body.c_str(), body.size(), ProcessAuthServerResult,
                         &reply.r)) {
        SetErrorArgs(h, context, DADARA_ERR_REQUEST, "%s failed", path);
        return 0;
    }
    // Without a usable token there is nothing to keep: the grant held so
    // far stays as it was.
    if (!CheckReply(h, context, path, reply.r))
        return 0;
    if (!TakeGrant(h, reply.r, keep_refresh)) {
        SetError(h, context, DADARA_ERR_NO_MEMORY, "Could not allocate access token");
        return 0;
    }
    if (grantee_update == GranteeUpdate::SetOrRemove)
        grantee = reply.r.identity;
    OwnConfig config(h);
    bool tokens_saved = false;
    bool ok = config.Open(context);
    if (ok) {
        ok = StoreGrant(h, config.get(), context, grantee_update, grantee, tokens_saved);
        ok &= config.Close();
    }
    if (!tokens_saved && unsaved == Unsaved::Revoke)
        RevokeUnsaved(h, context);
    return ok ? 1 : 0;
}

// True when the open file holds this access token, or none.
bool FileHoldsToken(ConfigHandle *c, const SecretString &token)
{
    unsigned char *value = nullptr;
    uint64_t length = 0;
    DadAraError *e = nullptr;
    if (!DadAraConfGetValueData(c, kAccessToken, &value, &length, 1, &e) || !value) {
        DadAraFreeError(e);
        return true;
    }
    DadAraFreeError(e);
    // The stored length counts the value's own zero byte.
    const size_t n = length > 0 ? static_cast<size_t>(length - 1) : 0;
    const bool same = n == token.size() && memcmp(value, token.data(), n) == 0;
    SecureWipe(value, n);
    free(value);
    return same;
}

// Forgets the revoked grant in the handle and in the file. The file was not
// held while the server was asked: when another program stored a new grant
// meanwhile, that one stays.
bool ForgetGrant(DadAraHandle *h)
{
    SecretString revoked;
    try {
        revoked = h->access_token.view();
    } catch (const std::bad_alloc &) {
        SetError(h, kCtxRevoke, DADARA_ERR_NO_MEMORY, "Could not allocate access token");
        return false;
    }
    h->access_token.clear();
    h->refresh_token.clear();
    h->access_expiry = 0;
    h->authorization_header.clear();
    OwnConfig config(h);
    if (!config.Open(kCtxRevoke))
        return false;
    ConfigHandle *c = config.get();
    if (!FileHoldsToken(c, revoked))
        return config.Close();
    bool ok = true;
    for (const char *name : {kRefreshToken, kAccessToken, kAccessExpires})
        ok &= DeletePresent(h, c, kCtxRevoke, DeleteReport::Delete, name);
    DadAraError *e = nullptr;
    if (!DadAraConfSave(c, &e)) {
        AddError(h, e);
        ok = false;
    }
    ok &= config.Close();
    return ok;
}

}  // namespace

bool UsableToken(const char *token)
{
    if (!token || !*token)
        return false;
    size_t n = 0;
    for (const char *p = token; *p; ++p, ++n) {
        auto c = static_cast<unsigned char>(*p);
        if (c <= 0x20 || c >= 0x7F || n >= AUTH_MAX_TOKEN)
            return false;
    }
    return true;
}

void FreeAuthServerResponse(AuthServerResponse *r)
{
    if (!r)
        return;
    for (char **text : {&r->access_token, &r->refresh_token, &r->token_type, &r->scope, &r->identity}) {
        SecureFreeText(*text);
        *text = nullptr;
    }
    r->expires = 0;
}

int ParseAuthServerResponse(const char *body, size_t length, AuthServerResponse *r)
{
    if (!r)
        return 3;
    if (!body || length == 0 || length > AUTH_MAX_REPLY)
        return 0;
    std::vector<jsmntok_t> tokens;
    int count = 0;
    try {
        size_t room = kFirstTokens;
        for (;;) {
            tokens.resize(room);
            jsmn_parser parser;
            jsmn_init(&parser);
            count = jsmn_parse(&parser, body, length, tokens.data(), static_cast<unsigned>(tokens.size()));
            if (count != JSMN_ERROR_NOMEM)
                break;
            if (room > length)
                return 0;  // cannot happen for jsmn; the bound keeps it so
            room *= 2;
        }
    } catch (const std::bad_alloc &) {
        return 3;
    }
    if (count < 1 || tokens[0].type != JSMN_OBJECT)
        return 0;

    struct Member {
        const char *key;
        char **out;
    } members[] = {
        {"access_token", &r->access_token}, {"refresh_token", &r->refresh_token},
        {"token_type", &r->token_type},     {"scope", &r->scope},
        {"identity", &r->identity},
    };
    bool have_expires = false;
    int i = 1;
    for (int m = 0; m < tokens[0].size && i + 1 < count; ++m) {
        const jsmntok_t &key = tokens[i];
        const jsmntok_t &value = tokens[i + 1];
        int next = JsmnSkipValue(tokens.data(), count, i + 1);
        if (key.type == JSMN_STRING) {
            for (Member &member : members) {
                if (!JsmnTokenStringEqual(body, &key, member.key))
                    continue;
                // Texts are JSON strings; null, numbers and nested values are
                // no value.
                if (!*member.out && value.type == JSMN_STRING && !CopyText(body, value, member.out)) {
                    FreeAuthServerResponse(r);
                    return 3;
                }
                break;
            }
            if (!have_expires && JsmnTokenStringEqual(body, &key, "expires") &&
                (value.type == JSMN_STRING || value.type == JSMN_PRIMITIVE)) {
                char *text = nullptr;
                if (!CopyText(body, value, &text)) {
                    FreeAuthServerResponse(r);
                    return 3;
                }
                if (text) {
                    r->expires = ReadExpires(text);
                    have_expires = true;
                    free(text);
                }
            }
        }
        i = next;
    }
    return 0;
}

int ProcessAuthServerResult(DadAraHandle *, int32_t, char *body, int64_t length, void *record)
{
    auto *r = static_cast<AuthServerResponse *>(record);
    if (!r || length < 0)
        return 3;
    return ParseAuthServerResponse(body, static_cast<size_t>(length), r);
}

int ProcessResponseCode(DadAraHandle *, int32_t status, char *, int64_t, void *record)
{
    if (record)
        *static_cast<int32_t *>(record) = status;
    return 0;
}

int ProcessVerifyResult(DadAraHandle *, int32_t status, char *, int64_t, void *record)
{
    if (record)
        *static_cast<int32_t *>(record) = status;
    return 0;
}

namespace {

// JSON text is UTF-8: a caller's value that is not would make the request
// body unreadable for the server. Refused with error 5, naming the member and
// never the value (it may be a password or a token).
bool Utf8Members(DadAraHandle *h, const char *context,
                 std::initializer_list<std::pair<const char *, const char *>> members)
{
    for (const auto &[name, value] : members) {
        if (value && !Utf8IsValid(value)) {
            SetErrorArgs(h, context, DADARA_ERR_INVALID_ARGUMENT, "The value of %s is not valid UTF-8", name);
            return false;
        }
    }
    return true;
}

}  // namespace

int DadAraOAuthRequestGrant(DadAraHandle *h, const char *username, const char *password, const char *scope)
{
    if (!DadAraHandleValid(h))
        return 0;
    ClearErrors(h);
    h->unsaved_grant = 0;
    if (!LoadBeforeLock(h, kCtxGrant) || !ProbeOwnConfig(h, kCtxGrant))
        return 0;
    std::unique_ptr<char, void (*)(char *)> state(GuidCreate(), GuidFree);
    if (!state) {
        SetError(h, kCtxGrant, DADARA_ERR_NO_MEMORY, "Failed to generate GUID");
        return 0;
    }
    const bool have_user = username && *username, have_password = password && *password;
    if (!have_user && !have_password) {
        SetError(h, kCtxGrant, DADARA_ERR_MISSING_ARGUMENT, "Auto logon is not supported on this platform");
        return 0;
    }
    if (!have_user || !have_password) {
        SetError(h, kCtxGrant, DADARA_ERR_MISSING_ARGUMENT, "Username and password must both be provided");
        return 0;
    }
    if (!Utf8Members(h, kCtxGrant, {{"username", username}, {"password", password}, {"scope", scope}}))
        return 0;
    SecretText user(JsonEscapeString(username)), pass(JsonEscapeString(password));
    if (!user || !pass) {
        SetError(h, kCtxGrant, DADARA_ERR_NO_MEMORY, "Failed to allocate credentials");
        return 0;
    }
    SecretText scope_text(JsonEscapeString(scope ? scope : ""));
    SecretString body;
    if (!scope_text || !Append(body, {"{ \"username\": \"", user.get(), "\", \"password\": \"", pass.get(),
                                      "\", \"client_id\": \"", h->client_id, "\", \"scope\": \"", scope_text.get(),
                                      "\", \"state\": \"", state.get(), "\" }"})) {
        SetError(h, kCtxGrant, DADARA_ERR_NO_MEMORY, "Failed to allocate request body");
        return 0;
    }
    return RunGrant(h, kCtxGrant, kPathGrant, body, false, GranteeUpdate::Set, username, Unsaved::Revoke);
}

int DadAraOAuthRequestGrantJwt(DadAraHandle *h, const char *scope, const char *jwt)
{
    if (!DadAraHandleValid(h))
        return 0;
    ClearErrors(h);
    h->unsaved_grant = 0;
    if (!LoadBeforeLock(h, kCtxGrantJwt) || !ProbeOwnConfig(h, kCtxGrantJwt))
        return 0;
    std::unique_ptr<char, void (*)(char *)> state(GuidCreate(), GuidFree);
    if (!state) {
        SetError(h, kCtxGrantJwt, DADARA_ERR_NO_MEMORY, "Failed to generate GUID");
        return 0;
    }
    if (!jwt) {
        SetError(h, kCtxGrantJwt, DADARA_ERR_MISSING_ARGUMENT, "jwt == NULL");
        return 0;
    }
    if (!Utf8Members(h, kCtxGrantJwt, {{"jwt", jwt}, {"scope", scope}}))
        return 0;
    SecretText jwt_text(JsonEscapeString(jwt)), scope_text(JsonEscapeString(scope ? scope : ""));
    SecretString body;
    if (!jwt_text || !scope_text ||
        !Append(body, {"{ \"client_id\": \"", h->client_id, "\", \"jwt\":\"", jwt_text.get(), "\",\"scope\": \"",
                       scope_text.get(), "\", \"state\": \"", state.get(), "\" }"})) {
        SetError(h, kCtxGrantJwt, DADARA_ERR_NO_MEMORY, "Failed to allocate request body");
        return 0;
    }
    return RunGrant(h, kCtxGrantJwt, kPathGrantJwt, body, false, GranteeUpdate::SetOrRemove, nullptr,
                    Unsaved::Revoke);
}

int DadAraOAuthRefreshAccessToken(DadAraHandle *h)
{
    if (!DadAraHandleValid(h))
        return 0;
    ClearErrors(h);
    if (h->refresh_token.empty()) {
        SetError(h, kCtxRefresh, DADARA_ERR_NO_HSM, "No refresh token available");
        return 0;
    }
    if (!LoadBeforeLock(h, kCtxRefresh))
        return 0;
    // Loading may have replaced the token by the file's; it may also have
    // found none there.
    if (h->refresh_token.empty()) {
        SetError(h, kCtxRefresh, DADARA_ERR_NO_HSM, "No refresh token available");
        return 0;
    }
    if (!ProbeOwnConfig(h, kCtxRefresh))
        return 0;
    SecretText refresh(JsonEscapeString(h->refresh_token.c_str()));
    if (!refresh) {
        SetError(h, kCtxRefresh, DADARA_ERR_NO_MEMORY, "Failed to allocate refresh token");
        return 0;
    }
    SecretString body;
    if (!Append(body, {"{ \"refresh_token\": \"", refresh.get(), "\", \"client_id\": \"", h->client_id, "\" }"})) {
        SetError(h, kCtxRefresh, DADARA_ERR_NO_MEMORY, "Failed to allocate body");
        return 0;
    }
    return RunGrant(h, kCtxRefresh, kPathRefresh, body, true, GranteeUpdate::Keep, nullptr, Unsaved::Keep);
}

int DadAraOAuthRevokeGrant(DadAraHandle *h)
{
    if (!DadAraHandleValid(h))
        return 0;
    ClearErrors(h);
    if (!LoadBeforeLock(h, kCtxRevoke))
        return 0;
    if (h->access_token.empty()) {
        SetError(h, kCtxRevoke, DADARA_ERR_NO_AUTH, "No access token available");
        return 0;
    }
    // An expired grant is renewed now, while the file is not locked: the
    // renewal stores its new tokens there. It is renewed as soon as its
    // token has expired, so that the server is asked to revoke with a token
    // it still accepts.
    const int64_t now = static_cast<int64_t>(time(nullptr));
    if (!h->api_key_mode && h->access_expiry != 0 && now >= h->access_expiry && !h->refresh_token.empty() &&
        !DadAraOAuthRefreshAccessToken(h)) {
        SetErrorArgs(h, kCtxRevoke, DADARA_ERR_REQUEST, "%s failed", kPathRevoke);
        return 0;
    }
    if (!ProbeOwnConfig(h, kCtxRevoke))
        return 0;

    int32_t code = 0, last_status = -1;
    int ok = AuthRestExecuteStatus(h, 1, "GET", kPathRevoke, nullptr, nullptr, 0, ProcessResponseCode, &code,
                                   &last_status);
    // The grant is forgotten when the server confirmed the revocation or no
    // longer knows the token; otherwise it is kept, so that the user can try
    // again.
    bool forget = false;
    if (ok) {
        forget = true;
        if (code != 200) {
            SetError(h, kCtxRevoke, DADARA_ERR_SERVER, "Server did not recognize access token");
            ok = 0;
        }
    } else {
        forget = last_status == 401;
        SetErrorArgs(h, kCtxRevoke, DADARA_ERR_REQUEST, "%s failed", kPathRevoke);
    }
    if (forget && !ForgetGrant(h))
        ok = 0;
    return ok ? 1 : 0;
}

int DadAraOAuthVerifyGrant(DadAraHandle *h)
{
    if (!DadAraHandleValid(h))
        return 0;
    ClearErrors(h);
    if (!EnsureConfigured(h)) {
        SetError(h, kCtxVerify, DADARA_ERR_CONFIG_LOAD, "Failed to load configuration");
        return 0;
    }
    if (h->access_token.empty()) {
        SetError(h, kCtxVerify, DADARA_ERR_NO_AUTH, "No access token available");
        return 0;
    }
    int32_t code = 0, last_status = -1;
    if (!AuthRestExecuteStatus(h, 1, "GET", kPathVerify, nullptr, nullptr, 0, ProcessResponseCode, &code,
                               &last_status)) {
        SetErrorArgs(h, kCtxVerify, DADARA_ERR_REQUEST, "%s failed", kPathVerify);
        // Only the server's refusal of the token says that it does not know
        // the grant; no reply, a redirect or an error of the server do not.
        if (last_status == 401)
            SetError(h, kCtxVerify, DADARA_ERR_SERVER, "Server did not recognize access token");
        return 0;
    }
    if (code != 200) {
        SetError(h, kCtxVerify, DADARA_ERR_SERVER, "Server did not recognize access token");
        return 0;
    }
    return 1;
}

int DadAraOAuthUnsavedGrant(DadAraHandle *h)
{
    if (!DadAraHandleValid(h))
        return 0;
    return static_cast<int>(h->unsaved_grant);
}

int DadAraHoldsAccessToken(DadAraHandle *h, const char *token)
{
    if (!DadAraHandleValid(h) || !token || h->access_token.empty())
        return 0;
    return h->access_token.view() == token ? 1 : 0;
}
