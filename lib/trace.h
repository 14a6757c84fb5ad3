// The process-wide trace log.
#pragma once

#include <string>
#include <string_view>

struct DadAraHandle;

void QTraceInit(DadAraHandle *handle);
void QTraceNameInit(const char *instance);
void QTraceShutdown();
void QTraceMessage(const char *text);
void QTraceMessageArgs(const char *format, ...) __attribute__((format(printf, 1, 2)));
const char *GetDadAraLogPath(const char *instance);

// What a trace configuration file says; exposed for tests and fuzzing.
struct TraceSettings {
    bool have_path = false;
    std::string path_prefix;  // the last "trace log path"
    int console = 0;          // 0 unchanged, 1 standard output, 2 standard error
    bool path_disabled = false;
    bool console_disabled = false;
};
// Longest line read whole from a trace configuration file; longer lines are
// skipped, as are lines whose name or value is longer than
// TRACE_CONFIG_MAX_FIELD bytes.
inline constexpr size_t TRACE_CONFIG_MAX_LINE = 8192;
inline constexpr size_t TRACE_CONFIG_MAX_FIELD = 4096;
void ParseTraceConfiguration(std::string_view text, TraceSettings &settings);
// The trace configuration file of an instance (null: none), as a name in the
// home directory; DADARAINSTANCE is part of it when set.
std::string TraceConfigFileName(const char *instance);
// A "... disabled" value that disables: its first character is t, y or 1,
// in any case.
bool TraceFlagEnabled(std::string_view value);
