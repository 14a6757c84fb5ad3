/*
 * Puts a pipe in place of descriptor 0 and keeps the writing end, so bytes given to Type() wait in
 * the kernel until something reads standard input. The constructor saves a duplicate of the old
 * descriptor, which the destructor puts back after ending the input.
 */
#include "piped_stdin.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

namespace testutil {

PipedStdin::PipedStdin()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("PipedStdin: pipe");
    // Numbered 3 or above, so the duplicate cannot take a standard descriptor's place.
    saved_ = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved_ < 0 || dup2(fds[0], STDIN_FILENO) != STDIN_FILENO) {
        close(fds[0]);
        close(fds[1]);
        throw std::runtime_error("PipedStdin: cannot replace standard input");
    }
    close(fds[0]);
    writer_ = fds[1];
    fcntl(writer_, F_SETPIPE_SZ, 1 << 20);  // best effort
    // More than the pipe holds fails instead of waiting for a reader forever.
    fcntl(writer_, F_SETFL, fcntl(writer_, F_GETFL) | O_NONBLOCK);
}

PipedStdin::~PipedStdin()
{
    EndInput();
    dup2(saved_, STDIN_FILENO);
    close(saved_);
}

void PipedStdin::Type(std::string_view bytes)
{
    if (writer_ < 0 || write(writer_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("PipedStdin: the input could not be written whole");
}

void PipedStdin::EndInput()
{
    if (writer_ >= 0)
        close(writer_);
    writer_ = -1;
}

std::string PipedStdin::Unread()
{
    // With the writer still open, a blocking read of an empty pipe would hang; the flags are put
    // back for later readers.
    int flags = fcntl(STDIN_FILENO, F_GETFL);
    fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(STDIN_FILENO, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    fcntl(STDIN_FILENO, F_SETFL, flags);
    return out;
}

}  // namespace testutil
