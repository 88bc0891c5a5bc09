// "Зареди стар тест" in the shown main window (offscreen), against the same load done at once.
//
// Two cases: a meter with 1,000,000 records (an archive of 172 MB, all of them its own) and a
// meter with 200 records among 2,000 of ten meters. The load in the shown window runs in slices
// from the event loop; a 5 ms timer beside it measures how long the loop was held up at most,
// which is how long a click or a key would wait. The load counts until the window shows it
// whole: the last row in the table and the chart area's figures of all rows. The load at once
// is one handler that holds the loop throughout: the load with one model reset, the chart area
// brought up to the table, then the window painted.
//
//   archive_load_bench [--rounds N] [--small-rounds N]
//
// Each round loads into fresh windows, in turn, the shown load first in one round and the load
// at once first in the next: whichever goes first meets the machine's memory in another state
// (the pages the other load gave back, the kernel's free lists), so an even number of rounds
// weighs both orders alike. The figures printed are the medians of the rounds' ratios.
#include "ui_TForm1.h"
#include "AppEnvironment.h"
#include "Archive.h"
#include "ArchiveWriter.h"
#include "BenchDialogs.h"
#include "BenchSupport.h"
#include "MeterTable.h"
#include "TForm1.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

const QString kSerial = QStringLiteral("4711");

measures recordOf(const QString& serial, int k) {
    measures m = bench::sampleRecord(serial);
    m.value1 = QString::number(100000 + k);
    m.pulses1 = QStringLiteral("1200");
    m.deltaT1 = QStringLiteral("5.01");
    return m;
}

// The archive of one case, written once and shared by every window of it.
struct Case {
    const char* name;
    int records;    // in the archive
    int everyNth;   // one record in `everyNth` is the meter's
    QTemporaryDir dir;

    Case(const char* n, int r, int nth) : name(n), records(r), everyNth(nth) {
        bench::writeArchive(ArchivePath(dir.path()), records, [this](int k) {
            return recordOf(k % everyNth == 0 ? kSerial : QStringLiteral("90%1").arg(k % everyNth), k);
        });
    }
    int matches() const { return (records + everyNth - 1) / everyNth; }
};

// Runs the event loop for `ms` more, with the stall timer still ticking: work the load left
// behind (a recount, a repaint) would show there.
void idleFor(int ms) {
    QElapsedTimer idle;
    idle.start();
    while (idle.elapsed() < ms) {
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
}

struct ShownWindow {
    QTemporaryDir dir;
    bench::BenchDialogs dialogs{true};
    std::unique_ptr<TForm1> form;

    explicit ShownWindow(const Case& c) {
        // A hard link: the windows of a case share its archive without copying it.
        if (::link(QFile::encodeName(ArchivePath(c.dir.path())).constData(),
                   QFile::encodeName(ArchivePath(dir.path())).constData()) != 0) {
            std::perror("link");
            std::exit(1);
        }
        form = std::make_unique<TForm1>(
            AppEnvironment{dir.path(), dir.filePath("heatbench.ini"), &dialogs, nullptr, {}});
        form->resize(1400, 1000);
        form->show();
        form->ui().Button8->click(); // an empty serial: makes the loader, loads nothing
        form->ui().Edit_oldTest->setText(kSerial);
        settle();
        idleFor(300); // the window's own start-up work (the port scan, the first paints) done
    }
    bool busy() const {
        const auto* loader = form->findChild<ArchiveLoader*>(QStringLiteral("oldTestLoader"));
        return (loader && loader->isRunning()) || form->chartPending();
    }
    void settle() {
        while (busy()) {
            QApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        QApplication::processEvents();
    }
    int rows() const { return form->meterTable().gridRowCount() - 2; }
};

struct Load {
    double ms = 0;
    double mib = 0;
    double stallMs = 0;
};

Load loadInShownWindow(const Case& c) {
    ShownWindow w(c);
    w.form->meterTable().ClearStringGrid();
    w.settle();
    Load load;
    const double before = bench::residentMiB();
    QElapsedTimer sinceTick;
    QTimer tick;
    tick.setInterval(5);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        load.stallMs = std::max(load.stallMs, sinceTick.nsecsElapsed() / 1e6);
        sinceTick.restart();
    });
    tick.start();
    sinceTick.start();
    QElapsedTimer took;
    took.start();
    w.form->ui().Button8->click();
    w.settle();
    load.ms = took.nsecsElapsed() / 1e6;
    idleFor(250);
    load.stallMs = std::max(load.stallMs, sinceTick.nsecsElapsed() / 1e6);
    load.mib = bench::residentMiB() - before;
    if (w.rows() != c.matches() || w.form->ui().Chart1->results().size() != size_t(c.matches())) {
        std::fprintf(stderr, "%s: %d rows and %zu results, not %d\n", c.name, w.rows(),
                     w.form->ui().Chart1->results().size(), c.matches());
        std::exit(1);
    }
    return load;
}

