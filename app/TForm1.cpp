#include "TForm1.h"

#include "AfterFirstPaint.h"
#include "BenchCore.h"
#include "BenchResults.h"
#include "ChartArea.h"
#include "ChartControls.h"
#include "ChartFigures.h"
#include "Dialogs.h"
#include "MeterGridControls.h"
#include "MeterPanel.h"
#include "ReportControls.h"
#include "ResultsControls.h"
#include "RunStatusBar.h"
#include "ScanBusControls.h"
#include "Settings.h"
#include "TForm2.h"
#include "WindowGeometry.h"
#include "WindowShortcuts.h"
#include "WorkLoss.h"
#include "ui_TForm1.h"

#include <QCloseEvent>
#include <QTimer>
#include <utility>

TForm1::TForm1(const AppEnvironment& env, QWidget* parent)
    : TForm1(env, *new BenchCore(env.devices), parent) {
    // Made before the controls, owned from here on; as the window's last child at this point it
    // goes after the views that show its table (a child made later is the destructor's care).
    m_core->setParent(this);
}

TForm1::TForm1(const AppEnvironment& env, BenchCore& core, QWidget* parent)
    : QMainWindow(parent), m_ui(std::make_unique<Ui::TForm1>()), m_env(env), m_core(&core),
      m_table(&core.table()), m_links(&core.links()), m_session(core, env.appDir, env.iniPath),
      m_report(new ReportControls(env.documentOpener, *env.dialogs, *this)),
      m_storedLayout(env.appDir, env.iniPath) {
    connect(m_report, &ReportControls::logLine, this, &TForm1::Log);
    connect(m_report, &ReportControls::statusText, this,
            [this](const QString& t) { SetStatusText(2, t); });
    setupControls();
    setupLinks();
    setupOldTestLoading();
    setupConnections();
    guard(&TForm1::FormCreate);
    // The port scan waits until the window is on the screen, so it never holds up the first
    // paint.
    afterFirstPaint(*this, [this] { AddPorts(availablePortEntries()); });
    // The layout dialog's choices, read where the dialog itself used to be made: once the
    // window is on the screen (this step, installed last, runs first).
    afterFirstPaint(*this, [this] {
        if (m_storedLayout.readOnce()) {
            m_chartFigures->restart();
        }
    });
}

// The scan dialog, made on first use and so a later child than an owned core, stops the core's
// bus master as it goes: it goes first. The layout dialog goes before the window's parts its
// verdict page feeds.
TForm1::~TForm1() {
    m_scanBus.reset();
    m_form2.reset();
}

template <class Slot> void TForm1::guard(Slot slot) {
    runGuarded(*m_env.dialogs, this, [this, slot] { (this->*slot)(); });
}

template <class Sender, class Signal, class Slot>
void TForm1::wire(Sender* sender, Signal signal, Slot slot) {
    connect(sender, signal, this, [this, slot] { guard(slot); });
}

void TForm1::setupControls() {
    m_ui->setupUi(this);
    showTitle();
    styleMainControls(*m_ui, *this);
    m_ui->Grid_meters->setModel(m_table);
    styleMeterGrid(*m_ui->Grid_meters, font());
    // The window's own shortcuts work wherever the focus is inside it, text fields included.
    addAction(m_ui->Action_start);
    new WindowShortcuts(this);
    m_statusBar = new RunStatusBar(
        *m_ui->StatusBar1, [this] { return m_commands->readCycle().progress(); }, this);
    m_display = std::make_unique<BenchDisplay>(
        *m_ui, *m_statusBar, m_core->verdicts(),
        BenchDisplay::Followers{[this] { m_chartFigures->restart(); },
                                [this](const PassObservation& observation) {
                                    if (m_results) {
                                        m_results->record(observation);
                                    }
                                }});
    m_exports = new ExportControls(
        *m_ui->Chart1, m_core->verdicts(), m_core->types(), [this] { refreshChart(); },
        *m_env.dialogs, *this);
    connect(m_exports, &ExportControls::logLine, this, &TForm1::Log);
}

