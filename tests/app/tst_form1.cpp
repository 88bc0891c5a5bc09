#include "ui_TForm2.h"
#include "ui_TForm1.h"
#include "BenchLinks.h"
#include "AppEnvironment.h"
#include "LinkTimer.h"
#include "MeterGridView.h"
#include "MeterTable.h"
#include "ScriptedDialogs.h"
#include "Settings.h"
#include "LogLines.h"
#include "TForm1.h"
#include "TForm2.h"
#include "StoredLayoutChoices.h"
#include "FileSizeLimit.h"
#include "TestFiles.h"

#include <QAbstractItemView>
#include <QAction>
#include <QDir>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QHeaderView>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTableView>
#include <QTemporaryDir>
#include <QtTest>
#include <optional>
#include <memory>
#include <stdexcept>

Q_DECLARE_METATYPE(PortEntry)
#include <sys/stat.h>

namespace {

// A bench directory with its own settings file and a main window over it.
struct Bench {
    QTemporaryDir dir;
    ScriptedDialogs dialogs;
    std::unique_ptr<TForm1> form;

    QString ini() const { return dir.filePath("heatbench.ini"); }
    AppEnvironment env() { return {dir.path(), ini(), &dialogs, nullptr, {}}; }
    TForm1& start() {
        form = std::make_unique<TForm1>(env());
        return *form;
    }
    TForm1& start(const QByteArray& settings) {
        writeFile(ini(), settings);
        return start();
    }
    QStringList logLines() const { return logLinesOf(form->ui().Memo1->toPlainText()); }
};

} // namespace

class Form1Test : public QObject {
    Q_OBJECT
private slots:
    void controlsAsDesigned_data();
    void controlsAsDesigned();
    void everyControlCarriesItsName();
    void portListsHoldFixedItemsThenFoundPorts();
    void firstStartTakesTheFoundPorts_data();
    void firstStartTakesTheFoundPorts();
    void gridPopupItems();
    void noSettingsFile();
    void storedProtocolFlags_data();
    void storedProtocolFlags();
    void protocolBoxesCascade();
    void unreadableSettingsGiveFixedValues();
    void failedSaveOnClose_data();
    void failedSaveOnClose();
    void windowsFileRoundTrip();
    void storedTextsOfAnyLengthStayWhole();
    void logLines();
    void meterGridFitsValuesAndKeepsSerialsInView();
    void statusBarPanels();
    void settingsMenuShowsDialogNonModal();
    void layoutChoicesWithoutTheDialog_data();
    void layoutChoicesWithoutTheDialog();
    void guardTurnsErrorsIntoErrorBox();
};

void Form1Test::controlsAsDesigned_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("hidden");
    auto row = [](const char* name, const char* text, bool enabled = true, bool hidden = false) {
        QTest::newRow(name) << QString(name) << QString::fromUtf8(text) << enabled << hidden;
    };
    row("Label1", "Com port Mbus");
    row("Label3", "Speed");
    row("Label4", "Parity");
    row("Button4", "Close");
    row("Check_mbus", "M-bus");
    row("Check_modbus", "Modbus");
    row("Check_modbusType", "HOLDING", false);
    row("Label2", "Meter address"); // shown: the address field needs its label
    row("Label_timeout", "Time-out, ms");
    row("Label_oldTest", "Old test serial");
    row("Button1", "Read");
    row("Label10", "Адрес регистър");
    row("Label11", "Брой рег.");
    row("Label5", "Com port Generator");
    row("Label6", "Parity");
    row("Button7", "Close");
    row("Butt_startGenerator", "Старт генератор");
    row("Butt_stopGenerator", "Стоп генератор", false);
    row("Label7", "Честота, Hz");
    row("Label8", "Време, секунди");
    row("Button2", "Настрой");
    row("Button5", "Прочети");
    row("CheckBox1", "Настройвай авомтатично при СТАРТ");
    row("Label9", "Текущи импулси:");
    row("Label_pulses", "0");
    row("Butt_start", "START");
    row("Check_clearValues", "Clear table values");
    row("FirstPass", "FIRST ");
    row("SecondPass", "SECOND");
    row("ThirdPass", "THIRD");
    row("Label14", "IMPORTANT! SELECT PROPER CHECK!");
    row("Label13", "MSExcell document name/path");
    row("Butt_selectFile", "...");
    row("Butt_excell", "Send to Excell");
    row("Button3", "Send to Excell", true, true);
    row("Button_saveDB", "Save local only");
    row("Button8", "Зареди стар тест");
    row("Label12", "Log window");
    row("Button6", "Clear log");
}

void Form1Test::controlsAsDesigned() {
    QFETCH(QString, name);
    QFETCH(QString, text);
    QFETCH(bool, enabled);
    QFETCH(bool, hidden);
    Bench b;
    TForm1& f = b.start("[Mbus]\nUseMbus=0\n"); // no protocol handler runs
    f.show();
    auto* w = f.findChild<QWidget*>(name);
    QVERIFY2(w, qPrintable(name));
    QString shown;
    if (auto* l = qobject_cast<QLabel*>(w)) {
        shown = l->text();
    } else if (auto* bt = qobject_cast<QAbstractButton*>(w)) {
        shown = bt->text();
    }
    QCOMPARE(shown, text);
    QCOMPARE(w->isEnabled(), enabled);
    QCOMPARE(w->isHidden(), hidden);
}

