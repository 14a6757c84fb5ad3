// Base64, Base64url, hex and URL encodings and a few byte helpers.
#include "encoding.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kHexUpper[] = "0123456789ABCDEF";

// Value of each byte in an alphabet, -1 for bytes outside it.
constexpr std::array<int8_t, 256> DecodeTable(const char *alphabet)
{
    // -1 marks the bytes outside the alphabet because 0 is already the value of 'A'; '=' stays at
    // -1 too.
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i)
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    return t;
}

constexpr auto kBase64Values = DecodeTable(kBase64);
constexpr auto kBase64UrlValues = DecodeTable(kBase64Url);

// Bytes that UrlEncode keeps: the unreserved characters of RFC 3986 except
// the tilde, and the asterisk.
constexpr std::array<bool, 256> kUrlKept = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c)
        t[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
               c == '-' || c == '.' || c == '_';
    return t;
}();

// Writes the Base64 characters of length bytes; pads to four when asked.
char *EncodeGroups(const unsigned char *in, size_t length, const char *alphabet, bool pad, char *o)
{
    size_t i = 0;
    // Testing length - i cannot wrap, since i never passes length. Each round packs three bytes
    // into the low 24 bits of v and cuts them into four 6-bit indexes.
    for (; length - i >= 3; i += 3) {
        uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        *o++ = alphabet[v >> 18];
        *o++ = alphabet[(v >> 12) & 0x3F];
        *o++ = alphabet[(v >> 6) & 0x3F];
        *o++ = alphabet[v & 0x3F];
    }
    size_t rest = length - i;
    // One or two bytes are left, and zero bits fill the gap. "Ma" (0x4D 0x61) gives v = 0x4D6100
    // and the indexes 19, 22 and 4, so "TWE" and, when padded, one '='. A single byte gives two
    // characters and two '='.
    if (rest) {
        uint32_t v = uint32_t{in[i]} << 16;
        if (rest == 2)
            v |= uint32_t{in[i + 1]} << 8;
        *o++ = alphabet[v >> 18];
        *o++ = alphabet[(v >> 12) & 0x3F];
        if (rest == 2)
            *o++ = alphabet[(v >> 6) & 0x3F];
        else if (pad)
            *o++ = '=';
        if (pad)
            *o++ = '=';
    }
    *o = '\0';
    return o;
}

// Three bytes from four 6-bit values.
void PutGroup(const unsigned v[4], unsigned char *out)
{
    // The casts drop the bits that already went into the byte before: 19, 22, 4, 0 give 0x4D, then
    // 0x161 cut to 0x61, then 0x100 cut to 0x00. Each value must be below 64, or it would spill
    // into its neighbour.
    out[0] = static_cast<unsigned char>((v[0] << 2) | (v[1] >> 4));
    out[1] = static_cast<unsigned char>((v[1] << 4) | (v[2] >> 2));
    out[2] = static_cast<unsigned char>((v[2] << 6) | v[3]);
}

}  // namespace

char *EncodeBase64(const unsigned char *bytes, size_t length)
{
    // The limit keeps the padded size plus terminator, (length + 2) / 3 * 4 + 1, from wrapping; 4
    // bytes need 9. The caller releases the result with free.
    if ((!bytes && length) || length > (SIZE_MAX - 1) / 4 * 3 - 2)
        return nullptr;
    auto *out = static_cast<char *>(malloc((length + 2) / 3 * 4 + 1));
    if (out)
        EncodeGroups(bytes, length, kBase64, true, out);
    return out;
}

