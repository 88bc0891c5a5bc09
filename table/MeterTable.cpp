#include "MeterTable.h"

#include "MeterListFile.h"

#include <QFile>
#include <array>

namespace {

constexpr std::array<int, MeterTable::InitialColumnCount> kWidths = {
    98, 59, 73, 120, 105, 101, 128, 119, 95, 92, 99, 104, 91, 94, 105, 101, 93, 89, 85};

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
    m_cells.resize(qsizetype(m_rows) * m_cols);
    m_widths.assign(kWidths.begin(), kWidths.end());
    writeHeaderRow();
}

MeterTable::BulkUpdate::BulkUpdate(MeterTable& table) : m_table(table) {
    if (m_table.m_bulkDepth++ == 0) {
        m_table.beginResetModel();
    }
}

MeterTable::BulkUpdate::~BulkUpdate() {
    if (--m_table.m_bulkDepth == 0) {
        m_table.endResetModel();
    }
}

void MeterTable::setGridRowCount(int rows) {
    rows = std::max(rows, 1);
    if (rows == m_rows) {
        return;
    }
    const bool grow = rows > m_rows;
    if (!inBulk()) {
        if (grow) {
            beginInsertRows(QModelIndex(), m_rows - 1, rows - 2);
        } else {
            beginRemoveRows(QModelIndex(), rows - 1, m_rows - 2);
        }
    }
    m_cells.resize(qsizetype(rows) * m_cols);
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
    const bool grow = cols > m_cols;
    if (!inBulk()) {
        if (grow) {
            beginInsertColumns(QModelIndex(), m_cols, cols - 1);
        } else {
            beginRemoveColumns(QModelIndex(), cols, m_cols - 1);
        }
    }
    QList<QString> cells(qsizetype(m_rows) * cols);
    const int keep = std::min(cols, m_cols);
    for (int r = 0; r < m_rows; ++r) {
        for (int c = 0; c < keep; ++c) {
            cells[qsizetype(r) * cols + c] = std::move(at(r, c));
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
    if (row == 0) {
        emit headerDataChanged(Qt::Horizontal, col, col);
    } else {
        const QModelIndex i = index(row - 1, col);
        emit dataChanged(i, i, {Qt::DisplayRole, Qt::EditRole});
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
    if (row == 0) {
        emit headerDataChanged(Qt::Horizontal, 0, m_cols - 1);
    } else {
        emit dataChanged(index(row - 1, 0), index(row - 1, m_cols - 1),
                         {Qt::DisplayRole, Qt::EditRole});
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
    setGridRowCount(InitialRowCount);
    clearRow(1);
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
        emit dataChanged(index(first - 1, 0), index(first + count - 2, m_cols - 1),
                         {Qt::DisplayRole, Qt::EditRole});
    }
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
    beginInsertRows(QModelIndex(), selectedRow - 1, selectedRow - 1);
    m_cells.insert(m_cells.begin() + static_cast<std::ptrdiff_t>(selectedRow) * m_cols, m_cols,
                   QString());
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
    beginRemoveRows(QModelIndex(), row - 1, row - 1);
    const auto first = m_cells.begin() + static_cast<std::ptrdiff_t>(row) * m_cols;
    m_cells.erase(first, first + m_cols);
    --m_rows;
    endRemoveRows();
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
    withLoad([&](const MeterListLineFn& onLine) { ReadMeterListFile(path, onLine); });
}

void MeterTable::loadFromDevice(QIODevice& device) {
    withLoad([&](const MeterListLineFn& onLine) { ReadMeterList(device, onLine); });
}

void MeterTable::clearTableValues() {
    if (m_rows < 2 || m_cols <= 3) {
        return;
    }
    for (int r = 1; r < m_rows; ++r) {
        for (int c = 3; c < m_cols; ++c) {
            at(r, c).clear();
        }
    }
    if (!inBulk()) {
        emit dataChanged(index(0, 3), index(m_rows - 2, m_cols - 1),
                         {Qt::DisplayRole, Qt::EditRole});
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
    return parent.isValid() ? 0 : m_rows - 1;
}

int MeterTable::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : m_cols;
}

QVariant MeterTable::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid) ||
        (role != Qt::DisplayRole && role != Qt::EditRole)) {
        return QVariant();
    }
    return at(index.row() + 1, index.column());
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
    if (role != Qt::DisplayRole) {
        return QVariant();
    }
    if (orientation == Qt::Horizontal) {
        return section >= 0 && section < m_cols ? QVariant(at(0, section)) : QVariant();
    }
    return section >= 0 && section < m_rows - 1 ? QVariant(section + 1) : QVariant();
}
