// Thin wrappers around the Linux platform.
#include "sysutil.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Joins the real user's passwd home directory with an optional relative path, doubling the lookup
// buffer on ERANGE until it reaches 1 MiB; the caller frees the strdup result, and null means
// failure.
char *GetHomeDir(const char *relative)
{
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
    struct passwd pw;
    struct passwd *result = nullptr;
    while (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    if (!result || !pw.pw_dir)
        return nullptr;
    std::string path = pw.pw_dir;
    if (relative) {
        path += "/";
        path += relative;
    }
    return strdup(path.c_str());
}
