// Captures what the code under test writes to file descriptor 1 (the console
// framework writes there with write(2), bypassing stdio).
#pragma once

#include <string>

namespace testutil {

// While it lives, descriptor 1 goes to an anonymous temporary file; Text()
// returns everything written so far. The original descriptor is restored on
// destruction. GoogleTest's own messages land in the capture too: when the
// running test has failed, the destructor replays everything captured to the
// real standard output, so failures stay visible. Not nestable.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;

    std::string Text() const;
    // Returns the text and starts afresh.
    std::string Take();

private:
    int saved_ = -1;
    int file_ = -1;
    std::string log_;  // what Take() handed out, for the replay
};

}  // namespace testutil
