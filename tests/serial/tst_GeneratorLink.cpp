#include "FakeCommPort.h"
#include "GeneratorLink.h"
#include "LinkError.h"
#include "ManualTimer.h"
#include "RecordingPause.h"

#include <QTest>

namespace {

struct Bench {
    Trace trace;
    FakeCommPort port{&trace};
    ManualTimer timer;
    RecordingPause pause{&trace};
    GeneratorTexts texts{QStringLiteral("COM3"), QStringLiteral("19200"), QStringLiteral("NONE"),
                         QStringLiteral("50"), false};
    GeneratorLink link{port, timer, pause, [this] { return texts; }};
    QStringList log;
    QStringList status;
    QStringList boxes;
    QStringList pulses;
    QList<bool> startEnabled;
    QList<bool> stopEnabled;
    QList<bool> listsEnabled;
    QStringList linesLost;

    Bench() {
        QObject::connect(&link, &GeneratorLink::logLine, [this](const QString& l) { log << l; });
        QObject::connect(&link, &GeneratorLink::statusText,
                         [this](const QString& s) { status << s; });
        QObject::connect(&link, &GeneratorLink::messageBox, [this](const QString& t) {
            boxes << t;
            trace.events << QStringLiteral("box ") + t;
        });
        QObject::connect(&link, &GeneratorLink::pulsesChanged,
                         [this](const QString& p) { pulses << p; });
        QObject::connect(&link, &GeneratorLink::startEnabled,
                         [this](bool e) { startEnabled << e; });
        QObject::connect(&link, &GeneratorLink::stopEnabled, [this](bool e) { stopEnabled << e; });
        QObject::connect(&link, &GeneratorLink::portListsEnabled,
                         [this](bool e) { listsEnabled << e; });
        QObject::connect(&link, &GeneratorLink::lineLost,
                         [this](const QString& r) { linesLost << r; });
    }

    // Starts the poll with the port open and forgets what that wrote.
    void startPolling() {
        link.StartGenerator();
        port.writes.clear();
        trace.events.clear();
        log.clear();
    }
};

} // namespace

class TestGeneratorLink : public QObject {
    Q_OBJECT
private slots:
    void getPulses_data();
    void getPulses();
    void setFrequency_data();
    void setFrequency();
    void lineSettings_data();
    void lineSettings();
    void commandsOnUnavailablePort_data();
    void commandsOnUnavailablePort();
    void openFailureAfterProbeIsLoggedBeforeTheCommandLine();
    void speedThatIsNotANumberRaises();
    void startSequence_data();
    void startSequence();
    void stopSequence_data();
    void stopSequence();
    void askCountSendsGetPuls();
    void pollTakesReplyAfterQuietRecheck();
    void pollReportsSilentGeneratorEachCycleAndKeepsCount();
    void malformedReplySetsCountToZero();
    void floodIsDiscardedUntilQuietAndKeepsCount();
    void closeKeepsPollRunning();
    void countGoesStaleAfterPollsWithoutAGoodReply_data();
    void countGoesStaleAfterPollsWithoutAGoodReply();
    void unplugReportsOnceAndNextCommandReopens();
};

void TestGeneratorLink::getPulses_data() {
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("count");
    QTest::newRow("zeros") << QByteArray("00123\n\r") << 123;
    QTest::newRow("blanks") << QByteArray("  123\n\r") << 123;
    QTest::newRow("trailing characters ignored") << QByteArray("00123\n\rxyz\n\r") << 123;
    QTest::newRow("maximum") << QByteArray("99999\n\r") << 99999;
    QTest::newRow("CR before LF") << QByteArray("00123\r\n") << 0;
    QTest::newRow("six characters") << QByteArray("00123\n") << 0;
    QTest::newRow("empty") << QByteArray() << 0;
    QTest::newRow("not a number") << QByteArray("12a45\n\r") << 0;
    QTest::newRow("blank after digits") << QByteArray("123  \n\r") << 0;
    QTest::newRow("five blanks") << QByteArray("     \n\r") << 0;
    QTest::newRow("count split by line end") << QByteArray("0012\n\r3") << 0;
}

