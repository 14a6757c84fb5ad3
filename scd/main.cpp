// Entry of the smart-card daemon: start-up, the command line and its one-shot
// commands (each a short script of protocol lines that the console
// connection reads instead of standard input), hand-over to a running
// instance, serving, and shut-down.
#include "cards.h"
#include "cmdline.h"
#include "commands.h"
#include "dadara/config.h"
#include "dadara/errors.h"
#include "dadara/trace.h"
#include "dadara/urls.h"
#include "handles.h"
#include "listener.h"
#include "relay.h"
#include "scd.h"
#include "dadara/settings.h"
#include "sysutil.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Every start-up failure ends with this status, so that no caller of a
// one-shot command takes a failure for a success.
constexpr int kStartupFailed = 1;

const char *program = "orvaltscd";

struct Options {
    bool ipc = true;
    bool haveOut = false;
    std::string outpath;
    bool haveSer = false;
    std::string ser;
    bool haveSelect = false;
    std::string select;
    std::string home;
};

enum class Parsed { Go, End };

Parsed RefuseSecondCommand()
{
    fprintf(stderr, "%s: This command can not be used with the specified arguments\n", program);
    exitCode = kStartupFailed;
    return Parsed::End;
}

Parsed SetScript(const char *script)
{
    if (scriptMode)
        return RefuseSecondCommand();
    scriptLines = script;
    scriptMode = true;
    return Parsed::Go;
}

Parsed ReadCommandLine(int argc, char **argv, Options &options)
{
    auto match = [&](int &i, const char *name, bool exact) {
        return CmdParserGetArgument(argc, argv, i, name, exact, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    true) != 0;
    };
    auto flag = [&](int &i, const char *name, bool exact, int &into) {
        return CmdParserGetArgument(argc, argv, i, name, exact, nullptr, nullptr, nullptr, &into, nullptr, nullptr,
                                    false) != 0;
    };
    // 1 matched with a value, -1 matched without one, 0 no match.
    auto value = [&](int &i, const char *name, std::string &into, bool *have) {
        int r = CmdParserGetArgument(argc, argv, i, name, false, nullptr, &into, nullptr, nullptr, nullptr, nullptr,
                                     false);
        if (r == 1 && have)
            *have = true;
        return r;
    };
    for (int i = 1; i < argc; ++i) {
        if (match(i, "server", true) || match(i, "multi-server", true))
            continue;
        if (flag(i, "verb", false, verbose) || flag(i, "v", true, verbose))
            continue;
        int r = value(i, "homedir", options.home, nullptr);
        if (r == 0)
            r = value(i, "out", options.outpath, &options.haveOut);
        if (r == 0)
            r = value(i, "ser", options.ser, &options.haveSer);
        if (r == 0)
            r = value(i, "sel", options.select, &options.haveSelect);
        if (r < 0) {
            // A value-less option would silently change what runs.
            exitCode = kStartupFailed;
            return Parsed::End;
        }
        if (r > 0)
            continue;
        if (match(i, "vers", false)) {
            PrintVersion();
            exitCode = 0;
            return Parsed::End;
        }
        Parsed p = Parsed::Go;
        if (match(i, "export", false)) {
            p = SetScript(match(i, "export-all", false) ? "EXPORT --all\n" : "EXPORT --armor \n");
            dataonly = 1;
            options.ipc = false;
        } else if (match(i, "list", false)) {
            p = SetScript("GETATTR CARD_LIST_HUMAN\n");
        } else if (match(i, "ownertrust", false)) {
            p = SetScript("GETATTR OWNERTRUST\n");
        } else if (match(i, "shutdown", false)) {
            p = SetScript("KILLSCD\n");
        } else if (match(i, "no-server", true)) {
            options.ipc = false;
        } else if (match(i, "client", true)) {
            clientonly = 1;
        } else if (match(i, "h", true) || match(i, "help", true) || match(i, "?", false)) {
            Usage(nullptr, nullptr);
            exitCode = -1;
            return Parsed::End;
        } else {
            Usage(argv[i], nullptr);
            exitCode = -1;
            return Parsed::End;
        }
        if (p == Parsed::End)
            return p;
    }
    return Parsed::Go;
}

