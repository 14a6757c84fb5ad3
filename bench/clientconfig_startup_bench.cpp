// Start-up of the utility beside gpg and curl: "clientconfig --p11 version"
// (the library is initialised, nothing is sent), "clientconfig --p11 --help"
// and "clientconfig" without a driver, against "gpg --version" and
// "curl --version", run interleaved in the same rounds (each round in a
// rotated order) so that a busy machine weighs on all of them alike. Prints
// the median wall time of each and the ratios to gpg and curl.
//
//   clientconfig_startup_bench [ROUNDS [OTHER]]
//
// ROUNDS defaults to 200; OTHER, another build of the utility (an earlier
// one, say), adds its "version" to the same rounds.
#include "testutil.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char **environ;

namespace {

struct Command {
    const char *name;
    std::vector<std::string> argv;
    std::vector<double> ms;
};

// Runs argv with every output to /dev/null; the wall time in milliseconds,
// or -1 when it could not run or did not exit with status 0 or 1 (the
// utility without a driver exits with 1).
double Run(const std::vector<std::string> &argv, char **env)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1)
        return -1;
    return ms;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char **argv)
{
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 200;
    // The utility works on configuration files of its own here, never the
    // user's; gpg gets an empty home of its own.
    testutil::TempDir dir;
    std::vector<std::string> envText;
    for (char **e = environ; *e; ++e)
        if (strncmp(*e, "PKCS11", 6) != 0 && strncmp(*e, "GNUPGHOME=", 10) != 0)
            envText.emplace_back(*e);
    envText.push_back("PKCS11USERCONFIG=" + dir.file("user.conf"));
    envText.push_back("PKCS11MACHINECONFIG=" + dir.file("machine.conf"));
    envText.push_back("GNUPGHOME=" + dir.path());
    std::vector<char *> env;
    for (std::string &e : envText)
        env.push_back(e.data());
    env.push_back(nullptr);

    std::vector<Command> commands = {
        {"clientconfig --p11 version", {CLIENTCONFIG_PATH, "--p11", "version"}, {}},
        {"clientconfig --p11 --help", {CLIENTCONFIG_PATH, "--p11", "--help"}, {}},
        {"clientconfig (no driver)", {CLIENTCONFIG_PATH}, {}},
        {"gpg --version", {"gpg", "--version"}, {}},
        {"curl --version", {"curl", "--version"}, {}},
    };
    if (argc > 2)
        commands.push_back({"other --p11 version", {argv[2], "--p11", "version"}, {}});
    // A first run of each, unmeasured, fills the page cache.
    for (Command &c : commands) {
        if (Run(c.argv, env.data()) < 0) {
            fprintf(stderr, "%s did not run\n", c.name);
            return 1;
        }
    }
    for (int round = 0; round < rounds; ++round) {
        for (size_t i = 0; i < commands.size(); ++i) {
            Command &c = commands[(i + static_cast<size_t>(round)) % commands.size()];
            double ms = Run(c.argv, env.data());
            if (ms < 0) {
                fprintf(stderr, "%s failed\n", c.name);
                return 1;
            }
            c.ms.push_back(ms);
        }
    }
    const double gpg = Median(commands[3].ms), curl = Median(commands[4].ms);
    printf("Start-up, median wall time of %d interleaved rounds\n", rounds);
    for (const Command &c : commands) {
        const double m = Median(c.ms);
        printf("  %-28s %7.2f ms   / gpg %5.2f   / curl %5.2f\n", c.name, m, m / gpg, m / curl);
    }
    return 0;
}