Load loadAtOnce(const Case& c) {
    ShownWindow w(c);
    w.form->meterTable().ClearStringGrid();
    w.settle();
    Load load;
    const double before = bench::residentMiB();
    QElapsedTimer took;
    took.start();
    LoadOldTest(ArchivePath(w.dir.path()), kSerial, w.form->meterTable());
    w.form->refreshChart();
    QApplication::processEvents();
    load.ms = took.nsecsElapsed() / 1e6;
    idleFor(250);
    load.mib = bench::residentMiB() - before;
    if (w.rows() != c.matches() || w.form->ui().Chart1->results().size() != size_t(c.matches())) {
        std::fprintf(stderr, "%s at once: %d rows, not %d\n", c.name, w.rows(), c.matches());
        std::exit(1);
    }
    return load;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void runCase(const Case& c, int rounds, bool withMemory) {
    std::vector<double> timeRatios, memoryRatios, shownMs, atOnceMs, stalls;
    for (int r = 0; r < rounds; ++r) {
        // In turn, so that a busy moment of the machine falls on both alike.
        const bool shownFirst = r % 2 == 0;
        Load shown;
        Load atOnce;
        (shownFirst ? shown : atOnce) = shownFirst ? loadInShownWindow(c) : loadAtOnce(c);
        malloc_trim(0);
        (shownFirst ? atOnce : shown) = shownFirst ? loadAtOnce(c) : loadInShownWindow(c);
        malloc_trim(0);
        timeRatios.push_back(shown.ms / atOnce.ms);
        memoryRatios.push_back(atOnce.mib > 0 ? shown.mib / atOnce.mib : 0);
        shownMs.push_back(shown.ms);
        atOnceMs.push_back(atOnce.ms);
        stalls.push_back(shown.stallMs);
        std::printf("  %s round %d (%s first): shown %.1f ms, at once %.1f ms (%.2fx); longest "
                    "stall %.1f ms; memory %.0f MiB, at once %.0f MiB\n",
                    c.name, r + 1, shownFirst ? "shown" : "at once", shown.ms, atOnce.ms,
                    shown.ms / atOnce.ms, shown.stallMs, shown.mib, atOnce.mib);
        std::fflush(stdout);
    }
    std::printf("%s: in the shown window %.1f ms, at once %.1f ms: %.2fx (median of %d); longest "
                "stall %.1f ms (median of the rounds; worst round %.1f ms)",
                c.name, median(shownMs), median(atOnceMs), median(timeRatios), rounds,
                median(stalls), *std::max_element(stalls.begin(), stalls.end()));
    if (withMemory) {
        std::printf("; table memory %.2fx of at once", median(memoryRatios));
    }
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    int rounds = 6; // a round of a million takes some 6 s
    int smallRounds = 16;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--rounds")) {
            rounds = std::max(1, std::atoi(argv[i + 1]));
        } else if (!std::strcmp(argv[i], "--small-rounds")) {
            smallRounds = std::max(1, std::atoi(argv[i + 1]));
        }
    }
    {
        const Case small("200 matches", 2000, 10);
        runCase(small, smallRounds, false);
    }
    {
        const Case million("1,000,000 matches", 1000000, 1);
        runCase(million, rounds, true);
    }
    return 0;
}
