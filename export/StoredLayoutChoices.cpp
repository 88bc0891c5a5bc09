#include "StoredLayoutChoices.h"

#include "MeterTypes.h"

#include <QDir>

StoredLayoutChoices::StoredLayoutChoices(QString benchDir, QString iniPath)
    : m_benchDir(std::move(benchDir)), m_iniPath(std::move(iniPath)) {
}

void StoredLayoutChoices::read() {
    readSettings();
    m_meterTypes = readMeterTypesPageFile(typeCataloguePath(m_benchDir));
}

void StoredLayoutChoices::readSettings() {
    m_read = true;
    try {
        // A relative settings path is the bench folder's, as for every other reader of it.
        QDir::setCurrent(m_benchDir);
        const IniDocument ini = IniDocument::fromFile(m_iniPath);
        m_settings = readLayoutSettings(ini);
        m_verdictRows = readVerdictRows(ini);
    } catch (const std::exception&) {
        // The rows read before stay, as the dialog's page keeps its rows.
        m_settings.reset();
    }
}

WorkbookLayout StoredLayoutChoices::workbookLayout() const {
    if (!m_settings)
        return LayoutChoices::workbookLayout();
    const LayoutSettings& s = *m_settings;
    WorkbookLayout layout{s.firstId, s.firstVer, s.firstTemp, s.distanceNext, s.type1, s.type2};
    // The verdict cells as the dialog's fields give them: trimmed.
    layout.errorCell = s.errorCell.trimmed();
    layout.mpeCell = s.mpeCell.trimmed();
    layout.verdictCell = s.verdictCell.trimmed();
    return layout;
}

VerdictSettings StoredLayoutChoices::verdictSettings() const {
    return toVerdictSettings(m_verdictRows);
}

QString StoredLayoutChoices::applicationChoice() const {
    return m_settings ? m_settings->application : LayoutChoices::applicationChoice();
}

QString StoredLayoutChoices::officePipe() const {
    return m_settings && !m_settings->officePipe.isEmpty() ? m_settings->officePipe
                                                           : LayoutChoices::officePipe();
}
