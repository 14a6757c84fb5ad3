// Key decoding over arbitrary input bytes, and the filter that makes outside
// text safe for the terminal.
#include "cli_internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    cliState.interactive = 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)  // stays within one pipe buffer
        return 0;

    std::string visible = CLIVisibleText(std::string_view(reinterpret_cast<const char *>(data), size));
    for (unsigned char c : visible)
        if (c < 0x20 || c == 0x7f)
            abort();  // a control character got through

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return 0;
    if (write(fds[1], data, size) != static_cast<ssize_t>(size))
        abort();
    close(fds[1]);
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
    for (size_t events = 0;; ++events) {
        if (events > size + 1)
            abort();  // every event consumes input or ends it
        CliEvent e = CLIGetEvent(0);
        if (memchr(e.text, '\0', sizeof e.text) == nullptr)
            abort();
        if (e.kind == CLI_EVENT_END_OF_INPUT)
            break;  // (a NUL or 0xFF byte reads as nothing: a time-out that still used a byte)
    }
    return 0;
}
