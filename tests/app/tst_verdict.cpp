// The [Verdict] settings, the layout dialog's second page and the window's meter errors.

#include "ui_TForm2.h"
#include "ui_TForm1.h"
#include "AppEnvironment.h"
#include "ChartArea.h"
#include "CsvReadBack.h"
#include "FileSizeLimit.h"
#include "MeterTable.h"
#include "ScriptedDialogs.h"
#include "Settings.h"
#include "TForm1.h"
#include "TForm2.h"
#include "TestFiles.h"
#include "VerdictSettings.h"
#include "Verification.h"

#include <QAction>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QToolTip>
#include <QtTest>
#include <QChart>
#include <QValueAxis>
#include <QBarSeries>
#include <QBarSet>
#include <QChartView>
#include <QLineSeries>
#include <QTabWidget>
#include <memory>

Q_DECLARE_METATYPE(VerdictRows)

class TestVerdict : public QObject {
    Q_OBJECT

    // A meter row with a first pass at 0 pulses and a final pass at 1000.
    static void meterRow(MeterTable& t, int row, const QString& serial, const QString& type,
                         const QString& first, const QString& final) {
        t.setCell(row, 0, serial);
        t.setCell(row, 2, type);
        t.setCell(row, 3, first);
        t.setCell(row, 4, "0");
        t.setCell(row, 12, final);
        t.setCell(row, 13, "1000");
    }

private slots:
    void readsTypesInFileOrder() {
        const IniDocument ini = IniDocument::fromBytes(
            "[Verdict]\nperpulse.07=0.01\nTolerance.0C=2\nTOLERANCE.07=1,5\nOther=1\n"
            "PerPulse.=5\n[MSExcel]\nPerPulse.99=1\n");
        const VerdictRows rows = readVerdictRows(ini);
        QCOMPARE(rows, (VerdictRows{{"07", "0.01", "1,5"}, {"0C", "", "2"}}));
        const VerdictSettings s = toVerdictSettings(rows, QLocale("de_DE"));
        QCOMPARE(s.value("07").perPulse.value_or(-1), 0.01); // C format as the fallback
        QCOMPARE(s.value("07").tolerancePercent.value_or(-1), 1.5);
        QVERIFY(!s.value("0C").perPulse);
    }

    void writesOnlyTheChangedKeys() {
        IniDocument ini = IniDocument::fromBytes(
            "; bench 4\r\n[MSExcel]\r\nFirstID=B4\r\n\r\n[Verdict]\r\nPerPulse.07=0.01\r\n"
            "Tolerance.07=2\r\nPerPulse.0C=9\r\n");
        writeVerdictRows(ini, {{"07", "0.02", ""}, {"04", "1", "3"}, {"", "5", "5"}});
        const QByteArray out = ini.toBytes();
        QVERIFY2(out.startsWith("; bench 4\r\n"), out.constData());
        QVERIFY(out.contains("[MSExcel]\r\nFirstID=B4\r\n"));
        QVERIFY(out.contains("PerPulse.07=0.02\r\n"));
        QVERIFY(!out.contains("Tolerance.07")); // emptied
        QVERIFY(!out.contains("PerPulse.0C"));  // type no longer listed
        QVERIFY(out.contains("PerPulse.04=1\r\nTolerance.04=3\r\n"));
        QCOMPARE(readVerdictRows(ini), (VerdictRows{{"07", "0.02", ""}, {"04", "1", "3"}}));
    }

    void secondPageLoadsAndApplies() {
        QTemporaryDir dir;
        ScriptedDialogs dialogs;
        const QString ini = dir.filePath("heatbench.ini");
        writeFile(ini, "[MSExcel]\nFirstID=C3\n[Verdict]\nPerPulse.07=0.01\nTolerance.07=2\n");
        StoredLayoutChoices stored(dir.path(), ini);
        TForm2 form2(AppEnvironment{dir.path(), ini, &dialogs, nullptr, {}}, stored, {});
        QCOMPARE(form2.verdictRows(), (VerdictRows{{"07", "0.01", "2"}}));
        QCOMPARE(form2.ui().Edit_cell1->text(), QString("C3")); // the first page as before

        form2.ui().Button_addType->click();
        QCOMPARE(form2.ui().Grid_verdict->rowCount(), 2);
        form2.ui().Grid_verdict->setItem(1, 0, new QTableWidgetItem("0c"));
        form2.ui().Grid_verdict->setItem(1, 2, new QTableWidgetItem("5"));
        form2.ui().Grid_verdict->setCurrentCell(0, 0);
        form2.ui().Button_removeType->click();
        form2.ui().Button1->click(); // Apply
        const QByteArray file = readFile(ini);
        QVERIFY2(file.contains("Tolerance.0c=5"), file.constData());
        QVERIFY(!file.contains("PerPulse.07"));
        QVERIFY(file.contains("FirstID=C3"));
        QVERIFY(form2.verdictSettings().contains("0C")); // found by the table's upper-case type
    }

