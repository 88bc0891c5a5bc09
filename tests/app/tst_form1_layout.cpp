// The main window's layout on small screens, its keyboard and its saved size: every control
// inside the window and clear of the others, nothing moving while a run fills the panels, the
// File menu's shortcuts, and the [Window] state carried over to the next start.
#include "ui_TForm1.h"
#include "BenchLinks.h"
#include "ChartArea.h"
#include "FakeCommPort.h"
#include "FrameBuilder.h"
#include "GeneratorLink.h"
#include "LayoutCheck.h"
#include "ManualTimer.h"
#include "MeterColumns.h"
#include "MeterGridView.h"
#include "MeterPanel.h"
#include "MeterTable.h"
#include "RecordingPause.h"
#include "ScriptedDialogs.h"
#include "Settings.h"
#include "TForm1.h"
#include "TestFiles.h"
#include "WindowState.h"

#include <QAbstractButton>
#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QToolTip>
#include <QtTest>
#include <cmath>
#include <memory>

namespace {

QByteArray bytes(const mbus::test::Bytes& b) {
    return QByteArray(reinterpret_cast<const char*>(b.data()), qsizetype(b.size()));
}

// A heat meter answer of serial 1234560n at address n, with a wide energy and flow.
QByteArray heatAnswer(int n, std::uint32_t energy) {
    mbus::test::Header h;
    h.id = 0x12345600u + std::uint32_t(n);
    h.a = std::uint8_t(n);
    h.medium = 0x04;
    h.version = 0x0C;
    return bytes(mbus::test::longFrame(h, {0x04,
                                           0x06,
                                           std::uint8_t(energy),
                                           std::uint8_t(energy >> 8),
                                           std::uint8_t(energy >> 16),
                                           std::uint8_t(energy >> 24),
                                           0x0A,
                                           0x5A,
                                           0x52,
                                           0x06,
                                           0x0A,
                                           0x5E,
                                           0x37,
                                           0x04,
                                           0x04,
                                           0x3B,
                                           0x9F,
                                           0x86,
                                           0x01,
                                           0x00}));
}

struct Bench {
    QTemporaryDir dir;
    ScriptedDialogs dialogs;
    FakeCommPort mbusPort, generatorPort;
    ManualTimer answerTimer, pollTimer;
    RecordingPause pause;
    std::unique_ptr<TForm1> form;

    QString ini() const { return dir.filePath("heatbench.ini"); }
    TForm1& start() {
        form = std::make_unique<TForm1>(
            AppEnvironment{dir.path(),
                           ini(),
                           &dialogs,
                           nullptr,
                           {&mbusPort, &generatorPort, &answerTimer, &pollTimer, &pause}});
        return *form;
    }
    // An answer in two receive events: the time-out finds bytes, the whole frame ends the read.
    void answer(const QByteArray& a) {
        mbusPort.receive(a.left(10));
        QVERIFY(answerTimer.fire());
        mbusPort.receive(a.mid(10));
        QVERIFY(answerTimer.fire());
    }
    // A test run starts by resetting each meter: its acknowledge, then the quiet interval.
    void acknowledgeReset() {
        mbusPort.receive(QByteArray(1, char(0xE5)));
        QVERIFY(answerTimer.fire());
    }
};

QRect geometryIn(const QWidget* w, const QWidget* window) {
    return {w->mapTo(window, QPoint(0, 0)), w->size()};
}

} // namespace

class Form1LayoutTest : public QObject {
    Q_OBJECT
private slots:
    void layoutOnSmallScreens_data();
    void layoutOnSmallScreens();
    void resultsInViewWithoutScrolling_data();
    void resultsInViewWithoutScrolling();
    void nothingMovesWhileARunFillsThePanels();
    void chartPlotsStayPutAsValuesChange();
    void shortcuts();
    void tabReachesEveryControl();
    void accessibleNamesFollowState();
    void windowStateSavedAndRestored();
    void windowStateClampedToTheScreen_data();
    void windowStateClampedToTheScreen();
};

