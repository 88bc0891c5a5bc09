#include "TForm1.h"

#include "ChartArea.h"
#include "Dialogs.h"
#include "GeneratorLink.h"
#include "LinkTimer.h"
#include "MbusLink.h"
#include "MeterGridView.h"
#include "RunProgressText.h"
#include "SerialCommPort.h"
#include "MeterPanel.h"
#include "MeterTable.h"
#include "TForm2.h"
#include "XlsxWorkbook.h"

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QSerialPortInfo>
#include <QSplitter>
#include <QStatusBar>
#include <QTableView>
#include <QTextCursor>
#include <QTime>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>

namespace {

template <class W> W* named(W* w, const QString& name, const QString& accessibleName) {
    w->setObjectName(name);
    w->setAccessibleName(accessibleName);
    w->setAccessibleDescription(name);
    return w;
}

QLabel* makeLabel(QWidget* parent, const QString& name, const QString& text) {
    return named(new QLabel(text, parent), name, text);
}

QPushButton* makeButton(QWidget* parent, const QString& name, const QString& caption) {
    return named(new QPushButton(caption, parent), name, caption);
}

QCheckBox* makeCheck(QWidget* parent, const QString& name, const QString& caption) {
    return named(new QCheckBox(caption, parent), name, caption);
}

QLineEdit* makeEdit(QWidget* parent, const QString& name, const QString& accessibleName,
                    const QString& text = {}) {
    auto* e = named(new QLineEdit(text, parent), name, accessibleName);
    return e;
}

// Editable drop-down: typed text stays typed text and never becomes a new item.
QComboBox* makeCombo(QWidget* parent, const QString& name, const QString& accessibleName,
                     const QStringList& items, const QString& text) {
    auto* c = named(new QComboBox(parent), name, accessibleName);
    c->setEditable(true);
    c->setInsertPolicy(QComboBox::NoInsert);
    c->addItems(items);
    c->setCurrentText(text);
    c->lineEdit()->setAccessibleName(accessibleName);
    c->lineEdit()->setAccessibleDescription(name);
    return c;
}

QStringList comPorts() {
    QStringList ports;
    for (int i = 1; i <= 15; ++i) {
        ports << QStringLiteral("COM%1").arg(i);
    }
    return ports;
}

void setTextColor(QWidget* w, QPalette::ColorRole role, const QColor& color) {
    QPalette p = w->palette();
    p.setColor(role, color);
    w->setPalette(p);
}

QFont styled(QFont f, int pixelSize, bool bold) {
    if (pixelSize > 0) {
        f.setPixelSize(pixelSize);
    }
    f.setBold(bold);
    return f;
}

QFrame* makeBevel(QWidget* parent, const QString& name) {
    auto* f = named(new QFrame(parent), name, QStringLiteral("Separator"));
    f->setFrameShape(QFrame::HLine);
    f->setFrameShadow(QFrame::Sunken);
    return f;
}

} // namespace

TForm1::TForm1(const AppEnvironment& env, QWidget* parent) : QMainWindow(parent), m_env(env) {
    setupControls();
    setupLinks();
    setupConnections();
    setupRunProgress();
    guard(&TForm1::FormCreate);
    // The port scan waits until the event loop runs, so it never holds up the first show.
    QTimer::singleShot(0, this, [this] {
        QStringList names;
        for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
            names << info.portName();
        }
        AddPortNames(names);
    });
}

TForm1::~TForm1() = default;

template <class Slot> void TForm1::guard(Slot slot) {
    runGuarded(*m_env.dialogs, this, [this, slot] { (this->*slot)(); });
}

template <class Sender, class Signal, class Slot>
void TForm1::wire(Sender* sender, Signal signal, Slot slot) {
    connect(sender, signal, this, [this, slot] { guard(slot); });
}

// ---------------------------------------------------------------------------------------------
// Controls

void TForm1::setupControls() {
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Form1"));
    setAccessibleName(QStringLiteral("Form1"));
    setAccessibleDescription(QStringLiteral("TForm1"));
    setFont(QFont(QStringLiteral("Segoe UI"), 9));
    resize(1186, 1031);

    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("ClientArea"));
    setCentralWidget(central);

    auto* top = new QHBoxLayout;
    top->addWidget(buildMbusArea());
    top->addWidget(buildGeneratorArea(), 1);

    auto* body = new QHBoxLayout;
    body->addWidget(buildPanelArea(), 1);
    body->addWidget(buildRunArea(), 1);

    auto* root = new QVBoxLayout(central);
    root->setContentsMargins(6, 4, 6, 4);
    root->addLayout(top);
    root->addWidget(makeBevel(central, QStringLiteral("TopSeparator")));
    root->addLayout(body, 1);

    // Main menu
    menuBar()->setObjectName(QStringLiteral("MainMenu1"));
    menuBar()->setAccessibleName(QStringLiteral("Main menu"));
    menuBar()->setAccessibleDescription(QStringLiteral("MainMenu1"));
    File1 = named(menuBar()->addMenu(QStringLiteral("File")), QStringLiteral("File1"),
                  QStringLiteral("File"));
    Options1 = named(menuBar()->addMenu(QStringLiteral("Options")), QStringLiteral("Options1"),
                     QStringLiteral("Options"));
    Settings1 = Options1->addAction(QStringLiteral("Settings"));
    Settings1->setObjectName(QStringLiteral("Settings1"));
    Archive1 = File1->addAction(QStringLiteral("Archive..."));
    Archive1->setObjectName(QStringLiteral("Archive1"));
    ExportResults1 = File1->addAction(QStringLiteral("Export results CSV..."));
    ExportResults1->setObjectName(QStringLiteral("ExportResults1"));
    ExportChart1 = File1->addAction(QStringLiteral("Export chart PNG..."));
    ExportChart1->setObjectName(QStringLiteral("ExportChart1"));

    // Status bar
    statusBar()->setObjectName(QStringLiteral("StatusBar1"));
    statusBar()->setAccessibleName(QStringLiteral("Status bar"));
    statusBar()->setAccessibleDescription(QStringLiteral("StatusBar1"));
    statusBar()->setSizeGripEnabled(false);
    const int widths[kStatusPanels] = {150, 150, 500, 50};
    for (int i = 0; i < kStatusPanels; ++i) {
        auto* panel = named(new QLabel(statusBar()), QStringLiteral("StatusPanel%1").arg(i),
                            QStringLiteral("Status panel %1").arg(i));
        panel->setFixedWidth(widths[i]);
        panel->setFrameShape(QFrame::Panel);
        panel->setFrameShadow(QFrame::Sunken);
        statusBar()->addWidget(panel);
        statusPanels[i] = panel;
    }
}

