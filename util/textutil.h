// Case conversion, searching, trimming and the reading of configuration-style
// text lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Convert case in place with toupper/tolower. size is the buffer's size in
// bytes, terminator included: 0 when the terminator lies within it (nothing
// beyond it is read), EINVAL for a null text, ERANGE (text unchanged) otherwise;
// errno is set on failure.
int _strupr_s(char *text, size_t size);
int _strlwr_s(char *text, size_t size);
char *NaturalCase(const char *text);
char *strchrs(const char *text, const char *set);
char *strrchrs(const char *text, const char *set);
char *Trim(char *text);
char *TrimWithQuotes(char *text);
int QuickCompare(const char *a, const char *b);
int QuickCompareLen(const char *a, const char *b, int n);
const char *GetFilenameFromPath(const char *path);

// Peer text made safe for a message, a trace line or a terminal, in place:
// CR, LF and tab become blanks, other control characters "?".
void MakePrintable(char *text);

// White space and double quotes stripped at both ends, as TrimWithQuotes does
// in place.
std::string_view TrimWithQuotesView(std::string_view text);

// One line of a configuration-style file (configuration files, trace
// configuration, /etc/os-release): "#" in the first column is a comment, the
// name is what stands before the first "=", and name and value are trimmed of
// white space and double quotes. False for comments and lines without "=".
// name and value point into line: nothing is copied, so a credential read
// this way leaves no copy behind.
bool ParseConfigLine(std::string_view line, std::string_view &name, std::string_view &value);

// Case-insensitive ASCII comparisons, as names of configuration values,
// header names, protocol words and typed keywords are compared.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix);
bool EndsWithIgnoreCase(std::string_view text, std::string_view suffix);
bool ContainsIgnoreCase(std::string_view text, std::string_view part);

// A proxy URL as it may be traced or shown: everything between the scheme
// and its last "@" (a user name and password) replaced by "***". Null gives
// an empty text.
std::string ProxyUrlForTrace(const char *url);