void Form1LayoutTest::layoutOnSmallScreens_data() {
    QTest::addColumn<QSize>("screen");
    QTest::addColumn<bool>("fitsWhole"); // no scrolling of the window's content needed
    QTest::newRow("1366x768") << QSize(1366, 768) << true;
    QTest::newRow("1366x768 less title bar and taskbar") << QSize(1366, 700) << true;
    QTest::newRow("1024x768") << QSize(1024, 768) << false;
}

void Form1LayoutTest::layoutOnSmallScreens() {
    QFETCH(QSize, screen);
    QFETCH(bool, fitsWhole);
    Bench b;
    TForm1& f = b.start();
    f.resize(screen);
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    QCOMPARE(f.size(), screen); // the window keeps the size it was given

    const QList<QWidget*> all = controls(&f);
    QVERIFY2(all.size() > 100, "the panels' labels and the controls are found");
    auto* outer = f.findChild<QScrollArea*>("WindowScroll");
    QVERIFY(outer);
    if (fitsWhole) {
        QCOMPARE(outer->horizontalScrollBar()->maximum(), 0);
        QCOMPARE(outer->verticalScrollBar()->maximum(), 0);
    }

    scrollHome(&f);
    const QString overlap = firstOverlap(&f);
    QVERIFY2(overlap.isEmpty(), qPrintable(overlap));

    for (QWidget* w : all) {
        scrollHome(&f);
        scrollTo(w);
        const QRect shown = shownRect(w, &f);
        // The views, and what spans the width of a scrolling area (separator lines, the
        // chart's heading), may be larger than the area that shows them.
        const QSize area = innermostViewport(w);
        const bool large = w == f.ui().Grid_meters || w == f.ui().Memo1 || w->width() > area.width() ||
                           w->height() > area.height();
        if (large) {
            QVERIFY2(shown.height() >= std::min({60, w->height(), area.height()}) &&
                         shown.width() >= std::min(200, area.width()),
                     qPrintable(w->objectName() + " shows a usable part"));
        } else {
            QVERIFY2(shown.size() == w->size(),
                     qPrintable(w->objectName() + " can be scrolled into view whole"));
        }
    }
}

void Form1LayoutTest::resultsInViewWithoutScrolling_data() {
    QTest::addColumn<QSize>("screen");
    QTest::addColumn<bool>("wholeRow"); // every result column in view, not only the first
    QTest::addColumn<bool>("pulsesFinalThird"); // "Pulses Final-Third" in view as well
    QTest::newRow("1366x768") << QSize(1366, 768) << true << true;
    QTest::newRow("1366x768 less title bar and taskbar") << QSize(1366, 700) << true << true;
    QTest::newRow("1920x1080") << QSize(1920, 1080) << true << true;
    QTest::newRow("1024x768") << QSize(1024, 768) << false << false;
}