QWidget* TForm1::buildMbusArea() {
    auto* area = new QWidget;
    area->setObjectName(QStringLiteral("MbusArea"));
    Label1 = makeLabel(area, QStringLiteral("Label1"), QStringLiteral("Com port Mbus"));
    Combo_com1 = makeCombo(area, QStringLiteral("Combo_com1"), QStringLiteral("Com port Mbus"),
                           comPorts(), QStringLiteral("COM1"));
    Label3 = makeLabel(area, QStringLiteral("Label3"), QStringLiteral("Speed"));
    Combo_speed1 = makeCombo(area, QStringLiteral("Combo_speed1"), QStringLiteral("Speed"),
                             {"300", "2400", "4800", "9600", "19200", "38400", "115200"},
                             QStringLiteral("2400"));
    Label4 = makeLabel(area, QStringLiteral("Label4"), QStringLiteral("Parity"));
    Combo_parity1 = makeCombo(area, QStringLiteral("Combo_parity1"), QStringLiteral("Parity"),
                              {"NONE", "EVEN", "ODD", "MARK", "SPACE"}, QStringLiteral("EVEN"));
    Button4 = makeButton(area, QStringLiteral("Button4"), QStringLiteral("Close"));
    Check_mbus = makeCheck(area, QStringLiteral("Check_mbus"), QStringLiteral("M-bus"));
    Check_modbus = makeCheck(area, QStringLiteral("Check_modbus"), QStringLiteral("Modbus"));
    Check_modbusType =
        makeCheck(area, QStringLiteral("Check_modbusType"), QStringLiteral("HOLDING"));
    Check_modbusType->setEnabled(false);
    Edit_timeout = makeEdit(area, QStringLiteral("Edit_timeout"),
                            QStringLiteral("Answer time-out, ms"), QStringLiteral("500"));
    Label2 = makeLabel(area, QStringLiteral("Label2"), QStringLiteral("Meter address"));
    Label2->setVisible(false);
    Edit_mbusAddress =
        makeEdit(area, QStringLiteral("Edit_mbusAddress"), QStringLiteral("Meter address"));
    Edit_mbusAddress->setEnabled(false);
    Button1 = makeButton(area, QStringLiteral("Button1"), QStringLiteral("Read"));
    Label10 = makeLabel(area, QStringLiteral("Label10"), QStringLiteral("Адрес регистър"));
    Edit_modbusReg = makeEdit(area, QStringLiteral("Edit_modbusReg"),
                              QStringLiteral("Адрес регистър"), QStringLiteral("18920"));
    Edit_modbusReg->setEnabled(false);
    Label11 = makeLabel(area, QStringLiteral("Label11"), QStringLiteral("Брой рег."));
    Edit_modbusCount = makeEdit(area, QStringLiteral("Edit_modbusCount"),
                                QStringLiteral("Брой рег."), QStringLiteral("2"));
    Edit_modbusCount->setEnabled(false);

    Label1->setBuddy(Combo_com1);
    Label3->setBuddy(Combo_speed1);
    Label4->setBuddy(Combo_parity1);
    Label2->setBuddy(Edit_mbusAddress);
    Label10->setBuddy(Edit_modbusReg);
    Label11->setBuddy(Edit_modbusCount);
    Edit_timeout->setToolTip(QStringLiteral("Answer time-out, ms"));
    for (QLineEdit* e : {Edit_timeout, Edit_mbusAddress, Edit_modbusReg, Edit_modbusCount}) {
        e->setMaximumWidth(70);
    }

    auto* g = new QGridLayout(area);
    g->setContentsMargins(0, 0, 0, 0);
    g->addWidget(Label1, 0, 0);
    g->addWidget(Label3, 0, 1);
    g->addWidget(Label4, 0, 2);
    g->addWidget(Combo_com1, 1, 0);
    g->addWidget(Combo_speed1, 1, 1);
    g->addWidget(Combo_parity1, 1, 2);
    g->addWidget(Button4, 1, 3);
    g->addWidget(Check_mbus, 2, 0);
    g->addWidget(Check_modbus, 2, 1);
    g->addWidget(Check_modbusType, 2, 2);
    g->addWidget(Edit_timeout, 2, 3);
    g->addWidget(Label2, 3, 0);
    g->addWidget(Edit_mbusAddress, 3, 1);
    g->addWidget(Button1, 3, 3);
    auto* modbus = new QHBoxLayout;
    modbus->addWidget(Label10);
    modbus->addWidget(Edit_modbusReg);
    modbus->addSpacing(8);
    modbus->addWidget(Label11);
    modbus->addWidget(Edit_modbusCount);
    modbus->addStretch(1);
    g->addLayout(modbus, 4, 0, 1, 4);
    return area;
}

