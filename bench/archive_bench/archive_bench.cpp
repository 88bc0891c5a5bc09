// Loading one meter's records from an archive of 1,000,000 records (172 MB). The archive is
// streamed: the resident size must not grow with the file.
#include "Archive.h"
#include "ArchiveWriter.h"
#include "BenchSupport.h"
#include "MeterTable.h"

#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>

namespace {

constexpr int kRecords = 1000000;
constexpr int kMatchEvery = 100000; // ten records of the meter looked for

struct ArchiveFixture {
    QTemporaryDir dir;
    QString path = ArchivePath(dir.path());

    ArchiveFixture() {
        bench::writeArchive(path, kRecords, [](int k) {
            return bench::sampleRecord(k % kMatchEvery == 42 ? QStringLiteral("4711")
                                                              : QString::number(10000000 + k));
        });
    }
};

ArchiveFixture& fixture() {
    static ArchiveFixture f;
    return f;
}

double secondsOfCat(const QString& path) {
    const std::string cmd = "cat '" + path.toStdString() + "' > /dev/null";
    const auto start = std::chrono::steady_clock::now();
    const int rc = std::system(cmd.c_str());
    const auto end = std::chrono::steady_clock::now();
    return rc == 0 ? std::chrono::duration<double>(end - start).count() : -1.0;
}

void BM_LoadOldTest(benchmark::State& state) {
    ArchiveFixture& f = fixture();
    const double rssBefore = bench::maxRssMiB();
    MeterTable table;
    int matches = 0;
    for (auto _ : state) {
        matches = LoadOldTest(f.path, QStringLiteral("4711"), table).matches;
        benchmark::DoNotOptimize(matches);
    }
    if (matches != kRecords / kMatchEvery) {
        state.SkipWithError("wrong number of matches");
    }
    const qint64 size = QFile(f.path).size();
    state.SetBytesProcessed(state.iterations() * size);
    state.counters["archive_MB"] = size / 1e6;
    state.counters["matches"] = matches;
    state.counters["cat_ms"] = secondsOfCat(f.path) * 1e3;
    state.counters["max_rss_before_MiB"] = rssBefore;
    state.counters["max_rss_after_MiB"] = bench::maxRssMiB();
}
BENCHMARK(BM_LoadOldTest)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
