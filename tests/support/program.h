// Runs programs as child processes, each with an argument vector (never a
// shell line): to completion with standard input fed from a text and the
// output captured (RunProgram), for black-box tests of the delivered programs
// and for command-line tools; or in the background for the life of an object
// (BackgroundProcess), for peers and the simulator.
//
// A program named without a slash is looked up in PATH.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace testutil {

// The delivered programs that the end-to-end tests run, as built.
#ifdef CLIENTCONFIG_PATH
inline const std::string kClientConfig = CLIENTCONFIG_PATH;
#endif
#ifdef ORVALTSCD_PATH
inline const std::string kScdDaemon = ORVALTSCD_PATH;
#endif

struct ProgramOptions {
    // Environment changes for the child: "NAME=value" sets, "NAME" unsets.
    std::vector<std::string> env;
    // Written to the child's standard input, which then reaches its end.
    std::string input;
    int timeout_ms = 120000;
    // When set, standard output and error are appended to this file (made
    // 0600 when missing) instead of being captured.
    std::string output_file;
    // When set, standard output alone goes to this existing file or device
    // (/dev/full, say); standard error is still captured.
    std::string stdout_path;
    // Standard descriptors (0 to 2) that the program starts with closed.
    std::vector<int> closed;
};

struct ProgramResult {
    // The exit status, 128 + the signal number when a signal ended it, or -1
    // when the program could not be run or did not end in time (it is then
    // killed). A program that cannot be executed exits with 127.
    int status = -1;
    std::string out;  // standard output
    std::string err;  // standard error
};

// argv[0] is the program and the name it is invoked under.
ProgramResult RunProgram(const std::vector<std::string> &argv, const ProgramOptions &options = {});
// A peer tool (openssl, python3, gpg, ...) run to completion with the input
// on its standard input.
ProgramResult RunPeer(const std::vector<std::string> &argv, const std::string &input = "");
// The same with the invoked name given apart from the program.
ProgramResult RunProgramAs(const std::string &path, const std::vector<std::string> &argv,
                           const ProgramOptions &options = {});

struct BackgroundOptions {
    // Standard output and error go here; the file is made afresh (0600).
    std::string output_file;
    // Environment changes, as in ProgramOptions.
    std::vector<std::string> env;
    // How long Stop() waits after SIGTERM before it sends SIGKILL.
    std::chrono::milliseconds stop_grace{2000};
    // When set, standard error goes to this file (made afresh, 0600) and
    // only standard output to output_file.
    std::string error_file;
    // Standard input from a pipe that the object holds open (WriteInput,
    // CloseInput) instead of /dev/null: for programs that serve their input
    // until it ends.
    bool input_pipe = false;
};

// A program running in the background with standard input from /dev/null;
// stopped and reaped on destruction.
class BackgroundProcess {
public:
    // Throws std::runtime_error when the output file cannot be made or the
    // process cannot be forked; a program that cannot be executed ends at
    // once with status 127 and "exec failed" in its output.
    BackgroundProcess(const std::vector<std::string> &argv, const BackgroundOptions &options);
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess &) = delete;
    BackgroundProcess &operator=(const BackgroundProcess &) = delete;

    // False once the process has ended; it is then reaped and wait_status()
    // tells how it ended.
    bool running();
    // SIGTERM, then SIGKILL when it has not ended within the grace period;
    // reaps it. Nothing when it has already ended.
    void Stop();
    pid_t pid() const { return pid_; }  // -1 once reaped
    // With input_pipe: writes all of text to the program's standard input
    // (false when it cannot be written), or lets the input end.
    bool WriteInput(const std::string &text);
    void CloseInput();
    int wait_status() const { return wait_status_; }  // as waitpid() gives it

private:
    pid_t pid_ = -1;
    int wait_status_ = 0;
    int input_ = -1;
    std::chrono::milliseconds stop_grace_;
};

}  // namespace testutil
