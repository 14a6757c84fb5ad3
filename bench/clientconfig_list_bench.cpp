// The list command's rendering of many objects, non-interactively into a
// pipe (a thread drains it): the blocks, the table and the grouped view.
// Each must grow linearly with the objects: related objects come from an
// index of the KeyIds, block numbers from counts per class, and the rows are
// sorted once over keys made once per row. After the runs it prints, for
// each form, the time of 100,000 objects and its ratio to that of 20,000
// (five times the objects: 5 for a linear listing).
#include "clientconfig.h"
#include "list.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <map>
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

void Render(benchmark::State &state, std::vector<const char *> args)
{
    const int count = static_cast<int>(state.range(0));
    ObjectList objects(count);
    setDriver("p11");
    CLIInit("bench");
    ConfigRegisterCommands("pkcs11");
    args.insert(args.begin(), {"pkcs11-clientconfig", "list", "--type", "all"});
    CLIParse(static_cast<int>(args.size()), args.data());
    ParseEnvironmentTypes("all", environment_types, LIST_FILTER_CAPACITY);
    ParseObjectTypes("all", object_types, LIST_FILTER_CAPACITY);
    {
        PipeOut out;
        // One run first, untimed, so that the timed ones work in memory the
        // process already has: what the system charges for fresh pages
        // varies widely between machines (and with their load), and is
        // shown apart as "first".
        const auto start = std::chrono::steady_clock::now();
        ShowObjectList(objects.head(), 0, 0);
        state.counters["first"] =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        for (auto _ : state)
            benchmark::DoNotOptimize(ShowObjectList(objects.head(), 0, 0));
    }
    CLIShutdown();
    state.SetComplexityN(count);
    state.counters["objects/s"] = benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate);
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

// Keeps the time of each run by form and size.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration)
                continue;
            const std::string &name = run.run_name.function_name;
            const int size = atoi(run.run_name.args.c_str());
            ms[name][size] = run.GetAdjustedRealTime();
            if (auto first = run.counters.find("first"); first != run.counters.end())
                firstMs[name][size] = first->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, std::map<int, double>> ms;
    std::map<std::string, std::map<int, double>> firstMs;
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
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("\nform       100,000 objects   / 20,000 objects   / 5,000 objects   first run of 100,000\n");
    for (const char *form : {"BM_ListBlocks", "BM_ListTable", "BM_ListGrouped"}) {
        auto &m = reporter.ms[form];
        if (!m.count(100000) || !m.count(20000) || !m.count(5000))
            continue;
        printf("%-10s %9.1f ms        %5.2f              %5.2f            %9.1f ms\n", form + 7, m[100000],
               m[100000] / m[20000], m[100000] / m[5000], reporter.firstMs[form][100000]);
    }
    benchmark::Shutdown();
    return 0;
}
