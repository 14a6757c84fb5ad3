// Command-line parsing of very long argument vectors: options of a command,
// counting flags, words that need another word on the line, and values. All
// must stay linear in the number of arguments.
#include "cli.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

int Handler()
{
    return 0;
}

// A registry shaped like the configuration utility's: global flags, a word
// that only serves as the first of two ("grant get"), commands with options
// of their own, some of them shared between commands.
void Register()
{
    CLIInit("bench");
    CLIArg('B', "verb(ose) v!", nullptr);
    CLIArg('B', "ma(chine)", nullptr);
    CLICmd(nullptr, "gra(nt)", nullptr, nullptr);
    CLICmd(Handler, "getg(rant) grant>get", nullptr, nullptr);
    CLIArg('S', "la(bel) :label", nullptr);
    CLIArg('B', "fo(rce)", nullptr);
    CLICmd(Handler, "che(ckgrant) grant>che(ck)", nullptr, nullptr);
    CLIArg('I', "days :count", nullptr);
    CLICmd(Handler, "si(gn)", nullptr, nullptr);
    CLIArg('S', "la(bel) :label", nullptr);
    CLIArg('S', "in(put) :file", nullptr);
    CLICmd(Handler, "li(st) ls list*", nullptr, nullptr);
    CLIArg('S', "la(bel) :label", nullptr);
    CLIArg('S', "so(rt) :column", nullptr);
    CLIAllowValue("la(bel)", "Label", nullptr);
    CLIAllowValue("key(id)", "Key ID", nullptr);
    CLICmd(Handler, "help h! ?!", nullptr, nullptr);
}

std::vector<std::string> Line(const std::vector<std::string> &head, const std::vector<std::string> &unit, int words)
{
    std::vector<std::string> line = head;
    while (static_cast<int>(line.size()) < words)
        for (const std::string &w : unit)
            line.push_back(w);
    return line;
}

void Parse(benchmark::State &state, const std::vector<std::string> &head, const std::vector<std::string> &unit)
{
    Register();
    const int words = static_cast<int>(state.range(0));
    std::vector<std::string> line = Line(head, unit, words);
    std::vector<const char *> argv;
    for (const std::string &w : line)
        argv.push_back(w.c_str());
    // Messages (a repeated command) go to /dev/null for the measurement.
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, STDOUT_FILENO);
    for (auto _ : state) {
        int rc = CLIParse(static_cast<int>(argv.size()), argv.data());
        benchmark::DoNotOptimize(rc);
    }
    CLIShutdown();
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(null);
    state.SetComplexityN(words);
}

void BM_ParseCountingFlags(benchmark::State &state)
{
    Parse(state, {"bench", "help"}, {"-v"});
}
void BM_ParseOptionsOfACommand(benchmark::State &state)
{
    Parse(state, {"bench", "sign"}, {"--label", "x"});
}
void BM_ParseSharedOptionWithoutCommand(benchmark::State &state)
{
    Parse(state, {"bench", "help"}, {"--label", "x"});
}
void BM_ParseWordsNeedingAnotherWord(benchmark::State &state)
{
    Parse(state, {"bench", "grant", "help"}, {"get"});
}

constexpr int64_t kFrom = 1024, kTo = 65536;
BENCHMARK(BM_ParseCountingFlags)->RangeMultiplier(4)->Range(kFrom, kTo)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_ParseOptionsOfACommand)->RangeMultiplier(4)->Range(kFrom, kTo)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_ParseSharedOptionWithoutCommand)
    ->RangeMultiplier(4)
    ->Range(kFrom, kTo)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();
BENCHMARK(BM_ParseWordsNeedingAnotherWord)
    ->RangeMultiplier(4)
    ->Range(kFrom, kTo)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace
