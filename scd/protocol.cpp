// Line reading, dispatch and replies of one protocol connection.
#include "protocol.h"

#include "cards.h"
#include "commands.h"
#include "dadara/errors.h"
#include "dadara/trace.h"
#include "handles.h"
#include "relay.h"
#include "scd.h"
#include "text.h"
#include "fileio.h"
#include "textutil.h"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr char kGreeting[] = "OK Orvalt Smartcard Server ready\n";
constexpr size_t kDataLineClose = 997;  // a "D " line is closed at this length

// Everything vsnprintf makes of the arguments, however long.
std::string FormatV(const char *format, va_list args)
{
    char area[512];
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(area, sizeof area, format, copy);
    va_end(copy);
    if (n < 0)
        return {};
    if (static_cast<size_t>(n) < sizeof area)
        return std::string(area, static_cast<size_t>(n));
    std::string whole(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(whole.data(), whole.size(), format, args);
    whole.resize(static_cast<size_t>(n));
    return whole;
}

// Cuts a line (with or without its line feed) to the reply limit; the line
// feed is kept or added.
std::string FitLine(std::string line)
{
    bool feed = !line.empty() && line.back() == '\n';
    if (feed)
        line.pop_back();
    line.resize(FitReplyLength(line.data(), line.size(), SCD_MAX_REPLY_LINE));
    line.push_back('\n');
    return line;
}

std::string Printable(std::string text)
{
    MakePrintable(text.data());
    text.resize(strlen(text.c_str()));
    return text;
}

// Text for the trace: a peer's bytes made printable.
std::string ForTrace(const char *bytes, size_t length)
{
    std::string copy(bytes, length);
    std::replace(copy.begin(), copy.end(), '\0', '?');
    return Printable(std::move(copy));
}

void TraceReply(int socket, const char *bytes, size_t length)
{
    if (length >= 2 && bytes[0] == 'D' && bytes[1] == ' ') {
        // The one line feed that ends the line is not part of the data.
        size_t end = bytes[length - 1] == '\n' ? length - 1 : length;
        bool printable = std::all_of(bytes + 2, bytes + end, [](char c) { return isprint(static_cast<unsigned char>(c)); });
        if (printable) {
            QTraceMessageArgs("[%d]   > %.*s", socket, static_cast<int>(end), bytes);
        } else {
            QTraceMessageArgs("[%d]   > D <%zu bytes of data>", socket, length - 2);
            DumpData("           ", reinterpret_cast<const unsigned char *>(bytes) + 2, length - 2);
        }
        return;
    }
    size_t end = length;
    while (end > 0 && bytes[end - 1] == '\n')
        --end;
    QTraceMessageArgs("[%d]   > %s", socket, ForTrace(bytes, end).c_str());
}

// The library's error messages for this reply, newest first, made
// printable.
std::vector<std::string> LibraryMessages(const std::vector<LibraryError> &errors)
{
    std::vector<std::string> messages;
    for (const LibraryError &e : errors)
        messages.push_back(Printable(e.message));
    return messages;
}

std::string Join(const std::vector<std::string> &parts, const char *separator)
{
    std::string joined;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i)
            joined += separator;
        joined += parts[i];
    }
    return joined;
}

bool DataIsPrintable(const unsigned char *bytes, size_t length)
{
    return std::all_of(bytes, bytes + length, [](unsigned char c) { return isprint(c) != 0; });
}

// Which escape a data byte needs.
bool NeedsEscape(unsigned char c)
{
    return c == '\n' || c == '\r' || c == '%';
}

}  // namespace

int WriteRaw(ScdConnection *connection, const char *bytes, size_t length)
{
    if (!connection || !bytes)
        return 0;
    if (connection->socket >= 0)
        return WriteAll(connection->socket, {bytes, length}, WRITE_ALL_SOCKET) ? 1 : 0;
    if (connection->socket != SCD_CONSOLE)
        return 0;
    int fd = outfd >= 0 ? outfd : CONSOLE_FILENO;
    if (fd < 0)
        return 1;
    return WriteAll(fd, {bytes, length}) ? 1 : 0;
}

