#include "AppEnvironment.h"
#include "BenchCore.h"
#include "BenchLock.h"
#include "Dialogs.h"
#include "PngIconStyle.h"
#include "StartOptions.h"
#include "StartupProbe.h"
#include "TForm1.h"

#include <QApplication>
#include <QStyle>
#include <QDir>
#include <QStandardPaths>
#include <csignal>
#include <cstdio>

namespace {

QStringList rawArguments(int argc, char* argv[]) {
    QStringList list;
    for (int i = 0; i < argc; ++i) {
        list << QString::fromLocal8Bit(argv[i]);
    }
    return list;
}

} // namespace

int main(int argc, char* argv[]) {
#ifdef SIGXFSZ
    // A write beyond the file-size limit then fails with EFBIG, which the file writers report
    // (the workbook save, the settings file), instead of killing the program with its report
    // half done.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    // A write to a pipe or socket whose reader went away (the office's pipe, a closed terminal)
    // fails with EPIPE, which the writers report, instead of ending the program.
    std::signal(SIGPIPE, SIG_IGN);
    // --help and --version answer before any window system is touched.
    const StartOptions options = parseStartOptions(rawArguments(argc, argv));
    switch (options.action) {
    case StartOptions::Action::Help:
        std::fputs(qPrintable(usageText()), stdout);
        return 0;
    case StartOptions::Action::Version:
        std::fputs(qPrintable(versionText()), stdout);
        return 0;
    case StartOptions::Action::UsageError:
        std::fprintf(stderr, "heatbench: %s\n%s", qPrintable(options.error),
                     qPrintable(usageText()));
        return 2;
    case StartOptions::Action::Run:
        break;
    }

    if (displayMissing(requestedPlatform(rawArguments(argc, argv),
                                         qEnvironmentVariable("QT_QPA_PLATFORM")),
                       qEnvironmentVariable("DISPLAY"), qEnvironmentVariable("WAYLAND_DISPLAY"))) {
        std::fprintf(stderr, "%s\n", qPrintable(NoDisplayText));
        return 2;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("heatbench"));
    QApplication::setStyle(new PngIconStyle(QApplication::style()->name()));
    // Closing the main window ends the program even while the layout dialog is open.
    app.setQuitOnLastWindowClosed(false);

    // A picture or measurement run closes its window itself, with nobody at the screen: a box
    // asking before the passes it recorded are lost would hold it open for ever.
    WidgetDialogs widgetDialogs;
    UnattendedDialogs unattendedDialogs;
    Dialogs& dialogs = StartupProbe::requested() ? static_cast<Dialogs&>(unattendedDialogs)
                                                 : widgetDialogs;
    BenchFolder bench;
    try {
        bench = chooseBenchFolder(
            options.benchDir, QCoreApplication::applicationDirPath(),
            QStandardPaths::writableLocation(QStandardPaths::AppDataLocation), userMayWriteDir);
        prepareBenchFolder(bench);
    } catch (const BenchFolderError& e) {
        std::fprintf(stderr, "heatbench: %s\n", e.what());
        dialogs.critical(nullptr, QString::fromUtf8(e.what()));
        return 1;
    }

    AppEnvironment env;
    env.appDir = bench.path;
    env.iniPath = QDir(bench.path).filePath(QStringLiteral("heatbench.ini"));
    env.dialogs = &dialogs;

    // One instance per bench folder. A second one says so and ends before it reads or writes
    // any file of the folder: on standard error always, in a box too where someone can see it.
    BenchLock benchLock(env.appDir);
    if (benchLock.state() != BenchLock::State::Held) {
        std::fprintf(stderr, "%s\n", qPrintable(benchLock.message()));
    }
    if (benchLock.state() == BenchLock::State::HeldElsewhere) {
        const QString platform = QGuiApplication::platformName();
        if (platform != QLatin1String("offscreen") && platform != QLatin1String("minimal")) {
            dialogs.critical(nullptr, benchLock.message());
        }
        return 1;
    }
    QDir::setCurrent(env.appDir);

    // The bench below the window: the meter table and the two serial links over the real
    // ports. It outlives the window, which only shows and drives it.
    BenchCore core;
    TForm1 form1(env, core);
    QObject::connect(&form1, &TForm1::closed, &app, &QCoreApplication::quit, Qt::QueuedConnection);

    // Said in the window too: a lock taken over, or a folder where nothing can be saved.
    if (benchLock.state() == BenchLock::State::Unavailable) {
        form1.Log(benchLock.message());
    } else if (!benchLock.takeOverNote().isEmpty()) {
        form1.Log(benchLock.takeOverNote());
    }

    StartupProbe::attachIfRequested(&form1);
    // Who works at the bench is asked where someone can answer; an unattended start (no
    // display, or a start that only takes a picture of the window or measures it) takes the
    // system user.
    const QString display = QGuiApplication::platformName();
    if (display != QLatin1String("offscreen") && display != QLatin1String("minimal") &&
        !StartupProbe::requested()) {
        form1.askOperator();
    }
    form1.show();
    return app.exec();
}
