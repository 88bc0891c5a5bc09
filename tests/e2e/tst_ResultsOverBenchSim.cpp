// A whole run over bench-sim, then what the operator sees of it: the chart and the meter
// errors beside the table, their exports, and the saved records in the archive browser.

#include "ui_TForm2.h"
#include "ui_TForm1.h"
#include "BenchLinks.h"
#include "AppEnvironment.h"
#include "ArchiveBrowser.h"
#include "ArchiveModel.h"
#include "BenchSimProcess.h"
#include "BenchWindow.h"
#include "ChartArea.h"
#include "LinkTimer.h"
#include "MeterTable.h"
#include "ScriptedDialogs.h"
#include "TForm1.h"
#include "TForm2.h"
#include "TestFiles.h"
#include "ui_ArchiveBrowser.h"

#include <QAction>
#include <QBarSeries>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QLineSeries>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

namespace {

// 1 kWh per pulse; meters 1 and 2 are of type 07, which has an expected value, meter 3 is
// the only one of type 0C.
const QStringList kMeters{
    QStringLiteral("address=1,serial=12345601,version=0x07,energy=1520.4,wh-per-pulse=1000"),
    QStringLiteral("address=2,serial=12345602,version=0x07,energy=873,wh-per-pulse=1000"),
    QStringLiteral("address=3,serial=12345603,version=0x0C,energy=40000,wh-per-pulse=1000"),
};

} // namespace

class TestResultsOverBenchSim : public QObject {
    Q_OBJECT
private slots:
    void runShowsMeterErrorsAndTheArchiveBrowsesTheSavedRun();
};

