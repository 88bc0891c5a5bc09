// "Send to Excell" with the report application "calc": the window writes into the report open
// in a running LibreOffice (a headless one of the test's own, on the pipe the settings name),
// pass after pass, and never saves it.

#include "ui_TForm2.h"
#include "ui_TForm1.h"
#include "AppEnvironment.h"
#include "MeterPanel.h"
#include "MeterTable.h"
#include "PrivateOffice.h"
#include "ScriptedDialogs.h"
#include "TForm1.h"
#include "TForm2.h"
#include "TestFiles.h"

#include <QCryptographicHash>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTimer>
#include <csignal>
#include <QtTest>
#include <memory>

using namespace office_test;

class Form1LiveTest : public QObject {
    Q_OBJECT
private slots:
    void passesGoIntoTheOpenReport();
    void officeThatStopsAnsweringHoldsNothingUp();
};

void Form1LiveTest::passesGoIntoTheOpenReport() {
    QTemporaryDir dir;
    PrivateOffice office(
        dir.path(), QStringLiteral("heatbench-window-%1").arg(QCoreApplication::applicationPid()));
    QVERIFY2(office.start(), "the private office to answer on its pipe");

    const QString workbook = dir.filePath("report.xlsx");
    QVERIFY(QFile::copy(HEATBENCH_DEMO_DIR "/report.xlsx", workbook));
    const QByteArray before = readFile(workbook);
    writeFile(dir.filePath("heatbench.ini"),
              "[MSExcel]\nPath=" + workbook.toUtf8() +
                  "\nFirstID=B4\nFirstVer=C5\nFirstTemp=L7\nDistanceNext=9\nType1=04\n"
                  "Application=calc\nOfficePipe=" +
                  office.pipe().toUtf8() + "\n");
    ScriptedDialogs dialogs;
    TForm1 f(AppEnvironment{dir.path(), dir.filePath("heatbench.ini"), &dialogs, nullptr, {}});
    TForm2& form2 = f.layoutDialog();
    QCOMPARE(form2.applicationChoice(), QStringLiteral("calc"));
    // An office starting on a busy machine may take longer than the window's own limits; this
    // test is about what the export writes, the one below about those limits.
    f.setOfficeLimits({120000, 60000});

    f.meterTable().setGridRowCount(2);
    f.meterTable().setCell(1, 0, "12345601");
    f.meterTable().setCell(1, 2, "04");
    f.meterTable().setCell(1, 12, "3000.000");
    f.meterTable().setCell(1, 6, "2000.000");
    f.meterPanel(1)->setValues("12345601", "3000.000", "45.30", "30.10", "15.20", "120.00");

    QTest::mouseClick(f.ui().Butt_excell, Qt::LeftButton);
    QTRY_VERIFY2_WITH_TIMEOUT(f.StatusText(2).startsWith("Report filled in") ||
                                  !dialogs.criticals.isEmpty(),
                              "the first export to end", 60000);
    QVERIFY2(dialogs.criticals.isEmpty(), qPrintable(dialogs.criticals.join('\n')));
    // The table as it stood at the click went out, whatever changed since.
    f.meterTable().setCell(1, 12, "3100.000");
    f.ui().SecondPass->setChecked(true);
    QTest::mouseClick(f.ui().Butt_excell, Qt::LeftButton);
    f.meterTable().setCell(1, 12, "9999.000");
    QTRY_VERIFY2_WITH_TIMEOUT(f.StatusText(2).endsWith("pass 2)") || !dialogs.criticals.isEmpty(),
                              "the second export to end", 30000);
    QVERIFY2(dialogs.criticals.isEmpty(), qPrintable(dialogs.criticals.join('\n')));

    OfficeProbe probe(office.pipe());
    QCOMPARE(probe.documentsOf(workbook).size(), std::size_t(1));
    auto doc = probe.document(workbook);
    const CellSeen serial = OfficeProbe::cell(doc, "B4");
    QVERIFY(serial.number && serial.value == 12345601);
    QCOMPARE(OfficeProbe::cell(doc, "C7").text, QStringLiteral("04"));
    QCOMPARE(OfficeProbe::cell(doc, "C5").text, QStringLiteral("2.5m3/h"));
    QCOMPARE(OfficeProbe::cell(doc, "J7").value, 45.3);
    QCOMPARE(OfficeProbe::cell(doc, "O7").value, 3000.0); // FIRST
    QCOMPARE(OfficeProbe::cell(doc, "O8").value, 3100.0); // SECOND, in the same document
    QVERIFY(OfficeProbe::modified(doc));
    QCOMPARE(readFile(workbook), before); // never saved
    // Nothing was written to disk, and the operator reads so.
    const QString line = f.StatusText(2);
    QVERIFY2(line.startsWith("Report filled in LibreOffice Calc: report") &&
                 line.endsWith(" (1 meters, pass 2)"),
             qPrintable(line));
    QVERIFY(f.ui().Memo1->toPlainText().endsWith(line));
}

