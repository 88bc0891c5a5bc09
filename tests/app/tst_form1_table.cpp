// The main window's table menu, archive buttons and workbook export, driven through the
// window's own actions and buttons on a temporary bench directory.

#include "ui_TForm2.h"
#include "ui_TForm1.h"
#include "AppEnvironment.h"
#include "Archive.h"
#include "MeterPanel.h"
#include "MeterTable.h"
#include "PassRecording.h"
#include "ScriptedDialogs.h"
#include "LogLines.h"
#include "TForm1.h"
#include "TForm2.h"
#include "TestFiles.h"
#include "XlsxFiles.h"
#include "XlsxWorkbook.h"

#include <QAction>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTableView>
#include <QTemporaryDir>
#include <QtTest>
#include <map>
#include <memory>

namespace {

// Records the workbooks the export would show instead of starting a desktop application; with
// `failWith` set it fails as a desktop without a viewer does.
class RecordingOpener final : public DocumentOpener {
public:
    void openDocument(const QString& absolutePath) override {
        if (!failWith.isEmpty()) {
            throw WorkbookError(failWith);
        }
        opened << absolutePath;
    }
    QStringList opened;
    QString failWith;
};

// A bench directory with its own settings file and a main window over it.
struct Bench {
    QTemporaryDir dir;
    ScriptedDialogs dialogs;
    RecordingOpener opener;
    std::unique_ptr<TForm1> form;

    QString path(const QString& name) const { return dir.filePath(name); }
    QString archive() const { return path("msrs.dat"); }
    TForm1& start(const QByteArray& settings = {}) {
        if (!settings.isEmpty()) {
            writeFile(path("heatbench.ini"), settings);
        }
        form = std::make_unique<TForm1>(
            AppEnvironment{dir.path(), path("heatbench.ini"), &dialogs, &opener, {}});
        return *form;
    }
    // The layout dialog, made as at its first use: after the main window, from the same file.
    TForm2& withLayoutDialog() { return form->layoutDialog(); }
    QStringList logLines() const { return logLinesOf(form->ui().Memo1->toPlainText()); }

    // Data rows, one serial each, in a table of exactly that many data rows.
    void fillSerials(const QStringList& serials) {
        MeterTable& t = form->meterTable();
        t.setGridRowCount(static_cast<int>(serials.size()) + 1);
        for (int i = 0; i < serials.size(); ++i) {
            t.setCell(i + 1, 0, serials[i]);
        }
    }
    QStringList serials() const {
        QStringList s;
        for (int row = 1; row < form->meterTable().gridRowCount(); ++row) {
            s << form->meterTable().cell(row, 0);
        }
        return s;
    }
    // Chooses a row the way the operator does: by selecting one of its cells in the grid.
    void chooseRow(int row) {
        form->ui().Grid_meters->setCurrentIndex(form->meterTable().index(row - 1, 0));
    }
};

QRadioButton* passButton(TForm1& f, const QString& name) {
    return name == "SECOND" ? f.ui().SecondPass : name == "THIRD" ? f.ui().ThirdPass : f.ui().FirstPass;
}

// Inline-string cells of a sheet part: reference -> text.
std::map<QString, QString> writtenCells(const std::string& sheetXml) {
    std::map<QString, QString> cells;
    for (const std::string& line : dumpCells(sheetXml)) {
        const QString l = QString::fromStdString(line);
        const qsizetype quote = l.indexOf(u'\'');
        const qsizetype value = l.indexOf(QStringLiteral(" v="));
        if (l.contains(QStringLiteral("t=inlineStr")) && quote >= 0) {
            cells[l.section(u' ', 1, 1)] = l.mid(quote + 1, l.size() - quote - 2);
        } else if (value >= 0 && !l.contains(QStringLiteral(" t="))) {
            cells[l.section(u' ', 1, 1)] = "number " + l.mid(value + 3); // a numeric cell
        }
    }
    return cells;
}

const QByteArray demoLayout = "[MSExcel]\nFirstID=B4\nFirstVer=C5\nFirstTemp=L7\n"
                              "DistanceNext=9\nType1=04\nType2=0C\n";

} // namespace

