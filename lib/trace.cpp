// The process-wide trace log: off unless DADARATRACEFILE or the instance's
// trace configuration file says where lines go.
#include "trace.h"

#include "handle.h"
#include "linereader.h"
#include "sysutil.h"
#include "textutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

namespace {

// Holds one trace destination for the whole process and writes messages to a log file, a console
// stream or both. Initialisation works out the path from the environment or the settings file,
// opens the log and counts a reference; later calls just raise the count, and the last shutdown
// closes the file. Message calls return early while neither destination is set. All of this goes
// through g_trace, whose path string also backs the pointers the path functions return.
struct TraceState {
    FILE *file = nullptr;
    bool file_on = false;
    std::string path;
    bool have_path = false;
    // Borrowed stdout or stderr, set while the settings are read; shutdown neither closes nor
    // clears it.
    FILE *console = nullptr;
    int references = 0;
};

TraceState g_trace;

std::string WithPid(const std::string &prefix)
{
    // The prefix is used as it stands: "/var/log/t" in process 1234 gives "/var/log/t1234.log", so
    // processes sharing a setting write separate files.
    return prefix + std::to_string(static_cast<unsigned>(getpid())) + ".log";
}

// Opens the log for appending; created owner-only and never through a link.
// Only a regular file of our own is written: in a shared directory another
// user could have made the predictable name first to read what we trace.
// Opened non-blocking, a FIFO in its place cannot stall start-up waiting for
// a reader.
FILE *OpenLog(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                  0600);
    if (fd < 0)
        return nullptr;
    struct stat st;
    // Examines the descriptor, not the path, so the file checked is the one that was opened.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        return nullptr;
    }
    FILE *f = fdopen(fd, "ab");
    // fdopen takes over the descriptor only on success; on failure it is still ours to close.
    if (!f)
        close(fd);
    return f;
}

void WriteLine(const char *text)
{
    if (g_trace.file_on && g_trace.file) {
        fprintf(g_trace.file, "%s\r\n", text);
        // Flushed line by line, so that lines already written survive a crash of the process.
        fflush(g_trace.file);
    }
    if (g_trace.console)
        fprintf(g_trace.console, "TRACE: %s\r\n", text);
}

// One setting of a trace configuration file, applied in file order: the last
// path counts, a console line with another word changes nothing.
void ApplySetting(std::string_view name, std::string_view value, TraceSettings &settings)
{
    if (EqualsIgnoreCase(name, "trace log path")) {
        settings.path_prefix = value;
        settings.have_path = true;
    } else if (EqualsIgnoreCase(name, "trace log console")) {
        if (EqualsIgnoreCase(value, "stdout"))
            settings.console = 1;
        else if (EqualsIgnoreCase(value, "stderr"))
            settings.console = 2;
    } else if (EqualsIgnoreCase(name, "trace log path disabled")) {
        settings.path_disabled = TraceFlagEnabled(value);
    } else if (EqualsIgnoreCase(name, "trace log console disabled")) {
        settings.console_disabled = TraceFlagEnabled(value);
    }
}

}  // namespace

std::string TraceConfigFileName(const char *instance)
{
    if (!instance)
        return ".libhsmtrace";
    const char *env = getenv("DADARAINSTANCE");
    // Instance "hsm" gives ".orvalthsmtrace", and with DADARAINSTANCE set to "a" it gives
    // ".orvalthsm-atrace". The variable has no effect when instance is null.
    std::string name = ".orvalt";
    name += instance;
    if (env) {
        name += "-";
        name += env;
    }
    name += "trace";
    return name;
}

bool TraceFlagEnabled(std::string_view value)
{
    if (value.empty())
        return false;
    // The first character decides: "true", "Yes" and "1" are on, while "on" counts as off.
    char c = static_cast<char>(tolower(static_cast<unsigned char>(value[0])));
    return c == 't' || c == 'y' || c == '1';
}

void ParseTraceConfiguration(std::string_view text, TraceSettings &settings)
{
    auto apply = [&settings](std::string_view name, std::string_view value) { ApplySetting(name, value, settings); };
    LineSplitter splitter(TRACE_CONFIG_MAX_LINE, SettingLines(TRACE_CONFIG_MAX_FIELD, apply));
    if (splitter.Feed(text))
        splitter.Finish();
}

