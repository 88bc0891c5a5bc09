// The main window on a real X server under a window manager: a framed window comes back where
// it was, start after start (offscreen windows have no real frame, so only a window manager
// shows whether the saved and the restored place mean the same corner), and the window's
// shortcuts work from text fields with the X11 key bindings.
//
// The test starts its own X server (Xvfb, a free display number) and openbox on it, then runs
// the window on the xcb platform.
#include "ui_TForm2.h"
#include "FakeCommPort.h"
#include "MeterTable.h"
#include "ManualTimer.h"
#include "RecordingPause.h"
#include "ScriptedDialogs.h"
#include "Settings.h"
#include "TForm1.h"
#include "TForm2.h"
#include "TestFiles.h"
#include "WindowState.h"

#include <QLineEdit>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <cstdio>
#include <memory>
#include <unistd.h>

namespace {

struct Bench {
    QTemporaryDir dir;
    ScriptedDialogs dialogs;
    FakeCommPort mbusPort, generatorPort;
    ManualTimer answerTimer, pollTimer;
    RecordingPause pause;
    std::unique_ptr<TForm1> form;

    QString ini() const { return dir.filePath("heatbench.ini"); }
    TForm1& start() {
        form.reset();
        form = std::make_unique<TForm1>(
            AppEnvironment{dir.path(),
                           ini(),
                           &dialogs,
                           nullptr,
                           {&mbusPort, &generatorPort, &answerTimer, &pollTimer, &pause}});
        return *form;
    }
};

// True once the window manager has put its frame (a title bar at least) around the window.
bool framed(const QWidget& w) { return w.frameGeometry().top() < w.geometry().top(); }

} // namespace

class Form1FramedTest : public QObject {
    Q_OBJECT
private slots:
    void placeKeptOverRestarts();
    void maximizedKeepsItsNormalPlace();
    // The X11 key bindings give line edits Ctrl+E (end of line): only here do fields claim it.
    void shortcutsFromTextFields_data();
    void shortcutsFromTextFields();
};

void Form1FramedTest::placeKeptOverRestarts() {
    Bench b;
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    QRect firstClient;
    for (int run = 1; run <= 4; ++run) {
        TForm1& f = b.start();
        f.show();
        QVERIFY2(QTest::qWaitForWindowExposed(&f),
                 qPrintable(QStringLiteral("run %1: the window is shown").arg(run)));
        QTRY_VERIFY2_WITH_TIMEOUT(framed(f), "the window manager framed the window", 5000);
        if (run == 1) {
            // A size and place the window manager would not choose by itself.
            f.resize(1000, 600);
            f.move(available.topLeft() + QPoint(37, 41));
            QTRY_COMPARE_WITH_TIMEOUT(f.pos(), available.topLeft() + QPoint(37, 41), 5000);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(f.geometry(), firstClient, 5000);
        }
        firstClient = run == 1 ? f.geometry() : firstClient;
        const QRect frame = f.frameGeometry();
        QVERIFY2(available.contains(frame), qPrintable(QStringLiteral("run %1: the frame lies on the screen").arg(run)));
        QVERIFY(f.close());
        const WindowState saved = readWindowState(IniDocument::fromFile(b.ini()));
        QVERIFY(saved.geometry);
        QCOMPARE(saved.geometry->topLeft(), frame.topLeft());
        QCOMPARE(saved.geometry->size(), firstClient.size());
    }
}

void Form1FramedTest::maximizedKeepsItsNormalPlace() {
    Bench b;
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    QRect normalFrame;
    {
        TForm1& f = b.start();
        f.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f));
        QTRY_VERIFY2_WITH_TIMEOUT(framed(f), "the window manager framed the window", 5000);
        f.resize(available.size() / 2 + QSize(150, 150));
        f.move(available.topLeft() + QPoint(25, 30));
        QTRY_COMPARE_WITH_TIMEOUT(f.pos(), available.topLeft() + QPoint(25, 30), 5000);
        normalFrame = QRect(f.pos(), f.size());
        f.showMaximized();
        QTRY_VERIFY_WITH_TIMEOUT(f.isMaximized(), 5000);
        QVERIFY(f.close());
    }
    const WindowState saved = readWindowState(IniDocument::fromFile(b.ini()));
    QVERIFY(saved.maximized);
    QCOMPARE(saved.geometry, std::optional<QRect>(normalFrame));
    TForm1& again = b.start();
    again.show();
    QVERIFY(QTest::qWaitForWindowExposed(&again));
    QTRY_VERIFY_WITH_TIMEOUT(again.isMaximized(), 5000);
    again.showNormal();
    QTRY_COMPARE_WITH_TIMEOUT(QRect(again.pos(), again.size()), normalFrame, 5000);
}