// Eight meters with four passes each: the serials, the four values, "Pulses Final-Third" and
// each row's error in the table, the error and verdict columns of the results list show
// without scrolling anything, and the panels' texts are whole. At every size no header or cell
// of the table is cut: a narrow column shows its header's short form, the whole one in the
// tooltip.
void Form1LayoutTest::resultsInViewWithoutScrolling() {
    QFETCH(QSize, screen);
    QFETCH(bool, wholeRow);
    QFETCH(bool, pulsesFinalThird);
    Bench b;
    TForm1& f = b.start();
    MeterTable& t = f.meterTable();
    t.setGridRowCount(9);
    const int values[] = {MeterColumn::FirstValue, MeterColumn::SecondValue,
                          MeterColumn::ThirdValue, MeterColumn::FinalValue};
    for (int row = 1; row <= 8; ++row) {
        t.setCell(row, MeterColumn::Serial, QStringLiteral("1234560%1").arg(row));
        t.setCell(row, MeterColumn::Address, QString::number(row));
        for (int pass = 0; pass < 4; ++pass) {
            t.setCell(row, values[pass], QStringLiteral("%1.000").arg(1000 * row + 10 * pass));
            t.setCell(row, values[pass] + 1, QString::number(1000 * pass));
            t.setCell(row, values[pass] + 2, QStringLiteral("30.10"));
        }
        t.setCell(row, MeterColumn::PulsesFinalThird, QStringLiteral("1000"));
        f.meterPanel(row)->setValues(QStringLiteral("1234560%1").arg(row), "1234567.890",
                                     "123.45", "123.45", "123.45", "123456.78");
    }
    f.resize(screen);
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    QTableView* grid = f.ui().Grid_meters;
    auto* results = f.findChild<QTableView*>("resultsList");
    QVERIFY(results);
    QTRY_COMPARE_WITH_TIMEOUT(results->model()->rowCount(), 8, 2000); // the results follow
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QCoreApplication::processEvents();
    scrollHome(&f);

    auto inView = [&](QTableView* view, int row, int col) {
        const QRect cell = view->visualRect(view->model()->index(row, col));
        return !cell.isEmpty() && view->viewport()->rect().contains(cell);
    };
    for (QTableView* view : wholeRow ? QList<QTableView*>{grid, results} : QList<QTableView*>{grid}) {
        QVERIFY2(shownRect(view, &f).size() == view->size(),
                 qPrintable(view->objectName() + " shows whole in the window"));
        QCOMPARE(view->horizontalScrollBar()->value(), 0);
        QCOMPARE(view->verticalScrollBar()->value(), 0);
    }
    QList<int> gridColumns = {MeterColumn::Serial};
    if (wholeRow) {
        gridColumns << MeterColumn::FirstValue << MeterColumn::SecondValue
                    << MeterColumn::ThirdValue << MeterColumn::FinalValue;
    }
    if (pulsesFinalThird) {
        gridColumns << MeterColumn::PulsesFinalThird;
    }
    for (int row = 0; row < 8; ++row) {
        for (int col : gridColumns) {
            QVERIFY2(inView(grid, row, col),
                     qPrintable(QStringLiteral("table row %1, %2 in view")
                                    .arg(row + 1)
                                    .arg(t.cell(0, col))));
        }
        // Each row's error (and verdict, where the meter has one) beside its number.
        QHeaderView* numbers = grid->verticalHeader();
        QVERIFY(numbers->isVisible());
        QVERIFY2(numbers->sectionViewportPosition(row) >= 0 &&
                     numbers->sectionViewportPosition(row) + numbers->sectionSize(row) <=
                         numbers->viewport()->height(),
                 qPrintable(QStringLiteral("row header %1 in view").arg(row + 1)));
        const QString mark = t.headerData(row, Qt::Vertical).toString();
        QVERIFY2(mark.endsWith(" %") &&
                     numbers->sizeHint().width() >=
                         numbers->fontMetrics().horizontalAdvance(mark),
                 qPrintable("row header shows " + mark + " whole"));
    }
    // The results list shows the error and the verdict beside the serial.
    const QList<int> resultColumns =
        wholeRow ? QList<int>{1, 7, 8} : QList<int>{1}; // serial, error, verdict
    for (int col : resultColumns) {
        QVERIFY2(inView(results, 0, col),
                 qPrintable(QStringLiteral("result column %1 in view")
                                .arg(results->model()->headerData(col, Qt::Horizontal)
                                         .toString())));
    }

    // No text cut inside its column: headers whole or in their short form, cells whole.
    QHeaderView* columns = grid->horizontalHeader();
    const int headerMargin = columns->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, columns);
    const int cellMargins =
        2 * (grid->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, grid) + 1);
    for (int col = 0; col < t.colCount(); ++col) {
        const QString shown = shownHeaderText(t.cell(0, col), columns->fontMetrics(),
                                              columns->sectionSize(col) - 2 * headerMargin);
        QVERIFY2(!shown.contains(u'\u2026'),
                 qPrintable(QStringLiteral("header %1 shows as %2").arg(t.cell(0, col), shown)));
        for (int row = 1; row <= 8; ++row) {
            // The view lays the text out at its unrounded width, inside the grid line.
            QVERIFY2(std::ceil(QFontMetricsF(grid->font()).horizontalAdvance(t.cell(row, col))) +
                             cellMargins + 1 <=
                         grid->columnWidth(col),
                     qPrintable(QStringLiteral("row %1, %2 whole").arg(row).arg(t.cell(0, col))));
        }
    }
    // The results list likewise: each column fits its header and its texts.
    for (int col = 0; col < results->model()->columnCount(); ++col) {
        QStringList texts{results->model()->headerData(col, Qt::Horizontal).toString()};
        for (int row = 0; row < results->model()->rowCount(); ++row) {
            texts << results->model()->index(row, col).data().toString();
        }
        for (const QString& text : texts) {
            QVERIFY2(std::ceil(QFontMetricsF(results->font()).horizontalAdvance(text)) +
                             cellMargins + 1 <=
                         results->columnWidth(col),
                     qPrintable(QStringLiteral("result column %1 holds %2 whole").arg(col).arg(text)));
        }
    }
    if (pulsesFinalThird && screen.width() < 1920) {
        // Beside the panels the column is narrow: its short header, the whole one in the tooltip.
        QCOMPARE(shownHeaderText(t.cell(0, MeterColumn::PulsesFinalThird), columns->fontMetrics(),
                                 columns->sectionSize(MeterColumn::PulsesFinalThird) -
                                     2 * headerMargin),
                 QStringLiteral("Pulses F-T"));
        const QPoint at(columns->sectionViewportPosition(MeterColumn::PulsesFinalThird) + 5,
                        columns->height() / 2);
        QHelpEvent help(QEvent::ToolTip, at, columns->viewport()->mapToGlobal(at));
        QCoreApplication::sendEvent(columns->viewport(), &help);
        QVERIFY2(QToolTip::text().startsWith(QStringLiteral("Pulses Final-Third: ")),
                 qPrintable(QToolTip::text()));
        QToolTip::hideText();
    }

    // Every panel text shows whole: no label narrower than its text, none cut by the window.
    for (int n = 1; n <= 8; ++n) {
        MeterPanel* p = f.meterPanel(n);
        for (QLabel* l : {p->LabelSerial, p->LabelValue, p->LabelFlow, p->LabelTempF,
                          p->LabelTempR, p->LabelDeltaT}) {
            QVERIFY2(l->contentsRect().width() >= l->fontMetrics().horizontalAdvance(l->text()),
                     qPrintable(l->objectName() + " wide enough for " + l->text()));
            QVERIFY2(shownRect(l, &f).size() == l->size(),
                     qPrintable(l->objectName() + " shows whole without scrolling"));
        }
    }
}

