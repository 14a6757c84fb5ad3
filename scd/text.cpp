// Text helpers shared by the daemon's modules.
#include "text.h"

#include "dadara/trace.h"
#include "encoding.h"

#include <strings.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// Cuts protocol text into words and lines, decodes percent escapes, and formats text, hex dumps,
// times and type names for the other modules. The word splitter works inside the caller's buffer
// and leaves escapes to the two-digit decoder; the line splitter only reports a start and a
// length. Failure comes back as null or 0, and no state is kept between calls. The cast to
// unsigned char in callers matters, since isspace is undefined for negative values.
bool IsBlank(unsigned char c)
{
    return isspace(c) != 0;
}

}  // namespace

// Gives the next word, decoded in place: "a%20b c" yields "a b" with *rest at "c". Only raw blanks
// end a word, so an escaped one stays inside it. With keepBlanks the word runs to the line end and
// *rest stays null.
char *Next(char *text, char **rest, int keepBlanks)
{
    if (rest)
        *rest = nullptr;
    if (!text)
        return nullptr;
    char *r = text;
    while (*r && IsBlank(static_cast<unsigned char>(*r)))
        ++r;
    char *start = r;
    char *w = r;
    bool atBlank = false;
    while (*r && *r != '\n' && *r != '\r') {
        if (!keepBlanks && IsBlank(static_cast<unsigned char>(*r))) {
            atBlank = true;
            break;
        }
        int count = 0;
        // Testing both following characters keeps the decoder inside the string; a malformed
        // escape is copied as it stands.
        if (*r == '%' && r[1] && r[2]) {
            unsigned char byte = DecodeChar(r + 1, &count);
            if (count == 2) {
                *w++ = static_cast<char>(byte);
                r += 3;
                continue;
            }
        }
        *w++ = *r++;
    }
    // The blanks are skipped before the terminator is written: without escapes w equals r, and the
    // null byte would stop this scan at once.
    if (atBlank && rest) {
        char *after = r;
        while (*after && IsBlank(static_cast<unsigned char>(*after)))
            ++after;
        *rest = *after ? after : nullptr;
    }
    *w = '\0';
    return w == start ? nullptr : start;
}

// Leaves the text unterminated, so callers must use *length. For "ab\r\n\n cd" it is 2 and *rest
// points at "cd". At the end *rest is an empty string, for which the next call gives null.
const char *NextLine(const char *text, const char **rest, size_t *length)
{
    if (rest)
        *rest = nullptr;
    if (length)
        *length = 0;
    if (!text)
        return nullptr;
    while (*text && IsBlank(static_cast<unsigned char>(*text)))
        ++text;
    if (!*text)
        return nullptr;
    size_t n = strcspn(text, "\r\n");
    const char *after = text + n;
    while (*after && IsBlank(static_cast<unsigned char>(*after)))
        ++after;
    if (rest)
        *rest = after;
    if (length)
        *length = n;
    return text;
}

// A result of 0 is ambiguous, so *count decides: 2 for a decoded pair such as "00", 0 for failure.
unsigned char DecodeChar(const char *two, int *count)
{
    if (count)
        *count = 0;
    if (!two)
        return 0;
    int high = HexDigitValue(static_cast<unsigned char>(two[0]));
    if (high < 0)
        return 0;
    int low = HexDigitValue(static_cast<unsigned char>(two[1]));
    if (low < 0)
        return 0;
    if (count)
        *count = 2;
    return static_cast<unsigned char>(high << 4 | low);
}

int AppendF(std::string &text, const char *format, ...)
{
    constexpr size_t kMaxPiece = 4094;
    char piece[kMaxPiece + 1];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(piece, sizeof piece, format, ap);
    va_end(ap);
    // vsnprintf returns the length the full text needs, so a larger n means it was cut; then
    // nothing is appended.
    if (n < 0 || static_cast<size_t>(n) > kMaxPiece)
        return 0;
    try {
        text.append(piece, static_cast<size_t>(n));
    } catch (const std::bad_alloc &) {
        return 0;
    }
    return 1;
}

void DumpData(const char *label, const unsigned char *bytes, size_t length)
{
    // 40 bytes make two lines, of 32 and 8 bytes; later lines are indented by the label's width.
    constexpr size_t kPerLine = 32;
    static const std::string kNoLabel(80, ' ');
    std::string first = label ? label : kNoLabel;
    const std::string others(first.size(), ' ');
    char hex[kPerLine * 2 + 1];
    static const char kDigits[] = "0123456789ABCDEF";
    for (size_t offset = 0; bytes && offset < length; offset += kPerLine) {
        size_t n = length - offset < kPerLine ? length - offset : kPerLine;
        for (size_t i = 0; i < n; ++i) {
            hex[2 * i] = kDigits[bytes[offset + i] >> 4];
            hex[2 * i + 1] = kDigits[bytes[offset + i] & 0xF];
        }
        hex[2 * n] = '\0';
        const std::string &lead = offset == 0 ? first : others;
        QTraceMessageArgs("%.*s: %s", static_cast<int>(lead.size()), lead.c_str(), hex);
    }
}

// Reads the fields as UTC and ignores whatever follows the seconds. Since 0 means failure, the
// epoch itself cannot be told from bad input.
time_t parseISO8601datetime(const char *text)
{
    if (!text)
        return 0;
    struct tm when {};
    // The suppressed fraction is not counted, so six conversions suffice with or without it.
    if (sscanf(text, "%d-%d-%dT%d:%d:%d.%*d", &when.tm_year, &when.tm_mon, &when.tm_mday, &when.tm_hour,
               &when.tm_min, &when.tm_sec) != 6)
        return 0;
    // struct tm counts years from 1900 and months from 0: 2024-03 becomes 124 and 2.
    when.tm_year -= 1900;
    when.tm_mon -= 1;
    time_t seconds = timegm(&when);
    return seconds == static_cast<time_t>(-1) ? 0 : seconds;
}

int buildISO8601datetime(time_t seconds, char *buffer, size_t size)
{
    struct tm when {};
    if (!buffer || !gmtime_r(&seconds, &when))
        return 0;
    int n = snprintf(buffer, size, "%4d-%02d-%02dT%02d:%02d:%02dZ", when.tm_year + 1900, when.tm_mon + 1,
                     when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec);
    // A four-digit year needs 21 bytes with the terminator; a smaller buffer holds cut text and
    // gives 0.
    return n > 0 && static_cast<size_t>(n) < size ? 1 : 0;
}

// Positive numbers are OpenPGP packet tags; the negative ones are key selections sharing the same
// parameter.
const char *packetName(int type)
{
    switch (type) {
    case 0: return "-none-";
    case 2: return "signature";
    case 6: return "public key";
    case 12: return "keyring trust";
    case 13: return "user ID";
    case 14: return "public subkey";
    case -1: return "select signing key";
    case -2: return "select encrypt key";
    case -3: return "select authentication key";
    default: return "-unknown packet type-";
    }
}

const char *subpacketName(int type)
{
    switch (type) {
    case 0: return "-none-";
    case 2: return "creation date";
    case 3: return "expiration date";
    case 16: return "issuer";
    case 27: return "key flags";
    case 33: return "issuer fingerprint";
    default: return "-unknown subpacket type-";
    }
}

// Here -1 is an invalid key, unlike in packetName, so the two numberings must not be mixed.
const char *purposeName(int purpose)
{
    switch (purpose) {
    case 0: return "issuer key";
    case 1: return "signing key";
    case 2: return "encrypt key";
    case 3: return "authentication key";
    case -2: return "any key";
    case -1: return "invalid key";
    default: return "unknown key";
    }
}

