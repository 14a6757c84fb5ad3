/*
 * Starts child processes through fork and exec and collects their results. ResolveProgram() and
 * ExecImage prepare the path, arguments and environment in the parent, and ExecImage::Exec() does
 * the child's part. RunProgramAs() feeds input and drains output in one poll loop under a single
 * deadline, then reaps the child; RunProgram() and RunPeer() lead into it. BackgroundProcess keeps
 * the pid instead, and reaps through running() or Stop().
 */
#include "program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace testutil {

namespace {

struct Fd {
    int fd = -1;
    ~Fd() { Close(); }
    void Close()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
};

// End 0 is for reading and end 1 for writing. A closed end becomes -1, so closing twice is
// harmless and the destructor closes only what is left.
struct Pipe {
    int fd[2] = {-1, -1};
    ~Pipe()
    {
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
    bool Open() { return pipe2(fd, O_CLOEXEC) == 0; }
    void Close(int end)
    {
        if (fd[end] >= 0)
            close(fd[end]);
        fd[end] = -1;
    }
};

// The argument vector and environment of a child, made before fork: between
// fork and exec the child may only make async-signal-safe calls, since the
// test program may run threads (peers, scripted servers).
// A bare program name looked up in PATH and then in the system directories,
// which an unprivileged user's PATH may lack (nginx lives in /usr/sbin).
std::string ResolveProgram(const std::string &name)
{
    if (name.empty() || name.find('/') != std::string::npos)
        return name;
    std::string dirs = getenv("PATH") ? getenv("PATH") : "";
    dirs += ":/usr/local/sbin:/usr/sbin:/sbin";
    size_t start = 0;
    // Empty entries are skipped, not taken as the current directory: for ":/usr/bin" the first
    // pass has start and end both 0, and the second begins at 1.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        if (end > start) {
            std::string candidate = dirs.substr(start, end - start) + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        start = end + 1;
    }
    // Nothing was found: the bare name goes on to execvpe, whose failure the child reports.
    return name;
}

class ExecImage {
public:
    // argp_ and envp_ point into the strings held here, so the object must stay where it is until
    // exec. An empty envp_ means that the child gets the parent's environ as it stands.
    ExecImage(const std::vector<std::string> &argv, const std::vector<std::string> &env_changes) : argv_(argv)
    {
        for (std::string &a : argv_)
            argp_.push_back(a.data());
        argp_.push_back(nullptr);
        if (env_changes.empty())
            return;
        for (char **e = environ; *e; ++e)
            env_.emplace_back(*e);
        for (const std::string &change : env_changes) {
            const size_t eq = change.find('=');
            // "A=1" and "A" both give the prefix "A=", so either removes an existing entry; only
            // the form with the equals sign is then added. A change with an empty name is skipped.
            const std::string prefix = change.substr(0, eq) + "=";
            if (eq == 0)
                continue;
            std::erase_if(env_, [&](const std::string &e) { return e.starts_with(prefix); });
            if (eq != std::string::npos)
                env_.push_back(change);
        }
        // Pointers are taken only once env_ is final, since adding or erasing entries can move the
        // strings.
        for (std::string &e : env_)
            envp_.push_back(e.data());
        envp_.push_back(nullptr);
    }
    ExecImage(const ExecImage &) = delete;
    ExecImage &operator=(const ExecImage &) = delete;

    // In the child: standard input, output and error from the descriptors
    // given, every other descriptor closed, then the program.
    [[noreturn]] void Exec(const char *path, int in, int out, int err, const std::vector<int> &closed) const
    {
        if (dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0)
            _exit(127);
        close_range(3, ~0U, 0);
        // This comes after dup2, which would otherwise open these descriptors again.
        for (int fd : closed)
            if (fd >= STDIN_FILENO && fd <= STDERR_FILENO)
                close(fd);
        // An ignored signal stays ignored across exec, and the parent ignores SIGPIPE while
        // RunProgramAs() runs.
        signal(SIGPIPE, SIG_DFL);
        execvpe(path, argp_.data(), envp_.empty() ? environ : envp_.data());
        static const char msg[] = "exec failed: ";
        (void)!write(STDERR_FILENO, msg, sizeof msg - 1);
        (void)!write(STDERR_FILENO, path, strlen(path));
        (void)!write(STDERR_FILENO, "\n", 1);
        _exit(127);
    }

private:
    std::vector<std::string> argv_;
    std::vector<char *> argp_;
    std::vector<std::string> env_;
    std::vector<char *> envp_;
};

}  // namespace