void Form1Test::everyControlCarriesItsName() {
    Bench b;
    TForm1& f = b.start();
    const QStringList names = {
        "Combo_com1",     "Combo_speed1",     "Combo_parity1", "Edit_timeout", "Edit_mbusAddress",
        "Edit_modbusReg", "Edit_modbusCount", "Combo_com2",    "Combo_speed2", "Combo_parity2",
        "Edit_frequency", "Edit_duration",    "Edit_filepath", "Edit_oldTest", "Grid_meters",
        "Memo1",          "Butt_start",       "Check_mbus",    "Label_pulses", "Bevel1",
        "Bevel2",         "Bevel3",           "StatusBar1",    "MainMenu1",    "Butt_selectFile"};
    for (const QString& name : names) {
        auto* w = f.findChild<QWidget*>(name);
        QVERIFY2(w, qPrintable(name));
        QCOMPARE(w->accessibleDescription(), name);
        QVERIFY2(!w->accessibleName().isEmpty() && w->accessibleName() != "...",
                 qPrintable(name + " has a speakable name"));
    }
    QCOMPARE(f.ui().Edit_oldTest->maxLength(), 8);
    QCOMPARE(f.ui().Combo_com1->accessibleName(), QStringLiteral("Com port Mbus"));
    QVERIFY(f.ui().FirstPass->isChecked());
    // The table starts with its header row and one empty data row, in the headers' widths.
    QCOMPARE(f.ui().Grid_meters->model(), &f.meterTable());
    QCOMPARE(f.meterTable().gridRowCount(), 2);
    QCOMPARE(f.ui().Grid_meters->model()->headerData(0, Qt::Horizontal).toString(),
             QStringLiteral("Serial "));
    // Sized to what the column shows, never wider than the designed width.
    QVERIFY(f.ui().Grid_meters->columnWidth(18) >=
            f.ui().Grid_meters->horizontalHeader()->fontMetrics().horizontalAdvance("No. test "));
    QVERIFY(f.ui().Grid_meters->columnWidth(18) <= 85);
    QVERIFY(f.ui().Grid_meters->showGrid());
    QVERIFY(!f.links().answerTimer().isActive());
    QVERIFY(!f.links().pollTimer().isActive());
}

void Form1Test::portListsHoldFixedItemsThenFoundPorts() {
    Bench b;
    TForm1& f = b.start("[Mbus]\nPort=ttyUSB7\n");
    auto items = [](QComboBox* c) {
        QStringList l;
        for (int i = 0; i < c->count(); ++i) {
            l << c->itemText(i);
        }
        return l;
    };
    QStringList com;
    for (int i = 1; i <= 15; ++i) {
        com << QStringLiteral("COM%1").arg(i);
    }
    QCOMPARE(items(f.ui().Combo_com1).mid(0, 15), com);
    QCOMPARE(items(f.ui().Combo_speed1),
             (QStringList{"300", "2400", "4800", "9600", "19200", "38400", "115200"}));
    QCOMPARE(items(f.ui().Combo_parity1), (QStringList{"NONE", "EVEN", "ODD", "MARK", "SPACE"}));
    QCOMPARE(items(f.ui().Combo_speed2),
             (QStringList{"2400", "4800", "9600", "19200", "38400", "115200"}));
    QCOMPARE(items(f.ui().Combo_parity2), (QStringList{"NONE", "EVEN", "ODD"}));

    // Found ports come first, each once, with their descriptions; the fixed names follow.
    f.AddPorts({{"ttyUSB0", "FT232R USB UART"}, {"COM3", ""}, {"ttyUSB0", "again"}});
    for (QComboBox* c : {f.ui().Combo_com1, f.ui().Combo_com2}) {
        QStringList expected = {"ttyUSB0", "COM3"};
        for (const QString& name : com) {
            if (name != "COM3") {
                expected << name;
            }
        }
        QCOMPARE(items(c), expected);
        QCOMPARE(c->itemData(0, Qt::ToolTipRole).toString(), QStringLiteral("FT232R USB UART"));
    }
    QCOMPARE(f.ui().Combo_com1->currentText(), QStringLiteral("ttyUSB7")); // typed text stays
    QCOMPARE(f.ui().Combo_com2->currentText(), QStringLiteral("COM2"));
    // Choosing a found port puts the bare name into the field, not its description.
    f.ui().Combo_com1->setCurrentIndex(0);
    QCOMPARE(f.ui().Combo_com1->currentText(), QStringLiteral("ttyUSB0"));
}

