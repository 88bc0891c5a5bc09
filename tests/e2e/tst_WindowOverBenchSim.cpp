// The main window over bench-sim: real QSerialPort ports on the simulator's pseudo-terminals,
// real timers and pauses, a settings file in a temporary bench directory, scripted dialogs.

#include "ui_TForm1.h"
#include "BenchLinks.h"
#include "AppEnvironment.h"
#include "BenchSimProcess.h"
#include "BenchWindow.h"
#include "LinkTimer.h"
#include "MeterPanel.h"
#include "MeterTable.h"
#include "RecordStamp.h"
#include "ScanBusDialog.h"
#include "ScriptedDialogs.h"
#include "ui_ScanBusDialog.h"
#include "SimMeter.h"
#include "LogLines.h"
#include "TForm1.h"
#include "TestFiles.h"
#include "ValueText.h"

#include <QComboBox>
#include <QDate>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>
#include <sys/resource.h>

namespace {

// Answer time-out of the window. bench-sim answers after 10 ms at 38400 bit/s, so every poll
// takes about 150 ms and a run of three meters over four passes about two seconds; the
// time-out leaves room for a test machine that holds bench-sim or the window up for a while,
// and only a silent meter waits for it whole.
constexpr int kTimeoutMs = 500;
const QStringList kFastBench{"--delay", "10", "--frequency", "100"};

// 1 kWh per pulse at 100 Hz: every reading of a meter is well above its previous one.
const QStringList kMeters{
    QStringLiteral("address=1,serial=12345601,version=0x07,energy=1520.4,tf=70.2,tr=40.1,"
                   "flow=1250,wh-per-pulse=1000"),
    QStringLiteral("address=2,serial=12345602,version=0x07,energy=873,tf=65,tr=45.5,flow=900,"
                   "wh-per-pulse=1000"),
    QStringLiteral("address=3,serial=12345603,version=0x0C,energy=40000,tf=55.5,tr=30,"
                   "flow=640,wh-per-pulse=1000"),
};

QStringList meterOptions(const QStringList& meters) {
    QStringList options = kFastBench;
    for (const QString& m : meters)
        options << "--meter" << m;
    return options;
}

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

QString hexDump(const telegram::Bytes& bytes) {
    QString line;
    for (uint8_t b : bytes)
        line += QStringLiteral("%1 ").arg(b, 2, 16, QLatin1Char('0')).toUpper();
    return line;
}

// The window over a bench folder whose settings file points both ports at one bench-sim.
struct Window : BenchWindow {
    explicit Window(const BenchSimProcess& sim, int speed = 38400, int timeoutMs = kTimeoutMs,
                    int frequency = 100)
        : BenchWindow(benchIni(sim.mbusPath, sim.generatorPath, speed, timeoutMs, frequency)) {}

    QString cell(int row, int col) const { return table().cell(row, col); }
    // The meters as the operator types them: serial in column 0, address in column 1.
    void typeMeters(const QStringList& meters) {
        table().setGridRowCount(int(meters.size()) + 1);
        for (int i = 0; i < meters.size(); ++i) {
            const SimMeter m = parseMeter(meters[i].toStdString());
            table().setCell(i + 1, 0, QStringLiteral("%1").arg(m.serial, 8, 10, QLatin1Char('0')));
            table().setCell(i + 1, 1, QString::number(m.address));
        }
    }
    bool pollIdle() const { return !form->links().answerTimer().isActive(); }
};

} // namespace

class TestWindowOverBenchSim : public QObject {
    Q_OBJECT
private slots:
    void singleReadAddsTheMeter_data();
    void singleReadAddsTheMeter();
    void answersWithGapsAreReadWhole();
    void generatorStartCountsPulses();
    void unplugMidPollReportsOnceAndStaysIdle();
    void testRunRecordsFourPasses_data();
    void testRunRecordsFourPasses();
    void stopEndsTheRunAndTheGenerator();
    void demoBenchRunsToTheEnd();
    void pictureRunClosesByItself();
    void scanBusFindsAddsAndAssigns();
};

