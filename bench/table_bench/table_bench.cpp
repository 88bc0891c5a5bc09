// Loading a 100,000-line meter list file into the table model.
#include "BenchSupport.h"
#include "MeterTable.h"

#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

namespace {

constexpr int kLines = 100000;


void BM_LoadMeterList(benchmark::State& state) {
    QTemporaryDir dir;
    const QString path = bench::makeMeterList(dir, kLines);
    const qint64 fileSize = QFile(path).size();
    const double before = bench::residentMiB();
    double loaded = before;
    for (auto _ : state) {
        MeterTable table;
        table.loadFromFile(path);
        benchmark::DoNotOptimize(table.gridRowCount());
        loaded = bench::residentMiB();
        if (table.gridRowCount() != kLines + 1) {
            state.SkipWithError("wrong row count");
        }
    }
    state.SetBytesProcessed(state.iterations() * fileSize);
    state.counters["rows"] = kLines;
    state.counters["file_MiB"] = fileSize / (1024.0 * 1024.0);
    state.counters["table_MiB"] = loaded - before; // resident growth held by one loaded table
    state.counters["max_rss_MiB"] = bench::maxRssMiB();
}
BENCHMARK(BM_LoadMeterList)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
