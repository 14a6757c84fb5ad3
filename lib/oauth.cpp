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
#include "trace.h"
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
constexpr const char *kCtxRevokeReplaced = "DadAraOAuthRevokeReplacedGrant";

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

// A grant as the handle or a file holds it.
struct Grant {
    SecretString access;
    SecretString refresh;
    int64_t expiry = 0;
};

// Two grants are one when they share the refresh token: a grant keeps it
// until a renewal rotates it, and only the renewer learns the new one.
// Grants without refresh tokens are told apart by the access token.
bool SameGrant(const Grant &a, const Grant &b)
{
    if (!a.refresh.empty() || !b.refresh.empty())
        return a.refresh.view() == b.refresh.view();
    return a.access.view() == b.access.view();
}

bool HeldGrant(DadAraHandle *h, const char *context, Grant &out)
{
    try {
        out.access = h->access_token.view();
        out.refresh = h->refresh_token.view();
    } catch (const std::bad_alloc &) {
        SetError(h, context, DADARA_ERR_NO_MEMORY, "Could not allocate access token");
        return false;
    }
    out.expiry = h->access_expiry;
    return true;
}

// Copies a grant into a handle's fields; out of memory they hold none
// rather than half of one.
void CopyGrant(const Grant &g, SecretString &access, SecretString &refresh, int64_t &expiry)
{
    try {
        access = g.access;
        refresh = g.refresh;
        expiry = g.expiry;
    } catch (const std::bad_alloc &) {
        access.clear();
        refresh.clear();
        expiry = 0;
    }
}

// The handle takes a grant, and builds its header anew.
void HoldGrant(DadAraHandle *h, const Grant &g)
{
    h->authorization_header.clear();
    CopyGrant(g, h->access_token, h->refresh_token, h->access_expiry);
}

// A new grant request starts afresh.
void ForgetReplaced(DadAraHandle *h)
{
    h->unsaved_grant = DADARA_UNSAVED_NONE;
    h->replaced_access_token.clear();
    h->replaced_refresh_token.clear();
    h->replaced_access_expiry = 0;
}

// The grant of a reply; without a refresh token in it, keep_refresh (a
// renewal need not rotate it). False when out of memory.
bool ReplyGrant(const AuthServerResponse &r, std::string_view keep_refresh, Grant &out)
{
    try {
        out.access = r.access_token;
        out.refresh = r.refresh_token ? std::string_view(r.refresh_token) : keep_refresh;
    } catch (const std::bad_alloc &) {
        return false;
    }
    out.expiry = r.expires;
    return true;
}