void TestGeneratorLink::getPulses() {
    QFETCH(QByteArray, reply);
    QFETCH(int, count);
    QCOMPARE(GeneratorLink::GetPulses(reply), count);
}

void TestGeneratorLink::setFrequency_data() {
    QTest::addColumn<QString>("frequency");
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QString>("box");
    QTest::newRow("50") << "50" << QByteArray("set freq=50") << "";
    QTest::newRow("0") << "0" << QByteArray("set freq=0") << "";
    QTest::newRow("100") << "100" << QByteArray("set freq=100") << "";
    QTest::newRow("leading zeros dropped") << "007" << QByteArray("set freq=7") << "";
    QTest::newRow("empty gives 50") << "" << QByteArray("set freq=50") << "";
    QTest::newRow("letters give 50") << "fast" << QByteArray("set freq=50") << "";
    QTest::newRow("101") << "101" << QByteArray() << "Maximum frequency is 100 Hz!";
    QTest::newRow("300") << "300" << QByteArray() << "Maximum frequency is 100 Hz!";
    QTest::newRow("beyond 32 bits")
        << "99999999999" << QByteArray() << "Maximum frequency is 100 Hz!";
    QTest::newRow("negative") << "-1" << QByteArray() << "Frequency must be 0 to 100 Hz!";
    QTest::newRow("negative beyond 32 bits")
        << "-99999999999" << QByteArray() << "Frequency must be 0 to 100 Hz!";
}

void TestGeneratorLink::setFrequency() {
    QFETCH(QString, frequency);
    QFETCH(QByteArray, sent);
    QFETCH(QString, box);
    Bench b;
    b.texts.frequency = frequency;
    b.link.SetFrequency();
    QCOMPARE(b.port.written(), sent);
    QCOMPARE(b.boxes, box.isEmpty() ? QStringList() : QStringList{box});
    QVERIFY(b.log.isEmpty());
}

void TestGeneratorLink::lineSettings_data() {
    QTest::addColumn<QString>("speed");
    QTest::addColumn<QString>("parityText");
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("parity");
    QTest::newRow("defaults") << "19200"
                              << "NONE" << 19200 << int(Parity::None);
    QTest::newRow("None from the settings file") << "19200"
                                                 << "None" << 19200 << int(Parity::None);
    QTest::newRow("EVEN") << "9600"
                          << "EVEN" << 9600 << int(Parity::Even);
    QTest::newRow("ODD") << "115200"
                         << "ODD" << 115200 << int(Parity::Odd);
    QTest::newRow("lower case odd keeps none") << "2400"
                                               << "odd" << 2400 << int(Parity::None);
    QTest::newRow("MARK is not offered") << "4800"
                                         << "MARK" << 4800 << int(Parity::None);
    QTest::newRow("300 keeps 19200") << "300"
                                     << "NONE" << 19200 << int(Parity::None);
}

void TestGeneratorLink::lineSettings() {
    QFETCH(QString, speed);
    QFETCH(QString, parityText);
    QFETCH(int, baud);
    QFETCH(int, parity);
    Bench b;
    b.texts.speed = speed;
    b.texts.parity = parityText;
    QVERIFY(b.link.OpenComGenerator());
    QCOMPARE(b.port.lastSettings.baudRate, baud);
    QCOMPARE(int(b.port.lastSettings.parity), parity);
    QVERIFY2(!b.port.lastSettings.checkParity, "the generator's line does not check parity");
    QCOMPARE(b.status, QStringList{"COM3 - " + speed + ",8," + parityText});
    QCOMPARE(b.listsEnabled, QList<bool>{false});
    QCOMPARE(b.port.purgeCount, 1);
    QVERIFY(b.link.com_connected2());
}

void TestGeneratorLink::commandsOnUnavailablePort_data() {
    QTest::addColumn<int>("command");
    QTest::newRow("Настрой") << 0;
    QTest::newRow("Старт генератор") << 1;
    QTest::newRow("Прочети") << 2;
}