void Form1LayoutTest::nothingMovesWhileARunFillsThePanels() {
    Bench b;
    TForm1& f = b.start();
    f.resize(1024, 740); // where the window once grew itself to 1149 x 890
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    for (int n = 1; n <= 8; ++n) {
        f.meterTable().addRow(n);
        f.meterTable().setCell(n, 0, QStringLiteral("1234560%1").arg(n));
        f.meterTable().setCell(n, 1, QString::number(n));
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    const QRect start = geometryIn(f.ui().Butt_start, &f);
    const QRect table = geometryIn(f.ui().Grid_meters, &f);
    const QRect firstPanel = geometryIn(f.meterPanel(1), &f);

    QTest::mouseClick(f.ui().Butt_start, Qt::LeftButton);
    QCOMPARE(f.ui().Butt_start->text(), QStringLiteral("STOP"));
    for (int n = 1; n <= 8; ++n) {
        b.acknowledgeReset();
    }
    for (int n = 1; n <= 8; ++n) {
        b.generatorPort.receive("99999\n\r");
        b.pollTimer.fire();
        b.pollTimer.fire();
        b.answer(heatAnswer(n, 0x7FFFFFFFu));
    }
    QVERIFY(f.meterPanel(8)->LabelValue->text().size() > QStringLiteral("Energy, kWh: 1").size());
    QCOMPARE(f.ui().Label_pulses->text(), QStringLiteral("99999"));
    f.SetStatusText(0, QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART-if00 - "
                                      "2400,8,EVEN"));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QCoreApplication::processEvents();

    QCOMPARE(f.size(), QSize(1024, 740));
    QCOMPARE(geometryIn(f.ui().Butt_start, &f), start);
    QCOMPARE(geometryIn(f.ui().Grid_meters, &f), table);
    QCOMPARE(geometryIn(f.meterPanel(1), &f), firstPanel);
    // The long value is cut on screen only: the label keeps it whole for the archive and export.
    QVERIFY(f.meterPanel(8)->LabelValue->sizeHint().width() <
            f.meterPanel(8)->LabelValue->fontMetrics().horizontalAdvance(
                f.meterPanel(8)->LabelValue->text()));
}

