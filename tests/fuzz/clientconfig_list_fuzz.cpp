// The list command's rendering of whatever object replies a server may
// send, in all three forms with every detail line (-v). Any input is shown
// without harm, and what reaches standard output carries no control
// character but the line feed and no byte sequence that is not UTF-8: a
// server text can neither move the cursor nor forge lines.
#include "cli.h"
#include "clientconfig.h"
#include "hsmapi.h"
#include "hsmapi_internal.h"
#include "list.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int OutputFile()
{
    static int fd = [] {
        int out = memfd_create("list-output", MFD_CLOEXEC);
        if (out < 0 || dup2(out, STDOUT_FILENO) < 0)
            abort();
        return out;
    }();
    return fd;
}

std::string TakeOutput()
{
    const int fd = OutputFile();
    std::string text;
    char buffer[65536];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    if (ftruncate(fd, 0) != 0)
        abort();
    lseek(fd, 0, SEEK_SET);
    return text;
}

// Valid UTF-8 without control characters other than the line feed.
void CheckText(const std::string &text)
{
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if ((c < 0x20 && c != '\n') || c == 0x7f)
                abort();
            ++i;
            continue;
        }
        size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        if (n == 0 || i + n > text.size())
            abort();
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                abort();
        if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0)
            abort();  // a C1 control
        i += n;
    }
}

void Render(HsmObject *list, int pending, int truncated, const char *form)
{
    setDriver("p11");
    if (!CLIInit("fuzz") || ConfigRegisterCommands("pkcs11") != 0)
        abort();
    std::vector<const char *> args = {"pkcs11-clientconfig", "list", "--type", "all", "-v"};
    if (form)
        args.push_back(form);
    if (CLIParse(static_cast<int>(args.size()), args.data()) != 0)
        abort();
    ParseEnvironmentTypes("all", environment_types, LIST_FILTER_CAPACITY);
    ParseObjectTypes("all", object_types, LIST_FILTER_CAPACITY);
    if (ShowObjectList(list, pending, truncated) != 0)
        abort();
    CLIShutdown();
    CheckText(TakeOutput());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    OutputFile();
    HsmApiResponse r{};
    ParseHsmObjectsReply(reinterpret_cast<const char *>(data), size, &r);
    for (const char *form : {static_cast<const char *>(nullptr), "--table", "--grouped"})
        Render(r.Objects, static_cast<int>(r.TryLater), static_cast<int>(r.Truncated), form);
    FreeHsmApiResponse(&r);
    return 0;
}