class Form1TableTest : public QObject {
    Q_OBJECT
private slots:
    void loadFromFile_data();
    void loadFromFile();
    void clearKeepsHeaderAndOneRow();
    void getAddressStopsAtShortSerial();
    void rowOperationsUseChosenRow_data();
    void rowOperationsUseChosenRow();
    void keyboardFocusChoosesNoRow();
    void addRowBelowTheRowsAppends();
    void lossOfWorkAsksFirst_data();
    void lossOfWorkAsksFirst();
    void missingArchive_data();
    void missingArchive();
    void saveAppendsOneRecordPerRow_data();
    void saveAppendsOneRecordPerRow();
    void loadOldTestBringsBackMatches();
    void loadOldTestWithEmptySerialDoesNothing();
    void longLoadRunsFromTheEventLoop();
    void unreadableArchiveOnLoad();
    void sendToExcellWritesMeterOne_data();
    void sendToExcellWritesMeterOne();
    void sendToExcellReportsWorkbookErrors_data();
    void sendToExcellReportsWorkbookErrors();
};

// ---------------------------------------------------------------------------------------------
// Context menu

void Form1TableTest::loadFromFile_data() {
    QTest::addColumn<QString>("answer"); // the file dialog's answer; "@" names the bench file
    QTest::addColumn<QStringList>("serials");
    QTest::addColumn<bool>("errorBox");
    QTest::newRow("chosen file") << "@" << QStringList{"12345601", "12345602", "12345603"} << false;
    QTest::newRow("cancelled") << "" << QStringList{"old1", "old2"} << false;
    QTest::newRow("missing file") << "missing.txt" << QStringList{""} << true;
}

void Form1TableTest::loadFromFile() {
    QFETCH(QString, answer);
    QFETCH(QStringList, serials);
    QFETCH(bool, errorBox);
    Bench b;
    TForm1& f = b.start();
    b.fillSerials({"old1", "old2"});
    writeFile(b.path("meters.txt"), "12345601;1\n12345602;2\r\n12345603;3");
    b.dialogs.fileAnswers << (answer == "@"      ? b.path("meters.txt")
                              : answer.isEmpty() ? QString()
                                                 : b.path(answer));
    f.ui().Clear2->trigger();
    QCOMPARE(b.serials(), serials);
    // The pass count of the status bar follows the rows with a serial before any run.
    const int meters = int(serials.size() - serials.count(QString()));
    auto* progress = f.findChild<QProgressBar*>("ProgressRun");
    QTRY_COMPARE(progress->text(), QStringLiteral("0 of %1 passes").arg(4 * meters));
    QCOMPARE(progress->maximum(), std::max(4 * meters, 1));
    QCOMPARE(b.dialogs.criticals.size(), errorBox ? 1 : 0);
    if (errorBox) {
        QVERIFY(!b.dialogs.criticals[0].isEmpty());
    }
    if (answer == "@") {
        QCOMPARE(f.meterTable().cell(3, 1), QStringLiteral("3"));
    }
    QCOMPARE(b.logLines(), QStringList{""});
}

void Form1TableTest::clearKeepsHeaderAndOneRow() {
    Bench b;
    TForm1& f = b.start();
    b.fillSerials({"1", "2", "3"});
    f.ui().Clear1->trigger();
    QCOMPARE(b.serials(), QStringList{""});
    QCOMPARE(f.meterTable().cell(0, 0), QStringLiteral("Serial "));
}

void Form1TableTest::getAddressStopsAtShortSerial() {
    Bench b;
    TForm1& f = b.start();
    b.fillSerials({"12345678", "9", "12345621"});
    f.ui().Getaddress1->trigger();
    QCOMPARE(f.meterTable().cell(1, 1), QStringLiteral("78"));
    QCOMPARE(f.meterTable().cell(2, 1), QString());
    QCOMPARE(f.meterTable().cell(3, 1), QString()); // rows below the short serial are untouched
    QCOMPARE(b.dialogs.criticals.size(), 1);
    QVERIFY(!b.dialogs.criticals[0].isEmpty());
}

void Form1TableTest::rowOperationsUseChosenRow_data() {
    QTest::addColumn<QString>("operation");
    QTest::addColumn<int>("chosen"); // 0: no cell selected since start-up
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QStringList>("after");
    const QStringList four{"r1", "r2", "r3", "r4"};
    QTest::newRow("add at row 2") << "add" << 2 << four << QStringList{"r1", "", "r2", "r3", "r4"};
    QTest::newRow("add without choice")
        << "add" << 0 << four << QStringList{"r1", "r2", "r3", "r4", ""};
    QTest::newRow("add on 9 rows")
        << "add" << 2 << QStringList{"1", "2", "3", "4", "5", "6", "7", "8"}
        << QStringList{"1", "2", "3", "4", "5", "6", "7", "8"};
    QTest::newRow("delete row 2") << "delete" << 2 << four << QStringList{"r1", "r3", "r4"};
    QTest::newRow("delete without choice")
        << "delete" << 0 << four << QStringList{"r1", "r2", "r3"};
    QTest::newRow("delete only row") << "delete" << 1 << QStringList{"r1"} << QStringList{""};
}

