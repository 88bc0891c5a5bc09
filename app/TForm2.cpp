#include "TForm2.h"

#include "Dialogs.h"
#include "TypingLimit.h"
#include "UpDown.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {

QFont sized(QFont f, int points, bool bold = false) {
    f.setPointSize(points);
    f.setBold(bold);
    return f;
}

template <class W> W* named(W* w, const QString& name, const QString& accessibleName) {
    w->setObjectName(name);
    w->setAccessibleName(accessibleName);
    w->setAccessibleDescription(name);
    return w;
}

} // namespace

TForm2::TForm2(const AppEnvironment& env, LogFn log, QWidget* parent)
    : QDialog(parent), m_env(env), m_log(std::move(log)) {
    setupControls();
    setupTabOrder();
    guard(&TForm2::FormCreate);
}

template <class Slot> void TForm2::guard(Slot slot) {
    runGuarded(*m_env.dialogs, this, [this, slot] { (this->*slot)(); });
}

void TForm2::setupControls() {
    setObjectName(QStringLiteral("Form2"));
    setWindowTitle(QStringLiteral("Form2"));
    setFont(QFont(QStringLiteral("Segoe UI"), 9));
    resize(377, 353);

    const QFont big = sized(font(), 12);
    auto label = [&](const QString& name, const QString& text, const QFont& f) {
        auto* l = named(new QLabel(text, this), name, text);
        l->setFont(f);
        return l;
    };
    auto edit = [&](const QString& name, const QString& accessibleName) {
        return named(new QLineEdit(this), name, accessibleName);
    };

    Label1 = label(QStringLiteral("Label1"),
                   QStringLiteral("MSExcell cell settings for FIRST meter"), big);
    Label4 = label(QStringLiteral("Label4"), QStringLiteral("ID"), big);
    Label2 = label(QStringLiteral("Label2"), QStringLiteral("Version"), big);
    Label3 = label(QStringLiteral("Label3"), QStringLiteral("Temp. Inlet"), big);
    Edit_cell1 = edit(QStringLiteral("Edit_cell1"), QStringLiteral("ID"));
    Edit_cell2 = edit(QStringLiteral("Edit_cell2"), QStringLiteral("Version"));
    Edit_cell3 = edit(QStringLiteral("Edit_cell3"), QStringLiteral("Temp. Inlet"));
    Label4->setBuddy(Edit_cell1);
    Label2->setBuddy(Edit_cell2);
    Label3->setBuddy(Edit_cell3);

    Label5 = label(QStringLiteral("Label5"), QStringLiteral("Distance in rows "), font());
    Label8 = label(QStringLiteral("Label8"), QStringLiteral("for next meter:"), font());
    Edit_next_meter =
        edit(QStringLiteral("Edit_next_meter"), QStringLiteral("Distance in rows for next meter:"));
    new TypingLimit(Edit_next_meter, 3); // a longer stored text still loads whole
    Edit_next_meter->setFont(big);
    Label8->setBuddy(Edit_next_meter);

    Label6 = label(QStringLiteral("Label6"), QStringLiteral("Active worksheet "), big);
    Label7 = label(QStringLiteral("Label7"), QStringLiteral("No.:"), sized(font(), 9, true));
    Edit_activeSheet =
        edit(QStringLiteral("Edit_activeSheet"), QStringLiteral("Active worksheet No."));
    Edit_activeSheet->setReadOnly(true);
    Edit_activeSheet->setMaxLength(2);
    Edit_activeSheet->setFixedWidth(40);
    UD_activeSheet = named(new UpDown(this), QStringLiteral("UD_activeSheet"),
                           QStringLiteral("Active worksheet No."));
    UD_activeSheet->setRange(0, 99);
    UD_activeSheet->setBuddy(Edit_activeSheet);
    Label7->setBuddy(Edit_activeSheet);

    Check_excel2003 = named(new QCheckBox(QStringLiteral("Excell up to 2003"), this),
                            QStringLiteral("Check_excel2003"), QStringLiteral("Excell up to 2003"));
    Check_excell2010 =
        named(new QCheckBox(QStringLiteral("Excell after 2003"), this),
              QStringLiteral("Check_excell2010"), QStringLiteral("Excell after 2003"));
    Check_excel2003->setFont(big);
    Check_excell2010->setFont(big);

    Label11 = label(QStringLiteral("Label11"), QStringLiteral("Heat meter VERSION"),
                    sized(font(), 12, true));
    Label9 = label(QStringLiteral("Label9"), QStringLiteral("Type 1 ver"), big);
    Label10 = label(QStringLiteral("Label10"), QStringLiteral("Type 2 ver"), big);
    Edit_type1 = edit(QStringLiteral("Edit_type1"), QStringLiteral("Type 1 ver"));
    Edit_type2 = edit(QStringLiteral("Edit_type2"), QStringLiteral("Type 2 ver"));
    Edit_type1->setFont(big);
    Edit_type2->setFont(big);
    Label9->setBuddy(Edit_type1);
    Label10->setBuddy(Edit_type2);

    Button1 = named(new QPushButton(QStringLiteral("Apply"), this), QStringLiteral("Button1"),
                    QStringLiteral("Apply"));
    Button2 = named(new QPushButton(QStringLiteral("Cancel"), this), QStringLiteral("Button2"),
                    QStringLiteral("Cancel"));
    Button1->setFont(big);
    Button2->setFont(big);
    // Enter in a field must not apply behind the operator's back.
    Button1->setAutoDefault(false);
    Button2->setAutoDefault(false);

    Label12 = label(QStringLiteral("Label12"), QStringLiteral("Report application"), big);
    Combo_application = named(new QComboBox(this), QStringLiteral("Combo_application"),
                              QStringLiteral("Report application"));
    Combo_application->addItems(
        {QStringLiteral("auto"), QStringLiteral("calc"), QStringLiteral("file")});
    Combo_application->setToolTip(
        QStringLiteral("calc: LibreOffice Calc, live; file: the workbook file; auto: calc when "
                       "LibreOffice can be shown, else file"));
    Label12->setBuddy(Combo_application);

    auto* layoutPage = new QWidget;
    layoutPage->setObjectName(QStringLiteral("LayoutPage"));
    auto* grid = new QGridLayout(layoutPage);
    grid->addWidget(Label1, 0, 0, 1, 3);
    grid->addWidget(Label4, 1, 0);
    grid->addWidget(Label2, 1, 1);
    grid->addWidget(Label3, 1, 2);
    grid->addWidget(Edit_cell1, 2, 0);
    grid->addWidget(Edit_cell2, 2, 1);
    grid->addWidget(Edit_cell3, 2, 2);

    auto* distance = new QVBoxLayout;
    distance->setSpacing(0);
    distance->addWidget(Label5);
    distance->addWidget(Label8);
    distance->addWidget(Edit_next_meter);
    grid->addLayout(distance, 3, 0);

    auto* sheet = new QVBoxLayout;
    sheet->setSpacing(0);
    sheet->addWidget(Label6);
    sheet->addWidget(Label7);
    auto* sheetRow = new QHBoxLayout;
    sheetRow->setSpacing(0);
    sheetRow->addWidget(Edit_activeSheet);
    sheetRow->addWidget(UD_activeSheet);
    sheetRow->addStretch(1);
    sheet->addLayout(sheetRow);
    grid->addLayout(sheet, 3, 1);

    auto* versions = new QVBoxLayout;
    versions->addWidget(Check_excel2003);
    versions->addWidget(Check_excell2010);
    grid->addLayout(versions, 3, 2);

    grid->addWidget(Label11, 4, 0, 1, 3);
    grid->addWidget(Label9, 5, 0);
    grid->addWidget(Label10, 5, 1);
    grid->addWidget(Edit_type1, 6, 0);
    grid->addWidget(Edit_type2, 6, 1);
    grid->addWidget(Label12, 7, 0);
    grid->addWidget(Combo_application, 7, 1);
    grid->setRowStretch(8, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(Button1);
    buttons->addWidget(Button2);
    Pages = new QTabWidget(this);
    Pages->setObjectName(QStringLiteral("Pages"));
    Pages->addTab(layoutPage, QStringLiteral("Workbook"));
    Pages->addTab(buildVerdictPage(), QStringLiteral("Verdict"));
    auto* outer = new QVBoxLayout(this);
    outer->addWidget(Pages, 1);
    outer->addLayout(buttons);

    connect(Button1, &QPushButton::clicked, this, [this] { guard(&TForm2::Button1Click); });
    connect(Button2, &QPushButton::clicked, this, [this] { guard(&TForm2::Button2Click); });
    // toggled: runs on every real change of state, from a click or from the load, and not when
    // a box is set to the state it already has.
    connect(Check_excel2003, &QCheckBox::toggled, this,
            [this] { guard(&TForm2::Check_excel2003Click); });
    connect(Check_excell2010, &QCheckBox::toggled, this,
            [this] { guard(&TForm2::Check_excell2010Click); });
}

QWidget* TForm2::buildVerdictPage() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("VerdictPage"));
    Grid_verdict = named(new QTableWidget(0, 3, page), QStringLiteral("Grid_verdict"),
                         QStringLiteral("Expected increase per pulse by meter type"));
    Grid_verdict->setHorizontalHeaderLabels(
        {QStringLiteral("Type"), QStringLiteral("Per pulse"), QStringLiteral("Tolerance, %")});
    Grid_verdict->horizontalHeader()->setStretchLastSection(true);
    Grid_verdict->verticalHeader()->setVisible(false);
    Button_addType = named(new QPushButton(QStringLiteral("Add type"), page),
                           QStringLiteral("Button_addType"), QStringLiteral("Add type"));
    Button_removeType = named(new QPushButton(QStringLiteral("Remove type"), page),
                              QStringLiteral("Button_removeType"), QStringLiteral("Remove type"));
    Button_addType->setAutoDefault(false);
    Button_removeType->setAutoDefault(false);
    connect(Button_addType, &QPushButton::clicked, this, [this] {
        Grid_verdict->insertRow(Grid_verdict->rowCount());
        Grid_verdict->setCurrentCell(Grid_verdict->rowCount() - 1, 0);
    });
    connect(Button_removeType, &QPushButton::clicked, this, [this] {
        const int row = Grid_verdict->currentRow();
        if (row >= 0) {
            Grid_verdict->removeRow(row);
        }
    });
    auto* note = new QLabel(
        QStringLiteral("Without a value per pulse, a meter is compared with the median of the "
                       "run's meters of its type."),
        page);
    note->setWordWrap(true);
    auto* v = new QVBoxLayout(page);
    v->addWidget(Grid_verdict, 1);
    auto* row = new QHBoxLayout;
    row->addWidget(Button_addType);
    row->addWidget(Button_removeType);
    row->addStretch(1);
    v->addLayout(row);
    v->addWidget(note);
    return page;
}

