#include "MeterTable.h"

#include "MeterColumns.h"
#include "MeterListFile.h"

#include <QFile>
#include <algorithm>
#include <array>

namespace {

constexpr std::array<int, MeterTable::InitialColumnCount> kWidths = {
    98, 59, 73, 120, 105, 101, 128, 119, 95, 92, 99, 104, 91, 94, 105, 101, 93, 89, 85};

constexpr std::array<int, 4> kPassValueColumns = {MeterColumn::FirstValue, MeterColumn::SecondValue,
                                                  MeterColumn::ThirdValue, MeterColumn::FinalValue};

bool isPassValueColumn(int col) {
    return std::find(kPassValueColumns.begin(), kPassValueColumns.end(), col) !=
           kPassValueColumns.end();
}

// Columns whose cells are numbers (address, values, pulses, temperature differences, the pulse
// difference): right-aligned so that digits line up.
bool isNumberColumn(int col) {
    return col == MeterColumn::Address ||
           (col >= MeterColumn::FirstValue && col <= MeterColumn::PulsesFinalThird);
}

QString columnToolTip(int col) {
    static const char* const passNames[] = {"first", "second", "third", "final"};
    if (col >= MeterColumn::FirstValue && col < MeterColumn::PulsesFinalThird) {
        const int pass = (col - MeterColumn::FirstValue) / 3;
        const char* name = passNames[pass];
        switch ((col - MeterColumn::FirstValue) % 3) {
        case 0:
            return pass == 0 ? QStringLiteral("Meter reading (kWh) at the first pass, the "
                                              "first answer of the test run")
                             : QStringLiteral("Meter reading (kWh) at the %1 pass; recorded only "
                                              "when it is above the %2 pass's reading")
                                   .arg(QLatin1String(name), QLatin1String(passNames[pass - 1]));
        case 1:
            return QStringLiteral("Generator pulse count when the %1 pass was recorded")
                .arg(QLatin1String(name));
        default:
            return QStringLiteral("Temperature difference (K) at the %1 pass, or N/A")
                .arg(QLatin1String(name));
        }
    }
    switch (col) {
    case MeterColumn::Serial:
        return QStringLiteral("Serial number of the meter; answers are matched to rows by it");
    case MeterColumn::Address:
        return QStringLiteral("M-Bus primary address that the meter is read at");
    case MeterColumn::Type:
        return QStringLiteral("Device type byte of the meter's answer, in hexadecimal");
    case MeterColumn::PulsesFinalThird:
        return QStringLiteral("Pulses of the final pass minus pulses of the second pass");
    case MeterColumn::Date:
        return QStringLiteral("Date on which the final pass was recorded");
    case MeterColumn::Time:
        return QStringLiteral("Time at which the final pass was recorded");
    case MeterColumn::NoTest:
        return QStringLiteral("Free text; not saved in the archive");
    default:
        return QString();
    }
}

} // namespace

const QStringList& MeterTable::headerTexts() {
    static const QStringList texts = {
        QStringLiteral("Serial "),       QStringLiteral("Addr "),
        QStringLiteral("Type "),         QStringLiteral("First value "),
        QStringLiteral("Pulses "),       QStringLiteral("Temp "),
        QStringLiteral("Second value "), QStringLiteral("Pulses "),
        QStringLiteral("Temp "),         QStringLiteral("Third value "),
        QStringLiteral("Pulses "),       QStringLiteral("Temp "),
        QStringLiteral("Final value "),  QStringLiteral("Pulses "),
        QStringLiteral("Temp "),         QStringLiteral("Pulses Final-Third "),
        QStringLiteral("Date "),         QStringLiteral("Time "),
        QStringLiteral("No. test ")};
    return texts;
}

int MeterTable::initialColumnWidth(int col) {
    return col >= 0 && col < InitialColumnCount ? kWidths[col] : AddedColumnWidth;
}

