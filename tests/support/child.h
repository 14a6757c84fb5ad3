// Running test code in a forked child: as another user, in a private mount
// namespace with a temporary directory in place of the home directory, or
// under limits that must not touch the test program itself.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace testutil {

struct ChildOptions {
    // Switch to this user and group (and no supplementary groups) first.
    bool switch_user = false;
    uid_t uid = 0;
    gid_t gid = 0;
    // Bind this directory over the caller's home directory (from the password
    // database) in a private mount namespace, so that code that works in the
    // home directory works there instead. Needs root.
    std::string private_home;
};

struct ChildResult {
    bool exited = false;  // false: killed by a signal
    int status = -1;      // exit status, or the signal number
    bool setup_failed = false;
    std::string report;   // what the body returned, or why the set-up failed
    std::string err;      // everything the child wrote to standard error
};

// Runs body in a forked child. The body returns an empty text when all its
// checks passed, else a description of what failed (the child then exits
// with 1). A body may also end the process itself; its status is reported.
ChildResult RunInChild(const std::function<std::string()> &body, const ChildOptions &options = {});

// In a child process of its own: binds dir over the caller's home directory
// (from the password database) in a private mount namespace, as
// ChildOptions::private_home does. Empty when done, else why it failed.
// Needs root.
std::string EnterPrivateHome(const std::string &dir);

// The same, running alongside the caller: the child starts at once, Wait()
// collects how it ended. Several of them run side by side; one that was not
// waited for is killed and reaped on destruction.
class ChildRun {
public:
    explicit ChildRun(const std::function<std::string()> &body, const ChildOptions &options = {});
    ~ChildRun();
    ChildRun(const ChildRun &) = delete;
    ChildRun &operator=(const ChildRun &) = delete;
    ChildResult Wait();

private:
    pid_t pid_ = -1;
    int report_fd_ = -1, err_fd_ = -1;
    ChildResult early_;  // the result once known (or why the child never ran)
};

// A throwaway system user without login for permission tests; created when
// missing. False, with the reason, when it is not available (not root).
bool ThrowawayUser(uid_t &uid, gid_t &gid, std::string &why_not);

// Collects failed checks inside a child body.
class Checks {
public:
    void operator()(bool ok, const std::string &what)
    {
        if (!ok)
            failures_ += what + "\n";
    }
    const std::string &failures() const { return failures_; }

private:
    std::string failures_;
};

}  // namespace testutil
