// Child processes of the configuration utility, and the small path and file
// helpers of its GnuPG commands.
#include "process.h"

#include "clientconfig.h"
#include "sysutil.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Starts a program without a shell, waits for it and reduces its end to one status number; small
// path and text helpers stand beside this. RunCmdF passes through RunCmdV to RunCmd, which splits
// the text into words and meets RunCmdArgs in Run. Run picks the output's destination from the
// global verbosity, while RunCmdOutput goes its own way and hands the captured text back to the
// caller. Both end in Spawn, and both must read the console mode before switching to 'B', so that
// they can put it back afterwards.
extern char **environ;

namespace {

constexpr size_t kMaxArguments = 99;
constexpr size_t kLineBufferSize = 4095;  // formatted literal lines: 4094 characters and the terminator
// The status shells also use for a command that was not found, so callers see the same number
// either way.
constexpr int kCannotExecute = 127;

// A fixed set, independent of the locale, and defined for negative char values too, which isspace
// is not.
bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Ends the whole line, inside quotes too.
bool EndsLine(char c)
{
    return c == '\0' || c == '\n' || c == '\r';
}

enum class Output { Console, Discard, Capture };

// Echoing a command and showing its output are separate choices: with RUNCMD_DISCARD and echo
// level 1, verbosity 2 prints the command but still drops its output, and verbosity 3 shows both.
Output Destination(int outputMode, int echoLevel)
{
    const bool echoed = verbose >= echoLevel;
    if (outputMode == RUNCMD_CAPTURE)
        return echoed ? Output::Console : Output::Capture;
    if (outputMode == RUNCMD_DISCARD)
        return echoed && verbose >= 3 ? Output::Console : Output::Discard;
    return Output::Console;
}

// The vector as a line the tokenizer would split back into the same words,
// for the echo.
std::string DisplayLine(const std::vector<std::string> &args)
{
    std::string line;
    for (const std::string &a : args) {
        if (!line.empty())
            line += ' ';
        // An empty argument counts as not plain, so it shows up in the echo as a pair of quotes
        // instead of vanishing.
        bool plain = !a.empty();
        for (char c : a)
            if (IsSpace(c) || c == '"' || c == '\'' || c == '\\')
                plain = false;
        if (plain) {
            line += a;
            continue;
        }
        line += '"';
        for (char c : a) {
            switch (c) {
            case '"': line += "\\\""; break;
            case '\'': line += "\\'"; break;
            case '\\': line += "\\\\"; break;
            case '\n': line += "\\n"; break;
            case '\r': line += "\\r"; break;
            case '\t': line += "\\t"; break;
            case '\v': line += "\\v"; break;
            default: line += c;
            }
        }
        line += '"';
    }
    return line;
}

// Opens the capture file that GetTempFile made, for the child's output. It
// must still be the private regular file we created: nothing else may have
// taken its name in between.
int OpenCaptureFile(const std::string &path)
{
    // Read access is needed because RunCmdOutput reads the result back through this descriptor.
    // O_NOFOLLOW makes the open fail on a symbolic link. O_CLOEXEC keeps this descriptor out of
    // the executed program; the dup2 copies in Spawn do not inherit that flag.
    int fd = open(path.c_str(), O_RDWR | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    // The checks use the open descriptor, not the name, so they describe the very file that will
    // be written. A link count other than 1 means a second name leads to it. Mode 0600 passes;
    // 0640 fails, since 0640 & 077 is 040.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1 ||
        (st.st_mode & 077) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Where execvp would look for the program, worked out before the fork so that
// the child only has to call execve.
std::vector<std::string> Candidates(const std::string &program)
{
    if (program.find('/') != std::string::npos)
        return {program};
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/bin:/usr/bin";
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t colon = dirs.find(':', start);
        std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        // An empty PATH entry means the current directory: "/usr/bin::/opt" with gpg gives
        // "/usr/bin/gpg", "./gpg" and "/opt/gpg", in search order. A PATH that is set but empty
        // gives just "./gpg".
        out.push_back((dir.empty() ? std::string(".") : dir) + "/" + program);
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    return out;
}

// Exit code 2 stays 2, and a child killed by signal 9 gives 137. A program that itself exits with
// 137 cannot be told apart from that.
int StatusOf(int waitStatus)
{
    if (WIFEXITED(waitStatus))
        return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus))
        return 128 + WTERMSIG(waitStatus);
    return 255;
}

// Forks and executes; outFd (or -1) becomes the child's standard output and
// error. -1 when no child could be created.
int Spawn(const std::vector<std::string> &args, int outFd)
{
    if (args.empty())
        return kCannotExecute;
    // Everything the child needs is built here: between fork and exec only
    // async-signal-safe calls may run, since another thread (the spinner)
    // may hold locks that the child would inherit held.
    std::vector<char *> argv;
    // These pointers lead into the strings of args, and those in paths into candidates, so neither
    // vector may change or go away before the fork. execve needs the closing null pointer.
    argv.reserve(args.size() + 1);
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const std::vector<std::string> candidates = Candidates(args[0]);
    std::vector<const char *> paths;
    for (const std::string &c : candidates)
        paths.push_back(c.c_str());
    sigset_t none;
    sigemptyset(&none);
    struct sigaction deflt;
    memset(&deflt, 0, sizeof deflt);
    deflt.sa_handler = SIG_DFL;
    sigemptyset(&deflt.sa_mask);

    // Nothing buffered may be written twice, by parent and child.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        // dup2 leaves both copies open across execve. The original is closed only when it lies
        // above 2, as otherwise the close would take away standard output or error itself.
        if (outFd >= 0) {
            dup2(outFd, STDOUT_FILENO);
            dup2(outFd, STDERR_FILENO);
            if (outFd > STDERR_FILENO)
                close(outFd);
        }
        // The library ignores SIGPIPE; programs expect it at its default.
        sigaction(SIGPIPE, &deflt, nullptr);
        // The signal mask survives execve, so signals blocked in the calling thread would stay
        // blocked in the new program.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // execve returns only on failure, so reaching the next turn means this candidate could not
        // be run, for whatever reason.
        for (const char *p : paths)
            execve(p, argv.data(), environ);
        // _exit skips the exit handlers and stdio buffers copied from the parent, which exit would
        // run and flush a second time.
        _exit(kCannotExecute);
    }
    int waitStatus = 0;
    pid_t r;
    // A signal handled in the parent can interrupt the wait; giving up then would leave the child
    // unreaped and its status lost.
    do {
        r = waitpid(pid, &waitStatus, 0);
    } while (r < 0 && errno == EINTR);
    return r == pid ? StatusOf(waitStatus) : 255;
}