void Form1TableTest::rowOperationsUseChosenRow() {
    QFETCH(QString, operation);
    QFETCH(int, chosen);
    QFETCH(QStringList, before);
    QFETCH(QStringList, after);
    Bench b;
    TForm1& f = b.start();
    b.fillSerials(before);
    if (chosen > 0) {
        b.chooseRow(chosen);
        QCOMPARE(f.selectedRow(), chosen);
    }
    (operation == "add" ? f.ui().Addrow1 : f.ui().Deleterow1)->trigger();
    QCOMPARE(b.serials(), after);
    QCOMPARE(f.selectedRow(), chosen > 0 ? chosen : -1);
    // Whatever became of the view's current cell, selecting a cell names its row again.
    b.chooseRow(1);
    QCOMPARE(f.selectedRow(), 1);
    QVERIFY(b.dialogs.criticals.isEmpty());
}

void Form1TableTest::keyboardFocusChoosesNoRow() {
    Bench b;
    TForm1& f = b.start();
    f.show();
    QVERIFY(QTest::qWaitForWindowActive(&f));
    b.fillSerials({"r1", "r2", "r3", "r4"});
    // Tabbing into the grid shows a current cell but selects none.
    f.ui().Grid_meters->setFocus(Qt::TabFocusReason);
    QVERIFY(f.ui().Grid_meters->hasFocus());
    QCOMPARE(f.selectedRow(), -1);
    f.ui().Deleterow1->trigger();
    QCOMPARE(b.serials(), (QStringList{"r1", "r2", "r3"}));
    // A click is a selection, also when it brings the focus back to the grid.
    f.ui().Butt_excell->setFocus(Qt::TabFocusReason);
    QTest::mouseClick(f.ui().Grid_meters->viewport(), Qt::LeftButton, {},
                      f.ui().Grid_meters->visualRect(f.meterTable().index(1, 0)).center());
    QCOMPARE(f.selectedRow(), 2);
}

// ---------------------------------------------------------------------------------------------
// Measurement archive

void Form1TableTest::missingArchive_data() {
    QTest::addColumn<bool>("save");
    QTest::newRow("Save local only") << true;
    QTest::newRow("Зареди стар тест") << false;
}

void Form1TableTest::missingArchive() {
    QFETCH(bool, save);
    Bench b;
    TForm1& f = b.start();
    b.fillSerials({"4711", "4712"});
    f.ui().Edit_oldTest->setText("4711");
    QTest::mouseClick(save ? f.ui().Button_saveDB : f.ui().Button8, Qt::LeftButton);
    // The line names the bench folder where the archive was looked for.
    QCOMPARE(b.logLines(),
             (QStringList{"", "File msrs.dat does not exists in directory " +
                                  QFileInfo(b.archive()).absolutePath() + "!"}));
    QVERIFY(!QFileInfo::exists(b.archive()));
    QCOMPARE(b.serials(), (QStringList{"4711", "4712"}));
    QVERIFY(b.dialogs.criticals.isEmpty());
}

void Form1TableTest::saveAppendsOneRecordPerRow_data() {
    QTest::addColumn<QString>("pass");
    QTest::addColumn<char>("checkno");
    QTest::newRow("FIRST") << "FIRST" << char(1);
    QTest::newRow("SECOND") << "SECOND" << char(2);
    QTest::newRow("THIRD") << "THIRD" << char(3);
}