QWidget* TForm1::buildGeneratorArea() {
    auto* area = new QWidget;
    area->setObjectName(QStringLiteral("GeneratorArea"));
    Label5 = makeLabel(area, QStringLiteral("Label5"), QStringLiteral("Com port Generator"));
    Combo_com2 = makeCombo(area, QStringLiteral("Combo_com2"), QStringLiteral("Com port Generator"),
                           comPorts(), QStringLiteral("COM3"));
    Combo_speed2 =
        makeCombo(area, QStringLiteral("Combo_speed2"), QStringLiteral("Generator speed"),
                  {"2400", "4800", "9600", "19200", "38400", "115200"}, QStringLiteral("19200"));
    Label6 = makeLabel(area, QStringLiteral("Label6"), QStringLiteral("Parity"));
    Combo_parity2 = makeCombo(area, QStringLiteral("Combo_parity2"), QStringLiteral("Parity"),
                              {"NONE", "EVEN", "ODD"}, QStringLiteral("NONE"));
    Button7 = makeButton(area, QStringLiteral("Button7"), QStringLiteral("Close"));
    Butt_startGenerator =
        makeButton(area, QStringLiteral("Butt_startGenerator"), QStringLiteral("Старт генератор"));
    setTextColor(Butt_startGenerator, QPalette::ButtonText, QColor(0, 128, 0));
    Butt_stopGenerator =
        makeButton(area, QStringLiteral("Butt_stopGenerator"), QStringLiteral("Стоп генератор"));
    setTextColor(Butt_stopGenerator, QPalette::ButtonText, Qt::red);
    Butt_stopGenerator->setEnabled(false);
    Label7 = makeLabel(area, QStringLiteral("Label7"), QStringLiteral("Честота, Hz"));
    Edit_frequency = makeEdit(area, QStringLiteral("Edit_frequency"), QStringLiteral("Честота, Hz"),
                              QStringLiteral("50"));
    Label8 = makeLabel(area, QStringLiteral("Label8"), QStringLiteral("Време, секунди"));
    Edit_duration = makeEdit(area, QStringLiteral("Edit_duration"),
                             QStringLiteral("Време, секунди"), QStringLiteral("600"));
    Edit_duration->setEnabled(false);
    Button2 = makeButton(area, QStringLiteral("Button2"), QStringLiteral("Настрой"));
    Button5 = makeButton(area, QStringLiteral("Button5"), QStringLiteral("Прочети"));
    CheckBox1 = makeCheck(area, QStringLiteral("CheckBox1"),
                          QStringLiteral("Настройвай авомтатично при СТАРТ"));
    Label9 = makeLabel(area, QStringLiteral("Label9"), QStringLiteral("Текущи импулси:"));
    Label9->setFont(styled(Label9->font(), 0, true));
    Label_pulses = makeLabel(area, QStringLiteral("Label_pulses"), QStringLiteral("0"));
    Label_pulses->setAccessibleName(QStringLiteral("Текущи импулси:"));
    Label_pulses->setFont(styled(Label_pulses->font(), 32, true));
    Label_pulses->setMinimumWidth(160);

    Label5->setBuddy(Combo_com2);
    Label6->setBuddy(Combo_parity2);
    Label7->setBuddy(Edit_frequency);
    Label8->setBuddy(Edit_duration);
    Label9->setBuddy(Label_pulses);
    Edit_frequency->setMaximumWidth(70);
    Edit_duration->setMaximumWidth(70);

    auto* g = new QGridLayout(area);
    g->setContentsMargins(12, 0, 0, 0);
    g->addWidget(Label5, 0, 0);
    g->addWidget(Label6, 0, 2);
    g->addWidget(Combo_com2, 1, 0);
    g->addWidget(Combo_speed2, 1, 1);
    g->addWidget(Combo_parity2, 1, 2);
    g->addWidget(Button7, 1, 3);
    g->addWidget(Butt_startGenerator, 2, 0);
    g->addWidget(Butt_stopGenerator, 2, 1);
    g->addWidget(Label7, 2, 2);
    g->addWidget(Edit_frequency, 2, 3);
    g->addWidget(Button2, 3, 0);
    g->addWidget(Button5, 3, 1);
    g->addWidget(Label8, 3, 2);
    g->addWidget(Edit_duration, 3, 3);
    g->addWidget(CheckBox1, 4, 0, 1, 4);
    g->addWidget(Label9, 1, 5, Qt::AlignBottom);
    g->addWidget(Label_pulses, 2, 5, 2, 1, Qt::AlignTop);
    g->setColumnStretch(4, 1);
    return area;
}

QWidget* TForm1::buildPanelArea() {
    auto* area = new QWidget;
    area->setObjectName(QStringLiteral("PanelArea"));
    auto* g = new QGridLayout(area);
    g->setContentsMargins(0, 0, 0, 0);
    g->setVerticalSpacing(2);
    QFrame** bevels[] = {&Bevel1, &Bevel2, &Bevel3};
    for (int n = 1; n <= kPanels; ++n) {
        auto* panel = new MeterPanel(n, area);
        panels[n - 1] = panel;
        const int pairRow = (n - 1) / 2;
        g->addWidget(panel, pairRow * 2, (n - 1) % 2);
        if (n % 2 == 0 && pairRow < 3) {
            *bevels[pairRow] = makeBevel(area, QStringLiteral("Bevel%1").arg(pairRow + 1));
            g->addWidget(*bevels[pairRow], pairRow * 2 + 1, 0, 1, 2);
        }
    }
    g->setRowStretch(7, 1);
    return area;
}

