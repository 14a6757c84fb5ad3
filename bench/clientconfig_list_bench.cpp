// The list command's rendering of many objects, non-interactively into a
// pipe (a thread drains it): the blocks, the table and the grouped view.
// Each must grow linearly with the objects: related objects come from an
// index of the KeyIds, block numbers from counts per class, and the rows are
// sorted once over keys made once per row. After the runs it measures each
// form's growth with the sizes interleaved, and prints the time of 100,000
// objects and its ratio to that of 20,000 (five times the objects: 5 for a
// linear listing).
#include "clientconfig.h"
#include "list.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace {

// Key pairs of three objects each (certificate, public and private key)
// sharing a KeyId, in a shuffled order.
class ObjectList {
public:
    explicit ObjectList(int count)
    {
        for (int i = 0; i < count; ++i) {
            const int pair = static_cast<int>((static_cast<unsigned>(i / 3) * 2654435761u) % (count / 3 + 1));
            HsmObject &o = objects_.emplace_back();
            memset(&o, 0, sizeof o);
            o.ObjectType = 1 + i % 3;
            o.KeyId = Text("key-" + std::to_string(pair));
            o.Label = Text("Build signing key " + std::to_string(pair));
            o.DisplayName = o.Label;
            o.KeyContext = Text("prod");
            o.Token = 1;
            o.Handle = o.ServerHandle = static_cast<uint64_t>(i) + 1;
            o.EnvironmentType = o.ObjectType == 1 ? 0 : 4;
            o.Signing = o.ObjectType != 2;
            o.Id = reinterpret_cast<unsigned char *>(Text(std::string(20, static_cast<char>(i))));
            o.IdLength = 20;
            if (o.ObjectType == 2) {
                o.PublicKey.KeyType = 0;
                o.PublicKey.Modulus = reinterpret_cast<unsigned char *>(modulus_.data());
                o.PublicKey.ModulusLength = 256;
            } else if (o.ObjectType == 3) {
                o.PrivateKey.KeyType = 3;
                o.PrivateKey.Curve = Text("P256");
            }
        }
        for (size_t i = 0; i + 1 < objects_.size(); ++i)
            objects_[i].Next = &objects_[i + 1];
    }
    HsmObject *head() { return &objects_.front(); }

private:
    char *Text(const std::string &text) { return texts_.emplace_back(text).data(); }
    std::deque<HsmObject> objects_;
    std::deque<std::string> texts_;
    std::string modulus_ = std::string(256, '\xC3');
};

// Standard output into a pipe that a thread drains, for the object's life.
class PipeOut {
public:
    PipeOut()
    {
        fflush(stdout);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            abort();
        saved_ = dup(STDOUT_FILENO);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
        reader_ = std::thread([fd = fds[0], this] {
            char buffer[65536];
            ssize_t n;
            while ((n = read(fd, buffer, sizeof buffer)) > 0)
                bytes_ += static_cast<size_t>(n);
            close(fd);
        });
    }
    ~PipeOut()
    {
        dup2(saved_, STDOUT_FILENO);  // the last writer closes: the reader ends
        close(saved_);
        reader_.join();
    }
    size_t bytes() const { return bytes_; }

private:
    int saved_ = -1;
    std::thread reader_;
    size_t bytes_ = 0;
};

// The command line of one form, parsed as the command would parse it.
void StartForm(std::vector<const char *> args)
{
    setDriver("p11");
    CLIInit("bench");
    ConfigRegisterCommands("pkcs11");
    args.insert(args.begin(), {"pkcs11-clientconfig", "list", "--type", "all"});
    CLIParse(static_cast<int>(args.size()), args.data());
    ParseEnvironmentTypes("all", environment_types, LIST_FILTER_CAPACITY);
    ParseObjectTypes("all", object_types, LIST_FILTER_CAPACITY);
}

double Milliseconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

void Render(benchmark::State &state, std::vector<const char *> args)
{
    const int count = static_cast<int>(state.range(0));
    ObjectList objects(count);
    StartForm(std::move(args));
    {
        PipeOut out;
        // One run first, untimed, so that the timed ones work in memory the
        // process already has: what the system charges for fresh pages
        // varies widely between machines (and with their load), and is
        // shown apart as "first".
        const auto start = std::chrono::steady_clock::now();
        ShowObjectList(objects.head(), 0, 0);
        state.counters["first"] = Milliseconds(start);
        for (auto _ : state)
            benchmark::DoNotOptimize(ShowObjectList(objects.head(), 0, 0));
    }
    CLIShutdown();
    state.SetComplexityN(count);
    state.counters["objects/s"] = benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate);
}