namespace {

const char *WorkOutLogPath(const char *instance)
{
    g_trace.path.clear();
    g_trace.have_path = false;

    // The environment wins outright: the settings file is not read at all, so its console choice
    // has no effect either.
    if (const char *env = getenv("DADARATRACEFILE")) {
        g_trace.path = WithPid(env);
        g_trace.have_path = true;
        return g_trace.path.c_str();
    }

    MallocPtr<char> config(GetHomeDir(TraceConfigFileName(instance).c_str()));
    if (!config)
        return nullptr;
    TraceSettings settings;
    // A missing or unreadable file means no settings.
    ReadSettingsFile(config.get(), TRACE_CONFIG_MAX_LINE, TRACE_CONFIG_MAX_FIELD,
                     [&settings](std::string_view name, std::string_view value) {
                         ApplySetting(name, value, settings);
                     });

    // Evaluated after the whole file has been read, so the disabling line works whether it stands
    // before or after the path. The console switch below is treated the same way.
    if (settings.have_path && !settings.path_disabled) {
        g_trace.path = WithPid(settings.path_prefix);
        g_trace.have_path = true;
    }
    if (settings.console == 1)
        g_trace.console = stdout;
    else if (settings.console == 2)
        g_trace.console = stderr;
    if (settings.console_disabled)
        g_trace.console = nullptr;
    // Null means no log file, yet console tracing may still have been turned on above.
    return g_trace.have_path ? g_trace.path.c_str() : nullptr;
}

}  // namespace

const char *GetDadAraLogPath(const char *instance)
{
    try {
        // The returned pointer refers to g_trace.path and goes stale when the path is next worked
        // out or cleared.
        return WorkOutLogPath(instance);
    } catch (const std::bad_alloc &) {
        // Out of memory: no trace, as when nothing is configured.
        g_trace.path.clear();
        g_trace.have_path = false;
        return nullptr;
    }
}

const char *QTraceLogPath()
{
    return g_trace.file_on ? g_trace.path.c_str() : nullptr;
}

void QTraceInit(DadAraHandle *handle)
{
    QTraceNameInit(handle ? handle->instance_name.c_str() : nullptr);
}

void QTraceNameInit(const char *instance)
{
    // With a log already open, the instance name is ignored and the first caller's file stays in
    // use. A call that ends without an open file takes no reference.
    if (g_trace.file_on) {
        ++g_trace.references;
        return;
    }
    const char *path = GetDadAraLogPath(instance);
    if (!path)
        return;
    g_trace.file = OpenLog(path);
    if (!g_trace.file) {
        g_trace.path.clear();
        g_trace.have_path = false;
        return;
    }
    g_trace.file_on = true;
    ++g_trace.references;
}

void QTraceShutdown()
{
    // After two initialisations the first shutdown lowers the count from 2 to 1, and the second
    // closes the file.
    if (g_trace.references > 1) {
        --g_trace.references;
        return;
    }
    if (g_trace.file_on) {
        if (g_trace.file)
            fclose(g_trace.file);
        g_trace.file = nullptr;
        g_trace.path.clear();
        g_trace.have_path = false;
        g_trace.file_on = false;
        g_trace.references = 0;
    }
}

void QTraceMessage(const char *text)
{
    if (!text || (!g_trace.file_on && !g_trace.console))
        return;
    WriteLine(text);
}

void QTraceMessageArgs(const char *format, ...)
{
    if (!format || (!g_trace.file_on && !g_trace.console))
        return;
    va_list ap;
    va_start(ap, format);
    char stack_buf[1024];
    va_list copy;
    // vsnprintf uses up the list it is given. The first attempt gets a copy so that ap is still
    // fresh for the second, larger one.
    va_copy(copy, ap);
    int n = vsnprintf(stack_buf, sizeof stack_buf, format, copy);
    va_end(copy);
    if (n < 0) {
        va_end(ap);
        return;
    }
    // n leaves out the terminator: 1023 characters fit the stack buffer, while 1024 need the heap
    // string of 1025 bytes.
    if (static_cast<size_t>(n) < sizeof stack_buf) {
        WriteLine(stack_buf);
    } else {
        try {
            std::string big(static_cast<size_t>(n) + 1, '\0');
            vsnprintf(big.data(), big.size(), format, ap);
            WriteLine(big.c_str());
        } catch (const std::bad_alloc &) {
            // Messages never fail; this one is lost.
        }
    }
    va_end(ap);
}
