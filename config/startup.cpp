// Start-up of the configuration utility: the driver is chosen first (by the
// invoked name or a driver word), then the driver's command table is
// registered, the library started and the named command run. The program's
// entry (main.cpp) only strings these together, so that the tests can link
// every other module of the utility.
#include "clientconfig.h"

#include "dadara/cache.h"
#include "dadara/config.h"
#include "dadara/errors.h"
#include "lookup.h"
#include "textutil.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <new>

const char *configDriver = nullptr;
const char *configDriverHuman = nullptr;
int gpg = 0;
int p11 = 0;
int machine = 0;
int verbose = 0;
DadAraHandle *dadara = nullptr;
std::string programName;

void setDriver(const char *word)
{
    gpg = 0;
    p11 = 0;
    char first = static_cast<char>(tolower(static_cast<unsigned char>(word && *word ? *word : ' ')));
    if (first == 'g') {
        configDriver = "scd";
        configDriverHuman = "GNU Privacy Guard (GPG)";
        gpg = 1;
    } else if (first == 'p') {
        configDriver = "pkcs11";
        configDriverHuman = "PKCS#11";
        p11 = 1;
    } else {
        configDriver = nullptr;
        configDriverHuman = nullptr;
    }
}

int selectP11()
{
    setDriver("p11");
    return 0;
}

int selectGPG()
{
    setDriver("gpg");
    return 0;
}

std::string HandleErrorText(const char *separator)
{
    // Messages may carry the server's own text: each is shown in visible
    // form, the separator as it is.
    std::string out;
    if (!dadara || !DadAraInError(dadara))
        return out;
    try {
        for (const DadAraError *e = DadAraGetErrorStack(dadara); e; e = e->older) {
            out += CLIVisibleText(e->message ? e->message : "n/a");
            if (e->older)
                out += separator;
        }
    } catch (const std::bad_alloc &) {
        // What was joined so far.
    }
    return out;
}

const char *ConfigSelectDriver(int argc, const char *const *argv)
{
    // A save cut short by Ctrl+C or a signal leaves a copy of the
    // configuration, credentials and all, beside the file: the console's
    // handlers remove it before the process ends.
    CLISetSignalCleanup(DadAraConfRemoveSavesInProgress);
    if (!CLIInit(kConfigTitle))
        return nullptr;
    bool ok = CLIArg('B', "verb(ose) v!", "Increase verbosity") && ConfigRegisterValueOptions() &&
              CLICmdCategory("A driver must be selected using one of the following flags:") &&
              CLICmd(selectP11, "--p11 pk(cs11) @pkcs11*", "Use the PKCS#11 configuration store", nullptr) &&
              CLICmd(selectGPG, "--gpg gnupg @gpg*", "Use OrvaltSCD configuration store for use with GnuPG",
                     nullptr) &&
              CLIArg('S', "env", nullptr) && CLIArg('R', "*", nullptr);
    if (!ok) {
        CLIError(0, "Out of memory");
        CLIShutdown();
        return nullptr;
    }
    if (CLIParse(argc, argv) != 0) {
        CLIShutdown();
        return nullptr;
    }
    int rc = CLIRun();
    CLIShutdown();
    return rc == 0 ? configDriver : nullptr;
}

namespace {

// Starts the library and runs the parsed command.
int RunCommand()
{
    machine = CLIGetB("machine");
    verbose = CLIGetI("verbose", 0);
    if (machine && gpg) {
        CLIError(0, "The --machine option is not supported for use with the GnuPG driver");
        return -1;
    }
    char *failure = nullptr;
    if (!DadAraInitialize(&dadara, machine, configDriver, nullptr, &failure)) {
        dadara = nullptr;
        // Without the reason the user could not tell why nothing ran.
        CLIError(0, "%s", failure ? failure : "The client library could not be started");
        DadAraFreeErrorText(failure);
        return -1;
    }
    return CLIRun();
}

}  // namespace

namespace {

// Secrets given as option values would stay readable in the process list
// (/proc/PID/cmdline) for the whole run: their text in the process's own
// argument strings is overwritten as soon as the line is parsed.
void HideSecretArguments(int argc, char **argv)
{
    for (const char *name : {"password", "token", "refresh"})
        CLIHideValue(name, argc, argv);
    const char *option = CLIGetS("name");
    if (option && CLIGetS("value") && DadAraConfIsCredentialName(option))
        CLIHideValue("value", argc, argv);
}

}  // namespace

int ConfigRun(int argc, char **argv)
{
    int result = -1;
    if (!configDriver) {
        CLIError(0, "Unknown config driver\n");
    } else if (argc < 1 || !argv || !argv[0]) {
        CLIError(0, "Unable to determine program name\n");
    } else {
        const char *invoked = argv[0];
        if ((p11 && ContainsIgnoreCase(invoked, "pkcs")) || (gpg && ContainsIgnoreCase(invoked, "gpg")))
            programName = invoked;
        else
            programName = std::string(invoked) + (p11 ? " --p11" : " --gpg");
        result = CLIParse(argc, argv);
        if (result == 0) {
            HideSecretArguments(argc, argv);
            result = RunCommand();
        }
    }
    if (promptObjectList) {
        DadAraFreeObjectList(dadara, promptObjectList);
        promptObjectList = nullptr;
    }
    programName.clear();
    programName.shrink_to_fit();
    CLIShutdown();
    DadAraShutdown(dadara);
    dadara = nullptr;
    return result;
}