size_t DecodeBase64(char *text, size_t length, size_t *remainder)
{
    if (remainder)
        *remainder = 0;
    if (!text)
        return 0;
    auto *out = reinterpret_cast<unsigned char *>(text);
    size_t written = 0;
    unsigned char group[4];
    size_t have = 0;
    // Output never overtakes input: a group of at least four characters read
    // gives at most three bytes written.
    for (size_t i = 0; i < length; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        // Skipped characters take no place in the group, so a line break may fall in the middle of
        // one. Any other character takes a place.
        if (c == '\r' || c == '\n' || c == '\\')
            continue;
        group[have++] = c;
        if (have < 4)
            continue;
        have = 0;
        unsigned v[4];
        // A character outside the alphabet counts as zero bits. Padding relies on this: '=' fills
        // its place here, and the byte count below leaves out what it stood for.
        for (int k = 0; k < 4; ++k)
            v[k] = kBase64Values[group[k]] < 0 ? 0 : static_cast<unsigned>(kBase64Values[group[k]]);
        unsigned char bytes[3];
        PutGroup(v, bytes);
        // The padding tells how many of the three bytes are data: "TWE=" gives 2 and "TQ==" gives
        // 1.
        size_t n = group[3] != '=' ? 3 : group[2] != '=' ? 2 : 1;
        memcpy(out + written, bytes, n);
        written += n;
    }
    // Characters of an incomplete group are counted but not decoded: six characters give 3 bytes
    // and a remainder of 2.
    if (remainder)
        *remainder = have;
    return written;
}

char *Base64URLEncode(const unsigned char *bytes, size_t length)
{
    // Unlike EncodeBase64, an empty input gives null here. The buffer is sized as if padded, so
    // the unpadded text fits.
    if (!bytes || length == 0 || length > (SIZE_MAX - 1) / 4 * 3 - 2)
        return nullptr;
    auto *out = static_cast<char *>(malloc((length + 2) / 3 * 4 + 1));
    if (out)
        EncodeGroups(bytes, length, kBase64Url, false, out);
    return out;
}

int Base64URLDecode(const char *text, size_t length, unsigned char **bytes, size_t *out_length)
{
    // Both outputs are cleared before the checks, so a failed call leaves null and 0 in whichever
    // of them was given.
    if (bytes)
        *bytes = nullptr;
    if (out_length)
        *out_length = 0;
    if (!text || !bytes || !out_length || length == 0)
        return 0;
    if (text[length - 1] == '\0')
        --length;
    // This pass counts the alphabet characters and the decoding pass skips the same others, so '='
    // and line breaks are ignored wherever they stand.
    size_t count = 0;
    for (size_t i = 0; i < length; ++i)
        if (kBase64UrlValues[static_cast<unsigned char>(text[i])] >= 0)
            ++count;
    // A single character left over carries 6 bits, too few for a byte, so such a count is refused.
    if (count == 0 || count % 4 == 1)
        return 0;
    // The 16 extra bytes hold the one or two bytes of a short final group and leave zeros behind
    // the data: 6 characters allocate 19 bytes, of which 4 are written.
    auto *out = static_cast<unsigned char *>(calloc(count / 4 * 3 + 16, 1));
    if (!out)
        return 0;
    size_t written = 0;
    unsigned v[4] = {};
    size_t have = 0;
    for (size_t i = 0; i < length; ++i) {
        int8_t value = kBase64UrlValues[static_cast<unsigned char>(text[i])];
        if (value < 0)
            continue;
        v[have++] = static_cast<unsigned>(value);
        if (have == 4) {
            PutGroup(v, out + written);
            written += 3;
            have = 0;
        }
    }
    if (have) {
        // A final group of 2 or 3 characters, completed with zero values.
        std::fill(v + have, v + 4, 0u);
        unsigned char last[3];
        PutGroup(v, last);
        // A short group of have characters holds have - 1 whole bytes: "TWE" gives 2.
        memcpy(out + written, last, have - 1);
        written += have - 1;
    }
    *bytes = out;
    *out_length = written;
    return 1;
}

int Hex2Bin(const char *hex, unsigned char **bytes, size_t *length)
{
    if (!hex || !*hex || !bytes || !length)
        return 0;
    size_t digits = strlen(hex);
    size_t n = digits / 2 + digits % 2;
    // The spare byte stays zero behind the data and is not counted in *length. The outputs are set
    // on success only, and the caller frees the buffer.
    auto *out = static_cast<unsigned char *>(calloc(n + 1, 1));
    if (!out)
        return 0;
    // An odd count reads as if a leading zero digit stood in front.
    size_t o = 0;
    // high holds a first digit waiting for its second, or -1 when none waits. "ABC" starts with 0
    // waiting, so it gives 0x0A and then 0xBC.
    int high = digits % 2 ? 0 : -1;
    for (size_t i = 0; i < digits; ++i) {
        int d = HexDigitValue(static_cast<unsigned char>(hex[i]));
        if (d < 0) {
            free(out);
            return 0;
        }
        if (high < 0) {
            high = d;
        } else {
            out[o++] = static_cast<unsigned char>((high << 4) | d);
            high = -1;
        }
    }
    *bytes = out;
    *length = n;
    return 1;
}