MeterTable::MeterTable(QObject* parent) : QAbstractTableModel(parent) {
    m_rows = InitialRowCount;
    m_cols = InitialColumnCount;
    m_cells.reset(m_rows, m_cols);
    m_status.resize(static_cast<std::size_t>(m_rows));
    m_widths.assign(kWidths.begin(), kWidths.end());
    writeHeaderRow();
}

MeterTable::BulkUpdate::BulkUpdate(MeterTable& table) : m_table(table) {
    if (m_table.m_bulkDepth++ == 0) {
        m_table.beginResetModel();
        m_table.m_heldRows = 0; // the reset tells of every row
    }
}

MeterTable::BulkUpdate::~BulkUpdate() {
    if (--m_table.m_bulkDepth == 0) {
        m_table.m_heldRows = 0;
        m_table.endResetModel();
    }
}

void MeterTable::CellBlocks::reset(int rows, int cols) {
    m_blocks.clear();
    m_rows = 0;
    m_cols = cols;
    resizeRows(rows);
}

void MeterTable::CellBlocks::resizeRows(int rows) {
    const std::size_t blocks = std::size_t((rows + kRowsPerBlock - 1) / kRowsPerBlock);
    // Only the blocks from the old last one on change size.
    const std::size_t first = std::min(m_blocks.size(), blocks);
    m_blocks.resize(blocks);
    for (std::size_t b = first > 0 ? first - 1 : 0; b < blocks; ++b) {
        const int inBlock = std::min(kRowsPerBlock, rows - int(b) * kRowsPerBlock);
        m_blocks[b].resize(qsizetype(inBlock) * m_cols);
    }
    m_rows = rows;
}

void MeterTable::insertEmptyRow(int from) {
    m_cells.resizeRows(m_rows + 1);
    for (int r = m_rows; r > from; --r) {
        std::move(m_cells.row(r - 1), m_cells.row(r - 1) + m_cols, m_cells.row(r));
    }
    std::fill(m_cells.row(from), m_cells.row(from) + m_cols, QString());
}

void MeterTable::removeRowCells(int row) {
    for (int r = row; r + 1 < m_rows; ++r) {
        std::move(m_cells.row(r + 1), m_cells.row(r + 1) + m_cols, m_cells.row(r));
    }
    m_cells.resizeRows(m_rows - 1);
}

void MeterTable::setGridRowCount(int rows) {
    rows = std::max(rows, 1);
    if (rows == m_rows) {
        return;
    }
    showHeldRows();
    const bool grow = rows > m_rows;
    if (!inBulk()) {
        if (grow) {
            beginInsertRows(QModelIndex(), m_rows - 1, rows - 2);
        } else {
            beginRemoveRows(QModelIndex(), rows - 1, m_rows - 2);
        }
    }
    m_cells.resizeRows(rows);
    m_status.resize(static_cast<std::size_t>(rows));
    m_rows = rows;
    if (!inBulk()) {
        if (grow) {
            endInsertRows();
        } else {
            endRemoveRows();
        }
    }
}

void MeterTable::setColCount(int cols) {
    cols = std::max(cols, 1);
    if (cols == m_cols) {
        return;
    }
    showHeldRows();
    const bool grow = cols > m_cols;
    if (!inBulk()) {
        if (grow) {
            beginInsertColumns(QModelIndex(), m_cols, cols - 1);
        } else {
            beginRemoveColumns(QModelIndex(), cols, m_cols - 1);
        }
    }
    CellBlocks cells;
    cells.reset(m_rows, cols);
    const int keep = std::min(cols, m_cols);
    for (int r = 0; r < m_rows; ++r) {
        for (int c = 0; c < keep; ++c) {
            cells.row(r)[c] = std::move(at(r, c));
        }
    }
    m_cells = std::move(cells);
    m_cols = cols;
    m_widths.resize(cols, AddedColumnWidth);
    if (!inBulk()) {
        if (grow) {
            endInsertColumns();
        } else {
            endRemoveColumns();
        }
    }
}

