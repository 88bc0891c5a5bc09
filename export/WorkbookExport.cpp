#include "WorkbookExport.h"

#include "BenchCore.h"
#include "MeterColumns.h"
#include "MeterTable.h"

#include <QFileInfo>
#include <QLocale>
#include <algorithm>

WorkbookLayout fallbackWorkbookLayout() {
    return {QStringLiteral("B4"), QStringLiteral("C5"), QStringLiteral("L7"),
            QStringLiteral("9"),  QString(),            QString()};
}

ExportSource tableExportSource(const MeterTable& table, std::function<QString(int)> forwardTemp,
                               std::function<QString(int)> returnTemp,
                               std::function<WorkbookLayout()> layout,
                               std::function<QString()> filePath, std::function<int()> passNo,
                               const TypeCatalogue* catalogue) {
    return ExportSource{
        [&table] { return table.gridRowCount(); },
        [&table](int row, int column) { return table.cell(row, column); },
        std::move(forwardTemp),
        std::move(returnTemp),
        std::move(layout),
        std::move(filePath),
        [&table] { return table.colCount(); },
        [&table, passNo, catalogue](int meterno) -> std::optional<VerificationResult> {
            return evaluate(passesFromRow(table, meterno, passNo()), *catalogue).result;
        },
    };
}

ExportSource benchExportSource(const BenchCore& core, PanelTempsFn panelTemps,
                               std::function<WorkbookLayout()> layout,
                               std::function<QString()> filePath, std::function<int()> passNo) {
    return tableExportSource(
        core.table(), [panelTemps](int meterno) { return panelTemps(meterno).forward; },
        [panelTemps](int meterno) { return panelTemps(meterno).ret; }, std::move(layout),
        std::move(filePath), std::move(passNo), &core.types());
}

int ConvertColToNumber(QChar letter) {
    const char16_t ch = letter.unicode();
    return ch >= u'A' && ch <= u'S' ? ch - u'A' + 1 : 0;
}

CellAddress parseCellAddress(const QString& address) {
    CellAddress cell;
    cell.column = address.isEmpty() ? 0 : ConvertColToNumber(address.front());
    bool ok = false;
    const int row = address.mid(1).toInt(&ok, 10);
    cell.row = ok ? row : 4;
    return cell;
}

int rowsBetweenMeters(const QString& text) {
    bool ok = false;
    const int rows = text.toInt(&ok, 10);
    return ok ? rows : 9;
}

int PassNumber(bool secondSelected, bool thirdSelected) {
    int pass = 1;
    if (secondSelected)
        pass = 2;
    if (thirdSelected)
        pass = 3;
    return pass;
}

QString ExportSummary::notWrittenLine() const {
    if (tableMeters <= meters)
        return {};
    return QStringLiteral("Report holds %1 meters: meters %2 to %3 were not written.")
        .arg(WorkbookExport::kMaxMeters)
        .arg(WorkbookExport::kMaxMeters + 1)
        .arg(tableMeters);
}

QString ExportSummary::writtenLine() const {
    if (!liveApplication.isEmpty())
        return QStringLiteral("Report filled in %1: %2 (%3 meters, pass %4)")
            .arg(liveApplication, liveTitle)
            .arg(meters)
            .arg(pass);
    return QStringLiteral("Report written: %1 (%2 meters, pass %3)")
        .arg(path)
        .arg(meters)
        .arg(pass);
}

WorkbookExport::WorkbookExport(WorkbookApplication& excel, ExportSource source)
    : m_excel(excel), m_source(std::move(source)) {
}

template <class Body> void WorkbookExport::asOneExport(Body body) {
    if (m_exporting) {
        body();
        return;
    }
    m_exporting = true;
    try {
        body();
    } catch (const std::exception& error) {
        m_exporting = false;
        // The workbook is saved after an error too; should that fail as well, the operator
        // learns both, since the cells written so far are then not in the file.
        try {
            m_excel.finishExport();
        } catch (const std::exception& saveError) {
            throw WorkbookError(std::string(error.what()) + "\n" + saveError.what());
        }
        throw;
    }
    m_exporting = false;
    m_excel.finishExport();
}