void Form1TableTest::saveAppendsOneRecordPerRow() {
    QFETCH(QString, pass);
    QFETCH(char, checkno);
    Bench b;
    TForm1& f = b.start();
    writeFile(b.archive(), {});
    b.fillSerials({"12345601", "12345602", "12345603"});
    f.meterTable().setCell(2, 12, "1234.000");
    f.meterPanel(2)->setValues("12345602", "1234.000", "45.30", "30.10", "15.20", "120.00");
    passButton(f, pass)->setChecked(true);
    QTest::mouseClick(f.ui().Button_saveDB, Qt::LeftButton);

    const QByteArray data = readFile(b.archive());
    QCOMPARE(data.size(), 516);
    for (int k = 0; k < 3; ++k) {
        QCOMPARE(data.mid(172 * k + 168, 4), QByteArray(1, checkno) + QByteArray(3, '\0'));
        const measures m = decodeMeasures(data.constData() + 172 * k);
        QCOMPARE(m.serial, QStringLiteral("1234560%1").arg(k + 1));
        QCOMPARE(m.forwardTemp, f.ReturnForwardTempValue(k + 1));
        QCOMPARE(m.returnTemp, f.ReturnReturnTempValue(k + 1));
    }
    QCOMPARE(decodeMeasures(data.constData() + 172).value4, QStringLiteral("1234.000"));
    QCOMPARE(decodeMeasures(data.constData() + 172).forwardTemp, QStringLiteral(" 45.30"));
    QCOMPARE(b.logLines(),
             (QStringList{"", QStringLiteral("Saved 3 records (pass %1) to %2.")
                                  .arg(int(checkno))
                                  .arg(QDir::toNativeSeparators(b.archive()))}));
    QVERIFY(b.dialogs.criticals.isEmpty());
}

void Form1TableTest::addRowBelowTheRowsAppends() {
    Bench b;
    TForm1& f = b.start();
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    b.fillSerials({"a", "b", "c"});
    b.chooseRow(1);
    auto* grid = f.findChild<QTableView*>("Grid_meters");
    auto* table = &f.meterTable();
    const QPoint below(grid->viewport()->width() / 2, grid->viewport()->height() - 2);
    QVERIFY2(!grid->indexAt(below).isValid(), "the point lies below the rows");
    emit grid->customContextMenuRequested(below);
    f.findChild<QAction*>("Addrow1")->trigger();
    QCOMPARE(b.serials(), (QStringList{"a", "b", "c", ""}));
    // On a row, the chosen row gets the new one before it, as ever.
    const QRect second = grid->visualRect(table->index(1, 0));
    b.chooseRow(2);
    emit grid->customContextMenuRequested(second.center());
    f.findChild<QAction*>("Addrow1")->trigger();
    QCOMPARE(b.serials(), (QStringList{"a", "", "b", "c", ""}));
    f.findChild<QMenu*>("gridPopup")->hide();
}

void Form1TableTest::lossOfWorkAsksFirst_data() {
    QTest::addColumn<QString>("action");
    QTest::addColumn<bool>("unsavedPass"); // a pass recorded since the last save
    QTest::addColumn<bool>("yes");         // the operator's answer
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("done");
    QTest::newRow("clear, answered No") << "clear" << false << false << true << false;
    QTest::newRow("clear, answered Yes") << "clear" << true << true << true << true;
    QTest::newRow("list over unsaved, No") << "list" << true << false << true << false;
    QTest::newRow("list over saved") << "list" << false << false << false << true;
    QTest::newRow("old test over unsaved, No") << "old" << true << false << true << false;
    QTest::newRow("old test over unsaved, Yes") << "old" << true << true << true << true;
    QTest::newRow("old test over saved") << "old" << false << false << false << true;
    QTest::newRow("quit with unsaved, No") << "quit" << true << false << true << false;
    QTest::newRow("quit with unsaved, Yes") << "quit" << true << true << true << true;
    QTest::newRow("quit when saved") << "quit" << false << false << false << true;
}

