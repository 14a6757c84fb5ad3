/*
 * Forks a child that runs a test body and sends its findings back through one pipe and its
 * standard error through another. The constructor prepares the child's home and user before the
 * body runs; Wait() drains both pipes, reaps the child and keeps the result for later calls.
 * Failures before or at the fork are stored in the same place, so Wait() reports them without a
 * child. The throwaway user for such runs is looked up by name and created through useradd when
 * missing.
 */
#include "child.h"

#include "program.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace testutil {

namespace {

// Wait() turns this exit status into setup_failed, so a body that ends the process itself must not
// use it.
constexpr int kSetupFailed = 199;
constexpr const char *kUserName = "orvalt-test";

void WriteAllFd(int fd, const std::string &s)
{
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = write(fd, s.data() + off, s.size() - off);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            return;
        }
        off += static_cast<size_t>(n);
    }
}

[[noreturn]] void SetupFailed(int report_fd, const std::string &why)
{
    WriteAllFd(report_fd, why + ": " + strerror(errno));
    _exit(kSetupFailed);
}

std::string HomeOf(uid_t uid)
{
    struct passwd *pw = getpwuid(uid);
    return pw && pw->pw_dir ? pw->pw_dir : "";
}

// Drains both pipes until the child has closed them.
void Drain(int report_fd, int err_fd, std::string &report, std::string &err)
{
    // Both pipes are polled together because a child blocked on one full pipe would never close
    // the other, and reading them in turn could hang.
    struct pollfd fds[2] = {{report_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open_fds = 2;
    char buf[4096];
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? report : err).append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // poll() skips entries with a negative descriptor, so a finished pipe no longer
                // wakes the loop.
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
}

}  // namespace

ChildRun::ChildRun(const std::function<std::string()> &body, const ChildOptions &options)
{
    int report_pipe[2], err_pipe[2];
    if (pipe2(report_pipe, O_CLOEXEC) != 0) {
        early_.setup_failed = true;
        early_.report = "pipe failed";
        return;
    }
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(report_pipe[0]);
        close(report_pipe[1]);
        early_.setup_failed = true;
        early_.report = "pipe failed";
        return;
    }
    // Text still in stdio buffers would be copied by the fork and written twice, once by each
    // process.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(report_pipe[0]);
        close(err_pipe[0]);
        dup2(err_pipe[1], STDERR_FILENO);
        int rfd = report_pipe[1];
        // The home comes before the user switch, since unshare() and mount() need the privileges
        // that setuid() gives up.
        if (!options.private_home.empty()) {
            std::string why = EnterPrivateHome(options.private_home);
            if (!why.empty())
                SetupFailed(rfd, why);
        }
        if (options.switch_user) {
            // Groups go first and the user last: after setuid() to an ordinary user the process
            // may no longer change its groups.
            if (setgroups(0, nullptr) != 0 || setgid(options.gid) != 0 || setuid(options.uid) != 0)
                SetupFailed(rfd, "switching user");
        }
        std::string failures = body();
        WriteAllFd(rfd, failures);
        fflush(nullptr);
        // _exit() skips the exit handlers and static destructors inherited from the test program,
        // and stdio flushing with them, hence the flush just before.
        _exit(failures.empty() ? 0 : 1);
    }
    // The parent must drop its own write ends, or Drain() would never see end of file.
    close(report_pipe[1]);
    close(err_pipe[1]);
    if (pid < 0) {
        close(report_pipe[0]);
        close(err_pipe[0]);
        early_.setup_failed = true;
        early_.report = "fork failed";
        return;
    }
    pid_ = pid;
    report_fd_ = report_pipe[0];
    err_fd_ = err_pipe[0];
}

ChildRun::~ChildRun()
{
    // Wait() sets pid_ to -1 once the child is reaped, so a process that later gets the same
    // number is not killed here.
    if (pid_ > 0)
        kill(pid_, SIGKILL);
    Wait();
}

ChildResult ChildRun::Wait()
{
    if (pid_ <= 0)
        return early_;
    ChildResult result;
    // Draining comes before waitpid(), because a child stuck on a full pipe could not exit.
    Drain(report_fd_, err_fd_, result.report, result.err);
    close(report_fd_);
    close(err_fd_);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (WIFEXITED(status)) {
        result.exited = true;
        result.status = WEXITSTATUS(status);
        result.setup_failed = result.status == kSetupFailed;
    } else if (WIFSIGNALED(status)) {
        result.status = WTERMSIG(status);
    }
    early_ = result;
    return result;
}

std::string EnterPrivateHome(const std::string &dir)
{
    std::string home = HomeOf(getuid());
    if (home.empty())
        return "no home directory";
    if (unshare(CLONE_NEWNS) != 0)
        return "unshare(CLONE_NEWNS)";
    // Where mounts are shared, the bind mount below would otherwise spread to the namespace the
    // child came from.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return "making mounts private";
    if (mount(dir.c_str(), home.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return "bind-mounting " + dir + " over " + home;
    return "";
}

ChildResult RunInChild(const std::function<std::string()> &body, const ChildOptions &options)
{
    return ChildRun(body, options).Wait();
}

bool ThrowawayUser(uid_t &uid, gid_t &gid, std::string &why_not)
{
    if (geteuid() != 0) {
        why_not = "permission tests need root to create and switch to a throwaway user";
        return false;
    }
    // Several test programs may ask at once; useradd then finds the password
    // database locked for a moment.
    for (int attempt = 0; attempt < 50; ++attempt) {
        // The lookup comes first in each round, so a user made by this program or by another
        // running beside it is picked up the same way. Fifty rounds with 100 ms pauses wait about
        // five seconds, plus the time useradd takes.
        if (struct passwd *pw = getpwnam(kUserName)) {
            uid = pw->pw_uid;
            gid = pw->pw_gid;
            return true;
        }
        ProgramResult r = RunProgram({"/usr/sbin/useradd", "--system", "--no-create-home", "--home-dir",
                                      "/nonexistent", "--shell", "/usr/sbin/nologin", "--user-group", kUserName});
        if (r.status == 127) {
            why_not = "useradd is not available";
            return false;
        }
        if (getpwnam(kUserName))
            continue;
        usleep(100000);
    }
    why_not = std::string("could not create the user ") + kUserName;
    return false;
}

}  // namespace testutil
