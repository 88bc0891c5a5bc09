// Whole test runs of the window over bench-sim whose meters need their type's profile from the
// bench folder's catalogue: Modbus meters ("Modbus" checked in the settings file), and M-Bus
// meters woken, reset and read over three telegrams. Real ports and timers.

#include "BenchSimProcess.h"
#include "BenchWindow.h"
#include "MeterPanel.h"
#include "ValueText.h"
#include "ui_TForm1.h"

#include <QCheckBox>
#include <QtTest>

namespace {

// 1 kWh per pulse at 100 Hz, so every reading is above the one before.
const char* const kMeters[] = {
    "address=1,serial=11,energy=1520.4,wh-per-pulse=1000",
    // Registers in kWh as float32 CDAB, temperatures, flow and serial of its own.
    "address=2,serial=12345602,energy=873,wh-per-pulse=1000,format=float32,order=CDAB,scale=0.001,"
    "tf-register=18110,tr-register=18111,flow-register=18112,serial-register=18114,tf=65.5,tr=45.25,"
    "flow=900",
    // Its register stands still: the run flags it and never finishes it.
    "address=3,serial=13,energy=400,frozen",
};

const QByteArray kCatalogue = "[T-float]\n"
                              "Name=Modbus meter in kWh\n"
                              "ModbusFormat=float32\n"
                              "ModbusWordOrder=CDAB\n"
                              "ModbusScale=1000\n"
                              "ModbusFlowTemp=18110:s16:0.01\n"
                              "ModbusReturnTemp=18111:s16:0.01\n"
                              "ModbusFlow=18112:u16\n"
                              "ModbusSerial=18114:u32\n";

} // namespace

class TestWindowMeterTypes : public QObject {
    Q_OBJECT
private slots:
    void wholeRunOverModbus();
    void badProfileEndsTheRunNamingTheFile();
    void mbusMetersWokenResetAndReadWhole();
};

void TestWindowMeterTypes::wholeRunOverModbus() {
    QStringList options{"--modbus", "--delay", "5", "--frequency", "100"};
    for (const char* m : kMeters)
        options << "--meter" << m;
    BenchSimProcess sim(options);
    QVERIFY2(sim.started(), "bench-sim printing its two device paths");
    BenchWindow w(benchIni(sim.mbusPath, sim.generatorPath) +
                  "[Modbus]\nUseModbus=1\nNoReg=18100\nCount=2\nRegType=1\n");
    writeFile(w.dir.filePath("meter-types.ini"), kCatalogue);
    QVERIFY(w.form->ui().Check_modbus->isChecked());
    QVERIFY(!w.form->ui().Button1->isEnabled());
    MeterTable& t = w.table();
    t.setGridRowCount(4);
    const QStringList serials{"11", "12345602", "13"};
    for (int row = 1; row <= 3; ++row) {
        t.setCell(row, 0, serials[row - 1]);
        t.setCell(row, 1, QString::number(row));
    }
    t.setCell(2, 2, "T-float");

    w.form->ui().Butt_start->click();
    QCOMPARE(w.form->ui().Butt_start->text(), QStringLiteral("STOP"));
    const bool idle = QTest::qWaitFor(
        [&] {
            return w.form->readCycle().rowFinished(1) && w.form->readCycle().rowFinished(2) &&
                   w.log().contains("Polling stopped: 2 of 3 meters with four passes.");
        },
        30000);
    QVERIFY2(idle, qPrintable("rows 1 and 2 finishing and the cycle going idle; the log ends:\n" +
                              w.log().mid(std::max<qsizetype>(0, w.log().size() - 30)).join('\n')));
    QVERIFY(w.dialogs.criticals.isEmpty());

    for (int row = 1; row <= 2; ++row) {
        double previous = -1;
        for (int pass = 0; pass < 4; ++pass) {
            const QString value = t.cell(row, 3 + 3 * pass);
            QVERIFY2(value.endsWith(".000") && parseCellNumber(value) > previous, qPrintable(value));
            previous = parseCellNumber(value);
        }
        QVERIFY(parseCellInteger(t.cell(row, 15)) > 0);
    }
    // Wh from the register's kWh, the energy at pulse 0 being its lowest.
    QVERIFY(parseCellNumber(t.cell(2, 3)) >= 873000);
    QCOMPARE(t.cell(1, 5), QStringLiteral("N/A")); // no temperature registers: no difference
    QCOMPARE(t.cell(2, 5), secondaryValueText(65.5 - 45.25));
    QCOMPARE(t.cell(2, 2), QStringLiteral("T-float"));
    QCOMPARE(w.form->meterPanel(2)->forwardTempText().trimmed(), QStringLiteral("65.50"));
    QCOMPARE(t.cell(3, 3), QStringLiteral("400000.000"));
    QCOMPARE(t.cell(3, 6), QString());
    const QStringList log = w.log();
    QVERIFY(log.contains("Reading slave 3"));
    QVERIFY2(log.filter("Modbus: slave 3: value unchanged while").size() == 1, qPrintable(log.join('\n')));
    QVERIFY(log.filter("Reading address").isEmpty());

    w.form->ui().Butt_start->click();
    QCOMPARE(w.form->ui().Butt_start->text(), QStringLiteral("START"));
}