void Form1Test::firstStartTakesTheFoundPorts_data() {
    using Ports = QList<PortEntry>;
    QTest::addColumn<QByteArray>("settings"); // empty: no settings file
    QTest::addColumn<Ports>("found");
    QTest::addColumn<QString>("mbus");
    QTest::addColumn<QString>("generator");
    const Ports two = {{"ttyS0", ""}, {"ttyUSB0", "FT232R USB UART (FTDI)"}, {"ttyACM0", "Pulse generator"}};
    QTest::newRow("two adapters") << QByteArray() << two << "ttyUSB0" << "ttyACM0";
    QTest::newRow("one adapter") << QByteArray() << Ports{{"ttyUSB0", "FT232R USB UART"}}
                                 << "ttyUSB0" << "COM2";
    QTest::newRow("only legacy ports") << QByteArray() << Ports{{"ttyS0", ""}, {"ttyS1", ""}}
                                       << "COM1" << "COM2";
    QTest::newRow("nothing found") << QByteArray() << Ports{} << "COM1" << "COM2";
    QTest::newRow("settings file") << QByteArray("[Mbus]\nPort=COM4\n") << two << "COM4"
                                   << "COM2";
}

void Form1Test::firstStartTakesTheFoundPorts() {
    using Ports = QList<PortEntry>;
    QFETCH(QByteArray, settings);
    QFETCH(Ports, found);
    QFETCH(QString, mbus);
    QFETCH(QString, generator);
    Bench b;
    TForm1& f = settings.isEmpty() ? b.start() : b.start(settings);
    f.AddPorts(found);
    QCOMPARE(f.ui().Combo_com1->currentText(), mbus);
    QCOMPARE(f.ui().Combo_com2->currentText(), generator);
    f.AddPorts({{"ttyUSB9", "later adapter"}}); // a later scan leaves the choice alone
    QCOMPARE(f.ui().Combo_com1->currentText(), mbus);

    // The fields show a device path whole; the lists each name with its description.
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    for (QComboBox* c : {f.ui().Combo_com1, f.ui().Combo_com2}) {
        c->setEditText("/dev/ttyUSB0");
        QVERIFY2(c->lineEdit()->width() >=
                     c->lineEdit()->fontMetrics().horizontalAdvance("/dev/ttyUSB0"),
                 qPrintable(c->objectName() + " shows /dev/ttyUSB0 whole"));
        const QString longest = QStringLiteral("ttyUSB9 \u2014 later adapter");
        QVERIFY2(c->view()->minimumWidth() > c->view()->fontMetrics().horizontalAdvance(longest),
                 qPrintable(c->objectName() + "'s list shows the description whole"));
    }
}

void Form1Test::gridPopupItems() {
    Bench b;
    TForm1& f = b.start();
    QStringList names, captions;
    for (QAction* a : f.findChild<QMenu*>("gridPopup")->actions()) {
        names << a->objectName();
        captions << a->text();
    }
    QCOMPARE(names, (QStringList{"Clear1", "Clear2", "Getaddress1", "Getaddress2", "Addrow1",
                                 "Deleterow1", "ScanBus1"}));
    QCOMPARE(captions, (QStringList{"Clear", "Load from file", "Get address", "To Excell",
                                    "Add row", "Delete row", "Scan bus"}));
    QCOMPARE(f.ui().Grid_meters->contextMenuPolicy(), Qt::CustomContextMenu);
}

void Form1Test::noSettingsFile() {
    Bench b;
    TForm1& f = b.start();
    QCOMPARE(QDir::currentPath(), QDir(b.dir.path()).canonicalPath());
    QCOMPARE(f.ui().Combo_com1->currentText(), QStringLiteral("COM1"));
    QCOMPARE(f.ui().Combo_speed1->currentText(), QStringLiteral("2400"));
    QCOMPARE(f.ui().Combo_parity1->currentText(), QStringLiteral("Even"));
    QVERIFY(f.ui().Check_mbus->isChecked());
    QCOMPARE(f.ui().Edit_mbusAddress->text(), QStringLiteral("1"));
    QVERIFY(f.ui().Edit_mbusAddress->isEnabled());
    QVERIFY(f.ui().Button1->isEnabled());
    QCOMPARE(f.ui().Edit_timeout->text(), QStringLiteral("650"));
    QVERIFY(!f.ui().Check_modbus->isChecked());
    QCOMPARE(f.ui().Edit_modbusReg->text(), QStringLiteral("18100"));
    QCOMPARE(f.ui().Edit_modbusCount->text(), QStringLiteral("2"));
    QVERIFY(!f.ui().Edit_modbusReg->isEnabled());
    QVERIFY(!f.ui().Edit_modbusCount->isEnabled());
    QVERIFY(!f.ui().Check_modbusType->isEnabled());
    QCOMPARE(f.ui().Combo_com2->currentText(), QStringLiteral("COM2"));
    QCOMPARE(f.ui().Combo_speed2->currentText(), QStringLiteral("19200"));
    QCOMPARE(f.ui().Combo_parity2->currentText(), QStringLiteral("None"));
    QCOMPARE(f.ui().Edit_frequency->text(), QStringLiteral("50"));
    QCOMPARE(f.ui().Edit_duration->text(), QStringLiteral("600"));
    QVERIFY(!f.ui().CheckBox1->isChecked());
    QCOMPARE(f.ui().Edit_filepath->text(), QDir::toNativeSeparators(b.dir.path()) + QDir::separator());
    QCOMPARE(f.readCycle().currentRow(), 1);
    QCOMPARE(f.selectedRow(), -1);
    QCOMPARE(f.currentPulses(), 0);

    QSignalSpy closed(&f, &TForm1::closed);
    QVERIFY(f.close());
    QCOMPARE(closed.count(), 1);
    const IniDocument ini = IniDocument::fromFile(b.ini());
    const struct {
        const char* section;
        const char* key;
        const char* value;
    } keys[] = {{"Mbus", "Port", "COM1"},         {"Mbus", "Speed", "2400"},
                {"Mbus", "Parity", "Even"},       {"Mbus", "UseMbus", "1"},
                {"Mbus", "MeterAddress", "1"},    {"Mbus", "Timeout", "650"},
                {"Modbus", "UseModbus", "0"},     {"Modbus", "NoReg", "18100"},
                {"Modbus", "Count", "2"},         {"Modbus", "RegType", "0"},
                {"Generator", "Port", "COM2"},    {"Generator", "Speed", "19200"},
                {"Generator", "Parity", "None"},  {"Generator", "Frequency", "50"},
                {"Generator", "Duration", "600"}, {"Generator", "AutoSet", "0"}};
    for (const auto& k : keys) {
        QCOMPARE(ini.value(k.section, k.key), std::optional<QString>(k.value));
    }
    QCOMPARE(ini.value("MSExcel", "Path"), std::optional<QString>(f.ui().Edit_filepath->text()));
    QCOMPARE(b.logLines(), QStringList{""});
}

