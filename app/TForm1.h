#pragma once

// The main window: wires the controls of the bench (TForm1.ui) to the bench core (the meter
// table, the two links, the type catalogue and the verdicts), its session (the settings file at
// start and close) and its commands (the buttons' work, the read cycle), the archive, the
// export and the chart. The
// handler slots below carry the names the controls' events have; where the work lives
// elsewhere they forward to it.

#include "AppEnvironment.h"
#include "Archive.h"
#include "BackgroundExport.h"
#include "BenchCommands.h"
#include "BenchCore.h"
#include "BenchDisplay.h"
#include "BenchLinks.h"
#include "BenchSession.h"
#include "ExportControls.h"
#include "MainControls.h"
#include "MeterError.h"
#include "ReadCycle.h"
#include "StoredLayoutChoices.h"
#include "TableVerdicts.h"

#include <QMainWindow>
#include <array>
#include <cstdint>
#include <memory>

class ArchiveControls;
class ChartFigures;
class BenchResults;
class QAction;
class QLabel;
class ResultsBrowser;
class ResultsControls;
class MeterGridControls;
class MeterPanel;
class MeterTable;
class ReportControls;
class RunStatusBar;
class ScanBusControls;
class LayoutChoices;
class TForm2;
enum class LossAction;
struct ExportSource;
struct MainSettings;
struct ResultsSettings;
struct WindowState;
struct WorkbookLayout;
namespace Ui {
class TForm1;
}

class TForm1 : public QMainWindow {
    Q_OBJECT
public:
    static constexpr int kPanels = BenchDisplay::kPanels;
    static constexpr int kStatusPanels = 4;
    static constexpr int kPortPanelWidth = 230;
    static constexpr int kLogLines = BenchDisplay::kLogLines;
    static constexpr int kLogCharacters = BenchDisplay::kLogCharacters;

    // Builds every control over `core` (the table and the links), then runs FormCreate
    // (settings file, start-up values).
    TForm1(const AppEnvironment& env, BenchCore& core, QWidget* parent = nullptr);
    // Over a core of its own, on the devices of `env`.
    explicit TForm1(const AppEnvironment& env, QWidget* parent = nullptr);
    ~TForm1() override;

    const AppEnvironment& environment() const { return m_env; }
    // The controls of TForm1.ui, named as in the form.
    const Ui::TForm1& ui() const { return *m_ui; }

    // The workbook layout dialog shown by "Options" / "Settings", made at its first use.
    TForm2& layoutDialog();

    // Appends one line to the log window.
    void Log(const QString& line) { m_display->log(line); }
    // Status bar panel 0 (M-Bus port), 1 (generator port), 2 and 3.
    void SetStatusText(int panel, const QString& text);
    QString StatusText(int panel) const;

    // The pass chosen with the radio buttons: 1, 2 for "SECOND", 3 for "THIRD".
    int passNumber() const;
    // What the export reads: the table, the panel temperatures, the layout dialog's fields (the
    // stored layout while the dialog is not made) and the workbook path, each read when needed.
    ExportSource exportSource() const;
    WorkbookLayout workbookLayout() const;
    // The layout dialog's per-pulse verdict settings (the stored ones while it is not made).
    VerdictSettings verdictSettings() const;
    // The layout dialog once made; before, the choices the settings file and meter-types.ini
    // hold, read once the window is on the screen (an unreadable file's until then).
    const LayoutChoices& layoutChoices() const;

    // Meter panels.
    void ClearLabels() { m_display->clearLabels(); }
    QString ReturnForwardTempValue(int meterno) const { return m_display->temps(meterno).forward; }
    QString ReturnReturnTempValue(int meterno) const { return m_display->temps(meterno).ret; }
    // Both temperature texts of a meter, as the archive and the results database store them.
    PanelTempsFn panelTemps() const;
    // Panel n (1 to 8), or nullptr for any other number.
    MeterPanel* meterPanel(int n) const { return m_display->panel(n); }

    // Puts the ports found on the machine at the top of both port drop-downs, before the fixed
    // names, each once; a description shows beside its name in the list. On a first start (no
    // settings file) the M-Bus port becomes the first real port found and the generator port
    // the second, where there are such ports; else the fixed defaults stay.
    using PortEntry = ::PortEntry;
    void AddPorts(const QList<PortEntry>& ports);

    // Window state shared by the handlers. The test run's state (`currentRow`,
    // `processStarted`, the finished rows) lives in the read cycle, the ports' state and
    // `currentPulses` in the links.
    std::int32_t selectedRow() const;
    std::int32_t currentPulses() const { return m_links->currentPulses(); }
    bool com_connected() const { return m_links->mbus().com_connected(); }
    bool com_connected2() const { return m_links->generator().com_connected2(); }

    // The table, the links and the read cycle the window shows.
    MeterTable& meterTable() const { return *m_table; }
    BenchLinks& links() const { return *m_links; }
    ReadCycle& readCycle() const { return m_commands->readCycle(); }

