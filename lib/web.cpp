// Web layer: the library's request entry points, one HTTP exchange on the
// handle's session under its network lock.
#include "web.h"

#include "handle.h"
#include "http.h"
#include "secure.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

namespace {

// Runs one GET or POST on the handle's session and passes the result back in one of two ways. Both
// entry points go through WebRequest, which holds the network lock from before the exchange until
// the body and status text have left the session. Without a callback the caller receives the body
// buffer itself; with one, a record on WebRequest's stack is hung on the session, and the drain
// hook reads it to pass on each piece.
struct DrainRecord {
    DadAraWebBodyCallback callback;
    void *data;
};

char *EmptyText()
{
    // One zero byte on the heap, so the caller can free it just like a real body.
    return static_cast<char *>(calloc(1, 1));
}

// A null method is no GET, so the request goes out as a POST.
bool IsGet(const char *method)
{
    return method && strncasecmp(method, "get", 3) == 0;
}

int WebRequest(DadAraHandle *h, const char *method, const char *url, const char *extra, const char *body,
               char **status_text, char **out_body, size_t *out_length, DadAraWebBodyCallback callback, void *data)
{
    if (!DadAraHandleValid(h))
        return -1;
    ClearErrors(h);
    // When the lock fails the session is not touched, but the outputs asked for are still set.
    if (h->mutex_functions.lock(h->network_mutex) != 0) {
        SetError(h, "DadAraWebRequest", DADARA_ERR_LOCK, "Could not obtain network lock");
        if (out_body)
            *out_body = EmptyText();
        if (out_length)
            *out_length = 0;
        if (status_text)
            *status_text = EmptyText();
        return -1;
    }
    HttpSession &s = h->session;
    const bool get = IsGet(method);
    DrainRecord record{callback, data};
    if (callback) {
        s.drain_body = DadAraWebRequestDrainBody;
        s.hook_context = &record;
    }
    char error_text[HTTP_ERROR_TEXT_SIZE] = "";
    int status = get ? http_get(&s, url, extra, error_text) : http_post(&s, url, extra, body ? body : "", error_text);
    // The record dies with this call while the session lives on in the handle, so the hook must
    // come off before returning.
    if (callback) {
        s.drain_body = nullptr;
        s.hook_context = nullptr;
    }
    if (status == -1)
        SetErrorArgs(h, "DadAraWebRequest", DADARA_ERR_REQUEST,
                     get ? "Get request to %s failed: %s" : "Post request to %s failed: %s", url ? url : "",
                     error_text);
    // Must stay under the lock: the body and the status text belong to the session, which the next
    // request reuses.
    WebHandOverBody(s, status > 0, out_body, out_length);
    if (status_text)
        *status_text = strdup(s.response.status_text);
    h->mutex_functions.unlock(h->network_mutex);
    return status;
}

}  // namespace

// Hands the session's body to the caller (an empty text when there is none
// or the exchange failed) and lets go of it.
void WebHandOverBody(HttpSession &s, bool ok, char **out_body, size_t *out_length)
{
    if (out_body) {
        if (ok && s.body) {
            *out_body = s.body;
            if (out_length)
                *out_length = static_cast<size_t>(s.body_length);
            // The caller owns the buffer now; clearing the pointer keeps the wipe and free below
            // away from it.
            s.body = nullptr;
        } else {
            *out_body = EmptyText();
            if (out_length)
                *out_length = 0;
        }
    } else if (out_length) {
        *out_length = ok ? static_cast<size_t>(s.body_length) : 0;
    }
    // A body that is not handed over may hold credentials all the same.
    SecureWipe(s.body, static_cast<size_t>(s.body_capacity));
    free(s.body);
    s.body = nullptr;
    s.body_capacity = 0;
    s.body_length = 0;
}

void DadAraWebRequestDrainBody(HttpSession *session, const char *piece, size_t length)
{
    auto *record = static_cast<DrainRecord *>(session->hook_context);
    if (!record || !record->callback)
        return;
    const HttpHeaderFields &r = session->response;
    // The total is -1 when unknown: a plain reply with a content length of 500 gives 500, a
    // chunked one -1.
    int64_t total = (r.chunked || !r.content_length_present) ? -1 : r.content_length;
    record->callback(record->data, r.status, r.status_text, piece, length, total);
}

int DadAraWebRequest(DadAraHandle *handle, const char *method, const char *url, const char *extra_headers,
                     const char *body, size_t, char **status_text, char **out_body, size_t *out_body_length)
{
    return WebRequest(handle, method, url, extra_headers, body, status_text, out_body, out_body_length, nullptr,
                      nullptr);
}

int DadAraWebRequestCallback(DadAraHandle *handle, const char *method, const char *url, const char *extra_headers,
                             const char *body, size_t, DadAraWebBodyCallback callback, void *data)
{
    // With no outputs, whatever body the session still holds is wiped and freed.
    return WebRequest(handle, method, url, extra_headers, body, nullptr, nullptr, nullptr, callback, data);
}

const char *DadAraUrlProblem(const char *url)
{
    return UrlProblem(url);
}
