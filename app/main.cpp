#include "AppEnvironment.h"
#include "Dialogs.h"
#include "StartupProbe.h"
#include "TForm1.h"
#include "TForm2.h"

#include <QApplication>
#include <QDir>
#include <csignal>

int main(int argc, char* argv[]) {
#ifdef SIGXFSZ
    // A write beyond the file-size limit then fails with EFBIG, which the file writers report
    // (the workbook save, the settings file), instead of killing the program with its report
    // half done.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("heatbench"));
    // Closing the main window ends the program even while the layout dialog is open.
    app.setQuitOnLastWindowClosed(false);

    WidgetDialogs dialogs;
    AppEnvironment env;
    env.appDir = QCoreApplication::applicationDirPath();
    env.iniPath = QCoreApplication::applicationFilePath() + QStringLiteral(".ini");
    env.dialogs = &dialogs;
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