void Form1TableTest::lossOfWorkAsksFirst() {
    QFETCH(QString, action);
    QFETCH(bool, unsavedPass);
    QFETCH(bool, yes);
    QFETCH(bool, asked);
    QFETCH(bool, done);
    Bench b;
    TForm1& f = b.start();
    auto* table = &f.meterTable();
    writeFile(b.archive(), {});
    b.fillSerials({"4711", "4712"});
    // A first pass of 4711, saved; then, where the case wants one, a second pass not saved.
    recordPass(*table, 1, PassReading{"0C", "100.000", "10.00", 5}, QDateTime::currentDateTime(),
               QLocale::c());
    QTest::mouseClick(f.findChild<QPushButton*>("Button_saveDB"), Qt::LeftButton);
    if (unsavedPass) {
        recordPass(*table, 1, PassReading{"0C", "101.000", "10.00", 9},
                   QDateTime::currentDateTime(), QLocale::c());
    }
    const QString list = b.path("list.txt");
    writeFile(list, "99990000;5\n");
    b.dialogs.questionAnswers << yes;
    QSignalSpy closed(&f, &TForm1::closed);
    if (action == "clear") {
        f.findChild<QAction*>("Clear1")->trigger();
    } else if (action == "list") {
        b.dialogs.fileAnswers << list;
        f.findChild<QAction*>("Clear2")->trigger();
    } else if (action == "old") {
        f.findChild<QLineEdit*>("Edit_oldTest")->setText("4712");
        QTest::mouseClick(f.findChild<QPushButton*>("Button8"), Qt::LeftButton);
    } else {
        f.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f));
        f.findChild<QAction*>("Action_quit")->trigger();
    }
    QCOMPARE(b.dialogs.questions.size(), asked ? 1 : 0);
    if (asked) {
        const QString q = b.dialogs.questions[0];
        QVERIFY2(q.contains(unsavedPass ? "results of 1 meter are not saved" : "2 meters"),
                 qPrintable(q));
    }
    // The table as it stood, or what the action made of it.
    const QStringList before{"4711", "4712"};
    if (action == "quit") {
        QCOMPARE(closed.count(), done ? 1 : 0);
        QCOMPARE(f.isVisible(), !done);
    } else if (action == "old" && done) {
        QTRY_VERIFY2(b.serials() != before, "the old test's load replaced the table");
    } else {
        QCOMPARE(b.serials() != before, done);
    }
    if (!done) {
        QCOMPARE(table->cell(1, 6), unsavedPass ? QStringLiteral("101.000") : QString());
    }
}

