#pragma once

// The workbook layout dialog: where the export puts the first meter's cells, the rows between
// two meters and the two meter type codes. Non-modal; its fields are the live layout.

#include "AppEnvironment.h"
#include "Settings.h"
#include "VerdictSettings.h"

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

class TForm2 : public QDialog {
    Q_OBJECT
public:
    using LogFn = std::function<void(const QString&)>;

    // log receives the line about a failed save (the main window's log).
    TForm2(const AppEnvironment& env, LogFn log, QWidget* parent = nullptr);

    WorkbookLayoutTexts layoutTexts() const;
    // The fields' current state, as "Apply" would store it.
    LayoutSettings currentSettings() const;
    // The report application as chosen in the drop-down, and the office pipe as loaded.
    QString applicationChoice() const;
    QString officePipe() const;
    // The second page: expected increase per pulse and tolerance per meter type, as typed, and
    // as numbers for the meter error. Live like the layout fields.
    VerdictRows verdictRows() const;
    VerdictSettings verdictSettings() const;
    void setVerdictRows(const VerdictRows& rows);

    QLabel* Label1;
    QLabel* Label2;
    QLabel* Label3;
    QLabel* Label4;
    QLabel* Label5;
    QLabel* Label6;
    QLabel* Label7;
    QLabel* Label8;
    QLabel* Label9;
    QLabel* Label10;
    QLabel* Label11;
    QLineEdit* Edit_cell1;
    QLineEdit* Edit_cell2;
    QLineEdit* Edit_cell3;
    QLineEdit* Edit_next_meter;
    QLineEdit* Edit_activeSheet;
    UpDown* UD_activeSheet;
    QCheckBox* Check_excel2003;
    QCheckBox* Check_excell2010;
    QLineEdit* Edit_type1;
    QLineEdit* Edit_type2;
    QPushButton* Button1;
    QPushButton* Button2;
    QLabel* Label12;
    QComboBox* Combo_application; // "auto", "calc" or "file": which backend writes the report
    // Pages: the workbook layout, then the meter verdict.
    QTabWidget* Pages;
    QTableWidget* Grid_verdict; // type code, per pulse, tolerance in per cent
    QPushButton* Button_addType;
    QPushButton* Button_removeType;

public slots:
    void FormCreate();
    void FormActivate();
    void Button1Click();
    void Button2Click();
    void Check_excel2003Click();
    void Check_excell2010Click();

protected:
    bool event(QEvent* e) override;

private:
    void setupControls();
    void setupTabOrder();
    QWidget* buildVerdictPage();
    void loadSettings();
    template <class Slot> void guard(Slot slot);

    AppEnvironment m_env;
    LogFn m_log;
    QString m_officePipe; // not shown; kept as loaded
};
