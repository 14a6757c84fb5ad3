// The list command's rendering of many objects, non-interactively into a
// pipe (a thread drains it): the blocks, the table and the grouped view.
// Each must grow linearly with the objects: related objects come from an
// index of the KeyIds and block numbers from counts per class.
#include "clientconfig.h"
#include "list.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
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
        for (auto _ : state)
            benchmark::DoNotOptimize(ShowObjectList(objects.head(), 0, 0));
    }
    CLIShutdown();
    state.SetComplexityN(count);
    state.counters["objects/s"] = benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate);
}

// Doubling from 1,250 to 20,000 objects, 5,000 among them.
void Sizes(benchmark::internal::Benchmark *b)
{
    for (int n : {1250, 2500, 5000, 10000, 20000})
        b->Arg(n);
}

void BM_ListBlocks(benchmark::State &state) { Render(state, {}); }
void BM_ListTable(benchmark::State &state) { Render(state, {"--table"}); }
void BM_ListGrouped(benchmark::State &state) { Render(state, {"--grouped"}); }

BENCHMARK(BM_ListBlocks)->Apply(Sizes)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_ListTable)->Apply(Sizes)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_ListGrouped)->Apply(Sizes)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
