/*
 * Builds the command line and environment for clientconfig, runs it and remembers the result.
 * Run() prepares plain options and hands over to RunWith(), which picks the driver, so both leave
 * their outcome in last_ for Describe(). The instance_ field decides both the default driver and
 * whose user file Stored() reads.
 */
#include "clientconfig_run.h"

#include "sim_client.h"

namespace testutil {

ProgramOptions PlainOptions(const std::string &input, bool answers, const std::vector<std::string> &env)
{
    ProgramOptions o;
    o.env = {"COLUMNS=200", "NO_COLOR", "NO_ANSI",
             answers ? "LRX_CONFIG_FORCE_INTERACTIVE=1" : "LRX_CONFIG_FORCE_INTERACTIVE"};
    // The test's own changes go after the defaults, so the order of the list shows which came
    // later.
    o.env.insert(o.env.end(), env.begin(), env.end());
    o.input = input;
    return o;
}

std::vector<std::string> ClientConfigCommand(const std::string &driver, std::vector<std::string> args)
{
#ifdef CLIENTCONFIG_PATH
    // Program and driver go in front together: {"list"} under "--p11" becomes kClientConfig,
    // "--p11", "list".
    args.insert(args.begin(), {kClientConfig, driver});
#else
    ADD_FAILURE() << "clientconfig is not part of this build";
#endif
    return args;
}

ProgramResult ClientConfigTest::Run(std::vector<std::string> args, const std::string &input, bool answers,
                                    const std::vector<std::string> &env)
{
    return RunWith(std::move(args), PlainOptions(input, answers, env));
}

ProgramResult ClientConfigTest::RunWith(std::vector<std::string> args, const ProgramOptions &options,
                                        const std::string &driver)
{
    // A driver given by the test wins; otherwise "scd" selects "--gpg" and every other instance
    // "--p11".
    const std::string &chosen = !driver.empty() ? driver : instance_ == "scd" ? "--gpg" : "--p11";
    last_ = RunProgram(ClientConfigCommand(chosen, std::move(args)), options);
    return last_;
}

std::string ClientConfigTest::Describe() const
{
    return "status " + std::to_string(last_.status) + "\n" + last_.out + last_.err;
}

IsolatedConfig &ClientConfigTest::Isolate(const std::vector<std::string> &instances)
{
    config_.reset();  // its environment goes first, so the new one stays in force
    config_ = std::make_unique<IsolatedConfig>(instances);
    return *config_;
}

std::string ClientConfigTest::Stored(const std::string &name) const
{
    return UserValue(instance_, name).value_or("<absent>");
}

}  // namespace testutil