void TestGeneratorLink::commandsOnUnavailablePort() {
    QFETCH(int, command);
    Bench b;
    b.port.present = false;
    switch (command) {
    case 0:
        b.link.SetFrequency();
        break;
    case 1:
        b.link.StartGenerator();
        break;
    default:
        b.link.AskPulses();
    }
    QCOMPARE(b.log, (QStringList{"Serial port for generator is not opened...",
                                 "Cannot open COM3: No such file or directory"}));
    QCOMPARE(b.status, QStringList{"COM3 is closed"});
    QVERIFY(b.port.writes.isEmpty());
    QVERIFY(b.startEnabled.isEmpty());
    QVERIFY(!b.timer.isActive());
}

void TestGeneratorLink::openFailureAfterProbeIsLoggedBeforeTheCommandLine() {
    Bench b;
    b.port.openFails = true;
    b.port.failureReason = QStringLiteral("in use by another program");
    b.link.SetFrequency();
    QCOMPARE(b.log, (QStringList{"COM3 is closed", "Serial port for generator is not opened...",
                                 "Cannot open COM3: in use by another program"}));
    QCOMPARE(b.status, QStringList{"COM3 is closed"});
    QVERIFY(!b.link.com_connected2());
}

void TestGeneratorLink::speedThatIsNotANumberRaises() {
    Bench b;
    b.texts.speed = QStringLiteral("x");
    QVERIFY_THROWS_EXCEPTION(LinkError, b.link.StartGenerator());
    QVERIFY(!b.port.isOpen());
    QVERIFY(b.port.writes.isEmpty());
    QVERIFY(b.startEnabled.isEmpty());
}

void TestGeneratorLink::startSequence_data() {
    QTest::addColumn<bool>("autoSet");
    QTest::addColumn<QString>("frequency");
    QTest::addColumn<QStringList>("events");
    const QStringList start{"write set str1", "pause 100", "write set str1"};
    QTest::newRow("plain") << false << "50" << start;
    QTest::newRow("auto-set") << true << "80"
                              << QStringList{"write set freq=80", "pause 200"} + start;
    QTest::newRow("auto-set with 150 goes on after the box")
        << true << "150" << QStringList{"box Maximum frequency is 100 Hz!", "pause 200"} + start;
}

void TestGeneratorLink::startSequence() {
    QFETCH(bool, autoSet);
    QFETCH(QString, frequency);
    QFETCH(QStringList, events);
    Bench b;
    b.texts.autoSet = autoSet;
    b.texts.frequency = frequency;
    b.port.receive("stale"); // left from before: the start empties the buffer
    b.link.StartGenerator();
    QCOMPARE(b.trace.events, events);
    QVERIFY(b.link.genstring().isEmpty());
    QCOMPARE(b.link.lengthgen(), 0);
    QCOMPARE(b.timer.starts, QList<int>{200});
    QCOMPARE(b.startEnabled, QList<bool>{false});
    QCOMPARE(b.stopEnabled, QList<bool>{true});
}

void TestGeneratorLink::stopSequence_data() {
    QTest::addColumn<bool>("portOpen");
    QTest::addColumn<QStringList>("events");
    QTest::newRow("open port") << true
                               << QStringList{"write set stop", "pause 50", "write set stop"};
    QTest::newRow("closed port sends nothing") << false << QStringList{"pause 50"};
}

void TestGeneratorLink::stopSequence() {
    QFETCH(bool, portOpen);
    QFETCH(QStringList, events);
    Bench b;
    b.startPolling();
    if (!portOpen)
        b.link.CloseComGenerator();
    b.trace.events.clear();
    b.link.StopGenerator();
    QCOMPARE(b.trace.events, events);
    QVERIFY(!b.timer.isActive());
    QCOMPARE(b.startEnabled.last(), true);
    QCOMPARE(b.stopEnabled, QList<bool>{true}); // the stop button stays enabled
}

