// Tables of many rows: building, sorting and rendering without a terminal
// (the list command's "table" form into a pipe). All must stay close to
// linear in the rows.
#include "cli.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Measures how the time of a table grows with its rows, from 256 to 16,384. Build fills a
// four-column table with repeatable, shuffled rows that the caller must close. One benchmark
// builds, sorts twice and closes a table in each iteration, so all of that is timed; the other
// builds a single table and times the rendering alone, with standard output turned away for the
// loop.
CliTable *Build(int rows)
{
    CliTable *table = CLITableOpen(1);
    const char *headers[][2] = {{"Label", nullptr}, {"Environment Type", "Env"}, {"Object Type", "Object"},
                                {"Key ID", nullptr}};
    for (auto &h : headers)
        CLITableAdd(table, h[0], h[1]);
    char label[32], key[32];
    for (int i = 0; i < rows; ++i) {
        // 7919 is odd and the row counts used here are powers of two, so each label occurs once,
        // out of order: with 256 rows, row 1 gets 7919 % 256 = 239, "label-0000239".
        snprintf(label, sizeof label, "label-%07d", (i * 7919) % rows);
        // Unsigned, so the product wraps instead of overflowing; row 1 gives 9e3779b1.
        snprintf(key, sizeof key, "%08x", static_cast<unsigned>(i) * 2654435761u);
        CLITableAddRow(table);
        CLITableAdd(table, label, nullptr);
        CLITableAdd(table, i % 3 ? "Certificate" : "GPG", nullptr);
        CLITableAdd(table, i % 2 ? "Cert" : "Pub Key", nullptr);
        CLITableAdd(table, key, nullptr);
    }
    return table;
}

void BM_TableBuildAndSort(benchmark::State &state)
{
    const int rows = static_cast<int>(state.range(0));
    for (auto _ : state) {
        CliTable *table = Build(rows);
        CLITableSort(table, "Object Type", 0);
        CLITableSort(table, "Label", 1);
        benchmark::DoNotOptimize(table->cells.data());
        CLITableClose(&table);
    }
    state.SetComplexityN(rows);
}
BENCHMARK(BM_TableBuildAndSort)->RangeMultiplier(4)->Range(256, 16384)->Complexity();

void BM_TableRenderToPipe(benchmark::State &state)
{
    const int rows = static_cast<int>(state.range(0));
    CliTable *table = Build(rows);
    // Standard output to /dev/null for the measurement.
    fflush(stdout);
    // Kept so that the results, printed after the run, reach the real standard output again.
    int saved = dup(STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, STDOUT_FILENO);
    for (auto _ : state)
        CLITableRenderTable(table);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(null);
    CLITableClose(&table);
    state.SetComplexityN(rows);
}
BENCHMARK(BM_TableRenderToPipe)->RangeMultiplier(4)->Range(256, 16384)->Complexity();

}  // namespace
