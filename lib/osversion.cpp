// Operating-system name and version, as sent with every server request.
#include "linereader.h"
#include "sysutil.h"
#include "textutil.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

namespace {

// Works out a system name and version once, on first request, and keeps them in one static record
// guarded by its mutex. The version is the kernel release from uname, while the name is put
// together from the os-release file. Later calls return the same buffers until a reset makes the
// next call compute again.
constexpr const char *kOsRelease = "/etc/os-release";
constexpr size_t kMaxLine = 8192;  // without its line feed
constexpr size_t kMaxField = 4096;

struct OSInfo {
    std::mutex mutex;
    std::string path = kOsRelease;
    bool ready = false;
    char name[128] = {};
    char version[128] = {};
};

OSInfo &Info()
{
    static OSInfo info;
    return info;
}

// Cuts at 127 bytes to leave room for the terminator; a 200-byte name loses its last 73 bytes.
void CopyCut(char (&dst)[128], const std::string &s)
{
    size_t n = std::min(s.size(), sizeof dst - 1);
    memcpy(dst, s.data(), n);
    dst[n] = '\0';
}

// The NAME and VERSION values of an os-release file; a later line wins.
void ReadOsRelease(const std::string &path, std::string *name, std::string *version, bool *has_name,
                   bool *has_version)
{
    ReadSettingsFile(path.c_str(), kMaxLine, kMaxField, [&](std::string_view key, std::string_view value) {
        if (EqualsIgnoreCase(key, "NAME")) {
            *name = value;
            *has_name = true;
        } else if (EqualsIgnoreCase(key, "VERSION")) {
            *version = value;
            *has_version = true;
        }
    });
}

// Call with the mutex held. NAME "Debian" and VERSION "12" give "Debian 12", VERSION alone gives
// "Linux 12", and NAME alone is used as it is.
void Compute(OSInfo &info)
{
    struct utsname uts;
    CopyCut(info.version, uname(&uts) == 0 ? std::string(uts.release) : std::string("0.0.0"));

    std::string name, version;
    bool has_name = false, has_version = false;
    ReadOsRelease(info.path, &name, &version, &has_name, &has_version);
    if (has_name && has_version)
        name += " " + version;
    else if (has_version)
        name = "Linux " + version;
    else if (!has_name)
        name = "Linux unrecognized";
    CopyCut(info.name, name);
    info.ready = true;
}

}  // namespace

// The returned pointers refer to the static buffers, so callers must not free them, and a
// recomputation after a reset overwrites the text behind them.
int GetOSInfo(const char **name, const char **version)
{
    OSInfo &info = Info();
    std::lock_guard<std::mutex> lock(info.mutex);
    if (!info.ready)
        Compute(info);
    if (name)
        *name = info.name;
    if (version)
        *version = info.version;
    return 1;
}

void ResetOSInfoForTesting(const char *os_release_path)
{
    OSInfo &info = Info();
    std::lock_guard<std::mutex> lock(info.mutex);
    info.path = os_release_path ? os_release_path : kOsRelease;
    info.ready = false;
}
