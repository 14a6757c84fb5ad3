// Helpers for jsmn tokens and JSON strings. This file also provides jsmn's
// definitions for the whole library: everything else includes jsmn through
// jsonutil.h as a header only.
#include <jsmn.h>

#include "jsonutil.h"

#include "encoding.h"
#include "utf8strings.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// The value of the four characters at p read as hexadecimal, up to the first
// that is not a hex digit.
uint32_t ReadHex4(const char *p)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        int d = HexDigitValue(static_cast<unsigned char>(p[i]));
        if (d < 0)
            break;
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    return v;
}

bool IsHighSurrogate(uint32_t v) { return v >= 0xD800 && v <= 0xDBFF; }
bool IsLowSurrogate(uint32_t v) { return v >= 0xDC00 && v <= 0xDFFF; }

// The escape that stands for byte c, or 0 when it is copied as it is. Bytes
// below 0x20 without a short form become \u00XX so the output is valid JSON;
// the percent sign and the single quote are escaped so that a value can act
// neither as a format directive nor as a quote in the request templates.
char ShortEscape(unsigned char c)
{
    switch (c) {
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    case '\b': return 'b';
    case '\f': return 'f';
    case '"': return '"';
    case '\\': return '\\';
    default: return 0;
    }
}

bool NeedsUnicodeEscape(unsigned char c)
{
    return (c < 0x20 && !ShortEscape(c)) || c == '%' || c == '\'';
}

}  // namespace

size_t JsmnTokenLength(const jsmntok_t &token)
{
    return token.end > token.start ? static_cast<size_t>(token.end - token.start) : 0;
}

int JsmnSkipValue(const jsmntok_t *tokens, int count, int i)
{
    long pending = 1;
    while (pending > 0 && i < count) {
        pending += tokens[i].size - 1;
        ++i;
    }
    return i;
}

int JsmnTokenStringEqual(const char *json, const jsmntok_t *token, const char *text)
{
    if (!json || !token || !text || token->start < 0 || token->end < token->start)
        return 0;
    size_t n = static_cast<size_t>(token->end - token->start);
    return strlen(text) == n && memcmp(json + token->start, text, n) == 0 ? 1 : 0;
}

char *JsmnTokenToString(char *json, const jsmntok_t *token)
{
    if (!json || !token || token->start < 0 || token->end < token->start)
        return nullptr;
    json[token->end] = '\0';
    return json + token->start;
}

long JsonUnescapeA(const char *token, size_t length, char *out)
{
    if (!out || (!token && length))
        return -1;
    char *o = out;
    size_t i = 0;
    while (i < length) {
        char c = token[i++];
        if (c != '\\' || i == length) {
            *o++ = c;
            continue;
        }
        char e = token[i++];
        switch (e) {
        case 'b': *o++ = '\b'; break;
        case 'f': *o++ = '\f'; break;
        case 'n': *o++ = '\n'; break;
        case 'r': *o++ = '\r'; break;
        case 't': *o++ = '\t'; break;
        case 'u': {
            if (length - i < 4) {
                *o++ = 'u';
                break;
            }
            uint32_t cp = ReadHex4(token + i);
            i += 4;
            if (cp == 0 || IsLowSurrogate(cp))
                return -1;
            if (IsHighSurrogate(cp)) {
                if (length - i < 6 || token[i] != '\\' || token[i + 1] != 'u')
                    return -1;
                uint32_t low = ReadHex4(token + i + 2);
                if (!IsLowSurrogate(low))
                    return -1;
                i += 6;
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            // At most 3 bytes for six of input, 4 for twelve.
            o = Utf8PutCP(o, cp);
            break;
        }
        default: *o++ = e; break;  // \" \\ \/ and any other byte stand for themselves
        }
    }
    *o = '\0';
    return o - out;
}

char *JsonEscapeString(const char *text)
{
    if (!text)
        return nullptr;
    size_t size = 1;
    for (const char *p = text; *p; ++p) {
        auto c = static_cast<unsigned char>(*p);
        size += ShortEscape(c) ? 2 : NeedsUnicodeEscape(c) ? 6 : 1;
    }
    auto *out = static_cast<char *>(malloc(size));
    if (!out)
        return nullptr;
    static constexpr char kHex[] = "0123456789abcdef";
    char *o = out;
    for (const char *p = text; *p; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (char e = ShortEscape(c)) {
            *o++ = '\\';
            *o++ = e;
        } else if (NeedsUnicodeEscape(c)) {
            memcpy(o, "\\u00", 4);
            o[4] = kHex[c >> 4];
            o[5] = kHex[c & 0xF];
            o += 6;
        } else {
            *o++ = static_cast<char>(c);
        }
    }
    *o = '\0';
    return out;
}