// The charts' plots keep their place while readings, pulse counts and serials of every length
// come and go; they follow only the chart's own size.
void Form1LayoutTest::chartPlotsStayPutAsValuesChange() {
    Bench b;
    TForm1& f = b.start();
    f.resize(1366, 768);
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    auto* tabs = f.findChild<QTabWidget*>("chartTabs");
    QVERIFY(tabs);
    tabs->setCurrentIndex(1);
    ChartArea* chart = f.ui().Chart1;
    MeterTable& t = f.meterTable();
    const int values[] = {MeterColumn::FirstValue, MeterColumn::SecondValue,
                          MeterColumn::ThirdValue, MeterColumn::FinalValue};
    // Three meters of `serialBase` + row, each pass `step` kWh and `pulses` pulses further on.
    auto fill = [&](qint64 serialBase, double first, double step, qint64 pulses) {
        t.setGridRowCount(4);
        for (int row = 1; row <= 3; ++row) {
            t.setCell(row, MeterColumn::Serial, QString::number(serialBase + row));
            t.setCell(row, MeterColumn::Address, QString::number(row));
            t.setCell(row, MeterColumn::Type, row == 3 ? QStringLiteral("0C") : QStringLiteral("07"));
            for (int pass = 0; pass < 4; ++pass) {
                t.setCell(row, values[pass], QString::number(first + row * step * pass, 'f', 3));
                t.setCell(row, values[pass] + 1, QString::number(pulses * (pass + 1)));
                t.setCell(row, values[pass] + 2, QStringLiteral("30.10"));
            }
        }
        f.ui().Grid_meters->setCurrentIndex(t.index(0, 0));
    };
    auto shown = [&](const QString& serial) {
        return chart->focusLabel->text() == QStringLiteral("Row 1, serial %1: 4 passes").arg(serial) &&
               chart->results().size() == 3;
    };
    auto plots = [&] {
        QList<QRectF> areas;
        for (QChartView* view : {chart->passView(), chart->runView(), chart->verdictView()}) {
            areas << view->chart()->plotArea();
        }
        return areas;
    };

    fill(0, 1.0, 1.0, 1);
    QTRY_VERIFY2_WITH_TIMEOUT(shown("1"), "the charts showing the short values", 5000);
    const QList<QRectF> small = plots();
    for (const QRectF& area : small) {
        QVERIFY2(area.width() > 20 && area.height() > 20, "a plot with room to show something");
    }
    fill(12345600, 8888000.0, 1000.0, 99999);
    QTRY_VERIFY2_WITH_TIMEOUT(shown("12345601"), "the charts showing the long values", 5000);
    QCOMPARE(plots(), small);
    // The results list's note of the lone 0C meter is a sentence; its column holds it whole.
    QTableView* results = chart->resultsList;
    const QModelIndex note = results->model()->index(2, 9);
    QCOMPARE(note.data().toString(), QStringLiteral("only meter of its type"));
    QVERIFY2(results->fontMetrics().horizontalAdvance(note.data().toString()) <
                 results->columnWidth(9),
             "the note column as wide as its note");

    // A larger chart, a larger plot.
    f.resize(1920, 1080);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QTRY_VERIFY2_WITH_TIMEOUT(plots().at(0).width() > small.at(0).width(),
                              "the pass chart's plot following its larger view", 2000);
}

