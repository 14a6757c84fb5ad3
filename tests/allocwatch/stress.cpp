// Four threads allocate, grow, copy into, fill and free tracked blocks and
// dictionaries at the same time, each also keeping a changing set of blocks
// alive and recording a few misuses; built with ThreadSanitizer, which fails
// the run on any data race. Afterwards the report must hold exactly the
// misuses and the counters every call.
#include "allocwatch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 3000;
constexpr int kKept = 64;
constexpr int kMisuses = 5;

void Work(int id)
{
    std::vector<char *> kept(kKept, nullptr);
    const char *text = "a text to copy";
    for (int round = 0; round < kRounds; ++round) {
        auto *a = static_cast<char *>(Malloc_Internal(32 + id, "stress.cpp", 1));
        auto *b = static_cast<char *>(Calloc_Internal(4, 8, "stress.cpp", 2));
        char *s = Strdup_Internal(text, "stress.cpp", 3);
        if (!a || !b || !s)
            abort();
        Memcpy_Internal(a, s, strlen(s) + 1, "stress.cpp", 4);
        Memset_Internal(b, round & 0xff, 32, "stress.cpp", 5);
        a = static_cast<char *>(Realloc_Internal(a, 256, "stress.cpp", 6));
        if (!a)
            abort();
        Reassign_Internal(a, "stress.cpp", 7);
        Free_Internal(a, "stress.cpp", 8);
        Free_Internal(b, "stress.cpp", 9);
        Free_Internal(s, "stress.cpp", 10);

        Dict *d = DictCreate_Internal("stress.cpp", 11);
        if (!d)
            abort();
        DictDestroy_Internal(d, "stress.cpp", 12);

        // A block that outlives this round and is freed a few rounds later.
        char *&slot = kept[static_cast<size_t>(round % kKept)];
        Free_Internal(slot, "stress.cpp", 13);
        slot = static_cast<char *>(Malloc_Internal(16, "stress.cpp", 14));
        if (round % 500 == 0)
            (void)MuxxerInternGetMemory();
    }
    for (char *p : kept)
        Free_Internal(p, "stress.cpp", 15);

    char local[16];
    for (int i = 0; i < kMisuses; ++i) {
        Free_Internal(local + i, "stress.cpp", 16);
        Memcpy_Internal(local, text, 4, "stress.cpp", 17);
    }
}

long SummaryValue(const std::string &report, const std::string &label)
{
    size_t at = report.rfind(label);
    if (at == std::string::npos)
        return -1;
    return strtol(report.c_str() + at + label.size(), nullptr, 10);
}

}  // namespace

int main()
{
    std::vector<std::thread> threads;
    for (int id = 0; id < kThreads; ++id)
        threads.emplace_back(Work, id);
    for (auto &t : threads)
        t.join();

    char path[128];
    if (!GetTempFileBuf("allocwatch-stress", path, sizeof path)) {
        fprintf(stderr, "no report file\n");
        return 1;
    }
    long leaks = 0, frees = 0, reallocs = 0, overwrites = 0;
    ShutMemDownDetails(path, 0, &leaks, &frees, &reallocs, &overwrites);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    remove(path);
    const std::string report = text.str();

    const long misuses = kThreads * kMisuses;
    const long rounds = kThreads * kRounds;
    bool ok = leaks == 0 && frees == misuses && reallocs == 0 && overwrites == misuses &&
              SummaryValue(report, "Malloc's executed    :") == 3 * rounds &&
              SummaryValue(report, "Realloc's executed   :") == rounds &&
              SummaryValue(report, "Strdup's executed    :") == rounds &&
              SummaryValue(report, "Dictionaries created :") == rounds;
    if (!ok) {
        fprintf(stderr, "unexpected report (leaks %ld, frees %ld, reallocs %ld, overwrites %ld):\n%s\n", leaks, frees,
                reallocs, overwrites, report.c_str());
        return 1;
    }
    printf("%d threads, %ld rounds: report as expected\n", kThreads, rounds);
    return 0;
}
