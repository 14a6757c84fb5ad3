// The base of the utility's end-to-end tests: runs the delivered clientconfig
// with plain output (wide, no colours), keeps the last result to describe it
// in failure messages, and gives a test a configuration of its own when it
// asks for one.
#pragma once

#include "configenv.h"
#include "program.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace testutil {

// The options of a run of clientconfig with plain output: 200 columns, no
// colours or terminal sequences, questions only when answers are asked for
// (forced interactive); env adds to these changes, input goes to standard
// input.
ProgramOptions PlainOptions(const std::string &input = "", bool answers = false,
                            const std::vector<std::string> &env = {});
// The command line of a command of the driver ("--p11", "--gpg").
std::vector<std::string> ClientConfigCommand(const std::string &driver, std::vector<std::string> args);

class ClientConfigTest : public ::testing::Test {
protected:
    // Runs a command under the driver of instance_ with PlainOptions.
    ProgramResult Run(std::vector<std::string> args, const std::string &input = "", bool answers = false,
                      const std::vector<std::string> &env = {});
    // The same with options of the test's own making, under the driver
    // given (empty: that of instance_).
    ProgramResult RunWith(std::vector<std::string> args, const ProgramOptions &options,
                          const std::string &driver = "");
    // The status and the output of the last run.
    std::string Describe() const;

    // A fresh configuration of the instances, in force until the next call
    // or the end of the test (the one before is undone first).
    IsolatedConfig &Isolate(const std::vector<std::string> &instances);
    // A value of instance_'s user file, or "<absent>".
    std::string Stored(const std::string &name) const;

    std::string instance_ = "pkcs11";  // "scd" runs the GnuPG driver
    std::unique_ptr<IsolatedConfig> config_;
    ProgramResult last_;
};

}  // namespace testutil
