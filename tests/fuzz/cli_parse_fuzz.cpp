// The command-line parser over arbitrary words: one word per line of input,
// the first being the invoked name.
#include "cli_internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// Does nothing and returns 0, so one function can serve several commands without side effects.
int Handler() { return 0; }

// Runs once per process, from LLVMFuzzerInitialize. Every later input is parsed against this same
// table, so nothing done for one input may remove it.
void Register()
{
    CLIArg('B', "p11", nullptr);
    CLIArg('B', "verb(ose) v!", "Increase verbosity");
    CLIArg('B', "ma(chine)", "Use machine configuration");
    CLICmd(nullptr, "gra(nt)", nullptr, nullptr);
    CLICmd(Handler, "getg(rant) grant>get", "Obtains or refreshes new grant", nullptr);
    CLIArg('S', "us(ername) :user", "Authentication username");
    CLIArg('S', "proxym(ode) mo(de) :mode", "Proxy mode");
    CLIAllowValue("a(uto)", "auto", nullptr);
    CLIAllowValue("u(rl)", "url", nullptr);
    CLIArg('B', "forc(e) f!", "Force");
    CLICmd(Handler, "che(ckgrant) grant>che(ck)", "Checks the current grant status", nullptr);
    CLIArg('I', "days :count", "Days");
    CLICmd(Handler, "rev(okegrant) grant>rev(oke)", "Revokes a grant", nullptr);
    CLIArg('B', "cl(ear)", "Clear");
    CLICmd(Handler, "li(st) ls list*", "List", nullptr);
    CLIArg('S', "env :type-list", "Environments");
    CLIAllowValue("all a", "all", nullptr);
    CLIArg('S', "sort :column", "Sort");
    CLIAllowValue("key(type)", "Key Type", nullptr);
    CLIAllowValue("keyid key-id id", "Key ID", nullptr);
    CLICmd(Handler, "jwtv(erify) verifyjwt", "Verify a JWT", nullptr);
    CLIArg('I', "ke(ysize) :size", "Key size");
    CLIAllowValue("256", nullptr, nullptr);
    CLICmd(Handler, "tra(ce)", "Trace", nullptr);
    CLIArg('S', "pk(cs11)! :file", "Trace file");
    CLIArg('R', "*", nullptr);
    CLIArg('X', "odd", nullptr);
    CLICmd(Handler, "help h! ?!", "Usage", nullptr);
    CLICmd(Handler, "--gpg gnupg @gpg*", "GnuPG", nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Comes before Register() so that anything printed during registration is dropped too. If the
    // open fails, the run goes on with the real standard output.
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devnull >= 0)
        dup2(devnull, STDOUT_FILENO);  // the parser's messages
    Register();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0;
    // Starting with one empty word keeps argc at 1 or more: empty input gives a single "", and
    // "a\n\nb" gives "a", "" and "b".
    std::vector<std::string> words(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            // A newline that would start a 65th word ends the split, and the rest of the input is
            // ignored.
            if (words.size() >= 64)
                break;
            words.emplace_back();
        } else {
            // A NUL byte is stored as well, but through c_str() the word appears to end there.
            words.back() += static_cast<char>(data[i]);
        }
    }
    // Filled only once words is complete, because a growing vector moves its strings and would
    // leave these pointers dangling.
    std::vector<const char *> argv;
    for (const std::string &w : words)
        argv.push_back(w.c_str());
    if (CLIParse(static_cast<int>(argv.size()), argv.data()) == 0) {
        (void)CLIGetS("username");
        (void)CLIGetI("days", 0);
        (void)CLIGetB("verbose");
        (void)cliFindCmd(nullptr);
    }
    // Also runs after a failed parse, so that no parsed state carries over into the next input. At
    // this point words still owns the text argv points to.
    cliFreeParsedState();
    return 0;
}
