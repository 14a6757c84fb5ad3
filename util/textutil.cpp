// Case conversion, searching, trimming and configuration-style lines.
#include "textutil.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace {

// Text helpers over NUL-terminated buffers and string views, most of them thin public functions
// over a few shared private ones. Both the view and the in-place trimmers, and the configuration
// line parser, go through one trimming loop, so they agree on what is stripped. The prefix, suffix
// and substring tests cut a slice and hand it to the same equality check. In-place functions never
// lengthen the text, and returned views and most returned pointers refer to the caller's own
// storage, which must outlive them.
bool IsTrimmed(char c, bool quotes)
{
    return isspace(static_cast<unsigned char>(c)) || (quotes && c == '"');
}

std::string_view TrimView(std::string_view s, bool quotes)
{
    while (!s.empty() && IsTrimmed(s.front(), quotes))
        s.remove_prefix(1);
    while (!s.empty() && IsTrimmed(s.back(), quotes))
        s.remove_suffix(1);
    return s;
}

// Converts in place when the terminator lies within the first size bytes;
// nothing past them is read.
int ConvertCase(char *text, size_t size, int (*convert)(int))
{
    if (!text) {
        errno = EINVAL;
        return EINVAL;
    }
    // A size of 0 finds no terminator and so ends in ERANGE.
    auto *end = static_cast<char *>(memchr(text, '\0', size));
    if (!end) {
        errno = ERANGE;
        return ERANGE;
    }
    for (char *p = text; p < end; ++p)
        *p = static_cast<char>(convert(static_cast<unsigned char>(*p)));
    return 0;
}

// Strips the class at both ends, moving what remains to the start of the buffer.
char *TrimInPlace(char *text, bool quotes)
{
    if (!text)
        return nullptr;
    std::string_view kept = TrimView(text, quotes);
    // Source and destination overlap, hence memmove. The kept part is never longer than the text,
    // so the terminator always fits; a text of blanks only becomes empty.
    memmove(text, kept.data(), kept.size());
    text[kept.size()] = '\0';
    return text;
}

bool IsAsciiLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::string_view TrimWithQuotesView(std::string_view text)
{
    return TrimView(text, true);
}

bool ParseConfigLine(std::string_view line, std::string_view &name, std::string_view &value)
{
    if (line.empty() || line.front() == '#')
        return false;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos)
        return false;
    // Splitting at the first "=" leaves later ones in the value: A="b=c" gives A and b=c. An empty
    // name or value still counts as success, while a false return leaves both outputs untouched.
    name = TrimView(line.substr(0, eq), true);
    value = TrimView(line.substr(eq + 1), true);
    return true;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

bool EndsWithIgnoreCase(std::string_view text, std::string_view suffix)
{
    // The size test must come first: the unsigned subtraction would wrap for a longer suffix and
    // substr would throw.
    return text.size() >= suffix.size() && EqualsIgnoreCase(text.substr(text.size() - suffix.size()), suffix);
}

bool ContainsIgnoreCase(std::string_view text, std::string_view part)
{
    // Adding on the left avoids an unsigned wrap when part is longer than text. An empty part
    // matches at once, even in an empty text.
    for (size_t i = 0; i + part.size() <= text.size(); ++i)
        if (EqualsIgnoreCase(text.substr(i, part.size()), part))
            return true;
    return false;
}

int _strupr_s(char *text, size_t size)
{
    return ConvertCase(text, size, toupper);
}

int _strlwr_s(char *text, size_t size)
{
    return ConvertCase(text, size, tolower);
}

// Returns a strdup copy that the caller must free, or null for null input or failed allocation.
char *NaturalCase(const char *text)
{
    if (!text)
        return nullptr;
    char *copy = strdup(text);
    if (!copy)
        return nullptr;
    bool word_start = true;
    for (char *p = copy; *p; ++p) {
        if (isspace(static_cast<unsigned char>(*p))) {
            word_start = true;
        } else if (IsAsciiLetter(*p)) {
            *p = word_start ? static_cast<char>(*p & ~0x20) : static_cast<char>(*p | 0x20);
            // Only a letter ends the word start, so "3COM" becomes "3Com"; other characters are
            // copied unchanged.
            word_start = false;
        }
    }
    return copy;
}

char *strchrs(const char *text, const char *set)
{
    if (!text || !set)
        return nullptr;
    return const_cast<char *>(strpbrk(text, set));
}

char *strrchrs(const char *text, const char *set)
{
    if (!text || !set || !*text)
        return nullptr;
    const char *found = nullptr;
    // Restarts one past each match until none is left; the step lands at most on the terminator,
    // where strpbrk returns null.
    for (const char *p = text; (p = strpbrk(p, set)) != nullptr; ++p)
        found = p;
    return const_cast<char *>(found);
}

char *Trim(char *text)
{
    return TrimInPlace(text, false);
}

char *TrimWithQuotes(char *text)
{
    return TrimInPlace(text, true);
}

// Returns 1 for equal, the reverse of strcmp's convention; two nulls are equal, one null is not.
int QuickCompare(const char *a, const char *b)
{
    if (a == b)
        return 1;
    return a && b && strcmp(a, b) == 0 ? 1 : 0;
}

int QuickCompareLen(const char *a, const char *b, int n)
{
    // Comparing no characters counts as equal, even if one pointer is null.
    if (n <= 0 || a == b)
        return 1;
    return a && b && strncmp(a, b, static_cast<size_t>(n)) == 0 ? 1 : 0;
}

const char *GetFilenameFromPath(const char *path)
{
    if (!path)
        return nullptr;
    const char *slash = strrchr(path, '/');
    // A path ending in "/" yields an empty string, not null.
    return slash ? slash + 1 : path;
}

void MakePrintable(char *text)
{
    if (!text)
        return;
    // Unsigned bytes keep UTF-8 sequences intact: as negative chars, values from 0x80 up would
    // pass the "< 0x20" test.
    for (auto *p = reinterpret_cast<unsigned char *>(text); *p; ++p) {
        if (*p == '\r' || *p == '\n' || *p == '\t')
            *p = ' ';
        else if (*p < 0x20 || *p == 0x7F)
            *p = '?';
    }
}

std::string ProxyUrlForTrace(const char *text)
{
    if (!text)
        return {};
    std::string url = text;
    size_t start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    // The last "@" of all: a password written without percent-encoding may
    // hold "/", "?" or "#". A proxy URL has no use for a path, so an "@"
    // there costs only some of the trace line.
    size_t at = url.rfind('@');
    if (at == std::string::npos || at < start)
        return url;
    return url.substr(0, start) + "***" + url.substr(at);
}