void Form1Test::storedProtocolFlags_data() {
    QTest::addColumn<QByteArray>("useMbus");
    QTest::addColumn<QByteArray>("useModbus");
    QTest::addColumn<bool>("mbus");
    QTest::addColumn<bool>("modbus");
    QTest::addColumn<bool>("addressEnabled");
    QTest::addColumn<bool>("readEnabled");
    QTest::addColumn<bool>("modbusFieldsEnabled");
    // Both 0: no state changes, so no handler runs and the design-time states stay.
    QTest::newRow("both 0") << QByteArray("0") << QByteArray("0") << false << false << false << true
                            << false;
    // Both 1: "Modbus" is applied last and wins.
    QTest::newRow("both 1") << QByteArray("1") << QByteArray("1") << false << true << false << false
                            << true;
    QTest::newRow("mbus only") << QByteArray("1") << QByteArray("0") << true << false << true
                               << true << false;
    QTest::newRow("modbus only") << QByteArray("0") << QByteArray("1") << false << true << false
                                 << false << true;
    QTest::newRow("yes reads as default")
        << QByteArray("yes") << QByteArray("yes") << true << false << true << true << false;
    QTest::newRow("hex") << QByteArray("0x0") << QByteArray("0x2") << false << true << false
                         << false << true;
}

void Form1Test::storedProtocolFlags() {
    QFETCH(QByteArray, useMbus);
    QFETCH(QByteArray, useModbus);
    QFETCH(bool, mbus);
    QFETCH(bool, modbus);
    QFETCH(bool, addressEnabled);
    QFETCH(bool, readEnabled);
    QFETCH(bool, modbusFieldsEnabled);
    Bench b;
    TForm1& f = b.start("[Mbus]\nUseMbus=" + useMbus + "\n[Modbus]\nUseModbus=" + useModbus +
                        "\nRegType=1\n");
    QCOMPARE(f.ui().Check_mbus->isChecked(), mbus);
    QCOMPARE(f.ui().Check_modbus->isChecked(), modbus);
    QCOMPARE(f.ui().Edit_mbusAddress->isEnabled(), addressEnabled);
    QCOMPARE(f.ui().Button1->isEnabled(), readEnabled);
    QCOMPARE(f.ui().Edit_modbusReg->isEnabled(), modbusFieldsEnabled);
    QCOMPARE(f.ui().Edit_modbusCount->isEnabled(), modbusFieldsEnabled);
    QCOMPARE(f.ui().Check_modbusType->isEnabled(), modbusFieldsEnabled);
    QVERIFY(f.ui().Check_modbusType->isChecked());
}

void Form1Test::protocolBoxesCascade() {
    Bench b;
    TForm1& f = b.start();
    f.show();
    QTest::mouseClick(f.ui().Check_modbus, Qt::LeftButton);
    QVERIFY(f.ui().Check_modbus->isChecked());
    QVERIFY(!f.ui().Check_mbus->isChecked());
    QVERIFY(!f.ui().Button1->isEnabled());
    QVERIFY(!f.ui().Edit_mbusAddress->isEnabled());
    QVERIFY(f.ui().Edit_modbusReg->isEnabled() && f.ui().Edit_modbusCount->isEnabled() &&
            f.ui().Check_modbusType->isEnabled());

    QTest::mouseClick(f.ui().Check_modbus, Qt::LeftButton); // unchecking Modbus checks M-bus
    QVERIFY(f.ui().Check_mbus->isChecked());
    QVERIFY(f.ui().Button1->isEnabled() && f.ui().Edit_mbusAddress->isEnabled());
    QVERIFY(!f.ui().Edit_modbusReg->isEnabled());

    QTest::mouseClick(f.ui().Check_mbus, Qt::LeftButton); // unchecking M-bus checks Modbus
    QVERIFY(f.ui().Check_modbus->isChecked());
    QVERIFY(!f.ui().Button1->isEnabled());
    QVERIFY(f.ui().Edit_modbusReg->isEnabled());
    QVERIFY(b.dialogs.criticals.isEmpty());
}

