#include "TForm2.h"

#include "Dialogs.h"
#include "TypingLimit.h"
#include "UpDown.h"
#include "WorkbookExport.h"
#include "ui_TForm2.h"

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

TForm2::TForm2(const AppEnvironment& env, StoredLayoutChoices& stored, LogFn log, QWidget* parent)
    : QDialog(parent), m_ui(std::make_unique<Ui::TForm2>()), m_env(env), m_stored(stored),
      m_log(std::move(log)) {
    setupControls();
    guard(&TForm2::FormCreate);
}

template <class Slot> void TForm2::guard(Slot slot) {
    runGuarded(*m_env.dialogs, this, [this, slot] { (this->*slot)(); });
}

// The verdict grid's model resets as the grid goes, after this part of the dialog is gone: it
// must not reach verdictRowsChanged then.
TForm2::~TForm2() {
    m_ui->Grid_verdict->model()->disconnect(this);
    m_ui->Grid_verdict->disconnect(this);
}

void TForm2::setupControls() {
    m_ui->setupUi(this);
    new TypingLimit(m_ui->Edit_next_meter, 3); // a longer stored text still loads whole
    for (QLineEdit* e : {m_ui->Edit_cell1, m_ui->Edit_cell2, m_ui->Edit_cell3,
                         m_ui->Edit_next_meter, m_ui->Edit_type1, m_ui->Edit_type2}) {
        holdStoredTextWhole(e);
    }
    QTableWidget* verdicts = m_ui->Grid_verdict;
    connect(verdicts, &QTableWidget::itemChanged, this, &TForm2::verdictRowsChanged);
    connect(verdicts->model(), &QAbstractItemModel::rowsRemoved, this,
            &TForm2::verdictRowsChanged);
    connect(verdicts->model(), &QAbstractItemModel::modelReset, this,
            &TForm2::verdictRowsChanged);
    m_ui->UD_activeSheet->setRange(0, 99);
    m_ui->UD_activeSheet->setBuddy(m_ui->Edit_activeSheet);
    // Enter in a field must not apply behind the operator's back.
    m_ui->Button1->setAutoDefault(false);
    m_ui->Button2->setAutoDefault(false);

    connect(m_ui->Button_addType, &QPushButton::clicked, this, [this] {
        m_ui->Grid_verdict->insertRow(m_ui->Grid_verdict->rowCount());
        m_ui->Grid_verdict->setCurrentCell(m_ui->Grid_verdict->rowCount() - 1, 0);
    });
    connect(m_ui->Button_removeType, &QPushButton::clicked, this, [this] {
        const int row = m_ui->Grid_verdict->currentRow();
        if (row >= 0) {
            m_ui->Grid_verdict->removeRow(row);
        }
    });
    connect(m_ui->Button_addMeterType, &QPushButton::clicked, this, [this] {
        m_ui->Grid_types->insertRow(m_ui->Grid_types->rowCount());
        m_ui->Grid_types->setCurrentCell(m_ui->Grid_types->rowCount() - 1, 0);
    });
    connect(m_ui->Button_removeMeterType, &QPushButton::clicked, this, [this] {
        const int row = m_ui->Grid_types->currentRow();
        if (row >= 0) {
            m_ui->Grid_types->removeRow(row);
        }
    });
    connect(m_ui->Button1, &QPushButton::clicked, this, [this] { guard(&TForm2::Button1Click); });
    connect(m_ui->Button2, &QPushButton::clicked, this, [this] { guard(&TForm2::Button2Click); });
    // toggled: runs on every real change of state, from a click or from the load, and not when
    // a box is set to the state it already has.
    connect(m_ui->Check_excel2003, &QCheckBox::toggled, this,
            [this] { guard(&TForm2::Check_excel2003Click); });
    connect(m_ui->Check_excell2010, &QCheckBox::toggled, this,
            [this] { guard(&TForm2::Check_excell2010Click); });
}

VerdictRows TForm2::verdictRows() const {
    VerdictRows rows;
    auto text = [this](int r, int c) {
        const QTableWidgetItem* item = m_ui->Grid_verdict->item(r, c);
        return item ? item->text() : QString();
    };
    for (int r = 0; r < m_ui->Grid_verdict->rowCount(); ++r) {
        rows.push_back({text(r, 0), text(r, 1), text(r, 2)});
    }
    return rows;
}

