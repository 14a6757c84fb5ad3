// Standard input from a pipe for the life of the object, for code that reads
// descriptor 0 itself: the test writes what is typed and may end the input.
#pragma once

#include <string>
#include <string_view>

namespace testutil {

class PipedStdin {
public:
    // Throws std::runtime_error when the pipe cannot be made.
    PipedStdin();
    ~PipedStdin();  // the original standard input comes back
    PipedStdin(const PipedStdin &) = delete;
    PipedStdin &operator=(const PipedStdin &) = delete;

    // Writes all bytes, or throws; the pipe holds at least 1 MiB where the
    // system allows it, more than one write here should need. A view, so
    // that a test's secret is written without a copy of its own.
    void Type(std::string_view bytes);
    // Closes the writing end: readers then see the end of input.
    void EndInput();
    // What is still unread, without waiting.
    std::string Unread();

private:
    int saved_ = -1;
    int writer_ = -1;
};

}  // namespace testutil
