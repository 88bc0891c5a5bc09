/*
 * Tests a settings dialog end to end: each test puts an INI file (or none) into a temporary
 * directory, builds the dialog on it, changes controls through setters or simulated clicks and
 * keys, and then checks the widgets and the file on disk. Bench carries the shared setup, and its
 * log and dialogs record what the form reports. The form reads its settings while it is built and
 * again when its window is activated, so a file must be written before one of those moments to
 * have an effect. Button1 stores the controls and hides the dialog; Button2, Escape and closing
 * put the stored values back. A second file, the meter type catalogue, goes through the same cycle
 * by way of two grids.
 */
#include "ui_TForm1.h"
#include "ui_TForm2.h"
#include "AppEnvironment.h"
#include "LayoutCheck.h"
#include "ScriptedDialogs.h"
#include "Settings.h"
#include "TForm2.h"
#include "MeterTypes.h"
#include "TestFiles.h"
#include "UpDown.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>
#include <memory>

namespace {

// Holds what one test needs: the directory, the recorders and the form under test. Tests read log
// after an action, and an empty log stands for "nothing was reported".
struct Bench {
    QTemporaryDir dir;
    ScriptedDialogs dialogs;
    QStringList log;
    std::unique_ptr<TForm2> form;
    std::unique_ptr<StoredLayoutChoices> stored; // what the window would hold

    QString ini() const { return dir.filePath("heatbench.ini"); }
    TForm2& start() {
        // The old form goes first, because it was built on *stored and the next line replaces that
        // object.
        form.reset();
        stored = std::make_unique<StoredLayoutChoices>(dir.path(), ini());
        // The lambda captures this, so lines the form logs land in the log of this Bench, which
        // has to stay where it is while the form exists.
        form = std::make_unique<TForm2>(AppEnvironment{dir.path(), ini(), &dialogs, nullptr, {}},
                                        *stored, [this](const QString& l) { log << l; });
        return *form;
    }
    // Writes the file before building the form, which loads it at creation. The overload without
    // an argument leaves the disk as it is, so a test can also start with no file or with
    // something else at that path.
    TForm2& start(const QByteArray& settings) {
        writeFile(ini(), settings);
        return start();
    }
    // What the window system sends when the operator comes back to the dialog.
    void activate() {
        QEvent e(QEvent::WindowActivate);
        // sendEvent delivers at once and does not take ownership, so the event can live on the
        // stack and the caller can check the reloaded widgets on its next line.
        QCoreApplication::sendEvent(form.get(), &e);
    }
};

} // namespace

// Qt Test runs each private slot as a test. A slot ending in _data is not a test itself: it fills
// the table for the slot of the same name, which then runs once per row. Every test makes its own
// Bench, so no settings carry over between tests or rows.
class Form2Test : public QObject {
    Q_OBJECT
private slots:
    void noSettingsFile();
    void storedVersionBoxes_data();
    void storedVersionBoxes();
    void bothFalseAfterATickedBox();
    void boxesStayOpposite();
    void loadsStoredTexts();
    void cancelRestoresStoredTexts_data();
    void cancelRestoresStoredTexts();
    void applyStoresAsTyped();
    void reportApplication_data();
    void reportApplication();
    void rowsBetweenMetersLimitsTypingOnly_data();
    void rowsBetweenMetersLimitsTypingOnly();
    void storedTextsOfAnyLengthStayWhole();
    void failedApplyLogsAndCloses();
    void meterTypesPageEditsTheCatalogue();
    void badMeterTypeIsLoggedAndNotSaved();
    void noCatalogueFileWithoutTypes();
    void unreadableSettingsGiveFallbacks();
    void upDownRange_data();
    void upDownRange();
    void tabOrder();
    void layoutShowsEveryControl();
};