void TestGeneratorLink::askCountSendsGetPuls() {
    Bench b;
    b.link.AskPulses();
    QCOMPARE(b.port.written(), QByteArray("get puls"));
    QVERIFY(b.log.isEmpty());
}

void TestGeneratorLink::pollTakesReplyAfterQuietRecheck() {
    Bench b;
    b.startPolling();
    b.port.receive("001");
    QVERIFY(b.timer.fire()); // grew: re-check soon
    QCOMPARE(b.timer.interval(), 5);
    b.port.receive("23\n\r");
    QVERIFY(b.timer.fire());
    QCOMPARE(b.timer.interval(), 5);
    QVERIFY(b.pulses.isEmpty());
    QVERIFY(b.timer.fire()); // quiet: take the reply, ask again
    QCOMPARE(b.link.currentPulses(), 123);
    QCOMPARE(b.pulses, QStringList{"123"});
    QCOMPARE(b.port.written(), QByteArray("get curr"));
    QVERIFY(b.link.genstring().isEmpty());
    QCOMPARE(b.timer.interval(), 100);
    QVERIFY(b.log.isEmpty());
}

void TestGeneratorLink::pollReportsSilentGeneratorEachCycleAndKeepsCount() {
    Bench b;
    b.startPolling();
    b.port.receive("00042\n\r");
    b.timer.fire();
    b.timer.fire();
    QCOMPARE(b.link.currentPulses(), 42);
    for (int cycle = 0; cycle < 3; ++cycle)
        QVERIFY(b.timer.fire());
    QCOMPARE(b.log, QStringList(3, "No response for PULSES count..."));
    QCOMPARE(b.pulses, (QStringList{"42", "42", "42", "42"}));
    QCOMPARE(b.link.currentPulses(), 42);
    QCOMPARE(b.port.written(), QByteArray("get curr").repeated(4));
}

void TestGeneratorLink::malformedReplySetsCountToZero() {
    Bench b;
    b.startPolling();
    b.port.receive("00042\n\r");
    b.timer.fire();
    b.timer.fire();
    b.port.receive("00043\r\n");
    b.timer.fire();
    b.timer.fire();
    QCOMPARE(b.pulses, (QStringList{"42", "0"}));
    QCOMPARE(b.link.currentPulses(), 0);
}

// A flood is cut at the buffer's bound and taken only once the line is quiet; it is no count.
void TestGeneratorLink::floodIsDiscardedUntilQuietAndKeepsCount() {
    Bench b;
    b.startPolling();
    b.port.receive("00042\n\r");
    b.timer.fire();
    b.timer.fire();
    const QByteArray chunk(3000, '7');
    for (int tick = 0; tick < 4; ++tick) {
        b.port.receive(chunk);
        b.port.receive(chunk);
        QVERIFY(b.timer.fire());
        QCOMPARE(b.timer.interval(), 5);
        QVERIFY(b.link.genstring().size() <= GeneratorLink::maxReplyBytes);
    }
    QVERIFY(b.timer.fire());
    QCOMPARE(b.log, QStringList{"Reply for PULSES count rejected, too long (24000 bytes)"});
    QCOMPARE(b.link.currentPulses(), 42);
    QCOMPARE(b.pulses, (QStringList{"42", "42"}));
    QCOMPARE(b.timer.interval(), 100);

    // The next reply is read from an empty buffer.
    b.port.receive("00050\n\r");
    b.timer.fire();
    b.timer.fire();
    QCOMPARE(b.link.currentPulses(), 50);

    // A reply of exactly the bound is still a reply.
    b.port.receive("00061\n\r" + QByteArray(GeneratorLink::maxReplyBytes - 7, ' '));
    b.timer.fire();
    b.timer.fire();
    QCOMPARE(b.link.currentPulses(), 61);
}