QString MeterTable::cell(int row, int col) const {
    if (row < 0 || row >= m_rows || col < 0 || col >= m_cols) {
        return QString();
    }
    return at(row, col);
}

bool MeterTable::isBlank(int row, int col) const {
    if (row < 0 || row >= m_rows || col < 0 || col >= m_cols) {
        return true;
    }
    const QString& text = at(row, col);
    return std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.isSpace(); });
}

void MeterTable::setCell(int row, int col, const QString& text) {
    if (row < 0 || row >= m_rows || col < 0 || col >= m_cols) {
        throw std::out_of_range("meter table cell out of range");
    }
    QString& c = at(row, col);
    if (c == text) {
        return;
    }
    c = text;
    if (inBulk()) {
        return;
    }
    showHeldRows();
    if (row == 0) {
        emit headerDataChanged(Qt::Horizontal, col, col);
    } else {
        const QModelIndex i = index(row - 1, col);
        emit dataChanged(i, i, {Qt::DisplayRole, Qt::EditRole});
        if (isPassValueColumn(col)) {
            emitRowStateChanged(row);
        }
    }
}

void MeterTable::clearRow(int row) {
    if (row < 0 || row >= m_rows) {
        throw std::out_of_range("meter table row out of range");
    }
    for (int c = 0; c < m_cols; ++c) {
        at(row, c).clear();
    }
    emitRowChanged(row);
}

void MeterTable::emitRowChanged(int row) {
    if (inBulk()) {
        return;
    }
    showHeldRows();
    if (row == 0) {
        emit headerDataChanged(Qt::Horizontal, 0, m_cols - 1);
    } else {
        emit dataChanged(index(row - 1, 0), index(row - 1, m_cols - 1),
                         {Qt::DisplayRole, Qt::EditRole});
        emitRowStateChanged(row);
    }
}

void MeterTable::emitRowStateChanged(int row) {
    if (inBulk() || row < 1 || row >= m_rows) {
        return;
    }
    showHeldRows();
    emit headerDataChanged(Qt::Vertical, row - 1, row - 1);
    emit dataChanged(index(row - 1, 0), index(row - 1, m_cols - 1),
                     {RowStateRole, Qt::BackgroundRole, Qt::AccessibleDescriptionRole});
}

int MeterTable::recordedPasses(int row) const {
    if (row < 1 || row >= m_rows) {
        return 0;
    }
    int n = 0;
    for (int col : kPassValueColumns) {
        if (col < m_cols && !at(row, col).isEmpty()) {
            ++n;
        }
    }
    return n;
}

int MeterTable::missedRequests(int row) const {
    return row >= 1 && row < m_rows ? m_status[static_cast<std::size_t>(row)].misses : 0;
}

MeterTable::RowState MeterTable::rowState(int row) const {
    if (row < 1 || row >= m_rows) {
        return RowState::NotRead;
    }
    const RowStatus& s = m_status[static_cast<std::size_t>(row)];
    switch (s.phase) {
    case Phase::Reading:
        return RowState::Reading;
    case Phase::NoAnswer:
        return RowState::NoAnswer;
    case Phase::Rejected:
        return RowState::Rejected;
    case Phase::Answered:
    case Phase::Idle:
        break;
    }
    const int passes = recordedPasses(row);
    if (passes == 4) {
        return RowState::Complete;
    }
    return passes > 0 || s.phase == Phase::Answered ? RowState::Passes : RowState::NotRead;
}

QString MeterTable::rowStateText(int row) const {
    const int misses = missedRequests(row);
    const QString unanswered = misses == 1 ? QStringLiteral("1 request unanswered")
                                           : QStringLiteral("%1 requests unanswered").arg(misses);
    switch (rowState(row)) {
    case RowState::NotRead:
        return QStringLiteral("not yet read");
    case RowState::Reading:
        return misses > 0 ? QStringLiteral("being read (%1)").arg(unanswered)
                          : QStringLiteral("being read");
    case RowState::Passes:
    case RowState::Complete:
        return QStringLiteral("%1 of 4 passes").arg(recordedPasses(row));
    case RowState::NoAnswer:
        return QStringLiteral("no answer (%1)").arg(unanswered);
    case RowState::Rejected:
        return QStringLiteral("telegram rejected");
    }
    return QString();
}

