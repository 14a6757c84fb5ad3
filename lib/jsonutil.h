// Helpers for jsmn tokens and JSON strings.
#pragma once

#include <cstddef>

#define JSMN_HEADER
#include <jsmn.h>

int JsmnTokenStringEqual(const char *json, const jsmntok_t *token, const char *text);
char *JsmnTokenToString(char *json, const jsmntok_t *token);
// Decodes the escapes of a JSON string token into out (at least length + 1
// bytes); returns the number of bytes written, or -1 for an escape that is
// refused (a lone surrogate, \u0000).
long JsonUnescapeA(const char *token, size_t length, char *out);
char *JsonEscapeString(const char *text);
