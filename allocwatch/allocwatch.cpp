// Allocation tracker: one record per live block, live dictionary and misuse,
// in a table that grows 1000 records at a time and reuses the lowest free
// record first, so the report lists them in table order. Live blocks and
// dictionaries are also indexed by address, so that a free or a range check
// costs a tree lookup instead of a walk over the whole table.
//
// One mutex guards the table and the counters: the daemon's connection
// threads and the console's spinner allocate concurrently.
#ifndef ALLOCWATCH_NO_MACROS
#define ALLOCWATCH_NO_MACROS
#endif
#include "allocwatch.h"

#include "sysutil.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <new>

namespace {

enum RecordType : int32_t {
    kLive = 0,
    kIllegalFree = 1,
    kIllegalRealloc = 2,
    kCopyOverEnd = 3,
    kCopyUnknown = 4,
    kFillOverEnd = 5,
    kFillUnknown = 6,
    kBadDictDestroy = 7,
};

enum RecordKind : int32_t {
    kMemory = 0,
    kDictionary = 1,
};

constexpr size_t kFileNameSize = 256;
constexpr size_t kTableGrowth = 1000;

}  // namespace

struct AllocRecord {
    int32_t type;
    void *pointer;
    char file[kFileNameSize];  // the caller's file, cut to 255 characters
    int64_t line;
    uint64_t size;
    int32_t in_use;
    int32_t kind;
};

namespace {

AllocRecord *Control;
size_t ControlUsed;   // records handed out so far (high-water mark)
size_t ControlAlloc;  // records allocated
size_t ControlFree;   // records below ControlUsed free for reuse

size_t CurrentMem;
size_t PeakMem;
size_t CountMalloc;
size_t CountRealloc;
size_t CountStrdup;
size_t CountDict;

// One bit per record below ControlAlloc, set while the record is free for
// reuse; the search for the lowest one starts at the hint's word.
uint64_t *FreeBits;
size_t FreeHint;

// Live records by address. Allocated on first use and never destroyed:
// tracked calls may come from static destructors, and the report at exit
// runs after them.
using LiveMap = std::map<uintptr_t, size_t>;
struct AddressIndex {
    LiveMap blocks;
    LiveMap dicts;
};
AddressIndex *Index;

std::mutex Lock;

// A child forked while another thread held the lock would wait for it
// forever: the lock is taken across fork and let go on both sides.
void LockForFork()
{
    Lock.lock();
}

void UnlockAfterFork()
{
    Lock.unlock();
}

__attribute__((constructor)) void GuardForks()
{
    pthread_atfork(LockForFork, UnlockAfterFork, UnlockAfterFork);
}

uintptr_t Address(const void *p)
{
    return reinterpret_cast<uintptr_t>(p);
}

AddressIndex *GetIndex()
{
    if (!Index)
        Index = new (std::nothrow) AddressIndex;
    return Index;
}

bool GrowTable()
{
    if (ControlAlloc > SIZE_MAX / sizeof(AllocRecord) - kTableGrowth)
        return false;
    const size_t count = ControlAlloc + kTableGrowth;
    auto *table = static_cast<AllocRecord *>(realloc(Control, count * sizeof(AllocRecord)));
    if (!table)
        return false;
    Control = table;
    memset(Control + ControlAlloc, 0, kTableGrowth * sizeof(AllocRecord));
    const size_t oldWords = (ControlAlloc + 63) / 64, words = (count + 63) / 64;
    auto *bits = static_cast<uint64_t *>(realloc(FreeBits, words * sizeof(uint64_t)));
    if (!bits)
        return false;  // the larger table is kept; ControlAlloc still says the old size
    FreeBits = bits;
    memset(FreeBits + oldWords, 0, (words - oldWords) * sizeof(uint64_t));
    ControlAlloc = count;
    return true;
}

// The lowest record below ControlUsed that is free for reuse, or SIZE_MAX.
size_t LowestFreeRecord()
{
    const size_t words = (ControlUsed + 63) / 64;
    for (size_t w = FreeHint; w < words; ++w) {
        if (FreeBits[w]) {
            FreeHint = w;
            size_t index = w * 64 + static_cast<size_t>(__builtin_ctzll(FreeBits[w]));
            return index < ControlUsed ? index : SIZE_MAX;
        }
    }
    FreeHint = words;
    return SIZE_MAX;
}

void CopyFileName(char *to, const char *file)
{
    size_t n = file ? strnlen(file, kFileNameSize - 1) : 0;
    if (n)
        memcpy(to, file, n);
    to[n] = '\0';
}

// Takes a record for one event; SIZE_MAX (and "Out of memory!") when the
// table cannot grow, which leaves every existing record as it was.
size_t TakeRecord(int32_t type, int32_t kind, void *pointer, uint64_t size, const char *file, int32_t line)
{
    size_t index = SIZE_MAX;
    if (ControlFree > 0) {
        index = LowestFreeRecord();
        if (index == SIZE_MAX) {
            ControlFree = 0;
        } else {
            FreeBits[index / 64] &= ~(uint64_t{1} << (index % 64));
            --ControlFree;
        }
    }
    if (index == SIZE_MAX) {
        if (ControlUsed >= ControlAlloc && !GrowTable()) {
            puts("Out of memory!");
            return SIZE_MAX;
        }
        index = ControlUsed++;
    }
    AllocRecord &r = Control[index];
    r.type = type;
    r.pointer = pointer;
    CopyFileName(r.file, file);
    r.line = line;
    r.size = size;
    r.in_use = 1;
    r.kind = kind;
    return index;
}

void ReleaseRecord(size_t index)
{
    Control[index].in_use = 0;
    FreeBits[index / 64] |= uint64_t{1} << (index % 64);
    FreeHint = std::min(FreeHint, index / 64);
    ++ControlFree;
}

void RecordError(int32_t type, int32_t kind, void *pointer, uint64_t size, const char *file, int32_t line)
{
    TakeRecord(type, kind, pointer, size, file, line);
}

LiveMap *IndexOf(int32_t kind)
{
    AddressIndex *index = GetIndex();
    if (!index)
        return nullptr;
    return kind == kDictionary ? &index->dicts : &index->blocks;
}

// Records a live block or dictionary; false (the event unrecorded) when
// memory for the record runs out.
bool RecordLive(int32_t kind, void *pointer, uint64_t size, const char *file, int32_t line)
{
    LiveMap *live = IndexOf(kind);
    if (!live) {
        puts("Out of memory!");
        return false;
    }
    size_t index = TakeRecord(kLive, kind, pointer, size, file, line);
    if (index == SIZE_MAX)
        return false;
    try {
        // An address that is still indexed was released behind the tracker's
        // back; its old record stays in the table and shows as a leak.
        live->insert_or_assign(Address(pointer), index);
    } catch (const std::bad_alloc &) {
        ReleaseRecord(index);
        puts("Out of memory!");
        return false;
    }
    return true;
}

// The index entry of the live record of the address, if any.
struct LiveEntry {
    LiveMap *live = nullptr;
    LiveMap::iterator at;