void TForm1::setupConnections() {
    const Ui::TForm1& u = *m_ui;
    using Handler = void (TForm1::*)();
    // toggled fires only on a real change, from a click or from code; that is when the
    // protocol handlers run.
    wire(u.Check_mbus, &QCheckBox::toggled, &TForm1::Check_mbusClick);
    wire(u.Check_modbus, &QCheckBox::toggled, &TForm1::Check_modbusClick);
    const std::pair<QAbstractButton*, Handler> buttons[] = {
        {u.Button6, &TForm1::Button6Click},
        {u.Button4, &TForm1::Button4Click},
        {u.Button1, &TForm1::Button1Click},
        {u.Button7, &TForm1::Button7Click},
        {u.Butt_startGenerator, &TForm1::Butt_startGeneratorClick},
        {u.Butt_stopGenerator, &TForm1::Butt_stopGeneratorClick},
        {u.Button2, &TForm1::Button2Click},
        {u.Button5, &TForm1::Button5Click},
        {u.Butt_start, &TForm1::Butt_startClick},
        {u.Butt_excell, &TForm1::Butt_excellClick},
        {u.Button_saveDB, &TForm1::Button_saveDBClick},
        {u.Button8, &TForm1::Button8Click}};
    for (const auto& [button, handler] : buttons) {
        wire(button, &QAbstractButton::clicked, handler);
    }
    // The File menu and the keys run the same handlers as the buttons.
    const std::pair<QAction*, Handler> actions[] = {
        {u.Settings1, &TForm1::Settings1Click},
        {u.Archive1, &TForm1::Archive1Click},
        {u.ExportResults1, &TForm1::ExportResults1Click},
        {u.ExportChart1, &TForm1::ExportChart1Click},
        {u.Certificate1, &TForm1::Certificate1Click},
        {u.Clear1, &TForm1::Clear1Click},
        {u.Clear2, &TForm1::Clear2Click},
        {u.Getaddress1, &TForm1::Getaddress1Click},
        {u.Getaddress2, &TForm1::Getaddress2Click},
        {u.Addrow1, &TForm1::Addrow1Click},
        {u.Deleterow1, &TForm1::Deleterow1Click},
        {u.ScanBus1, &TForm1::ScanBus1Click},
        {u.Action_loadList, &TForm1::Clear2Click},
        {u.Action_saveDB, &TForm1::Button_saveDBClick},
        {u.Action_excell, &TForm1::Butt_excellClick}};
    for (const auto& [action, handler] : actions) {
        wire(action, &QAction::triggered, handler);
    }
    setupGrid();
    wire(u.Action_loadOld, &QAction::triggered, &TForm1::loadOldOrAskSerial);
    wire(u.Edit_oldTest, &QLineEdit::returnPressed, &TForm1::Button8Click);
    connect(u.Action_quit, &QAction::triggered, this, &QWidget::close);
    connect(u.Action_start, &QAction::triggered, this, [this] {
        if (m_ui->Butt_start->isEnabled()) {
            m_ui->Butt_start->click();
        }
    });
    // Rows added, removed or loaded change how many passes a run needs: the chart's figures
    // count them (setupGrid).
}

void TForm1::setupGrid() {
    const Ui::TForm1& u = *m_ui;
    m_grid = new MeterGridControls(
        *u.Grid_meters, *m_table,
        {u.Clear1, u.Clear2, u.Getaddress1, u.Getaddress2, u.Addrow1, u.Deleterow1, u.ScanBus1},
        [this](int row) { return m_ui->Chart1->resultTextForRow(row); }, this);
    connect(m_grid, &MeterGridControls::cellSelected, this, &TForm1::Grid_metersSelectCell);
    // The chart's figures follow the table's changes themselves; a new test point or setting
    // walks the table again.
    auto* chart = new ChartControls(
        *m_table, *u.Chart1, m_core->verdicts(), m_core->types(), *m_statusBar, *m_grid,
        [this] {
            return std::pair{passNumber(), verdictSettings()};
        },
        *m_env.dialogs, *this);
    m_chartFigures = &chart->figures();
    connect(m_core, &BenchCore::typesChanged, this, [this] { m_chartFigures->restart(); });
    // The verdicts are those of the chosen test point.
    for (QRadioButton* pass : {u.FirstPass, u.SecondPass, u.ThirdPass})
        connect(pass, &QRadioButton::toggled, this, [this] { m_chartFigures->restart(); });
}