// The text in shown serves the echo alone; what runs is args. The mode is restored only after the
// captured output has been printed, because that printing starts another child.
int Run(int outputMode, int echoLevel, const std::vector<std::string> &args, const std::string &shown)
{
    const int savedMode = CLIGetConsoleMode();
    if (verbose >= echoLevel)
        CLIInfo(0, "Executing: '%s'\n", CLIVisibleText(shown).c_str());

    Output where = Destination(outputMode, echoLevel);
    std::string capture;
    int fd = -1;
    if (where == Output::Capture) {
        if (char *name = GetTempFile("OrvaltConfigOutput")) {
            capture = name;
            free(name);
            fd = OpenCaptureFile(capture);
            if (fd < 0) {
                unlink(capture.c_str());
                capture.clear();
            }
        }
        // Without a capture file the output goes to the console.
    } else if (where == Output::Discard) {
        // If this open fails, fd stays -1 and the child writes to the console, as it does without
        // a capture file.
        fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    }

    // The child meets the terminal in its normal line mode.
    CLIAction(CLI_ACTION_RESET, 0);
    CLISetConsoleMode('B');
    int status = Spawn(args, fd);
    if (fd >= 0)
        close(fd);
    if (!capture.empty()) {
        // This call comes back into Run, but RUNCMD_CONSOLE never captures, so the nesting ends
        // after one level. Its result is ignored: the caller gets the status of the failed
        // command, not that of cat.
        if (status != 0)
            RunCmdArgs(RUNCMD_CONSOLE, 3, {"/bin/cat", capture});
        unlink(capture.c_str());
    }
    CLISetConsoleMode(savedMode);
    return status;
}

}  // namespace