void Form1TableTest::loadOldTestBringsBackMatches() {
    Bench b;
    TForm1& f = b.start();
    writeFile(b.archive(), {});
    // Two test runs of 4711 with another meter between them, and a near miss.
    b.fillSerials({"4711", "47110", "4711"});
    f.meterTable().setCell(1, 3, "100.000");
    f.meterTable().setCell(3, 3, "200.000");
    f.meterPanel(1)->setValues("4711", "100.000", "41.00", "31.00", "10.00", "0.00");
    f.meterPanel(3)->setValues("4711", "200.000", "43.00", "33.00", "10.00", "0.00");
    QTest::mouseClick(f.ui().Button_saveDB, Qt::LeftButton);
    f.ClearLabels();
    f.meterTable().ClearStringGrid();

    f.ui().Edit_oldTest->setText("4711");
    QTest::mouseClick(f.ui().Button8, Qt::LeftButton);
    QCOMPARE(b.serials(), (QStringList{"4711", "4711", ""}));
    QCOMPARE(f.meterTable().cell(1, 3), QStringLiteral("100.000"));
    QCOMPARE(f.meterTable().cell(2, 3), QStringLiteral("200.000"));
    // The status bar counts the passes of the two loaded meters, not of the empty row after.
    QTRY_COMPARE(f.findChild<QProgressBar*>("ProgressRun")->text(),
                 QStringLiteral("2 of 8 passes"));
    // Panel 1 shows the last match's temperatures behind its captions, and the export writes
    // them as they were saved.
    auto* tempF1 = f.findChild<QLabel*>("LabelTempF1");
    auto* tempR1 = f.findChild<QLabel*>("LabelTempR1");
    QVERIFY(tempF1 && tempR1);
    QCOMPARE(tempF1->text(), QStringLiteral("Inlet temp, C: 43.00"));
    QCOMPARE(tempR1->text(), QStringLiteral("Outlet temp, C: 33.00"));
    QCOMPARE(b.logLines().size(), 2); // the save's line only
    QVERIFY(b.dialogs.criticals.isEmpty());
    const QString workbook = b.path("report.xlsx");
    QVERIFY(QFile::copy(HEATBENCH_DEMO_DIR "/report.xlsx", workbook));
    QFile::setPermissions(workbook, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    f.ui().Edit_filepath->setText(workbook);
    QTest::mouseClick(f.ui().Butt_excell, Qt::LeftButton);
    QVERIFY2(b.dialogs.criticals.isEmpty(), qPrintable(b.dialogs.criticals.join('\n')));
    const auto cells = writtenCells(Entry(readZip(workbook), "xl/worksheets/sheet1.xml"));
    QCOMPARE(cells.at("J7"), QStringLiteral("number 43"));
    QCOMPARE(cells.at("K7"), QStringLiteral("number 33"));

    // A serial without records says so and leaves the operator's table and panel 1 alone.
    f.meterTable().setCell(3, 0, "typed");
    f.ui().Edit_oldTest->setText("4799");
    const QStringList logBefore = b.logLines();
    QTest::mouseClick(f.ui().Button8, Qt::LeftButton);
    QCOMPARE(b.serials(), (QStringList{"4711", "4711", "typed"}));
    QCOMPARE(b.logLines(), logBefore + QStringList{"No record of 4799 in msrs.dat."});
    QCOMPARE(tempF1->text(), QStringLiteral("Inlet temp, C: 43.00"));
    QVERIFY(b.dialogs.criticals.isEmpty());
}

void Form1TableTest::loadOldTestWithEmptySerialDoesNothing() {
    Bench b;
    TForm1& f = b.start();
    writeFile(b.archive(), {});
    b.fillSerials({"4711", "4712"});
    QTest::mouseClick(f.ui().Button8, Qt::LeftButton);
    QCOMPARE(b.serials(), (QStringList{"4711", "4712"}));
    QCOMPARE(b.logLines(), QStringList{""});
    QVERIFY(b.dialogs.criticals.isEmpty());
}

// An archive larger than one slice: the click loads the first slice and returns, the rest
// comes in batches from the event loop while the status bar tells how far it is.
void Form1TableTest::longLoadRunsFromTheEventLoop() {
    constexpr int kRecords = 4 * ArchiveLoader::RecordsPerSlice;
    Bench b;
    TForm1& f = b.start();
    QByteArray archive;
    for (int k = 0; k < kRecords; ++k) {
        measures m;
        m.serial = k % 2 ? QStringLiteral("4711") : QStringLiteral("4712");
        m.value1 = QString::number(k);
        m.forwardTemp = QString::number(k);
        const MeasuresBytes bytes = encodeMeasures(m);
        archive.append(bytes.data(), MeasuresSize);
    }
    writeFile(b.archive(), archive);
    f.ui().Edit_oldTest->setText("4711");
    QTest::mouseClick(f.ui().Button8, Qt::LeftButton);

    const auto* loader = f.findChild<ArchiveLoader*>("oldTestLoader");
    QVERIFY(loader && loader->isRunning());
    const int firstBatch = f.meterTable().gridRowCount();
    QVERIFY2(firstBatch > 2 && firstBatch <= ArchiveLoader::RecordsPerSlice / 2 + 2,
             qPrintable(QString::number(firstBatch)));
    const QRegularExpression progress(
        "Loading 4711 from msrs.dat: ([0-9]+)% \\(([0-9]+) records found\\)");
    const QRegularExpressionMatch shown = progress.match(f.StatusText(2));
    QVERIFY2(shown.hasMatch(), qPrintable(f.StatusText(2)));
    QCOMPARE(shown.captured(2).toInt(), firstBatch - 2);
    QVERIFY(shown.captured(1).toInt() < 30);
    QVERIFY(!f.ui().Button8->isEnabled());
    QVERIFY(!f.ui().Button_saveDB->isEnabled());
    // Records appended after the load began are no part of it.
    QFile grown(b.archive());
    QVERIFY(grown.open(QIODevice::Append));
    grown.write(archive.left(2 * MeasuresSize));
    grown.close();
    const qint64 archiveSize = grown.size();
    // No save, export or other load of the half-filled table, whichever way it is asked for.
    const QString list = b.dir.filePath("list.txt");
    writeFile(list, "1;1\n");
    const Ui::TForm1& ui = f.ui();
    const std::pair<const char*, std::function<void()>> ways[] = {
        {"Зареди стар тест", [&] { f.Button8Click(); }},
        {"Enter in the old-test field", [&] { QTest::keyClick(ui.Edit_oldTest, Qt::Key_Return); }},
        {"Load old test", [&] { ui.Action_loadOld->trigger(); }},
        {"Save local only", [&] { f.Button_saveDBClick(); }},
        {"File menu save", [&] { ui.Action_saveDB->trigger(); }},
        {"Load meter list", [&] { b.dialogs.fileAnswers = {list}; ui.Action_loadList->trigger(); }},
        {"Load from file", [&] { b.dialogs.fileAnswers = {list}; f.Clear2Click(); }},
        {"Send to Excell", [&] { f.Butt_excellClick(); }},
        {"File menu export", [&] { ui.Action_excell->trigger(); }},
    };
    for (const auto& [name, way] : ways) {
        way();
        QVERIFY2(f.meterTable().gridRowCount() == firstBatch, name);
        QVERIFY2(QFileInfo(b.archive()).size() == archiveSize, name);
    }
    for (QAction* a : {ui.Action_saveDB, ui.Action_loadOld, ui.Action_loadList, ui.Action_excell}) {
        QVERIFY2(!a->isEnabled(), qPrintable(a->objectName()));
    }

    QTRY_VERIFY2_WITH_TIMEOUT(!loader->isRunning(), "the archive load to finish", 10000);
    QCOMPARE(f.meterTable().gridRowCount(), kRecords / 2 + 2);
    for (int row = 1; row <= kRecords / 2; ++row) {
        QCOMPARE(f.meterTable().cell(row, 3), QString::number(2 * row - 1));
    }
    QCOMPARE(f.findChild<QLabel*>("LabelTempF1")->text(),
             "Inlet temp, C:" + QString::number(kRecords - 1));
    QVERIFY(f.ui().Button8->isEnabled());
    QVERIFY(f.ui().Button_saveDB->isEnabled());
    for (QAction* a : {f.ui().Action_saveDB, f.ui().Action_loadOld, f.ui().Action_loadList,
                       f.ui().Action_excell}) {
        QVERIFY2(a->isEnabled(), qPrintable(a->objectName()));
    }
    QCOMPARE(f.StatusText(2), QString());
    QCOMPARE(b.logLines(), QStringList{""});
    QVERIFY(b.dialogs.criticals.isEmpty());
}

void Form1TableTest::unreadableArchiveOnLoad() {
    Bench b;
    TForm1& f = b.start();
    QVERIFY(QDir(b.dir.path()).mkdir("msrs.dat")); // exists, but cannot be opened as a file
    f.ui().Edit_oldTest->setText("4711");
    QTest::mouseClick(f.ui().Button8, Qt::LeftButton);
    QCOMPARE(b.dialogs.criticals,
             QStringList{b.archive() + " is not a regular file (a directory)"});
    QCOMPARE(b.logLines(), QStringList{""});
    QVERIFY(f.ui().Button8->isEnabled());

    // Saving into it is a failed save: a log line, no error box.
    QTest::mouseClick(f.ui().Button_saveDB, Qt::LeftButton);
    QCOMPARE(b.dialogs.criticals.size(), 1);
    const QStringList lines = b.logLines();
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines[1].startsWith("Exception saving file - ") &&
                 lines[1].size() > QStringLiteral("Exception saving file - ").size(),
             qPrintable(lines[1]));
}