void TestWindowOverBenchSim::singleReadAddsTheMeter_data() {
    QTest::addColumn<QString>("meter");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QStringList>("row");
    QTest::newRow("meter at its address") << "address=7,serial=100234,version=0x07,energy=1520.4"
                                          << "7" << QStringList{"00100234", "7", "07", "1520.000"};
    QTest::newRow("single meter at the test address")
        << "address=7,serial=100234,version=0x0C,energy=873.5"
        << "254" << QStringList{"00100234", "7", "0C", "874.000"};
    QTest::newRow("Apator layout") << "address=3,serial=5550001,apator,energy=12"
                                   << "3" << QStringList{"05550001", "3", "01", "12.000"};
}

void TestWindowOverBenchSim::singleReadAddsTheMeter() {
    QFETCH(QString, meter);
    QFETCH(QString, address);
    QFETCH(QStringList, row);
    BenchSimProcess sim(kFastBench + QStringList{"--meter", meter});
    QVERIFY2(sim.started(), "bench-sim printing its two device paths");
    Window w(sim);

    w.form->ui().Edit_mbusAddress->setText(address);
    w.form->ui().Button1->click();
    QTRY_VERIFY2_WITH_TIMEOUT(!w.cell(1, 0).isEmpty(),
                              qPrintable("the meter's row in the table; the log: " +
                                         w.log().join(QStringLiteral(" | "))),
                              10000);

    // Nothing has counted pulses yet, so the meter answers with its registers at pulse 0.
    const telegram::Bytes frame = meterTelegram(parseMeter(meter.toStdString()), 0);
    QStringList expected{"Reading address " + address, hexDump(frame)};
    // The Apator layout ends with manufacturer data: DIF 0x0F and 15 bytes before the checksum.
    if (meter.contains("apator"))
        expected << "Manufacturer data: " +
                        hexDump(telegram::Bytes(frame.end() - 17, frame.end() - 2)).trimmed();
    QCOMPARE(w.log(), expected);
    QCOMPARE(w.table().gridRowCount(), 2);
    for (int col = 0; col < row.size(); ++col)
        QCOMPARE(w.cell(1, col), row[col]);
    QCOMPARE(w.form->StatusText(0), sim.mbusPath + " - 38400,8,EVEN");
    QVERIFY(!w.form->ui().Combo_com1->isEnabled());
}

// 49-byte answers take 225 ms at 2400 bit/s, longer than the 200 ms time-out, and pause 150 ms
// after 25 bytes as a converter handing bytes on in bursts does: each read gets its whole
// answer, and none begins with the tail of the one before.
void TestWindowOverBenchSim::answersWithGapsAreReadWhole() {
    const QString meter = QStringLiteral("address=1,serial=100234,compact,split=25:150");
    BenchSimProcess sim(kFastBench + QStringList{"--meter", meter});
    QVERIFY2(sim.started(), "bench-sim printing its two device paths");
    Window w(sim, 2400, 200);
    const QString dump = hexDump(meterTelegram(parseMeter(meter.toStdString()), 0));
    w.form->ui().Edit_mbusAddress->setText("1");
    for (int read = 1; read <= 4; ++read) {
        w.form->ui().Button1->click();
        QTRY_VERIFY2_WITH_TIMEOUT(w.log().size() == 2 * read && w.pollIdle(), "the answer handled",
                                  10000);
        // The access number counts the answers; the rest of the telegram stays.
        QCOMPARE(w.log().last().size(), dump.size());
        QVERIFY2(w.log().last().startsWith(dump.left(3 * 15)), qPrintable(w.log().last()));
    }
    QCOMPARE(w.cell(1, 0), QStringLiteral("00100234"));
    QVERIFY(w.dialogs.criticals.isEmpty());
}

