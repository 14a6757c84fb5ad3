// Trust store files as text, and their atomic replacement.
#include "truststore.h"

#include "atomicfile.h"
#include "fileio.h"
#include "uniquefd.h"

#include <mbedtls/base64.h>
#include <mbedtls/pem.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>

namespace {

// The markers are matched as plain text wherever they occur, not only at the start of a line.
// Finding, adding and removing blocks all rest on this pair, so text around the blocks is carried
// along as it stands.
constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

// The base64 text between the marker lines, white space dropped; the
// bytes, or empty when it does not decode.
std::string DecodeBlock(std::string_view body)
{
    std::string compact;
    compact.reserve(body.size());
    // Blanks go wherever they stand, since the decoder refuses a space inside a line. Any other
    // stray character stays in and makes the whole block undecodable.
    for (char c : body)
        if (c != '\r' && c != '\n' && c != ' ' && c != '\t')
            compact += c;
    if (compact.empty())
        return {};
    size_t length = 0;
    // With no output buffer this call only measures: valid input is reported as "buffer too small"
    // along with the length needed, so that code is the success case here and any other result
    // means bad base64.
    int rc = mbedtls_base64_decode(nullptr, 0, &length, reinterpret_cast<const unsigned char *>(compact.data()),
                                   compact.size());
    if (rc != MBEDTLS_ERR_BASE64_BUFFER_TOO_SMALL || length == 0)
        return {};
    std::string der(length, '\0');
    rc = mbedtls_base64_decode(reinterpret_cast<unsigned char *>(der.data()), der.size(), &length,
                               reinterpret_cast<const unsigned char *>(compact.data()), compact.size());
    if (rc != 0)
        return {};
    der.resize(length);
    return der;
}

std::string Reason(int error)
{
    return strerror(error);
}

// Reads an open file whole, refusing more than the store limit.
bool ReadAll(int fd, std::string *bytes, int *error)
{
    bytes->clear();
    char buffer[65536];
    for (;;) {
        // One read may return less than the buffer holds, so only a result of 0 ends the file. A
        // read interrupted by a signal is simply repeated.
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *error = errno;
            return false;
        }
        if (n == 0)
            return true;
        // Checked before appending, so the text does not grow past the limit; a file of exactly
        // the limit is accepted. EFBIG lets LoadCertificates tell this case from a read error.
        if (bytes->size() + static_cast<size_t>(n) > kTrustStoreMaxBytes) {
            *error = EFBIG;
            return false;
        }
        bytes->append(buffer, static_cast<size_t>(n));
    }
}

// The new text goes to a temporary file beside the store, which then takes
// the store's place: renamed over it (replace), or linked to its name only
// while no file has it (a new store; *exists when one appeared meanwhile).
bool WriteReplacement(const std::string &path, const std::string &text, mode_t mode, const struct stat *old,
                      bool replace, bool *exists, std::string *message)
{
    AtomicFile file;
    if (!file.Open(path)) {
        *message = "Could not open '" + path + "' for writing. [" + Reason(errno) + "]\n";
        return false;
    }
    file.SetMode(mode);
    // An administrator editing another user's store leaves it theirs.
    if (old && geteuid() == 0)
        file.SetOwner(old->st_uid, old->st_gid, true);
    // Commit runs only after the whole text was written, so a short write cannot reach the store's
    // name.
    if (!WriteAll(file.fd(), text) || !file.Commit(nullptr, !replace)) {
        // Saved first, because the cleanup in Discard may change errno, and the choice below
        // depends on it.
        const int error = errno;
        file.Discard();
        if (!replace && error == EEXIST)
            *exists = true;
        else
            *message = "Writing certificate store '" + path + "' failed; it was left as it was. [" + Reason(error) +
                       "]\n";
        return false;
    }
    return true;
}

}  // namespace