void TestResultsOverBenchSim::runShowsMeterErrorsAndTheArchiveBrowsesTheSavedRun() {
    QStringList options{"--delay", "10", "--frequency", "100"};
    for (const QString& m : kMeters) {
        options << "--meter" << m;
    }
    BenchSimProcess sim(options);
    QVERIFY2(sim.started(), "bench-sim printing its two device paths");

    QTemporaryDir dir;
    ScriptedDialogs dialogs;
    const QString ini = dir.filePath("heatbench.ini");
    // A reading lags the pulse count recorded with it by up to one poll, and a short run has
    // few pulses, so the tolerance is wide: the verdict is checked here, not the meters.
    writeFile(ini, benchIni(sim.mbusPath, sim.generatorPath) +
                       "[Verdict]\nPerPulse.07=1\nTolerance.07=40\n");
    writeFile(dir.filePath("msrs.dat"), {});
    const AppEnvironment env{dir.path(), ini, &dialogs, nullptr, {}};
    TForm1 form(env);
    form.layoutDialog();
    form.show();
    MeterTable& table = form.meterTable();
    table.setGridRowCount(4);
    for (int i = 0; i < 3; ++i) {
        table.setCell(i + 1, 0, QStringLiteral("1234560%1").arg(i + 1));
        table.setCell(i + 1, 1, QString::number(i + 1));
    }
    form.ui().Grid_meters->setCurrentIndex(table.index(1, 0)); // meter 2 in focus

    form.ui().Butt_start->click();
    auto finished = [&] {
        for (int row = 1; row <= 3; ++row) {
            if (!form.readCycle().rowFinished(row)) {
                return false;
            }
        }
        return !form.links().answerTimer().isActive();
    };
    QTRY_VERIFY2_WITH_TIMEOUT(finished(), "the run finishing all three meters", 30000);
    form.ui().Butt_start->click(); // STOP: the generator rests

    // The chart follows the passes of meter 2: four points, pulses against readings.
    ChartArea& chart = *form.ui().Chart1;
    QTRY_COMPARE_WITH_TIMEOUT(chart.focusRow(), 2, 5000);
    // Each refresh makes the series anew: the one shown is looked up after every wait.
    auto shownLine = [&chart] {
        return qobject_cast<QLineSeries*>(chart.passView()->chart()->series().value(0));
    };
    QTRY_VERIFY2_WITH_TIMEOUT(shownLine() && shownLine()->count() == 4,
                              "the chart showing meter 2's four passes", 5000);
    QLineSeries* line = shownLine();
    QCOMPARE(line->at(3).x(), table.cell(2, 13).toDouble());
    QCOMPARE(line->at(3).y(), table.cell(2, 12).toDouble());
    auto* bars = qobject_cast<QBarSeries*>(chart.runView()->chart()->series().value(0));
    QVERIFY(bars);
    QCOMPARE(bars->barSets().value(0)->count(), 3);

    // Meter errors: type 07 against its expected value, the lone 0C without one.
    const std::vector<MeterResult>& results = chart.results();
    QCOMPARE(int(results.size()), 3);
    for (const MeterResult& r : results) {
        qInfo("%s", qPrintable(resultText(r)));
    }
    for (int i = 0; i < 2; ++i) {
        QCOMPARE(results[i].basis, ErrorBasis::Expected);
        QVERIFY2(results[i].passed.value_or(false), qPrintable(resultText(results[i])));
    }
    QCOMPARE(results[2].basis, ErrorBasis::None);
    QCOMPARE(results[2].note, QStringLiteral("only meter of its type"));
    QCOMPARE(chart.resultsList->model()->rowCount(), 3);
    QVERIFY(chart.resultTextForRow(1).startsWith("12345601: "));
    // Shown only: the table keeps its 19 columns of texts.
    QCOMPARE(table.colCount(), 19);

    const QString csv = dir.filePath("results.csv");
    const QString png = dir.filePath("chart.png");
    dialogs.saveAnswers << csv << png;
    form.ui().ExportResults1->trigger();
    form.ui().ExportChart1->trigger();
    QVERIFY2(dialogs.criticals.isEmpty(), qPrintable(dialogs.criticals.join('\n')));
    const QList<QByteArray> lines = readFile(csv).split('\n');
    QCOMPARE(lines.size(), 5);
    QVERIFY(lines[0].startsWith("Row,Serial,Type,Passes,Per pulse"));
    QVERIFY(lines[1].startsWith("1,12345601,07,4,"));
    QVERIFY(lines[1].contains(",PASS,"));
    QVERIFY(readFile(png).startsWith("\x89PNG"));
    QVERIFY(!QImage(png).isNull());

    // Saved, then found again in the browser and loaded back by serial.
    form.ui().Button_saveDB->click();
    QCOMPARE(QFileInfo(dir.filePath("msrs.dat")).size(), 3 * 172); // one record per meter
    form.ui().Archive1->trigger();
    ArchiveBrowser& browser = *form.findChild<ArchiveBrowser*>(QString(), Qt::FindDirectChildrenOnly);
    QCOMPARE(browser.model()->rowCount(), 3);
    browser.ui()->serialEdit->setText("602");
    browser.ui()->passCombo->setCurrentIndex(1);
    browser.ui()->filterButton->click();
    QCOMPARE(browser.model()->rowCount(), 1);
    const QStringList saved = browser.model()->rowTexts(0);
    QCOMPARE(saved.value(0), QStringLiteral("12345602"));
    QCOMPARE(saved.value(6), table.cell(2, 12)); // value4: the final value
    browser.ui()->recordView->setCurrentIndex(browser.model()->index(0, 0));
    browser.ui()->loadButton->click();
    QCOMPARE(table.gridRowCount(), 3);
    QCOMPARE(table.cell(1, 0), QStringLiteral("12345602"));
    QCOMPARE(table.cell(1, 12), saved.value(6));
    QVERIFY2(dialogs.criticals.isEmpty(), qPrintable(dialogs.criticals.join('\n')));
}

QTEST_MAIN(TestResultsOverBenchSim)
#include "tst_ResultsOverBenchSim.moc"