void Form1Test::unreadableSettingsGiveFixedValues() {
    Bench b;
    QVERIFY(QDir(b.dir.path()).mkdir("heatbench.ini"));
    TForm1& f = b.start();
    QCOMPARE(f.ui().Combo_com1->currentText(), QStringLiteral("COM1"));
    QCOMPARE(f.ui().Combo_parity1->currentText(), QStringLiteral("Even"));
    QCOMPARE(f.ui().Combo_com2->currentText(), QStringLiteral("COM2"));
    QCOMPARE(f.ui().Combo_parity2->currentText(), QStringLiteral("None"));
    QVERIFY(f.ui().Check_mbus->isChecked());
    QVERIFY(f.ui().Edit_mbusAddress->isEnabled());
    QCOMPARE(f.ui().Edit_mbusAddress->text(), QStringLiteral("1"));
    // Not among the fixed values: design-time texts stay.
    QCOMPARE(f.ui().Edit_timeout->text(), QStringLiteral("500"));
    QCOMPARE(f.ui().Edit_modbusReg->text(), QStringLiteral("18920"));
    QCOMPARE(f.ui().Edit_filepath->text(), QString());
    QVERIFY(b.dialogs.criticals.isEmpty());
    // The folder in the settings file's place is named, with why nothing was read.
    QCOMPARE(b.logLines(), (QStringList{"", "Settings not read: " + b.ini() +
                                                " is not a regular file (a directory); the "
                                                "window shows the default settings."}));
}

void Form1Test::failedSaveOnClose_data() {
    QTest::addColumn<QString>("settings");
    QTest::newRow("read-only file") << "read-only";
    QTest::newRow("settings path is a folder") << "folder";
    // Reading it would wait for a writer: the window must come up all the same.
    QTest::newRow("settings path is a FIFO") << "fifo";
    QTest::newRow("settings path is a device") << "device";
    QTest::newRow("file-size limit") << "size limit";
}

void Form1Test::failedSaveOnClose() {
    QFETCH(QString, settings);
    const bool readOnly = settings == "read-only";
    const bool sizeLimit = settings == "size limit";
    Bench b;
    const QByteArray old = "[Mbus]\nPort=COM4\n";
    if (readOnly || sizeLimit) {
        writeFile(b.ini(), old);
    }
    if (readOnly) {
        makeReadOnly(b.ini());
    } else if (settings == "folder") {
        QVERIFY(QDir(b.dir.path()).mkdir("heatbench.ini"));
    } else if (settings == "device") {
        QVERIFY(QFile::link("/dev/null", b.ini()));
    } else if (settings == "fifo") {
        QCOMPARE(::mkfifo(qPrintable(b.ini()), 0600), 0);
    }
    TForm1& f = b.start();
    f.ui().Combo_com1->setCurrentText("COM9");
    QSignalSpy closed(&f, &TForm1::closed);
    {
        std::optional<FileSizeLimit> limit;
        if (sizeLimit) {
            limit.emplace(old.size()); // the old file fits, the new one does not
        }
        QVERIFY(f.close());
    }
    QCOMPARE(closed.count(), 1);
    QStringList lines = b.logLines();
    // A settings file that is no file is named once at the start, with what it is.
    const QString kind = settings == "fifo" ? "a FIFO"
                         : settings == "device" ? "a character device"
                                                : "a directory";
    if (!readOnly && !sizeLimit) {
        QCOMPARE(lines.value(1), "Settings not read: " + b.ini() + " is not a regular file (" +
                                     kind + "); the window shows the default settings.");
        lines.removeAt(1);
    }
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines[1].startsWith("Can not save settings in INI file - ") &&
                 lines[1].size() > QStringLiteral("Can not save settings in INI file - ").size(),
             qPrintable(lines[1]));
    if (readOnly || sizeLimit) {
        QCOMPARE(readFile(b.ini()), old);
        // Nothing beside the settings file but the bench's results database.
        QStringList left = QDir(b.dir.path()).entryList(QDir::Files | QDir::Hidden);
        left.removeIf([](const QString& name) { return name.startsWith("results.db"); });
        QCOMPARE(left, QStringList{"heatbench.ini"});
    }
    if (sizeLimit) {
        QCOMPARE(lines[1], "Can not save settings in INI file - " + b.ini() + ": File too large");
    } else if (!readOnly) {
        QCOMPARE(lines[1], "Can not save settings in INI file - " + b.ini() +
                               " is not a regular file (" + kind + ")");
    }
    QVERIFY(b.dialogs.criticals.isEmpty());
}

