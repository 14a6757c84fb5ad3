// The smart-card daemon's request parsing: any bytes given as the lines of a
// connection are tokenized, decoded and dispatched without harm (replies go
// nowhere), and the tokenizer, line splitter and status escape keep their
// promises on every input.
#include "encoding.h"
#include "handle.h"
#include "protocol.h"
#include "relay.h"
#include "scd.h"
#include "text.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void Check(bool ok)
{
    if (!ok)
        abort();
}

// Tokens stay inside the buffer, never grow, and each rest lies after its
// token.
void FuzzNext(const uint8_t *data, size_t size, int keepBlanks)
{
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    char *const begin = text.data();
    char *const end = begin + text.size();
    char *rest = begin;
    size_t total = 0;
    while (rest) {
        char *token = Next(rest, &rest, keepBlanks);
        if (!token)
            break;
        size_t length = strlen(token);
        // A decoded "%00" may end the token early as a C string.
        Check(token >= begin && token + length < end);
        total += length;
        Check(total <= size);
        Check(!rest || (rest > token + length && rest < end));
    }
}

void FuzzNextLine(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    const char *rest = text.c_str();
    const char *end = rest + strlen(rest);
    size_t length = 0;
    while (const char *line = NextLine(rest, &rest, &length)) {
        Check(line + length <= end && rest >= line + length && rest <= end);
        Check(memchr(line, '\n', length) == nullptr && memchr(line, '\r', length) == nullptr);
    }
}

// The status escape decodes back through the tokenizer and the unescaper,
// and a cut line never ends inside an escape.
void FuzzEscape(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
    std::string escaped = EscapeStatusText(text);
    Check(escaped.find_first_of("\r\n") == std::string::npos);
    std::string copy = escaped;
    char *rest = nullptr;
    char *decoded = Next(copy.data(), &rest, 1);
    size_t skipped = 0;
    // The tokenizer skips leading blanks; escaped line ends are no longer blanks.
    while (skipped < text.size() && isspace(static_cast<unsigned char>(text[skipped])) && text[skipped] != '\n' &&
           text[skipped] != '\r')
        ++skipped;
    std::string expected = text.substr(skipped);
    if (expected.find('\0') == std::string::npos)
        Check(expected == (decoded ? decoded : ""));
    // Undoing the escape gives back every byte.
    std::string back;
    AppendUnescaped(back, escaped);
    Check(back == text);

    size_t limit = size % 64 + 1;
    size_t keep = FitReplyLength(escaped.data(), escaped.size(), limit);
    Check(keep <= escaped.size() && (keep + 1 <= limit || keep == escaped.size()));
    for (size_t i = keep >= 2 ? keep - 2 : 0; i < keep; ++i)
        Check(escaped[i] != '%' || i + 3 <= keep);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    CreateXplMutex(&commandMutex);
    scriptMode = true;  // the lines come from memory; no greeting
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzNext(data, size, 0);
    FuzzNext(data, size, 1);
    FuzzNextLine(data, size);
    FuzzEscape(data, size);
    HandleOrvaltSCDStatus(reinterpret_cast<const char *>(data), size);
    NoteScriptReply(reinterpret_cast<const char *>(data), size);

    // A whole connection: line reading, trimming, tracing and dispatch.
    running = 1;
    scriptLines.assign(reinterpret_cast<const char *>(data), size);
    HandleConnection(NewConnection(SCD_CONSOLE).release());
    return 0;
}
