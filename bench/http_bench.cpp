// Requests per second over one kept-alive connection to nginx on loopback:
// our HTTP client beside curl making the same number of requests over one
// connection to the same server in the same run; and a 64 MiB reply read
// into memory, beside libcurl appending it to a buffer of its caller. Prints
// the ratios at the end.
#include "http.h"
#include "netpeers.h"
#include "program.h"
#include "testutil.h"
#include "tls.h"

#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

namespace {

// Compares an HTTP client with curl on small requests, and with libcurl on one large reply, all
// against the same local nginx. GetPeer starts that server on first use, and the benchmarks share
// it. Each benchmark times its own loop and reports items or bytes per second; the reporter stores
// these rates under the full benchmark name, and main looks up the pairs and prints their ratios.
constexpr int kRequests = 2000;  // per iteration, for both clients
constexpr size_t kLargeBytes = 64u << 20;

// Both clients send these same bytes: ours from memory, curl from the copy that Peer writes to
// body.json.
const std::string kPostBody =
    "{\"KeyId\":\"5f0c1c3e-7d2a-4a7e-9f57-0c2f8d6b1a11\",\"Mechanism\":1,\"Hash\":"
    "\"3q2+7w3q2+7w3q2+7w3q2+7w3q2+7w3q2+7w3q2+7w3q0=\",\"Flags\":0}";

// The server and the files it serves. Members are destroyed in reverse order, so nginx goes before
// the directory it works in.
struct Peer {
    testutil::TempDir dir;
    std::unique_ptr<testutil::NginxServer> nginx;
    Peer()
    {
        testutil::WriteFile(dir.file("body.json"), kPostBody);
        // Mode 0644 lets an nginx worker running under another account read the file.
        testutil::WriteFile(dir.file("large.bin"), std::string(kLargeBytes, 'x'), 0644);
        // The two API replies come straight from the configuration, with no file behind them, and
        // the access log is off, so the server adds little to the time per request. Only
        // /large.bin is read from the directory.
        nginx = std::make_unique<testutil::NginxServer>(
            dir.path(), "    access_log off;\n"
                        "    location /dezeve/api/ishsm { return 200 \"{\\\"Success\\\":true,\\\"lrx\\\":\\\"x\\\"}\"; }\n"
                        "    location /dezeve/api/sign { return 200 \"{\\\"Success\\\":true,\\\"Result\\\":\\\"AAAA\\\"}\"; }\n"
                        "    location = /large.bin { root " + dir.path() + "; }\n");
    }
};

// Made on the first call, which each benchmark does before its timed loop, so starting nginx isn't
// measured.
Peer &GetPeer()
{
    static Peer peer;
    return peer;
}

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// A session that reads bodies into memory and goes to the server directly.
void PrepareDirect(HttpSession &s)
{
    http_init(&s, 1);
    s.allocate_body = AllocateBodyInternal;
    http_set_proxy(&s, DadAraWebProxyDisabled, nullptr, nullptr);
}

// One iteration is 2,000 requests in sequence on a single session, which outlives the iterations
// so that its connection can be reused throughout.
void Ours(benchmark::State &state, bool post)
{
    Peer &peer = GetPeer();
    if (!peer.nginx->ok()) {
        state.SkipWithError("nginx did not start");
        return;
    }
    HttpSession s;
    PrepareDirect(s);
    const std::string url = peer.nginx->url(post ? "/dezeve/api/sign" : "/dezeve/api/ishsm");
    char err[HTTP_ERROR_TEXT_SIZE];
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kRequests; ++i) {
            int status = post ? http_post(&s, url.c_str(), "Content-type: application/json", kPostBody.c_str(), err)
                              : http_get(&s, url.c_str(), nullptr, err);
            if (status != 200) {
                state.SkipWithError(err);
                return;
            }
        }
        state.SetIterationTime(Seconds(start));
    }
    // A server or client that dropped the connection would turn this into a measurement of
    // connecting, so any count other than one marks the run as failed.
    if (s.connection_count != 1)
        state.SkipWithError("the connection was not kept alive");
    // Items are requests: 3 iterations count as 6,000.
    state.SetItemsProcessed(state.iterations() * kRequests);
}