// An absent file yields the defaults, and applying them untouched writes a complete file. These
// defaults differ from the ones for a file that exists but can't be read, see
// unreadableSettingsGiveFallbacks.
void Form2Test::noSettingsFile() {
    Bench b;
    TForm2& f = b.start();
    QVERIFY(f.isHidden());
    QCOMPARE(f.ui().Edit_cell1->text(), QStringLiteral("B4"));
    QCOMPARE(f.ui().Edit_cell2->text(), QStringLiteral("B10"));
    QCOMPARE(f.ui().Edit_cell3->text(), QStringLiteral("B12"));
    QCOMPARE(f.ui().Edit_next_meter->text(), QStringLiteral("9"));
    QCOMPARE(f.ui().UD_activeSheet->position(), 2);
    QCOMPARE(f.ui().Edit_activeSheet->text(), QStringLiteral("2"));
    QCOMPARE(f.ui().Edit_type1->text(), QString());
    QCOMPARE(f.ui().Edit_type2->text(), QString());
    QVERIFY(!f.ui().Check_excel2003->isChecked());
    QVERIFY(f.ui().Check_excell2010->isChecked());

    // Shown first, so that isHidden() after the click proves that Button1 closed the dialog.
    f.show();
    QTest::mouseClick(f.ui().Button1, Qt::LeftButton);
    QVERIFY(f.isHidden());
    const IniDocument ini = IniDocument::fromFile(b.ini());
    QCOMPARE(readLayoutSettings(ini), defaultLayoutSettings());
    // Equal settings alone would not show that anything was written, because a missing key reads
    // back as its default. So the presence of each key is checked too.
    for (const char* key : {"FirstID", "FirstVer", "FirstTemp", "DistanceNext", "ActiveSheet",
                            "Type1", "Type2", "2003", "2010"}) {
        QVERIFY2(ini.value("MSExcel", key).has_value(), key);
    }
    QVERIFY(b.log.isEmpty());
}

void Form2Test::storedVersionBoxes_data() {
    QTest::addColumn<QByteArray>("v2003");
    QTest::addColumn<QByteArray>("v2010");
    // up2003 is the expected state of Check_excel2003, and after2003 that of Check_excell2010.
    QTest::addColumn<bool>("up2003");
    QTest::addColumn<bool>("after2003");
    // The two boxes exclude each other, so a file that sets both ends with the 2010 box ticked and
    // the 2003 box cleared.
    QTest::newRow("both 1") << QByteArray("1") << QByteArray("1") << false << true;
    QTest::newRow("2010 only") << QByteArray("0") << QByteArray("1") << false << true;
    QTest::newRow("2003 only") << QByteArray("1") << QByteArray("0") << true << false;
    // At creation both boxes start unticked, so nothing changes.
    QTest::newRow("both 0 at creation") << QByteArray("0") << QByteArray("0") << false << false;
    // Text that is not a number counts as missing: the result is the same pair as with no file,
    // 2003 off and 2010 on.
    QTest::newRow("not numbers") << QByteArray("yes") << QByteArray("no") << false << true;
}

void Form2Test::storedVersionBoxes() {
    QFETCH(QByteArray, v2003);
    QFETCH(QByteArray, v2010);
    QFETCH(bool, up2003);
    QFETCH(bool, after2003);
    Bench b;
    TForm2& f = b.start("[MSExcel]\n2003=" + v2003 + "\n2010=" + v2010 + "\n");
    QCOMPARE(f.ui().Check_excel2003->isChecked(), up2003);
    QCOMPARE(f.ui().Check_excell2010->isChecked(), after2003);
}

// The same file content gives another result than at creation. Here the 2010 box is already
// ticked, so loading 2010=0 clears it, and clearing one box ticks the other: the dialog ends with
// 2003 ticked although the file says 0 for both.
void Form2Test::bothFalseAfterATickedBox() {
    Bench b;
    TForm2& f = b.start();
    QVERIFY(f.ui().Check_excell2010->isChecked());
    writeFile(b.ini(), "[MSExcel]\n2003=0\n2010=0\n");
    b.activate();
    QVERIFY(f.ui().Check_excel2003->isChecked());
    QVERIFY(!f.ui().Check_excell2010->isChecked());
}