void TForm2::setVerdictRows(const VerdictRows& rows) {
    m_ui->Grid_verdict->setRowCount(0);
    for (const VerdictRow& row : rows) {
        const int r = m_ui->Grid_verdict->rowCount();
        m_ui->Grid_verdict->insertRow(r);
        m_ui->Grid_verdict->setItem(r, 0, new QTableWidgetItem(row.type));
        m_ui->Grid_verdict->setItem(r, 1, new QTableWidgetItem(row.perPulse));
        m_ui->Grid_verdict->setItem(r, 2, new QTableWidgetItem(row.tolerance));
    }
}

namespace {

QString cellText(const QTableWidget* grid, int r, int c) {
    const QTableWidgetItem* item = grid->item(r, c);
    return item ? item->text() : QString();
}

void setCell(QTableWidget* grid, int r, int c, const QString& text) {
    grid->setItem(r, c, new QTableWidgetItem(text));
}

} // namespace

void TForm2::showMeterTypes(const MeterTypesPage& page) {
    m_ui->Grid_types->setRowCount(0);
    for (const MeterTypesPage::TypeRow& type : page.types) {
        const int r = m_ui->Grid_types->rowCount();
        m_ui->Grid_types->insertRow(r);
        setCell(m_ui->Grid_types, r, 0, type.code);
        for (int c = 0; c < int(type.values.size()); ++c)
            setCell(m_ui->Grid_types, r, c + 1, type.values[c]);
    }
    for (int p = 0; p < MeterTypesPage::kPoints; ++p)
        for (int c = 0; c < int(MeterTypesPage::kPointKeys.size()); ++c)
            setCell(m_ui->Grid_testPoints, p, c, page.testPoints[p][c]);
    m_ui->Combo_decisionRule->setCurrentText(page.decisionRule);
    m_ui->Combo_limits->setCurrentText(page.limits);
    m_ui->Edit_resolutionShare->setText(page.resolutionShare);
}

MeterTypesPage TForm2::meterTypesPage() const {
    MeterTypesPage page;
    for (int r = 0; r < m_ui->Grid_types->rowCount(); ++r) {
        MeterTypesPage::TypeRow type{cellText(m_ui->Grid_types, r, 0), {}};
        for (int c = 0; c < int(type.values.size()); ++c)
            type.values[c] = cellText(m_ui->Grid_types, r, c + 1);
        page.types.push_back(std::move(type));
    }
    for (int p = 0; p < MeterTypesPage::kPoints; ++p)
        for (int c = 0; c < int(MeterTypesPage::kPointKeys.size()); ++c)
            page.testPoints[p][c] = cellText(m_ui->Grid_testPoints, p, c);
    page.decisionRule = m_ui->Combo_decisionRule->currentText();
    page.limits = m_ui->Combo_limits->currentText();
    page.resolutionShare = m_ui->Edit_resolutionShare->text();
    return page;
}

VerdictSettings TForm2::verdictSettings() const {
    return toVerdictSettings(verdictRows());
}

bool TForm2::event(QEvent* e) {
    if (e->type() == QEvent::WindowActivate) {
        guard(&TForm2::FormActivate);
    }
    return QDialog::event(e);
}

void TForm2::FormCreate() {
    // Read at start, before the dialog was needed; read here only for a dialog made earlier.
    m_stored.readOnce();
    showSettings();
    showMeterTypes(m_stored.meterTypesPage());
}

void TForm2::FormActivate() {
    m_stored.readSettings();
    showSettings();
}

