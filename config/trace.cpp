// The "trace" command: shows and edits the trace configuration file that the
// client library reads when it starts its trace log. The file is read with
// the library's own reader, so what is shown here is what the library sees.
#include "clientconfig.h"

#include "dadara/trace.h"
#include "linereader.h"
#include "sysutil.h"
#include "textutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

namespace {

struct TraceFileSettings {
    std::optional<std::string> logPath;
    bool logDisabled = false;
    std::optional<std::string> console;
    bool consoleDisabled = false;
    std::optional<std::string> pkcs11File;
    std::optional<std::string> module;
};


// One line of the file; names the command does not know are dropped (and so
// not written back), a later line replaces an earlier one.
void Apply(std::string_view name, std::string_view value, TraceFileSettings &s)
{
    if (EqualsIgnoreCase(name, "trace log path"))
        s.logPath = std::string(value);
    else if (EqualsIgnoreCase(name, "trace log console"))
        s.console = std::string(value);
    else if (EqualsIgnoreCase(name, "pkcs11 trace file"))
        s.pkcs11File = std::string(value);
    else if (EqualsIgnoreCase(name, "pkcs11 module"))
        s.module = std::string(value);
    else if (EqualsIgnoreCase(name, "trace log path disabled"))
        s.logDisabled = TraceFlagEnabled(value);
    else if (EqualsIgnoreCase(name, "trace log console disabled"))
        s.consoleDisabled = TraceFlagEnabled(value);
}

// A missing file holds no settings; false when the file is there but cannot
// be read, so that a rewrite never drops settings it did not see.
bool ReadTraceFile(const std::string &path, TraceFileSettings &s)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return errno == ENOENT;
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    if (ok && !S_ISREG(st.st_mode)) {
        errno = EINVAL;
        ok = false;
    }
    auto apply = [&s](std::string_view name, std::string_view value) { Apply(name, value, s); };
    ok = ok && ReadLinesFromFd(fd, TRACE_CONFIG_MAX_LINE, SettingLines(TRACE_CONFIG_MAX_FIELD, apply));
    int e = errno;
    close(fd);
    errno = e;
    return ok;
}

// A value is written as given and must read back the same: one line, without
// the blanks or double quotes at its ends that reading trims, and not longer
// than the reader takes.
bool Storable(const char *option, const char *value)
{
    if (!value)
        return true;
    std::string_view text = value;
    if (text.find_first_of("\r\n") != std::string_view::npos) {
        CLIError(0, "The %s value must not contain line breaks.\n", option);
        return false;
    }
    if (TrimWithQuotesView(text).size() != text.size()) {
        CLIError(0, "The %s value must not begin or end with blanks or double quotes.\n", option);
        return false;
    }
    if (text.size() > TRACE_CONFIG_MAX_FIELD) {
        CLIError(0, "The %s value is longer than %zu bytes.\n", option, TRACE_CONFIG_MAX_FIELD);
        return false;
    }
    return true;
}

// The library ignores any other console target, so anything else would be
// accepted here without effect.
bool ConsoleTarget(const char *value)
{
    return EqualsIgnoreCase(value, "stdout") || EqualsIgnoreCase(value, "stderr");
}

// Another user who can write to the log's directory can take the log's
// predictable name first; the library then leaves tracing off.
void WarnWhenOthersCanWrite(const std::string &prefix)
{
    const size_t slash = prefix.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : prefix.substr(0, slash);
    struct stat st;
    if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        CLIWarn(0,
                "Other users can write to the directory '%s' and could keep the trace log from being written there. "
                "A directory that only you can write to is safer.\n",
                CLIVisibleText(dir).c_str());
}

std::string FileContent(const TraceFileSettings &s)
{
    std::string out;
    if (s.logPath)
        out += "Trace Log Path = " + *s.logPath + "\n";
    if (s.logDisabled)
        out += "Trace Log Path Disabled = Yes\n";
    if (s.console)
        out += "Trace Log Console = " + *s.console + "\n";
    if (s.consoleDisabled)
        out += "Trace Log Console Disabled = Yes\n";
    if (s.pkcs11File)
        out += "Pkcs11 Trace File = " + *s.pkcs11File + "\n";
    if (s.module)
        out += "Pkcs11 Module = " + *s.module + "\n";
    return out;
}

// One line of the settings: the label, then the value or the text shown
// without one.
void ShowLine(const char *label, const std::optional<std::string> &value, const char *without)
{
    CLIOutF(0, 0, 0, -1, "%s: %s\n", label, value ? CLIVisibleText(*value).c_str() : without);
}

