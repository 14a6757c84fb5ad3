// Command-line matcher, path helpers, usage and version texts.
#include "cmdline.h"

#include "dadara/handle.h"
#include "protocol.h"
#include "scd.h"
#include "sysutil.h"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Matches command-line options, works out paths, and writes the usage and version texts and the
// request scripts. The matcher tests one argument against one name per call and leaves index on
// the last argument it consumed, so the caller must still step past it. Strings are returned by
// value, but the program name's copy and the program path are malloc'd and belong to the caller.
// PrintVersion depends on the globals dadara and verbose, so verbose has to be set before it runs
// for the longer text.
int CmdParserGetArgument(int argc, char **argv, int &index, const char *name, bool exact, const char *valueText,
                         std::string *text, int *integer, int *flag, int *counter, int *boolean, bool matchOnly)
{
    if (!argv || !name || index < 0 || index >= argc || !argv[index])
        return 0;
    const char *argument = argv[index];
    while (*argument == '-' || *argument == '/')
        ++argument;
    size_t nameLength = strlen(name);
    if (strncasecmp(argument, name, nameLength) != 0)
        return 0;
    const char *after = argument + nameLength;
    // Without exact the name is a mere prefix, so "--output" matches "out"; with exact the 'p'
    // rejects it, while "--out=x" still passes.
    if (exact && *after && *after != ':' && *after != '=')
        return 0;
    // The first ':' or '=' separates, and later ones stay in the value: "--homedir=/a:b" yields
    // "/a:b".
    const char *separator = strpbrk(after, ":=");
    if (matchOnly)
        return 1;
    // Handled before the value lookup, so a flag never swallows the argument that follows it.
    if (flag || counter) {
        if (counter)
            ++*counter;
        if (flag)
            *flag = 1;
        return 1;
    }
    const char *value;
    // A separator with nothing behind it still supplies a value: "--out=" gives an empty text, not
    // -1.
    if (separator) {
        value = separator + 1;
    } else if (index + 1 < argc && argv[index + 1]) {
        value = argv[++index];
    } else {
        printf("Missing argument for '%s'\n", argument);
        return -1;
    }
    // Only the first destination given is filled. For integer, "12x" gives 12 and text without
    // leading digits gives 0.
    if (text)
        *text = value;
    else if (integer)
        *integer = static_cast<int>(strtol(value, nullptr, 10));
    else if (valueText && boolean)
        *boolean = strncasecmp(value, valueText, strlen(valueText)) == 0 ? 1 : 0;
    return 1;
}

// The result points into *copy, for "/usr/bin/scd" nine bytes in, so only *copy may be freed.
// After a failed strdup *copy is null, which FreeProgramName accepts.
char *GetProgramName(const char *argv0, char **copy)
{
    if (!argv0 || !copy)
        return nullptr;
    *copy = strdup(argv0);
    if (!*copy) {
        printf("Out of memory\n");
        return nullptr;
    }
    char *slash = strrchr(*copy, '/');
    return slash ? slash + 1 : *copy;
}

void FreeProgramName(char *copy)
{
    free(copy);
}

char *GetProgramPath()
{
    char buffer[4096];
    // readlink writes no terminator; asking for one byte less than the buffer keeps room for it at
    // index n.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return nullptr;
    buffer[n] = '\0';
    return strdup(buffer);
}

std::string AppendPath(const char *directory, const char *name, bool mustExist)
{
    if (!directory || !name)
        return {};
    std::string path = directory;
    // The root directory shrinks to an empty string here, and the '/' added next restores it: "/"
    // and "a" give "/a".
    while (!path.empty() && (path.back() == '/' || path.back() == '\\'))
        path.pop_back();
    path += '/';
    path += name;
    if (mustExist && !FileExists(path.c_str(), nullptr, nullptr, nullptr))
        return {};
    return path;
}

std::string CheckHome(const char *variable, const char *subdirectory)
{
    const char *value = variable ? getenv(variable) : nullptr;
    // A variable set to an empty string counts as unset.
    if (!value || !*value || !FileExists(value, nullptr, nullptr, nullptr))
        return {};
    if (!subdirectory)
        return value;
    return AppendPath(value, subdirectory, true);
}

void Usage(const char *unrecognised, const char *extra)
{
    static const char *const kLines[] = {
        "Orvalt Smart Card Daemon",
        "\nAvailable commands:",
        "  export            Export a public key for the active virtual card",
        "  export-all        Export a public key for all known virtual cards",
        "  list              List available virtual cards with serial numbers",
        "  ownertrust        Output gpg ownertrust values",
        "  select <card no>  Make the specified virtual card active",
        "  server            Start the daemon (default)",
        "  shutdown          Shutdown a running instance via IPC",
        "  version           Display version information",
        "\nAvailable options:",
        "  --homedir <path>  Specify the path to the OpenPGP home directory",
        "  --no-server       Do not use IPC either as a server or client",
        "  --client          Connect to an existing instance or exit",
        "  --out <path>      Write data to specified file. Default: stdout",
        "  --verbose         Display more detailed output",
    };
    for (const char *line : kLines)
        printf("%s\n", line);
    // An unrecognised option takes precedence; extra is then not printed.
    if (unrecognised)
        printf("\nERROR: Unrecognized option '%s'.\n", unrecognised);
    else if (extra)
        printf("\n%s\n", extra);
    printf("\n");
}

void PrintVersion()
{
    printf("Orvalt Smart Card Daemon\n\n");
    printf("Application: %d.%d.%d\n", SCD_VERSION_MAJOR, SCD_VERSION_MINOR, SCD_VERSION_PATCH);
    printf("DadARA:      %s\n", DadAraGetVersion(dadara));
    // The compiler fills in both values when it compiles this source file, so they change only
    // when this file is rebuilt.
    printf("Timestamp:   %s %s\n", __DATE__, __TIME__);
    if (verbose) {
        const char *name = nullptr, *version = nullptr;
        printf("\nOS information\n");
        if (GetOSInfo(&name, &version)) {
            printf("   Name:\t%s\n", name ? name : "");
            printf("   Version: %s\n", version ? version : "");
        } else {
            printf("Could not obtain OS information\n");
        }
        printf("\nBuild information:\n");
        printf("   Optimized build\n");
        printf("   Optimized for speed\n");
        printf("   Release build\n");
    }
    printf("\n");
}

// The selection must come first, because GETATTR answers for the current card; KEY-FPR then sends
// one fingerprint line for each of slots 1 to 3 that holds a key.
std::string SelectionScript(const std::string &value, bool byIndex)
{
    return std::string(byIndex ? "SERIALNO --index " : "SERIALNO --demand ") + EscapeStatusText(value) +
           "\nGETATTR KEY-FPR\n";
}
