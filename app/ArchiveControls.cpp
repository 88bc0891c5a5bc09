#include "ArchiveControls.h"

#include "ArchiveBrowser.h"
#include "Dialogs.h"
#include "MainControls.h"
#include "OldTestLoading.h"

ArchiveControls::ArchiveControls(MeterTable& table, const QString& archivePath, Dialogs& dialogs,
                                 QWidget& window, std::function<bool()> mayLose)
    : QObject(&window), m_archivePath(archivePath), m_dialogs(dialogs), m_window(window),
      m_mayLose(std::move(mayLose)), m_loading(new OldTestLoading(table, archivePath, this)) {
    connect(m_loading, &OldTestLoading::failed, this,
            [this](const QString& text) { m_dialogs.critical(&m_window, text); });
    connect(m_loading, &OldTestLoading::outcome, this, [this](const QString& text) {
        if (m_browser) {
            m_browser->showOutcome(text);
        }
    });
}

bool ArchiveControls::loadRunning() const {
    return m_loading->isRunning();
}

bool ArchiveControls::load(const QString& serial) {
    if (serial.isEmpty()) {
        return false;
    }
    if (!m_loading->isRunning() && m_mayLose()) {
        m_loading->load(serial);
    }
    return true;
}

void ArchiveControls::showBrowser() {
    if (!m_browser) {
        m_browser = new ArchiveBrowser(m_dialogs, &m_window);
        connect(m_browser, &ArchiveBrowser::loadRequested, this, [this](const QString& serial) {
            runGuarded(m_dialogs, &m_window, [&] { load(serial); });
        });
    }
    m_browser->openArchive(m_archivePath);
    showInFront(*m_browser);
}