ExportSummary WorkbookExport::exportAll(int passNumber) {
    ExportSummary summary;
    summary.tableMeters = std::max(m_source.rowCount() - 1, 0);
    summary.pass = passNumber;
    const int meters = std::min(summary.tableMeters, kMaxMeters);
    if (meters < 1)
        return summary;
    asOneExport([&] {
        for (int n = 1; n <= meters; ++n) {
            const QString path = m_source.filePath();
            writeMeter(path, n, passNumber);
            summary.path = QFileInfo(path).absoluteFilePath();
        }
    });
    summary.liveApplication = m_excel.liveApplicationName();
    summary.liveTitle = m_excel.liveDocumentTitle();
    summary.meters = meters;
    return summary;
}

void WorkbookExport::FillExcellFile(const QString& filename, int meterno, int measurementno) {
    asOneExport([&] { writeMeter(filename, meterno, measurementno); });
}

bool WorkbookExport::rowIsEmpty(int meterno) const {
    const int columns =
        m_source.columnCount ? m_source.columnCount() : MeterTable::InitialColumnCount;
    for (int column = 0; column < columns; ++column)
        if (!m_source.cell(meterno, column).isEmpty())
            return false;
    return true;
}

void WorkbookExport::writeMeter(const QString& filename, int meterno, int measurementno) {
    const WorkbookLayout layout = m_source.layout();
    m_excel.connect();
    m_excel.setVisible(true);
    Worksheet& sheet = m_excel.open(filename).activeSheet();

    const std::int64_t offset = std::int64_t(meterno - 1) * rowsBetweenMeters(layout.distanceNext);
    auto table = [&](int column) { return m_source.cell(meterno, column); };
    // An empty row is no meter: its cells are emptied, and the panel temperatures (another
    // run's, or none) and the flow-rate texts of matching empty type codes are not written.
    const bool empty = rowIsEmpty(meterno);

    const CellAddress id = parseCellAddress(layout.firstId);
    sheet.setCellText(id.row + offset, id.column, table(MeterColumn::Serial));

    const CellAddress ver = parseCellAddress(layout.firstVer);
    const std::int64_t v = ver.row + offset;
    const QString type = table(MeterColumn::Type);
    sheet.setCellText(v + 2, ver.column, type);
    if (!empty && type == layout.type1) {
        sheet.setCellText(v, ver.column, QStringLiteral("2.5m3/h"));
        sheet.setCellText(v + 4, ver.column, QStringLiteral("60"));
    }
    if (!empty && type == layout.type2) {
        sheet.setCellText(v, ver.column, QStringLiteral("1.5m3/h"));
        sheet.setCellText(v + 4, ver.column, QStringLiteral("60"));
    }

    const CellAddress temp = parseCellAddress(layout.firstTemp);
    const std::int64_t r = temp.row + offset + measurementno - 1;
    const std::int64_t c = temp.column;
    sheet.setCellText(r, c, table(MeterColumn::FinalTemp));
    sheet.setCellText(r, c - 2, empty ? QString() : m_source.forwardTemp(meterno));
    sheet.setCellText(r, c - 1, empty ? QString() : m_source.returnTemp(meterno));
    sheet.setCellText(r, c + 3, table(MeterColumn::FinalValue));
    sheet.setCellText(r, c + 2, table(MeterColumn::SecondValue));
    sheet.setCellText(r, c + 1, table(MeterColumn::PulsesFinalThird));

    // The verification's cells, only where the layout names them: existing reports stay as
    // they are.
    const std::optional<VerificationResult> verdict =
        empty || !m_source.verification ? std::nullopt : m_source.verification(meterno);
    const QLocale locale;
    const struct {
        const QString& address;
        QString text;
    } cells[] = {
        {layout.errorCell, verdict ? locale.toString(verdict->error, 'f', 3) : QString()},
        {layout.mpeCell, verdict ? locale.toString(verdict->mpe, 'f', 3) : QString()},
        {layout.verdictCell, verdict ? verdictText(verdict->verdict) : QString()},
    };
    for (const auto& cell : cells) {
        if (cell.address.trimmed().isEmpty())
            continue;
        const CellAddress at = parseCellAddress(cell.address.trimmed());
        sheet.setCellText(at.row + offset + measurementno - 1, at.column, cell.text);
    }
}
