// The sync state file: what sync changed in GnuPG's option files.
//
//   orvaltscd sync state 2
//   edit <file> new|old          one edit; "new": the file did not exist
//   before <sha256>              the content's digest before the edit
//   after <sha256>               and after it (both or neither)
//   add <text>                   a line put at the top, in order
//   drop <index> <text>          an old line left out (index in the old file)
//   comment <index> <text>       an old line turned into "# " + line
//   end
//
// Texts escape '%', the control characters and DEL as %XX; everything else
// stands for itself, so that any option line survives the round trip. The
// first format ("orvaltscd sync state 1") had no digests; it is still read,
// so that a home synced by an earlier version can be unsynced.
#include "gpgstate.h"

#include "encoding.h"
#include "mbedtls_compat.h"

#include <algorithm>
#include <set>

namespace {

constexpr std::string_view kHeader = "orvaltscd sync state 2";
constexpr std::string_view kFirstHeader = "orvaltscd sync state 1";
constexpr size_t kDigestLength = 64;
constexpr size_t kLineLimit = 16 * 1024;
constexpr size_t kEditLimit = 256;
constexpr size_t kEntryLimit = 4096;
constexpr size_t kIndexLimit = 1000000;

std::string Escape(std::string_view text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '%' || c < 0x20 || c == 0x7f) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

bool Unescape(std::string_view text, std::string &out)
{
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f)
            return false;  // written escaped, never raw
        if (c != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size())
            return false;
        const int hi = HexDigitValue(static_cast<unsigned char>(text[i + 1]));
        const int lo = HexDigitValue(static_cast<unsigned char>(text[i + 2]));
        if (hi < 0 || lo < 0)
            return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

// A decimal index without sign or leading zeros, at most kIndexLimit.
bool ParseIndex(std::string_view text, size_t &value)
{
    if (text.empty() || text.size() > 7 || (text.size() > 1 && text[0] == '0'))
        return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<size_t>(c - '0');
    }
    return value <= kIndexLimit;
}

std::vector<std::string_view> Lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return lines;
}

bool Fail(std::string &why, const std::string &reason, size_t line)
{
    why = reason + " in line " + std::to_string(line);
    return false;
}

// 64 lower-case hex digits, as GpgContentDigest writes them.
bool IsDigest(std::string_view text)
{
    return text.size() == kDigestLength &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// True when restored is the content the edit found; a restored text that
// differs only by the line feed that every restored line gets is cut to it
// (a file whose last line had none).
bool MatchesBefore(std::string &restored, const GpgFileEdit &edit)
{
    if (GpgContentDigest(restored) == edit.before)
        return true;
    if (restored.empty() || restored.back() != '\n' ||
        GpgContentDigest(std::string_view(restored).substr(0, restored.size() - 1)) != edit.before)
        return false;
    restored.pop_back();
    return true;
}

// Takes the edit's lines out of a content that the user changed since:
// each added line where it still stands (the first such line), each
// commented line where its comment still stands (in order), each dropped
// line put back at its old index (or at the end). Everything else is kept as
// it is, a last line without line feed too.
std::string TakeOutLoosely(std::string_view content, const GpgFileEdit &edit)
{
    std::vector<std::string> lines;
    for (std::string_view line : Lines(content))
        lines.emplace_back(line);
    for (const std::string &added : edit.added) {
        auto at = std::find(lines.begin(), lines.end(), added);
        if (at != lines.end())
            lines.erase(at);
    }
    size_t from = 0;
    for (const auto &[index, text] : edit.commented) {
        const std::string comment = "# " + text;
        auto at = std::find(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end(), comment);
        if (at == lines.end())
            continue;
        *at = text;
        from = static_cast<size_t>(at - lines.begin()) + 1;
    }
    for (const auto &[index, text] : edit.dropped)
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(std::min(index, lines.size())), text);
    std::string out;
    for (const std::string &line : lines)
        out += line + '\n';
    if (!content.empty() && content.back() != '\n' && !out.empty())
        out.pop_back();
    return out;
}

}  // namespace

