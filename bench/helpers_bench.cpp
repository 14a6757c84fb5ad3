// The text helpers on the hot paths: JSON escaping of every request value,
// unescaping of every reply string, Base64 of every signature and hash, and
// display width of every console cell. All must scale linearly.
#include "encoding.h"
#include "jsonutil.h"
#include "utf8strings.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// Times each helper on inputs of 1 KiB, 64 KiB and 4 MiB and fits the times to a straight line.
// MixedText and RandomBytes make the input from a fixed seed before the timed loop, so runs are
// comparable. MixedText joins random pieces with quotes, backslashes, line ends and two- and
// three-byte characters, then cuts the text to exactly n bytes, possibly in the middle of a
// character.
std::string MixedText(size_t n)
{
    static const char *pieces[] = {"plain ", "quote\" ", "back\\slash ", "100% ", "it's ", "line\n",
                                   "\xC3\xA9t\xC3\xA9 ", "\xE4\xB8\xAD\xE6\x96\x87 "};
    std::mt19937 rng(7);
    std::string s;
    while (s.size() < n)
        s += pieces[rng() % 8];
    s.resize(n);
    return s;
}

std::vector<unsigned char> RandomBytes(size_t n)
{
    std::mt19937 rng(7);
    std::vector<unsigned char> v(n);
    for (auto &b : v)
        b = static_cast<unsigned char>(rng());
    return v;
}

void BM_JsonEscapeString(benchmark::State &state)
{
    std::string text = MixedText(static_cast<size_t>(state.range(0)));
    // The helper hands over an allocated string, so each iteration also pays for its release.
    for (auto _ : state)
        free(JsonEscapeString(text.c_str()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    state.SetComplexityN(state.range(0));
}

void BM_JsonUnescapeA(benchmark::State &state)
{
    char *escaped = JsonEscapeString(MixedText(static_cast<size_t>(state.range(0))).c_str());
    std::string token = escaped;
    free(escaped);
    token += "\\u00e9\\ud83d\\ude00";
    // One output buffer, as long as the escaped text plus a terminator, serves all iterations, so
    // no allocation is timed.
    std::vector<char> out(token.size() + 1);
    for (auto _ : state)
        benchmark::DoNotOptimize(JsonUnescapeA(token.data(), token.size(), out.data()));
    // The rate counts the escaped bytes actually read, which are more than range(0); the fit below
    // still uses the nominal size.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * token.size()));
    state.SetComplexityN(state.range(0));
}

void BM_EncodeBase64(benchmark::State &state)
{
    auto bytes = RandomBytes(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        free(EncodeBase64(bytes.data(), bytes.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    state.SetComplexityN(state.range(0));
}

void BM_DecodeBase64(benchmark::State &state)
{
    auto bytes = RandomBytes(static_cast<size_t>(state.range(0)));
    char *encoded = EncodeBase64(bytes.data(), bytes.size());
    std::string text = encoded;
    free(encoded);
    std::string work;
    for (auto _ : state) {
        // The decoder gets a writable buffer, so it's filled afresh each time and no iteration
        // depends on what the last one left there. The copy is part of the measured time.
        work = text;
        size_t remainder;
        benchmark::DoNotOptimize(DecodeBase64(work.data(), work.size(), &remainder));
    }
    // Counts decoded bytes, not Base64 characters: 1,024 bytes are 1,368 characters of text.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    state.SetComplexityN(state.range(0));
}

void BM_Utf8DisplayLen(benchmark::State &state)
{
    std::string text = MixedText(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(Utf8DisplayLen(text.c_str(), -1));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    state.SetComplexityN(state.range(0));
}

}  // namespace

// oN fixes the fit to a linear curve instead of letting the library choose one; growth that isn't
// linear shows as a large RMS error.
BENCHMARK(BM_JsonEscapeString)->RangeMultiplier(64)->Range(1 << 10, 1 << 22)->Complexity(benchmark::oN);
BENCHMARK(BM_JsonUnescapeA)->RangeMultiplier(64)->Range(1 << 10, 1 << 22)->Complexity(benchmark::oN);
BENCHMARK(BM_EncodeBase64)->RangeMultiplier(64)->Range(1 << 10, 1 << 22)->Complexity(benchmark::oN);
BENCHMARK(BM_DecodeBase64)->RangeMultiplier(64)->Range(1 << 10, 1 << 22)->Complexity(benchmark::oN);
BENCHMARK(BM_Utf8DisplayLen)->RangeMultiplier(64)->Range(1 << 10, 1 << 22)->Complexity(benchmark::oN);