// The grant the own-scope file holds now, read from a snapshot that neither
// waits for a writer nor keeps one out. False when it cannot be read.
bool StoredGrant(DadAraHandle *h, Grant &out)
{
    ConfigHandle *raw = nullptr;
    DadAraError *e = nullptr;
    if (!ConfigLoadSnapshot(h->instance_name.c_str(), static_cast<int>(h->scope), &raw, 0, &e)) {
        DadAraFreeError(e);
        return false;
    }
    ConfigHandlePtr config(raw, ConfigHandleCloser{});
    return ReadStoredGrant(h, config.get(), out.access, out.refresh, out.expiry);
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

// Stores a grant in the open file and saves it. Every step runs; false when
// any failed. tokens_saved: the tokens are in the saved file (whatever
// became of the other values).
bool StoreGrant(DadAraHandle *h, ConfigHandle *c, const char *context, const Grant &g,
                GranteeUpdate grantee_update, const char *grantee, bool &tokens_saved)
{
    bool ok = true;
    if (grantee_update == GranteeUpdate::Set || (grantee_update == GranteeUpdate::SetOrRemove && grantee))
        ok &= WriteText(h, c, context, kGrantee, grantee ? grantee : "");
    else if (grantee_update == GranteeUpdate::SetOrRemove)
        ok &= DeletePresent(h, c, context, DeleteReport::Clear, kGrantee);

    bool tokens = !g.refresh.empty() ? WriteSecret(h, c, context, kRefreshToken, g.refresh)
                                     : DeletePresent(h, c, context, DeleteReport::Clear, kRefreshToken);
    tokens &= WriteSecret(h, c, context, kAccessToken, g.access);
    ok &= tokens;
    char expires[32];
    snprintf(expires, sizeof expires, "%" PRId64, g.expiry);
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

enum class SaveResult {
    Saved,    // the tokens are in the file
    Unsaved,  // they could not be stored
    Lost,     // another program stored another grant meanwhile, which stays
};

// Stores grant g under the file's writers' lock, while the file still holds
// `base`, the grant it held when g was asked for; the file is read as it is
// now, so what others saved meanwhile stays. current: the grant the file
// held (base when it could not be read). complete: every value was stored.
SaveResult SaveGrant(DadAraHandle *h, const char *context, const Grant &base, const Grant &g,
                     GranteeUpdate grantee_update, const char *grantee, Grant &current, bool &complete)
{
    complete = false;
    CopyGrant(base, current.access, current.refresh, current.expiry);
    OwnConfig config(h);
    if (!config.Open(context))
        return SaveResult::Unsaved;
    if (!ReadStoredGrant(h, config.get(), current.access, current.refresh, current.expiry)) {
        CopyGrant(base, current.access, current.refresh, current.expiry);
        SetError(h, context, DADARA_ERR_FILE_READ, "Could not read the stored grant");
        config.Close();
        return SaveResult::Unsaved;
    }
    if (!SameGrant(current, base)) {
        config.Close();
        return SaveResult::Lost;
    }
    bool tokens_saved = false;
    complete = StoreGrant(h, config.get(), context, g, grantee_update, grantee, tokens_saved);
    complete &= config.Close();
    return tokens_saved ? SaveResult::Saved : SaveResult::Unsaved;
}

// The first failure on the stack: the cause, which later ones follow from.
struct Cause {
    uint32_t code = DADARA_ERR_FILE_WRITE;
    std::string text = "The configuration could not be saved";
};

Cause FirstFailure(DadAraHandle *h)
{
    Cause cause;
    const DadAraError *oldest = h->errors;
    while (oldest && oldest->older)
        oldest = oldest->older;
    if (!oldest)
        return cause;
    cause.code = oldest->code;
    try {
        if (oldest->message)
            cause.text = oldest->message;
        // It goes inside a sentence of its own.
        while (!cause.text.empty() && (cause.text.back() == '.' || cause.text.back() == ' '))
            cause.text.pop_back();
    } catch (const std::bad_alloc &) {
        // The general text stays: the revocation matters more.
    }
    return cause;
}

// One request of the grant endpoints, without an authorisation header; the
// reply must hold a usable grant. *status: the last HTTP status (-1 without
// a reply).
bool RequestTokens(DadAraHandle *h, const char *context, const char *path, const SecretString &body,
                   AuthServerResponse &reply, int32_t *status = nullptr)
{
    int32_t last = -1;
    const bool answered = AuthRestExecuteStatus(h, 0, "POST", path, kJsonHeader, body.c_str(), body.size(),
                                                ProcessAuthServerResult, &reply, &last) != 0;
    if (status)
        *status = last;
    if (!answered) {
        SetErrorArgs(h, context, DADARA_ERR_REQUEST, "%s failed", path);
        return false;
    }
    return CheckReply(h, context, path, reply);
}

bool RenewalBody(DadAraHandle *h, const SecretString &refresh, SecretString &body)
{
    SecretText escaped(JsonEscapeString(refresh.c_str()));
    if (!escaped) {
        SetError(h, kCtxRefresh, DADARA_ERR_NO_MEMORY, "Failed to allocate refresh token");
        return false;
    }
    if (!Append(body, {"{ \"refresh_token\": \"", escaped.get(), "\", \"client_id\": \"", h->client_id, "\" }"})) {
        SetError(h, kCtxRefresh, DADARA_ERR_NO_MEMORY, "Failed to allocate body");
        return false;
    }
    return true;
}

enum class Revocation {
    Revoked,         // the server confirmed it (200)
    NotConfirmed,    // the server accepted the request without confirming (202)
    Unknown,         // the server does not accept the token (401): revoked or expired already
    RenewalRefused,  // the expired grant's renewal was refused
    Failed,          // no answer, another status, or nothing to send
};

// Revokes grant g at the server with its access token. An expired one is
// renewed first, so that the server accepts the request; with
// store_renewal that renewal is stored where the file still holds g, so
// that it is not lost should the revocation fail (*renewal_stored).
// used: the grant that was sent, g or its renewal.
Revocation RevokeAtServer(DadAraHandle *h, const Grant &g, bool store_renewal, Grant &used,
                          bool *renewal_stored = nullptr)
{
    if (renewal_stored)
        *renewal_stored = false;
    CopyGrant(g, used.access, used.refresh, used.expiry);
    if (GrantExpired(g.expiry, static_cast<int64_t>(time(nullptr)))) {
        if (g.refresh.empty()) {
            SetError(h, kCtxRevoke, DADARA_ERR_GRANT_EXPIRED, "The grant expired and no refresh token is available");
            return Revocation::Failed;
        }
        SecretString body;
        ResponseOwner reply;
        int32_t status = -1;
        if (!RenewalBody(h, g.refresh, body))
            return Revocation::Failed;
        if (!RequestTokens(h, kCtxRefresh, kPathRefresh, body, reply.r, &status))
            return status >= 400 && status < 500 ? Revocation::RenewalRefused : Revocation::Failed;
        if (!ReplyGrant(reply.r, g.refresh.view(), used)) {
            SetError(h, kCtxRefresh, DADARA_ERR_NO_MEMORY, "Could not allocate access token");
            return Revocation::Failed;
        }
        if (store_renewal) {
            Grant current;
            bool complete = false;
            const bool stored =
                SaveGrant(h, kCtxRefresh, g, used, GranteeUpdate::Keep, nullptr, current, complete) == SaveResult::Saved;
            if (renewal_stored)
                *renewal_stored = stored;
        }
    }
    SecretString headers;
    if (!BearerHeaders(h, used.access.view(), headers))
        return Revocation::Failed;
    int32_t code = 0, last = -1;
    if (RestExecuteStatus(h, REST_SERVER_AUTH, "GET", kPathRevoke, headers.c_str(), nullptr, 0, ProcessResponseCode,
                          &code, &last))
        return code == 200 ? Revocation::Revoked : Revocation::NotConfirmed;
    return last == 401 ? Revocation::Unknown : Revocation::Failed;
}

// Revokes a grant that was obtained or renewed but is held by no file;
// true when the server no longer accepts it. A failure leaves "revoke/token
// failed" on the stack.
bool RevokeUnrecorded(DadAraHandle *h, const Grant &g)
{
    Grant used;
    const Revocation r = RevokeAtServer(h, g, false, used);
    if (r == Revocation::Revoked || r == Revocation::Unknown)
        return true;
    SetErrorArgs(h, kCtxRevoke, DADARA_ERR_REQUEST, "%s failed", kPathRevoke);
    return false;
}

// Sends a grant request and stores its grant (DadAraOAuthRequestGrant,
// DadAraOAuthRequestGrantJwt). The file is not held while the server is
// asked: it is locked only to store, and read as it is then.
int RunNewGrant(DadAraHandle *h, const char *context, const char *path, const SecretString &body,
                GranteeUpdate grantee_update, const char *grantee)
{
    // The grant the file holds now: the new one replaces it only while it
    // is still there.
    Grant base;
    if (!StoredGrant(h, base) && !HeldGrant(h, context, base))
        return 0;
    ResponseOwner reply;
    if (!RequestTokens(h, context, path, body, reply.r))
        return 0;
    Grant obtained;
    if (!ReplyGrant(reply.r, {}, obtained)) {
        SetError(h, context, DADARA_ERR_NO_MEMORY, "Could not allocate access token");
        return 0;
    }
    HoldGrant(h, obtained);
    if (grantee_update == GranteeUpdate::SetOrRemove)
        grantee = reply.r.identity;
    Grant current;
    bool complete = false;
    const SaveResult saved = SaveGrant(h, context, base, obtained, grantee_update, grantee, current, complete);
    if (saved == SaveResult::Saved) {
        // Revoked once the caller asks (DadAraOAuthRevokeReplacedGrant).
        if (!current.access.empty() && !SameGrant(current, obtained))
            CopyGrant(current, h->replaced_access_token, h->replaced_refresh_token, h->replaced_access_expiry);
        return complete ? 1 : 0;
    }
    // Held by no file, the new grant would stay valid with nobody knowing
    // of it: it is revoked at once, and the handle keeps what the file holds.
    const Cause cause = FirstFailure(h);
    const bool revoked = RevokeUnrecorded(h, obtained);
    HoldGrant(h, current);
    h->unsaved_grant = revoked ? DADARA_UNSAVED_REVOKED : DADARA_UNSAVED_LIVE;
    if (saved == SaveResult::Lost)
        SetError(h, context, DADARA_ERR_FAILED,
                 revoked ? "Another program stored a grant while this one was requested; that grant is kept, and the "
                           "new one has been revoked."
                         : "Another program stored a grant while this one was requested; that grant is kept. The new "
                           "one could not be revoked and stays valid at the server until it expires.");
    else
        SetErrorArgs(h, context, cause.code,
                     revoked ? "A new grant was obtained but could not be saved: %s. It has been revoked."
                             : "A new grant was obtained but could not be saved: %s. It could not be revoked and "
                               "stays valid at the server until it expires.",
                     cause.text.c_str());
    return 0;
}

enum class RenewStep { Renewed, Failed, Unsaved, Lost };

// One renewal of the handle's grant, stored while the file still holds the
// grant that was renewed. A renewal that cannot be stored is undone: the
// handle takes the grant the file holds, and a renewal whose refresh token
// was rotated (the stored one is used up) or that lost to another program's
// grant is revoked.
RenewStep RenewOnce(DadAraHandle *h)
{
    Grant base;
    SecretString body;
    if (!HeldGrant(h, kCtxRefresh, base) || !RenewalBody(h, base.refresh, body))
        return RenewStep::Failed;
    ResponseOwner reply;
    if (!RequestTokens(h, kCtxRefresh, kPathRefresh, body, reply.r))
        return RenewStep::Failed;
    Grant renewed;
    if (!ReplyGrant(reply.r, base.refresh.view(), renewed)) {
        SetError(h, kCtxRefresh, DADARA_ERR_NO_MEMORY, "Could not allocate access token");
        return RenewStep::Failed;
    }
    HoldGrant(h, renewed);
    Grant current;
    bool complete = false;
    const SaveResult saved = SaveGrant(h, kCtxRefresh, base, renewed, GranteeUpdate::Keep, nullptr, current, complete);
    if (saved == SaveResult::Saved)
        return complete ? RenewStep::Renewed : RenewStep::Failed;

    const Cause cause = FirstFailure(h);
    const bool rotated = renewed.refresh.view() != base.refresh.view();
    const bool revoke = saved == SaveResult::Lost || rotated;
    const bool revoked = revoke && RevokeUnrecorded(h, renewed);
    HoldGrant(h, current);
    if (revoke)
        h->unsaved_grant = revoked ? DADARA_UNSAVED_REVOKED : DADARA_UNSAVED_LIVE;
    if (saved == SaveResult::Lost) {
        SetError(h, kCtxRefresh, DADARA_ERR_FAILED,
                 revoked ? "Another program replaced the stored grant while it was being renewed; the renewal has "
                           "been revoked."
                         : "Another program replaced the stored grant while it was being renewed. The renewal could "
                           "not be revoked and stays valid at the server until it expires.");
        return RenewStep::Lost;
    }
    if (!rotated)
        SetErrorArgs(h, kCtxRefresh, cause.code,
                     "The grant was renewed but could not be saved: %s. The stored grant stays usable and is "
                     "renewed again once the configuration can be saved.",
                     cause.text.c_str());
    else
        SetErrorArgs(h, kCtxRefresh, cause.code,
                     revoked ? "The grant was renewed but could not be saved: %s. The renewal has been revoked, and "
                               "the stored grant can no longer be used (its refresh token was used up): obtain a new "
                               "grant once the configuration can be saved."
                             : "The grant was renewed but could not be saved: %s. The renewal could not be revoked "
                               "and stays valid at the server until it expires; the stored grant can no longer be "
                               "used (its refresh token was used up): obtain a new grant once the configuration can "
                               "be saved.",
                     cause.text.c_str());
    return RenewStep::Unsaved;
}

// Removes a revoked grant from the file where the file still holds it:
// another program may have stored a new grant while the server was asked.
// False with errors pushed when the file could not be updated.
bool ForgetGrant(DadAraHandle *h, const Grant &revoked)
{
    OwnConfig config(h);
    if (!config.Open(kCtxRevoke))
        return false;
    ConfigHandle *c = config.get();
    Grant current;
    if (!ReadStoredGrant(h, c, current.access, current.refresh, current.expiry)) {
        SetError(h, kCtxRevoke, DADARA_ERR_FILE_READ, "Could not read the stored grant");
        config.Close();
        return false;
    }
    if (!current.access.empty() && !SameGrant(current, revoked))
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
    ForgetReplaced(h);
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
    return RunNewGrant(h, kCtxGrant, kPathGrant, body, GranteeUpdate::Set, username);
}

int DadAraOAuthRequestGrantJwt(DadAraHandle *h, const char *scope, const char *jwt)
{
    if (!DadAraHandleValid(h))
        return 0;
    ClearErrors(h);
    ForgetReplaced(h);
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
    return RunNewGrant(h, kCtxGrantJwt, kPathGrantJwt, body, GranteeUpdate::SetOrRemove, nullptr);
}

bool AdoptStoredGrant(DadAraHandle *h)
{
    if (h->api_key_mode)
        return false;
    Grant stored;
    if (!StoredGrant(h, stored))
        return false;  // what the handle holds is all there is to go on
    if (stored.access.view() == h->access_token.view() && stored.refresh.view() == h->refresh_token.view())
        return false;
    QTraceMessage("The stored grant was renewed or replaced by another program; it is taken from the configuration");
    HoldGrant(h, stored);
    return true;
}

GrantRenewal RenewHeldGrant(DadAraHandle *h)
{
    h->unsaved_grant = DADARA_UNSAVED_NONE;
    if (!ProbeOwnConfig(h, kCtxRefresh))
        return GrantRenewal::Failed;
    for (int attempt = 0;; ++attempt) {
        const RenewStep step = RenewOnce(h);
        if (step == RenewStep::Renewed)
            return GrantRenewal::Renewed;
        if (step == RenewStep::Unsaved)
            return GrantRenewal::Unsaved;
        // Another program may have renewed the grant first (the refresh
        // token sent is then used up) or replaced it: the handle takes what
        // it stored, and renews that too when it is due as well.
        if (step != RenewStep::Lost && !AdoptStoredGrant(h))
            return GrantRenewal::Failed;
        const int64_t now = static_cast<int64_t>(time(nullptr));
        if (!h->access_token.empty() && !GrantDueForRenewal(h->access_expiry, now)) {
            if (h->unsaved_grant == DADARA_UNSAVED_REVOKED)
                h->unsaved_grant = DADARA_UNSAVED_NONE;
            ClearErrors(h);
            return GrantRenewal::Renewed;
        }
        if (attempt > 0 || h->refresh_token.empty())
            return GrantRenewal::Failed;
    }
}

int DadAraOAuthRefreshAccessToken(DadAraHandle *h)
{
    if (!DadAraHandleValid(h))
        return 0;
    ClearErrors(h);
    h->unsaved_grant = DADARA_UNSAVED_NONE;
    if (h->refresh_token.empty()) {
        SetError(h, kCtxRefresh, DADARA_ERR_NO_HSM, "No refresh token available");
        return 0;
    }
    if (!LoadBeforeLock(h, kCtxRefresh))
        return 0;
    // Loading, or another program since, may have replaced the token by
    // another; the file may also hold none.
    AdoptStoredGrant(h);
    if (h->refresh_token.empty()) {
        SetError(h, kCtxRefresh, DADARA_ERR_NO_HSM, "No refresh token available");
        return 0;
    }
    return RenewHeldGrant(h) == GrantRenewal::Renewed ? 1 : 0;
}

int DadAraOAuthRevokeGrant(DadAraHandle *h)
{
    if (!DadAraHandleValid(h))
        return 0;
    ClearErrors(h);
    h->unsaved_grant = DADARA_UNSAVED_NONE;
    if (!LoadBeforeLock(h, kCtxRevoke))
        return 0;
    if (h->access_token.empty()) {
        SetError(h, kCtxRevoke, DADARA_ERR_NO_AUTH, "No access token available");
        return 0;
    }
    if (!ProbeOwnConfig(h, kCtxRevoke))
        return 0;
    Grant held, used;
    if (!HeldGrant(h, kCtxRevoke, held))
        return 0;
    bool renewal_stored = false;
    const Revocation r = RevokeAtServer(h, held, true, used, &renewal_stored);
    // The grant is forgotten when the server confirmed the revocation or no
    // longer knows the token; otherwise it is kept, so that the user can try
    // again.
    switch (r) {
    case Revocation::Revoked:
        break;
    case Revocation::NotConfirmed:
        SetError(h, kCtxRevoke, DADARA_ERR_SERVER, "Server did not recognize access token");
        break;
    case Revocation::Unknown:
        SetErrorArgs(h, kCtxRevoke, DADARA_ERR_REQUEST, "%s failed", kPathRevoke);
        break;
    case Revocation::RenewalRefused:
    case Revocation::Failed:
        SetErrorArgs(h, kCtxRevoke, DADARA_ERR_REQUEST, "%s failed", kPathRevoke);
        if (renewal_stored)
            HoldGrant(h, used);
        else if (used.access.view() != held.access.view())
            h->unsaved_grant = DADARA_UNSAVED_LIVE;  // renewed for the revocation, held by no file
        return 0;
    }
    HoldGrant(h, Grant{});
    if (!ForgetGrant(h, used)) {
        if (r == Revocation::Revoked) {
            h->unsaved_grant = DADARA_UNSAVED_REVOCATION;
            SetError(h, kCtxRevoke, DADARA_ERR_FILE_WRITE,
                     "The grant was revoked at the server, but the configuration could not be updated and still "
                     "holds its tokens.");
        }
        return 0;
    }
    return r == Revocation::Revoked ? 1 : 0;
}

int DadAraOAuthRevokeReplacedGrant(DadAraHandle *h)
{
    if (!DadAraHandleValid(h))
        return DADARA_REPLACED_NONE;
    ClearErrors(h);
    h->unsaved_grant = DADARA_UNSAVED_NONE;
    if (h->replaced_access_token.empty())
        return DADARA_REPLACED_NONE;
    Grant replaced, used;
    try {
        replaced.access = h->replaced_access_token;
        replaced.refresh = h->replaced_refresh_token;
    } catch (const std::bad_alloc &) {
        SetError(h, kCtxRevokeReplaced, DADARA_ERR_NO_MEMORY, "Could not allocate access token");
        return DADARA_REPLACED_LIVE;
    }
    replaced.expiry = h->replaced_access_expiry;
    ForgetReplaced(h);
    switch (RevokeAtServer(h, replaced, false, used)) {
    case Revocation::Revoked:
        return DADARA_REPLACED_REVOKED;
    case Revocation::Unknown:
    case Revocation::RenewalRefused:
        ClearErrors(h);
        return DADARA_REPLACED_GONE;
    case Revocation::NotConfirmed:
        SetError(h, kCtxRevokeReplaced, DADARA_ERR_SERVER, "Server did not recognize access token");
        return DADARA_REPLACED_LIVE;
    case Revocation::Failed:
        break;
    }
    SetErrorArgs(h, kCtxRevokeReplaced, DADARA_ERR_REQUEST, "%s failed", kPathRevoke);
    return DADARA_REPLACED_LIVE;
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