QWidget* TForm1::buildRunArea() {
    auto* area = new QWidget;
    area->setObjectName(QStringLiteral("RunArea"));

    Butt_start = makeButton(area, QStringLiteral("Butt_start"), QStringLiteral("START"));
    Butt_start->setFont(styled(Butt_start->font(), 24, true));
    setTextColor(Butt_start, QPalette::ButtonText, QColor(0, 128, 128));
    Butt_start->setMinimumSize(150, 50);
    Check_clearValues =
        makeCheck(area, QStringLiteral("Check_clearValues"), QStringLiteral("Clear table values"));
    FirstPass = named(new QRadioButton(QStringLiteral("FIRST "), area), QStringLiteral("FirstPass"),
                      QStringLiteral("FIRST "));
    SecondPass = named(new QRadioButton(QStringLiteral("SECOND"), area),
                       QStringLiteral("SecondPass"), QStringLiteral("SECOND"));
    ThirdPass = named(new QRadioButton(QStringLiteral("THIRD"), area), QStringLiteral("ThirdPass"),
                      QStringLiteral("THIRD"));
    passGroup = new QButtonGroup(this);
    passGroup->setObjectName(QStringLiteral("passGroup"));
    passGroup->addButton(FirstPass, 1);
    passGroup->addButton(SecondPass, 2);
    passGroup->addButton(ThirdPass, 3);
    FirstPass->setChecked(true);
    Label14 = makeLabel(area, QStringLiteral("Label14"),
                        QStringLiteral("IMPORTANT! SELECT PROPER CHECK!"));
    Label14->setFont(styled(Label14->font(), 0, true));
    setTextColor(Label14, QPalette::WindowText, Qt::red);

    Label13 =
        makeLabel(area, QStringLiteral("Label13"), QStringLiteral("MSExcell document name/path"));
    Edit_filepath = makeEdit(area, QStringLiteral("Edit_filepath"),
                             QStringLiteral("MSExcell document name/path"));
    Label13->setBuddy(Edit_filepath);
    Butt_selectFile = makeButton(area, QStringLiteral("Butt_selectFile"), QStringLiteral("..."));
    Butt_selectFile->setAccessibleName(QStringLiteral("Select workbook file"));
    Butt_selectFile->setFixedWidth(32);

    Grid_meters =
        named(new QTableView(area), QStringLiteral("Grid_meters"), QStringLiteral("Meter table"));
    meterTable = new MeterTable(this);
    Grid_meters->setModel(meterTable);
    Grid_meters->setShowGrid(true);
    Grid_meters->setSelectionMode(QAbstractItemView::ContiguousSelection);
    Grid_meters->setSelectionBehavior(QAbstractItemView::SelectItems);
    Grid_meters->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    // Row heights stay fixed: per-row sizing would walk every row of a large table.
    Grid_meters->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    Grid_meters->setFont(styled(font(), 19, false));
    Grid_meters->verticalHeader()->setDefaultSectionSize(Grid_meters->fontMetrics().height() + 8);
    Grid_meters->setContextMenuPolicy(Qt::CustomContextMenu);
    Grid_meters->setMinimumHeight(260);
    gridPopup = new QMenu(Grid_meters);
    gridPopup->setObjectName(QStringLiteral("gridPopup"));
    auto addAction = [this](const QString& name, const QString& caption) {
        QAction* a = gridPopup->addAction(caption);
        a->setObjectName(name);
        return a;
    };
    Clear1 = addAction(QStringLiteral("Clear1"), QStringLiteral("Clear"));
    Clear2 = addAction(QStringLiteral("Clear2"), QStringLiteral("Load from file"));
    Getaddress1 = addAction(QStringLiteral("Getaddress1"), QStringLiteral("Get address"));
    Getaddress2 = addAction(QStringLiteral("Getaddress2"), QStringLiteral("To Excell"));
    Addrow1 = addAction(QStringLiteral("Addrow1"), QStringLiteral("Add row"));
    Deleterow1 = addAction(QStringLiteral("Deleterow1"), QStringLiteral("Delete row"));
    ScanBus1 = addAction(QStringLiteral("ScanBus1"), QStringLiteral("Scan bus"));

    Butt_excell = makeButton(area, QStringLiteral("Butt_excell"), QStringLiteral("Send to Excell"));
    Butt_excell->setFont(styled(Butt_excell->font(), 0, true));
    Button3 = makeButton(area, QStringLiteral("Button3"), QStringLiteral("Send to Excell"));
    Button3->setFont(styled(Button3->font(), 0, true));
    Button3->setVisible(false);
    Button_saveDB =
        makeButton(area, QStringLiteral("Button_saveDB"), QStringLiteral("Save local only"));
    Edit_oldTest =
        makeEdit(area, QStringLiteral("Edit_oldTest"), QStringLiteral("Serial of an old test"));
    Edit_oldTest->setMaxLength(8);
    Edit_oldTest->setMaximumWidth(90);
    Button8 = makeButton(area, QStringLiteral("Button8"), QStringLiteral("Зареди стар тест"));

    Label12 = makeLabel(area, QStringLiteral("Label12"), QStringLiteral("Log window"));
    Memo1 = named(new QPlainTextEdit(area), QStringLiteral("Memo1"), QStringLiteral("Log window"));
    Label12->setBuddy(Memo1);
    Memo1->setReadOnly(true);
    Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setMinimumHeight(120);
    // A device that floods the line must not grow the log without end.
    Memo1->setMaximumBlockCount(kLogLines);
    Button6 = makeButton(area, QStringLiteral("Button6"), QStringLiteral("Clear log"));

    auto* v = new QVBoxLayout(area);
    v->setContentsMargins(0, 0, 0, 0);

    auto* run = new QHBoxLayout;
    run->addWidget(Butt_start);
    auto* passes = new QVBoxLayout;
    passes->setSpacing(0);
    passes->addWidget(FirstPass);
    passes->addWidget(SecondPass);
    passes->addWidget(ThirdPass);
    run->addLayout(passes);
    auto* notes = new QVBoxLayout;
    notes->addWidget(Label14);
    notes->addWidget(Check_clearValues);
    run->addLayout(notes);
    run->addStretch(1);
    v->addLayout(run);

    auto* path = new QHBoxLayout;
    path->addWidget(Label13);
    path->addWidget(Edit_filepath, 1);
    path->addWidget(Butt_selectFile);
    v->addLayout(path);

    Chart1 = new ChartArea(area);
    auto* tableAndChart = new QSplitter(Qt::Horizontal, area);
    tableAndChart->setObjectName(QStringLiteral("TableChartSplitter"));
    tableAndChart->addWidget(Grid_meters);
    tableAndChart->addWidget(Chart1);
    tableAndChart->setStretchFactor(0, 3);
    tableAndChart->setStretchFactor(1, 2);
    v->addWidget(tableAndChart, 3);

    auto* actions = new QHBoxLayout;
    actions->addWidget(Butt_excell);
    actions->addWidget(Button3);
    actions->addWidget(Button_saveDB);
    actions->addStretch(1);
    actions->addWidget(Edit_oldTest);
    actions->addWidget(Button8);
    v->addLayout(actions);

    v->addWidget(Label12);
    v->addWidget(Memo1, 2);
    auto* logButtons = new QHBoxLayout;
    logButtons->addStretch(1);
    logButtons->addWidget(Button6);
    v->addLayout(logButtons);
    return area;
}