void TestWindowOverBenchSim::generatorStartCountsPulses() {
    BenchSimProcess sim(kFastBench);
    QVERIFY2(sim.started(), "bench-sim printing its two device paths");
    Window w(sim);

    w.form->ui().Butt_startGenerator->click();
    QTRY_VERIFY2_WITH_TIMEOUT(sim.count("bench-sim: generator set str1") == 2,
                              "two \"set str1\" at the generator", 5000);
    QCOMPARE(sim.count("bench-sim: generator set freq=100"), 1);
    QVERIFY(!w.form->ui().Butt_startGenerator->isEnabled());
    QVERIFY(w.form->ui().Butt_stopGenerator->isEnabled());
    QCOMPARE(w.form->StatusText(1), sim.generatorPath + " - 19200,8,NONE");

    auto shown = [&] { return w.form->ui().Label_pulses->text().toInt(); };
    QTRY_VERIFY2_WITH_TIMEOUT(shown() > 0, "Label_pulses above 0", 5000);
    const int first = shown();
    QTRY_VERIFY2_WITH_TIMEOUT(shown() > first, "Label_pulses rising", 5000);

    w.form->ui().Butt_stopGenerator->click();
    QTRY_VERIFY2_WITH_TIMEOUT(sim.count("bench-sim: generator set stop") == 2,
                              "two \"set stop\" at the generator", 5000);
    QVERIFY(w.form->ui().Butt_startGenerator->isEnabled());
    // The start's first tick comes before any "get curr" and may find nothing; no other line.
    for (const QString& line : w.log())
        QVERIFY2(line == "No response for PULSES count...", qPrintable(line));
}

void TestWindowOverBenchSim::unplugMidPollReportsOnceAndStaysIdle() {
    // Three answers go through; the fourth request finds the line gone.
    auto sim = std::make_unique<BenchSimProcess>(meterOptions({kMeters[0]}) +
                                                 QStringList{"--unplug-mbus-after", "3"});
    QVERIFY2(sim->started(), "bench-sim printing its two device paths");
    Window w(*sim);
    w.typeMeters({kMeters[0]});
    const QString closed = sim->mbusPath + " is closed";

    w.form->ui().Butt_start->click();
    QCOMPARE(w.form->ui().Butt_start->text(), QStringLiteral("STOP"));
    QTRY_COMPARE_WITH_TIMEOUT(w.form->ui().Butt_start->text(), QStringLiteral("START"), 15000);
    QCOMPARE(w.log().count(closed), 1);
    QCOMPARE(w.log().count("Reading address 1"), 4);
    QCOMPARE(w.log().mid(w.log().size() - 2),
             (QStringList{"Serial port is not opened...",
                          "Cannot open " + sim->mbusPath + ": No such file or directory"}));
    QCOMPARE(w.form->StatusText(0), closed);
    QVERIFY(!w.form->com_connected());
    QVERIFY(w.form->ui().Combo_com1->isEnabled());
    QVERIFY(w.pollIdle());
    QVERIFY(!w.form->readCycle().processStarted());
    // Three answers, three passes.
    QVERIFY(!w.cell(1, 9).isEmpty());
    QVERIFY(w.cell(1, 12).isEmpty());

    // The run's generator stops with the run.
    QVERIFY2(!w.form->links().pollTimer().isActive(), "the generator's poll stopped with the run");
    QVERIFY(w.form->ui().Butt_startGenerator->isEnabled());
    QTRY_VERIFY2_WITH_TIMEOUT(sim->count("bench-sim: generator set stop") == 2,
                              "two \"set stop\" at the generator", 5000);

    // The window stays responsive and idle: no error storm, no busy loop.
    const qsizetype linesBefore = w.log().size();
    const double cpuBefore = processCpuSeconds();
    QTest::qWait(2000); // the measurement window itself, with the event loop running
    const double cpuShare = (processCpuSeconds() - cpuBefore) / 2.0;
    qInfo("after the unplug: %.2f %% of a core", cpuShare * 100);
    QVERIFY2(cpuShare < 0.05, qPrintable(QStringLiteral("CPU share %1").arg(cpuShare)));
    QCOMPARE(w.log().size(), linesBefore);

    // Plugged in again (a new simulator, maybe on another path): a new read works.
    sim = std::make_unique<BenchSimProcess>(meterOptions({kMeters[0]}));
    QVERIFY2(sim->started(), "the second bench-sim printing its device paths");
    w.form->ui().Combo_com1->setCurrentText(sim->mbusPath);
    w.form->ui().Edit_mbusAddress->setText("1");
    w.form->ui().Button1->click();
    QVERIFY(w.form->com_connected());
    QTRY_COMPARE_WITH_TIMEOUT(w.table().gridRowCount(), 3, 10000);
    QCOMPARE(w.cell(2, 0), QStringLiteral("12345601"));
    QCOMPARE(w.cell(2, 1), QStringLiteral("1"));
    QCOMPARE(w.log().count(closed), 1);
}

