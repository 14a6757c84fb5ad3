// The utility's readers of GnuPG-side text: option files (gpg.conf,
// gpg-agent.conf), the daemon's card list, gpgconf's directory lines and the
// literal-line tokenizer. Any bytes are read without harm, and:
// - setting an option twice gives what setting it once gives, and after
//   removing it no live line is about it;
// - what a setting edit records takes the file back to its very bytes;
// - every other line is kept byte for byte and in order;
// - a card handler only ever sees an empty or a 40-digit hex fingerprint;
// - the tokenizer gives at most 99 words, none empty;
// - a sync state that is accepted is written back as one that reads the
//   same, and undoing its edits on any text is harmless.
#include "gnupg.h"
#include "gnupg_internal.h"
#include "gpgstate.h"
#include "process.h"
#include "textutil.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::vector<std::string_view> Lines(std::string_view text)
{
    std::vector<std::string_view> out;
    while (!text.empty()) {
        size_t end = text.find('\n');
        out.push_back(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return out;
}

// The option a live line is about ("" for comments and indented lines).
std::string OptionOf(std::string_view line)
{
    size_t ws = line.find_first_of(" \t\n\v\f\r");
    std::string name(TrimWithQuotesView(line.substr(0, ws)));
    return name.empty() || name[0] == '#' ? std::string() : name;
}

std::string_view NoPrefix(std::string_view name)
{
    return name.size() >= 3 && EqualsIgnoreCase(name.substr(0, 3), "no-") ? name.substr(3) : name;
}

// Compared whole: a name may hold NUL bytes, which a C-string comparison
// would cut off.
bool About(std::string_view line, const char *option)
{
    std::string name = OptionOf(line);
    return !name.empty() && EqualsIgnoreCase(NoPrefix(name), NoPrefix(option));
}

void CheckEditor(std::string_view text, const char *const *names, const char *const *values)
{
    GpgFileEdit edit;
    std::string once = EditOptionText(text, names, values, true, &edit);
    if (EditOptionText(once, names, values, true) != once)
        abort();
    // What the edit records takes it back to the very bytes it found.
    edit.before = GpgContentDigest(text);
    edit.after = GpgContentDigest(once);
    std::string restored;
    GpgUndo how = TakeBackGpgFileEdit(once, edit, restored);
    if (restored != text || (how != GpgUndo::Exact && !(text == once && how == GpgUndo::NotMade)))
        abort();
    std::string removed = EditOptionText(text, names, values, false);
    for (std::string_view line : Lines(removed))
        if (About(line, names[0]))
            abort();
    // Lines about no option come through unchanged, in order.
    std::vector<std::string_view> kept;
    for (std::string_view line : Lines(text))
        if (!About(line, names[0]))
            kept.push_back(line);
    std::vector<std::string_view> out = Lines(removed);
    size_t at = 0;
    for (std::string_view line : out)
        if (at < kept.size() && line == kept[at])
            ++at;
    if (at != kept.size())
        abort();
}

int CheckCard(uint32_t number, const char *fingerprint, const char *, void *)
{
    std::string_view fp(fingerprint);
    if (number == 0 || (!fp.empty() && fp.size() != 40))
        abort();
    for (char c : fp)
        if (htoc(static_cast<unsigned char>(c)) < 0)
            abort();
    return 1;
}

void CheckCardList(const uint8_t *data, size_t size)
{
    int fd = memfd_create("cards", MFD_CLOEXEC);
    if (fd < 0)
        return;
    if (write(fd, data, size) == static_cast<ssize_t>(size)) {
        std::string path = "/proc/self/fd/" + std::to_string(fd);
        EachCard(path.c_str(), CheckCard, nullptr);
    }
    close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view text(reinterpret_cast<const char *>(data), size);

    const char *const agentNames[] = {"scdaemon-program", nullptr};
    const char *const agentValues[] = {"/opt/orvalt/sigmount/bin/orvaltscd", nullptr};
    CheckEditor(text, agentNames, agentValues);
    const char *const gpgNames[] = {"auto-key-retrieve", nullptr};
    const char *const gpgValues[] = {nullptr, nullptr};
    CheckEditor(text, gpgNames, gpgValues);

    CheckCardList(data, size);

    std::vector<GpgFileEdit> edits, again;
    std::string why;
    if (ParseGpgState(text, edits, why)) {
        if (!ParseGpgState(FormatGpgState(edits), again, why) || again != edits)
            abort();
        std::string restored;
        for (const GpgFileEdit &edit : edits) {
            UndoGpgFileEdit(text, edit, restored);
            TakeBackGpgFileEdit(text, edit, restored);
        }
    } else if (why.empty() || !edits.empty()) {
        abort();
    }

    std::string line(text.substr(0, text.find('\0')));
    GpgInstance instance;
    std::string home;
    for (std::string_view l : Lines(line))
        parseGpgDirs(std::string(l).c_str(), &instance, &home);
    if (home.find('\0') != std::string::npos || instance.binDir.find('\0') != std::string::npos)
        abort();

    std::vector<std::string> words = SplitCommandLine(line.c_str());
    if (words.size() > 99)
        abort();
    for (const std::string &w : words)
        if (w.empty())
            abort();
    return 0;
}
