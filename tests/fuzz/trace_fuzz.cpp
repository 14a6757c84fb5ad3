// Trace configuration reader: any bytes are read without harm and give only
// settings within their bounds.
#include "trace.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    TraceSettings settings;
    ParseTraceConfiguration(std::string_view(reinterpret_cast<const char *>(data), size), settings);
    if (settings.path_prefix.size() > 4096 || settings.console < 0 || settings.console > 2 ||
        (!settings.have_path && !settings.path_prefix.empty()))
        abort();
    return 0;
}