void Form1Test::windowsFileRoundTrip() {
    Bench b;
    const QByteArray windows = "; written on the bench PC\r\n"
                               "[Mbus]\r\n"
                               "Port = COM4\r\n"
                               "speed=9600\r\n"
                               "UseMbus=1\r\n"
                               "[Statistics]\r\n"
                               "Runs=17\r\n"
                               "[MSExcel]\r\n"
                               "Path=C:\\\xCE\xF2\xF7\xE5\xF2\\report.xlsx\r\n" // Windows-1251
                               "FirstID=D4\r\n";
    TForm1& f = b.start(windows);
    QCOMPARE(f.ui().Combo_com1->currentText(), QStringLiteral("COM4"));
    QCOMPARE(f.ui().Combo_speed1->currentText(), QStringLiteral("9600"));
    QCOMPARE(f.ui().Edit_filepath->text(), QStringLiteral("C:\\Отчет\\report.xlsx"));
    f.ui().Edit_frequency->setText("75");
    QVERIFY(f.close());
    const QByteArray out = readFile(b.ini());
    QCOMPARE(out.count('\n'), out.count("\r\n"));
    QVERIFY(out.startsWith("; written on the bench PC\r\n"));
    QVERIFY(out.indexOf("[Mbus]\r\n") < out.indexOf("[Statistics]\r\n"));
    QVERIFY(out.indexOf("[Statistics]\r\n") < out.indexOf("[MSExcel]\r\n"));
    QVERIFY(out.contains("[Statistics]\r\nRuns=17\r\n"));
    QVERIFY(out.contains("FirstID=D4\r\n"));
    QVERIFY(out.contains("speed=9600\r\n"));
    QVERIFY(out.contains("Port = COM4\r\n"));
    // The path was not changed: its bytes stay.
    QVERIFY(out.contains("Path=C:\\\xCE\xF2\xF7\xE5\xF2\\report.xlsx\r\nFirstID=D4\r\n"));
    const IniDocument ini = IniDocument::fromBytes(out);
    QCOMPARE(ini.text("Generator", "Frequency", {}), QStringLiteral("75"));
    QCOMPARE(ini.text("MSExcel", "Path", {}), QStringLiteral("C:\\Отчет\\report.xlsx"));
}

// Texts longer than a line edit's default limit load, show and go back to the file whole when
// nobody edits them, so closing the window leaves the file as it was.
void Form1Test::storedTextsOfAnyLengthStayWhole() {
    Bench b;
    const QByteArray longText(40000, 'x');
    QByteArray settings;
    const std::pair<const char*, std::vector<const char*>> sections[] = {
        {"Mbus", {"Port", "Speed", "Parity", "MeterAddress", "Timeout", "UseMbus"}},
        {"Modbus", {"UseModbus", "NoReg", "Count", "RegType"}},
        {"Generator", {"Port", "Speed", "Parity", "Frequency", "Duration", "AutoSet"}},
        {"MSExcel", {"Path"}},
    };
    for (const auto& [section, keys] : sections) {
        settings += "[" + QByteArray(section) + "]\n";
        for (const char* key : keys) {
            const QByteArray k(key);
            const bool flag = k.startsWith("Use") || k == "RegType" || k == "AutoSet";
            settings += k + "=" + (flag ? QByteArray(k == "UseMbus" ? "1" : "0") : k + longText) + "\n";
        }
    }
    TForm1& f = b.start(settings);
    QCOMPARE(f.ui().Edit_filepath->text().size(), 40004);
    QCOMPARE(f.ui().Combo_com2->currentText().size(), 40004);
    QVERIFY(f.close());
    // Every key as it was; only the window's own section is added.
    const QByteArray after = readFile(b.ini());
    QCOMPARE(after.left(settings.size()), settings);
    QVERIFY2(after.mid(settings.size()).startsWith("\n[Window]\n"),
             after.mid(settings.size()).left(200).constData());
}