void Form1LayoutTest::shortcuts() {
    Bench b;
    TForm1& f = b.start();
    f.show();
    QApplication::setActiveWindow(&f);
    QVERIFY(QTest::qWaitForWindowActive(&f));
    f.meterTable().setCell(1, 0, "12345601");
    f.meterTable().setCell(1, 1, "1");

    // F5 starts and stops the run, whatever control has the focus.
    f.ui().Edit_filepath->setFocus();
    QTest::keyClick(&f, Qt::Key_F5);
    QCOMPARE(f.ui().Butt_start->text(), QStringLiteral("STOP"));
    QTest::keyClick(&f, Qt::Key_F5);
    QCOMPARE(f.ui().Butt_start->text(), QStringLiteral("START"));

    writeFile(b.dir.filePath("msrs.dat"), QByteArray()); // the bench's archive
    // Ctrl+S saves to the archive, Ctrl+L with an empty old-test field takes the focus there,
    // Enter in it loads the archived test back.
    QTest::keyClick(&f, Qt::Key_S, Qt::ControlModifier);
    QVERIFY2(QFileInfo(b.dir.filePath("msrs.dat")).size() > 0,
             qPrintable("Ctrl+S appended to msrs.dat; log: " + f.ui().Memo1->toPlainText()));
    f.meterTable().ClearStringGrid();
    QTest::keyClick(&f, Qt::Key_L, Qt::ControlModifier);
    QVERIFY(f.ui().Edit_oldTest->hasFocus());
    QTest::keyClicks(f.ui().Edit_oldTest, "12345601");
    QTest::keyClick(f.ui().Edit_oldTest, Qt::Key_Return);
    QCOMPARE(f.meterTable().cell(1, 0), QStringLiteral("12345601"));
    f.meterTable().ClearStringGrid();
    QTest::keyClick(&f, Qt::Key_L, Qt::ControlModifier); // the field has a serial: it loads
    QCOMPARE(f.meterTable().cell(1, 0), QStringLiteral("12345601"));

    // Ctrl+O loads a meter list.
    const QString list = b.dir.filePath("meters.txt");
    writeFile(list, "11112222;22\n33334444;44\n");
    b.dialogs.fileAnswers << list;
    QTest::keyClick(&f, Qt::Key_O, Qt::ControlModifier);
    QCOMPARE(f.meterTable().cell(2, 0), QStringLiteral("33334444"));

    // Ctrl+E exports: to a workbook that is not there, which the error box names.
    f.ui().Edit_filepath->setText(b.dir.filePath("missing.xlsx"));
    QTest::keyClick(&f, Qt::Key_E, Qt::ControlModifier);
    QCOMPARE(b.dialogs.criticals.size(), 1);
    QVERIFY2(b.dialogs.criticals[0].contains("missing.xlsx"), qPrintable(b.dialogs.criticals[0]));

    // The menu shows the same commands with their keys (beside the archive and export items);
    // Ctrl+Q closes (and saves) the window.
    QStringList menu;
    for (QAction* a : f.ui().File1->actions()) {
        if (!a->shortcut().isEmpty()) {
            menu << a->text() + u'\t' + a->shortcut().toString();
        }
    }
    QCOMPARE(menu,
             (QStringList{"Load meter list...\tCtrl+O", "Save local only\tCtrl+S",
                          "Send to Excell\tCtrl+E", "Load old test\tCtrl+L", "Quit\tCtrl+Q"}));
    QCOMPARE(f.ui().File1->title(), QStringLiteral("&File"));
    QCOMPARE(f.ui().Options1->title(), QStringLiteral("&Options"));
    QSignalSpy closed(&f, &TForm1::closed);
    QTest::keyClick(&f, Qt::Key_Q, Qt::ControlModifier);
    QCOMPARE(closed.count(), 1);
    QVERIFY(QFile::exists(b.ini()));
}