void MeterTable::setStatus(int row, Phase phase, int misses) {
    if (row < 1 || row >= m_rows) {
        return;
    }
    RowStatus& s = m_status[static_cast<std::size_t>(row)];
    if (s.phase == phase && s.misses == misses) {
        return;
    }
    s.phase = phase;
    s.misses = misses;
    emitRowStateChanged(row);
}

void MeterTable::markReading(int row) {
    setStatus(row, Phase::Reading, missedRequests(row));
}

void MeterTable::markAnswered(int row) {
    setStatus(row, Phase::Answered, 0);
}

void MeterTable::markMissed(int row) {
    setStatus(row, Phase::NoAnswer, missedRequests(row) + 1);
}

void MeterTable::markRejected(int row) {
    setStatus(row, Phase::Rejected, missedRequests(row));
}

void MeterTable::endReading() {
    for (int r = 1; r < m_rows; ++r) {
        const RowStatus& s = m_status[static_cast<std::size_t>(r)];
        if (s.phase == Phase::Reading) {
            setStatus(r, s.misses > 0 ? Phase::NoAnswer : Phase::Idle, s.misses);
        }
    }
}

void MeterTable::resetRowStates() {
    for (int r = 1; r < m_rows; ++r) {
        setStatus(r, Phase::Idle, 0);
    }
}

int MeterTable::columnWidth(int col) const {
    return col >= 0 && col < m_cols ? m_widths[col] : AddedColumnWidth;
}

void MeterTable::writeHeaderRow() {
    const QStringList& texts = headerTexts();
    for (int c = 0; c < texts.size() && c < m_cols; ++c) {
        at(0, c) = texts[c];
    }
    if (!inBulk()) {
        emit headerDataChanged(Qt::Horizontal, 0, static_cast<int>(texts.size()) - 1);
    }
}

void MeterTable::ClearStringGrid() {
    BulkUpdate bulk(*this);
    m_resultsUnsaved = false;
    setGridRowCount(InitialRowCount);
    clearRow(1);
    m_status.assign(static_cast<std::size_t>(m_rows), RowStatus{});
}

void MeterTable::fillFromLastRow(int count,
                                 const std::function<void(QString* cells, int columns)>& fill) {
    if (count <= 0) {
        return;
    }
    if (m_rows < 2) {
        setGridRowCount(2);
    }
    const int first = m_rows - 1;
    setGridRowCount(m_rows + count);
    for (int i = 0; i < count; ++i) {
        fill(&at(first + i, 0), m_cols);
    }
    if (!inBulk()) {
        // The new rows are news to the view already; only the row filled before them changed.
        emit dataChanged(index(first - 1, 0), index(first - 1, m_cols - 1),
                         {Qt::DisplayRole, Qt::EditRole});
    }
}

void MeterTable::fillFromLastRowHeld(int count,
                                     const std::function<void(QString* cells, int columns)>& fill) {
    if (count <= 0) {
        return;
    }
    if (inBulk()) {
        fillFromLastRow(count, fill); // the reset tells of them
        return;
    }
    if (m_rows < 2) {
        setGridRowCount(2);
    }
    const int first = m_rows - 1;
    m_cells.resizeRows(m_rows + count);
    m_status.resize(static_cast<std::size_t>(m_rows + count));
    m_rows += count;
    m_heldRows += count;
    for (int i = 0; i < count; ++i) {
        fill(&at(first + i, 0), m_cols);
    }
}