void Form1Test::meterGridFitsValuesAndKeepsSerialsInView() {
    Bench b;
    TForm1& f = b.start();
    f.resize(1024, 768);
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    MeterTable& t = f.meterTable();
    t.setGridRowCount(4);
    const QStringList row = {"12345601",    "250",    "0C",     "8888888.000", "999999", "-88.88",
                             "8888888.000", "999999", "-88.88", "8888888.000", "999999", "-88.88",
                             "8888888.000", "999999", "-88.88", "999999"};
    for (int col = 0; col < row.size(); ++col)
        t.setCell(1, col, row[col]);
    const QFontMetrics cells = f.ui().Grid_meters->fontMetrics();
    const QFontMetrics headers = f.ui().Grid_meters->horizontalHeader()->fontMetrics();
    // The view elides a text wider than the cell less its margins on both sides.
    const int margins = 2 * (f.ui().Grid_meters->style()->pixelMetric(QStyle::PM_FocusFrameHMargin,
                                                                 nullptr, f.ui().Grid_meters) +
                             1);
    const int headerMargin = 2 * f.ui().Grid_meters->style()->pixelMetric(QStyle::PM_HeaderMargin);
    for (int col = 0; col < t.colCount(); ++col) {
        // A narrow column shows its header's short form, uncut.
        const QString header = shownHeaderText(
            t.cell(0, col), headers, f.ui().Grid_meters->columnWidth(col) - headerMargin);
        QVERIFY2(!header.contains(u'\u2026'), qPrintable(header));
        const int need = std::max(cells.horizontalAdvance(t.cell(1, col)),
                                  headers.horizontalAdvance(header)) +
                         margins;
        QVERIFY2(f.ui().Grid_meters->columnWidth(col) >= need,
                 qPrintable(QStringLiteral("column %1: %2 px for %3 px of text and margins")
                                .arg(col)
                                .arg(f.ui().Grid_meters->columnWidth(col))
                                .arg(need)));
    }

    // Row states change the row header's icon, never its width.
    QHeaderView* rowHeader = f.ui().Grid_meters->verticalHeader();
    const int headerWidth = rowHeader->sizeHint().width();
    t.markReading(1);
    t.markMissed(2);
    QCOMPARE(rowHeader->sizeHint().width(), headerWidth);
    QCOMPARE(rowHeader->model()->headerData(1, Qt::Vertical, Qt::ToolTipRole).toString(),
             QStringLiteral("Meter 2: no answer (1 request unanswered)"));

    // Scrolled sideways, the serials stay in view over the first column.
    auto* serials = f.ui().Grid_meters->findChild<QTableView*>("Grid_metersSerials");
    QVERIFY(serials);
    QVERIFY(!serials->isVisible());
    QScrollBar* sideways = f.ui().Grid_meters->horizontalScrollBar();
    QVERIFY2(sideways->maximum() > 0, "the table wider than the window");
    sideways->setValue(sideways->maximum());
    QVERIFY(serials->isVisible());
    QCOMPARE(serials->model(), f.ui().Grid_meters->model());
    QCOMPARE(serials->selectionModel(), f.ui().Grid_meters->selectionModel());
    QCOMPARE(serials->x(), rowHeader->width() + f.ui().Grid_meters->frameWidth());
    QCOMPARE(serials->columnWidth(0), f.ui().Grid_meters->columnWidth(0));
    for (int col = 1; col < t.colCount(); ++col)
        QVERIFY(serials->isColumnHidden(col));
    sideways->setValue(0);
    QVERIFY(!serials->isVisible());
}

void Form1Test::logLines() {
    Bench b;
    TForm1& f = b.start();
    QCOMPARE(f.ui().Memo1->document()->blockCount(), 1); // one empty line
    f.Log("first");
    f.Log("second");
    QCOMPARE(b.logLines(), (QStringList{"", "first", "second"}));
    // Each added line starts with the time it was added.
    const QStringList raw = f.ui().Memo1->toPlainText().split(u'\n');
    QCOMPARE(raw.first(), QString());
    QVERIFY2(QRegularExpression("^\\d\\d:\\d\\d:\\d\\d  second$").match(raw.last()).hasMatch(),
             qPrintable(raw.last()));
    QTest::mouseClick(f.ui().Button6, Qt::LeftButton);
    QCOMPARE(f.ui().Memo1->toPlainText(), QString());
    f.Button6Click(); // clearing an empty log leaves it empty
    QCOMPARE(f.ui().Memo1->toPlainText(), QString());
    f.Log("after");
    QCOMPARE(b.logLines(), QStringList{"after"});

    // Only the last lines stay, the oldest go first.
    for (int i = 1; i <= TForm1::kLogLines + 5; ++i)
        f.Log(QString::number(i));
    const QStringList kept = b.logLines();
    QCOMPARE(kept.size(), TForm1::kLogLines);
    QCOMPARE(kept.first(), QStringLiteral("6"));
    QCOMPARE(kept.last(), QString::number(TForm1::kLogLines + 5));

    // Long lines (hex dumps of long answers) are bounded by their characters too.
    const QString dump = QString(765, u'A');
    const int lines = TForm1::kLogCharacters / 765 + 100;
    for (int i = 1; i <= lines; ++i)
        f.Log(QString::number(i) + " " + dump);
    QVERIFY(f.ui().Memo1->document()->characterCount() <= TForm1::kLogCharacters);
    const QStringList longKept = b.logLines();
    QVERIFY2(longKept.size() > TForm1::kLogCharacters / 800, qPrintable(QString::number(longKept.size())));
    QVERIFY(longKept.last().startsWith(QString::number(lines) + " "));
}

void Form1Test::statusBarPanels() {
    Bench b;
    TForm1& f = b.start();
    // The panels keep their widths on a window wide enough for them; a narrower window
    // shrinks them rather than the window growing.
    f.resize(1366, 600);
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    const int widths[] = {TForm1::kPortPanelWidth, TForm1::kPortPanelWidth, 500, 50};
    for (int i = 0; i < TForm1::kStatusPanels; ++i) {
        QCOMPARE(f.findChild<QLabel*>(QStringLiteral("StatusPanel%1").arg(i))->width(), widths[i]);
        QCOMPARE(f.StatusText(i), QString());
    }
    f.SetStatusText(0, "COM1 - 2400,8,EVEN");
    f.SetStatusText(1, "COM2 is closed");
    f.SetStatusText(4, "ignored");
    QCOMPARE(f.StatusText(0), QStringLiteral("COM1 - 2400,8,EVEN"));
    QCOMPARE(f.StatusText(1), QStringLiteral("COM2 is closed"));
    QCOMPARE(f.StatusText(4), QString());
}