void Form1FramedTest::shortcutsFromTextFields_data() {
    QTest::addColumn<QString>("field");
    // Line edits claim Ctrl+E (end of line) and Ctrl+A; an editable drop-down holds one.
    QTest::newRow("workbook path") << "Edit_filepath";
    QTest::newRow("old test") << "Edit_oldTest";
    QTest::newRow("time-out") << "Edit_timeout";
    QTest::newRow("port drop-down") << "Combo_com1";
}

void Form1FramedTest::shortcutsFromTextFields() {
    QFETCH(QString, field);
    Bench b;
    // A display is here and soffice may be on the PATH: keep the export to the file backend.
    writeFile(b.ini(), "[MSExcel]\nApplication=file\n");
    TForm1& f = b.start();
    f.layoutDialog();
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    f.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&f));
    auto* widget = f.findChild<QWidget*>(field);
    QVERIFY(widget);
    widget->setFocus();
    QWidget* focused = QApplication::focusWidget();
    QVERIFY2(focused && (focused == widget || widget->isAncestorOf(focused)),
             qPrintable(field + " has the focus"));
    auto* workbook = f.findChild<QLineEdit*>("Edit_filepath");
    workbook->setText(b.dir.filePath("missing.xlsx"));
    const QString typed = workbook->text();

    // Keys go where a real keyboard sends them: to the focused field.
    QTest::keyClick(focused, Qt::Key_E, Qt::ControlModifier);
    QCOMPARE(b.dialogs.criticals.size(), 1); // the export ran and named the missing workbook
    QVERIFY2(b.dialogs.criticals[0].contains("missing.xlsx"), qPrintable(b.dialogs.criticals[0]));
    QCOMPARE(workbook->text(), typed);

    writeFile(b.dir.filePath("msrs.dat"), QByteArray());
    f.meterTable().setCell(1, 0, "12345601");
    QTest::keyClick(focused, Qt::Key_S, Qt::ControlModifier);
    QVERIFY2(QFileInfo(b.dir.filePath("msrs.dat")).size() > 0, "Ctrl+S saved the table");

    // Keys without Ctrl stay the field's own.
    if (auto* edit = qobject_cast<QLineEdit*>(focused)) {
        edit->clear();
        QTest::keyClicks(edit, "e");
        QCOMPARE(edit->text(), QStringLiteral("e"));
    }
}

// An X server and a window manager of the test's own, then the tests on the xcb platform.
int main(int argc, char* argv[]) {
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    const QString openbox = QStandardPaths::findExecutable(QStringLiteral("openbox"));
    if (xvfb.isEmpty() || openbox.isEmpty()) {
        std::fprintf(stderr, "Xvfb and openbox are needed (scripts/setup installs them)\n");
        return 1;
    }
    // Xvfb picks a free display and writes its number to the pipe given by -displayfd.
    int fds[2];
    if (pipe(fds) != 0) {
        std::perror("pipe");
        return 1;
    }
    QProcess server;
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.setChildProcessModifier([fds] { ::close(fds[0]); });
    server.start(xvfb, {QStringLiteral("-displayfd"), QString::number(fds[1]),
                        QStringLiteral("-screen"), QStringLiteral("0"),
                        QStringLiteral("1366x768x24"), QStringLiteral("-nolisten"),
                        QStringLiteral("tcp")});
    ::close(fds[1]);
    QByteArray display;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') {
        display.append(c);
    }
    ::close(fds[0]);
    if (display.isEmpty()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    qputenv("DISPLAY", ":" + display);
    qputenv("QT_QPA_PLATFORM", "xcb");
    QTemporaryDir openboxHome;
    QProcessEnvironment wmEnv = QProcessEnvironment::systemEnvironment();
    wmEnv.insert(QStringLiteral("HOME"), openboxHome.path());
    QProcess wm;
    wm.setProcessEnvironment(wmEnv);
    // openbox runs its start-up command once it manages the screen; windows mapped before
    // that moment may be mapped twice.
    wm.start(openbox, {QStringLiteral("--sm-disable"), QStringLiteral("--startup"),
                       QStringLiteral("echo openbox-ready")});
    while (!wm.readAllStandardOutput().contains("openbox-ready")) {
        if (!wm.waitForReadyRead(10000)) {
            std::fprintf(stderr, "openbox did not start within 10 s\n");
            return 1;
        }
    }
    int status = 0;
    {
        QApplication app(argc, argv);
        Form1FramedTest test;
        status = QTest::qExec(&test, argc, argv);
    }
    wm.terminate();
    wm.waitForFinished(3000);
    server.terminate();
    server.waitForFinished(3000);
    return status;
}

#include "tst_form1_framed.moc"