    void windowShowsErrorsThatFollowTheTableAndTheVerdictPage() {
        QTemporaryDir dir;
        ScriptedDialogs dialogs;
        const QString ini = dir.filePath("heatbench.ini");
        writeFile(ini, "[Verdict]\nPerPulse.07=0.01\nTolerance.07=2\n");
        const AppEnvironment env{dir.path(), ini, &dialogs, nullptr, {}};
        TForm1 form(env);
        TForm2& form2 = form.layoutDialog();
        MeterTable& t = form.meterTable();
        t.setGridRowCount(3);
        meterRow(t, 1, "A", "07", "100.000", "110.000"); // 0.01 per pulse: 0 %
        meterRow(t, 2, "B", "07", "100.000", "105.000"); // -50 %
        QTRY_COMPARE_WITH_TIMEOUT(int(form.ui().Chart1->results().size()), 2, 5000);
        QCOMPARE(form.ui().Chart1->results()[1].passed, std::optional<bool>(false));
        QVERIFY(form.ui().Chart1->resultTextForRow(2).contains("FAIL"));
        QCOMPARE(form.ui().Chart1->resultsList->model()->index(1, 8).data().toString(), QString("FAIL"));

        // A pass arriving in the table, then a wider tolerance on the verdict page.
        t.setCell(2, 12, "109.900");
        QTRY_VERIFY_WITH_TIMEOUT(form.ui().Chart1->resultTextForRow(2).contains("-1.00 %"), 5000);
        form2.ui().Grid_verdict->item(0, 2)->setText("0.5");
        QTRY_VERIFY_WITH_TIMEOUT(form.ui().Chart1->resultTextForRow(2).contains("FAIL"), 5000);
        QVERIFY(form.ui().Chart1->resultTextForRow(1).contains("PASS"));
        for (int col = 0; col < t.colCount(); ++col) {
            QVERIFY(!t.cell(1, col).contains("PASS"));
        }

        form.ui().Grid_meters->setCurrentIndex(t.index(0, 3));
        QTRY_COMPARE_WITH_TIMEOUT(form.ui().Chart1->focusRow(), 1, 5000);

        // The charts are made when their tab is first shown, with what the table holds then.
        QVERIFY(form.findChildren<QChartView*>().isEmpty());
        auto* tabs = form.findChild<QTabWidget*>("chartTabs");
        QVERIFY(tabs);
        tabs->setCurrentIndex(1);
        QCOMPARE(form.findChildren<QChartView*>().size(), 3);
        auto* passes = qobject_cast<QLineSeries*>(
            form.ui().Chart1->passView()->chart()->series().value(0));
        QVERIFY2(passes, "the focus row's passes are drawn");
        QCOMPARE(passes->points(), (QList<QPointF>{{0, 100}, {1000, 110}}));
        auto* bars = qobject_cast<QBarSeries*>(
            form.ui().Chart1->runView()->chart()->series().value(0));
        QVERIFY2(bars && bars->barSets().size() == 1, "one bar set of the meters' increase per pulse");
        QCOMPARE(bars->barSets()[0]->count(), 2);
        tabs->setCurrentIndex(0);

        // The row's tooltip carries its meter error.
        form.resize(1200, 800);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QWidget* viewport = form.ui().Grid_meters->viewport();
        const QPoint cell = form.ui().Grid_meters->visualRect(t.index(1, 0)).center();
        QHelpEvent help(QEvent::ToolTip, cell, viewport->mapToGlobal(cell));
        QCoreApplication::sendEvent(viewport, &help);
        QTRY_VERIFY_WITH_TIMEOUT(QToolTip::text().startsWith("B: "), 5000);
        QVERIFY(QToolTip::text().contains("FAIL"));

        // A name typed without an extension gets the dialog's.
        dialogs.saveAnswers << dir.filePath("missing/results.csv") << dir.filePath("chart");
        form.ui().ExportResults1->trigger();
        QCOMPARE(dialogs.criticals.size(), 1);
        QVERIFY(dialogs.criticals[0].contains("missing/results.csv"));
        form.ui().ExportChart1->trigger();
        const QImage chart(dir.filePath("chart.png"));
        QVERIFY2(chart.width() >= 1200 && chart.height() >= 600,
                 qPrintable(QStringLiteral("chart picture %1 x %2").arg(chart.width()).arg(chart.height())));
        // The ticks of every value axis read as distinct numbers.
        for (QChartView* view : {form.ui().Chart1->passView(), form.ui().Chart1->runView()}) {
            for (QAbstractAxis* a : view->chart()->axes()) {
                auto* axis = qobject_cast<QValueAxis*>(a);
                if (!axis || axis->tickType() != QValueAxis::TicksDynamic)
                    continue;
                QStringList labels;
                for (double v = axis->tickAnchor(); v <= axis->max() + 1e-9; v += axis->tickInterval())
                    if (v >= axis->min() - 1e-9)
                        labels << QString::asprintf(qPrintable(axis->labelFormat()), v);
                QVERIFY2(labels.size() >= 2 && labels.removeDuplicates() == 0,
                         qPrintable(view->objectName() + ": " + labels.join(", ")));
            }
        }
        form.ui().ExportChart1->trigger(); // cancelled: nothing happens
        QCOMPARE(dialogs.criticals.size(), 1);
    }