// The counterpart of Ours: one iteration is one curl process making the same 2,000 requests. Its
// time includes starting curl and reading the configuration, spread over all the requests.
void Curl(benchmark::State &state, bool post)
{
    Peer &peer = GetPeer();
    if (!peer.nginx->ok()) {
        state.SkipWithError("nginx did not start");
        return;
    }
    // One curl process, all requests in its configuration file: curl keeps
    // one connection to the same host for all of them.
    const std::string url = peer.nginx->url(post ? "/dezeve/api/sign" : "/dezeve/api/ishsm");
    // These options stand once at the top and apply to all the URLs that follow. data-binary sends
    // the file unchanged, where plain data would strip line ends.
    std::string config = post ? "data-binary = \"@" + peer.dir.file("body.json") +
                                    "\"\nheader = \"Content-type: application/json\"\n"
                              : "";
    // curl pairs outputs with URLs, so each URL needs an output line of its own; otherwise the
    // replies would go to standard output.
    for (int i = 0; i < kRequests; ++i)
        config += "url = \"" + url + "\"\noutput = \"/dev/null\"\n";
    const std::string config_file = peer.dir.file(post ? "curl-post.cfg" : "curl-get.cfg");
    testutil::WriteFile(config_file, config);
    const std::string log = peer.dir.file("curl.log");
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        // -f makes curl treat an HTTP error reply as a failure, and -S keeps error messages
        // despite -s.
        int rc = testutil::RunProgram({"curl", "-s", "-S", "-f", "-K", config_file}, {.output_file = log}).status;
        state.SetIterationTime(Seconds(start));
        if (rc != 0) {
            state.SkipWithError("curl failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kRequests);
}

// A 64 MiB reply read into the session's body, one GET per iteration on a
// kept-alive connection.
void BM_OursLargeGet(benchmark::State &state)
{
    Peer &peer = GetPeer();
    if (!peer.nginx->ok()) {
        state.SkipWithError("nginx did not start");
        return;
    }
    HttpSession s;
    PrepareDirect(s);
    const std::string url = peer.nginx->url("/large.bin");
    char err[HTTP_ERROR_TEXT_SIZE];
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        // The length is checked as well as the status, so a truncated body can't pass as a fast
        // one: 64 MiB are 67,108,864 bytes.
        if (http_get(&s, url.c_str(), nullptr, err) != 200 || s.body_length != kLargeBytes) {
            state.SkipWithError(err);
            return;
        }
        state.SetIterationTime(Seconds(start));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeBytes));
}

// libcurl, loaded at run time (its headers are not needed for these four
// calls): the same GET on one handle, the body appended to a string.
struct Libcurl {
    // Initialised before the constructor body runs. If the library can't be loaded, the pointers
    // below stay null and ok() returns false.
    void *library = dlopen("libcurl.so.4", RTLD_NOW);
    void *(*init)() = nullptr;
    // Declared variadic because curl_easy_setopt is; calling it through a fixed signature could
    // pass the arguments differently on some platforms.
    int (*setopt)(void *, int, ...) = nullptr;
    int (*perform)(void *) = nullptr;
    void (*cleanup)(void *) = nullptr;
    Libcurl()
    {
        if (!library)
            return;
        init = reinterpret_cast<void *(*)()>(dlsym(library, "curl_easy_init"));
        setopt = reinterpret_cast<int (*)(void *, int, ...)>(dlsym(library, "curl_easy_setopt"));
        perform = reinterpret_cast<int (*)(void *)>(dlsym(library, "curl_easy_perform"));
        cleanup = reinterpret_cast<void (*)(void *)>(dlsym(library, "curl_easy_cleanup"));
    }
    bool ok() const { return init && setopt && perform && cleanup; }
    // The option numbers of curl.h.
    static constexpr int kWriteData = 10001, kUrl = 10002, kNoProxy = 10177, kWriteFunction = 20011;
};