void Form1LayoutTest::tabReachesEveryControl() {
    Bench b;
    TForm1& f = b.start();
    f.show();
    QApplication::setActiveWindow(&f);
    QVERIFY(QTest::qWaitForWindowActive(&f));
    auto* grid = f.findChild<QTableView*>("Grid_meters");
    grid->setFocus();
    QVERIFY(grid->hasFocus());
    // Tab from the table leaves it, and a round of Tabs comes back to it having passed every
    // button and field of the window.
    QSet<QString> reached;
    for (int i = 0; i < 200; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* now = QApplication::focusWidget();
        QVERIFY2(now, "a control has the focus");
        if (now == grid) {
            break;
        }
        reached << now->objectName();
    }
    QVERIFY2(QApplication::focusWidget() == grid, "Tab came round to the table again");
    QStringList missed;
    for (QWidget* w : f.findChildren<QWidget*>()) {
        const bool control = qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w) ||
                             qobject_cast<QComboBox*>(w);
        // Tab enters a group of radio buttons at its checked one; the arrow keys choose.
        const auto* radio = qobject_cast<QRadioButton*>(w);
        if (radio && !radio->isChecked()) {
            continue;
        }
        if (control && w->isVisibleTo(&f) && w->isEnabled() && w->focusPolicy() != Qt::NoFocus &&
            !w->objectName().isEmpty() && !w->objectName().startsWith("qt_") &&
            !qobject_cast<QComboBox*>(w->parentWidget()) && !reached.contains(w->objectName())) {
            missed << w->objectName();
        }
    }
    QVERIFY2(missed.isEmpty(), qPrintable("not reached by Tab: " + missed.join(", ")));
    QVERIFY(reached.contains("Butt_excell"));
    QVERIFY(reached.contains("Button_saveDB"));
}

void Form1LayoutTest::accessibleNamesFollowState() {
    Bench b;
    TForm1& f = b.start();
    f.meterTable().setCell(1, 0, "12345601");
    f.meterTable().setCell(1, 1, "1");
    QCOMPARE(f.ui().Butt_start->accessibleName(), QStringLiteral("START"));
    f.ui().Butt_start->click();
    QCOMPARE(f.ui().Butt_start->accessibleName(), QStringLiteral("STOP"));
    f.ui().Butt_start->click();
    QCOMPARE(f.ui().Butt_start->accessibleName(), QStringLiteral("START"));

    emit f.links().generator().pulsesChanged(QStringLiteral("123"));
    QCOMPARE(f.ui().Label_pulses->text(), QStringLiteral("123"));
    QCOMPARE(f.ui().Label_pulses->accessibleName(), QStringLiteral("Текущи импулси: 123"));

    f.SetStatusText(0, QStringLiteral("COM1 is closed"));
    QCOMPARE(f.findChild<QLabel*>(QStringLiteral("StatusPanel%1").arg(0))->accessibleName(), QStringLiteral("COM1 is closed"));
    f.SetStatusText(0, QString());
    QVERIFY(!f.findChild<QLabel*>(QStringLiteral("StatusPanel%1").arg(0))->accessibleName().isEmpty());

    // Every control the operator can reach says what it is for.
    for (QWidget* w : controls(&f)) {
        if (qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w) ||
            qobject_cast<QComboBox*>(w)) {
            QVERIFY2(!w->toolTip().isEmpty(), qPrintable(w->objectName() + " has a tooltip"));
        }
    }
    // The labels of the time-out, the address and the old test lead to their fields.
    QCOMPARE(f.findChild<QLabel*>("Label_timeout")->buddy(), f.ui().Edit_timeout);
    QCOMPARE(f.ui().Label2->buddy(), f.ui().Edit_mbusAddress);
    QCOMPARE(f.findChild<QLabel*>("Label_oldTest")->buddy(), f.ui().Edit_oldTest);
}