void TestGeneratorLink::closeKeepsPollRunning() {
    Bench b;
    b.startPolling();
    b.link.CloseComGenerator();
    QCOMPARE(b.status.last(), QStringLiteral("COM3 is closed"));
    QCOMPARE(b.listsEnabled.last(), true);
    QVERIFY(b.log.isEmpty());
    QVERIFY(b.timer.fire());
    QCOMPARE(b.log, QStringList{"No response for PULSES count..."});
    QVERIFY(b.port.writes.isEmpty());
    QVERIFY(b.timer.isActive());
}

void TestGeneratorLink::countGoesStaleAfterPollsWithoutAGoodReply_data() {
    // Each step is one poll cycle or an operator action; "stale" gives pulsesStale() after each
    // step: "42" a good reply, "-" no reply, "flood" a reply rejected as too long, "bad" a
    // malformed reply, "close" closes the port, "stop"/"start" the generator, "unplug" the line.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("stale");
    QTest::newRow("third miss in a row") << QStringList{"42", "-", "-", "-", "-", "43"} << "000110";
    QTest::newRow("two misses between replies stay current")
        << QStringList{"42", "-", "-", "43", "-", "-", "44"} << "0000000";
    QTest::newRow("rejected floods count as misses")
        << QStringList{"42", "flood", "-", "flood", "43"} << "00010";
    QTest::newRow("malformed reply is stale at once")
        << QStringList{"42", "bad", "-", "43"} << "0110";
    QTest::newRow("a zero count is a good count")
        << QStringList{"-", "-", "0", "-", "-"} << "00000";
    QTest::newRow("closed port keeps polling into silence")
        << QStringList{"42", "close", "-", "-", "-"} << "00001";
    QTest::newRow("stopped poll is never stale")
        << QStringList{"-", "-", "-", "stop", "-"} << "00100";
    QTest::newRow("restart begins a new streak")
        << QStringList{"bad", "stop", "start", "-", "-", "-"} << "100001";
    QTest::newRow("unplugged line stops the poll")
        << QStringList{"-", "-", "-", "unplug"} << "0010";
}

void TestGeneratorLink::countGoesStaleAfterPollsWithoutAGoodReply() {
    QFETCH(QStringList, steps);
    QFETCH(QString, stale);
    Bench b;
    QVERIFY2(!b.link.pulsesStale(), "no poll, no staleness");
    b.startPolling();
    QVERIFY(!b.link.pulsesStale());
    for (int i = 0; i < steps.size(); ++i) {
        const QString& step = steps[i];
        if (step == "-") {
            b.timer.fire();
        } else if (step == "flood") {
            b.port.receive(QByteArray(GeneratorLink::maxReplyBytes + 1, '7'));
            b.timer.fire();
            b.timer.fire();
        } else if (step == "bad") {
            b.port.receive("00043\r\n");
            b.timer.fire();
            b.timer.fire();
        } else if (step == "close") {
            b.link.CloseComGenerator();
        } else if (step == "stop") {
            b.link.StopGenerator();
        } else if (step == "start") {
            b.link.StartGenerator();
        } else if (step == "unplug") {
            b.port.unplug();
        } else {
            b.port.receive(step.rightJustified(5, '0').toLatin1() + "\n\r");
            b.timer.fire();
            b.timer.fire();
        }
        QCOMPARE(b.link.pulsesStale(), stale[i] == '1');
    }
}

void TestGeneratorLink::unplugReportsOnceAndNextCommandReopens() {
    Bench b;
    b.startPolling();
    b.status.clear();
    b.port.unplug();
    b.port.unplug();
    QCOMPARE(b.log, QStringList{"COM3 is closed"});
    QCOMPARE(b.status, QStringList{"COM3 is closed"});
    QCOMPARE(b.linesLost, QStringList{"Input/output error"});
    QVERIFY(!b.link.com_connected2());
    QVERIFY2(!b.timer.isActive(), "the poll of a vanished generator stops");
    b.port.present = true;
    b.link.AskPulses();
    QVERIFY(b.link.com_connected2());
    QCOMPARE(b.port.written(), QByteArray("get puls"));
}

QTEST_GUILESS_MAIN(TestGeneratorLink)
#include "tst_GeneratorLink.moc"