// libcurl takes any return value other than the number of bytes offered as an error and ends the
// transfer.
size_t AppendToString(char *data, size_t size, size_t count, void *buffer)
{
    static_cast<std::string *>(buffer)->append(data, size * count);
    return size * count;
}

void BM_LibcurlLargeGet(benchmark::State &state)
{
    Peer &peer = GetPeer();
    // Static, so the library is loaded once however often the benchmark function is called.
    static Libcurl curl;
    if (!peer.nginx->ok() || !curl.ok()) {
        state.SkipWithError(!curl.ok() ? "libcurl.so.4 cannot be loaded" : "nginx did not start");
        return;
    }
    const std::string url = peer.nginx->url("/large.bin");
    // One handle for all iterations keeps the connection open between them, as the single session
    // does on our side.
    void *easy = curl.init();
    curl.setopt(easy, Libcurl::kUrl, url.c_str());
    // Bypasses any proxy set in the environment, to match PrepareDirect.
    curl.setopt(easy, Libcurl::kNoProxy, "*");
    curl.setopt(easy, Libcurl::kWriteFunction, AppendToString);
    for (auto _ : state) {
        std::string body;
        // Set again in each iteration because body is a new string each time. It starts empty, so
        // growing it to 64 MiB is part of the timed transfer.
        curl.setopt(easy, Libcurl::kWriteData, &body);
        auto start = std::chrono::steady_clock::now();
        int rc = curl.perform(easy);
        state.SetIterationTime(Seconds(start));
        if (rc != 0 || body.size() != kLargeBytes) {
            state.SkipWithError("libcurl failed");
            // Leaves the loop rather than the function, so that the handle is still cleaned up.
            break;
        }
    }
    curl.cleanup(easy);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeBytes));
}

void BM_OursGet(benchmark::State &state) { Ours(state, false); }
void BM_CurlGet(benchmark::State &state) { Curl(state, false); }
void BM_OursPost(benchmark::State &state) { Ours(state, true); }
void BM_CurlPost(benchmark::State &state) { Curl(state, true); }

// The minimum time and the manual timing become part of the benchmark's name,
// "BM_OursGet/min_time:1.000/manual_time". main searches for exactly that text, so a change here
// needs the same change there.
BENCHMARK(BM_OursGet)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_CurlGet)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_OursPost)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_CurlPost)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_OursLargeGet)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LibcurlLargeGet)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Keeps the requests per second of each benchmark for the ratios.
class RateReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            // Each benchmark here sets only one of the two counters, so one map can hold both
            // kinds of rate.
            for (const char *counter : {"items_per_second", "bytes_per_second"}) {
                auto it = run.counters.find(counter);
                if (it != run.counters.end() && !run.error_occurred)
                    rates[run.benchmark_name()] = it->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char *kind : {"Get", "Post"}) {
        auto ours = reporter.rates.find(std::string("BM_Ours") + kind + "/min_time:1.000/manual_time");
        auto curl = reporter.rates.find(std::string("BM_Curl") + kind + "/min_time:1.000/manual_time");
        // A benchmark that failed or was filtered out has no rate, and its comparison is left out.
        if (ours == reporter.rates.end() || curl == reporter.rates.end())
            continue;
        printf("%-4s requests/s over one connection: ours %.0f, curl %.0f, ratio ours/curl %.2f\n", kind,
               ours->second, curl->second, ours->second / curl->second);
    }
    auto ours = reporter.rates.find("BM_OursLargeGet/min_time:2.000/manual_time");
    auto libcurl = reporter.rates.find("BM_LibcurlLargeGet/min_time:2.000/manual_time");
    // The last figure compares times, so the rates are divided the other way round from the
    // requests above. With ours at 2,000 MB/s and libcurl at 1,000 it is 0.50: half the time, and
    // lower is better for ours.
    if (ours != reporter.rates.end() && libcurl != reporter.rates.end())
        printf("64 MiB reply into memory: ours %.0f MB/s, libcurl %.0f MB/s, time ratio ours/libcurl %.2f\n",
               ours->second / 1e6, libcurl->second / 1e6, libcurl->second / ours->second);
    benchmark::Shutdown();
    return 0;
}