void Show(const TraceFileSettings &s)
{
    ShowLine("PKCS#11 library       ", s.module, "<not configured>");
    ShowLine("PKCS#11 trace file    ", s.pkcs11File, "stdout");
    if (s.logPath)
        CLIOutF(0, 0, 0, -1, "Trace file            : %s<pid>.log\n", CLIVisibleText(*s.logPath).c_str());
    else
        CLIOut(0, 0, 0, -1, "Trace file            : <not configured>\n");
    ShowLine("File trace logging    ", std::nullopt, s.logPath && !s.logDisabled ? "enabled" : "disabled");
    ShowLine("Console trace         ", s.console, "<not configured>");
    ShowLine("Console trace logging ", std::nullopt, s.console && !s.consoleDisabled ? "enabled" : "disabled");
}

int Trace()
{
    const char *filename = CLIGetS("filename");
    const char *output = CLIGetS("output");
    // Registered with the PKCS#11 driver only.
    const char *pkcs11 = CLIGetS("pkcs11");
    const char *module = CLIGetS("module");
    const bool console = CLIGetB("console") != 0;
    const bool log = CLIGetB("log") != 0;
    const bool disable = CLIGetB("disable") != 0;
    const bool enable = CLIGetB("enable") != 0;
    const bool show = CLIGetB("show") != 0;
    // Without console or log, enable and disable apply to both.
    const bool toConsole = console || !log;
    const bool toLog = log || !console;

    MallocPtr<char> home(GetHomeDir(TraceConfigFileName(configDriver).c_str()));
    if (!home) {
        CLIError(0, "Could not allocate memory. [1]\n");
        return -1;
    }
    const std::string path = home.get();

    if (!Storable("filename", filename) || !Storable("output", output) || !Storable("pkcs11", pkcs11) ||
        !Storable("module", module))
        return -1;
    if (output && !ConsoleTarget(output)) {
        CLIError(0, "The console output target must be 'stdout' or 'stderr'.\n");
        return -1;
    }

    TraceFileSettings s;
    if (!ReadTraceFile(path, s)) {
        CLIError(0, "Could not read trace configuration from file '%s'. [%d]\n", CLIVisibleText(path).c_str(), errno);
        return -1;
    }
    if (const char *variable = getenv("DADARATRACEFILE"))
        CLIWarn(0,
                "DADARATRACEFILE is set: while it is, the client library traces to '%s<pid>.log' and does not read "
                "these settings.\n",
                CLIVisibleText(variable).c_str());

    bool changed = false;
    if (disable) {
        if (toConsole) {
            s.consoleDisabled = true;
            CLISuccess(0, "Console trace logging disabled\n");
        }
        if (toLog) {
            s.logDisabled = true;
            CLISuccess(0, "File trace logging disabled\n");
        }
        changed = true;
    }
    if (enable) {
        // Logging without a target stays off (as --show says): enabling it
        // is not reported as done.
        if (toConsole) {
            s.consoleDisabled = false;
            if (s.console || output)
                CLISuccess(0, "Console trace logging enabled\n");
            else
                CLIWarn(0, "No console trace target is set: console trace logging stays off until one is set with "
                           "--output.\n");
        }
        if (toLog) {
            s.logDisabled = false;
            if (s.logPath || filename)
                CLISuccess(0, "File trace logging enabled\n");
            else
                CLIWarn(0, "No trace file is set: file trace logging stays off until one is set with --filename.\n");
        }
        changed = true;
    }
    if (output) {
        s.console = output;
        CLISuccess(0, "Console trace logging will now be recorded to %s\n", CLIVisibleText(output).c_str());
        changed = true;
    }
    if (filename) {
        s.logPath = filename;
        CLISuccess(0, "Trace logging will now be recorded to %s<pid>.log files\n", CLIVisibleText(filename).c_str());
        WarnWhenOthersCanWrite(filename);
        changed = true;
    }
    if (pkcs11) {
        if (*pkcs11) {
            s.pkcs11File = pkcs11;
            CLISuccess(0, "PKCS#11 API logging will now be recorded to %s\n", CLIVisibleText(pkcs11).c_str());
        } else {
            s.pkcs11File.reset();
            CLISuccess(0, "PKCS#11 API logging file cleared\n");
        }
        changed = true;
    }
    if (module) {
        if (*module) {
            s.module = module;
            CLISuccess(0, "PKCS#11 library path set to %s\n", CLIVisibleText(module).c_str());
        } else {
            s.module.reset();
            CLISuccess(0, "PKCS#11 library path cleared\n");
        }
        changed = true;
    }

    if (show)
        Show(s);
    if (!changed)
        return 0;
    if (!ReplaceFileAtomically(path, FileContent(s), 0600)) {
        CLIError(0, "Could not write trace configuration to file '%s'.\n", CLIVisibleText(path).c_str());
        return -1;
    }
    return 0;
}

}  // namespace

int DoTrace()
{
    try {
        return Trace();
    } catch (const std::bad_alloc &) {
        CLIError(0, "Could not allocate memory. [2]\n");
        return -1;
    }
}
