// One export of 8 meters into the demo report open in a running office, timed: the first export
// (which starts the office and loads the report), then the median and maximum of 20 more.
//
//   build/bin/calc_export_bench [--runs N] [--visible]
//
// The office is LibreOffice's soffice.bin with a private profile in a temporary folder and a
// pipe of its own, ended when the run ends. --visible starts it with a window (needs a display).

#include "CalcWorkbook.h"
#include "WorkbookExport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <vector>

namespace {

const char* kOffice = HEATBENCH_LO_PROGRAM_DIR "/soffice.bin";

// Texts as the read cycle leaves them: numbers in the C locale, a type code, a time.
QString tableText(int row, int column) {
    switch (column) {
    case 0:
        return QString::number(12345600 + row);
    case 2:
        return row % 2 ? QStringLiteral("07") : QStringLiteral("0C");
    case 14:
        return QStringLiteral("%1.25").arg(20 + row);
    case 15:
        return QString::number(1000 + row);
    default:
        return QStringLiteral("%1.%2").arg(1000 * row + column).arg(column % 10);
    }
}

void endOffice(qint64 pid) {
    if (pid <= 0)
        return;
    ::kill(pid_t(pid), SIGTERM);
    QDeadlineTimer deadline(15000);
    while (::kill(pid_t(pid), 0) == 0 && !deadline.hasExpired())
        QThread::msleep(50);
    if (::kill(pid_t(pid), 0) == 0)
        ::kill(pid_t(pid), SIGKILL);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int runs = 20;
    bool visible = false;
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i < args.size(); ++i) {
        if (args[i] == "--runs" && i + 1 < args.size())
            runs = std::max(1, args[++i].toInt());
        else if (args[i] == "--visible")
            visible = true;
        else {
            std::fprintf(stderr, "usage: calc_export_bench [--runs N] [--visible]\n");
            return 2;
        }
    }

    QTemporaryDir dir;
    const QString profile = QUrl::fromLocalFile(dir.filePath("profile")).toString();
    // soffice.bin on a new profile makes it and exits for a restart; make it first.
    QProcess prepare;
    prepare.start(kOffice, {"-env:UserInstallation=" + profile, "--headless", "--norestore",
                            "--terminate_after_init"});
    if (!prepare.waitForFinished(60000)) {
        std::fprintf(stderr, "soffice.bin did not make its profile\n");
        return 1;
    }
    const QString report = dir.filePath("report.xlsx");
    QFile::copy(HEATBENCH_DEMO_DIR "/report.xlsx", report);

    OfficeOptions options;
    options.pipe = QStringLiteral("heatbench-bench-%1").arg(QCoreApplication::applicationPid());
    options.program = kOffice;
    options.extraArguments = {"-env:UserInstallation=" + profile};
    options.headless = !visible;
    CalcApplication calc(options);
    calc.setDecimalSeparator('.');

    int cells = 0;
    ExportSource source{
        [] { return 9; },
        [&](int row, int column) {
            ++cells;
            return tableText(row, column);
        },
        [&](int n) {
            ++cells;
            return n > 6 ? QStringLiteral("N/A") : QStringLiteral(" 45.%1").arg(n);
        },
        [&](int n) {
            ++cells;
            return n > 6 ? QStringLiteral("N/A") : QStringLiteral(" 30.%1").arg(n);
        },
        [] { return WorkbookLayout{"B4", "C5", "L7", "9", "07", "0C"}; },
        [&] { return report; },
        {}, // the table's 19 columns
    };

    int status = 0;
    try {
        QElapsedTimer timer;
        timer.start();
        WorkbookExport(calc, source).exportAll(1);
        const double firstMs = timer.nsecsElapsed() / 1e6;
        const int cellsPerExport = cells + 8 * 2; // + flow-rate text and "60" of each meter
        std::vector<double> ms;
        for (int i = 0; i < runs; ++i) {
            timer.restart();
            WorkbookExport(calc, source).exportAll(1 + i % 3);
            ms.push_back(timer.nsecsElapsed() / 1e6);
        }
        std::sort(ms.begin(), ms.end());
        const double median =
            ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
        std::printf("cells per export: %d (8 meters)\n", cellsPerExport);
        std::printf("first export, office start and report load included: %.1f ms\n", firstMs);
        std::printf("export into the open report, %d runs: median %.1f ms, max %.1f ms\n", runs,
                    median, ms.back());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "export failed: %s\n", e.what());
        status = 1;
    }
    endOffice(calc.startedOfficePid());
    return status;
}