int Bin2Hex(const unsigned char *bytes, size_t length, char **text)
{
    if (!text)
        return 0;
    // Null bytes are treated as an empty input, which succeeds with an allocated empty text.
    if (!bytes)
        length = 0;
    if (length > (SIZE_MAX - 1) / 2)
        return 0;
    auto *out = static_cast<char *>(malloc(length * 2 + 1));
    if (!out)
        return 0;
    for (size_t i = 0; i < length; ++i) {
        out[2 * i] = kHexUpper[bytes[i] >> 4];
        out[2 * i + 1] = kHexUpper[bytes[i] & 0xF];
    }
    out[length * 2] = '\0';
    *text = out;
    return 1;
}

size_t UrlEncode(const char *text, char **encoded)
{
    if (!text || !encoded)
        return 0;
    // Measures first: "a b" needs 1 + 1 + 3 + 1 = 6 bytes for "a%20b" and its terminator. The
    // writing pass must test the same table, or the text would outgrow the buffer.
    size_t size = 1;
    for (const char *p = text; *p; ++p)
        size += kUrlKept[static_cast<unsigned char>(*p)] ? 1 : 3;
    auto *out = static_cast<char *>(malloc(size));
    if (!out)
        return 0;
    char *o = out;
    for (const char *p = text; *p; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (kUrlKept[c]) {
            *o++ = static_cast<char>(c);
        } else {
            *o++ = '%';
            *o++ = kHexUpper[c >> 4];
            *o++ = kHexUpper[c & 0xF];
        }
    }
    *o = '\0';
    *encoded = out;
    return size;
}

size_t UrlDecode(char *text)
{
    if (!text)
        return 0;
    // Decoding in place works because each step writes one byte for one or three read, so o never
    // passes p. A plain '/' becomes a backslash, while "%2F" yields a real slash; a '%' without
    // two hex digits is copied. As "%00" writes a zero byte, the returned length can exceed what
    // strlen reports.
    char *o = text;
    for (const char *p = text; *p; ++p) {
        int high, low;
        if (*p == '+') {
            *o++ = ' ';
        } else if (*p == '/') {
            *o++ = '\\';
        } else if (*p == '%' && (high = HexDigitValue(static_cast<unsigned char>(p[1]))) >= 0 &&
                   (low = HexDigitValue(static_cast<unsigned char>(p[2]))) >= 0) {
            // p[1] is a hex digit, so p[2] is within the text.
            *o++ = static_cast<char>((high << 4) | low);
            p += 2;
        } else {
            *o++ = *p;
        }
    }
    *o = '\0';
    return static_cast<size_t>(o - text);
}

size_t GetAsn1Length(const unsigned char *der)
{
    return GetAsn1Length(der, SIZE_MAX);
}

size_t GetAsn1Length(const unsigned char *der, size_t available)
{
    if (!der || available < 2 || der[0] != 0x30)
        return 0;
    // Short form: the second byte is the content length itself, so 0x30 0x05 gives 7.
    if (der[1] < 0x80)
        return size_t{der[1]} + 2;
    // Long form: the low 7 bits count the big-endian length bytes that follow. 30 82 01 00 has n =
    // 2 and value 256, so the total is 260. Only the header is checked against available; the
    // returned total may be larger.
    size_t n = der[1] & 0x7F;
    // The length must fit a size_t together with its header.
    if (n > sizeof(size_t) || available - 2 < n)
        return 0;
    size_t value = 0;
    for (size_t i = 0; i < n; ++i) {
        if (value > (SIZE_MAX >> 8))
            return 0;
        value = (value << 8) | der[2 + i];
    }
    if (value > SIZE_MAX - n - 2)
        return 0;
    return value + n + 2;
}

void ReverseArray(unsigned char *bytes, size_t count)
{
    if (bytes)
        std::reverse(bytes, bytes + count);
}
