#include "clientconfig_run.h"

namespace testutil {

ProgramResult ClientConfigTest::Run(std::vector<std::string> args, const std::string &input, bool answers,
                                    const std::string &driver, const std::vector<std::string> &env)
{
#ifdef CLIENTCONFIG_PATH
    ProgramOptions o;
    o.env = {"COLUMNS=200", "NO_COLOR", "NO_ANSI",
             answers ? "LRX_CONFIG_FORCE_INTERACTIVE=1" : "LRX_CONFIG_FORCE_INTERACTIVE"};
    o.env.insert(o.env.end(), env.begin(), env.end());
    o.input = input;
    args.insert(args.begin(), {kClientConfig, driver});
    last_ = RunProgram(args, o);
#else
    ADD_FAILURE() << "clientconfig is not part of this build";
    last_ = {};
#endif
    return last_;
}

std::string ClientConfigTest::Describe() const
{
    return "status " + std::to_string(last_.status) + "\n" + last_.out + last_.err;
}

}  // namespace testutil
