#pragma once

// The layout choices as the bench's files hold them: the settings file's workbook layout keys
// and [Verdict] rows, and the meter-types.ini page. The main window reads these while the layout
// dialog is not made (they are what a dialog made now and left untouched would give), and the
// dialog fills its fields from them when it is made, activated or cancelled.

#include "LayoutChoices.h"
#include "MeterTypesPage.h"
#include "Settings.h"
#include "VerdictSettings.h"

#include <optional>

class StoredLayoutChoices : public LayoutChoices {
public:
    // The settings file at `iniPath`, meter-types.ini in `benchDir`. Nothing is read yet: until
    // then the choices are those of an unreadable settings file.
    StoredLayoutChoices(QString benchDir, QString iniPath);

    // Both files, now. Silent: their errors are the window's to log, once, at start.
    void read();
    // The settings file alone.
    void readSettings();
    bool isRead() const { return m_read; }
    // read() unless the files were read already; whether it read them now.
    bool readOnce() {
        if (m_read)
            return false;
        read();
        return true;
    }

    // The layout keys and the verdict rows; none when the settings file could not be read.
    const std::optional<LayoutSettings>& settings() const { return m_settings; }
    const VerdictRows& verdictRows() const { return m_verdictRows; }
    const MeterTypesPage& meterTypesPage() const { return m_meterTypes; }

    WorkbookLayout workbookLayout() const override;
    VerdictSettings verdictSettings() const override;
    QString applicationChoice() const override;
    QString officePipe() const override;

private:
    QString m_benchDir;
    QString m_iniPath;
    bool m_read = false;
    std::optional<LayoutSettings> m_settings;
    VerdictRows m_verdictRows;
    MeterTypesPage m_meterTypes;
};