std::vector<PemCertificate> FindPemCertificates(std::string_view text)
{
    std::vector<PemCertificate> blocks;
    size_t pos = 0;
    for (;;) {
        // An END marker is looked for only behind a BEGIN, so a stray END is passed over. A BEGIN
        // with no END behind it finishes the search and yields no block.
        size_t begin = text.find(kBegin, pos);
        if (begin == std::string_view::npos)
            break;
        size_t endMarker = text.find(kEnd, begin + kBegin.size());
        if (endMarker == std::string_view::npos)
            break;
        size_t end = endMarker + kEnd.size();
        // The block takes in one line break, LF or CRLF, after its END marker, so cutting out
        // begin to end leaves no blank line behind.
        if (end < text.size() && text[end] == '\r')
            ++end;
        if (end < text.size() && text[end] == '\n')
            ++end;
        PemCertificate block;
        block.begin = begin;
        block.end = end;
        // A block that does not decode is still listed, with an empty der: its place in the text
        // is known, and callers must test for the empty value.
        block.der = DecodeBlock(text.substr(begin + kBegin.size(), endMarker - begin - kBegin.size()));
        blocks.push_back(std::move(block));
        pos = end;
    }
    return blocks;
}

int PemCertificateText(std::string_view der, std::string *pem)
{
    static const char kHeader[] = "-----BEGIN CERTIFICATE-----\n";
    static const char kFooter[] = "-----END CERTIFICATE-----\n";
    // Base64 in lines of 64 characters, the marker lines and the terminator.
    size_t encoded = (der.size() + 2) / 3 * 4;
    // For 100 bytes, encoded is 136 and the size is 136 + 2 + 2 + 29 + 27 = 196; the text takes
    // 194, its three line breaks and the NUL included.
    size_t size = encoded + encoded / 64 + 2 + sizeof kHeader + sizeof kFooter;
    // The second round is used only if the library asks for more room than was estimated, and then
    // takes the size it reported.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string buffer(size, '\0');
        size_t length = 0;
        int rc = mbedtls_pem_write_buffer(kHeader, kFooter, reinterpret_cast<const unsigned char *>(der.data()),
                                          der.size(), reinterpret_cast<unsigned char *>(buffer.data()),
                                          buffer.size(), &length);
        if (rc == 0) {
            // The length counts the terminating NUL, which the file does not get.
            buffer.resize(length > 0 ? length - 1 : 0);
            *pem = std::move(buffer);
            return 0;
        }
        if (rc != MBEDTLS_ERR_BASE64_BUFFER_TOO_SMALL || length <= size)
            return rc;
        size = length;
    }
    return MBEDTLS_ERR_BASE64_BUFFER_TOO_SMALL;
}

int AddCertificatesToText(std::string_view text, const std::vector<std::string> &ders, std::string *out,
                          size_t *added)
{
    // The set holds views into blocks and ders, not copies, so both must outlive it and stay
    // unchanged.
    std::set<std::string_view> present;
    const std::vector<PemCertificate> blocks = FindPemCertificates(text);
    for (const PemCertificate &b : blocks)
        if (!b.der.empty())
            present.insert(b.der);
    const size_t tail = blocks.empty() ? 0 : blocks.back().end;
    // Searching from the end of the last complete block finds a BEGIN that has no END. A block
    // appended after it would supply that END, and the two would be read as one undecodable block.
    if (text.find(kBegin, tail) != std::string_view::npos)
        return kTrustStoreIncompleteBlock;
    std::string result(text);
    size_t count = 0;
    for (const std::string &der : ders) {
        // The insert fails for a certificate already in the text and for one repeated within ders,
        // so each is written once and count covers only real additions.
        if (der.empty() || !present.insert(der).second)
            continue;
        std::string pem;
        int rc = PemCertificateText(der, &pem);
        if (rc != 0)
            return rc;
        // Without this a last line lacking its line break would run into the BEGIN marker.
        if (!result.empty() && result.back() != '\n')
            result += '\n';
        result += pem;
        ++count;
    }
    *out = std::move(result);
    if (added)
        *added = count;
    return 0;
}