void TestWindowOverBenchSim::testRunRecordsFourPasses_data() {
    QTest::addColumn<QString>("fault");  // given to meter 2
    QTest::addColumn<QString>("logged"); // the line each of meter 2's turns logs
    QTest::addColumn<QString>("every");  // given to every meter
    QTest::addColumn<QStringList>("line"); // bench-sim options of the line
    QTest::newRow("every meter answers") << QString() << QString() << QString() << QStringList();
    QTest::newRow("silent meter skipped") << "silent"
                                          << "No response..." << QString() << QStringList();
    QTest::newRow("corrupted telegram rejected")
        << "bad-checksum" << "Telegram rejected, code 3" << QString() << QStringList();
    // Such meters repeat their answer while the frame count bit repeats.
    QTest::newRow("meters honouring the frame count bit")
        << QString() << QString() << "fcb" << QStringList();
    QTest::newRow("echoing converter, meters honouring the bit")
        << QString() << QString() << "fcb" << QStringList{"--echo"};
    // Each reading is three REQ_UD2 with the bit toggled, its records from all three telegrams.
    QTest::newRow("meters answering in three telegrams")
        << QString() << QString() << "fcb,frames=3" << QStringList();
}

void TestWindowOverBenchSim::testRunRecordsFourPasses() {
    QFETCH(QString, fault);
    QFETCH(QString, logged);
    QFETCH(QString, every);
    QFETCH(QStringList, line);
    QStringList meters = kMeters;
    if (!fault.isEmpty())
        meters[1] += "," + fault;
    if (!every.isEmpty())
        for (QString& m : meters)
            m += "," + every;
    BenchSimProcess sim(meterOptions(meters) + line);
    QVERIFY2(sim.started(), "bench-sim printing its two device paths");
    Window w(sim);
    w.typeMeters(meters);

    w.form->ui().Butt_start->click();
    QCOMPARE(w.form->ui().Butt_start->text(), QStringLiteral("STOP"));
    const QRegularExpression polling(
        QStringLiteral("^Meter ([123]) of 3 · pass ([1234]) of 4 · \\d\\d:\\d\\d$"));
    QVERIFY2(polling.match(w.form->StatusText(2)).hasMatch(), qPrintable(w.form->StatusText(2)));
    QCOMPARE(w.form->StatusText(2).left(24), QStringLiteral("Meter 1 of 3 · pass 1 of"));
    QTRY_VERIFY2_WITH_TIMEOUT(polling.match(w.form->StatusText(2)).captured(2) == "2",
                              "the status bar at a meter's second pass", 10000);
    const QList<int> finishing = fault.isEmpty() ? QList<int>{1, 2, 3} : QList<int>{1, 3};
    auto finished = [&] {
        for (int row : finishing)
            if (!w.form->readCycle().rowFinished(row))
                return false;
        return w.pollIdle();
    };
    QTRY_VERIFY2_WITH_TIMEOUT(finished(), "the run going idle with its rows finished", 20000);

    // Going idle does not end the run.
    QCOMPARE(w.form->ui().Butt_start->text(), QStringLiteral("STOP"));
    QVERIFY(w.form->readCycle().processStarted());
    QVERIFY(w.form->links().pollTimer().isActive());
    QVERIFY(w.dialogs.criticals.isEmpty());

    const QDate today = QDate::currentDate();
    for (int row : finishing) {
        const SimMeter m = parseMeter(meters[row - 1].toStdString());
        const QString serial = w.cell(row, 0);
        QCOMPARE(w.cell(row, 2),
                 QStringLiteral("%1").arg(m.version, 2, 16, QLatin1Char('0')).toUpper());
        const QString deltaT = secondaryValueText(m.flowTempC - m.returnTempC);
        double previousValue = m.energyKWh - 1;
        int previousPulses = -1;
        for (int pass = 0; pass < 4; ++pass) {
            const int col = 3 + 3 * pass;
            const double value = parseCellNumber(w.cell(row, col));
            const int pulses = parseCellInteger(w.cell(row, col + 1));
            QVERIFY2(value > previousValue, qPrintable(w.cell(row, col)));
            QVERIFY2(pulses > previousPulses, qPrintable(w.cell(row, col + 1)));
            QVERIFY(w.cell(row, col).endsWith(".000"));
            QCOMPARE(w.cell(row, col + 2), deltaT);
            previousValue = value;
            previousPulses = pulses;
        }
        QCOMPARE(parseCellInteger(w.cell(row, 15)),
                 parseCellInteger(w.cell(row, 13)) - parseCellInteger(w.cell(row, 7)));
        QVERIFY(w.cell(row, 15).toInt() > 0);
        const QDate date =
            parseRecordDate(w.cell(row, 16), QLocale::system()).value_or(QDate());
        QVERIFY2(date.isValid(), qPrintable(w.cell(row, 16)));
        QVERIFY(date == today || date == today.addDays(-1));
        QVERIFY(!w.cell(row, 17).isEmpty());

        // Each panel shows its meter's last reading: the final pass.
        const MeterPanel* p = w.form->meterPanel(row);
        QCOMPARE(p->LabelSerial->text(), "Serial No: " + serial);
        QCOMPARE(p->LabelValue->text(), "Energy, kWh: " + w.cell(row, 12));
        QCOMPARE(p->LabelTempF->text(), "Inlet temp, C: " + secondaryValueText(m.flowTempC));
        QCOMPARE(p->LabelTempR->text(), "Outlet temp, C: " + secondaryValueText(m.returnTempC));
        QCOMPARE(p->LabelDeltaT->text(), "Delta T, K: " + deltaT);
        QCOMPARE(p->LabelFlow->text(), "Flow, l/h: " + secondaryValueText(m.flowLph));
    }
    QVERIFY(parseCellInteger(w.form->ui().Label_pulses->text()) > 0);

    if (!fault.isEmpty()) {
        // Meter 2 had its turn in every sweep and got nothing into the table or its panel.
        QVERIFY2(w.log().count(logged) >= 4, qPrintable(w.log().join('\n')));
        for (int col = 2; col < w.table().colCount(); ++col)
            QVERIFY2(w.cell(2, col).isEmpty(), qPrintable(QString::number(col)));
        QCOMPARE(w.form->meterPanel(2)->LabelSerial->text(), QStringLiteral("Serial No: "));
        QVERIFY(!w.form->readCycle().rowFinished(2));
    }
    QCOMPARE(w.log().count("No response..."), fault == "silent" ? w.log().count(logged) : 0);

    // The end is said in the log and the status bar; the bar counts the passes recorded.
    const QStringList log = w.log();
    QCOMPARE(w.form->findChild<QProgressBar*>("ProgressRun")->maximum(), 12);
    if (fault.isEmpty()) {
        QCOMPARE(log.last(), QStringLiteral("Test complete: 3 meters with four passes."));
        QCOMPARE(w.form->StatusText(2), QStringLiteral("Test complete"));
        QCOMPARE(w.form->findChild<QProgressBar*>("ProgressRun")->value(), 12);
    } else {
        QCOMPARE(log.last(), QStringLiteral("Polling stopped: 2 of 3 meters with four passes."));
        QVERIFY2(w.form->StatusText(2).startsWith("Polling stopped · 8 of 12 passes · "),
                 qPrintable(w.form->StatusText(2)));
        QCOMPARE(w.form->findChild<QProgressBar*>("ProgressRun")->value(), 8);
        QCOMPARE(w.table().rowState(2), fault == "silent" ? MeterTable::RowState::NoAnswer
                                                          : MeterTable::RowState::Rejected);
    }
    if (fault == "silent") {
        for (qsizetype i = log.indexOf(logged); i >= 0; i = log.indexOf(logged, i + 1))
            QCOMPARE(log.value(i + 1), QStringLiteral("Address 2, serial 12345602"));
        QVERIFY2(w.table().missedRequests(2) >= 4, qPrintable(w.table().rowStateText(2)));
    }
}