void MeterTable::showHeldRows() {
    if (m_heldRows == 0) {
        return;
    }
    // Grid row `shownLast` was the last row the views knew, empty then, filled since.
    const int shownLast = m_rows - 1 - m_heldRows;
    beginInsertRows(QModelIndex(), shownLast, m_rows - 2);
    m_heldRows = 0;
    endInsertRows();
    emit dataChanged(index(shownLast - 1, 0), index(shownLast - 1, m_cols - 1),
                     {Qt::DisplayRole, Qt::EditRole});
}

void MeterTable::appendEmptyRow() {
    setGridRowCount(m_rows + 1);
}

void MeterTable::addRow(int selectedRow) {
    if (m_rows >= AddRowLimit) {
        return;
    }
    if (selectedRow < 1 || selectedRow >= m_rows) {
        appendEmptyRow();
        return;
    }
    showHeldRows();
    beginInsertRows(QModelIndex(), selectedRow - 1, selectedRow - 1);
    insertEmptyRow(selectedRow);
    m_status.insert(m_status.begin() + selectedRow, RowStatus{});
    ++m_rows;
    endInsertRows();
}

void MeterTable::deleteRow(int selectedRow) {
    if (m_rows < 2) {
        return; // no data row at all: nothing to remove or empty
    }
    if (m_rows == 2) {
        clearRow(1);
        return;
    }
    const int row = (selectedRow < 1 || selectedRow >= m_rows) ? m_rows - 1 : selectedRow;
    showHeldRows();
    beginRemoveRows(QModelIndex(), row - 1, row - 1);
    removeRowCells(row);
    m_status.erase(m_status.begin() + row);
    --m_rows;
    endRemoveRows();
}

int MeterTable::appendMeter(const QString& serial, const QString& address,
                            const QString& type) {
    if (!cell(gridRowCount() - 1, MeterColumn::Serial).isEmpty()) {
        setGridRowCount(gridRowCount() + 1);
    }
    const int row = gridRowCount() - 1;
    setCell(row, MeterColumn::Serial, serial);
    setCell(row, MeterColumn::Address, address);
    setCell(row, MeterColumn::Type, type);
    return row;
}

void MeterTable::getAddress() {
    for (int r = 1; r < m_rows; ++r) {
        const QString serial = at(r, 0);
        if (serial.size() < 2) {
            throw MeterTableError(
                QStringLiteral("Cannot get the address of row %1: its serial \"%2\" has fewer "
                               "than two characters.")
                    .arg(r)
                    .arg(serial)
                    .toStdString());
        }
        setCell(r, 1, serial.right(2));
    }
}

template <typename Fn> void MeterTable::withLoad(Fn&& readLines) {
    BulkUpdate bulk(*this);
    ClearStringGrid();
    readLines([this](QStringList& fields) {
        if (fields.size() > m_cols) {
            setColCount(static_cast<int>(fields.size()));
        }
        const int row = m_rows - 1;
        for (int k = 0; k < fields.size(); ++k) {
            at(row, k) = std::move(fields[k]);
        }
        appendEmptyRow();
    });
    setGridRowCount(m_rows - 1); // the empty row added after the last line
}

void MeterTable::loadFromFile(const QString& path) {
    if (path.isEmpty()) {
        return;
    }
    withLoad([&](const MeterListLineFn& onLine) { readMeterListFile(path, onLine); });
}

void MeterTable::loadFromDevice(QIODevice& device) {
    withLoad([&](const MeterListLineFn& onLine) { readMeterList(device, onLine); });
}

int MeterTable::meterCount() const {
    int n = 0;
    for (int r = 1; r < m_rows; ++r) {
        n += at(r, 0).isEmpty() ? 0 : 1;
    }
    return n;
}

int MeterTable::rowsWithResults() const {
    int n = 0;
    for (int r = 1; r < m_rows; ++r) {
        n += recordedPasses(r) > 0 ? 1 : 0;
    }
    return n;
}

