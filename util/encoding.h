// Base64, Base64url, hex and URL encodings and a few byte helpers.
#pragma once

#include <cstddef>

// Encodes exactly length bytes (0 gives an empty text; never measured with
// strlen); null for null bytes of a non-zero length or no memory.
char *EncodeBase64(const unsigned char *bytes, size_t length);
// Decodes in place, skipping CR, LF and backslashes; *remainder receives the
// number of characters of an unfinished final group. Returns the byte count.
size_t DecodeBase64(char *text, size_t length, size_t *remainder);
char *Base64URLEncode(const unsigned char *bytes, size_t length);
int Base64URLDecode(const char *text, size_t length, unsigned char **bytes, size_t *out_length);
// Value of one hexadecimal digit of either case; -1 for any other character.
constexpr int HexDigitValue(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
int Hex2Bin(const char *hex, unsigned char **bytes, size_t *length);
int Bin2Hex(const unsigned char *bytes, size_t length, char **text);
// Percent-encodes every byte but letters, digits and "*-._". Returns the size
// of the encoded text including its terminator (so never 0 on success), or 0
// when memory runs out.
size_t UrlEncode(const char *text, char **encoded);
size_t UrlDecode(char *text);
// Total length of a DER SEQUENCE with its header, 0 when der is not one or the
// length does not fit. The first form trusts der to hold the whole header;
// the second reads no more than available bytes.
size_t GetAsn1Length(const unsigned char *der);
size_t GetAsn1Length(const unsigned char *der, size_t available);
void ReverseArray(unsigned char *bytes, size_t count);