// Clearing a box ticks the other one, just as ticking a box clears the other. The clicks run
// through this: 2003 on, 2003 off (2010 comes on), then 2010 off (2003 comes on).
void Form2Test::boxesStayOpposite() {
    Bench b;
    TForm2& f = b.start();
    f.show();
    QTest::mouseClick(f.ui().Check_excel2003, Qt::LeftButton);
    QVERIFY(f.ui().Check_excel2003->isChecked());
    QVERIFY(!f.ui().Check_excell2010->isChecked());
    QTest::mouseClick(f.ui().Check_excel2003, Qt::LeftButton);
    QVERIFY(!f.ui().Check_excel2003->isChecked());
    QVERIFY(f.ui().Check_excell2010->isChecked());
    QTest::mouseClick(f.ui().Check_excell2010, Qt::LeftButton);
    QVERIFY(f.ui().Check_excel2003->isChecked());
    QVERIFY(!f.ui().Check_excell2010->isChecked());
}

void Form2Test::loadsStoredTexts() {
    Bench b;
    // The input varies the notation on purpose: a lower-case section name, blanks around the
    // equals sign, CRLF line ends and a hexadecimal number. ActiveSheet=0x3 must arrive as
    // position 3, while DistanceNext=abc is kept as text although it is no number.
    TForm2& f = b.start("[msexcel]\r\nFirstID = D4\r\nFirstVer=E10\r\nFirstTemp=F12\r\n"
                        "DistanceNext=abc\r\nActiveSheet=0x3\r\nType1=HM1\r\nType2=HM2\r\n");
    const WorkbookLayoutTexts t = f.layoutTexts();
    QCOMPARE(t.cell1, QStringLiteral("D4"));
    QCOMPARE(t.cell2, QStringLiteral("E10"));
    QCOMPARE(t.cell3, QStringLiteral("F12"));
    QCOMPARE(t.nextMeter, QStringLiteral("abc"));
    QCOMPARE(t.type1, QStringLiteral("HM1"));
    QCOMPARE(t.type2, QStringLiteral("HM2"));
    QCOMPARE(f.ui().UD_activeSheet->position(), 3);
}

void Form2Test::cancelRestoresStoredTexts_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("Cancel") << "Cancel";
    QTest::newRow("Escape") << "Escape";
    QTest::newRow("close") << "close";
}

void Form2Test::cancelRestoresStoredTexts() {
    QFETCH(QString, how);
    Bench b;
    // FirstTemp, DistanceNext and ActiveSheet are left out, so cancelling has to bring back their
    // defaults B12, 9 and 2 as well as the values in the file.
    const QByteArray stored = "[MSExcel]\nFirstID=B4\nFirstVer=B10\nType1=HM1\n2003=1\n2010=0\n";
    TForm2& f = b.start(stored);
    f.show();
    // Every field the export reads or the file stores, edited and then cancelled.
    f.ui().Edit_cell1->setText("Z1");
    f.ui().Edit_cell2->setText("C5");
    f.ui().Edit_cell3->setText("Q9");
    f.ui().Edit_next_meter->setText("3");
    f.ui().Edit_type1->setText("XX");
    f.ui().UD_activeSheet->setPosition(7);
    // The file has 2003=1, so ticking this box also clears the other one, and the cancel has to
    // turn both round again.
    f.ui().Check_excell2010->setChecked(true);
    if (how == "Cancel") {
        QTest::mouseClick(f.ui().Button2, Qt::LeftButton);
    } else if (how == "Escape") {
        f.ui().Edit_cell1->setFocus();
        // The key goes to a line edit, where the operator would be typing, and must still reach
        // the dialog and close it.
        QTest::keyClick(f.ui().Edit_cell1, Qt::Key_Escape);
    } else {
        f.close();
    }
    QVERIFY(f.isHidden());
    const WorkbookLayoutTexts t = f.layoutTexts(); // what the next export uses
    QCOMPARE(t.cell1, QStringLiteral("B4"));
    QCOMPARE(t.cell2, QStringLiteral("B10"));
    QCOMPARE(t.cell3, QStringLiteral("B12"));
    QCOMPARE(t.nextMeter, QStringLiteral("9"));
    QCOMPARE(t.type1, QStringLiteral("HM1"));
    QCOMPARE(f.ui().UD_activeSheet->position(), 2);
    QVERIFY(f.ui().Check_excel2003->isChecked());
    QVERIFY(!f.ui().Check_excell2010->isChecked());
    // Comparing the whole content shows that cancelling leaves the file as it was: the keys
    // missing from it are not filled in with defaults.
    QCOMPARE(readFile(b.ini()), stored);

    // Coming back to the dialog also replaces an edit that was not applied.
    f.ui().Edit_cell1->setText("Z1");
    b.activate();
    QCOMPARE(f.ui().Edit_cell1->text(), QStringLiteral("B4"));
}

