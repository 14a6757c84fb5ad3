/*
 * Redirects the configuration of the named instances to a temporary directory, and compares the
 * real home directory before and after the whole test run. IsolateConfigOf gathers names in the
 * one environment object; SetUp takes the snapshot and then builds the overrides from those names,
 * so a name added later has no effect. TearDown drops the overrides and reports what is new.
 */
#include "configenv.h"

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <strings.h>

namespace testutil {

namespace {

// The ".orvalt..." entries of the real home directory.
std::vector<std::string> RealHomeEntries()
{
    std::vector<std::string> out;
    // The password database is asked, not HOME, so a test that changes HOME does not change which
    // directory is checked.
    struct passwd *pw = getpwuid(getuid());
    if (!pw || !pw->pw_dir)
        return out;
    if (DIR *d = opendir(pw->pw_dir)) {
        while (struct dirent *e = readdir(d))
            if (strncasecmp(e->d_name, ".orvalt", 7) == 0 || strcmp(e->d_name, ".libhsmconfig") == 0)
                out.emplace_back(std::string(pw->pw_dir) + "/" + e->d_name);
        closedir(d);
    }
    // TearDown looks entries up with binary_search, which needs this order.
    std::sort(out.begin(), out.end());
    return out;
}

bool MachineDirExists()
{
    return access("/etc/orvalt", F_OK) == 0;
}

}  // namespace

IsolatedConfig::IsolatedConfig(const std::vector<std::string> &instances)
{
    for (const std::string &instance : instances) {
        std::string name = Upper(instance);
        // For "dadara" the user file is .orvaltdadaraconfig in the temporary directory.
        env_.push_back(std::make_unique<ScopedEnv>((name + "USERCONFIG").c_str(), UserFile(instance).c_str()));
        env_.push_back(std::make_unique<ScopedEnv>((name + "MACHINECONFIG").c_str(), MachineFile().c_str()));
    }
    env_.push_back(std::make_unique<ScopedEnv>("DADARATRACEFILE", dir_.file("no-such-dir/trace").c_str()));
}

std::string IsolatedConfig::UserFile(const std::string &instance) const
{
    return dir_.file(".orvalt" + instance + "config");
}

void IsolatedConfigEnvironment::Add(std::initializer_list<const char *> instances)
{
    // Files may repeat an instance; each name is kept once, in order of first mention.
    for (const char *instance : instances)
        if (std::find(instances_.begin(), instances_.end(), instance) == instances_.end())
            instances_.emplace_back(instance);
}

bool IsolateConfigOf(std::initializer_list<const char *> instances)
{
    // GoogleTest owns the environment once registered.
    static IsolatedConfigEnvironment *const environment = [] {
        // Built on the first call, whichever file's static initialiser makes it, so the
        // initialisation order between files does not matter.
        auto *made = new IsolatedConfigEnvironment({});
        ::testing::AddGlobalTestEnvironment(made);
        return made;
    }();
    environment->Add(instances);
    return true;
}

void IsolatedConfigEnvironment::SetUp()
{
    home_entries_ = RealHomeEntries();
    machine_dir_existed_ = MachineDirExists();
    config_ = std::make_unique<IsolatedConfig>(instances_);
}

void IsolatedConfigEnvironment::TearDown()
{
    config_.reset();
    for (const std::string &entry : RealHomeEntries())
        if (!std::binary_search(home_entries_.begin(), home_entries_.end(), entry))
            ADD_FAILURE() << "a test created " << entry
                          << " in the real home directory: name its instance in ORVALT_ISOLATE_CONFIG";
    if (!machine_dir_existed_ && MachineDirExists())
        ADD_FAILURE() << "a test created /etc/orvalt";
}

}  // namespace testutil
