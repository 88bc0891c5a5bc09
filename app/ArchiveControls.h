#pragma once

// The window's way into the measurement archive: "Зареди стар тест" for a serial (one load at a
// time) and the archive browser of File > "Archive..." (made at its first use), whose chosen
// serial loads the same way. A failed load goes to the error box, its outcome to the browser.

#include <QObject>
#include <QString>
#include <functional>

class ArchiveBrowser;
class Dialogs;
class MeterTable;
class OldTestLoading;
class QWidget;

class ArchiveControls : public QObject {
    Q_OBJECT
public:
    // `mayLose()` asks before a load replaces the table's work; the boxes belong to `window`.
    ArchiveControls(MeterTable& table, const QString& archivePath, Dialogs& dialogs, QWidget& window,
                    std::function<bool()> mayLose);

    // Its loadingChanged, statusText, logLine and lastTemps are the window's to show.
    OldTestLoading& loading() const { return *m_loading; }
    bool loadRunning() const;
    // Nothing while a load runs, or when the operator keeps the table. False for an empty
    // serial: there is nothing to load, and the caller asks for one.
    bool load(const QString& serial);
    // Opened afresh each time: the archive may have grown since.
    void showBrowser();

private:
    QString m_archivePath;
    Dialogs& m_dialogs;
    QWidget& m_window;
    std::function<bool()> m_mayLose;
    OldTestLoading* m_loading;
    ArchiveBrowser* m_browser = nullptr;
};