// Covers what Apply does to the values on the way to the file, and that it keeps entries the
// dialog does not own, here another section and the Path key.
void Form2Test::applyStoresAsTyped() {
    Bench b;
    TForm2& f = b.start("[Mbus]\nPort=COM4\n[MSExcel]\nPath=/x/\n");
    f.show();
    // The file has no DistanceNext, so the field starts with the default 9. Without clearing it,
    // that 9 would take one of the three places.
    f.ui().Edit_next_meter->clear();
    QTest::keyClicks(f.ui().Edit_next_meter, "abcd");
    QCOMPARE(f.ui().Edit_next_meter->text(), QStringLiteral("abc")); // at most 3 characters
    f.ui().Edit_cell1->setText(" A1 ");
    f.ui().Edit_type2->setText("T2");
    // ActiveSheet is not in the file either, so one step up leads from the default 2 to the 3
    // expected below.
    QTest::mouseClick(f.ui().UD_activeSheet->upButton(), Qt::LeftButton);
    QTest::mouseClick(f.ui().Check_excel2003, Qt::LeftButton);
    QTest::mouseClick(f.ui().Button1, Qt::LeftButton);
    QVERIFY(f.isHidden());
    const IniDocument ini = IniDocument::fromFile(b.ini());
    const LayoutSettings s = readLayoutSettings(ini);
    QCOMPARE(s.distanceNext, QStringLiteral("abc"));
    QCOMPARE(s.firstId, QStringLiteral("A1")); // the file trims surrounding blanks
    QCOMPARE(s.type2, QStringLiteral("T2"));
    QCOMPARE(s.activeSheet, 3);
    QVERIFY(s.excel2003);
    QVERIFY(!s.excel2010);
    QCOMPARE(ini.text("Mbus", "Port", {}), QStringLiteral("COM4"));
    QCOMPARE(ini.text("MSExcel", "Path", {}), QStringLiteral("/x/"));
}

// The drop-down shows the stored choice; "Apply" stores the chosen one, and the office pipe
// that the dialog does not show goes back as loaded.
void Form2Test::reportApplication_data() {
    // stored is a piece of the [MSExcel] section, shown the text expected after loading, chosen
    // the entry to pick, and pipe the value expected both in the form and in the file. An empty
    // chosen leaves the drop-down alone.
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("pipe");
    QTest::newRow("absent") << QByteArray() << "auto"
                            << "calc"
                            << "heatbench";
    QTest::newRow("file") << QByteArray("Application=file\nOfficePipe=bench2\n") << "file"
                          << "auto"
                          << "bench2";
    // A stored value is shown and written back even if it is not one of the usual choices, so
    // opening the dialog and applying does not lose it.
    QTest::newRow("unknown kept") << QByteArray("Application=excel\n") << "excel"
                                  << ""
                                  << "heatbench";
}

void Form2Test::reportApplication() {
    QFETCH(QByteArray, stored);
    QFETCH(QString, shown);
    QFETCH(QString, chosen);
    QFETCH(QString, pipe);
    Bench b;
    // The stored lines stand between Path and a later section, so keys added by Apply must go into
    // [MSExcel] and not to the end of the file, and [Later] must survive.
    TForm2& f = b.start("[MSExcel]\nPath=/x/\n" + stored + "[Later]\nKeep=1\n");
    QCOMPARE(f.ui().Combo_application->currentText(), shown);
    QCOMPARE(f.applicationChoice(), shown);
    QCOMPARE(f.officePipe(), pipe);
    if (!chosen.isEmpty())
        f.ui().Combo_application->setCurrentText(chosen);
    QTest::mouseClick(f.ui().Button1, Qt::LeftButton);
    const IniDocument ini = IniDocument::fromFile(b.ini());
    // With no choice made, the text that was shown is what has to be in the file.
    QCOMPARE(ini.text("MSExcel", "Application", {}), chosen.isEmpty() ? shown : chosen);
    QCOMPARE(ini.text("MSExcel", "OfficePipe", {}), pipe);
    QCOMPARE(ini.text("Later", "Keep", {}), QStringLiteral("1"));
}