void MeterTable::clearTableValues() {
    m_resultsUnsaved = false;
    if (m_rows < 2 || m_cols <= 3) {
        return;
    }
    for (int r = 1; r < m_rows; ++r) {
        for (int c = 3; c < m_cols; ++c) {
            at(r, c).clear();
        }
    }
    if (!inBulk()) {
        showHeldRows();
        emit dataChanged(index(0, 3), index(m_rows - 2, m_cols - 1),
                         {Qt::DisplayRole, Qt::EditRole});
        emit headerDataChanged(Qt::Vertical, 0, m_rows - 2);
    }
}

std::vector<int> MeterTable::matchingRows(const QString& serial) const {
    std::vector<int> rows;
    for (int r = 1; r < m_rows; ++r) {
        if (at(r, 0) == serial) {
            rows.push_back(r);
        }
    }
    return rows;
}

int MeterTable::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : m_rows - 1 - m_heldRows;
}

int MeterTable::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : m_cols;
}

QVariant MeterTable::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid)) {
        return QVariant();
    }
    const int row = index.row() + 1;
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
        return at(row, index.column());
    case Qt::TextAlignmentRole:
        return isNumberColumn(index.column()) ? QVariant(int(Qt::AlignRight | Qt::AlignVCenter))
                                              : QVariant();
    case RowStateRole:
        return static_cast<int>(rowState(row));
    case Qt::AccessibleDescriptionRole:
        return index.column() == MeterColumn::Serial ? QVariant(rowStateText(row)) : QVariant();
    default:
        return QVariant();
    }
}

bool MeterTable::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid) || role != Qt::EditRole) {
        return false;
    }
    setCell(index.row() + 1, index.column(), value.toString());
    return true;
}

Qt::ItemFlags MeterTable::flags(const QModelIndex& index) const {
    if (!index.isValid()) {
        return Qt::NoItemFlags;
    }
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable;
}

QVariant MeterTable::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal) {
        if (section < 0 || section >= m_cols) {
            return QVariant();
        }
        if (role == Qt::DisplayRole) {
            return at(0, section);
        }
        if (role == Qt::ToolTipRole) {
            const QString tip = columnToolTip(section);
            return tip.isEmpty() ? QVariant() : QVariant(tip);
        }
        return QVariant();
    }
    if (section < 0 || section >= m_rows - 1) {
        return QVariant();
    }
    const int row = section + 1;
    const RowMark mark = rowMark(row);
    switch (role) {
    case Qt::DisplayRole:
        return mark.text.isEmpty() ? QVariant(row) : QVariant(QStringLiteral("%1  %2").arg(row).arg(mark.text));
    case RowStateRole:
        return static_cast<int>(rowState(row));
    case MarkToneRole:
        return static_cast<int>(mark.tone);
    case Qt::ToolTipRole:
    case Qt::AccessibleTextRole: {
        QString text = QStringLiteral("Meter %1: %2").arg(row).arg(rowStateText(row));
        if (!mark.text.isEmpty())
            text += QStringLiteral("; ") + (mark.details.isEmpty() ? mark.text : mark.details);
        return text;
    }
    default:
        return QVariant();
    }
}

MeterTable::RowMark MeterTable::rowMark(int row) const {
    const std::size_t i = static_cast<std::size_t>(row - 1);
    return row >= 1 && i < m_marks.size() ? m_marks[i] : RowMark();
}

void MeterTable::setRowMarks(std::vector<RowMark> marks) {
    const std::size_t n = std::max(marks.size(), m_marks.size());
    int first = -1;
    int last = -1;
    for (std::size_t i = 0; i < n; ++i) {
        static const RowMark kNone;
        const RowMark& before = i < m_marks.size() ? m_marks[i] : kNone;
        const RowMark& after = i < marks.size() ? marks[i] : kNone;
        if (!(before == after)) {
            if (first < 0)
                first = int(i);
            last = int(i);
        }
    }
    m_marks = std::move(marks);
    showHeldRows();
    const int dataRows = m_rows - 1;
    if (first >= 0 && first < dataRows && !inBulk())
        emit headerDataChanged(Qt::Vertical, first, std::min(last, dataRows - 1));
}