VerdictRows TForm2::verdictRows() const {
    VerdictRows rows;
    auto text = [this](int r, int c) {
        const QTableWidgetItem* item = Grid_verdict->item(r, c);
        return item ? item->text() : QString();
    };
    for (int r = 0; r < Grid_verdict->rowCount(); ++r) {
        rows.push_back({text(r, 0), text(r, 1), text(r, 2)});
    }
    return rows;
}

void TForm2::setVerdictRows(const VerdictRows& rows) {
    Grid_verdict->setRowCount(0);
    for (const VerdictRow& row : rows) {
        const int r = Grid_verdict->rowCount();
        Grid_verdict->insertRow(r);
        Grid_verdict->setItem(r, 0, new QTableWidgetItem(row.type));
        Grid_verdict->setItem(r, 1, new QTableWidgetItem(row.perPulse));
        Grid_verdict->setItem(r, 2, new QTableWidgetItem(row.tolerance));
    }
}

VerdictSettings TForm2::verdictSettings() const {
    return toVerdictSettings(verdictRows());
}

void TForm2::setupTabOrder() {
    const QWidget* order[] = {Edit_cell1,      Edit_cell2,       Edit_cell3,       Button1,
                              Button2,         Edit_next_meter,  Edit_activeSheet, UD_activeSheet,
                              Check_excel2003, Check_excell2010, Edit_type1,       Edit_type2};
    for (size_t i = 0; i + 1 < std::size(order); ++i) {
        setTabOrder(const_cast<QWidget*>(order[i]), const_cast<QWidget*>(order[i + 1]));
    }
}