void TestWindowMeterTypes::badProfileEndsTheRunNamingTheFile() {
    BenchSimProcess sim({"--modbus", "--delay", "5", "--meter", "address=1,serial=11"});
    QVERIFY2(sim.started(), "bench-sim printing its two device paths");
    BenchWindow w(benchIni(sim.mbusPath, sim.generatorPath) +
                  "[Modbus]\nUseModbus=1\nNoReg=18100\nCount=2\n");
    writeFile(w.dir.filePath("meter-types.ini"), "[T-bad]\nModbusFormat=int32\n");
    w.table().setGridRowCount(2);
    w.table().setCell(1, 0, "11");
    w.table().setCell(1, 1, "1");
    w.table().setCell(1, 2, "T-bad");
    w.form->ui().Butt_start->click();
    QCOMPARE(w.form->ui().Butt_start->text(), QStringLiteral("START"));
    QVERIFY(!w.form->readCycle().processStarted());
    const QString expected = w.dir.filePath("meter-types.ini") +
                             ": Meter type T-bad: ModbusFormat 'int32': not one of u16 s16 u32 s32 float32 double64";
    QVERIFY2(w.log().contains(expected), qPrintable(w.log().join('\n')));
    QVERIFY(w.dialogs.criticals.isEmpty());
}

void TestWindowMeterTypes::mbusMetersWokenResetAndReadWhole() {
    const QStringList meters{"address=1,serial=12345601,version=0x07,energy=1520.4,tf=70.2,tr=40.1,"
                             "wh-per-pulse=1000,fcb,frames=3",
                             "address=2,serial=12345602,version=0x0C,energy=873,wh-per-pulse=1000"};
    QStringList options{"--delay", "10", "--frequency", "100"};
    for (const QString& m : meters)
        options << "--meter" << m;
    BenchSimProcess sim(options);
    QVERIFY2(sim.started(), "bench-sim printing its two device paths");
    BenchWindow w(benchIni(sim.mbusPath, sim.generatorPath));
    writeFile(w.dir.filePath("meter-types.ini"),
              "[07]\nMbusWakeUp=16:20\nMbusPrepare=reset\nMbusMainRecord=1\nMbusBaud=9600\n");
    MeterTable& t = w.table();
    t.setGridRowCount(3);
    t.setCell(1, 0, "12345601");
    t.setCell(1, 1, "1");
    t.setCell(1, 2, "07"); // typed before the first read, so that one is prepared too
    t.setCell(2, 0, "12345602");
    t.setCell(2, 1, "2");
    w.form->ui().Butt_start->click();
    const bool done = QTest::qWaitFor(
        [&] { return w.form->readCycle().rowFinished(1) && w.form->readCycle().rowFinished(2); }, 30000);
    QVERIFY2(done, qPrintable("both meters finishing; the log ends:\n" +
                              w.log().mid(std::max<qsizetype>(0, w.log().size() - 30)).join('\n')));
    QVERIFY(w.dialogs.criticals.isEmpty());
    for (int row = 1; row <= 2; ++row) {
        double previous = -1;
        for (int pass = 0; pass < 4; ++pass) {
            const QString value = t.cell(row, 3 + 3 * pass);
            QVERIFY2(parseCellNumber(value) > previous, qPrintable(value));
            previous = parseCellNumber(value);
        }
    }
    // The difference comes from the third telegram of meter 1.
    QCOMPARE(t.cell(1, 5), secondaryValueText(70.2 - 40.1));
    // Each of meter 1's readings: the reset, then three requests; meter 2 plainly.
    QTRY_VERIFY2(sim.count("bench-sim: SND_UD 1 CI 50") >= 4, qPrintable(sim.log().join('\n')));
    QCOMPARE(sim.count("bench-sim: SND_UD 2 CI 50"), 0);
    QVERIFY(sim.count("bench-sim: REQ_UD2 1") >= 3 * sim.count("bench-sim: SND_UD 1 CI 50") - 2);
    QVERIFY(w.log().contains("More records follow: telegram 3"));
    // Meter 1 at 9600 bit/s (CI 0xBD) for its readings, back to the line's 38400 (CI 0xBF)
    // before each request to meter 2.
    QVERIFY(sim.count("bench-sim: SND_UD 1 CI BD") >= 4);
    QVERIFY(sim.count("bench-sim: SND_UD 1 CI BF") >= 3);
    QCOMPARE(w.form->StatusText(0), sim.mbusPath + " - 38400,8,EVEN");
}

QTEST_MAIN(TestWindowMeterTypes)
#include "tst_WindowMeterTypes.moc"
