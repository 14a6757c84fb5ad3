// Internal to the library: the reading of trace configuration files, exposed
// for tests and fuzzing. The trace log itself is dadara/trace.h.
#pragma once

#include "dadara/trace.h"

#include <string>
#include <string_view>

// What a trace configuration file says.
struct TraceSettings {
    bool have_path = false;
    std::string path_prefix;  // the last "trace log path"
    int console = 0;          // 0 unchanged, 1 standard output, 2 standard error
    bool path_disabled = false;
    bool console_disabled = false;
};
void ParseTraceConfiguration(std::string_view text, TraceSettings &settings);