void TForm1::setupConnections() {
    // toggled fires only on a real change, from a click or from code; that is when the
    // protocol handlers run.
    wire(Check_mbus, &QCheckBox::toggled, &TForm1::Check_mbusClick);
    wire(Check_modbus, &QCheckBox::toggled, &TForm1::Check_modbusClick);
    wire(Button6, &QPushButton::clicked, &TForm1::Button6Click);
    wire(Settings1, &QAction::triggered, &TForm1::Settings1Click);
    wire(Archive1, &QAction::triggered, &TForm1::Archive1Click);
    wire(ExportResults1, &QAction::triggered, &TForm1::ExportResults1Click);
    wire(ExportChart1, &QAction::triggered, &TForm1::ExportChart1Click);

    m_chartTimer = new QTimer(this);
    m_chartTimer->setSingleShot(true);
    m_chartTimer->setInterval(0);
    connect(m_chartTimer, &QTimer::timeout, this, [this] { guard(&TForm1::refreshChart); });
    auto chartFollows = [this] { m_chartTimer->start(); };
    connect(meterTable, &QAbstractItemModel::dataChanged, this, chartFollows);
    connect(meterTable, &QAbstractItemModel::modelReset, this, chartFollows);
    connect(meterTable, &QAbstractItemModel::rowsInserted, this, chartFollows);
    connect(meterTable, &QAbstractItemModel::rowsRemoved, this, chartFollows);
    // The meter in focus is the grid's current row, whether or not the operator chose it.
    connect(Grid_meters->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this, chartFollows](const QModelIndex& current) {
                m_focusRow = current.isValid() ? current.row() + 1 : 0;
                chartFollows();
            });
    Grid_meters->viewport()->installEventFilter(this);

    wire(Button4, &QPushButton::clicked, &TForm1::Button4Click);
    wire(Button1, &QPushButton::clicked, &TForm1::Button1Click);
    wire(Button7, &QPushButton::clicked, &TForm1::Button7Click);
    wire(Butt_startGenerator, &QPushButton::clicked, &TForm1::Butt_startGeneratorClick);
    wire(Butt_stopGenerator, &QPushButton::clicked, &TForm1::Butt_stopGeneratorClick);
    wire(Button2, &QPushButton::clicked, &TForm1::Button2Click);
    wire(Button5, &QPushButton::clicked, &TForm1::Button5Click);
    wire(Butt_start, &QPushButton::clicked, &TForm1::Butt_startClick);
    wire(Butt_excell, &QPushButton::clicked, &TForm1::Butt_excellClick);
    wire(Button_saveDB, &QPushButton::clicked, &TForm1::Button_saveDBClick);
    wire(Button8, &QPushButton::clicked, &TForm1::Button8Click);
    wire(Clear1, &QAction::triggered, &TForm1::Clear1Click);
    wire(Clear2, &QAction::triggered, &TForm1::Clear2Click);
    wire(Getaddress1, &QAction::triggered, &TForm1::Getaddress1Click);
    wire(Getaddress2, &QAction::triggered, &TForm1::Getaddress2Click);
    wire(Addrow1, &QAction::triggered, &TForm1::Addrow1Click);
    wire(Deleterow1, &QAction::triggered, &TForm1::Deleterow1Click);
    wire(ScanBus1, &QAction::triggered, &TForm1::ScanBus1Click);

    // A newly selected cell names the chosen row (grid row numbers: data rows from 1).
    connect(Grid_meters->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) {
                if (current.isValid() && !m_gridTakingFocus) {
                    Grid_metersSelectCell(current.row() + 1, current.column());
                }
            });
    Grid_meters->installEventFilter(this);
    SetupMeterGridView(*Grid_meters, *meterTable);
    connect(meterTable, &QAbstractItemModel::modelReset, this, &TForm1::applyColumnWidths);
    connect(meterTable, &QAbstractItemModel::columnsInserted, this, &TForm1::applyColumnWidths);
    applyColumnWidths();

    connect(Grid_meters, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        gridPopup->popup(Grid_meters->viewport()->mapToGlobal(pos));
    });
}

// ---------------------------------------------------------------------------------------------
// Start-up and close

void TForm1::FormCreate() {
    QDir::setCurrent(m_env.appDir);
    try {
        applySettings(readMainSettings(IniDocument::fromFile(m_env.iniPath), m_env.appDir));
    } catch (const std::exception&) {
        // An unreadable settings file is not reported; the port settings get usable values.
        applyFixedSettings();
    }
    meterTable->writeHeaderRow();
    selectedRow = -1;
    // `currentRow` starts at 1 and `currentPulses` at 0 in the new read cycle and link.
    ClearLabels();
}