std::string EscapeStatusText(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (NeedsEscape(c)) {
            char escape[4];
            snprintf(escape, sizeof escape, "%%%02X", c);
            out += escape;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

size_t FitReplyLength(const char *text, size_t length, size_t limit)
{
    if (limit == 0)
        return 0;
    if (length + 1 <= limit)
        return length;
    size_t keep = limit - 1;
    // Not inside a UTF-8 sequence: back up over continuation bytes to the
    // lead byte, which goes as well.
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80)
        --keep;
    // Not inside a %XX escape (escapes are ASCII, so this keeps the above).
    if (keep >= 1 && text[keep - 1] == '%')
        keep -= 1;
    else if (keep >= 2 && text[keep - 2] == '%')
        keep -= 2;
    return keep;
}

char *GetLine(ScdConnection *connection, size_t *length)
{
    if (length)
        *length = 0;
    if (!connection || connection->socket == -1) {
        errno = EINVAL;
        return nullptr;
    }
    for (;;) {
        char *start = connection->buffer + connection->readPos;
        size_t pending = connection->endPos - connection->readPos;
        if (auto *feed = static_cast<char *>(memchr(start, '\n', pending))) {
            *feed = '\0';
            size_t n = static_cast<size_t>(feed - start);
            connection->readPos += n + 1;
            if (length)
                *length = n;
            return start;
        }
        memmove(connection->buffer, start, pending);
        connection->readPos = 0;
        connection->endPos = pending;
        size_t room = sizeof connection->buffer - pending;
        if (room == 0) {
            errno = ENOBUFS;
            return nullptr;
        }
        char *into = connection->buffer + pending;
        ssize_t n;
        if (connection->socket >= 0) {
            n = recv(connection->socket, into, room, 0);
        } else if (InScriptMode()) {
            n = static_cast<ssize_t>(std::min(room, scriptLines.size()));
            memcpy(into, scriptLines.data(), static_cast<size_t>(n));
            scriptLines.erase(0, static_cast<size_t>(n));
        } else {
            n = read(STDIN_FILENO, into, room);
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return nullptr;
        if (n == 0) {
            errno = ENOBUFS;
            return nullptr;
        }
        connection->endPos += static_cast<size_t>(n);
    }
}

int Send(ScdConnection *connection, const char *bytes, size_t length, int trace)
{
    if (!connection || !bytes)
        return 0;
    if (InScriptMode())
        NoteScriptReply(bytes, length);
    if (dataonly)
        return 1;
    if (trace)
        TraceReply(connection->socket, bytes, length);
    return WriteRaw(connection, bytes, length);
}

int SendV(ScdConnection *connection, const char *format, va_list args)
{
    if (!format)
        return 0;
    std::string line = FormatV(format, args);
    if (line.size() + 1 > SCD_MAX_REPLY_LINE)
        line = FitLine(std::move(line));
    return Send(connection, line.data(), line.size(), 1);
}

int SendF(ScdConnection *connection, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int result = SendV(connection, format, args);
    va_end(args);
    return result;
}

int SendLine(ScdConnection *connection, const char *text)
{
    if (!text)
        return 0;
    size_t length = strlen(text);
    const char *feed = strchr(text, '\n');
    if (!Send(connection, text, length, 1))
        return 0;
    if (feed && feed == text + length - 1)
        return 1;
    return Send(connection, "\n", 1, 0);
}

int SendStatus(ScdConnection *connection, const char *keyword, std::string_view text)
{
    std::string line = "S ";
    line += keyword;
    if (!text.empty()) {
        line += ' ';
        line += EscapeStatusText(text);
    }
    line = FitLine(std::move(line));
    return Send(connection, line.data(), line.size(), 1);
}

int SendStatusF(ScdConnection *connection, const char *keyword, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = FormatV(format, args);
    va_end(args);
    return SendStatus(connection, keyword, text);
}

namespace {

// What SendErr and SendPartFailed share: the message and the library's
// errors, on a data-only console to standard error; otherwise the errors as
// comment lines, then the line that lastLine makes of the message. The
// library's error stack is cleared.
template <class LastLine>
int SendFailure(ScdConnection *connection, const char *format, va_list args, LastLine lastLine)
{
    std::string message = FormatV(format, args);
    if (!message.empty() && message.back() == '\n')
        message.pop_back();
    message = Printable(std::move(message));
    const std::vector<LibraryError> errors = LibraryErrors();
    std::vector<std::string> library = LibraryMessages(errors);
    uint32_t newest = errors.empty() ? 0 : errors.front().code;

    int result = 1;
    if (dataonly && connection && connection->socket == SCD_CONSOLE) {
        std::string text = "OrvaltSCD: ERROR: " + message + "\n";
        if (!library.empty())
            text += "OrvaltSCD: ERROR:   " + Join(library, "\nOrvaltSCD: ERROR:     ") + "\n";
        WriteAll(STDERR_FILENO, text);
    } else {
        for (size_t i = 0; i < library.size() && result; ++i) {
            std::string comment = i == 0 ? "# (" + std::to_string(newest) + ") " : "#   ";
            comment = FitLine(comment + library[i]);
            if (!Send(connection, comment.data(), comment.size(), 1))
                result = 0;
        }
        if (!lastLine(message))
            result = 0;
    }
    ForgetLibraryErrors();
    return result;
}

}  // namespace

int SendErr(ScdConnection *connection, int code, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int result = SendFailure(connection, format, args, [connection, code](const std::string &message) {
        std::string line = FitLine("ERR " + std::to_string(code) + " " + message);
        return Send(connection, line.data(), line.size(), 1);
    });
    va_end(args);
    return result;
}

int SendPartFailed(ScdConnection *connection, int status, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int result = SendFailure(connection, format, args, [connection, status](const std::string &message) {
        return SendStatus(connection, "ORVALTSCD-STATUS", std::to_string(status) + " " + message);
    });
    va_end(args);
    return result;
}

int SendData(ScdConnection *connection, const unsigned char *bytes, size_t length, int trace)
{
    if (!connection || !bytes)
        return 0;
    if (length == 0 && trace)
        return 1;
    if (dataonly) {
        // Payload goes out raw and whole; it is no reply, so script mode does
        // not look into it for status or error lines.
        return WriteRaw(connection, reinterpret_cast<const char *>(bytes), length);
    }
    bool traceLines = false;
    if (!trace) {
        QTraceMessageArgs("[%d]   > D <%zu bytes of data omitted>", connection->socket, length);
    } else if (DataIsPrintable(bytes, length)) {
        traceLines = true;
    } else {
        QTraceMessageArgs("[%d]   > D <%zu bytes of data>", connection->socket, length);
        DumpData("           ", bytes, length);
    }
    std::string line;
    line.reserve(kDataLineClose + 4);
    size_t i = 0;
    do {
        line = "D ";
        while (i < length && line.size() < kDataLineClose) {
            unsigned char c = bytes[i++];
            if (NeedsEscape(c)) {
                char escape[4];
                snprintf(escape, sizeof escape, "%%%02X", c);
                line += escape;
            } else {
                line.push_back(static_cast<char>(c));
            }
        }
        line.push_back('\n');
        int sent = Send(connection, line.data(), line.size(), traceLines ? 1 : 0);
        // Untraced data is secret (plain texts, signatures): no copy stays.
        if (!trace)
            SecureWipe(line.data(), line.size());
        if (!sent)
            return 0;
    } while (i < length);
    return 1;
}

int SendComment(ScdConnection *connection, const char *text)
{
    if (!text)
        return 0;
    const char *rest = text;
    size_t length = 0;
    while (const char *line = NextLine(rest, &rest, &length)) {
        std::string out = line[0] == '#' ? "" : "# ";
        out += Printable(std::string(line, length));
        out = FitLine(std::move(out));
        if (!Send(connection, out.data(), out.size(), 1))
            return 0;
    }
    return 1;
}

namespace {

// The GnuPG error number and the reason of a failed server request.
std::pair<int, std::string> ServerFailureReason(const std::vector<LibraryError> &errors)
{
    if (const LibraryError *e = FindLibraryError(errors, DADARA_ERR_TRY_LATER))
        return {SCD_ERR_TRY_LATER, e->message};
    if (const LibraryError *e = FindLibraryError(errors, DADARA_ERR_SERVER_MESSAGE))
        return {SCD_ERR_SERVER_FAILED, e->message};
    for (uint32_t code : {DADARA_ERR_GRANT_EXPIRED, DADARA_ERR_NO_AUTH})
        if (const LibraryError *e = FindLibraryError(errors, code))
            return {SCD_ERR_NOT_AUTHENTICATED, e->message};
    if (const LibraryError *e = FindLibraryError(errors, DADARA_ERR_NO_HSM))
        return {SCD_ERR_CONFIGURATION, e->message};
    // No exchange with the server at all: the transport says why.
    for (const LibraryError &e : errors)
        if (e.code == DADARA_ERR_REQUEST && e.context == "DadAraWebRequest")
            return {SCD_ERR_NETWORK, e.message};
    for (const LibraryError &e : errors) {
        if (e.code != DADARA_ERR_REQUEST)
            continue;
        // The server's HTTP answer.
        static const char kStatus[] = "returned HTTP status ";
        size_t at = e.message.find(kStatus);
        if (at == std::string::npos)
            continue;
        int status = atoi(e.message.c_str() + at + sizeof kStatus - 1);
        if (status <= 0)
            return {SCD_ERR_NETWORK, e.message};
        if (status == 401 || status == 403 || status == 407)
            return {SCD_ERR_NOT_AUTHENTICATED, e.message};
        return {SCD_ERR_SERVER_FAILED, e.message};
    }
    return {SCD_ERR_OPERATION_FAILED, ""};
}

}  // namespace

int SendServerFailure(ScdConnection *connection, const char *what)
{
    const auto [code, reason] = ServerFailureReason(LibraryErrors());
    if (reason.empty())
        return SendErr(connection, code, "%s\n", what);
    return SendErr(connection, code, "%s: %s\n", what, reason.c_str());
}

int SendNotBuilt(ScdConnection *connection, const char *what)
{
    // SendErr on a data-only console leaves the exit status alone.
    if (InScriptMode())
        exitCode = 1;
    return SendErr(connection, SCD_ERR_NOT_IMPLEMENTED,
                   "Not implemented: %s is not available in this version of the smart card daemon\n", what);
}

int InquireData(ScdConnection *connection, const char *keyword, SecretString &data, size_t limit)
{
    data.clear();
    std::string request = std::string("INQUIRE ") + keyword + "\n";
    if (!Send(connection, request.data(), request.size(), 1))
        return 0;
    bool fits = true;
    SecretString collected;
    // The words of an answer as GnuPG's own peers read them: "D " lines
    // (any case) carry data, empty lines and comments are skipped, "END"
    // ends and anything beginning with "CAN" cancels; any other line is a
    // command the inquiry did not expect.
    auto isWord = [](const char *line, size_t length, const char *word) {
        return length >= 3 && strncasecmp(line, word, 3) == 0 &&
               (length == 3 || isspace(static_cast<unsigned char>(line[3])));
    };
    int result = INQUIRE_FAILED;
    for (;;) {
        size_t length = 0;
        char *line = GetLine(connection, &length);
        if (!line)
            return INQUIRE_FAILED;
        bool more = length >= 2 && (line[0] == 'D' || line[0] == 'd') && line[1] == ' ';
        if (more && fits) {
            AppendUnescaped(collected.str(), std::string_view(line + 2, length - 2));
            if (collected.size() > limit) {
                fits = false;
                collected.clear();
            }
        }
        bool skipped = !more && (length == 0 || line[0] == '#' || (length == 1 && line[0] == '\r'));
        if (!more && !skipped) {
            if (isWord(line, length, "END"))
                result = INQUIRE_OK;
            else if (length >= 3 && strncasecmp(line, "CAN", 3) == 0)
                result = INQUIRE_CANCELLED;
            else
                result = INQUIRE_UNEXPECTED;
        }
        SecureWipe(line, length);
        if (!more && !skipped)
            break;
    }
    if (!fits)
        return INQUIRE_TOO_LARGE;
    if (result == INQUIRE_OK)
        data = collected.view();
    return result;
}

std::unique_ptr<ScdConnection> NewConnection(int socket)
{
    std::unique_ptr<ScdConnection> connection;
    try {
        connection = std::make_unique<ScdConnection>();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    connection->socket = socket;
    return connection;
}

int HandleCommand(ScdConnection *connection, char *line)
{
    if (!line)
        return 0;
    if (line[0] == '#')
        return 1;
    char *rest = nullptr;
    char *word = Next(line, &rest, 0);
    if (!word)
        return 1;
    const CommandEntry *entry = CommandTable;
    while (entry->name && strcasecmp(entry->name, word) != 0)
        ++entry;
    if (!entry->name)
        return SendErr(connection, SCD_ERR_UNKNOWN_COMMAND, "Unknown command\n");
    return entry->handler(connection, rest ? rest : word + strlen(word));
}

LineKind KindOfLine(char *line, size_t length)
{
    // An empty line (CR LF counts as one) and a comment get no reply. A
    // line that starts with a blank or a NUL byte has no command word: the
    // client hears why, as every line gets its answer.
    if (length == 0 || (length == 1 && line[0] == '\r') || line[0] == '#')
        return LineKind::Ignored;
    if (line[0] == '\0' || isspace(static_cast<unsigned char>(line[0])))
        return LineKind::LeadingBlank;
    size_t end = strlen(line);
    while (end > 0 && isspace(static_cast<unsigned char>(line[end - 1])))
        line[--end] = '\0';
    return LineKind::Command;
}

void HandleConnection(ScdConnection *raw)
{
    std::unique_ptr<ScdConnection> connection(raw);
    if (!connection)
        return;
    const int id = connection->socket;
    // A new connection starts with the default card.
    connection->card = DefaultCardSerial();
    if (!InScriptMode())
        Send(connection.get(), kGreeting, sizeof kGreeting - 1, 1);
    connection->readPos = connection->endPos = 0;

    char line[SCD_LINE_BUFFER];
    while (running) {
        size_t length = 0;
        char *received = GetLine(connection.get(), &length);
        if (!received)
            break;
        // A copy: a command may read further lines into the buffer.
        memcpy(line, received, length + 1);
        const LineKind kind = KindOfLine(line, length);
        if (kind == LineKind::Ignored)
            continue;

        // The mutex is held only while the command finds its cards: the
        // command itself runs beside those of other connections (each takes
        // its turn with the server handle where it needs the server).
        if (LockXplMutex(commandMutex) != 0) {
            fprintf(stderr, "[%d] Failed to obtain command mutex\n", id);
            break;
        }
        // Shut-down may have run while this connection waited: then nothing
        // shared may be touched any more.
        const bool stopping = !running;
        // The card changes only by this connection's own commands, unless
        // a rediscovery no longer finds it: then the client hears of it.
        const bool cardChanged = !stopping && BeginCardUse(connection->card);
        if (UnlockXplMutex(commandMutex) != 0) {
            fprintf(stderr, "[%d] Failed to release command mutex\n", id);
            break;
        }
        if (stopping)
            break;
        if (cardChanged) {
            Send(connection.get(), "S DEVINFO_STATUS removal\n", 25, 1);
            Send(connection.get(), "S DEVINFO_STATUS new\n", 21, 1);
        }
        if (StartsWithIgnoreCase(line, "SETDATA"))
            QTraceMessageArgs("[%d] <<< SETDATA <value omitted>", id);
        else
            QTraceMessageArgs("[%d] <<< %s", id, ForTrace(line, strlen(line)).c_str());
        // Errors left by earlier work (a handler that answered without
        // them) do not belong to this line's reply.
        ForgetLibraryErrors();
        int result = kind == LineKind::LeadingBlank
                         ? SendErr(connection.get(), SCD_ERR_IPC_SYNTAX, "Syntax error: leading white-space\n")
                         : HandleCommand(connection.get(), line);
        EndCardUse(connection->card);
        if (result == 0)
            break;
    }
    if (connection->socket >= 0)
        close(connection->socket);
    connection->socket = -1;
    SecureWipe(connection->buffer, sizeof connection->buffer);
}
