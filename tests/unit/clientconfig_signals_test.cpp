// What the utility sets up with the console before any command runs.
#include "clientconfig.h"

#include "child.h"
#include "atomicfile.h"
#include "configlock.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>

namespace clientconfig_signals_test {

// A save that a signal cuts short leaves a copy of the configuration,
// credentials and all: from the driver selection on, the console's handlers
// remove it before the process ends.
TEST(ClientConfigSignals, DriverSelectionHasSignalsRemoveSavesInProgress)
{
    testutil::TempDir dir;
    for (int sig : {SIGINT, SIGTERM}) {
        const std::string copy = dir.file(".orvaltpkcs11config.Ab12Cd");
        testutil::WriteFile(copy, "Access Token = in-flight\n");
        auto r = testutil::RunInChild([&] {
            const char *argv[] = {"clientconfig", "--p11"};
            const char *driver = ConfigSelectDriver(2, argv);
            if (!driver || strcmp(driver, "pkcs11") != 0)
                return std::string("no driver selected");
            if (ClaimFileInProgress(copy.c_str()) < 0)
                return std::string("no slot");
            raise(sig);
            return std::string("the signal did not end the process");
        });
        EXPECT_EQ(r.report, "") << strsignal(sig);
        EXPECT_FALSE(std::filesystem::exists(copy)) << strsignal(sig);
    }
}

}  // namespace clientconfig_signals_test
