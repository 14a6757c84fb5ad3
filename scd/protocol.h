// One protocol connection of the daemon (GnuPG's smart-card daemon dialect of
// the Assuan line protocol): reading request lines, dispatching them to the
// command table under the command mutex, and writing the replies with the
// protocol's escaping and line limits.
//
// Replies are written whole, nothing is buffered across replies; each
// connection writes only to its own socket (the console to its output).
#pragma once

#include "secure.h"
#include "text.h"

#include <cstdarg>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// The socket number of the console connection (standard input and the saved
// standard output, or the one-shot script).
inline constexpr int SCD_CONSOLE = -99;
// Input buffer of a connection: a request line holds at most 4095 bytes.
inline constexpr size_t SCD_LINE_BUFFER = 4096;
// Longest formatted reply line, its line feed included; longer ones are cut
// (the protocol allows 1000 bytes).
inline constexpr size_t SCD_MAX_REPLY_LINE = 998;
// Longest SETDATA text (hex digits) and inquiry data a connection collects,
// so that no client can grow the daemon's memory without bound.
inline constexpr size_t SCD_MAX_DATA_TEXT = 64 * 1024;

struct ScdConnection {
    // The SETDATA text: hex digits as received; none until the first SETDATA.
    std::optional<std::string> data;
    // The connected socket, SCD_CONSOLE for the console, -1 once closed.
    int socket = -1;
    // The serial of the connection's current card; empty: none.
    std::string card;
    // Unconsumed input is buffer[readPos, endPos).
    size_t readPos = 0;
    size_t endPos = 0;
    char buffer[SCD_LINE_BUFFER];
};

// A new connection record for a socket (SCD_CONSOLE for the console); null
// when memory runs out.
std::unique_ptr<ScdConnection> NewConnection(int socket);
// Serves a connection until its input ends, a command closes it or the
// daemon stops; then closes its socket (never the console) and frees it.
void HandleConnection(ScdConnection *connection);
// How a request line is answered: not at all (an empty line, a comment),
// with a syntax error (a line that begins with a blank or a NUL byte, so has
// no command word), or as a command. A command line loses its trailing
// blanks (and carriage return) in place.
enum class LineKind { Ignored, LeadingBlank, Command };
LineKind KindOfLine(char *line, size_t length);
// Runs one request line (trimmed, terminated, writable): 0 closes the
// connection. Called with the connection's cards in use (BeginCardUse).
int HandleCommand(ScdConnection *connection, char *line);
// The next request line without its line feed, terminated in place inside
// the connection's buffer (valid until the next read), or null with errno:
// EINVAL for a null or closed connection, ENOBUFS when input ended or a line
// does not fit the buffer, otherwise the read error.
char *GetLine(ScdConnection *connection, size_t *length);

// The bytes as they are to the connection's peer (the console: the "--out"
// file, else the saved standard output, else nowhere); no reply handling.
int WriteRaw(ScdConnection *connection, const char *bytes, size_t length);

// Replies: 1 when everything was written, else 0. In script mode every reply
// is examined for "ERR " and "S ORVALTSCD-STATUS" to set the exit status;
// with data-only output nothing but payload is written.
int Send(ScdConnection *connection, const char *bytes, size_t length, int trace);
int SendV(ScdConnection *connection, const char *format, va_list args);
int SendF(ScdConnection *connection, const char *format, ...) __attribute__((format(printf, 2, 3)));
// The text and a line feed (unless the text's first line feed is its end).
int SendLine(ScdConnection *connection, const char *text);
// "S keyword text": the text is escaped by the protocol's rule ('%', CR and
// LF as %XX), so outside text (labels, server messages) cannot end the line
// early; the line is cut to fit. Our own words and numbers pass unchanged.
int SendStatus(ScdConnection *connection, const char *keyword, std::string_view text);
int SendStatusF(ScdConnection *connection, const char *keyword, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// "ERR code message", preceded by the library's errors as a comment; both
// are made printable and cut to fit. On a data-only console the message goes
// to standard error instead. The library's error stack is cleared.
int SendErr(ScdConnection *connection, int code, const char *format, ...) __attribute__((format(printf, 3, 4)));
// A failure that ends only a part of a command (one key of several), so that
// the command goes on and ends with its own reply: like SendErr, but the last
// line is "S ORVALTSCD-STATUS status message". On a data-only console the
// message goes to standard error as SendErr's does, and the exit status is
// left alone.
int SendPartFailed(ScdConnection *connection, int status, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// Payload as "D " lines with line feed, carriage return and '%' escaped.
// trace 0 for secrets (decrypted data, signatures): only the length is traced.
int SendData(ScdConnection *connection, const unsigned char *bytes, size_t length, int trace);
// Every line of the text as a comment line ("# ..."), made printable.
int SendComment(ScdConnection *connection, const char *text);
// The answer to a request that the server did not carry out, by what the
// library's errors tell (the server's own words where it gave some): the
// server asks to be asked again later (131), it refused the request (219),
// the grant is missing or was not accepted (314), the server could not be
// reached (48), the configuration lacks its URLs (115), else 108. The text
// is what failed and, after a colon, why; the library's errors precede it
// as comment lines, as for every error reply.
int SendServerFailure(ScdConnection *connection, const char *what);
// The answer of a command (or attribute) that this build does not provide:
// error 69 naming it; in script mode the exit status becomes 1, so a one-shot
// command never ends as a success.
int SendNotBuilt(ScdConnection *connection, const char *what);

// Sends "INQUIRE keyword" and collects the client's "D " lines, escapes
// decoded, until END or CAN, another line, or end of input (empty lines and
// comments are skipped). Inquiries carry key material: nothing of them is
// traced and the consumed input is wiped. INQUIRE_OK with the data;
// INQUIRE_CANCELLED when the client answered CAN; INQUIRE_UNEXPECTED when it
// sent a command instead (which is not run); INQUIRE_TOO_LARGE when the data
// passed limit bytes (the inquiry's lines are still read to its end, so none
// of them is taken for a command); INQUIRE_FAILED when the request could not
// be sent or input ended. Only INQUIRE_OK leaves data filled.
enum InquireResult : int {
    INQUIRE_UNEXPECTED = -3,
    INQUIRE_TOO_LARGE = -2,
    INQUIRE_CANCELLED = -1,
    INQUIRE_FAILED = 0,
    INQUIRE_OK = 1,
};
int InquireData(ScdConnection *connection, const char *keyword, SecretString &data, size_t limit);

// The protocol's escape of outside text in status lines.
std::string EscapeStatusText(std::string_view text);
// The protocol's escapes undone, appended to out (a plain or a secret
// string): "%XX" with two hex digits becomes that byte, any other '%' stays
// as it is.
template <class String>
void AppendUnescaped(String &out, std::string_view text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        int count = 0;
        unsigned char byte = static_cast<unsigned char>(text[i]);
        if (byte == '%' && text.size() - i > 2) {
            unsigned char decoded = DecodeChar(text.data() + i + 1, &count);
            if (count == 2) {
                byte = decoded;
                i += 2;
            }
        }
        out.push_back(static_cast<char>(byte));
    }
}
// Length to keep of a reply line (without its line feed) so that it and a
// line feed fit in limit bytes: never splits a %XX escape or a UTF-8
// sequence.
size_t FitReplyLength(const char *text, size_t length, size_t limit);