void Form2Test::rowsBetweenMetersLimitsTypingOnly_data() {
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<int>("backspaces");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("pasted");
    QTest::addColumn<QString>("shown");
    // The field takes three characters from the operator, but a longer stored text is not cut, so
    // 1234 stays as it is.
    QTest::newRow("longer stored text") << QByteArray("1234") << 0 << ""
                                        << ""
                                        << "1234";
    // The field is already over the limit, so the typed 5 is refused and nothing stored is lost.
    QTest::newRow("typing onto it") << QByteArray("1234") << 0 << "5"
                                    << ""
                                    << "1234";
    // Two backspaces turn 1234 into 12, which leaves one place: the 7 fits, the 8 is refused, and
    // 127 remains.
    QTest::newRow("shortened, then typed") << QByteArray("1234") << 2 << "78"
                                           << ""
                                           << "127";
    // Text that is too long is cut to the free places instead of being refused whole: after the 9
    // two are left, so 12 of 12345 goes in and gives 912.
    QTest::newRow("paste past the limit") << QByteArray("9") << 0 << ""
                                          << "12345"
                                          << "912";
}

// The limit is on what the operator enters; a stored text is shown, used and stored back whole.
void Form2Test::rowsBetweenMetersLimitsTypingOnly() {
    QFETCH(QByteArray, stored);
    QFETCH(int, backspaces);
    QFETCH(QString, typed);
    QFETCH(QString, pasted);
    QFETCH(QString, shown);
    Bench b;
    TForm2& f = b.start("[MSExcel]\nDistanceNext=" + stored + "\n");
    f.show();
    QCOMPARE(f.ui().Edit_next_meter->text(), QString::fromLatin1(stored));
    for (int i = 0; i < backspaces; ++i) {
        QTest::keyClick(f.ui().Edit_next_meter, Qt::Key_Backspace);
    }
    QTest::keyClicks(f.ui().Edit_next_meter, typed);
    // insert() stands in for a paste: it puts the text in at the cursor in one piece, unlike
    // keyClicks, which sends one character at a time.
    f.ui().Edit_next_meter->insert(pasted);
    QCOMPARE(f.ui().Edit_next_meter->text(), shown);
    f.ui().Edit_next_meter->insert("6"); // a full field takes no more
    QCOMPARE(f.ui().Edit_next_meter->text(), shown);
    QCOMPARE(f.layoutTexts().nextMeter, shown);
    QTest::mouseClick(f.ui().Button1, Qt::LeftButton);
    QCOMPARE(readLayoutSettings(IniDocument::fromFile(b.ini())).distanceNext, shown);
}

// Longer than a line edit takes by default: "Apply" without an edit stores nothing new.
void Form2Test::storedTextsOfAnyLengthStayWhole() {
    Bench b;
    QByteArray stored = "[MSExcel]\n";
    for (const char* key : {"FirstID", "FirstVer", "FirstTemp", "DistanceNext", "Type1", "Type2"}) {
        // Each value is the first letter of its key repeated 40000 times. A QLineEdit holds 32767
        // characters by default, so a field left at that limit would cut the text.
        stored += QByteArray(key) + "=" + QByteArray(40000, key[0]) + "\n";
    }
    // The remaining keys are spelled out so that Apply has nothing to add, which lets the
    // comparison at the end demand an identical file.
    stored += "ActiveSheet=2\n2003=0\n2010=1\nApplication=file\nOfficePipe=heatbench\n";
    TForm2& f = b.start(stored);
    f.show();
    QCOMPARE(f.layoutTexts().cell1.size(), 40000);
    QCOMPARE(f.layoutTexts().nextMeter.size(), 40000);
    QTest::mouseClick(f.ui().Button1, Qt::LeftButton);
    QCOMPARE(readFile(b.ini()), stored);
}

