#include "AppEnvironment.h"
#include "Dialogs.h"
#include "StartupProbe.h"
#include "TForm1.h"
#include "TForm2.h"

#include <QApplication>
#include <QDir>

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