std::string RemoveCertificatesFromText(std::string_view text, const std::vector<std::string> &ders, size_t *removed)
{
    std::set<std::string_view> unwanted(ders.begin(), ders.end());
    std::string result;
    size_t kept = 0, count = 0;
    for (const PemCertificate &b : FindPemCertificates(text)) {
        if (b.der.empty() || !unwanted.count(b.der))
            continue;
        // Copies what lies between the last removed block and this one. With a removed block at
        // 100 to 200 of 300 bytes, bytes 0 to 99 are copied here and 200 to 299 after the loop;
        // undecodable blocks stay.
        result.append(text.substr(kept, b.begin - kept));
        kept = b.end;
        ++count;
    }
    result.append(text.substr(kept));
    if (removed)
        *removed = count;
    return result;
}

StoreRead ReadStoreFile(const std::string &path, std::string *bytes, int *error)
{
    bytes->clear();
    *error = 0;
    // Non-blocking, so that a FIFO in the store's place cannot stall the command.
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        *error = errno;
        return errno == ENOENT ? StoreRead::Missing : StoreRead::Failed;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
        *error = errno;
        return StoreRead::Failed;
    }
    // Opening without blocking succeeds on a FIFO or a directory too, so the type is checked on
    // the open descriptor, which cannot be swapped afterwards as a path could.
    if (!S_ISREG(st.st_mode)) {
        *error = EINVAL;
        return StoreRead::Failed;
    }
    return ReadAll(fd.get(), bytes, error) ? StoreRead::Ok : StoreRead::Failed;
}

bool EditStoreFile(const std::string &name, const StoreEdit &edit, std::string *message)
{
    std::string path = name;
    struct stat link;
    // A rename over a symbolic link would replace the link itself, so the edit works on the file
    // it points to. A link whose target is missing is an error, not a new store.
    if (lstat(name.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        char *target = realpath(name.c_str(), nullptr);
        if (!target) {
            *message = "Could not resolve the link '" + name + "'. [" + Reason(errno) + "]\n";
            return false;
        }
        path = target;
        free(target);
    }
    // A store replaced by another writer between opening and locking is
    // opened again; a few rounds settle any race.
    for (int attempt = 0; attempt < 16; ++attempt) {
        UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
        if (fd.get() < 0) {
            if (errno != ENOENT) {
                *message = "Could not read file: " + path + ". [" + std::to_string(errno) + "]\n";
                return false;
            }
            std::string text;
            // The edit may run again in a later round with different text, so it must work from
            // its argument alone and overwrite its results. When it refuses, the empty message
            // tells the caller that it has done its own reporting.
            if (!edit(std::string(), &text)) {
                message->clear();
                return false;
            }
            // Nothing to store, so no empty file is created, as when removing from a store that
            // does not exist.
            if (text.empty())
                return true;
            bool exists = false;
            if (WriteReplacement(path, text, 0644, nullptr, false, &exists, message))
                return true;
            if (exists)
                continue;  // another writer made the store first: edit theirs
            return false;
        }
        struct stat st;
        if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            *message = "'" + path + "' is not a regular file.\n";
            return false;
        }
        // The lock belongs to the opened file, not to its name, and waits for other writers that
        // lock it too. It is held through the replacement below, as fd is still in scope there.
        while (flock(fd.get(), LOCK_EX) != 0) {
            if (errno != EINTR) {
                *message = "Could not lock '" + path + "'. [" + Reason(errno) + "]\n";
                return false;
            }
        }
        struct stat now;
        // While this waited, the previous holder may have renamed a new file into place. The lock
        // would then be on the old file, and editing its text would lose that writer's changes, so
        // device and inode must still match.
        if (stat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)
            continue;
        std::string current;
        int error = 0;
        if (!ReadAll(fd.get(), &current, &error)) {
            *message = "Could not read file: " + path + ". [" + std::to_string(error) + "]\n";
            return false;
        }
        std::string text;
        if (!edit(current, &text)) {
            message->clear();
            return false;
        }
        // An unchanged text leaves the file alone, with its inode and times.
        if (text == current)
            return true;
        bool exists = false;
        // The new file takes over the permission bits, so a store of mode 0640 stays 0640, and st
        // also supplies the owner for root.
        return WriteReplacement(path, text, st.st_mode & 07777, &st, true, &exists, message);
    }
    *message = "Could not update '" + path + "': it kept being replaced.\n";
    return false;
}