// A failed save is reported in the log only: the dialog still closes, no message box appears and
// the old file keeps its content.
void Form2Test::failedApplyLogsAndCloses() {
    Bench b;
    const QByteArray old = "[MSExcel]\nFirstID=B4\n";
    TForm2& f = b.start(old);
    // Comes after start(), which has to write the file itself.
    makeReadOnly(b.ini());
    f.show();
    f.ui().Edit_cell1->setText("C7");
    QTest::mouseClick(f.ui().Button1, Qt::LeftButton);
    QVERIFY(f.isHidden());
    QCOMPARE(b.log.size(), 1);
    QVERIFY2(b.log[0].startsWith("Can not save settings in INI file - "), qPrintable(b.log[0]));
    QCOMPARE(readFile(b.ini()), old);
    QVERIFY(b.dialogs.criticals.isEmpty());
}

void Form2Test::meterTypesPageEditsTheCatalogue() {
    Bench b;
    const QString types = typeCataloguePath(b.dir.path());
    // Written before the form is built, which fills its grids at creation. [TestPoints] shares the
    // file with the types but is not one of them, so the type grid has a single row.
    writeFile(types, "; the bench's types\n[07]\nName=Calc\nDtMin=3\nPulseValue=1000\n"
                     "[TestPoints]\nFIRST.Inlet=43\nFIRST.Outlet=40\n");
    TForm2& f = b.start("[MSExcel]\nFirstID=B4\n");
    QCOMPARE(f.ui().Grid_types->rowCount(), 1);
    QCOMPARE(f.ui().Grid_types->item(0, 0)->text(), QStringLiteral("07"));
    QCOMPARE(f.ui().Grid_types->item(0, 1)->text(), QStringLiteral("Calc"));
    QCOMPARE(f.ui().Grid_testPoints->item(0, 0)->text(), QStringLiteral("43"));
    f.ui().Grid_types->item(0, 7)->setText("5000"); // PulseValue
    QTest::mouseClick(f.ui().Button_addMeterType, Qt::LeftButton);
    // The added type is row 1, below the stored 07. setItem() hands the new item over to the
    // table, which deletes it.
    f.ui().Grid_types->setItem(1, 0, new QTableWidgetItem("0C"));
    f.ui().Grid_types->setItem(1, 10, new QTableWidgetItem("complete"));
    // Fills column 2 of the three test points with 0.5, 1.5 and 2.5. Column 3 of row 1, set next,
    // comes back below as the uncertainty of points[1].
    for (int p = 0; p < 3; ++p)
        f.ui().Grid_testPoints->setItem(p, 2, new QTableWidgetItem(QString::number(0.5 + p)));
    f.ui().Grid_testPoints->setItem(1, 3, new QTableWidgetItem("0.3"));
    f.ui().Combo_decisionRule->setCurrentText("guarded");
    f.ui().Edit_verdictCell->setText("R7");
    // The spy has to be connected before the click, or it would miss the signal.
    QSignalSpy applied(&f, &TForm2::meterTypesApplied);
    QTest::mouseClick(f.ui().Button1, Qt::LeftButton);
    QVERIFY2(b.log.isEmpty(), qPrintable(b.log.join('\n')));
    QCOMPARE(applied.count(), 1);
    const TypeCatalogue c = loadTypeCatalogue(types);
    QCOMPARE(int(c.types.size()), 2);
    QCOMPARE(c.find("07")->pulseValue, 5000.0);
    // The type was typed as 0C and is looked up as 0c, so the case of the letters must not matter.
    QCOMPARE(c.find("0c")->test, TestKind::Complete);
    QCOMPARE(c.points[1].uncertainty, std::optional<double>(0.3));
    QCOMPARE(c.rule, DecisionRule::Guarded);
    // Saving edits the file in place: the comment at the top and the order of the untouched lines
    // stay.
    QVERIFY(readFile(types).startsWith("; the bench's types\n[07]\nName=Calc\n"));
    // The verdict cell is edited in the same dialog but belongs to the settings file, not to the
    // catalogue.
    QCOMPARE(readLayoutSettings(IniDocument::fromFile(b.ini())).verdictCell, QStringLiteral("R7"));
}

