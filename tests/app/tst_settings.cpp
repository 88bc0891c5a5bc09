#include "Settings.h"
#include "TestFiles.h"

#include <QDir>
#include <QTemporaryDir>
#include <sys/stat.h>
#include <QtTest>

class SettingsTest : public QObject {
    Q_OBJECT
private slots:
    void profileInt_data();
    void profileInt();
    void missingKeysGiveDefaults();
    void newFileHoldsKeysInTableOrder();
    void namesAreCaseInsensitive();
    void windowsFileKeepsItsOtherContent();
    void lineBreakInValueStaysOnOneLine();
    void failedSaveLeavesOldFileWhole_data();
    void failedSaveLeavesOldFileWhole();
    void nonRegularFileIsAnError_data();
    void nonRegularFileIsAnError();
    void missingFileIsEmpty();
};

void SettingsTest::profileInt_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("isInt");
    QTest::addColumn<int>("value");
    QTest::newRow("one") << "1" << true << 1;
    QTest::newRow("zero") << "0" << true << 0;
    QTest::newRow("blanks") << "  7 " << true << 7;
    QTest::newRow("negative") << "-3" << true << -3;
    QTest::newRow("hex") << "0x1F" << true << 31;
    QTest::newRow("hex upper X") << "0X10" << true << 16;
    QTest::newRow("hex 32 bits") << "0xFFFFFFFF" << true << -1;
    QTest::newRow("yes") << "yes" << false << 0;
    QTest::newRow("empty") << "" << false << 0;
    QTest::newRow("decimal point") << "1.5" << false << 0;
    QTest::newRow("bare 0x") << "0x" << false << 0;
    QTest::newRow("trailing text") << "1a" << false << 0;
    QTest::newRow("too large") << "99999999999" << false << 0;
}

void SettingsTest::profileInt() {
    QFETCH(QString, text);
    QFETCH(bool, isInt);
    QFETCH(int, value);
    const auto v = parseProfileInt(text);
    QCOMPARE(v.has_value(), isInt);
    if (isInt) {
        QCOMPARE(*v, value);
    }
}

void SettingsTest::missingKeysGiveDefaults() {
    const IniDocument ini = IniDocument::fromBytes("[Mbus]\r\nUseMbus=yes\r\n[Modbus]\r\n"
                                                   "UseModbus=0x1\r\nRegType=\r\n");
    const MainSettings s = readMainSettings(ini, "/opt/bench");
    MainSettings expected = defaultMainSettings("/opt/bench");
    expected.useModbus = true; // hexadecimal 1
    QCOMPARE(s, expected);
    QCOMPARE(s.excelPath, QStringLiteral("/opt/bench/"));
    QCOMPARE(s.useMbus, true); // "yes" is no integer: the default
    QCOMPARE(readLayoutSettings(IniDocument()), defaultLayoutSettings());
}

void SettingsTest::newFileHoldsKeysInTableOrder() {
    IniDocument ini;
    MainSettings s = defaultMainSettings("/b");
    s.useMbus = false;
    s.autoSet = true;
    writeMainSettings(ini, s);
    writeLayoutSettings(ini, defaultLayoutSettings());
    const QByteArray expected = "[Mbus]\nPort=COM1\nSpeed=2400\nParity=Even\nUseMbus=0\n"
                                "MeterAddress=1\nTimeout=650\n\n"
                                "[Modbus]\nUseModbus=0\nNoReg=18100\nCount=2\nRegType=0\n\n"
                                "[Generator]\nPort=COM2\nSpeed=19200\nParity=None\nFrequency=50\n"
                                "Duration=600\nAutoSet=1\n\n"
                                "[MSExcel]\nPath=/b/\nFirstID=B4\nFirstVer=B10\nFirstTemp=B12\n"
                                "DistanceNext=9\nActiveSheet=2\nType1=\nType2=\n2003=0\n2010=1\n";
    QCOMPARE(ini.toBytes(), expected);
    QCOMPARE(readMainSettings(IniDocument::fromBytes(ini.toBytes()), "/b"), s);
}

void SettingsTest::namesAreCaseInsensitive() {
    IniDocument ini = IniDocument::fromBytes("[mbus]\nport = COM7\n");
    QCOMPARE(ini.text("Mbus", "Port", "x"), QStringLiteral("COM7"));
    ini.setText("MBUS", "PORT", "COM8");
    QCOMPARE(ini.toBytes(), QByteArray("[mbus]\nport=COM8\n"));
}

