// Runs a program as a child process with its standard input fed from a text
// and its standard output and error captured, for black-box tests of the
// delivered programs.
#pragma once

#include <string>
#include <vector>

namespace testutil {

struct ProgramOptions {
    // Environment changes for the child: "NAME=value" sets, "NAME" unsets.
    std::vector<std::string> env;
    // Written to the child's standard input, which then reaches its end.
    std::string input;
    int timeout_ms = 60000;
};

struct ProgramResult {
    // The exit status, 128 + the signal number when a signal ended it, or -1
    // when the program could not be run or did not end in time (it is then
    // killed).
    int status = -1;
    std::string out;  // standard output
    std::string err;  // standard error
};

// argv[0] is the path of the program and the name it is invoked under.
ProgramResult RunProgram(const std::vector<std::string> &argv, const ProgramOptions &options = {});
// The same with the invoked name given apart from the path.
ProgramResult RunProgramAs(const std::string &path, const std::vector<std::string> &argv,
                           const ProgramOptions &options = {});

}  // namespace testutil
