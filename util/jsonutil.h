// Helpers for jsmn tokens and JSON strings.
#pragma once

#include <cstddef>

#define JSMN_HEADER
#include <jsmn.h>

int JsmnTokenStringEqual(const char *json, const jsmntok_t *token, const char *text);
// Bytes of a token's text (0 for a token that has none).
size_t JsmnTokenLength(const jsmntok_t &token);
// Index of the token after the value that starts at token i, nested values
// included; never beyond count.
int JsmnSkipValue(const jsmntok_t *tokens, int count, int i);
char *JsmnTokenToString(char *json, const jsmntok_t *token);
// Decodes the escapes of a JSON string token into out (at least length + 1
// bytes, zero-terminated); \uXXXX becomes UTF-8 and surrogate pairs are
// joined. Returns the number of bytes written (never more than length), or -1
// for an escape that is refused (a lone surrogate, \u0000).
long JsonUnescapeA(const char *token, size_t length, char *out);
// An allocated copy escaped for a JSON string: the short escapes, \u00XX for
// other bytes below 0x20, and \u0025 / \u0027 for the percent sign and the
// single quote (request templates are formatted and re-quoted).
char *JsonEscapeString(const char *text);
