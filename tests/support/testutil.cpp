/*
 * Gives the tests temporary directories, environment changes, file access, text converters and
 * polling waits. The two scoped types act in the constructor and undo it in the destructor, so
 * overlapping changes to one variable must end in reverse order, as locals do. The listing parser
 * builds on the colon splitter, and the file wait on the general wait.
 */
#include "testutil.h"

#include "encoding.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testutil {

TempDir::TempDir()
{
    const char *base = getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp writes the final name over the X's, so the template
    // must be a writable string.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orvalt-test-XXXXXX";
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir()
{
    // With an error code remove_all reports a failure instead of throwing it, which in a
    // destructor would end the program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char *name, const char *value) : name_(name)
{
    if (const char *old = getenv(name)) {
        // had_ tells a variable that was set to an empty value from one that was absent.
        had_ = true;
        old_ = old;
    }
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

ScopedEnv::~ScopedEnv()
{
    if (had_)
        setenv(name_.c_str(), old_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

std::vector<std::string> ColonFields(const std::string &line)
{
    std::vector<std::string> fields;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, ':'))
        fields.push_back(field);
    return fields;
}

std::map<std::string, std::string> PrimaryFingerprintsByUid(const std::string &listing)
{
    std::map<std::string, std::string> out;
    std::stringstream in(listing);
    std::string line, fpr;
    bool primary = false;
    while (std::getline(in, line)) {
        std::vector<std::string> f = ColonFields(line);
        if (f.empty())
            continue;
        // Only the first fpr line after a pub line is taken, and a sub line clears the flag, so a
        // subkey's fingerprint is passed over. The lines pub, fpr A, uid U, sub, fpr B give U the
        // value A.
        if (f[0] == "pub" || f[0] == "sub")
            primary = f[0] == "pub";
        else if (f[0] == "fpr" && primary && f.size() > 9)
            fpr = f[9], primary = false;
        else if (f[0] == "uid" && f.size() > 9)
            out[f[9]] = fpr;
    }
    return out;
}

std::string ReadFile(const std::string &path)
{
    // A file that cannot be opened reads as an empty string, just like an empty file.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string &path, const std::string &content, int mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        throw std::runtime_error("cannot write " + path);
    size_t off = 0;
    // write may take only part of the data, so the loop goes on from the offset reached.
    while (off < content.size()) {
        ssize_t n = write(fd, content.data() + off, content.size() - off);
        if (n <= 0) {
            close(fd);
            throw std::runtime_error("write failed " + path);
        }
        off += static_cast<size_t>(n);
    }
    // open lets the umask cut the mode and ignores it for an existing file; fchmod sets the exact
    // bits either way.
    fchmod(fd, static_cast<mode_t>(mode));
    close(fd);
}

int CountOpenFds()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    closedir(d);
    return n - 1;  // the directory stream itself
}

std::string Base64Url(std::string_view bytes)
{
    char *text = Base64URLEncode(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
    if (text == nullptr)
        throw std::runtime_error("Base64URLEncode failed");
    std::string out(text);
    free(text);
    return out;
}

bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> DirectoryEntries(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string Upper(std::string text)
{
    for (char &c : text)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string Hex(std::string_view bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string Unhex(std::string_view hex)
{
    std::string out;
    // An odd last digit is dropped: "4a6" gives the single byte 0x4a. A pair such as "zz" makes
    // stoi throw.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

bool WaitUntil(const std::function<bool()> &condition, int timeout_ms, int interval_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        // The clock is read only after a failed check, so a timeout of 0 still checks once.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
    }
    return true;
}

bool WaitForFile(const std::string &path, int timeout_ms)
{
    // access follows links, so a link that leads nowhere does not count here, though it does for
    // Exists.
    return WaitUntil([&path] { return access(path.c_str(), F_OK) == 0; }, timeout_ms);
}

}  // namespace testutil
