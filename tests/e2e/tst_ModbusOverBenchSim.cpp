// The Modbus link over bench-sim's Modbus meters: every register layout the profile offers,
// and the line faults that a read must report.

#include "BenchSimProcess.h"
#include "LinkError.h"
#include "ModbusReadOnce.h"

#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <memory>

class TestModbusOverBenchSim : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    // First: the reads below open the client's library.
    void clientLibraryOpenedAtTheFirstRequest();
    void layouts_data();
    void layouts();
    void faults_data();
    void faults();
    void portThatWillNotOpenEndsTheRun_data();
    void portThatWillNotOpenEndsTheRun();
    void fieldsTheOperatorMustCorrect();

private:
    void readOnce(const ModbusReadRequest& request, ModbusOutcome& out) {
        readModbusOnce(ModbusPortTexts{m_sim->mbusPath, "19200", "NONE", "200"}, request, out);
    }

    std::unique_ptr<BenchSimProcess> m_sim;
};

void TestModbusOverBenchSim::initTestCase() {
    // energy=1.5 kWh: 1500 Wh at pulse 0; the generator never starts here.
    QStringList options{"--modbus", "--delay", "5"};
    const char* meters[] = {
        "address=1,energy=1.5",
        "address=2,energy=1.5,format=s32,order=CDAB,scale=-1",
        "address=3,energy=1.5,format=float32,order=BADC,scale=0.001",
        "address=4,energy=1.5,format=double64,order=DCBA",
        "address=5,energy=1.5,format=u16,order=BADC",
        "address=6,energy=1234.5,unit-register=18110:3,tf-register=18111,tr-register=18112,"
        "flow-register=18113,serial-register=18114,serial=7654321,tf=65.5,tr=41.25,flow=850",
        "address=7,bad-checksum",
        "address=8,delay=400",
    };
    for (const char* m : meters)
        options << "--meter" << m;
    m_sim = std::make_unique<BenchSimProcess>(options);
    QVERIFY2(m_sim->started(), "bench-sim printed no paths");
}

namespace {

bool mapped(const char* library) {
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains(library);
}

} // namespace

void TestModbusOverBenchSim::clientLibraryOpenedAtTheFirstRequest() {
    QVERIFY2(!mapped("libQt6SerialBus"), "QtSerialBus mapped before any Modbus request");
    ModbusOutcome out;
    readOnce({1, false, "18100", "2", std::nullopt}, out);
    QCOMPARE(out.ended, QStringLiteral("reading"));
    QVERIFY(mapped("lib/heatbench/libheatbench-modbus.so"));
    QVERIFY(mapped("libQt6SerialBus"));
}

void TestModbusOverBenchSim::layouts_data() {
    QTest::addColumn<int>("slave");
    QTest::addColumn<QString>("count");
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("order");
    QTest::addColumn<double>("scale");
    QTest::addColumn<double>("value");
    QTest::newRow("no profile: u32 high word first") << 1 << "2" << "" << "" << 1.0 << 1500.0;
    QTest::newRow("s32 CDAB, negative") << 2 << "2" << "s32" << "CDAB" << 1.0 << -1500.0;
    QTest::newRow("float32 BADC, kWh scaled to Wh") << 3 << "2" << "float32" << "BADC" << 1000.0 << 1500.0;
    QTest::newRow("double64 DCBA") << 4 << "4" << "double64" << "DCBA" << 1.0 << 1500.0;
    QTest::newRow("u16 bytes swapped") << 5 << "1" << "u16" << "BADC" << 1.0 << 1500.0;
}

void TestModbusOverBenchSim::layouts() {
    QFETCH(int, slave);
    QFETCH(QString, count);
    QFETCH(QString, format);
    QFETCH(QString, order);
    QFETCH(double, scale);
    QFETCH(double, value);
    std::optional<ModbusProfile> profile;
    if (!format.isEmpty()) {
        profile = ModbusProfile{};
        profile->format = *modbusFormatFromText(format);
        profile->order = *wordOrderFromText(order);
        profile->scale = scale;
    }
    ModbusOutcome out;
    readOnce({slave, true, "18100", count, profile}, out);
    QCOMPARE(out.ended, QStringLiteral("reading"));
    QVERIFY2(qAbs(out.reading.mainValue - value) < 1e-3, qPrintable(QString::number(out.reading.mainValue)));
}