// ---------------------------------------------------------------------------------------------
// Start-up and close

void TForm1::FormCreate() {
    const BenchStart start = m_session.start();
    if (start.main) {
        applyMainSettings(*m_ui, *start.main);
    } else {
        applyFixedMainSettings(*m_ui); // the port settings get usable values
    }
    for (const QString& line : start.logLines) {
        Log(line);
    }
    m_table->writeHeaderRow();
    m_grid->setChosenRow(-1);
    // `currentRow` starts at 1 and `currentPulses` at 0 in the new read cycle and link.
    ClearLabels();
    restoreWindowState(start.window);
    setupResults(readResultsSettings(start.ini));
}

void TForm1::restoreWindowState(const WindowState& state) {
    // The panels' column never grows past what the panels need (a split saved by an older
    // layout included): the room beyond goes to the table.
    const int panelColumn = panelColumnWidth(*m_ui->PanelScroll, *m_ui->PanelArea);
    m_ui->PanelScroll->setMaximumWidth(panelColumn);
    restoreWindowGeometry(*this, state,
                          {m_ui->Splitter1, m_ui->Splitter2, m_ui->TableChartSplitter}, panelColumn);
}

void TForm1::FormClose() {
    const QString problem = m_session.close(
        mainSettingsOf(*m_ui),
        windowGeometry(*this, {m_ui->Splitter1, m_ui->Splitter2, m_ui->TableChartSplitter}));
    if (!problem.isEmpty()) {
        Log(problem);
    }
}

bool TForm1::mayLose(LossAction action) {
    const QString question = lossQuestion(action, m_commands->work());
    return question.isEmpty() || m_env.dialogs->question(this, question);
}

void TForm1::closeEvent(QCloseEvent* event) {
    if (!mayLose(LossAction::Quit)) {
        event->ignore();
        return;
    }
    guard(&TForm1::FormClose);
    event->accept();
    emit closed();
}

// ---------------------------------------------------------------------------------------------
// Protocol check boxes, log, status bar, menu

void TForm1::Check_mbusClick() {
    showProtocolControls(*m_ui, m_ui->Check_mbus->isChecked());
}

void TForm1::Check_modbusClick() {
    showProtocolControls(*m_ui, !m_ui->Check_modbus->isChecked());
}

void TForm1::SetStatusText(int panel, const QString& text) {
    m_statusBar->setText(panel, text);
}

QString TForm1::StatusText(int panel) const {
    return m_statusBar->text(panel);
}

void TForm1::Settings1Click() {
    showInFront(layoutDialog());
}

void TForm1::AddPorts(const QList<PortEntry>& ports) {
    showFoundPorts(*m_ui, ports, m_session.portsFound(ports));
}

// ---------------------------------------------------------------------------------------------
// Meter panels

PanelTempsFn TForm1::panelTemps() const {
    return [this](int meterNo) { return m_display->temps(meterNo); };
}

std::int32_t TForm1::selectedRow() const {
    return m_grid->chosenRow();
}

void TForm1::Grid_metersSelectCell(int row, int /*column*/) {
    m_grid->setChosenRow(row);
}

// ---------------------------------------------------------------------------------------------
// Serial links and the read cycle

void TForm1::setupLinks() {
    showLinkControls(*m_links, *m_ui, this);
    m_commands = std::make_unique<BenchCommands>(*m_core, *m_display);
    connectReadCycle(
        *m_links, m_commands->readCycle(), this,
        [this](const std::function<void()>& step) { runGuarded(*m_env.dialogs, this, step); });
    connectLinkReports(*m_links, this,
                       {[this](const QString& line) { Log(line); },
                        [this](int panel, const QString& text) { SetStatusText(panel, text); },
                        [this](const QString& text) { m_env.dialogs->information(this, text); }});
}

void TForm1::Button1Click() {
    m_commands->singleRead(m_ui->Edit_mbusAddress->text());
}