    // The results CSV as a spreadsheet or script reads it: one header over rows
    // as long as the header, serials with separators and quotes intact.
    void resultsCsvReadsBackFieldForField() {
        QTemporaryDir dir;
        ScriptedDialogs dialogs;
        const QString ini = dir.filePath("heatbench.ini");
        writeFile(ini, "[Verdict]\nPerPulse.07=0.01\nTolerance.07=2\n");
        TForm1 form(AppEnvironment{dir.path(), ini, &dialogs, nullptr, {}});
        MeterTable& t = form.meterTable();
        t.setGridRowCount(3);
        meterRow(t, 1, "A,\"1\"", "07", "100.000", "110.000");
        meterRow(t, 2, "B\nline", "07", "100.000", "105.000");
        QTRY_COMPARE_WITH_TIMEOUT(int(form.ui().Chart1->results().size()), 2, 5000);
        const QString csv = dir.filePath("results.csv");
        dialogs.saveAnswers << csv;
        form.ui().ExportResults1->trigger();
        QVERIFY2(dialogs.criticals.isEmpty(), qPrintable(dialogs.criticals.join('\n')));
        QString error;
        const QList<QStringList> rows = readCsvBack(csv, &error);
        QVERIFY2(rows.size() == 3, qPrintable(error));
        QCOMPARE(rows[0], (QStringList{"Row", "Serial", "Type", "Passes", "Per pulse", "Reference",
                                       "Basis", "Error, %", "Verdict", "Note", "Test point",
                                       "MPE, %", "Pulses", "Indicated kWh", "True kWh", "k",
                                       "Rule"}));
        QCOMPARE(rows[1].size(), rows[0].size());
        QCOMPARE(rows[2].size(), rows[0].size());
        QCOMPARE(rows[1][1], QString("A,\"1\""));
        QCOMPARE(rows[2][1], QString("B\nline"));
        QCOMPARE(rows[2][0], QString("2"));
    }

