// The main window's handlers for the meter table's context menu, the measurement archive and
// the workbook export. Each hands the work to the table and export layers; errors leave through
// the handler guard into the error box.

#include "Archive.h"
#include "ArchiveControls.h"
#include "BenchCore.h"
#include "ChartArea.h"
#include "ChartFigures.h"
#include "Dialogs.h"
#include "MeterGridControls.h"
#include "MeterPanel.h"
#include "OldTestLoading.h"
#include "ReportControls.h"
#include "RunSave.h"
#include "Settings.h"
#include "TForm1.h"
#include "TForm2.h"
#include "WorkLoss.h"
#include "WorkbookExport.h"
#include "ui_TForm1.h"

#include <QDir>

// ---------------------------------------------------------------------------------------------
// Context menu of Grid_meters

void TForm1::Clear1Click() {
    if (!mayLose(LossAction::ClearTable)) {
        return;
    }
    m_table->ClearStringGrid();
}

void TForm1::Clear2Click() {
    if (archiveLoadRunning() || !mayLose(LossAction::LoadMeterList)) {
        return;
    }
    const QString path = m_env.dialogs->openFileName(this, QString(), QString());
    if (!path.isEmpty()) {
        m_table->loadFromFile(path);
    }
}

void TForm1::Getaddress1Click() {
    m_table->getAddress();
}

void TForm1::Getaddress2Click() {
    Butt_excellClick();
}

void TForm1::Addrow1Click() {
    m_table->addRow(m_grid->addRowAt());
}

void TForm1::Deleterow1Click() {
    m_grid->deleteChosenRow();
}

// ---------------------------------------------------------------------------------------------
// Measurement archive

int TForm1::passNumber() const {
    return PassNumber(m_ui->SecondPass->isChecked(), m_ui->ThirdPass->isChecked());
}

void TForm1::Button_saveDBClick() {
    if (archiveLoadRunning()) {
        return;
    }
    for (const QString& line : saveBenchRun(m_env.appDir, *m_core, benchResults(), passNumber(),
                                            panelTemps(), verdictSettings())) {
        Log(line);
    }
}

void TForm1::setupOldTestLoading() {
    m_archive = new ArchiveControls(*m_table, ArchivePath(m_env.appDir), *m_env.dialogs, *this,
                                    [this] { return mayLose(LossAction::LoadOldTest); });
    OldTestLoading* loading = &m_archive->loading();
    connect(loading, &OldTestLoading::loadingChanged, this, [this](bool loading) {
        // One load at a time, and nothing else of a table that is still being filled; the
        // chart shows the loaded test once it is whole.
        enableArchiveControls(*m_ui, !loading);
        m_chartFigures->setHeld(loading);
        if (!loading) {
            SetStatusText(2, QString());
        }
    });
    connect(loading, &OldTestLoading::statusText, this,
            [this](const QString& text) { SetStatusText(2, text); });
    connect(loading, &OldTestLoading::logLine, this, &TForm1::Log);
    // The loaded texts keep the labels' captions, so that the export and the next save read
    // them as panel 1 shows them.
    connect(loading, &OldTestLoading::lastTemps, this, [this](const PanelTemps& temps) {
        meterPanel(1)->setTemperatureTexts(temps.forward, temps.ret);
    });
}

bool TForm1::archiveLoadRunning() const {
    return m_archive->loadRunning();
}

void TForm1::Button8Click() {
    m_archive->load(m_ui->Edit_oldTest->text());
}

void TForm1::loadOldOrAskSerial() {
    if (!m_archive->load(m_ui->Edit_oldTest->text())) {
        m_ui->Edit_oldTest->setFocus(Qt::ShortcutFocusReason); // the field takes the typing
    }
}

void TForm1::Archive1Click() {
    m_archive->showBrowser();
}

// ---------------------------------------------------------------------------------------------
// Chart area and meter error

TForm2& TForm1::layoutDialog() {
    if (!m_form2) {
        m_form2 = std::make_unique<TForm2>(
            m_env, m_storedLayout, [this](const QString& line) { Log(line); }, this);
        // The verdict page is live like the layout fields: the results follow its edits.
        connect(m_form2.get(), &TForm2::verdictRowsChanged, this,
                [this] { m_chartFigures->restart(); });
        connect(m_form2.get(), &TForm2::meterTypesApplied, this, &TForm1::setMeterTypes);
        m_chartFigures->restart();
    }
    return *m_form2;
}

void TForm1::refreshChart() {
    m_chartFigures->finishNow();
}

bool TForm1::chartPending() const {
    return m_chartFigures->busy();
}

// ---------------------------------------------------------------------------------------------
// Workbook export

const LayoutChoices& TForm1::layoutChoices() const {
    return m_form2 ? static_cast<const LayoutChoices&>(*m_form2) : m_storedLayout;
}

VerdictSettings TForm1::verdictSettings() const {
    return layoutChoices().verdictSettings();
}

WorkbookLayout TForm1::workbookLayout() const {
    return layoutChoices().workbookLayout();
}

ExportSource TForm1::exportSource() const {
    return benchExportSource(
        *m_core, panelTemps(), [this] { return workbookLayout(); },
        [this] { return m_ui->Edit_filepath->text(); }, [this] { return passNumber(); });
}

void TForm1::setOfficeLimits(BackgroundExportLimits limits) {
    m_report->setLimits(limits);
}

void TForm1::Butt_excellClick() {
    if (archiveLoadRunning()) {
        return;
    }
    const LayoutChoices& choices = layoutChoices();
    m_report->start(choices.applicationChoice(), choices.officePipe(), exportSource(),
                    passNumber());
}
