// Browsing an archive of 1,000,000 records (172 MB): opening it in the archive model, filtering
// it, sorting it, and listing it as CSV with msrs-tool. Memory must stay flat apart from the
// index of shown records.
#include "ArchiveModel.h"
#include "BenchSupport.h"

#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>

namespace {

constexpr int kRecords = 1000000;

struct ArchiveFixture {
    QTemporaryDir dir;
    QString path = ArchivePath(dir.path());

    // A bench's history: runs of 8 meters, one date per 800 records, all three passes.
    ArchiveFixture() {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly)) {
            std::abort();
        }
        QByteArray chunk;
        const QDate start(2020, 1, 1);
        for (int k = 0; k < kRecords; ++k) {
            measures m;
            m.serial = QString::number(10000000 + k % 5000);
            m.address = QString::number(k % 250);
            m.deviceType = QStringLiteral("04");
            m.value1 = QString::number(100 + k % 997) + QStringLiteral(".000");
            m.value2 = QStringLiteral("101.000");
            m.value3 = QStringLiteral("102.000");
            m.value4 = QStringLiteral("103.000");
            m.pulses1 = QStringLiteral("0");
            m.pulses2 = QStringLiteral("1200");
            m.pulses3 = QStringLiteral("2400");
            m.pulses4 = QStringLiteral("6200");
            m.deltaT1 = m.deltaT2 = m.deltaT3 = m.deltaT4 = QStringLiteral("5.01");
            m.diffPulses = QStringLiteral("5000");
            m.msrDate = start.addDays(k / 800).toString(QStringLiteral("dd.MM.yy"));
            m.msrTime = QStringLiteral("14:05:09");
            m.forwardTemp = QStringLiteral(" 45.30");
            m.returnTemp = QStringLiteral(" 40.10");
            m.checkno = 1 + k % 3;
            const MeasuresBytes b = EncodeMeasures(m);
            chunk.append(b.data(), MeasuresSize);
            if (chunk.size() >= (1 << 20)) {
                f.write(chunk);
                chunk.clear();
            }
        }
        f.write(chunk);
    }
};

ArchiveFixture& fixture() {
    static ArchiveFixture f;
    return f;
}

const QLocale kBench(QStringLiteral("de_DE"));

void memoryCounters(benchmark::State& state, double rssBefore) {
    state.counters["archive_MB"] = QFile(fixture().path).size() / 1e6;
    state.counters["max_rss_before_MiB"] = rssBefore;
    state.counters["max_rss_after_MiB"] = bench::maxRssMiB();
}

void BM_OpenArchive(benchmark::State& state) {
    ArchiveFixture& f = fixture();
    const double rssBefore = bench::maxRssMiB();
    for (auto _ : state) {
        ArchiveModel model;
        model.open(f.path, kBench);
        if (model.rowCount() != kRecords) {
            state.SkipWithError("wrong row count");
        }
    }
    memoryCounters(state, rssBefore);
}
BENCHMARK(BM_OpenArchive)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Open, then filter by a serial fragment, a date range and a pass: what the browser does
// when the operator narrows the list down.
void BM_OpenAndFilter(benchmark::State& state) {
    ArchiveFixture& f = fixture();
    const double rssBefore = bench::maxRssMiB();
    int rows = 0;
    for (auto _ : state) {
        ArchiveModel model;
        model.open(f.path, kBench);
        ArchiveFilter filter;
        filter.serialContains = QStringLiteral("1000042");
        filter.from = QDate(2021, 1, 1);
        filter.to = QDate(2022, 12, 31);
        filter.pass = 2;
        model.setFilter(filter);
        rows = model.rowCount();
        // What a view shows first: one screen of rows.
        for (int r = 0; r < std::min(rows, 40); ++r) {
            benchmark::DoNotOptimize(model.rowTexts(r));
        }
    }
    state.counters["rows"] = rows;
    memoryCounters(state, rssBefore);
}
BENCHMARK(BM_OpenAndFilter)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_SortAllByValue(benchmark::State& state) {
    ArchiveFixture& f = fixture();
    ArchiveModel model;
    model.open(f.path, kBench);
    const double rssBefore = bench::maxRssMiB();
    for (auto _ : state) {
        model.sort(3, Qt::AscendingOrder);
        model.sort(-1);
    }
    memoryCounters(state, rssBefore);
}
BENCHMARK(BM_SortAllByValue)->Unit(benchmark::kMillisecond)->MinTime(2.0);

#ifdef MSRS_TOOL_BIN
// msrs-tool list --csv over the whole archive into a file; MB/s of archive read.
void BM_MsrsToolListCsv(benchmark::State& state) {
    ArchiveFixture& f = fixture();
    const QString out = f.dir.filePath(QStringLiteral("list.csv"));
    const std::string cmd = std::string(MSRS_TOOL_BIN) + " list '" + f.path.toStdString() +
                            "' --csv > '" + out.toStdString() + "'";
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("msrs-tool failed");
        }
    }
    const qint64 size = QFile(f.path).size();
    state.SetBytesProcessed(state.iterations() * size);
    state.counters["csv_MB"] = QFile(out).size() / 1e6;
}
BENCHMARK(BM_MsrsToolListCsv)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
#endif

} // namespace

BENCHMARK_MAIN();
