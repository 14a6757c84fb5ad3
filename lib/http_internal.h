// Internal to the HTTP client's modules (http.cpp: exchanges and connects;
// httpreply.cpp: the reply parser): the text helpers both use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace http {

// Formats into an error text of HTTP_ERROR_TEXT_SIZE bytes; null is ignored.
void SetText(char *error_text, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Copies what fits of text, always terminated.
void CopyText(char *dest, size_t size, std::string_view text);
// Peer text kept for display: control characters do not pass unseen.
void CopyPrintable(char *dest, size_t size, std::string_view text);
// A blank or a tab.
bool IsBlank(char c);
// The text without blanks and tabs at both ends.
std::string_view TrimBlanks(std::string_view s);
// "host:port" as the Host header and CONNECT write it: an IPv6 address in
// brackets.
std::string HostAndPort(const char *host, const char *port);

}  // namespace http
