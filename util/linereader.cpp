// Bounded line reading.
#include "linereader.h"

#include "textutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

LineSplitter::LineSplitter(size_t max_line, Callback callback)
    : max_line_(max_line), callback_(std::move(callback))
{
}

// Ends the current line. The callback's view points into line_, so it is valid during the call
// only. The wipe must come before clear, which sets the size it uses to zero.
bool LineSplitter::Emit()
{
    bool go_on = callback_(std::string_view(line_.data(), line_.size()), too_long_);
    SecureWipe(line_.data(), line_.size());
    line_.clear();
    too_long_ = false;
    if (!go_on)
        stopped_ = true;
    return go_on;
}

bool LineSplitter::Feed(std::string_view data)
{
    while (!stopped_ && !data.empty()) {
        size_t nl = data.find('\n');
        std::string_view piece = data.substr(0, nl);
        if (!too_long_) {
            // line_ never grows past max_line_, so this cannot wrap. With a bound of 4, "abcdef"
            // keeps "abcd" and is marked too long, while "abcd" fits exactly.
            size_t room = max_line_ - line_.size();
            if (piece.size() > room) {
                line_.append(piece.data(), room);
                too_long_ = true;
            } else {
                line_.append(piece.data(), piece.size());
            }
        }
        // Without a line feed the piece waits in line_ for the next Feed or Finish.
        if (nl == std::string_view::npos)
            break;
        data.remove_prefix(nl + 1);
        if (!Emit())
            return false;
    }
    return !stopped_;
}

bool LineSplitter::Finish()
{
    if (stopped_)
        return false;
    // Nothing is pending after a final line feed, so no extra empty line is reported.
    if (line_.empty() && !too_long_)
        return true;
    return Emit();
}

bool ReadLinesFromFd(int fd, size_t max_line, const LineSplitter::Callback &callback)
{
    LineSplitter splitter(max_line, callback);
    char chunk[16384];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Keeps the errno of the failed read across the wipe. An unfinished line is not handed
            // over in this case.
            int saved = errno;
            SecureWipe(chunk, sizeof chunk);
            errno = saved;
            return false;
        }
        if (n == 0)
            break;
        bool go_on = splitter.Feed(std::string_view(chunk, static_cast<size_t>(n)));
        if (!go_on) {
            SecureWipe(chunk, sizeof chunk);
            return true;
        }
    }
    SecureWipe(chunk, sizeof chunk);
    splitter.Finish();
    return true;
}

LineSplitter::Callback SettingLines(size_t max_field, SettingCallback on_setting)
{
    return [max_field, on_setting = std::move(on_setting)](std::string_view line, bool too_long) {
        std::string_view name, value;
        if (!too_long && ParseConfigLine(line, name, value) && name.size() <= max_field &&
            value.size() <= max_field)
            on_setting(name, value);
        // Skipped lines return true as well, so that reading goes on.
        return true;
    };
}

bool ReadSettingsFile(const char *path, size_t max_line, size_t max_field, const SettingCallback &on_setting)
{
    int fd = path ? open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK) : -1;
    if (fd < 0)
        return false;
    struct stat st;
    // The type is checked on the open descriptor, so it describes the very file that is read. If a
    // later read fails, settings already delivered are not taken back.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              ReadLinesFromFd(fd, max_line, SettingLines(max_field, on_setting));
    close(fd);
    return ok;
}