// ---------------------------------------------------------------------------------------------
// Workbook export

void Form1TableTest::sendToExcellWritesMeterOne_data() {
    QTest::addColumn<bool>("fromMenu");
    QTest::addColumn<bool>("layoutDialog");
    QTest::addColumn<int>("meters");
    QTest::addColumn<bool>("noViewer");
    QTest::newRow("Send to Excell") << false << true << 1 << false;
    QTest::newRow("To Excell") << true << true << 1 << false;
    // A window not yet on the screen has read no layout and made no dialog: the export places
    // cells by the dialog's fallback addresses, which carry no type codes.
    QTest::newRow("no layout dialog") << false << false << 1 << false;
    QTest::newRow("ten meters") << false << true << 10 << false;
    // A saved report that no application can show is no failure.
    QTest::newRow("no viewer") << false << true << 1 << true;
}

void Form1TableTest::sendToExcellWritesMeterOne() {
    QFETCH(bool, fromMenu);
    QFETCH(bool, layoutDialog);
    QFETCH(int, meters);
    QFETCH(bool, noViewer);
    Bench b;
    if (noViewer) {
        b.opener.failWith =
            "The workbook was saved, but no application could be started to show it.";
    }
    TForm1& f = b.start(demoLayout);
    if (layoutDialog) {
        b.withLayoutDialog();
    }
    const QString workbook = b.path("report.xlsx");
    QVERIFY(QFile::copy(HEATBENCH_DEMO_DIR "/report.xlsx", workbook));
    QFile::setPermissions(workbook, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    f.ui().Edit_filepath->setText(workbook);
    QStringList serials{"12345601"};
    for (int n = 2; n <= meters; ++n) {
        serials << QStringLiteral("123456%1").arg(n, 2, 10, QChar('0'));
    }
    b.fillSerials(serials);
    const std::map<int, QString> row1{
        {2, "04"}, {6, "2000.000"}, {12, "3000.000"}, {14, "15.20"}, {15, "150"}};
    for (const auto& [col, text] : row1) {
        f.meterTable().setCell(1, col, text);
    }
    f.meterPanel(1)->setValues("12345601", "3000.000", "45.30", "30.10", "15.20", "120.00");
    f.ui().SecondPass->setChecked(true);

    if (fromMenu) {
        f.ui().Getaddress2->trigger();
    } else {
        QTest::mouseClick(f.ui().Butt_excell, Qt::LeftButton);
    }
    QVERIFY2(b.dialogs.criticals.isEmpty(), qPrintable(b.dialogs.criticals.join('\n')));
    QCOMPARE(b.opener.opened,
             noViewer ? QStringList{} : QStringList{QFileInfo(workbook).absoluteFilePath()});
    const QString written = QStringLiteral("Report written: %1 (%2 meters, pass 2)")
                                .arg(QFileInfo(workbook).absoluteFilePath())
                                .arg(std::min(meters, 8));
    QStringList log{""};
    if (noViewer) {
        log << b.opener.failWith;
    }
    if (meters > 8) {
        log << QStringLiteral("Report holds 8 meters: meters 9 to %1 were not written.")
                   .arg(meters);
    }
    QCOMPARE(b.logLines(), log << written);
    QCOMPARE(f.StatusText(2), written);

    const auto cells = writtenCells(Entry(readZip(workbook), "xl/worksheets/sheet1.xml"));
    auto at = [&](const char* ref) {
        const auto it = cells.find(QString::fromLatin1(ref));
        return it == cells.end() ? QStringLiteral("<not written>") : it->second;
    };
    QCOMPARE(at("B4"), QStringLiteral("number 12345601"));
    QCOMPARE(at("C7"), QStringLiteral("04"));
    QCOMPARE(at("C5"), layoutDialog ? QStringLiteral("2.5m3/h") : QStringLiteral("<not written>"));
    QCOMPARE(at("C9"),
             layoutDialog ? QStringLiteral("number 60") : QStringLiteral("<not written>"));
    // SECOND: the results go to the second of the three result rows, J8 to O8.
    // The panel's temperature texts, leading blank and all, read as numbers.
    QCOMPARE(f.ReturnForwardTempValue(1), QStringLiteral(" 45.30"));
    QCOMPARE(at("J8"), QStringLiteral("number 45.3"));
    QCOMPARE(at("K8"), QStringLiteral("number 30.1"));
    QCOMPARE(at("L8"), QStringLiteral("number 15.2"));
    QCOMPARE(at("M8"), QStringLiteral("number 150"));
    QCOMPARE(at("N8"), QStringLiteral("number 2000"));
    QCOMPARE(at("O8"), QStringLiteral("number 3000"));
    QCOMPARE(at("L7"), QStringLiteral("<not written>"));
}

void Form1TableTest::sendToExcellReportsWorkbookErrors_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("message"); // "@" stands for the absolute path
    QTest::newRow("missing workbook") << "missing.xlsx"
                                      << "Cannot open the workbook '@': the file does not exist.";
    QTest::newRow("empty path") << ""
                                << "Cannot open the workbook: no file name is given.";
    QTest::newRow("read-only workbook") << "readonly.xlsx"
                                        << "The workbook '@' is read-only.";
    QTest::newRow("folder") << "folder.xlsx"
                            << "Cannot open the workbook '@': it is a directory, not a file.";
}

