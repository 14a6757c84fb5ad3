// The calling process as the crypto requests describe it, and the SHA-256
// of a file.
#include "hsmapi_internal.h"

#include "encoding.h"
#include "errors.h"
#include "sha256.h"
#include "owners.h"
#include "sysutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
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

// The running executable does not change while it runs (the system refuses
// to write to it), so its hash is computed once per process, and only when
// something asks for it: a start-up that sends no crypto request never reads
// the file. Once known it is never written again, so readers that see the
// flag set need no lock.
struct ExecutableHash {
    std::mutex mutex;
    std::atomic<bool> known{false};
    unsigned char hash[32];
    char hex[65];
};

// The cache filled, or null when the executable cannot be read (the next
// call tries again).
const ExecutableHash *HashedExecutable()
{
    static ExecutableHash cache;
    if (cache.known.load(std::memory_order_acquire))
        return &cache;
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (cache.known.load(std::memory_order_relaxed))
        return &cache;
    // Through /proc/self/exe: the running file even when its path now names
    // another.
    FILE *f = fopen("/proc/self/exe", "rbe");
    if (!f)
        return nullptr;
    UniqueFile owner(f);
    MallocPtr<unsigned char> hash(DadAraGetFPHash(f, nullptr));
    char *hex = nullptr;
    if (!hash || !Bin2Hex(hash.get(), sizeof cache.hash, &hex) || !hex)
        return nullptr;
    memcpy(cache.hash, hash.get(), sizeof cache.hash);
    snprintf(cache.hex, sizeof cache.hex, "%s", hex);
    free(hex);
    cache.known.store(true, std::memory_order_release);
    return &cache;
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
    UniqueFile owner(f);
    return DadAraGetFPHash(f, error);
}

ProcessInfo *GetProcessInfoWithoutHash()
{
    auto *info = static_cast<ProcessInfo *>(calloc(1, sizeof(ProcessInfo)));
    if (!info)
        return nullptr;
    info->ExecutablePath = GetSymLinkPath("/proc/self/exe");
    // stat follows the link to the running file without opening it.
    struct stat st;
    if (info->ExecutablePath && stat("/proc/self/exe", &st) == 0)
        info->ExecutableSize = st.st_size;
    info->CommandLine = ReadCommandLine();
    return info;
}

const char *ExecutableHashHex()
{
    const ExecutableHash *cache = HashedExecutable();
    return cache ? cache->hex : nullptr;
}

ProcessInfo *GetProcessInfo()
{
    ProcessInfo *info = GetProcessInfoWithoutHash();
    if (!info || !info->ExecutablePath)
        return info;
    if (const ExecutableHash *cache = HashedExecutable()) {
        info->ExecutableHash = static_cast<unsigned char *>(malloc(sizeof cache->hash));
        if (info->ExecutableHash)
            memcpy(info->ExecutableHash, cache->hash, sizeof cache->hash);
    }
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
