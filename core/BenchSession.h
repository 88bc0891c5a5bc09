#pragma once
// The bench's settings file and type catalogue over a window's life: read once as the window
// starts, the window's keys written once as it closes. The window applies what start() found and
// logs its lines; nothing here knows of widgets.

#include "FoundPorts.h"
#include "Settings.h"
#include "WindowState.h"

#include <QStringList>
#include <optional>

class BenchCore;

// What the window applies as it starts.
struct BenchStart {
    // None when the settings file could not be read: the port settings get the fixed values.
    std::optional<MainSettings> main;
    WindowState window;   // its size, place and splitters
    IniDocument ini;      // the whole file (empty when unreadable), for the other parts' keys
    QStringList logLines; // a settings file or type catalogue that could not be read
};

class BenchSession {
public:
    BenchSession(BenchCore& core, QString benchDir, QString iniPath);

    // Makes the bench folder the current directory, reads the settings file, loads the bench's
    // type catalogue into the core and points the links to it for their register profiles. A catalogue that cannot be read leaves the core's
    // as it was: the bench still runs, and rows of its types show no verdict until the file is
    // mended.
    BenchStart start();
    // The ports to take from the first list of ports found after a start without a settings
    // file; none at any other time.
    std::optional<PortChoice> portsFound(const QList<PortEntry>& ports);
    // The window's keys, size and splitters into the settings file, the file's other keys kept;
    // the log's line when it could not be saved, else empty.
    QString close(const MainSettings& settings, const WindowState& window) const;

private:
    BenchCore& m_core;
    QString m_benchDir;
    QString m_iniPath;
    bool m_firstStart = false; // no settings file at start, until the ports are found
};