int RunCmdArgs(int outputMode, int echoLevel, const std::vector<std::string> &args)
{
    return Run(outputMode, echoLevel, args, DisplayLine(args));
}

int RunCmdOutput(int echoLevel, const std::vector<std::string> &args, std::string &output, size_t limit)
{
    // Cleared before anything can fail, so a caller never finds text from an earlier run after a
    // -1.
    output.clear();
    const int savedMode = CLIGetConsoleMode();
    if (verbose >= echoLevel)
        CLIInfo(0, "Executing: '%s'\n", CLIVisibleText(DisplayLine(args)).c_str());
    char *name = GetTempFile("OrvaltConfigOutput");
    if (!name)
        return -1;
    std::string capture = name;
    free(name);
    int fd = OpenCaptureFile(capture);
    if (fd < 0) {
        unlink(capture.c_str());
        return -1;
    }
    CLIAction(CLI_ACTION_RESET, 0);
    CLISetConsoleMode('B');
    int status = Spawn(args, fd);
    CLISetConsoleMode(savedMode);
    // Read back through the descriptor we wrote: the name may have been
    // replaced in the meantime, the open file cannot.
    if (lseek(fd, 0, SEEK_SET) == 0) {
        char buffer[4096];
        while (output.size() < limit) {
            // The request shrinks to what the limit still allows: with a limit of 5000 the largest
            // reads are 4096 and then 904 bytes. Output beyond the limit is dropped without
            // notice, and the status does not show it.
            ssize_t n = read(fd, buffer, std::min(sizeof buffer, limit - output.size()));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            output.append(buffer, static_cast<size_t>(n));
        }
    }
    close(fd);
    unlink(capture.c_str());
    return status;
}

int RunCmd(int outputMode, int echoLevel, char *line)
{
    char empty[1] = {'\0'};
    if (!line)
        line = empty;
    // This writes into the caller's buffer, so a string literal must not be passed. The words come
    // out the same either way, since the tokenizer treats both quotes alike, escaped or not; the
    // change shows in the echoed line.
    for (char *p = line; *p; ++p)
        if (*p == '\'')
            *p = '"';
    return Run(outputMode, echoLevel, SplitCommandLine(line), line);
}

int RunCmdV(int outputMode, int echoLevel, const char *format, va_list args)
{
    // Starting out empty lets a null format reach RunCmd as an empty line, which splits into no
    // words and ends as 127 in Spawn.
    char line[kLineBufferSize] = "";
    if (format)
        vsnprintf(line, sizeof line, format, args);
    return RunCmd(outputMode, echoLevel, line);
}

int RunCmdF(int outputMode, int echoLevel, const char *format, ...)
{
    if (!format)
        return -1;
    va_list args;
    va_start(args, format);
    int status = RunCmdV(outputMode, echoLevel, format, args);
    va_end(args);
    return status;
}