std::string GpgContentDigest(std::string_view content)
{
    static const char hex[] = "0123456789abcdef";
    unsigned char digest[32];
    compat::Sha256(reinterpret_cast<const unsigned char *>(content.data()), content.size(), digest);
    std::string out;
    for (unsigned char b : digest) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

std::string FormatGpgState(const std::vector<GpgFileEdit> &edits)
{
    std::string out(kHeader);
    out += '\n';
    for (const GpgFileEdit &edit : edits) {
        out += "edit " + edit.file + (edit.created ? " new\n" : " old\n");
        if (!edit.before.empty())
            out += "before " + edit.before + "\nafter " + edit.after + '\n';
        for (const std::string &line : edit.added)
            out += "add " + Escape(line) + '\n';
        for (const auto &[index, line] : edit.dropped)
            out += "drop " + std::to_string(index) + ' ' + Escape(line) + '\n';
        for (const auto &[index, line] : edit.commented)
            out += "comment " + std::to_string(index) + ' ' + Escape(line) + '\n';
        out += "end\n";
    }
    return out;
}

bool ParseGpgState(std::string_view text, std::vector<GpgFileEdit> &edits, std::string &why)
{
    edits.clear();
    std::vector<GpgFileEdit> parsed;
    if (text.size() > kGpgStateLimit) {
        why = "larger than " + std::to_string(kGpgStateLimit) + " bytes";
        return false;
    }
    if (text.empty() || text.back() != '\n') {
        why = "not ended by a line break";
        return false;
    }
    const std::vector<std::string_view> lines = Lines(text);
    if (lines.empty() || (lines[0] != kHeader && lines[0] != kFirstHeader))
        return Fail(why, "no state header", 1);
    const bool digests = lines[0] == kHeader;
    bool open = false;
    for (size_t n = 1; n < lines.size(); ++n) {
        std::string_view line = lines[n];
        const size_t number = n + 1;
        if (line.size() > kLineLimit)
            return Fail(why, "an overlong line", number);
        const size_t blank = line.find(' ');
        const std::string_view word = line.substr(0, blank);
        const std::string_view rest = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
        if (!open) {
            if (word != "edit")
                return Fail(why, "no edit opened", number);
            const size_t sep = rest.find(' ');
            const std::string_view file = rest.substr(0, sep);
            const std::string_view kind = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
            if ((file != "gpg.conf" && file != "gpg-agent.conf") || (kind != "new" && kind != "old"))
                return Fail(why, "an unknown file or kind", number);
            if (parsed.size() >= kEditLimit)
                return Fail(why, "too many edits", number);
            parsed.push_back({std::string(file), kind == "new", {}, {}, {}, {}, {}});
            open = true;
            continue;
        }
        GpgFileEdit &edit = parsed.back();
        const bool entries = !edit.added.empty() || !edit.dropped.empty() || !edit.commented.empty();
        // The digests open an edit, both or neither.
        if (!edit.before.empty() && edit.after.empty() && word != "after")
            return Fail(why, "a digest before without one after", number);
        if (word == "before" || word == "after") {
            const bool first = word == "before" ? edit.before.empty() && !entries
                                                : !edit.before.empty() && edit.after.empty();
            if (!digests || !first || !IsDigest(rest))
                return Fail(why, "a misplaced or malformed digest", number);
            (word == "before" ? edit.before : edit.after) = std::string(rest);
            continue;
        }
        if (word == "end" && blank == std::string_view::npos) {
            open = false;
            continue;
        }
        if (edit.added.size() + edit.dropped.size() + edit.commented.size() >= kEntryLimit)
            return Fail(why, "too many lines in one edit", number);
        if (blank == std::string_view::npos)
            return Fail(why, "an entry without text", number);
        std::string value;
        if (word == "add") {
            if (!edit.dropped.empty() || !edit.commented.empty() || !Unescape(rest, value))
                return Fail(why, "a malformed added line", number);
            edit.added.push_back(std::move(value));
            continue;
        }
        if (word != "drop" && word != "comment")
            return Fail(why, "an unknown entry", number);
        const size_t sep = rest.find(' ');
        size_t index = 0;
        if (sep == std::string_view::npos || !ParseIndex(rest.substr(0, sep), index) ||
            !Unescape(rest.substr(sep + 1), value))
            return Fail(why, "a malformed index or text", number);
        auto &list = word == "drop" ? edit.dropped : edit.commented;
        if (!list.empty() && list.back().first >= index)
            return Fail(why, "indices out of order", number);
        list.emplace_back(index, std::move(value));
    }
    if (open) {
        why = "an edit without its end";
        return false;
    }
    // A line of the old file was either dropped or commented, never both.
    for (const GpgFileEdit &edit : parsed) {
        std::set<size_t> seen;
        for (const auto &entry : edit.dropped)
            seen.insert(entry.first);
        for (const auto &entry : edit.commented) {
            if (seen.count(entry.first)) {
                why = "a line both dropped and commented in an edit of " + edit.file;
                return false;
            }
        }
    }
    edits = std::move(parsed);
    return true;
}

bool UndoGpgFileEdit(std::string_view content, const GpgFileEdit &edit, std::string &restored)
{
    restored.clear();
    const std::vector<std::string_view> lines = Lines(content);
    if (lines.size() < edit.added.size())
        return false;
    for (size_t i = 0; i < edit.added.size(); ++i)
        if (lines[i] != edit.added[i])
            return false;
    size_t next = edit.added.size();  // the next kept line of the content
    size_t drop = 0, comment = 0;
    for (size_t index = 0;; ++index) {
        if (drop < edit.dropped.size() && edit.dropped[drop].first == index) {
            restored += edit.dropped[drop++].second;
            restored += '\n';
            continue;
        }
        if (next == lines.size()) {
            // Every recorded line must have found its place.
            if (drop < edit.dropped.size() || comment < edit.commented.size())
                return false;
            break;
        }
        std::string_view line = lines[next++];
        if (comment < edit.commented.size() && edit.commented[comment].first == index) {
            const std::string &old = edit.commented[comment++].second;
            if (line.size() != old.size() + 2 || line.substr(0, 2) != "# " || line.substr(2) != old)
                return false;
            line = old;
        }
        restored.append(line);
        restored += '\n';
    }
    return true;
}

GpgUndo TakeBackGpgFileEdit(std::string_view content, const GpgFileEdit &edit, std::string &restored)
{
    const bool digests = !edit.before.empty();
    if (digests) {
        const std::string now = GpgContentDigest(content);
        if (now != edit.after && now == edit.before) {
            restored.assign(content);
            return GpgUndo::NotMade;
        }
    }
    const bool lineByLine = UndoGpgFileEdit(content, edit, restored);
    if (!lineByLine)
        restored = TakeOutLoosely(content, edit);
    if (digests)
        return MatchesBefore(restored, edit) ? GpgUndo::Exact : GpgUndo::Kept;
    // A record of the first format cannot tell more than that its lines
    // stand where it put them.
    return lineByLine ? GpgUndo::Exact : GpgUndo::Kept;
}