// The growth of one form, measured interleaved: each round times one
// listing of 100,000 objects between listings of 20,000 and of 5,000 that
// together take about as long, and the ratios are those of the same round.
// Sizes measured one after the other would also measure how the machine's
// speed drifted meanwhile, which on a shared machine is more than the
// difference looked for.
constexpr int kRounds = 9;

struct GrowthRatios {
    double ms100k = 0;  // medians over the rounds
    double ratio20k = 0;
    double ratio5k = 0;
};

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

GrowthRatios MeasureGrowth(std::vector<const char *> args, int rounds)
{
    ObjectList small(5000), medium(20000), large(100000);
    StartForm(std::move(args));
    std::vector<double> large_ms, ratio20k, ratio5k;
    {
        PipeOut out;
        auto time = [](ObjectList &objects, int runs) {
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < runs; ++i)
                benchmark::DoNotOptimize(ShowObjectList(objects.head(), 0, 0));
            return Milliseconds(start) / runs;
        };
        for (ObjectList *objects : {&small, &medium, &large})
            time(*objects, 1);  // memory taken once, as above
        for (int round = 0; round < rounds; ++round) {
            // Each smaller size half before and half after the large one.
            const double before20k = time(medium, 3), before5k = time(small, 10);
            const double ms = time(large, 1);
            const double after5k = time(small, 10), after20k = time(medium, 3);
            large_ms.push_back(ms);
            ratio20k.push_back(ms / ((before20k + after20k) / 2));
            ratio5k.push_back(ms / ((before5k + after5k) / 2));
        }
    }
    CLIShutdown();
    return {Median(large_ms), Median(ratio20k), Median(ratio5k)};
}

void Sizes(benchmark::internal::Benchmark *b)
{
    for (int n : {5000, 20000, 100000})
        b->Arg(n);
}

void BM_ListBlocks(benchmark::State &state) { Render(state, {}); }
void BM_ListTable(benchmark::State &state) { Render(state, {"--table"}); }
void BM_ListGrouped(benchmark::State &state) { Render(state, {"--grouped"}); }

BENCHMARK(BM_ListBlocks)->Apply(Sizes)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_ListTable)->Apply(Sizes)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_ListGrouped)->Apply(Sizes)->Unit(benchmark::kMillisecond)->Complexity();

// The growth of each form (see MeasureGrowth): its time is the median time
// of 100,000 objects, its counters the median ratios.
void Growth(benchmark::State &state, std::vector<const char *> args)
{
    for (auto _ : state) {
        const GrowthRatios growth = MeasureGrowth(args, kRounds);
        state.SetIterationTime(growth.ms100k / 1000);
        state.counters["x20k"] = growth.ratio20k;
        state.counters["x5k"] = growth.ratio5k;
    }
}

void BM_GrowthBlocks(benchmark::State &state) { Growth(state, {}); }
void BM_GrowthTable(benchmark::State &state) { Growth(state, {"--table"}); }
void BM_GrowthGrouped(benchmark::State &state) { Growth(state, {"--grouped"}); }

BENCHMARK(BM_GrowthBlocks)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrowthTable)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrowthGrouped)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Keeps the growth runs for the summary.
class GrowthReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            const std::string &name = run.run_name.function_name;
            if (run.error_occurred || name.rfind("BM_Growth", 0) != 0)
                continue;
            const auto x20k = run.counters.find("x20k"), x5k = run.counters.find("x5k");
            if (x20k != run.counters.end() && x5k != run.counters.end())
                lines.push_back({name.substr(9), run.GetAdjustedRealTime(), x20k->second.value, x5k->second.value});
        }
        ConsoleReporter::ReportRuns(runs);
    }
    struct Line {
        std::string form;
        double ms100k, x20k, x5k;
    };
    std::vector<Line> lines;
};

}  // namespace

int main(int argc, char **argv)
{
    // The timed runs work in the memory the process already has (see
    // Render): the allocator keeps what a listing frees instead of handing
    // it back to the system, which it otherwise does or not depending on
    // where its last small blocks happen to lie, so that every run would pay
    // for fresh pages again, or not, by chance.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
    benchmark::Initialize(&argc, argv);
    GrowthReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (reporter.lines.empty())
        return 0;
    printf("\nGrowth, sizes interleaved (medians of %d rounds; 5 for a linear listing, 20 against 5,000):\n", kRounds);
    printf("form       100,000 objects   / 20,000 objects   / 5,000 objects\n");
    for (const auto &line : reporter.lines)
        printf("%-10s %9.1f ms        %5.2f              %5.2f\n", line.form.c_str(), line.ms100k, line.x20k, line.x5k);
    return 0;
}