bool TForm2::event(QEvent* e) {
    if (e->type() == QEvent::WindowActivate) {
        guard(&TForm2::FormActivate);
    }
    return QDialog::event(e);
}

void TForm2::FormCreate() {
    loadSettings();
}

void TForm2::FormActivate() {
    loadSettings();
}

void TForm2::loadSettings() {
    LayoutSettings s;
    VerdictRows verdict;
    try {
        QDir::setCurrent(m_env.appDir);
        const IniDocument ini = IniDocument::fromFile(m_env.iniPath);
        s = readLayoutSettings(ini);
        verdict = readVerdictRows(ini);
    } catch (const std::exception&) {
        // Unreadable settings: the address fields get usable values, nothing is reported.
        Edit_cell1->setText(QStringLiteral("B4"));
        Edit_cell2->setText(QStringLiteral("C5"));
        Edit_cell3->setText(QStringLiteral("L7"));
        Edit_next_meter->setText(QStringLiteral("9"));
        return;
    }
    Edit_cell1->setText(s.firstId);
    Edit_cell2->setText(s.firstVer);
    Edit_cell3->setText(s.firstTemp);
    Edit_next_meter->setText(s.distanceNext);
    UD_activeSheet->setPosition(s.activeSheet);
    Edit_type1->setText(s.type1);
    Edit_type2->setText(s.type2);
    Check_excel2003->setChecked(s.excel2003);
    Check_excell2010->setChecked(s.excel2010);
    // A stored value that is none of the items is kept, so that "Apply" stores it unchanged.
    if (Combo_application->findText(s.application) < 0)
        Combo_application->addItem(s.application);
    Combo_application->setCurrentText(s.application);
    m_officePipe = s.officePipe;
    setVerdictRows(verdict);
}