void TestWindowOverBenchSim::stopEndsTheRunAndTheGenerator() {
    BenchSimProcess sim(meterOptions(kMeters));
    QVERIFY2(sim.started(), "bench-sim printing its two device paths");
    Window w(sim);
    w.typeMeters(kMeters);

    w.form->ui().Butt_start->click();
    QTRY_VERIFY2_WITH_TIMEOUT(!w.cell(2, 3).isEmpty(), "the first pass of meter 2", 10000);
    w.form->ui().Butt_start->click();
    QCOMPARE(w.form->ui().Butt_start->text(), QStringLiteral("START"));
    QVERIFY(!w.form->readCycle().processStarted());
    QVERIFY(w.pollIdle());
    QVERIFY(!w.form->links().pollTimer().isActive());
    QVERIFY(w.form->ui().Butt_startGenerator->isEnabled());
    QTRY_VERIFY2_WITH_TIMEOUT(sim.count("bench-sim: generator set stop") == 2,
                              "two \"set stop\" at the generator", 5000);

    // A single read takes longer than a poll cycle: nothing of the run may move meanwhile.
    QStringList before;
    for (int row = 1; row <= 3; ++row)
        for (int col = 3; col < w.table().colCount(); ++col)
            before << w.cell(row, col);
    const qsizetype polls = sim.count("bench-sim: generator get curr");
    const QString shownPulses = w.form->ui().Label_pulses->text();
    w.form->ui().Edit_mbusAddress->setText("3");
    w.form->ui().Button1->click();
    QTRY_COMPARE_WITH_TIMEOUT(w.table().gridRowCount(), 5, 10000);
    QCOMPARE(w.cell(4, 0), QStringLiteral("12345603"));
    QStringList after;
    for (int row = 1; row <= 3; ++row)
        for (int col = 3; col < w.table().colCount(); ++col)
            after << w.cell(row, col);
    QCOMPARE(after, before);
    QCOMPARE(sim.count("bench-sim: generator get curr"), polls);
    QCOMPARE(w.form->ui().Label_pulses->text(), shownPulses);
}

