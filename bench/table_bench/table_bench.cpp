// Loading a 100,000-line meter list file into the table model.
#include "MeterTable.h"

#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr int kLines = 100000;

double residentMiB() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) {
            resident = 0;
        }
        std::fclose(f);
    }
    return resident * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double maxRssMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;
}

// Lines like a bench's meter list: serial, address, type, a few values, a note.
QString makeMeterList(const QTemporaryDir& dir) {
    const QString path = dir.filePath(QStringLiteral("meters.txt"));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) {
        return QString();
    }
    QByteArray text;
    for (int i = 0; i < kLines; ++i) {
        const QByteArray serial = QByteArray::number(10000000 + i);
        text += serial + ';' + serial.right(2) + ";04;" + QByteArray::number(i * 0.5, 'f', 3) +
                ";" + QByteArray::number(i) + ";5.20;;;;;;;;;;;;;'test; " +
                QByteArray::number(i % 7) + "'\r\n";
    }
    f.write(text);
    return path;
}

void BM_LoadMeterList(benchmark::State& state) {
    QTemporaryDir dir;
    const QString path = makeMeterList(dir);
    const qint64 fileSize = QFile(path).size();
    const double before = residentMiB();
    double loaded = before;
    for (auto _ : state) {
        MeterTable table;
        table.loadFromFile(path);
        benchmark::DoNotOptimize(table.gridRowCount());
        loaded = residentMiB();
        if (table.gridRowCount() != kLines + 1) {
            state.SkipWithError("wrong row count");
        }
    }
    state.SetBytesProcessed(state.iterations() * fileSize);
    state.counters["rows"] = kLines;
    state.counters["file_MiB"] = fileSize / (1024.0 * 1024.0);
    state.counters["table_MiB"] = loaded - before; // resident growth held by one loaded table
    state.counters["max_rss_MiB"] = maxRssMiB();
}
BENCHMARK(BM_LoadMeterList)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