// A value the catalogue does not accept stops its save. The log line names the file, the section
// and the key with the bad value, so the operator can find the cell.
void Form2Test::badMeterTypeIsLoggedAndNotSaved() {
    Bench b;
    const QString types = typeCataloguePath(b.dir.path());
    const QByteArray old = "[07]\nClass=2\n";
    writeFile(types, old);
    TForm2& f = b.start("[MSExcel]\nFirstID=B4\n");
    // Column 2 holds Class; the stored 2 becomes 4, which is refused.
    f.ui().Grid_types->item(0, 2)->setText("4");
    QTest::mouseClick(f.ui().Button1, Qt::LeftButton);
    QCOMPARE(b.log.size(), 1);
    QVERIFY2(b.log[0].contains("meter-types.ini - [07] Class=4"), qPrintable(b.log[0]));
    QCOMPARE(readFile(types), old);
}

// Applying with an empty type grid must not create a catalogue file.
void Form2Test::noCatalogueFileWithoutTypes() {
    Bench b;
    TForm2& f = b.start("[MSExcel]\nFirstID=B4\n");
    QTest::mouseClick(f.ui().Button1, Qt::LeftButton);
    QVERIFY(b.log.isEmpty());
    QVERIFY(!QFile::exists(typeCataloguePath(b.dir.path())));
    // Nor do the verdict cells appear in a settings file that never had them.
    QVERIFY(!readFile(b.ini()).contains("Cell"));
}

void Form2Test::unreadableSettingsGiveFallbacks() {
    Bench b;
    // A directory with the name of the settings file makes the path exist but unreadable as a
    // file, which is another case than a missing file.
    QVERIFY(QDir(b.dir.path()).mkdir("heatbench.ini"));
    TForm2& f = b.start();
    QCOMPARE(f.ui().Edit_cell1->text(), QStringLiteral("B4"));
    // C5 and L7 apply only here; a missing file gives B10 and B12 for these two fields.
    QCOMPARE(f.ui().Edit_cell2->text(), QStringLiteral("C5"));
    QCOMPARE(f.ui().Edit_cell3->text(), QStringLiteral("L7"));
    QCOMPARE(f.ui().Edit_next_meter->text(), QStringLiteral("9"));
    QVERIFY(b.log.isEmpty());
    QVERIFY(b.dialogs.criticals.isEmpty());
}

void Form2Test::upDownRange_data() {
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<int>("position");
    QTest::addColumn<int>("afterUp");
    QTest::addColumn<int>("afterDown");
    // The position stays within 0 to 99. Stored numbers outside are moved to the nearer end (150
    // to 99, -4 to 0), text that is no number gives the default 2, and a step past an end changes
    // nothing.
    QTest::newRow("top") << QByteArray("99") << 99 << 99 << 98;
    QTest::newRow("bottom") << QByteArray("0") << 0 << 1 << 0;
    QTest::newRow("above range") << QByteArray("150") << 99 << 99 << 98;
    QTest::newRow("below range") << QByteArray("-4") << 0 << 1 << 0;
    QTest::newRow("not a number") << QByteArray("two") << 2 << 3 << 1;
}

void Form2Test::upDownRange() {
    QFETCH(QByteArray, stored);
    QFETCH(int, position);
    QFETCH(int, afterUp);
    QFETCH(int, afterDown);
    Bench b;
    TForm2& f = b.start("[MSExcel]\nActiveSheet=" + stored + "\n");
    f.show();
    QCOMPARE(f.ui().UD_activeSheet->position(), position);
    QCOMPARE(f.ui().Edit_activeSheet->text(), QString::number(position));
    QTest::mouseClick(f.ui().UD_activeSheet->upButton(), Qt::LeftButton);
    QCOMPARE(f.ui().UD_activeSheet->position(), afterUp);
    QCOMPARE(f.ui().Edit_activeSheet->text(), QString::number(afterUp));
    // Goes back to the starting position, so that afterDown counts from the stored value and not
    // from the result of the step up.
    f.ui().UD_activeSheet->setPosition(position);
    QTest::mouseClick(f.ui().UD_activeSheet->downButton(), Qt::LeftButton);
    QCOMPARE(f.ui().UD_activeSheet->position(), afterDown);
    QVERIFY(f.ui().Edit_activeSheet->isReadOnly());
    QCOMPARE(f.ui().Edit_activeSheet->maxLength(), 2);
}

