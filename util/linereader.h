// Bounded reading of line-oriented text files (configuration and trace
// configuration). Lines are handed over whole; a line longer than the bound is
// reported once as too long and the rest of it is skipped, so an overlong line
// can never turn into extra lines.
#pragma once

#include "secure.h"

#include <cstddef>
#include <functional>
#include <string_view>

class LineSplitter {
public:
    // Receives each line without its line feed. For a too-long line it gets
    // the first max_line bytes and too_long set. Returning false stops.
    using Callback = std::function<bool(std::string_view line, bool too_long)>;

    LineSplitter(size_t max_line, Callback callback);
    ~LineSplitter() { SecureWipe(line_.data(), line_.capacity()); }
    LineSplitter(const LineSplitter &) = delete;
    LineSplitter &operator=(const LineSplitter &) = delete;

    // Feeds the next bytes; false once the callback asked to stop.
    bool Feed(std::string_view data);
    // Hands over a last line that has no line feed.
    bool Finish();

private:
    bool Emit();

    size_t max_line_;
    Callback callback_;
    SecretString::string_type line_;  // may hold tokens: wiped on release
    bool too_long_ = false;
    bool stopped_ = false;
};

// Reads the descriptor to its end through a LineSplitter. False with errno
// set when a read fails; true also when the callback stopped early.
bool ReadLinesFromFd(int fd, size_t max_line, const LineSplitter::Callback &callback);

// Settings of a configuration-style file (ParseConfigLine), in file order:
// lines over the LineSplitter's bound are skipped whole, as are lines whose
// trimmed name or value is longer than max_field bytes.
using SettingCallback = std::function<void(std::string_view name, std::string_view value)>;
LineSplitter::Callback SettingLines(size_t max_field, SettingCallback on_setting);
// The settings of a file. Only a regular file is read, opened non-blocking so
// that a FIFO in its place cannot stall the caller; false when it cannot be
// opened or read.
bool ReadSettingsFile(const char *path, size_t max_line, size_t max_field, const SettingCallback &on_setting);