LayoutSettings TForm2::currentSettings() const {
    LayoutSettings s;
    s.firstId = Edit_cell1->text();
    s.firstVer = Edit_cell2->text();
    s.firstTemp = Edit_cell3->text();
    s.distanceNext = Edit_next_meter->text();
    s.activeSheet = UD_activeSheet->position();
    s.type1 = Edit_type1->text();
    s.type2 = Edit_type2->text();
    s.excel2003 = Check_excel2003->isChecked();
    s.excel2010 = Check_excell2010->isChecked();
    s.application = applicationChoice();
    s.officePipe = officePipe();
    return s;
}

QString TForm2::applicationChoice() const {
    return Combo_application->currentText();
}

QString TForm2::officePipe() const {
    return m_officePipe.isEmpty() ? defaultLayoutSettings().officePipe : m_officePipe;
}

WorkbookLayoutTexts TForm2::layoutTexts() const {
    return {Edit_cell1->text(),      Edit_cell2->text(), Edit_cell3->text(),
            Edit_next_meter->text(), Edit_type1->text(), Edit_type2->text()};
}

void TForm2::Button1Click() {
    try {
        QDir::setCurrent(m_env.appDir);
        const LayoutSettings s = currentSettings();
        const VerdictRows verdict = verdictRows();
        updateSettingsFile(m_env.iniPath, [&](IniDocument& ini) {
            writeLayoutSettings(ini, s);
            writeVerdictRows(ini, verdict);
        });
    } catch (const std::exception& e) {
        if (m_log) {
            m_log(QStringLiteral("Can not save settings in INI file - ") +
                  QString::fromUtf8(e.what()));
        }
    }
    hide();
}

void TForm2::Button2Click() {
    hide();
}

void TForm2::Check_excel2003Click() {
    Check_excell2010->setChecked(!Check_excel2003->isChecked());
}

void TForm2::Check_excell2010Click() {
    Check_excel2003->setChecked(!Check_excell2010->isChecked());
}
