#pragma once

// The main window of a bench folder of its own whose settings file names the two ports, for the
// end-to-end tests over bench-sim or a pseudo-terminal of the test's.

#include "ui_TForm1.h"
#include "BenchLinks.h"
#include "AppEnvironment.h"
#include "LinkTimer.h"
#include "LogLines.h"
#include "MeterTable.h"
#include "ScriptedDialogs.h"
#include "TForm1.h"
#include "TestFiles.h"

#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <memory>

// The settings of such a bench: both links at the given speeds, the generator set up at START.
inline QByteArray benchIni(const QString& mbusPath, const QString& generatorPath, int speed = 38400,
                           int timeoutMs = 500, int frequency = 100) {
    return QStringLiteral("[Mbus]\nPort=%1\nSpeed=%2\nParity=EVEN\nTimeout=%3\n"
                          "[Generator]\nPort=%4\nSpeed=19200\nParity=NONE\n"
                          "Frequency=%5\nAutoSet=1\n")
        .arg(mbusPath)
        .arg(speed)
        .arg(timeoutMs)
        .arg(generatorPath)
        .arg(frequency)
        .toUtf8();
}

struct BenchWindow {
    QTemporaryDir dir;
    ScriptedDialogs dialogs;
    std::unique_ptr<TForm1> form;

    explicit BenchWindow(const QByteArray& ini) {
        const QString iniPath = dir.filePath("heatbench.ini");
        writeFile(iniPath, ini);
        form = std::make_unique<TForm1>(AppEnvironment{dir.path(), iniPath, &dialogs, nullptr, {}});
        form->show();
    }
    ~BenchWindow() {
        // Leave the simulator's generator quiet before the window and its ports go.
        if (form->links().pollTimer().isActive())
            form->ui().Butt_stopGenerator->click();
    }

    // The log's lines after the empty one it starts with.
    QStringList log() const { return logLinesOf(form->ui().Memo1->toPlainText()).mid(1); }
    MeterTable& table() const { return form->meterTable(); }
};
