// Keeps tests away from the real user's configuration: the user and machine
// configuration files of the named instances are pointed at a temporary
// directory through the <NAME>USERCONFIG / <NAME>MACHINECONFIG variables, and
// DADARATRACEFILE at a directory that does not exist, so that tracing stays
// off and the real trace configuration file is never read.
#pragma once

#include "testutil.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace testutil {

class IsolatedConfig {
public:
    explicit IsolatedConfig(const std::vector<std::string> &instances);
    IsolatedConfig(const IsolatedConfig &) = delete;
    IsolatedConfig &operator=(const IsolatedConfig &) = delete;

    const std::string &dir() const { return dir_.path(); }
    // The user file of an instance, named as in a home directory.
    std::string UserFile(const std::string &instance) const;
    // The machine file all instances share.
    std::string MachineFile() const { return dir_.file("dadara.conf"); }

private:
    TempDir dir_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// The same for a whole test program, as a GoogleTest global environment. It
// also fails the program when a test left a new ".orvalt..." entry in the real
// home directory or created /etc/orvalt: an instance missing from the list.
class IsolatedConfigEnvironment : public ::testing::Environment {
public:
    explicit IsolatedConfigEnvironment(std::initializer_list<const char *> instances) { Add(instances); }
    // More instances, before the tests start.
    void Add(std::initializer_list<const char *> instances);
    void SetUp() override;
    void TearDown() override;

private:
    std::vector<std::string> instances_;
    std::unique_ptr<IsolatedConfig> config_;
    std::vector<std::string> home_entries_;
    bool machine_dir_existed_ = false;
};

}  // namespace testutil

namespace testutil {
// Adds the instances to the test program's one IsolatedConfigEnvironment,
// made and registered by the first call: the instances of every test file
// of a program share one directory, and with it the machine file.
bool IsolateConfigOf(std::initializer_list<const char *> instances);
}  // namespace testutil

// Use once per test file, at namespace scope, naming every instance the
// file's tests start:  ORVALT_ISOLATE_CONFIG("dadara", "scd");
// The variable's name is unique in the translation unit, so that the files
// of a unity build can each have their own.
#define ORVALT_ISOLATE_CONFIG_JOIN2(a, b) a##b
#define ORVALT_ISOLATE_CONFIG_JOIN(a, b) ORVALT_ISOLATE_CONFIG_JOIN2(a, b)
#define ORVALT_ISOLATE_CONFIG(...)                                                          \
    [[maybe_unused]] static const bool ORVALT_ISOLATE_CONFIG_JOIN(orvalt_isolated_config_, \
                                                                  __COUNTER__) =           \
        ::testutil::IsolateConfigOf({__VA_ARGS__})
