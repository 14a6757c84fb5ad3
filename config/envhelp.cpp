// The "envhelp" command: the environment variables a user may set.
#include "clientconfig.h"

#include <algorithm>
#include <cstring>

namespace {

// Paired with envDesc by position: a new variable needs its text at the same index there, ahead of
// the closing null.
const char *const envNames[] = {
    "DADARAINSTANCE", "NO_COLOR", "NO_ANSI", "HTTPS_PROXY", "NO_PROXY", nullptr,
};
const char *const envDesc[] = {
    "Sets an instance for the configuration to use",
    "Disable color in printed messages",
    "Disable interactivity",
    "Specifies the URL of a proxy server to use, if your proxy option is set to automatic (which is the default)",
    "A list of hosts to not use the proxy with",
    nullptr,
};

}  // namespace

int DoEnvHelp()
{
    CLIAction(CLI_ACTION_BOLD, 0);
    CLIOutF(0, 0, 0, -1, "%s\n", kConfigTitle);
    CLIAction(CLI_ACTION_RESET, 0);
    CLIOut(0, 0, 0, -1, "\n  Environment Variables\n");

    size_t longest = 0;
    for (const char *const *name = envNames; *name; ++name)
        longest = std::max(longest, strlen(*name));
    // Five blanks of indent before the name and at least six after it: DADARAINSTANCE, the longest
    // at 14, gives 25. A longer name widens the column by itself.
    const int width = static_cast<int>(longest) + 11;

    // Only the null in envNames ends the loop, so envDesc must be at least as long.
    for (size_t i = 0; envNames[i]; ++i) {
        CLIAction(CLI_ACTION_BOLD, 0);
        CLIOutF(0, width, 0, 0, "     %s", envNames[i]);
        CLIAction(CLI_ACTION_RESET, 0);
        CLISetMargin(width);
        CLIOutF(0, 0, 0, -1, "%s\n", envDesc[i]);
    }
    return 0;
}
