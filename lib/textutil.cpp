// Case conversion, searching, trimming and configuration-style lines.
#include "textutil.h"

#include <cctype>
#include <cstring>

namespace {

// Splits "name = value" lines and compares text without regard to case; trimming works on views,
// and the parser copies the trimmed parts into the caller's strings.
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

}  // namespace

bool ParseConfigLine(std::string_view line, std::string &name, std::string &value)
{
    if (line.empty() || line.front() == '#')
        return false;
    // The first '=' divides the line: "path = a=b" gives name "path" and value "a=b". A refused
    // line leaves both outputs as they were.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos)
        return false;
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