// Start-up steps 4 to 7: the output file and the selection scripts.
Parsed PrepareOutput(Options &options)
{
    if (options.haveOut) {
        dataonly = 1;
        // Truncated: stale bytes of an earlier, longer output never reach the
        // reader; never through a link.
        outfd = open(options.outpath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (outfd < 0) {
            fprintf(stderr, "%s: Could not open output file: %s\n", program, options.outpath.c_str());
            exitCode = kStartupFailed;
            return Parsed::End;
        }
        options.outpath.clear();
    }
    if (options.haveSer) {
        if (scriptMode)
            return RefuseSecondCommand();
        scriptLines = SelectionScript(options.ser, false);
        scriptMode = true;
        dataonly = 0;
        if (options.haveSelect)
            return RefuseSecondCommand();
    } else if (options.haveSelect) {
        if (scriptMode)
            return RefuseSecondCommand();
        scriptLines = SelectionScript(options.select, options.select.empty() || options.select[0] != '[');
        scriptMode = true;
        dataonly = 0;
    } else if (dataonly) {
        options.ipc = false;
    }
    return Parsed::Go;
}

std::string ErrorText(const char *separator)
{
    char *text = nullptr;
    std::string result;
    if (DadAraGetErrorText(dadara, 1, separator, &text) && text)
        result = text;
    DadAraFreeErrorText(text);
    return result;
}

// Opens the user configuration of instance "scd" (made when missing) and
// hands it to read; 0 after a message when it cannot be opened.
template <class Reader>
bool WithUserConfiguration(Reader read)
{
    ConfigHandle *config = nullptr;
    DadAraError *error = nullptr;
    if (!DadAraConfLoadCreate("scd", 0, &config, 1, &error)) {
        fprintf(stderr, "%s: Could not initialize configuration: %s\n", program,
                error && error->message ? error->message : "");
        DadAraFreeError(error);
        return false;
    }
    read(config);
    if (!DadAraConfFree(config, &error))
        fprintf(stderr, "%s: Could not free configuration: %s\n", program,
                error && error->message ? error->message : "");
    DadAraFreeError(error);
    return true;
}

// Everything after the command line; returns when the daemon is done.
void Run(Options &options)
{
    if (PrepareOutput(options) == Parsed::End)
        return;

    std::string home = options.home;
    if (home.empty())
        home = CheckHome("GNUPGHOME", nullptr);
    if (home.empty())
        home = CheckHome("HOME", ".gnupg");
    homedir = home;

    if (options.ipc) {
        socketname = AppendPath(homedir.empty() ? nullptr : homedir.c_str(), "S.scdaemon", false);
        if (!socketname.empty() && ProxyListen(socketname.c_str()))
            return;
    }
    if (clientonly) {
        fprintf(stderr, "%s: Could not connect to an existing instance\n", program);
        exitCode = kStartupFailed;
        return;
    }
    if (!DadAraLoadConfiguration(dadara)) {
        fprintf(stderr, "%s: Could not initialize configuration: %s\n", program, ErrorText("\n   ").c_str());
        exitCode = kStartupFailed;
        return;
    }
    if (CreateXplMutex(&commandMutex) != 0) {
        commandMutex = nullptr;
        fprintf(stderr, "%s: Could not initialize mutex\n", program);
        exitCode = kStartupFailed;
        return;
    }
    // Only a daemon that serves needs the second handle.
    StartLocalHandle();
    bool configured = WithUserConfiguration([](ConfigHandle *config) {
        char *value = nullptr;
        if (DadAraConfGetValueString(config, "scdalltypes", &value) && value && strcasecmp(value, "on") == 0)
            allEnvironments = 1;
        free(value);
    });
    if (!configured) {
        exitCode = kStartupFailed;
        return;
    }
    if (!discoverCards(1))
        fprintf(stderr, "%s: Could not discover virtual cards\n", program);
    configured = WithUserConfiguration([](ConfigHandle *config) {
        char *value = nullptr;
        if (DadAraConfGetValueString(config, "SCDActiveCard", &value) && value) {
            if (VirtualCard *card = findCard(value))
                selectCard(card);
        }
        free(value);
    });
    if (!configured) {
        exitCode = kStartupFailed;
        return;
    }

    if (options.ipc && !scriptMode) {
        if (socketname.empty())
            fprintf(stderr, "Could not determine GPG homedir; not listening on unix domain socket\n");
        else if (!CreateListener(socketname.c_str()))
            fprintf(stderr, "Could not start listening on socket: \"%s\"\n", socketname.c_str());
    }
    if (!Listen())
        exitCode = -1;
}

void ShutDown()
{
    // Connection threads still waiting for the mutex find the daemon stopped
    // once they obtain it, and touch nothing shared; the mutex itself is
    // never destroyed.
    if (commandMutex && LockXplMutex(commandMutex) == 0) {
        running = 0;
        freeCards();
        ShutDownHandles();
        UnlockXplMutex(commandMutex);
    } else {
        running = 0;
        ShutDownHandles();
    }
    // Only a one-shot run has an output file, and its console runs on this
    // thread; connection threads may still read the value otherwise.
    if (outfd >= 0) {
        close(outfd);
        outfd = -1;
    }
}

}  // namespace

int main(int argc, char **argv)
{
    // Before anything opens a file: no file may become standard output.
    if (ReserveStandardDescriptors() != 0)
        return kStartupFailed;
    if (argc > 0 && argv[0])
        program = argv[0];

    char *failure = nullptr;
    if (!DadAraInitialize(&dadara, 0, "scd", nullptr, &failure)) {
        fprintf(stderr, "%s: Could not initialize DadAra: %s\n", program, failure ? failure : "");
        DadAraFreeErrorText(failure);
        dadara = nullptr;
        return kStartupFailed;
    }
    // The trace stays open until the process ends, for connection threads
    // that are still running while shut-down releases the library.
    QTraceNameInit("scd");
    NetStartup();

    Options options;
    if (ReadCommandLine(argc, argv, options) == Parsed::Go)
        Run(options);
    ShutDown();
    return exitCode;
}