// scripts/run's demo: its bench file, its meter list and its line settings give a whole run.
void TestWindowOverBenchSim::demoBenchRunsToTheEnd() {
    BenchSimProcess sim({"--config", EXAMPLE_BENCH_CONF});
    QVERIFY2(sim.started(), "bench-sim printing its two device paths");
    Window w(sim, 2400, 650, 50);
    w.table().loadFromFile(QStringLiteral(DEMO_METER_LIST));
    QCOMPARE(w.table().gridRowCount(), 4);

    w.form->ui().Butt_start->click();
    auto finished = [&] {
        for (int row = 1; row <= 3; ++row)
            if (!w.form->readCycle().rowFinished(row))
                return false;
        return w.pollIdle();
    };
    QTRY_VERIFY2_WITH_TIMEOUT(finished(), "the demo run finishing all three meters", 30000);
    QCOMPARE(w.log().count("No response..."), 0);
    const QStringList types{"07", "07", "0C"};
    for (int row = 1; row <= 3; ++row) {
        QCOMPARE(w.cell(row, 2), types[row - 1]);
        QVERIFY2(parseCellInteger(w.cell(row, 15)) > 0, qPrintable(w.cell(row, 15)));
    }
    QCOMPARE(w.log().last(), QStringLiteral("Test complete: 3 meters with four passes."));

    // A table that has its passes does not start again unless cleared.
    w.form->ui().Butt_start->click();
    QCOMPARE(w.form->ui().Butt_start->text(), QStringLiteral("START"));
    const qsizetype starts = sim.count("bench-sim: generator set str1");
    w.form->ui().Butt_start->click();
    QCOMPARE(w.log().last(), QStringLiteral("All meters already have four passes; tick \"Clear "
                                            "table values\" to start again."));
    QCOMPARE(w.form->ui().Butt_start->text(), QStringLiteral("START"));
    QVERIFY(!w.form->readCycle().processStarted());
    QVERIFY(w.pollIdle());
    QVERIFY(!w.form->links().pollTimer().isActive());
    QCOMPARE(sim.count("bench-sim: generator set str1"), starts);
}

