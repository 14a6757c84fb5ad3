// The process-wide trace log, off unless configured: lines go to the file
// "<prefix><pid>.log" and, when a console stream is configured, to it. The
// daemon writes its protocol traffic here (secrets omitted).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct DadAraHandle;

// Take a reference on the trace, opening it first when needed: for the
// handle's instance, or for an instance name (null: none).
void QTraceInit(DadAraHandle *handle);
void QTraceNameInit(const char *instance);
// Drops one reference; the last closes the log.
void QTraceShutdown();
// One trace line each; writing never fails.
void QTraceMessage(const char *text);
void QTraceMessageArgs(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Works out the log path (and the console stream) of an instance; the path
// or null.
const char *GetDadAraLogPath(const char *instance);

// The path of the open trace log file; null while none is open.
const char *QTraceLogPath();

// --- The trace configuration file ---------------------------------------------
//
// Name and value lines in the home directory, read when the trace starts.
// The trace command of the utility edits it with these rules, so that what
// it writes is what the library reads.

// Longest line read whole; longer lines are skipped, as are lines whose name
// or value is longer than TRACE_CONFIG_MAX_FIELD bytes.
inline constexpr size_t TRACE_CONFIG_MAX_LINE = 8192;
inline constexpr size_t TRACE_CONFIG_MAX_FIELD = 4096;
// The file of an instance (null: none), as a name in the home directory;
// DADARAINSTANCE is part of it when set.
std::string TraceConfigFileName(const char *instance);
// A "... disabled" value that disables: its first character is t, y or 1,
// in any case.
bool TraceFlagEnabled(std::string_view value);
