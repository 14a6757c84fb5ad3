// Small helpers shared by the tests.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace testutil {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents on
// destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Sets an environment variable for the life of the object, restoring the
// previous value (or its absence) afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value);  // null value unsets
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    std::string name_;
    std::string old_;
    bool had_ = false;
};

std::string ReadFile(const std::string &path);
void WriteFile(const std::string &path, const std::string &content, int mode = 0600);
int CountOpenFds();
// The names in a directory, hidden ones included ("." and ".." not), sorted.
std::vector<std::string> DirectoryEntries(const std::string &dir);
// Whether anything stands at path, a link that leads nowhere included.
bool Exists(const std::string &path);

// The fields of one line of gpg's colon listing ("fpr:::::::::<fpr>:"), as
// split at each ':' (a trailing empty field is not counted).
std::vector<std::string> ColonFields(const std::string &line);
// The primary key fingerprint of each user ID in gpg's colon listing of keys.
std::map<std::string, std::string> PrimaryFingerprintsByUid(const std::string &listing);

// Whether part stands in text. In assertions, gmock's HasSubstr says more.
inline bool Contains(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

// The lines of a text without their line feeds; a line feed at the end
// ends the last line.
std::vector<std::string> Lines(const std::string &text);
// The text with the ASCII letters in upper case.
std::string Upper(std::string text);

// Lower-case hex of bytes, and the bytes of a hex text (pairs of digits).
std::string Hex(std::string_view bytes);
std::string Unhex(std::string_view hex);
// The unpadded base64url form of bytes, by the library's own encoder (for
// building tokens; a check of what we encode asks a peer instead).
std::string Base64Url(std::string_view bytes);

// Checks the condition every interval_ms until it holds (true) or the time
// is up (false): tests wait for conditions, never for a fixed time.
bool WaitUntil(const std::function<bool()> &condition, int timeout_ms = 60000, int interval_ms = 10);
// WaitUntil the path exists.
bool WaitForFile(const std::string &path, int timeout_ms = 60000);

}  // namespace testutil