void Form1LayoutTest::windowStateSavedAndRestored() {
    Bench b;
    writeFile(b.ini(), "[Mbus]\nPort=COM4\n");
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect placed(available.topLeft() + QPoint(20, 30),
                       available.size() - QSize(60, 50)); // inside the screen
    QRect framePlace; // the frame's corner and the inside's size, as move() and resize() take them
    {
        TForm1& f = b.start();
        QVERIFY2(available.contains(f.geometry()), "a first start fits the screen");
        QVERIFY(f.windowTitle().startsWith(QStringLiteral("heatbench \u2014 ")));
        QVERIFY(f.windowTitle().endsWith(QDir::toNativeSeparators(b.dir.path())));
        QCOMPARE(f.objectName(), QStringLiteral("Form1"));
        f.show();
        f.setGeometry(placed);
        QVERIFY(QTest::qWaitForWindowExposed(&f));
        const int total = f.ui().Splitter1->sizes().value(0) + f.ui().Splitter1->sizes().value(1);
        f.ui().Splitter1->setSizes({total / 3, total - total / 3});
        framePlace = QRect(f.pos(), f.size());
        QVERIFY(f.close());
    }
    const IniDocument ini = IniDocument::fromFile(b.ini());
    QCOMPARE(ini.value("Window", "Width").value_or("none"), QString::number(placed.width()));
    QCOMPARE(ini.value("Mbus", "Port"), std::optional<QString>("COM4")); // nothing else lost
    const WindowState saved = readWindowState(ini);
    QCOMPARE(saved.geometry, std::optional<QRect>(framePlace));
    QCOMPARE(saved.panelSplit.size(), 2);

    TForm1& again = b.start();
    again.show();
    QVERIFY(QTest::qWaitForWindowExposed(&again));
    QCOMPARE(again.geometry(), placed);
    QCOMPARE(again.ui().Splitter1->sizes(), saved.panelSplit);
    QCOMPARE(again.ui().Splitter2->sizes(), saved.tableSplit);
    QCOMPARE(again.ui().TableChartSplitter->sizes(), saved.chartSplit);

    // A size and place saved on a larger screen come back on this one.
    writeFile(b.ini(), "[Window]\nLeft=-3000\nTop=-3000\nWidth=9000\nHeight=9000\n");
    TForm1& moved = b.start();
    QVERIFY2(available.contains(moved.geometry()), "the window lies on the screen");
}

void Form1LayoutTest::windowStateClampedToTheScreen_data() {
    QTest::addColumn<QRect>("wanted");
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QRect>("placed");
    const QRect screen(0, 0, 1366, 728);
    QTest::newRow("fits") << QRect(10, 20, 800, 600) << screen << QRect(10, 20, 800, 600);
    QTest::newRow("off to the left and above")
        << QRect(-3000, -50, 800, 600) << screen << QRect(0, 0, 800, 600);
    QTest::newRow("past the right edge")
        << QRect(1200, 500, 800, 600) << screen << QRect(566, 128, 800, 600);
    QTest::newRow("larger than the screen")
        << QRect(100, 100, 1920, 1080) << screen << QRect(0, 0, 1366, 728);
    QTest::newRow("second screen on the right")
        << QRect(1500, 40, 800, 600) << QRect(1366, 0, 1024, 768) << QRect(1500, 40, 800, 600);
}

void Form1LayoutTest::windowStateClampedToTheScreen() {
    QFETCH(QRect, wanted);
    QFETCH(QRect, available);
    QFETCH(QRect, placed);
    QCOMPARE(clampToScreen(wanted, available), placed);
}

QTEST_MAIN(Form1LayoutTest)
#include "tst_form1_layout.moc"