void SettingsTest::windowsFileKeepsItsOtherContent() {
    const QByteArray windows = "; bench settings\r\n"
                               "[Mbus]\r\n"
                               "Port = COM4\r\n"
                               "; the old meter line\r\n"
                               "Speed=9600\r\n"
                               "\r\n"
                               "[Calibration]\r\n"
                               "Offset=0.25\r\n";
    IniDocument ini = IniDocument::fromBytes(windows);
    MainSettings s = readMainSettings(ini, "/b");
    QCOMPARE(s.mbusPort, QStringLiteral("COM4"));
    QCOMPARE(s.mbusSpeed, QStringLiteral("9600"));
    s.mbusSpeed = "2400";
    writeMainSettings(ini, s);
    const QByteArray out = ini.toBytes();
    QCOMPARE(out.count('\n'), out.count("\r\n")); // CRLF throughout
    QVERIFY(out.startsWith("; bench settings\r\n"));
    QVERIFY(out.contains("; the old meter line\r\nSpeed=2400\r\n"));
    QVERIFY(out.contains("[Calibration]\r\nOffset=0.25\r\n"));
    QVERIFY(out.indexOf("[Mbus]") < out.indexOf("[Calibration]"));
    QCOMPARE(out.count("Port=COM4"), 1);
    const IniDocument back = IniDocument::fromBytes(out);
    QCOMPARE(back.text("Calibration", "Offset", {}), QStringLiteral("0.25"));
    QCOMPARE(readMainSettings(back, "/b"), s);
}

void SettingsTest::lineBreakInValueStaysOnOneLine() {
    IniDocument ini;
    ini.setText("MSExcel", "Path", "a\nPort=COM9");
    const IniDocument back = IniDocument::fromBytes(ini.toBytes());
    QCOMPARE(back.value("MSExcel", "Port"), std::nullopt);
    QCOMPARE(back.text("MSExcel", "Path", {}), QStringLiteral("a Port=COM9"));
}

void SettingsTest::failedSaveLeavesOldFileWhole_data() {
    QTest::addColumn<bool>("readOnlyFile");
    QTest::newRow("read-only file") << true;
    QTest::newRow("missing directory") << false;
}

void SettingsTest::failedSaveLeavesOldFileWhole() {
    QFETCH(bool, readOnlyFile);
    QTemporaryDir dir;
    const QString path =
        readOnlyFile ? dir.filePath("heatbench.ini") : dir.filePath("gone/heatbench.ini");
    const QByteArray old = "[Mbus]\nPort=COM4\n";
    if (readOnlyFile) {
        writeFile(path, old);
        makeReadOnly(path);
    }
    IniDocument ini = IniDocument::fromBytes(old);
    ini.setText("Mbus", "Port", "COM5");
    QVERIFY_THROWS_EXCEPTION(SettingsError, ini.saveTo(path));
    if (readOnlyFile) {
        QCOMPARE(readFile(path), old);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"heatbench.ini"});
    }
}

void SettingsTest::nonRegularFileIsAnError_data() {
    QTest::addColumn<QString>("make");
    QTest::addColumn<QString>("kind");
    QTest::newRow("directory") << "dir" << "a directory";
    QTest::newRow("FIFO") << "fifo" << "a FIFO";
    QTest::newRow("link to /dev/zero") << "/dev/zero" << "a character device";
    QTest::newRow("link to /dev/full") << "/dev/full" << "a character device";
}

// Reading gives up at once instead of waiting for a writer or reading without end; writing
// leaves the thing in the file's place as it was.
void SettingsTest::nonRegularFileIsAnError() {
    QFETCH(QString, make);
    QFETCH(QString, kind);
    QTemporaryDir dir;
    const QString path = dir.filePath("heatbench.ini");
    if (make == "dir") {
        QVERIFY(QDir(dir.path()).mkdir("heatbench.ini"));
    } else if (make == "fifo") {
        QCOMPARE(::mkfifo(qPrintable(path), 0600), 0);
    } else {
        QVERIFY(QFile::link(make, path));
    }
    const QString reason = path + " is not a regular file (" + kind + ")";
    try {
        IniDocument::fromFile(path);
        QFAIL("reading did not fail");
    } catch (const SettingsError& e) {
        QCOMPARE(QString::fromUtf8(e.what()), reason);
    }
    IniDocument ini;
    ini.setText("Mbus", "Port", "COM5");
    try {
        ini.saveTo(path);
        QFAIL("writing did not fail");
    } catch (const SettingsError& e) {
        QCOMPARE(QString::fromUtf8(e.what()), reason);
    }
    const QFileInfo after(path);
    QVERIFY(!after.isFile());
    QCOMPARE(after.isSymLink(), make.startsWith('/'));
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
             QStringList{"heatbench.ini"});
}

void SettingsTest::missingFileIsEmpty() {
    QTemporaryDir dir;
    const IniDocument ini = IniDocument::fromFile(dir.filePath("none.ini"));
    QCOMPARE(ini.toBytes(), QByteArray());
}

QTEST_GUILESS_MAIN(SettingsTest)
#include "tst_settings.moc"
