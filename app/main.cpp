#include "AppEnvironment.h"
#include "BenchLock.h"
#include "Dialogs.h"
#include "StartupProbe.h"
#include "TForm1.h"
#include "TForm2.h"

#include <QApplication>
#include <QDir>
#include <cstdio>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("heatbench"));
    // Closing the main window ends the program even while the layout dialog is open.
    app.setQuitOnLastWindowClosed(false);

    WidgetDialogs dialogs;
    AppEnvironment env;
    env.appDir = QCoreApplication::applicationDirPath();
    env.iniPath = QCoreApplication::applicationFilePath() + QStringLiteral(".ini");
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

    TForm1 form1(env);
    TForm2 form2(
        env, [&form1](const QString& line) { form1.Log(line); }, &form1);
    form1.setLayoutDialog(&form2);
    QObject::connect(&form1, &TForm1::closed, &app, &QCoreApplication::quit, Qt::QueuedConnection);

    StartupProbe::attachIfRequested(&form1);
    form1.show();
    return app.exec();
}
