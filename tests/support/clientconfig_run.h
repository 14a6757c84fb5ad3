// The base of the utility's end-to-end tests: runs the delivered clientconfig
// with plain output (wide, no colours) and keeps the last result to describe
// it in failure messages.
#pragma once

#include "program.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace testutil {

class ClientConfigTest : public ::testing::Test {
protected:
    // Runs a command of the driver; answers come from the input (questions
    // only when asked for: forced interactive). env adds to the options'
    // environment changes.
    ProgramResult Run(std::vector<std::string> args, const std::string &input = "", bool answers = false,
                      const std::string &driver = "--p11", const std::vector<std::string> &env = {});
    // The status and the output of the last run.
    std::string Describe() const;

    ProgramResult last_;
};

}  // namespace testutil