ProgramResult RunPeer(const std::vector<std::string> &argv, const std::string &input)
{
    ProgramOptions options;
    options.input = input;
    return RunProgram(argv, options);
}

// Any return before the fork leaves the default status of -1. The path picks the program, while
// argv[0] is only the name it sees.
ProgramResult RunProgramAs(const std::string &path, const std::vector<std::string> &argv,
                           const ProgramOptions &options)
{
    ProgramResult result;
    // A child that ends before reading all its input must not kill us with SIGPIPE.
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);
    // Restores the previous SIGPIPE action on whichever return is taken; the action is shared by
    // the whole process.
    struct RestorePipe {
        struct sigaction *previous;
        ~RestorePipe() { sigaction(SIGPIPE, previous, nullptr); }
    } restore{&previous};
    Pipe in, out, err;
    Fd file, stdout_file;
    if (!options.output_file.empty()) {
        file.fd = open(options.output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (file.fd < 0)
            return result;
    } else if (!out.Open() || !err.Open()) {
        return result;
    }
    // Has effect only without output_file. The unused pipe is closed, and its ends of -1 keep the
    // loop below from waiting on it.
    if (!options.stdout_path.empty() && file.fd < 0) {
        stdout_file.fd = open(options.stdout_path.c_str(), O_WRONLY | O_CLOEXEC);
        if (stdout_file.fd < 0)
            return result;
        out.Close(0);
        out.Close(1);
    }
    if (!in.Open())
        return result;
    const ExecImage image(argv, options.env);
    const std::string program = ResolveProgram(path);

    pid_t pid = fork();
    if (pid < 0)
        return result;
    if (pid == 0)
        image.Exec(program.c_str(), in.fd[0],
                   file.fd >= 0 ? file.fd : stdout_file.fd >= 0 ? stdout_file.fd : out.fd[1],
                   file.fd >= 0 ? file.fd : err.fd[1], options.closed);
    // The parent must drop its copies of the child's ends: while it held a writing end, the output
    // pipes would never reach their end.
    in.Close(0);
    out.Close(1);
    err.Close(1);
    file.Close();
    stdout_file.Close();
    // A blocking write larger than the room in the pipe could stall here while the child stalls on
    // its own full output pipe.
    fcntl(in.fd[1], F_SETFL, O_NONBLOCK);

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(options.timeout_ms);
    size_t written = 0;
    if (options.input.empty())
        in.Close(1);
    while (out.fd[0] >= 0 || err.fd[0] >= 0 || in.fd[1] >= 0) {
        // poll() ignores negative descriptors and reports no events for them, so closed streams
        // can stay in the array.
        struct pollfd fds[3] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}, {in.fd[1], POLLOUT, 0}};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            break;
        int rc = poll(fds, 3, static_cast<int>(left));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            break;
        for (int k = 0; k < 2; ++k) {
            // Tests for any event, since a hang-up can come without POLLIN; the read then returns
            // 0 and closes that stream.
            if (!fds[k].revents)
                continue;
            char buf[4096];
            ssize_t n = read(fds[k].fd, buf, sizeof buf);
            if (n > 0)
                (k == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR)
                (k == 0 ? out : err).Close(0);
        }
        if (fds[2].revents) {
            ssize_t n = write(in.fd[1], options.input.data() + written, options.input.size() - written);
            if (n > 0)
                written += static_cast<size_t>(n);
            // A full pipe or an interrupted call is tried again on a later pass. Other errors,
            // such as a child that has closed its input, end the feeding without failing the run.
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == options.input.size())
                in.Close(1);
        }
    }
    in.Close(1);
    int status = 0;
    bool ended = false;
    // A child can close its output and still run, so its end is awaited separately, within the
    // same deadline.
    while (Clock::now() < deadline) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            ended = true;
            break;
        }
        usleep(5000);
    }
    // Output captured so far is still returned, with status -1.
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return result;
    }
    // A child ended by SIGKILL, signal 9, gives 137.
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.status = 128 + WTERMSIG(status);
    return result;
}