void Form1TableTest::sendToExcellReportsWorkbookErrors() {
    QFETCH(QString, path);
    QFETCH(QString, message);
    Bench b;
    TForm1& f = b.start(demoLayout);
    b.withLayoutDialog();
    const QString full = path.isEmpty() ? QString() : b.path(path);
    QByteArray before;
    if (path == "readonly.xlsx") {
        QVERIFY(QFile::copy(HEATBENCH_DEMO_DIR "/report.xlsx", full));
        QFile::setPermissions(full, QFileDevice::ReadOwner);
        before = readFile(full);
    } else if (path == "folder.xlsx") {
        QVERIFY(QDir(b.dir.path()).mkdir(path));
    }
    f.ui().Edit_filepath->setText(full);
    b.fillSerials({"12345601", "12345602"});
    f.SetStatusText(2, "Report written: an earlier export");
    QTest::mouseClick(f.ui().Butt_excell, Qt::LeftButton);
    QCOMPARE(b.dialogs.criticals, QStringList{message.replace("@", full)});
    QVERIFY(b.opener.opened.isEmpty());
    if (path == "missing.xlsx") {
        QVERIFY(!QFileInfo::exists(full));
    } else if (path == "readonly.xlsx") {
        QCOMPARE(readFile(full), before);
    }
    QCOMPARE(b.logLines(), QStringList{""});
    QCOMPARE(f.StatusText(2), QString());
}

QTEST_MAIN(Form1TableTest)
#include "tst_form1_table.moc"