void TForm1::applyColumnWidths() {
    for (int col = 0; col < meterTable->colCount(); ++col) {
        Grid_meters->setColumnWidth(col, FittedColumnWidth(*Grid_meters, *meterTable, col));
    }
}

void TForm1::applyFixedSettings() {
    Combo_com1->setCurrentText(QStringLiteral("COM1"));
    Combo_speed1->setCurrentText(QStringLiteral("2400"));
    Combo_parity1->setCurrentText(QStringLiteral("Even"));
    Combo_com2->setCurrentText(QStringLiteral("COM2"));
    Combo_speed2->setCurrentText(QStringLiteral("19200"));
    Combo_parity2->setCurrentText(QStringLiteral("None"));
    Check_mbus->setChecked(true);
    Check_modbus->setChecked(false);
    Edit_mbusAddress->setText(QStringLiteral("1"));
    Edit_frequency->setText(QStringLiteral("50"));
    Edit_duration->setText(QStringLiteral("600"));
}

void TForm1::applySettings(const MainSettings& s) {
    Combo_com1->setCurrentText(s.mbusPort);
    Combo_speed1->setCurrentText(s.mbusSpeed);
    Combo_parity1->setCurrentText(s.mbusParity);
    Check_mbus->setChecked(s.useMbus);
    Edit_mbusAddress->setText(s.meterAddress);
    Edit_timeout->setText(s.timeout);
    Check_modbus->setChecked(s.useModbus);
    Edit_modbusReg->setText(s.modbusReg);
    Edit_modbusCount->setText(s.modbusCount);
    Check_modbusType->setChecked(s.modbusRegType);
    Combo_com2->setCurrentText(s.generatorPort);
    Combo_speed2->setCurrentText(s.generatorSpeed);
    Combo_parity2->setCurrentText(s.generatorParity);
    Edit_frequency->setText(s.frequency);
    Edit_duration->setText(s.duration);
    CheckBox1->setChecked(s.autoSet);
    Edit_filepath->setText(s.excelPath);
}

MainSettings TForm1::currentSettings() const {
    MainSettings s;
    s.mbusPort = Combo_com1->currentText();
    s.mbusSpeed = Combo_speed1->currentText();
    s.mbusParity = Combo_parity1->currentText();
    s.useMbus = Check_mbus->isChecked();
    s.meterAddress = Edit_mbusAddress->text();
    s.timeout = Edit_timeout->text();
    s.useModbus = Check_modbus->isChecked();
    s.modbusReg = Edit_modbusReg->text();
    s.modbusCount = Edit_modbusCount->text();
    s.modbusRegType = Check_modbusType->isChecked();
    s.generatorPort = Combo_com2->currentText();
    s.generatorSpeed = Combo_speed2->currentText();
    s.generatorParity = Combo_parity2->currentText();
    s.frequency = Edit_frequency->text();
    s.duration = Edit_duration->text();
    s.autoSet = CheckBox1->isChecked();
    s.excelPath = Edit_filepath->text();
    return s;
}

void TForm1::FormClose() {
    try {
        QDir::setCurrent(m_env.appDir);
        const MainSettings s = currentSettings();
        updateSettingsFile(m_env.iniPath, [&](IniDocument& ini) { writeMainSettings(ini, s); });
    } catch (const std::exception& e) {
        Log(QStringLiteral("Can not save settings in INI file - ") + QString::fromUtf8(e.what()));
    }
}

void TForm1::closeEvent(QCloseEvent* event) {
    guard(&TForm1::FormClose);
    event->accept();
    emit closed();
}

// ---------------------------------------------------------------------------------------------
// Protocol check boxes

void TForm1::Check_mbusClick() {
    const bool mbus = Check_mbus->isChecked();
    Edit_mbusAddress->setEnabled(mbus);
    Button1->setEnabled(mbus);
    Edit_modbusReg->setEnabled(!mbus);
    Edit_modbusCount->setEnabled(!mbus);
    Check_modbusType->setEnabled(!mbus);
    Check_modbus->setChecked(!mbus);
}

void TForm1::Check_modbusClick() {
    const bool modbus = Check_modbus->isChecked();
    Edit_mbusAddress->setEnabled(!modbus);
    Button1->setEnabled(!modbus);
    Edit_modbusReg->setEnabled(modbus);
    Edit_modbusCount->setEnabled(modbus);
    Check_modbusType->setEnabled(modbus);
    Check_mbus->setChecked(!modbus);
}

// ---------------------------------------------------------------------------------------------
// Log, status bar, menu

void TForm1::Log(const QString& line) {
    // The log starts with one empty line; lines are added after it, as after any other line.
    QTextCursor cursor(Memo1->document());
    cursor.movePosition(QTextCursor::End);
    if (!m_logHasNoLines) {
        cursor.insertBlock();
    }
    // Each line carries the time it was added, so the operator can tell when a meter fell
    // silent or a save happened.
    cursor.insertText(QTime::currentTime().toString(QStringLiteral("hh:mm:ss")) +
                      QStringLiteral("  ") + line);
    m_logHasNoLines = false;
    Memo1->verticalScrollBar()->setValue(Memo1->verticalScrollBar()->maximum());
}

void TForm1::Button6Click() {
    Memo1->clear();
    m_logHasNoLines = true;
}

void TForm1::SetStatusText(int panel, const QString& text) {
    if (panel >= 0 && panel < kStatusPanels) {
        statusPanels[panel]->setText(text);
    }
}

QString TForm1::StatusText(int panel) const {
    return panel >= 0 && panel < kStatusPanels ? statusPanels[panel]->text() : QString();
}

void TForm1::Settings1Click() {
    if (m_form2) {
        m_form2->show();
        m_form2->raise();
        m_form2->activateWindow();
    }
}

