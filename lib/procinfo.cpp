// The calling process as the crypto requests describe it, and the SHA-256
// of a file.
#include "hsmapi.h"

#include "errors.h"
#include "sha256.h"
#include "sysutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

constexpr const char *kCtxHash = "DadAraGetFileHash";
// Files are read in blocks this large: few system calls, a block that stays
// in the processor's cache while it is hashed, and memory that does not grow
// with the file.
constexpr size_t kHashBlock = 128 << 10;
constexpr size_t kMaxCommandLine = 2047;

unsigned char *HashFailed(DadAraError **error, uint32_t code, const char *message)
{
    if (error)
        *error = CreateError(kCtxHash, code, message);
    return nullptr;
}

struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};

// The running executable does not change while it runs (the system refuses
// to write to it), so its hash is computed once per process and kept with
// the identity of the file it came from.
struct ExecutableHash {
    std::mutex mutex;
    bool known = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    unsigned char hash[32];
};

ExecutableHash &CachedHash()
{
    static ExecutableHash cache;
    return cache;
}

// Size and hash of the executable, read through /proc/self/exe so that they
// describe the running file even when its path now names another.
void DescribeExecutable(ProcessInfo *info)
{
    FILE *f = fopen("/proc/self/exe", "rbe");
    if (!f)
        return;
    std::unique_ptr<FILE, FileCloser> owner(f);
    struct stat st;
    if (fstat(fileno(f), &st) != 0)
        return;
    info->ExecutableSize = st.st_size;

    ExecutableHash &cache = CachedHash();
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (!cache.known || cache.dev != st.st_dev || cache.ino != st.st_ino || cache.size != st.st_size) {
        unsigned char *hash = DadAraGetFPHash(f, nullptr);
        if (!hash)
            return;
        memcpy(cache.hash, hash, sizeof cache.hash);
        free(hash);
        cache.known = true;
        cache.dev = st.st_dev;
        cache.ino = st.st_ino;
        cache.size = st.st_size;
    }
    info->ExecutableHash = static_cast<unsigned char *>(malloc(sizeof cache.hash));
    if (info->ExecutableHash)
        memcpy(info->ExecutableHash, cache.hash, sizeof cache.hash);
}

// The arguments separated by single blanks: the zero bytes that end them
// become blanks, except the last byte read.
char *ReadCommandLine()
{
    int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    char buffer[kMaxCommandLine + 1];
    size_t n = 0;
    while (n < kMaxCommandLine) {
        ssize_t got = read(fd, buffer + n, kMaxCommandLine - n);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        n += static_cast<size_t>(got);
    }
    close(fd);
    if (n == 0)
        return nullptr;
    for (size_t i = 0; i + 1 < n; ++i)
        if (buffer[i] == '\0')
            buffer[i] = ' ';
    buffer[n] = '\0';
    return strdup(buffer);
}

}  // namespace

unsigned char *DadAraGetFPHash(FILE *file, DadAraError **error)
{
    if (error)
        *error = nullptr;
    if (!file)
        return HashFailed(error, DADARA_ERR_FILE_MISSING, "Could not open the file");
    Sha256Context sha;
    Sha256Start(&sha);
    MallocPtr<unsigned char> block(static_cast<unsigned char *>(malloc(kHashBlock)));
    if (!block)
        return HashFailed(error, DADARA_ERR_NO_MEMORY, "Could not allocate hash memory");
    posix_fadvise(fileno(file), 0, 0, POSIX_FADV_SEQUENTIAL);
    for (;;) {
        size_t n = fread(block.get(), 1, kHashBlock, file);
        Sha256Update(&sha, block.get(), n);
        if (n < kHashBlock) {
            if (ferror(file))
                return HashFailed(error, DADARA_ERR_FILE_READ, "Could not read file data");
            if (feof(file))
                break;
        }
    }
    auto *hash = static_cast<unsigned char *>(malloc(32));
    if (!hash)
        return HashFailed(error, DADARA_ERR_NO_MEMORY, "Could not allocate hash memory");
    Sha256Finish(&sha, hash);
    return hash;
}

unsigned char *DadAraGetFileHash(const char *path, DadAraError **error)
{
    if (error)
        *error = nullptr;
    FILE *f = path ? fopen(path, "rbe") : nullptr;
    if (!f)
        return HashFailed(error, DADARA_ERR_FILE_MISSING, "Could not open the file");
    std::unique_ptr<FILE, FileCloser> owner(f);
    return DadAraGetFPHash(f, error);
}

ProcessInfo *GetProcessInfo()
{
    auto *info = static_cast<ProcessInfo *>(calloc(1, sizeof(ProcessInfo)));
    if (!info)
        return nullptr;
    info->ExecutablePath = GetSymLinkPath("/proc/self/exe");
    if (info->ExecutablePath)
        DescribeExecutable(info);
    info->CommandLine = ReadCommandLine();
    return info;
}

void FreeProcessInfo(ProcessInfo *info)
{
    if (!info)
        return;
    free(info->ExecutablePath);
    free(info->CommandLine);
    free(info->ExecutableHash);
    free(info);
}
