// Base64, Base64url, hex and URL encodings and a few byte helpers.
#pragma once

#include <cstddef>

// Encodes exactly length bytes (0 gives an empty text; never measured with strlen).
char *EncodeBase64(const unsigned char *bytes, size_t length);
size_t DecodeBase64(char *text, size_t length, size_t *remainder);
char *Base64URLEncode(const unsigned char *bytes, size_t length);
int Base64URLDecode(const char *text, size_t length, unsigned char **bytes, size_t *out_length);
int Hex2Bin(const char *hex, unsigned char **bytes, size_t *length);
int Bin2Hex(const unsigned char *bytes, size_t length, char **text);
size_t UrlEncode(const char *text, char **encoded);
size_t UrlDecode(char *text);
size_t GetAsn1Length(const unsigned char *der);
void ReverseArray(unsigned char *bytes, size_t count);