// The pointer never moves past a character that ends the line, so the scan cannot run beyond the
// terminating NUL. Words after the 99th are ignored.
std::vector<std::string> SplitCommandLine(const char *line)
{
    std::vector<std::string> words;
    if (!line)
        return words;
    const char *p = line;
    bool lineEnded = false;
    while (!lineEnded && words.size() < kMaxArguments) {
        while (*p == ' ' || *p == '\t' || *p == '\v' || *p == '\f')
            ++p;
        if (EndsLine(*p))
            break;
        std::string word;
        bool quoted = false;
        bool cut = false;  // a \0 ended the word's text; the rest is consumed
        for (;;) {
            char c = *p;
            if (EndsLine(c)) {
                lineEnded = true;
                break;
            }
            ++p;
            if (c == '"' || c == '\'') {
                // Either quote toggles the same flag, so the two kinds do not nest: "a'b c" opens
                // at the first mark, closes at the apostrophe and splits at the blank. Quotes do
                // not end a word either: x"y z"w is the single word xy zw.
                quoted = !quoted;
                continue;
            }
            if (c == '\\') {
                char e = *p;
                // A backslash at the very end is dropped and the word so far is kept; stepping
                // over the NUL here would read past the line.
                if (e == '\0') {
                    lineEnded = true;
                    break;
                }
                ++p;
                char out = '\0';
                switch (e) {
                case '\\': out = '\\'; break;
                case '"':
                case '\'': out = '"'; break;
                case '0': cut = true; break;
                case 'n': out = '\n'; break;
                case 'r': out = '\r'; break;
                case 't': out = '\t'; break;
                case 'v': out = '\v'; break;
                default: break;  // both characters are dropped
                }
                // After \0 the scan goes on to the word's end but adds nothing: ab\0cd ef gives ab
                // and ef.
                if (out && !cut)
                    word += out;
                continue;
            }
            if (!quoted && IsSpace(c))
                break;
            if (!cut)
                word += c;
        }
        // An empty pair of quotes or a word that starts with \0 gets here, and whatever follows it
        // is lost: a "" b gives just a.
        if (word.empty())
            break;  // an empty word ends the list
        words.push_back(std::move(word));
    }
    return words;
}

// The result points into text itself, so it lives no longer than text does.
const char *SkipSpace(const char *text)
{
    if (!text)
        return nullptr;
    while (*text && IsSpace(*text))
        ++text;
    return *text ? text : nullptr;
}

std::string AppendPath(const char *directory, const char *name, int mustExist)
{
    if (!directory || !name)
        return {};
    std::string dir = directory;
    // The directory "/" becomes empty here and gets its slash back below, so "/" with "tmp" gives
    // "/tmp".
    while (!dir.empty() && (dir.back() == '/' || dir.back() == '\\'))
        dir.pop_back();
    std::string path;
    // "/home/x/" with ".bak" gives "/home/x.bak". Every name with a leading dot is joined this
    // way, hidden files included, so ".conf" does not land inside the directory.
    if (name[0] == '.') {
        path = dir + name;
    } else {
        if (name[0] == '/' || name[0] == '\\')
            ++name;
        path = dir + "/" + name;
    }
    if (mustExist && !FileExists(path.c_str(), nullptr, nullptr, nullptr))
        return {};
    return path;
}

int ReadDataFromFile(const char *path, std::string &data)
{
    if (!path) {
        CLIError(0, "filename cannot be NULL\n");
        return 0;
    }
    const std::string shown = CLIVisibleText(path);
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the check below
    // then refuses it as no regular file.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        CLIError(0, "Error reading %s. [2/%d]\n", shown.c_str(), errno);
        return 0;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        CLIError(0, "Cannot access %s.\n", shown.c_str());
        return 0;
    }
    std::string text;
    try {
        // An enormous size makes resize throw; catching it here allows the descriptor to be closed
        // and an error reported.
        text.resize(static_cast<size_t>(st.st_size));
    } catch (const std::exception &) {
        close(fd);
        CLIError(0, "Could not allocate memory. [5]\n");
        return 0;
    }
    size_t got = 0;
    int readErrno = 0;
    // Reading stops at the size seen by fstat, so bytes appended meanwhile are left out, and a
    // file that shrank ends the loop early.
    while (got < text.size()) {
        ssize_t n = read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            readErrno = n < 0 ? errno : 0;
            break;
        }
        got += static_cast<size_t>(n);
    }
    close(fd);
    text.resize(got);
    // For an empty file the message ends in [1/0], as no read failed.
    if (got == 0) {
        CLIError(0, "Error reading %s. [1/%d]\n", shown.c_str(), readErrno);
        return 0;
    }
    text.resize(strnlen(text.c_str(), text.size()));
    size_t first = 0;
    while (first < text.size() && IsSpace(text[first]))
        ++first;
    size_t last = text.size();
    while (last > first && IsSpace(text[last - 1]))
        --last;
    // Assigned only on success, so a failed call leaves the caller's text as it was. A file of
    // nothing but white space counts as success and gives an empty text.
    data = text.substr(first, last - first);
    return 1;
}
