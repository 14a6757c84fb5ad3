/*
 * Swaps descriptor 1 for an unlinked temporary file and keeps a duplicate of the old one to put
 * back. Stdio is flushed before each switch and each read, so buffered text lands on the right
 * side. Reading uses pread(), which leaves the file offset shared with the writers alone.
 */
#include "capture.h"

#include <fcntl.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace testutil {

StdoutCapture::StdoutCapture()
{
    fflush(stdout);
    char path[] = "/tmp/orvalt-capture-XXXXXX";
    file_ = mkostemp(path, O_CLOEXEC);
    if (file_ < 0)
        throw std::runtime_error("mkostemp failed");
    unlink(path);
    saved_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved_ < 0 || dup2(file_, STDOUT_FILENO) < 0)
        throw std::runtime_error("cannot redirect stdout");
}

StdoutCapture::~StdoutCapture()
{
    fflush(stdout);
    std::string replay;
    if (::testing::Test::HasFailure())
        replay = log_ + Text();
    if (saved_ >= 0) {
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    // Printed only after descriptor 1 is restored, or the replay would go into the capture file.
    if (!replay.empty()) {
        fprintf(stdout, "---- captured output ----\n%s\n---- end of captured output ----\n", replay.c_str());
        fflush(stdout);
    }
    if (file_ >= 0)
        close(file_);
}

std::string StdoutCapture::Text() const
{
    fflush(stdout);
    std::string out;
    char buf[4096];
    off_t offset = 0;
    for (;;) {
        ssize_t n = pread(file_, buf, sizeof buf, offset);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
        offset += n;
    }
    return out;
}

std::string StdoutCapture::Take()
{
    std::string out = Text();
    log_ += out;
    if (ftruncate(file_, 0) != 0)
        throw std::runtime_error("ftruncate failed");
    // Truncating does not move the shared offset; without the rewind the next write would leave a
    // gap of zero bytes before it.
    lseek(STDOUT_FILENO, 0, SEEK_SET);
    return out;
}

}  // namespace testutil