void Form1Test::settingsMenuShowsDialogNonModal() {
    Bench b;
    TForm1& f = b.start();
    QStringList menus;
    for (QAction* a : f.menuBar()->actions()) {
        menus << a->text().remove(u'&');
    }
    QCOMPARE(menus, (QStringList{"File", "Options"}));
    // The archive browser and the result exports sit in the File menu beside its commands.
    for (QAction* a : {f.ui().Archive1, f.ui().ExportResults1, f.ui().ExportChart1}) {
        QVERIFY2(f.ui().File1->actions().contains(a), qPrintable(a->objectName()));
    }
    QCOMPARE(f.ui().Options1->actions(), QList<QAction*>{f.ui().Settings1});
    QCOMPARE(f.ui().Settings1->text(), QStringLiteral("Settings"));
    f.show();
    QCOMPARE(f.findChild<TForm2*>(), nullptr);
    f.ui().Settings1->trigger();
    TForm2* form2 = f.findChild<TForm2*>();
    QVERIFY2(form2, "the layout dialog, made by Settings");
    QVERIFY(form2->isVisible());
    QVERIFY(!form2->isModal());
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
    form2->hide();
    f.ui().Settings1->trigger();
    QCOMPARE(f.findChildren<TForm2*>().size(), 1); // shown again, not made again
    QVERIFY(form2->isVisible());
}

void Form1Test::layoutChoicesWithoutTheDialog_data() {
    QTest::addColumn<QByteArray>("settings"); // empty: no file; "dir": a folder in its place
    QTest::addColumn<QString>("firstId");
    QTest::addColumn<QString>("application");
    QTest::addColumn<QString>("pipe");
    QTest::newRow("stored layout, verdicts, office")
        // Quotes keep blanks: the address fields keep them, the verdict cells drop them.
        << QByteArray("[MSExcel]\nFirstID=D4\nFirstVer=E10\nFirstTemp=\" F12\"\nDistanceNext=12\n"
                      "Type1=HM1\nType2=HM 2\nErrorCell=\" P4 \"\nMpeCell=Q4\nVerdictCell=R4\n"
                      "Application=calc\nOfficePipe=bench7\n[Verdict]\nPerPulse.07=0.01\n"
                      "Tolerance.07=2\nPerPulse.0c=x\nTolerance.0c=5\n")
        << "D4" << "calc" << "bench7";
    QTest::newRow("blanks, an office of no item")
        << QByteArray("[MSExcel]\nFirstID=\nApplication=Calc\nOfficePipe=\n[Verdict]\n"
                      "Tolerance.04=1\n")
        << "" << "Calc" << "heatbench";
    QTest::newRow("blank application") << QByteArray("[MSExcel]\nApplication=\n") << "B4" << ""
                                       << "heatbench";
    QTest::newRow("no settings file") << QByteArray() << "B4" << "auto" << "heatbench";
    QTest::newRow("unreadable settings file") << QByteArray("dir") << "B4" << "auto" << "heatbench";
}

// A window on the screen reads the layout dialog's choices without making the dialog; the
// dialog, made later, gives the same, and its making writes no log line.
void Form1Test::layoutChoicesWithoutTheDialog() {
    QFETCH(QByteArray, settings);
    QFETCH(QString, firstId);
    QFETCH(QString, application);
    QFETCH(QString, pipe);
    Bench b;
    if (settings == "dir")
        QVERIFY(QDir().mkpath(b.ini()));
    else if (!settings.isEmpty())
        writeFile(b.ini(), settings);
    TForm1& f = b.start();
    f.show();
    auto* stored = dynamic_cast<const StoredLayoutChoices*>(&f.layoutChoices());
    QVERIFY(stored);
    QTRY_VERIFY2_WITH_TIMEOUT(stored->isRead(), "the layout read after the first paint", 5000);
    QCOMPARE(f.findChild<TForm2*>(), nullptr);
    const WorkbookLayout layout = f.workbookLayout();
    const VerdictSettings verdicts = f.verdictSettings();
    const QString storedApplication = f.layoutChoices().applicationChoice();
    const QString storedPipe = f.layoutChoices().officePipe();
    const QStringList log = b.logLines();

    const TForm2& dialog = f.layoutDialog();
    QCOMPARE(&f.layoutChoices(), static_cast<const LayoutChoices*>(&dialog));
    QCOMPARE(dialog.workbookLayout(), layout);
    QCOMPARE(dialog.verdictSettings(), verdicts);
    QCOMPARE(dialog.applicationChoice(), storedApplication);
    QCOMPARE(dialog.officePipe(), storedPipe);
    QCOMPARE(b.logLines(), log);
    QCOMPARE(layout.firstId, firstId);
    QCOMPARE(storedApplication, application);
    QCOMPARE(storedPipe, pipe);
}

void Form1Test::guardTurnsErrorsIntoErrorBox() {
    ScriptedDialogs dialogs;
    bool after = false;
    runGuarded(dialogs, nullptr,
               [] { throw std::runtime_error("'abc' is not a valid integer value"); });
    runGuarded(dialogs, nullptr, [&] { after = true; });
    QCOMPARE(dialogs.criticals, QStringList{"'abc' is not a valid integer value"});
    QVERIFY(after);
}

QTEST_MAIN(Form1Test)
#include "tst_form1.moc"