void TForm1::AddPortNames(const QStringList& names) {
    for (QComboBox* combo : {Combo_com1, Combo_com2}) {
        for (const QString& name : names) {
            if (combo->findText(name, Qt::MatchFixedString | Qt::MatchCaseSensitive) < 0) {
                // Adding items must not replace what the settings file put into the field.
                const QString text = combo->currentText();
                combo->addItem(name);
                combo->setEditText(text);
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Meter panels

void TForm1::SetMeterLabels(const QString& text1, const QString& text2, const QString& text3,
                            const QString& text4, const QString& text5, const QString& text6,
                            QLabel* Label1, QLabel* Label2, QLabel* Label3, QLabel* Label4,
                            QLabel* Label5, QLabel* Label6) {
    ::SetMeterLabels(text1, text2, text3, text4, text5, text6, Label1, Label2, Label3, Label4,
                     Label5, Label6);
}

void TForm1::ClearLabels() {
    for (MeterPanel* p : panels) {
        SetMeterLabels({}, {}, {}, {}, {}, {}, p->LabelSerial, p->LabelValue, p->LabelTempF,
                       p->LabelTempR, p->LabelDeltaT, p->LabelFlow);
    }
    for (MeterPanel* p : panels) {
        p->LabelDiff->clear();
    }
}

MeterPanel* TForm1::meterPanel(int n) const {
    return n >= 1 && n <= kPanels ? panels[n - 1] : nullptr;
}

// Only panels 1 to 6 feed the archive and the report; the report layout has no temperature
// cells of its own for meters 7 and 8, which always read "N/A".
static constexpr int temperaturePanels = 6;

QString TForm1::ReturnForwardTempValue(int meterno) const {
    const MeterPanel* p = meterno <= temperaturePanels ? meterPanel(meterno) : nullptr;
    return p ? p->forwardTempText() : panelTemperatureText({});
}

QString TForm1::ReturnReturnTempValue(int meterno) const {
    const MeterPanel* p = meterno <= temperaturePanels ? meterPanel(meterno) : nullptr;
    return p ? p->returnTempText() : panelTemperatureText({});
}

// ---------------------------------------------------------------------------------------------
// Handlers whose behaviour the link and read-cycle controllers provide. The table, archive and
// export handlers are in TForm1Table.cpp.

void TForm1::Button4Click() {
    mbusLink->CloseComPort();
}
void TForm1::Button1Click() {
    readCycle->singleRead(Edit_mbusAddress->text());
}
void TForm1::Button7Click() {
    generatorLink->CloseComGenerator();
}
void TForm1::Butt_startGeneratorClick() {
    generatorLink->StartGenerator();
}
void TForm1::Butt_stopGeneratorClick() {
    generatorLink->StopGenerator();
}
void TForm1::Button2Click() {
    generatorLink->SetFrequency();
}
void TForm1::Button5Click() {
    generatorLink->AskPulses();
}
void TForm1::Butt_startClick() {
    readCycle->Butt_startClick();
}
bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    // The meter error of the row under the pointer; the table's cells stay as they are.
    if (watched == Grid_meters->viewport() && event->type() == QEvent::ToolTip) {
        const auto* help = static_cast<QHelpEvent*>(event);
        const QModelIndex index = Grid_meters->indexAt(help->pos());
        const QString text =
            index.isValid() ? Chart1->resultTextForRow(index.row() + 1) : QString();
        if (text.isEmpty()) {
            QToolTip::hideText();
            event->ignore();
        } else {
            QToolTip::showText(help->globalPos(), text, Grid_meters->viewport());
        }
        return true;
    }
    // Taking the keyboard focus without a current cell, the view makes its first cell current;
    // the operator has chosen no row by that.
    if (watched == Grid_meters && event->type() == QEvent::FocusIn) {
        const QScopedValueRollback<bool> taking(m_gridTakingFocus, true);
        static_cast<QObject*>(Grid_meters)->event(event);
        return true; // handled here, not a second time
    }
    return QMainWindow::eventFilter(watched, event);
}

void TForm1::Grid_metersSelectCell(int row, int /*column*/) {
    selectedRow = row;
}

// ---------------------------------------------------------------------------------------------
// Serial links and the read cycle

void TForm1::setupLinks() {
    const LinkDevices& d = m_env.devices;
    auto own = [](auto& owned, auto* given, auto make) {
        if (!given) {
            owned = make();
            given = owned.get();
        }
        return given;
    };
    Comm1 = own(m_ownedComm1, d.mbusPort, [] { return std::make_unique<SerialCommPort>(); });
    Comm2 = own(m_ownedComm2, d.generatorPort, [] { return std::make_unique<SerialCommPort>(); });
    Timer1 = own(m_ownedTimer1, d.answerTimer, [] { return std::make_unique<QtLinkTimer>(); });
    TimerGenerator =
        own(m_ownedTimerGenerator, d.pollTimer, [] { return std::make_unique<QtLinkTimer>(); });
    Pause* pause = own(m_ownedPause, d.pause, [] { return std::make_unique<BlockingPause>(); });
    Comm1->setObjectName(QStringLiteral("Comm1"));
    Comm2->setObjectName(QStringLiteral("Comm2"));
    Timer1->setObjectName(QStringLiteral("Timer1"));
    TimerGenerator->setObjectName(QStringLiteral("TimerGenerator"));

    mbusLink = new MbusLink(
        *Comm1, *Timer1,
        [this] {
            return MbusPortTexts{Combo_com1->currentText(), Combo_speed1->currentText(),
                                 Combo_parity1->currentText(), Edit_timeout->text()};
        },
        this);
    generatorLink = new GeneratorLink(
        *Comm2, *TimerGenerator, *pause,
        [this] {
            return GeneratorTexts{Combo_com2->currentText(), Combo_speed2->currentText(),
                                  Combo_parity2->currentText(), Edit_frequency->text(),
                                  CheckBox1->isChecked()};
        },
        this);
    readCycle = std::make_unique<ReadCycle>(*meterTable, static_cast<ReadCycleHost&>(*this));

    connect(mbusLink, &MbusLink::logLine, this, &TForm1::Log);
    connect(mbusLink, &MbusLink::statusText, this, [this](const QString& t) { SetStatusText(0, t); });
    connect(mbusLink, &MbusLink::portListsEnabled, this, [this](bool on) {
        for (QWidget* w : {Combo_com1, Combo_speed1, Combo_parity1}) {
            w->setEnabled(on);
        }
    });
    connect(mbusLink, &MbusLink::runStopped, this, [this] { readCycle->requestFailed(); });
    // The answer handling may send the next request, which can fail like any handler.
    connect(mbusLink, &MbusLink::answerComplete, this, [this](const QByteArray& answer) {
        runGuarded(*m_env.dialogs, this, [&] { readCycle->answerComplete(answer); });
    });
    connect(mbusLink, &MbusLink::answerTooLong, this,
            [this](const QByteArray& head, qint64 receivedBytes) {
                runGuarded(*m_env.dialogs, this,
                           [&] { readCycle->answerTooLong(head, receivedBytes); });
            });
    connect(mbusLink, &MbusLink::noAnswer, this, [this] {
        runGuarded(*m_env.dialogs, this, [&] { readCycle->noAnswer(); });
    });

    connect(generatorLink, &GeneratorLink::logLine, this, &TForm1::Log);
    connect(generatorLink, &GeneratorLink::statusText, this,
            [this](const QString& t) { SetStatusText(1, t); });
    connect(generatorLink, &GeneratorLink::portListsEnabled, this, [this](bool on) {
        for (QWidget* w : {Combo_com2, Combo_speed2, Combo_parity2}) {
            w->setEnabled(on);
        }
    });
    connect(generatorLink, &GeneratorLink::messageBox, this,
            [this](const QString& text) { m_env.dialogs->information(this, text); });
    connect(generatorLink, &GeneratorLink::pulsesChanged, Label_pulses, &QLabel::setText);
    connect(generatorLink, &GeneratorLink::startEnabled, Butt_startGenerator, &QWidget::setEnabled);
    connect(generatorLink, &GeneratorLink::stopEnabled, Butt_stopGenerator, &QWidget::setEnabled);
    connect(generatorLink, &GeneratorLink::lineLost, this, [this](const QString& reason) {
        runGuarded(*m_env.dialogs, this, [&] { readCycle->generatorLost(reason); });
    });
}

std::int32_t TForm1::currentPulses() const {
    return generatorLink->currentPulses();
}
bool TForm1::com_connected() const {
    return mbusLink->com_connected();
}
bool TForm1::com_connected2() const {
    return generatorLink->com_connected2();
}

void TForm1::SendReadCommand(std::uint8_t address) {
    mbusLink->SendReadCommand(address);
}
void TForm1::resetMeters(const std::vector<std::uint8_t>& addresses) {
    mbusLink->resetBeforeNextRequest(addresses);
}
void TForm1::clearAnswerBuffer() {
    mbusLink->clearAnswer();
}
void TForm1::stopAnswerTimer() {
    mbusLink->stopTimer();
}
void TForm1::purgeMbusPort() {
    Comm1->purgeReadWrite();
}
void TForm1::startGenerator() {
    generatorLink->StartGenerator();
}
void TForm1::stopGenerator() {
    generatorLink->StopGenerator();
}
bool TForm1::clearValuesChecked() const {
    return Check_clearValues->isChecked();
}
void TForm1::setStartCaption(const QString& caption) {
    Butt_start->setText(caption);
}
void TForm1::setMeterLabels(int panel, const PanelTexts& t) {
    if (MeterPanel* p = meterPanel(panel)) {
        SetMeterLabels(t.serial, t.energy, t.inletTemp, t.outletTemp, t.deltaT, t.flow,
                       p->LabelSerial, p->LabelValue, p->LabelTempF, p->LabelTempR,
                       p->LabelDeltaT, p->LabelFlow);
    }
}
void TForm1::clearLabels() {
    ClearLabels();
}
void TForm1::log(const QString& line) {
    Log(line);
}

// ---------------------------------------------------------------------------------------------
// Run progress in the status bar

void TForm1::setupRunProgress() {
    ProgressRun = new QProgressBar(statusBar());
    ProgressRun->setObjectName(QStringLiteral("ProgressRun"));
    ProgressRun->setAccessibleName(QStringLiteral("Recorded passes"));
    ProgressRun->setToolTip(QStringLiteral("Passes recorded in this test run, of four per meter"));
    ProgressRun->setFormat(QStringLiteral("%v of %m passes"));
    ProgressRun->setRange(0, 4);
    ProgressRun->setValue(0);
    ProgressRun->setFixedWidth(180);
    statusBar()->insertWidget(3, ProgressRun);
    m_runClock = new QTimer(this);
    m_runClock->setSingleShot(true); // re-armed by showRunProgress while the run polls
    m_runClock->setInterval(1000);
    connect(m_runClock, &QTimer::timeout, this, &TForm1::showRunProgress);
}

void TForm1::progressChanged() {
    showRunProgress();
}

void TForm1::showRunProgress() {
    const RunProgress p = readCycle->progress();
    SetStatusText(2, RunProgressText(p));
    ProgressRun->setRange(0, std::max(p.totalPasses, 1));
    ProgressRun->setValue(std::min(p.recordedPasses, std::max(p.totalPasses, 1)));
    if (p.running && !p.idle) {
        if (!m_runClock->isActive()) {
            m_runClock->start();
        }
    } else {
        m_runClock->stop();
    }
}
