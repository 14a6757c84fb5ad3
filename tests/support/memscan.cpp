#include "memscan.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace testutil {

namespace {

constexpr size_t kChunk = 1 << 20;
constexpr unsigned long kLargestMapping = 1ul << 30;

// Whether the masked text stands at p (the caller checked the room).
bool MatchesAt(const unsigned char *p, std::string_view masked)
{
    for (size_t i = 0; i < masked.size(); ++i)
        if ((p[i] ^ kMemScanMask) != static_cast<unsigned char>(masked[i]))
            return false;
    return true;
}

// How often the masked text stands in the n bytes at p. memchr finds the
// candidates: byte by byte, an instrumented build took minutes per scan.
long CountInChunk(const unsigned char *p, size_t n, std::string_view masked)
{
    if (n < masked.size())
        return 0;
    const auto first = static_cast<unsigned char>(static_cast<unsigned char>(masked[0]) ^ kMemScanMask);
    const unsigned char *const last = p + (n - masked.size());
    long found = 0;
    for (const unsigned char *at = p; at <= last; ++at) {
        at = static_cast<const unsigned char *>(memchr(at, first, static_cast<size_t>(last - at) + 1));
        if (!at)
            break;
        if (MatchesAt(at, masked))
            ++found;
    }
    return found;
}

}  // namespace

SecretString UnmaskSecret(std::string_view masked)
{
    SecretString plain;
    plain.str().reserve(masked.size());
    for (char c : masked)
        plain.str().push_back(static_cast<char>(static_cast<unsigned char>(c) ^ kMemScanMask));
    return plain;
}

long CountInMemory(std::string_view masked)
{
    if (masked.empty())
        return -1;
    FILE *maps = fopen("/proc/self/maps", "re");
    if (!maps)
        return -1;
    int mem = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    // The scan buffer is a mapping of its own, left out of the scan: it
    // holds copies of whatever it read.
    const size_t room = kChunk + masked.size();
    void *mapped = mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem < 0 || mapped == MAP_FAILED) {
        if (mem >= 0)
            close(mem);
        if (mapped != MAP_FAILED)
            munmap(mapped, room);
        fclose(maps);
        return -1;
    }
    auto *buffer = static_cast<unsigned char *>(mapped);
    const auto bufferStart = reinterpret_cast<unsigned long>(buffer);
    long found = 0;
    char line[512];
    while (fgets(line, sizeof line, maps)) {
        unsigned long start = 0, end = 0;
        char perms[8] = "";
        if (sscanf(line, "%lx-%lx %7s", &start, &end, perms) != 3)
            continue;
        if (perms[0] != 'r' || perms[1] != 'w' || end - start > kLargestMapping || start == bufferStart ||
            strstr(line, "[vvar]") || strstr(line, "[vsyscall]"))
            continue;
        // Chunks overlap by the secret's length less one: a copy that
        // straddles two chunks is seen whole in the later one, and only there.
        const size_t overlap = masked.size() - 1;
        for (unsigned long at = start; at < end;) {
            const size_t want = static_cast<size_t>(std::min<unsigned long>(end - at, kChunk + overlap));
            const ssize_t got = pread(mem, buffer, want, static_cast<off_t>(at));
            if (got <= 0)
                break;
            const size_t n = static_cast<size_t>(got);
            found += CountInChunk(buffer, n, masked);
            if (n < want || at + n >= end)
                break;
            at += n - overlap;
        }
    }
    SecureWipe(buffer, room);
    munmap(mapped, room);
    close(mem);
    fclose(maps);
    return found;
}

}  // namespace testutil