// The screenshot script's run: the heatbench executable loads a meter list, presses START,
// pictures the window once every meter has its four passes and closes it. The passes are not
// saved and the run still counts as going on, which asks before quitting; nobody is there to
// answer, so the unattended run takes Yes and ends by itself.
void TestWindowOverBenchSim::pictureRunClosesByItself() {
    BenchSimProcess sim(meterOptions(kMeters));
    QVERIFY2(sim.started(), "bench-sim printing its two device paths");
    QTemporaryDir dir;
    writeFile(dir.filePath("heatbench.ini"), benchIni(sim.mbusPath, sim.generatorPath));
    writeFile(dir.filePath("msrs.dat"), QByteArray());
    writeFile(dir.filePath("meters.txt"), "12345601;1\n12345602;2\n12345603;3\n");
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("HEATBENCH_GRAB", dir.filePath("window.png"));
    env.insert("HEATBENCH_DEMO_METERS", dir.filePath("meters.txt"));
    env.insert("HEATBENCH_QUIT_AFTER_MS", "60000");
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(HEATBENCH_PATH), {"--bench", dir.path()});
    const bool ended = p.waitForFinished(45000);
    const QString errors = QString::fromLocal8Bit(p.readAllStandardError());
    if (!ended) {
        p.kill();
        p.waitForFinished(5000);
    }
    QVERIFY2(ended, qPrintable("heatbench to close itself after the picture; stderr: " + errors));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);
    QVERIFY2(QFileInfo(dir.filePath("window.png")).size() > 0, "the picture written");
    QVERIFY2(errors.contains(QStringLiteral("Quit heatbench? The test run is still going on. The "
                                            "results of 3 meters are not saved to msrs.dat and "
                                            "will be lost. Yes (unattended run)")),
             qPrintable(errors));
    QCOMPARE(QFileInfo(dir.filePath("msrs.dat")).size(), 0); // nothing saved on its own
}

QTEST_MAIN(TestWindowOverBenchSim)
#include "tst_WindowOverBenchSim.moc"

