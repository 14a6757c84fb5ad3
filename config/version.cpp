// The "version" command: the client's version, the library's version text
// (which names the linked Mbed TLS), the build time and, with "-v", the
// operating system and the kind of build.
#include "clientconfig.h"

#include "sysutil.h"

int DoVersion()
{
    CLIOutF(0, 0, 0, -1, "Orvalt %s Configuration Utility (%s)\n\n", configDriverHuman ? configDriverHuman : "",
            CLIVisibleText(programName).c_str());
    CLIOutF(0, 0, 0, -1, "Application: %d.%d.%d\n", kClientVersionMajor, kClientVersionMinor, kClientVersionPatch);
    const char *library = DadAraGetVersion(dadara);
    CLIOutF(0, 0, 0, -1, "DadARA:      %s\n", library ? library : "");
    CLIOutF(0, 0, 0, -1, "Timestamp:   %s %s\n", __DATE__, __TIME__);
    if (verbose >= 1) {
        const char *name = nullptr, *version = nullptr;
        if (GetOSInfo(&name, &version)) {
            CLIOut(0, 0, 0, -1, "\nOS information\n");
            CLIOutF(0, 0, 0, -1, "   Name:    %s\n", name ? name : "");
            CLIOutF(0, 0, 0, -1, "   Version: %s\n", version ? version : "");
        } else {
            CLIWarn(0, "Could not obtain OS information\n");
        }
        // Said as the compiler built this module, so a debugging build never
        // claims to be a release.
        CLIOut(0, 0, 0, -1, "\nBuild information:\n");
#ifdef __OPTIMIZE__
        CLIOut(0, 0, 0, -1, "   Optimized build\n");
#ifdef __OPTIMIZE_SIZE__
        CLIOut(0, 0, 0, -1, "   Optimized for size\n");
#else
        CLIOut(0, 0, 0, -1, "   Optimized for speed\n");
#endif
#else
        CLIOut(0, 0, 0, -1, "   Unoptimized build\n");
#endif
#ifdef NDEBUG
        CLIOut(0, 0, 0, -1, "   Release build\n");
#else
        CLIOut(0, 0, 0, -1, "   Debug build\n");
#endif
    }
    CLIOut(0, 0, 0, -1, "\n");
    return 0;
}
