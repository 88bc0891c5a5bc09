#pragma once

// The workbook layout dialog: where the export puts the first meter's cells, the rows between
// two meters and the two meter type codes. Non-modal; its fields are the live layout. Made at
// its first use: until then the window reads the same choices from the files (StoredLayoutChoices),
// which the dialog fills its fields from.

#include "AppEnvironment.h"
#include "LayoutChoices.h"
#include "Settings.h"
#include "VerdictSettings.h"
#include "MeterTypes.h"
#include "MeterTypesPage.h"
#include "StoredLayoutChoices.h"

#include <memory>

namespace Ui {
class TForm2;
}

#include <QDialog>
#include <functional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;
class QTabWidget;
class UpDown;

// The six texts the export reads at each meter, exactly as they stand in the fields.
struct WorkbookLayoutTexts {
    QString cell1;     // Edit_cell1: ID address
    QString cell2;     // Edit_cell2: version address
    QString cell3;     // Edit_cell3: temperature address
    QString nextMeter; // Edit_next_meter: rows between meters
    QString type1;     // Edit_type1
    QString type2;     // Edit_type2
};

// The workbook layout dialog; its controls come from TForm2.ui.
class TForm2 : public QDialog, public LayoutChoices {
    Q_OBJECT
public:
    using LogFn = std::function<void(const QString&)>;

    // The fields show `stored` (read now if it is not yet), which the dialog reads again on
    // activation, Cancel and "Apply". log receives the line about a failed save (the main
    // window's log).
    TForm2(const AppEnvironment& env, StoredLayoutChoices& stored, LogFn log,
           QWidget* parent = nullptr);
    ~TForm2() override;

    // The controls of TForm2.ui, named as in the form.
    const Ui::TForm2& ui() const { return *m_ui; }

    WorkbookLayoutTexts layoutTexts() const;
    // The export's layout: the cells and types as typed, the verdict cells as stored.
    WorkbookLayout workbookLayout() const override;
    // The fields' current state, as "Apply" would store it.
    LayoutSettings currentSettings() const;
    // The report application as chosen in the drop-down, and the office pipe as loaded.
    QString applicationChoice() const override;
    QString officePipe() const override;
    // The second page: expected increase per pulse and tolerance per meter type, as typed, and
    // as numbers for the meter error. Live like the layout fields.
    VerdictRows verdictRows() const;
    VerdictSettings verdictSettings() const override;
    void setVerdictRows(const VerdictRows& rows);

    // The "Meter types" page: the bench's meter-types.ini as typed into its tables. Shown with
    // the settings; "Apply" checks it like every reader of the file and saves it line-preserving
    // (an error goes to the log, and the file keeps its old content).
    MeterTypesPage meterTypesPage() const;

signals:
    // After "Apply" saved a catalogue that reads without error.
    void meterTypesApplied(const TypeCatalogue& types);
    // A verdict row edited, removed or loaded: the page is live, the results follow it.
    void verdictRowsChanged();

public slots:
    void FormCreate();
    void FormActivate();
    void Button1Click();
    void Button2Click();
    void Check_excel2003Click();
    void Check_excell2010Click();

    // Escape and the window's close button are Cancel: the fields go back to what is stored.
    void reject() override;

protected:
    bool event(QEvent* e) override;

private:
    void setupControls();
    // The stored layout keys and verdict rows into the fields.
    void showSettings();
    void showMeterTypes(const MeterTypesPage& page);
    template <class Slot> void guard(Slot slot);

    std::unique_ptr<Ui::TForm2> m_ui;
    AppEnvironment m_env;
    StoredLayoutChoices& m_stored;
    LogFn m_log;
    QString m_officePipe; // not shown; kept as loaded
};