// "Scan bus" on a line of three fresh meters, all at address 0: the secondary search lists them,
// "Add to table" appends them, "Assign addresses 1..N" gives them 1 to 3, a primary scan then
// finds them there, and afterwards the window's own single read works again.
void TestWindowOverBenchSim::scanBusFindsAddsAndAssigns() {
    // Meters that honour the frame count bit repeat their last answer when the bit repeats.
    const QStringList meters{"address=0,serial=61000003,medium=0x07,version=0x1A,fcb",
                             "address=0,serial=61000001,medium=0x04,version=0x07,fcb",
                             "address=0,serial=72000002,medium=0x0C,version=0x0C,fcb"};
    auto version = [&meters](const QString& serial) {
        for (const QString& m : meters)
            if (m.contains("serial=" + serial))
                return m.section("version=0x", 1).left(2);
        return QString();
    };
    BenchSimProcess sim(meterOptions(meters));
    QVERIFY2(sim.started(), "bench-sim printing its two device paths");
    Window w(sim);
    w.form->findChild<QAction*>("ScanBus1")->trigger();
    auto* dialog = w.form->findChild<ScanBusDialog*>("ScanBusDialog");
    QVERIFY(dialog);
    QVERIFY(dialog->isVisible());
    Ui::ScanBusDialog& ui = dialog->ui();
    ui.Spin_timeout->setValue(100);
    auto listed = [&] {
        QStringList rows;
        for (int i = 0; i < ui.List_found->topLevelItemCount(); ++i) {
            const QTreeWidgetItem* item = ui.List_found->topLevelItem(i);
            rows << item->text(0) + " " + item->text(1) + " " + item->text(2);
        }
        rows.sort();
        return rows;
    };

    ui.Radio_secondary->setChecked(true);
    ui.Butt_scan->click();
    QVERIFY(dialog->busy());
    QVERIFY(!ui.Butt_scan->isEnabled());
    QTRY_VERIFY2_WITH_TIMEOUT(!dialog->busy(), "the secondary search ending", 30000);
    QCOMPARE(listed(), (QStringList{"61000001 0 04", "61000003 0 07", "72000002 0 0C"}));
    QCOMPARE(ui.Progress_scan->value(), ui.Progress_scan->maximum());

    // An unchecked meter stays out of the table and keeps its address.
    QStringList found; // serial and medium, in list order
    for (int i = 0; i < 3; ++i)
        found << ui.List_found->topLevelItem(i)->text(0) + " " +
                     ui.List_found->topLevelItem(i)->text(2);
    ui.List_found->topLevelItem(1)->setCheckState(0, Qt::Unchecked);
    ui.Butt_addToTable->click();
    QCOMPARE(w.table().gridRowCount(), 3);
    for (int r = 1; r <= 2; ++r) {
        // The type is the version byte, as a read of the meter writes it.
        const QString serial = found[r == 1 ? 0 : 2].section(' ', 0, 0);
        QCOMPARE(w.cell(r, 0) + " " + w.cell(r, 1) + " " + w.cell(r, 2),
                 serial + " 0 " + version(serial));
    }

    ui.Butt_assign->click();
    QCOMPARE(w.dialogs.questions.size(), 1);
    QTRY_VERIFY2_WITH_TIMEOUT(!dialog->busy(), "the addresses being assigned", 30000);
    QVERIFY2(ui.Label_status->text() == "Addresses 1 to 2 assigned",
             qPrintable(ui.Label_status->text()));

    ui.Radio_primary->setChecked(true);
    QCOMPARE(ui.Spin_from->value(), 1);
    ui.Spin_from->setValue(0); // the meter left unassigned
    ui.Spin_to->setValue(4);
    ui.Butt_scan->click();
    QTRY_VERIFY2_WITH_TIMEOUT(!dialog->busy(), "the primary scan ending", 30000);
    auto at = [&found](int i, int address) {
        return found[i].section(' ', 0, 0) + " " + QString::number(address) + " " +
               found[i].section(' ', 1, 1);
    };
    QStringList expected{at(0, 1), at(1, 0), at(2, 2)};
    expected.sort();
    QCOMPARE(listed(), expected);
    dialog->close();

    // Back in the window: a single read at address 1 goes through the window's own link, after
    // a reset, since the dialog's requests moved the meter's frame count bit on.
    const qsizetype simLines = sim.log().size();
    w.form->ui().Edit_mbusAddress->setText("1");
    w.form->ui().Button1->click();
    QTRY_VERIFY2_WITH_TIMEOUT(w.log().contains("Reading address 1") &&
                                  w.table().gridRowCount() == 4,
                              "the single read at address 1 adding its row", 10000);
    QCOMPARE(w.cell(3, 1), QStringLiteral("1"));
    QCOMPARE(w.cell(3, 2), version(w.cell(3, 0)));
    QCOMPARE(sim.log().mid(simLines),
             (QStringList{"bench-sim: SND_NKE 1", "bench-sim: REQ_UD2 1"}));
}
