#include "BenchSession.h"

#include "BenchCore.h"
#include "MeterTypes.h"

#include <QDir>
#include <QFileInfo>
#include <utility>

BenchSession::BenchSession(BenchCore& core, QString benchDir, QString iniPath)
    : m_core(core), m_benchDir(std::move(benchDir)), m_iniPath(std::move(iniPath)) {
}

BenchStart BenchSession::start() {
    QDir::setCurrent(m_benchDir);
    m_firstStart = !QFileInfo::exists(m_iniPath);
    StartSettings settings = readStartSettings(m_iniPath, m_benchDir);
    BenchStart start;
    start.main = std::move(settings.main);
    if (!settings.problem.isEmpty()) {
        start.logLines << settings.problem;
    }
    // The links read the meters' register profiles from the same file, each time they need them.
    m_core.links().setProfileCatalogue(typeCataloguePath(m_benchDir));
    try {
        m_core.setTypes(loadTypeCatalogue(typeCataloguePath(m_benchDir)));
    } catch (const std::exception& e) {
        start.logLines << QString::fromUtf8(e.what());
    }
    start.window = readWindowState(settings.ini);
    start.ini = std::move(settings.ini);
    return start;
}

std::optional<PortChoice> BenchSession::portsFound(const QList<PortEntry>& ports) {
    if (!std::exchange(m_firstStart, false)) {
        return std::nullopt;
    }
    return firstStartPorts(ports);
}

QString BenchSession::close(const MainSettings& settings, const WindowState& window) const {
    QDir::setCurrent(m_benchDir);
    return saveWindowSettings(m_iniPath, settings, window);
}