void Form2Test::tabOrder() {
    Bench b;
    TForm2& f = b.start();
    const QList<QWidget*> order = {f.ui().Edit_cell1,       f.ui().Edit_cell2,     f.ui().Edit_cell3,
                                   f.ui().Button1,          f.ui().Button2,        f.ui().Edit_next_meter,
                                   f.ui().Edit_activeSheet, f.ui().UD_activeSheet, f.ui().Check_excel2003,
                                   f.ui().Check_excell2010, f.ui().Edit_type1,     f.ui().Edit_type2};
    // Finds the widget the Tab key would reach next. The focus chain also holds widgets such as
    // labels that Tab passes over, so these are skipped. The chain is a ring, so the search ends
    // at the latest at w itself, as long as w is a tab stop.
    auto nextTabStop = [](QWidget* w) {
        do {
            w = w->nextInFocusChain();
        } while (!(w->focusPolicy() & Qt::TabFocus));
        return w;
    };
    // Compares neighbours only, 11 pairs for the 12 widgets. What follows Edit_type2 is left open,
    // so controls may be added after it without touching this list.
    for (qsizetype i = 0; i + 1 < order.size(); ++i) {
        QCOMPARE(nextTabStop(order[i]), order[i + 1]);
    }
    QCOMPARE(f.objectName(), QStringLiteral("Form2"));
    QCOMPARE(f.windowTitle(), QStringLiteral("heatbench \u2014 Report layout"));
    QCOMPARE(f.ui().Button1->text(), QStringLiteral("Apply"));
    QCOMPARE(f.ui().Button2->text(), QStringLiteral("Cancel"));
    QCOMPARE(f.ui().Label1->text(), QStringLiteral("MSExcell cell settings for FIRST meter"));
    QCOMPARE(f.ui().Check_excel2003->text(), QStringLiteral("Excell up to 2003"));
    QCOMPARE(f.ui().Check_excell2010->text(), QStringLiteral("Excell after 2003"));
    for (QWidget* w : order) {
        QCOMPARE(w->accessibleDescription(), w->objectName());
    }
}

void Form2Test::layoutShowsEveryControl() {
    Bench b;
    TForm2& f = b.start();
    f.show();
    // Positions and sizes are settled only once the window is on screen, so the geometry checks
    // wait for that.
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    const QString overlap = firstOverlap(&f);
    QVERIFY2(overlap.isEmpty(), qPrintable(overlap));
    for (QWidget* w : controls(&f)) {
        // A widget cut off at an edge would show a smaller rectangle than its own size.
        QVERIFY2(shownRect(w, &f).size() == w->size(),
                 qPrintable(w->objectName() + " shows whole"));
    }
    // Each address field has a label below it that says what the export writes from it.
    for (const char* hint : {"Label_cell1Hint", "Label_cell2Hint", "Label_cell3Hint"}) {
        auto* label = f.findChild<QLabel*>(hint);
        // Checks the pointer before the lines below use it; QVERIFY2 leaves the test function on
        // failure.
        QVERIFY2(label && !label->text().isEmpty(), hint);
        QVERIFY(label->buddy());
        // y() counts from the parent's top edge, so this means "below" only while the label and
        // its field have the same parent.
        QVERIFY(label->y() > label->buddy()->y());
        QCOMPARE(label->toolTip(), label->buddy()->toolTip());
    }
    // The temperature address receives the final pass's temperature difference, in the row of
    // the pass chosen; the inlet temperature goes two columns to its left.
    QVERIFY(f.ui().Label_cell3Hint->text().startsWith("temp. difference of the final pass"));
    QVERIFY(f.ui().Label_cell3Hint->text().contains("inlet 2"));
    QVERIFY(!f.ui().Label_cell3Hint->text().contains("of pass 1"));
}

// Supplies main() with an application object, which widgets need. The moc file is included after
// it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(Form2Test)
#include "tst_form2.moc"