void TestModbusOverBenchSim::faults_data() {
    QTest::addColumn<int>("slave");
    QTest::addColumn<QString>("reg");
    QTest::addColumn<QString>("ended");
    QTest::addColumn<QString>("logged");
    QTest::newRow("register outside the map")
        << 1 << "18102" << "rejected" << "Modbus: slave 1: illegal data address (register 18102)";
    QTest::newRow("damaged CRC") << 7 << "18100" << "rejected"
                                 << "Modbus: slave 7: answer damaged (bad CRC or cut short) (register 18100)";
    QTest::newRow("no meter at the id") << 30 << "18100" << "no answer" << "Reading slave 30";
    // Last: its late answer lands in the next read's time, as on a real line.
    QTest::newRow("answer after the time-out") << 8 << "18100" << "no answer" << "";
}

void TestModbusOverBenchSim::faults() {
    QFETCH(int, slave);
    QFETCH(QString, reg);
    QFETCH(QString, ended);
    QFETCH(QString, logged);
    ModbusOutcome out;
    readOnce({slave, false, reg, "2", std::nullopt}, out);
    QCOMPARE(out.ended, ended);
    if (!logged.isEmpty())
        QVERIFY2(out.log.contains(logged), qPrintable(out.log.join('\n')));
}

// A port that will not open, and a client that cannot be had (its library missing), end the
// run as the M-Bus line does: the line, then the device and the reason.
void TestModbusOverBenchSim::portThatWillNotOpenEndsTheRun_data() {
    QTest::addColumn<bool>("clientMissing");
    QTest::addColumn<QString>("reason");
    QTest::newRow("no such device") << false << QString();
    QTest::newRow("no client library") << true
                                       << "libheatbench-modbus.so: cannot open shared object file";
}

void TestModbusOverBenchSim::portThatWillNotOpenEndsTheRun() {
    QFETCH(bool, clientMissing);
    QFETCH(QString, reason);
    ModbusClientMaker missing = [reason](QString& error) {
        error = reason;
        return std::unique_ptr<ModbusRtuClient>();
    };
    ModbusLink link([] { return ModbusPortTexts{"/nonexistent/ttyX", "9600", "NONE", "100"}; },
                    clientMissing ? missing : ModbusClientMaker(modbusClientFromLibrary));
    QStringList log;
    QStringList status;
    int stopped = 0;
    QObject::connect(&link, &ModbusLink::logLine, [&](const QString& l) { log << l; });
    QObject::connect(&link, &ModbusLink::statusText, [&](const QString& t) { status << t; });
    QObject::connect(&link, &ModbusLink::runStopped, [&] { ++stopped; });
    for (int attempt = 1; attempt <= 2; ++attempt) { // the next request tries again
        link.read({1, true, "18100", "2", std::nullopt});
        QCOMPARE(stopped, attempt);
        QCOMPARE(log.size(), 2 * attempt);
        QCOMPARE(log[2 * attempt - 2], QStringLiteral("Serial port is not opened..."));
        const QString said = log[2 * attempt - 1];
        if (clientMissing)
            QCOMPARE(said, "Cannot open /nonexistent/ttyX: " + reason);
        else
            QVERIFY2(said.startsWith("Cannot open /nonexistent/ttyX: ") && said.size() > 31, qPrintable(said));
        QCOMPARE(status.value(attempt - 1), QStringLiteral("/nonexistent/ttyX is closed"));
        QVERIFY(!link.connected());
    }
}

void TestModbusOverBenchSim::fieldsTheOperatorMustCorrect() {
    ModbusProfile f64;
    f64.format = ModbusFormat::Double64;
    const struct {
        ModbusReadRequest request;
        const char* says;
    } cases[] = {
        {{1, true, "abc", "2", std::nullopt}, "Modbus: register 'abc' is not 0 to 65535"},
        {{1, true, "70000", "2", std::nullopt}, "Modbus: register '70000' is not 0 to 65535"},
        {{1, true, "18100", "126", std::nullopt}, "Modbus: register count '126' is not 1 to 125"},
        {{1, true, "18100", "3", std::nullopt}, "Modbus: 3 registers need a meter type profile"},
        {{1, true, "18100", "2", f64}, "Modbus: double64 needs 4 registers, the register count is 2"},
    };
    ModbusLink link([&] { return ModbusPortTexts{m_sim->mbusPath, "19200", "NONE", "100"}; },
                    modbusClientFromLibrary);
    for (const auto& c : cases) {
        try {
            link.read(c.request);
            QFAIL(c.says);
        } catch (const LinkError& e) {
            QVERIFY2(e.text().startsWith(QLatin1String(c.says)), qPrintable(e.text()));
        }
        QVERIFY(!link.busy());
    }
}

QTEST_GUILESS_MAIN(TestModbusOverBenchSim)
#include "tst_ModbusOverBenchSim.moc"