    explicit operator bool() const { return live && at != live->end(); }
    size_t index() const { return at->second; }
};

LiveEntry FindLive(int32_t kind, const void *pointer)
{
    LiveEntry entry;
    entry.live = IndexOf(kind);
    if (entry.live)
        entry.at = entry.live->find(Address(pointer));
    return entry;
}

// Ends a live record.
void ForgetLive(const LiveEntry &entry)
{
    const size_t index = entry.index();
    entry.live->erase(entry.at);
    if (Control[index].kind == kMemory)
        CurrentMem -= Control[index].size;
    ReleaseRecord(index);
}

// Whether any record in use, live or not, holds the address with this kind.
bool KnownRecord(int32_t kind, const void *pointer)
{
    for (size_t i = 0; i < ControlUsed; ++i)
        if (Control[i].in_use && Control[i].pointer == pointer && Control[i].kind == kind)
            return true;
    return false;
}

void AddCurrent(uint64_t size)
{
    CurrentMem += size;
    if (CurrentMem > PeakMem)
        PeakMem = CurrentMem;
}

// Records a copy or fill of length bytes at destination that runs past the
// end of the live block holding it, or whose destination no live block holds.
void CheckRange(void *destination, size_t length, int32_t overEnd, int32_t unknown, const char *file,
                int32_t line)
{
    LiveMap *live = IndexOf(kMemory);
    const uintptr_t d = Address(destination);
    if (live) {
        auto it = live->upper_bound(d);
        if (it != live->begin()) {
            --it;
            const uint64_t size = Control[it->second].size;
            const uint64_t offset = d - it->first;
            if (offset < size) {  // [start, start + size) holds the destination
                if (length > size - offset)
                    RecordError(overEnd, kMemory, destination, length, file, line);
                return;
            }
        }
    }
    RecordError(unknown, kMemory, destination, length, file, line);
}

const char *BaseName(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

struct ReportCounts {
    long leaks = 0;
    long illegalFrees = 0;
    long illegalReallocs = 0;
    long overwrites = 0;
};

void WriteRecord(FILE *out, const AllocRecord &r, ReportCounts &counts)
{
    const char *file = BaseName(r.file);
    const long line = static_cast<long>(r.line);
    const auto size = static_cast<ssize_t>(r.size);
    switch (r.type) {
    case kLive:
        if (r.kind == kDictionary)
            fprintf(out, "Dict Leak in    : %12s, line %5ld. Size: %zd\n", file, line, size);
        else
            fprintf(out, "Leak in         : %12s, line %5ld. Size: %zd (ptr: %p)\n", file, line, size, r.pointer);
        ++counts.leaks;
        break;
    case kIllegalFree:
        fprintf(out, "Illegal free    : %12s, line %5ld. ptr: %p (Block never allocated)\n", file, line, r.pointer);
        ++counts.illegalFrees;
        break;
    case kIllegalRealloc:
        fprintf(out, "Illegal realloc : %12s, line %5ld. ptr: %p , Size: %zd (Block never allocated)\n", file, line,
                r.pointer, size);
        ++counts.illegalReallocs;
        break;
    case kCopyOverEnd:
        fprintf(out, "Overwrite       : %12s, line %5ld. ptr: %p , Size: %zd (memcpy writes over end)\n", file, line,
                r.pointer, size);
        ++counts.overwrites;
        break;
    case kCopyUnknown:
        fprintf(out, "Dest. unknown   : %12s, line %5ld. ptr: %p , Size: %zd (memcpy)\n", file, line, r.pointer, size);
        ++counts.overwrites;
        break;
    case kFillOverEnd:
        fprintf(out, "Overwrite       : %12s, line %5ld. ptr: %p , Size: %zd (memset writes over end)\n", file, line,
                r.pointer, size);
        ++counts.overwrites;
        break;
    case kFillUnknown:
        fprintf(out, "Dest. unknown   : %12s, line %5ld. ptr: %p , Size: %zd (memset)\n", file, line, r.pointer, size);
        ++counts.overwrites;
        break;
    case kBadDictDestroy:
        fprintf(out, "Bad DictDestroy : %12s, line %5ld. ptr: %p (Block never allocated)\n", file, line, r.pointer);
        ++counts.illegalFrees;
        break;
    default:
        break;
    }
}

void WriteSummary(FILE *out, const ReportCounts &c)
{
    fprintf(out, "\nLeaks                :%10ld\n", c.leaks);
    fprintf(out, "Illegal Free's       :%10ld\n", c.illegalFrees);
    fprintf(out, "Illegal Realloc's    :%10ld\n", c.illegalReallocs);
    fprintf(out, "Memory overwrites    :%10ld\n", c.overwrites);
    fprintf(out, "Peak memory allocated:%10zu\n", PeakMem);
    fprintf(out, "Malloc's executed    :%10zu\n", CountMalloc);
    fprintf(out, "Realloc's executed   :%10zu\n", CountRealloc);
    fprintf(out, "Strdup's executed    :%10zu\n", CountStrdup);
    fprintf(out, "Dictionaries created :%10zu\n", CountDict);
}

void SetCounts(long *leaks, long *illegalFrees, long *illegalReallocs, long *overwrites, const ReportCounts &c)
{
    if (leaks)
        *leaks = c.leaks;
    if (illegalFrees)
        *illegalFrees = c.illegalFrees;
    if (illegalReallocs)
        *illegalReallocs = c.illegalReallocs;
    if (overwrites)
        *overwrites = c.overwrites;
}

FILE *OpenReport(const char *path)
{
    if (!path)
        return nullptr;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    FILE *out = fdopen(fd, "ab");
    if (!out)
        close(fd);
    return out;
}

}  // namespace

void *Malloc_Internal(size_t size, const char *file, int32_t line)
{
    void *p = malloc(size);
    if (!p)
        return nullptr;
    {
        std::lock_guard<std::mutex> hold(Lock);
        if (RecordLive(kMemory, p, size, file, line)) {
            AddCurrent(size);
            ++CountMalloc;
            return p;
        }
    }
    free(p);
    return nullptr;
}

void *Calloc_Internal(size_t count, size_t size, const char *file, int32_t line)
{
    void *p = calloc(count, size);
    if (!p)
        return nullptr;
    const size_t total = count * size;  // calloc refuses a product that overflows
    {
        std::lock_guard<std::mutex> hold(Lock);
        if (RecordLive(kMemory, p, total, file, line)) {
            AddCurrent(total);
            ++CountMalloc;
            return p;
        }
    }
    free(p);
    return nullptr;
}

void *Realloc_Internal(void *block, size_t size, const char *file, int32_t line)
{
    if (!block)
        return Malloc_Internal(size, file, line);
    std::unique_lock<std::mutex> hold(Lock);
    ++CountRealloc;
    const LiveEntry entry = FindLive(kMemory, block);
    if (entry) {
        if (size == 0) {
            // The C library frees the block and returns null; so does the
            // tracker, and the record goes with it.
            ForgetLive(entry);
            hold.unlock();
            free(block);
            return nullptr;
        }
        const uintptr_t oldAddress = Address(block);
        void *p = realloc(block, size);
        if (!p)
            return nullptr;
        const size_t index = entry.index();
        AllocRecord &r = Control[index];
        if (Address(p) != oldAddress) {
            // Moves the index entry without allocating.
            auto node = entry.live->extract(entry.at);
            node.key() = Address(p);
            auto result = entry.live->insert(std::move(node));
            if (!result.inserted)
                result.position->second = index;
        }
        CurrentMem -= r.size;
        AddCurrent(size);
        r.pointer = p;
        r.size = size;
        CopyFileName(r.file, file);
        r.line = line;
        return p;
    }
    puts("Realloc of unknown block!");
    RecordError(kIllegalRealloc, kMemory, block, size, file, line);
    void *p = realloc(block, size);
    if (p && RecordLive(kMemory, p, size, file, line))
        AddCurrent(size);
    return p;
}

void Free_Internal(void *block, const char *file, int32_t line)
{
    if (!block)
        return;
    {
        std::lock_guard<std::mutex> hold(Lock);
        const LiveEntry entry = FindLive(kMemory, block);
        if (!entry) {
            if (KnownRecord(kMemory, block)) {
                puts("Freeing known memory not allocated by us!");
            } else {
                RecordError(kIllegalFree, kMemory, block, 0, file, line);
                puts("Illegal free!");
            }
            return;
        }
        ForgetLive(entry);
    }
    free(block);
}

char *Strdup_Internal(const char *text, const char *file, int32_t line)
{
    if (!text) {
        puts("NULL Strdup!");
        return nullptr;
    }
    char *copy = strdup(text);
    if (!copy)
        return nullptr;
    const size_t size = strlen(copy) + 1;
    {
        std::lock_guard<std::mutex> hold(Lock);
        if (RecordLive(kMemory, copy, size, file, line)) {
            AddCurrent(size);
            ++CountStrdup;
            return copy;
        }
    }
    free(copy);
    return nullptr;
}

void *Memcpy_Internal(void *destination, const void *source, size_t length, const char *file, int32_t line)
{
    {
        std::lock_guard<std::mutex> hold(Lock);
        CheckRange(destination, length, kCopyOverEnd, kCopyUnknown, file, line);
    }
    return length ? memcpy(destination, source, length) : destination;
}

void *Memset_Internal(void *destination, int byte, size_t length, const char *file, int32_t line)
{
    {
        std::lock_guard<std::mutex> hold(Lock);
        CheckRange(destination, length, kFillOverEnd, kFillUnknown, file, line);
    }
    return length ? memset(destination, byte, length) : destination;
}

void Reassign_Internal(void *block, const char *file, int32_t line)
{
    if (!block)
        return;
    std::lock_guard<std::mutex> hold(Lock);
    const LiveEntry entry = FindLive(kMemory, block);
    if (!entry) {
        puts("Reassign of unknown block!");
        return;
    }
    CopyFileName(Control[entry.index()].file, file);
    Control[entry.index()].line = line;
}

Dict *DictCreate_Internal(const char *file, int32_t line)
{
    Dict *dict = DictCreate();
    if (!dict)
        return nullptr;
    {
        std::lock_guard<std::mutex> hold(Lock);
        if (RecordLive(kDictionary, dict, 0, file, line)) {
            ++CountDict;
            return dict;
        }
    }
    DictDestroy(dict);
    return nullptr;
}

void DictDestroy_Internal(Dict *dict, const char *file, int32_t line)
{
    if (!dict)
        return;
    {
        // The dictionary's own blocks go through the tracked free, which
        // takes the lock: destroy it after letting go.
        std::lock_guard<std::mutex> hold(Lock);
        const LiveEntry entry = FindLive(kDictionary, dict);
        if (entry) {
            ForgetLive(entry);
        } else if (KnownRecord(kDictionary, dict)) {
            puts("Strange dict free!");
        } else {
            RecordError(kBadDictDestroy, kDictionary, dict, 0, file, line);
            puts("Illegal dict free!");
            return;
        }
    }
    DictDestroy(dict);
}

void Unchecked_free(void *block)
{
    free(block);
}

void *Unchecked_malloc(size_t size)
{
    return malloc(size);
}

void *Unchecked_calloc(size_t count, size_t size)
{
    return calloc(count, size);
}

void *Unchecked_memset(void *destination, int byte, size_t length)
{
    return memset(destination, byte, length);
}

void *Unchecked_memcpy(void *destination, const void *source, size_t length)
{
    return memcpy(destination, source, length);
}

size_t MuxxerInternGetMemory()
{
    std::lock_guard<std::mutex> hold(Lock);
    size_t total = 0;
    for (size_t i = 0; i < ControlUsed; ++i)
        if (Control[i].in_use && Control[i].type == kLive)
            total += Control[i].size;
    return total;
}

char *GetTempFileBuf(const char *prefix, char *buffer, size_t length)
{
    return CreateTempFileIn(prefix, buffer, length);
}

void ShutMemDownDetails(const char *path, int to_stdout, long *leaks, long *illegal_frees, long *illegal_reallocs,
                        long *overwrites)
{
    std::lock_guard<std::mutex> hold(Lock);
    FILE *out = OpenReport(path);
    if (!out) {
        ReportCounts failed;
        failed.leaks = -1;
        failed.illegalFrees = -2;
        failed.illegalReallocs = -3;
        failed.overwrites = -4;
        SetCounts(leaks, illegal_frees, illegal_reallocs, overwrites, failed);
        return;
    }

    char when[64] = "";
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local))
        strftime(when, sizeof when, "%d-%m-%Y %H:%M:%S", &local);
    fprintf(out, "\n==============\n%s Results [%s]:\n", path, when);

    ReportCounts counts;
    for (size_t i = 0; i < ControlUsed; ++i)
        if (Control[i].in_use)
            WriteRecord(out, Control[i], counts);
    WriteSummary(out, counts);
    if (to_stdout) {
        WriteSummary(stdout, counts);
        fflush(stdout);
    }
    fclose(out);
    SetCounts(leaks, illegal_frees, illegal_reallocs, overwrites, counts);

    free(Control);
    free(FreeBits);
    Control = nullptr;
    FreeBits = nullptr;
    ControlUsed = ControlAlloc = ControlFree = 0;
    FreeHint = 0;
    if (Index) {
        Index->blocks.clear();
        Index->dicts.clear();
    }
}

void ShutMemDown(const char *path)
{
    ShutMemDownDetails(path, 1, nullptr, nullptr, nullptr, nullptr);
    printf("Error details in     : %s", path ? path : "");
    fflush(stdout);
}

#ifdef ALLOCWATCH_REPORT_AT_EXIT
// A tracked program reports when it ends: after main and after the static
// destructors, which may still free tracked blocks, into a new file in /tmp
// whose name the last line of standard output gives.
__attribute__((destructor)) static void ReportAtExit()
{
    char path[256];
    if (!GetTempFileBuf("allocwatch", path, sizeof path)) {
        puts("allocwatch: no file for the report could be created in /tmp");
        return;
    }
    ShutMemDown(path);
    putchar('\n');
    fflush(stdout);
}
#endif