    void exportBeyondTheFileSizeLimitKeepsTheOldFile_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("name");
        QTest::newRow("results CSV") << "ExportResults1" << "results.csv";
        QTest::newRow("chart PNG") << "ExportChart1" << "chart.png";
    }

    // Beyond the limit the export fails as a whole: the error box names the file and the
    // system's reason, and the file that was there stays as it was.
    void exportBeyondTheFileSizeLimitKeepsTheOldFile() {
        QFETCH(QString, action);
        QFETCH(QString, name);
        QTemporaryDir dir;
        ScriptedDialogs dialogs;
        TForm1 form(AppEnvironment{dir.path(), dir.filePath("heatbench.ini"), &dialogs, nullptr, {}});
        MeterTable& t = form.meterTable();
        t.setGridRowCount(3);
        meterRow(t, 1, "4711", "07", "100.000", "110.000");
        meterRow(t, 2, "4712", "07", "100.000", "105.000");
        QTRY_COMPARE_WITH_TIMEOUT(int(form.ui().Chart1->results().size()), 2, 5000);
        const QString path = dir.filePath(name);
        const QByteArray old = "old export";
        writeFile(path, old);
        const QStringList before = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);
        dialogs.saveAnswers << path;
        {
            const FileSizeLimit limit(64); // less than the header row, less than any PNG
            form.findChild<QAction*>(action)->trigger();
        }
        QCOMPARE(dialogs.criticals.size(), 1);
        QVERIFY2(dialogs.criticals[0].contains(path) &&
                     dialogs.criticals[0].contains("File too large"),
                 qPrintable(dialogs.criticals[0]));
        QCOMPARE(readFile(path), old);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), before);
    }

    // A row of a catalogue type: before its final reading the pulses its test point needs,
    // after it the verdict, beside the row number; the test point is the chosen pass. A
    // certificate with expired equipment is refused before any file is asked for.
    void catalogueTypesShowTheirVerdictAndGuardTheCertificate() {
        QTemporaryDir dir;
        ScriptedDialogs dialogs;
        const QString ini = dir.filePath("heatbench.ini");
        writeFile(ini, "[Certificate]\nGenerator=PG-1\nGeneratorDue=2020-01-31\n"
                       "SimulatorsDue=2999-01-01\n");
        writeFile(typeCataloguePath(dir.path()),
                  "[07]\nDtMin=3\nPulseValue=1000\n[TestPoints]\nFIRST.Inlet=43\n"
                  "FIRST.Outlet=40\nSECOND.Inlet=55\nSECOND.Outlet=40\n");
        TForm1 form(AppEnvironment{dir.path(), ini, &dialogs, nullptr, {}});
        MeterTable& t = form.meterTable();
        t.setGridRowCount(2);
        t.setCell(1, 0, "4711");
        t.setCell(1, 2, "07");
        const qint64 first = pulsesNeeded(form.meterTypes().types[0], form.meterTypes(), 1);
        QTRY_COMPARE(t.headerData(0, Qt::Vertical).toString(),
                     QString("1  %1 pulses needed").arg(first));
        // 400 m³ at 43/40 °C, the register 0.3 % above the true energy.
        const double k = heat::heatCoefficient(43, 40, 16, heat::FlowSensorAt::Return);
        t.setCell(1, 3, "1000.000");
        t.setCell(1, 4, "0");
        t.setCell(1, 6, "1100.000");
        t.setCell(1, 7, "100");
        t.setCell(1, 9, "1500.000");
        t.setCell(1, 10, "300");
        t.setCell(1, 12, QString::number(std::round(1100 + 400 * k * 3 * 1.003), 'f', 3));
        t.setCell(1, 13, "500");
        QTRY_VERIFY(t.headerData(0, Qt::Vertical).toString().startsWith("1  PASS +0.3"));
        QCOMPARE(t.headerData(0, Qt::Vertical, MeterTable::MarkToneRole).toInt(),
                 int(MeterTable::MarkTone::Pass));
        // The same readings at SECOND (15 K, MPE 0.7 %) are far from its true energy.
        form.ui().SecondPass->setChecked(true);
        QTRY_VERIFY(t.headerData(0, Qt::Vertical).toString().startsWith("1  FAIL "));

        form.ui().Certificate1->trigger();
        QCOMPARE(dialogs.criticals.size(), 1);
        QVERIFY2(dialogs.criticals[0].contains("the calibration of Pulse generator PG-1 was due on "
                                               "2020-01-31"),
                 qPrintable(dialogs.criticals[0]));
        QVERIFY(!QFile::exists(dir.filePath("certificate-counter")));
    }
};

QTEST_MAIN(TestVerdict)
#include "tst_verdict.moc"