// The office stops (SIGSTOP) after the first export: the next export gives up after its limit
// while the window's event loop goes on, the operator reads why, and once the office runs
// again the next try fills the report.
void Form1LiveTest::officeThatStopsAnsweringHoldsNothingUp() {
    QTemporaryDir dir;
    PrivateOffice office(
        dir.path(), QStringLiteral("heatbench-stopped-%1").arg(QCoreApplication::applicationPid()));
    QVERIFY2(office.start(), "the private office to answer on its pipe");
    const QString workbook = dir.filePath("report.xlsx");
    QVERIFY(QFile::copy(HEATBENCH_DEMO_DIR "/report.xlsx", workbook));
    writeFile(dir.filePath("heatbench.ini"),
              "[MSExcel]\nPath=" + workbook.toUtf8() +
                  "\nFirstID=B4\nFirstVer=C5\nFirstTemp=L7\nDistanceNext=9\n"
                  "Application=calc\nOfficePipe=" +
                  office.pipe().toUtf8() + "\n");
    ScriptedDialogs dialogs;
    TForm1 f(AppEnvironment{dir.path(), dir.filePath("heatbench.ini"), &dialogs, nullptr, {}});
    f.layoutDialog();
    f.setOfficeLimits({120000, 60000}); // the first export loads the report: no hurry there
    f.meterTable().setGridRowCount(2);
    f.meterTable().setCell(1, 0, "12345601");
    f.meterTable().setCell(1, 12, "3000.000");

    QTest::mouseClick(f.ui().Butt_excell, Qt::LeftButton);
    QTRY_VERIFY2_WITH_TIMEOUT(f.StatusText(2).startsWith("Report filled in") ||
                                  !dialogs.criticals.isEmpty(),
                              "the first export to end", 60000);
    QVERIFY2(dialogs.criticals.isEmpty(), qPrintable(dialogs.criticals.join('\n')));

    const qint64 pid = office.pid();
    QVERIFY(pid > 0);
    f.setOfficeLimits({30000, 1000});
    ::kill(pid_t(pid), SIGSTOP);
    int ticks = 0;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(20);
    f.meterTable().setCell(1, 12, "3100.000");
    QTest::mouseClick(f.ui().Butt_excell, Qt::LeftButton);
    QTRY_VERIFY2_WITH_TIMEOUT(!dialogs.criticals.isEmpty(), "the no-answer message", 10000);
    ::kill(pid_t(pid), SIGCONT);
    QCOMPARE(dialogs.criticals.last(),
             QStringLiteral("LibreOffice does not answer (waited 1 s); the report was not filled."));
    QVERIFY2(ticks >= 25, qPrintable(QStringLiteral("the event loop ran %1 ticks").arg(ticks)));
    QVERIFY(f.StatusText(2).isEmpty());

    dialogs.criticals.clear();
    f.setOfficeLimits({120000, 60000});
    f.meterTable().setCell(1, 12, "3200.000");
    QTest::mouseClick(f.ui().Butt_excell, Qt::LeftButton);
    QTRY_VERIFY2_WITH_TIMEOUT(f.StatusText(2).startsWith("Report filled in") ||
                                  !dialogs.criticals.isEmpty(),
                              "the export after the office runs again", 30000);
    QVERIFY2(dialogs.criticals.isEmpty(), qPrintable(dialogs.criticals.join('\n')));
    OfficeProbe probe(office.pipe());
    QCOMPARE(OfficeProbe::cell(probe.document(workbook), "O7").value, 3200.0);
}

QTEST_MAIN(Form1LiveTest)
#include "tst_form1_live.moc"
