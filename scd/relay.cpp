// The relay to a running instance, and the script-mode reading of status
// lines that turns them into the exit status.
#include "relay.h"

#include "listener.h"
#include "protocol.h"
#include "scd.h"
#include "text.h"
#include "textutil.h"

#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "thread.h"

namespace {

constexpr char kBanner[] = "OK Orvalt Smartcard Server ready";
constexpr char kStatusPrefix[] = "S ORVALTSCD-STATUS ";

// Shared by the relay's two threads; the socket is closed when the last of
// them lets go, so neither can write to a descriptor the other reused.
struct Relay {
    ScdConnection instance;
    ScdConnection console;
    ~Relay()
    {
        if (instance.socket >= 0)
            close(instance.socket);
    }
};

void WriteError(const std::string &text)
{
    // One write, so lines of different threads do not interleave.
    ssize_t ignored = write(STDERR_FILENO, text.data(), text.size());
    (void)ignored;
}

}  // namespace

bool HandleOrvaltSCDStatus(const char *line, size_t length, long *number)
{
    const size_t prefix = sizeof kStatusPrefix - 1;
    if (!line || length < 20 || strncasecmp(line, kStatusPrefix, prefix) != 0)
        return false;
    std::string rest(line + prefix, length - prefix);
    const char *start = rest.c_str();
    char *end = nullptr;
    errno = 0;
    long status = strtol(start, &end, 0);
    if (end == start)
        return false;  // no number: not a status
    if (errno == ERANGE || status > INT_MAX || status < INT_MIN)
        status = -1;
    exitCode = static_cast<int>(status);
    if (number)
        *number = status;

    while (*end == ' ' || *end == '\t')
        ++end;
    std::string text = end;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    if (text.empty())
        return true;
    // The text travelled escaped; shown on a terminal, it must be printable.
    std::string decoded(text.size() + 1, '\0');
    memcpy(decoded.data(), text.data(), text.size());
    char *rest_of_text = nullptr;
    char *plain = Next(decoded.data(), &rest_of_text, 1);
    std::string shown = plain ? plain : "";
    MakePrintable(shown.data());
    shown.resize(strlen(shown.c_str()));
    const char *kind = status == 0 || status == 2 || status == 3 ? "INFO" : status == 4 ? "WARNING" : "ERROR";
    WriteError(std::string("OrvaltSCD: ") + kind + ": " + shown + "\n");
    return true;
}

void NoteScriptReply(const char *line, size_t length)
{
    // Only one thread looks at replies in script mode: the console
    // connection's, or the relay's reader.
    static bool failureNamed = false;
    if (!line)
        return;
    auto isWord = [&](const char *word, size_t n) {
        return length >= n && strncasecmp(line, word, n) == 0 &&
               (length == n || line[n] == ' ' || line[n] == '\n' || line[n] == '\r');
    };
    if (isWord("ERR", 3)) {
        if (!failureNamed)
            exitCode = -1;
        failureNamed = false;
    } else if (isWord("OK", 2)) {
        failureNamed = false;
    } else {
        long status = 0;
        if (HandleOrvaltSCDStatus(line, length, &status) && status != 0)
            failureNamed = true;
    }
}

void HandleProxyInput(void *argument)
{
    std::unique_ptr<std::shared_ptr<Relay>> holder(static_cast<std::shared_ptr<Relay> *>(argument));
    Relay &relay = **holder;
    size_t length = 0;
    while (char *line = GetLine(&relay.console, &length)) {
        line[length] = '\n';
        if (!WriteRaw(&relay.instance, line, length + 1))
            return;
    }
    static const char kBye[] = "BYE --quiet\n";
    WriteRaw(&relay.instance, kBye, sizeof kBye - 1);
}

int ProxyListen(const char *path)
{
    int fd = ProxyConnect(path);
    if (fd < 0)
        return 0;
    fprintf(stderr, "Connected to existing instance: %s\n", path);

    std::shared_ptr<Relay> relay;
    try {
        relay = std::make_shared<Relay>();
    } catch (const std::bad_alloc &) {
        close(fd);
        perror("calloc");
        exitCode = 1;
        return 1;
    }
    relay->instance.socket = fd;
    relay->console.socket = SCD_CONSOLE;

    size_t length = 0;
    char *banner = GetLine(&relay->instance, &length);
    if (!banner || strcasecmp(banner, kBanner) != 0) {
        std::string shown = banner ? banner : "";
        MakePrintable(shown.data());
        WriteError("Unexpected banner: " + std::string(shown.c_str()) + "\n");
        exitCode = 1;
        return 1;
    }
    // A one-shot command shows what it would show run here: no greeting.
    if (!InScriptMode()) {
        std::string greeting = std::string(banner) + "\n";
        WriteRaw(&relay->console, greeting.data(), greeting.size());
    }

    std::unique_ptr<std::shared_ptr<Relay>> forInput;
    try {
        forInput = std::make_unique<std::shared_ptr<Relay>>(relay);
    } catch (const std::bad_alloc &) {
    }
    if (!forInput || Thread(HandleProxyInput, forInput.get()) != 0) {
        fprintf(stderr, "Could not start the relay\n");
        exitCode = 1;
        return 1;
    }
    forInput.release();  // the input thread owns it now

    std::string payload;
    while (char *line = GetLine(&relay->instance, &length)) {
        if (InScriptMode()) {
            NoteScriptReply(line, length);
            // The instance sends a socket client the card list and the owner
            // trust as data; run here they are plain lines.
            if (length >= 2 && line[0] == 'D' && line[1] == ' ') {
                payload.clear();
                AppendUnescaped(payload, std::string_view(line + 2, length - 2));
                if (!WriteRaw(&relay->console, payload.data(), payload.size()))
                    break;
                continue;
            }
        }
        line[length] = '\n';
        if (!WriteRaw(&relay->console, line, length + 1))
            break;
    }
    // The input thread may still hold the socket: stop it there, the last
    // owner closes it.
    shutdown(fd, SHUT_RDWR);
    return 1;
}
