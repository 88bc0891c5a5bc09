#pragma once
// Writes the results of the meter table into the report workbook: each meter's serial number,
// version block and results row, at positions given by the workbook layout.

#include "Archive.h"
#include "Verification.h"
#include "Workbook.h"

#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

// "A" -> 1 ... "S" -> 19; every other character (lower case and "T" to "Z" included) -> 0.
int ConvertColToNumber(QChar letter);

class BenchCore;
class MeterTable;

struct CellAddress {
    std::int64_t row = 0;
    std::int64_t column = 0;
};

// One column letter, then the row number: the column from the first character (0 for an empty
// address), the row from the rest as a decimal whole number, or 4 when it is none.
CellAddress parseCellAddress(const QString& address);

// The whole number in the text, or 9.
int rowsBetweenMeters(const QString& text);

// 1, or 2 when SECOND is selected, or 3 when THIRD is selected (THIRD wins).
int PassNumber(bool secondSelected, bool thirdSelected);

// The texts of the layout dialog's fields, as they stand (applied or not).
struct WorkbookLayout {
    QString firstId;      // Edit_cell1: cell address of the first meter's serial number
    QString firstVer;     // Edit_cell2: cell address of the first meter's version block
    QString firstTemp;    // Edit_cell3: cell address anchoring the first meter's results row
    QString distanceNext; // Edit_next_meter: rows between meters
    QString type1;        // Edit_type1: type text that selects "2.5m3/h"
    QString type2;        // Edit_type2: type text that selects "1.5m3/h"
    // Optional cells of the first meter's verification at pass 1, each moved like the results
    // row (rows between meters, the pass number); empty: not written.
    QString errorCell = {};
    QString mpeCell = {};
    QString verdictCell = {};

    bool operator==(const WorkbookLayout&) const = default;
};

// The addresses used when no layout can be read (no layout dialog, an unreadable settings
// file): B4, C5, L7, 9 rows apart, no type texts.
WorkbookLayout fallbackWorkbookLayout();

// What the export reads from the window; each is called anew whenever the value is needed.
struct ExportSource {
    std::function<int()> rowCount;                    // meter table rows, header row included
    std::function<QString(int row, int column)> cell; // meter table text; row 0 is the header
    std::function<QString(int meterno)> forwardTemp;  // ReturnForwardTempValue(meterno)
    std::function<QString(int meterno)> returnTemp;   // ReturnReturnTempValue(meterno)
    std::function<WorkbookLayout()> layout;           // read at the start of every meter
    std::function<QString()> filePath;                // Edit_filepath, read for every meter
    std::function<int()> columnCount;                 // meter table columns; unset: 19
    // The meter's verification result at the pass, if it has one; unset: none.
    std::function<std::optional<VerificationResult>(int meterno)> verification = {};
};

// The source over `table`: its rows and cells, its verification at pass passNo() against
// *catalogue (both read at each meter, so a later change counts), and the window's temperature
// texts, layout and file path.
ExportSource tableExportSource(const MeterTable& table, std::function<QString(int)> forwardTemp,
                               std::function<QString(int)> returnTemp,
                               std::function<WorkbookLayout()> layout,
                               std::function<QString()> filePath, std::function<int()> passNo,
                               const TypeCatalogue* catalogue);
// The same over the bench's table and type catalogue; both temperature texts of a meter come
// from `panelTemps`.
ExportSource benchExportSource(const BenchCore& core, PanelTempsFn panelTemps,
                               std::function<WorkbookLayout()> layout,
                               std::function<QString()> filePath, std::function<int()> passNo);

// What an export of all meters did.
struct ExportSummary {
    int meters = 0;      // meters written; 0 when the table has no meter rows
    int tableMeters = 0; // meter rows of the table, also those beyond the report's 8
    int pass = 0;
    QString path; // the last meter's workbook, absolute
    // Filled by a live application: nothing was written to disk, the document open in it was.
    QString liveApplication;
    QString liveTitle;

    // "Report holds 8 meters: meters 9 to N were not written.", or empty when all were.
    QString notWrittenLine() const;
    // "Report written: PATH (N meters, pass P)", or after a live application
    // "Report filled in APPLICATION: TITLE (N meters, pass P)"
    QString writtenLine() const;
};

class WorkbookExport {
public:
    static constexpr int kMaxMeters = 8;

    WorkbookExport(WorkbookApplication& excel, ExportSource source);

    // The export of all meters (Butt_excellClick): meters 1 up to the table's meter count, at
    // most 8. Nothing happens without meter rows. The first failing workbook operation ends
    // the export with its WorkbookError; the workbook is saved either way, so cells written
    // before the error are kept.
    ExportSummary exportAll(int passNumber);

    // Export of one meter. Called on its own (outside exportAll) it is an export of its own
    // and saves the workbook when it ends.
    void FillExcellFile(const QString& filename, int meterno, int measurementno);

private:
    template <class Body> void asOneExport(Body body);
    void writeMeter(const QString& filename, int meterno, int measurementno);
    bool rowIsEmpty(int meterno) const;

    WorkbookApplication& m_excel;
    ExportSource m_source;
    bool m_exporting = false;
};
