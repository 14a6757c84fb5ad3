// The demo program of scripts/run.sh against the simulator: every step
// succeeds, the password never reaches the command line or the output, and
// the server sees the grant's whole life.
#include "program.h"
#include "sim_fixture.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace demo_test {

TEST(Demo, GrantLifeAgainstTheSimulator)
{
    testutil::SimOptions options;
    options.scenario = R"({"users": {"demo": "s3cret pass"}})";
    testutil::SimServer sim(options);
    testutil::TempDir dir;

    testutil::ProgramResult r =
        testutil::RunLibraryDemo(ORVALT_BINARY_DIR "/tests/dadara-demo", sim, dir, "s3cret pass");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("demo finished"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("s3cret"), std::string::npos);

    std::vector<std::string> paths;
    for (const auto &req : sim.Requests())
        paths.push_back(req.method + " " + req.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"POST /vavared/authorize/oauth", "GET /dezeve/api/ishsm",
                                               "GET /vavared/Authorize/verify", "GET /vavared/revoke/token"}));
    // The trace was on: the password stays out of it.
    bool traced = false;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path())) {
        if (entry.path().filename().string().rfind("trace", 0) != 0)
            continue;
        traced = true;
        EXPECT_EQ(testutil::ReadFile(entry.path()).find("s3cret"), std::string::npos);
    }
    EXPECT_TRUE(traced);
}

}  // namespace demo_test