ProgramResult RunProgram(const std::vector<std::string> &argv, const ProgramOptions &options)
{
    if (argv.empty())
        return {};
    return RunProgramAs(argv[0], argv, options);
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string> &argv, const BackgroundOptions &options)
    : stop_grace_(options.stop_grace)
{
    if (argv.empty())
        throw std::runtime_error("background process: no program given");
    auto make = [&](const std::string &path) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            throw std::runtime_error("cannot start " + argv[0] + ": cannot make " + path + ": " + strerror(errno));
        return fd;
    };
    Fd out, err, null_in;
    Pipe in;
    out.fd = make(options.output_file);
    if (!options.error_file.empty())
        err.fd = make(options.error_file);
    if (options.input_pipe) {
        if (!in.Open())
            throw std::runtime_error("cannot start " + argv[0] + ": no pipe: " + strerror(errno));
    } else {
        null_in.fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null_in.fd < 0)
            throw std::runtime_error("cannot start " + argv[0] + ": cannot open /dev/null: " + strerror(errno));
    }
    const ExecImage image(argv, options.env);
    const std::string program = ResolveProgram(argv[0]);
    pid_ = fork();
    if (pid_ == 0)
        image.Exec(program.c_str(), options.input_pipe ? in.fd[0] : null_in.fd, out.fd, err.fd >= 0 ? err.fd : out.fd, {});
    if (pid_ < 0)
        throw std::runtime_error("cannot start " + argv[0] + ": fork failed: " + strerror(errno));
    // Ownership of the writing end moves to the object; the -1 keeps the local Pipe from closing
    // it on return.
    if (options.input_pipe) {
        input_ = in.fd[1];
        in.fd[1] = -1;
    }
}

BackgroundProcess::~BackgroundProcess()
{
    CloseInput();
    Stop();
}

// The pipe is blocking, so this waits while it is full and the program is not reading. After
// CloseInput() any text that is not empty gives false.
bool BackgroundProcess::WriteInput(const std::string &text)
{
    // A program that has gone must not end the test with SIGPIPE.
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);
    size_t written = 0;
    while (input_ >= 0 && written < text.size()) {
        ssize_t n = write(input_, text.data() + written, text.size() - written);
        if (n > 0)
            written += static_cast<size_t>(n);
        else if (!(n < 0 && errno == EINTR))
            break;
    }
    sigaction(SIGPIPE, &previous, nullptr);
    return written == text.size();
}

void BackgroundProcess::CloseInput()
{
    if (input_ >= 0)
        close(input_);
    input_ = -1;
}

bool BackgroundProcess::running()
{
    if (pid_ <= 0)
        return false;
    // waitpid() gives 0 while the child runs. ECHILD means that it was reaped elsewhere, in which
    // case wait_status_ is not updated. Clearing pid_ keeps Stop() from signalling a number the
    // system may have reused.
    pid_t r = waitpid(pid_, &wait_status_, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
        pid_ = -1;
        return false;
    }
    return true;
}

void BackgroundProcess::Stop()
{
    if (!running())
        return;
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + stop_grace_;
    while (running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            // SIGKILL cannot be caught or ignored, so a blocking wait will do; it is repeated only
            // when a signal interrupts it.
            while (waitpid(pid_, &wait_status_, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace testutil
