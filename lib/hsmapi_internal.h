// Internal to the library (and its tests): the posting of requests and the
// reading of JSON replies that every call of the signing server's API
// shares, and the helpers of the request builders that tests look at
// directly.
#pragma once

#include "hsmapi.h"
#include "jsonutil.h"
#include "rest.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Posts a request body (wiped and freed here) to the signing server with
// the JSON content type and the reply handler. 1 when a reply reached the
// handler; else 0, with error 13 "REST call <path> failed" pushed unless
// the stack already holds a 13.
int HsmApiPost(DadAraHandle *handle, const char *context, const char *path, char *body, uint64_t length,
               RestResponseCallback callback, void *record);
// Pushes what an unsuccessful reply said: its Error text (when there is
// one) as 34 when TryLater was set, else 32; then 12 "REST call <path>
// error", which is itself a 34 when try_later_marks_call and TryLater are
// both set (a verify the server wants repeated later).
void HsmApiPushRefusal(DadAraHandle *handle, const char *context, const char *path, uint32_t try_later,
                       const char *error, bool try_later_marks_call);

// Tokenises a reply with jsmn: room for 110 tokens at first, doubled while
// jsmn asks for more (it goes on where it stopped). Returns the token count,
// or -1 when the text is not JSON, is empty, or memory ran out.
int HsmApiTokenize(const char *body, size_t length, std::vector<jsmntok_t> &tokens);

// Value readers for the members of a reply. Each returns false only when
// memory ran out (the destination is then unchanged).
//
// A flag is set only by a value that is exactly true.
bool HsmApiTokenIsTrue(const char *json, const jsmntok_t &token);
// The text of a string or primitive value, unescaped, replaces *out (a text
// already there is freed, so the last of duplicate members counts). A JSON
// null, a nested value or a refused escape (\u0000, a lone surrogate)
// leaves *out null.
bool HsmApiCopyText(const char *json, const jsmntok_t &token, char **out);
// The same, but the value's text is taken whatever its kind: a null gives
// the text "null".
bool HsmApiCopyAnyText(const char *json, const jsmntok_t &token, char **out);
// A Base64 string value, JSON-unescaped and decoded (carriage returns, line
// feeds and backslashes skipped), replaces *out and *length. A value that is
// not a string, or holds a refused escape, leaves them empty.
bool HsmApiCopyBase64(const char *json, const jsmntok_t &token, unsigned char **out, uint64_t *length);

// The labels of a configured label filter: split at every comma, white
// space at the start of each item skipped; white space after the last comma
// yields no item, two commas in a row an empty one.
std::vector<std::string> SplitLabelFilter(std::string_view filter);

// The calling process as GetProcessInfo describes it, without reading the
// executable (ExecutableHash stays null): what start-up needs for the
// request templates.
ProcessInfo *GetProcessInfoWithoutHash();
// The running executable's SHA-256 as 64 upper-case hexadecimal digits. It
// is computed on the first call and kept for the life of the process (any
// thread may call); null when the executable cannot be read, and the next
// call tries again.
const char *ExecutableHashHex();

// Certificates nest (a root inside a root, intermediates inside each): at
// most this many levels are read; deeper parts are dropped.
inline constexpr int HSM_MAX_CERTIFICATE_DEPTH = 8;

// Reads an object-list reply into an empty record, as the reply handler
// does (the body is not changed).
void ParseHsmObjectsReply(const char *body, size_t length, HsmApiResponse *response);