    // The results database of the bench (results.db, the sender to the lab's server), opened
    // once the window is on the screen, or at its first use before that.
    BenchResults* benchResults();
    // Asks who works at the bench (the laboratory's operators, or the system user when none is
    // known); the name goes into the title bar and into every result saved. Returns at once: the
    // question comes when the laboratory's list has come or failed.
    void askOperator();
    // File > "Results...", its browser (made at its first use) and the lab server's state at
    // the right of the status bar.
    QAction* resultsAction() const;
    ResultsBrowser* resultsBrowser() const;
    QLabel* labStatus() const;

public slots:
    void FormCreate();
    void FormClose();
    void Check_mbusClick();
    void Check_modbusClick();
    void Button6Click() { m_display->clearLog(); }
    void Settings1Click();

    // Short bodies that forward to the bench's commands, the table, the archive and the export.
    void Button4Click() { m_commands->closeReadingPort(); }
    void Button1Click();
    void Button7Click() { m_commands->closeGenerator(); }
    void Butt_startGeneratorClick() { m_commands->startGenerator(); }
    void Butt_stopGeneratorClick() { m_commands->stopGenerator(); }
    void Button2Click() { m_commands->setFrequency(); }
    void Button5Click() { m_commands->askPulses(); }
    void Butt_startClick() { m_commands->startStop(); }
    void Butt_excellClick();
    // The time limits of a live export's calls into the office (tests shorten them).
    void setOfficeLimits(BackgroundExportLimits limits);
    void Button_saveDBClick();
    void Button8Click();
    void Grid_metersSelectCell(int row, int column);
    void Clear1Click();
    void Clear2Click();
    void Getaddress1Click();
    void Getaddress2Click();
    void Addrow1Click();
    void Deleterow1Click();
    void ScanBus1Click();
    void Archive1Click();
    void Results1Click();
    void ExportResults1Click() { m_exports->exportResultsCsv(); }
    void ExportChart1Click() { m_exports->exportChartPng(); }
    void Certificate1Click() { m_exports->issueCertificates(m_env.appDir, m_env.iniPath); }
    // Brings the chart area up to the table, the row in focus and the verdict settings, and
    // the live verification of every row at the chosen test point, now.
    void refreshChart();
    // Whether the chart area is still to follow the table's last changes.
    bool chartPending() const;

public:
    // The bench's type catalogue (meter-types.ini), as loaded at start or set by the layout
    // dialog's types page; the core keeps it and the rows' verdicts.
    const TypeCatalogue& meterTypes() const { return m_core->types(); }
    void setMeterTypes(const TypeCatalogue& types) { m_core->setTypes(types); }
    const std::vector<RowVerification>& rowVerdicts() const { return m_core->verdicts().rows(); }

signals:
    // After FormClose has run for an accepted close.
    void closed();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void setupControls();
    void setupConnections();
    void setupGrid();
    void setupLinks();
    // Asks before `action` throws work away; true when nothing is lost or the operator agrees.
    bool mayLose(LossAction action);
    void restoreWindowState(const WindowState& state);
    template <class Slot> void guard(Slot slot);
    template <class Sender, class Signal, class Slot>
    void wire(Sender* sender, Signal signal, Slot slot);
    void setupOldTestLoading();
    bool archiveLoadRunning() const;
    // The old-test key: the field's serial loads; without one the field takes the typing.
    void loadOldOrAskSerial();

    // An unreadable settings file gives the bench's own database without a server.
    void setupResults(const ResultsSettings& settings);
    void showTitle();

    std::unique_ptr<Ui::TForm1> m_ui;
    AppEnvironment m_env;
    BenchCore* m_core = nullptr;
    MeterTable* m_table = nullptr;
    BenchLinks* m_links = nullptr;
    BenchSession m_session; // the settings file at start and close
    // The spreadsheet connection, made at the first export and kept for the window's life.
    ReportControls* m_report;
    ExportControls* m_exports = nullptr; // the results CSV, the chart PNG, the certificates
    // What the read cycle shows: made before it and gone after it.
    std::unique_ptr<BenchDisplay> m_display;
    std::unique_ptr<BenchCommands> m_commands; // the buttons' work and the read cycle
    // The layout dialog's choices as stored, and the dialog once made.
    StoredLayoutChoices m_storedLayout;
    std::unique_ptr<TForm2> m_form2;
    RunStatusBar* m_statusBar = nullptr;
    MeterGridControls* m_grid = nullptr; // the chosen row and the row in focus
    // "Зареди стар тест", for the field's serial or the archive browser's.
    ArchiveControls* m_archive = nullptr;
    // "Scan bus", made at its first use.
    std::unique_ptr<ScanBusControls> m_scanBus;
    // The chart area's figures, worked out from the table in slices as it changes.
    ChartFigures* m_chartFigures = nullptr;
    std::unique_ptr<ResultsControls> m_results;
};