void TForm2::showSettings() {
    if (!m_stored.settings()) {
        // Unreadable settings: the address fields get usable values, nothing is reported.
        const WorkbookLayout fallback = fallbackWorkbookLayout();
        m_ui->Edit_cell1->setText(fallback.firstId);
        m_ui->Edit_cell2->setText(fallback.firstVer);
        m_ui->Edit_cell3->setText(fallback.firstTemp);
        m_ui->Edit_next_meter->setText(fallback.distanceNext);
        return;
    }
    const LayoutSettings& s = *m_stored.settings();
    m_ui->Edit_cell1->setText(s.firstId);
    m_ui->Edit_cell2->setText(s.firstVer);
    m_ui->Edit_cell3->setText(s.firstTemp);
    m_ui->Edit_next_meter->setText(s.distanceNext);
    m_ui->Edit_errorCell->setText(s.errorCell);
    m_ui->Edit_mpeCell->setText(s.mpeCell);
    m_ui->Edit_verdictCell->setText(s.verdictCell);
    m_ui->UD_activeSheet->setPosition(s.activeSheet);
    m_ui->Edit_type1->setText(s.type1);
    m_ui->Edit_type2->setText(s.type2);
    m_ui->Check_excel2003->setChecked(s.excel2003);
    m_ui->Check_excell2010->setChecked(s.excel2010);
    // A stored value that is none of the items is kept, so that "Apply" stores it unchanged.
    if (m_ui->Combo_application->findText(s.application) < 0)
        m_ui->Combo_application->addItem(s.application);
    m_ui->Combo_application->setCurrentText(s.application);
    m_officePipe = s.officePipe;
    setVerdictRows(m_stored.verdictRows());
}

LayoutSettings TForm2::currentSettings() const {
    LayoutSettings s;
    s.firstId = m_ui->Edit_cell1->text();
    s.firstVer = m_ui->Edit_cell2->text();
    s.firstTemp = m_ui->Edit_cell3->text();
    s.distanceNext = m_ui->Edit_next_meter->text();
    s.activeSheet = m_ui->UD_activeSheet->position();
    s.type1 = m_ui->Edit_type1->text();
    s.type2 = m_ui->Edit_type2->text();
    s.excel2003 = m_ui->Check_excel2003->isChecked();
    s.excel2010 = m_ui->Check_excell2010->isChecked();
    s.application = applicationChoice();
    s.officePipe = officePipe();
    s.errorCell = m_ui->Edit_errorCell->text().trimmed();
    s.mpeCell = m_ui->Edit_mpeCell->text().trimmed();
    s.verdictCell = m_ui->Edit_verdictCell->text().trimmed();
    return s;
}

QString TForm2::applicationChoice() const {
    return m_ui->Combo_application->currentText();
}

QString TForm2::officePipe() const {
    return m_officePipe.isEmpty() ? defaultLayoutSettings().officePipe : m_officePipe;
}

WorkbookLayoutTexts TForm2::layoutTexts() const {
    return {m_ui->Edit_cell1->text(),      m_ui->Edit_cell2->text(), m_ui->Edit_cell3->text(),
            m_ui->Edit_next_meter->text(), m_ui->Edit_type1->text(), m_ui->Edit_type2->text()};
}

WorkbookLayout TForm2::workbookLayout() const {
    const WorkbookLayoutTexts t = layoutTexts();
    const LayoutSettings s = currentSettings();
    return {t.cell1, t.cell2, t.cell3, t.nextMeter, t.type1, t.type2, s.errorCell, s.mpeCell, s.verdictCell};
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
    const QString typesPath = typeCataloguePath(m_env.appDir);
    try {
        IniDocument types = IniDocument::fromFile(typesPath);
        const QByteArray before = types.toBytes();
        writeMeterTypesPage(types, meterTypesPage());
        // Checked as every reader reads it before anything is saved.
        const TypeCatalogue catalogue = readTypeCatalogue(types);
        if (types.toBytes() != before) {
            types.saveTo(typesPath);
        }
        emit meterTypesApplied(catalogue);
    } catch (const std::exception& e) {
        if (m_log) {
            m_log(QStringLiteral("Can not save %1 - %2")
                      .arg(QDir::toNativeSeparators(typesPath), QString::fromUtf8(e.what())));
        }
    }
    // What is stored now, for the next activation and Cancel.
    m_stored.read();
    hide();
}

void TForm2::Button2Click() {
    // The fields are the layout the export reads: a cancelled edit must not move the next
    // report's cells, so they go back to what is stored.
    m_stored.read();
    showSettings();
    showMeterTypes(m_stored.meterTypesPage());
    hide();
}

void TForm2::reject() {
    guard(&TForm2::Button2Click);
    QDialog::reject();
}

void TForm2::Check_excel2003Click() {
    m_ui->Check_excell2010->setChecked(!m_ui->Check_excel2003->isChecked());
}

void TForm2::Check_excell2010Click() {
    m_ui->Check_excel2003->setChecked(!m_ui->Check_excell2010->isChecked());
}
