// The archive browser as the operator sees it: a 1,000,000-record archive (172 MB) opened in
// the window through to its first paint, then scrolled page by page and jumped end to end.
#include "ArchiveBrowser.h"
#include "ArchiveModel.h"
#include "BenchDialogs.h"
#include "BenchSupport.h"
#include "BrowseArchive.h"
#include "QtBenchMain.h"
#include "ui_ArchiveBrowser.h"

#include <QScrollBar>
#include <QTableView>

namespace {

struct ShownBrowser {
    bench::BenchDialogs dialogs{true};
    ArchiveBrowser browser{dialogs};
    ShownBrowser() {
        browser.resize(1400, 900);
        browser.show();
        QApplication::processEvents();
    }
    QTableView* view() { return browser.ui()->recordView; }
    void paint() { view()->viewport()->repaint(); }
};

void BM_OpenShownBrowser(benchmark::State& state) {
    const QString path = bench::fixture().path;
    ShownBrowser b;
    const double before = bench::maxRssMiB();
    for (auto _ : state) {
        b.browser.openArchive(path);
        QApplication::processEvents();
        b.paint();
    }
    if (b.browser.model()->rowCount() != bench::kRecords) {
        state.SkipWithError("wrong row count");
    }
    state.counters["max_rss_before_MiB"] = before;
    state.counters["max_rss_after_MiB"] = bench::maxRssMiB();
}
BENCHMARK(BM_OpenShownBrowser)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ScrollPageShownBrowser(benchmark::State& state) {
    ShownBrowser b;
    b.browser.openArchive(bench::fixture().path);
    QApplication::processEvents();
    QScrollBar* bar = b.view()->verticalScrollBar();
    for (auto _ : state) {
        bar->setValue(bar->value() >= bar->maximum() ? 0 : bar->value() + bar->pageStep());
        b.paint();
    }
}
BENCHMARK(BM_ScrollPageShownBrowser)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_JumpEndToEndShownBrowser(benchmark::State& state) {
    ShownBrowser b;
    b.browser.openArchive(bench::fixture().path);
    QApplication::processEvents();
    QScrollBar* bar = b.view()->verticalScrollBar();
    for (auto _ : state) {
        bar->setValue(bar->value() == 0 ? bar->maximum() : 0);
        b.paint();
    }
}
BENCHMARK(BM_JumpEndToEndShownBrowser)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

} // namespace

HEATBENCH_QT_BENCHMARK_MAIN();
