#pragma once

#include "MeterTable.h"

#include <QIODevice>
#include <QStringList>
#include <cstring>
#include <string>
#include <vector>

// Compact table fixtures: one string per data row, cells separated by "|", cells beyond the
// given ones empty. "A|1" is a row with serial A and address 1.
inline void fillRows(MeterTable& table, const std::vector<std::string>& rows) {
    table.setGridRowCount(static_cast<int>(rows.size()) + 1);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const QStringList cells = QString::fromStdString(rows[r]).split(QLatin1Char('|'));
        table.clearRow(static_cast<int>(r) + 1);
        for (int c = 0; c < cells.size(); ++c) {
            table.setCell(static_cast<int>(r) + 1, c, cells[c]);
        }
    }
}

// The data rows in the same compact form, trailing empty cells dropped.
inline std::vector<std::string> dumpRows(const MeterTable& table) {
    std::vector<std::string> rows;
    for (int r = 1; r < table.gridRowCount(); ++r) {
        QStringList cells;
        for (int c = 0; c < table.colCount(); ++c) {
            cells << table.cell(r, c);
        }
        while (!cells.isEmpty() && cells.last().isEmpty()) {
            cells.removeLast();
        }
        rows.push_back(cells.join(QLatin1Char('|')).toStdString());
    }
    return rows;
}

using Rows = std::vector<std::string>;

// A sequential device that serves `data` and then fails the read after it.
class FailingDevice : public QIODevice {
public:
    explicit FailingDevice(QByteArray data) : m_data(std::move(data)) { open(QIODevice::ReadOnly); }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char* out, qint64 max) override {
        if (m_pos >= m_data.size()) {
            setErrorString(QStringLiteral("Input/output error"));
            return -1;
        }
        const qint64 n = std::min<qint64>(max, m_data.size() - m_pos);
        std::memcpy(out, m_data.constData() + m_pos, n);
        m_pos += n;
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray m_data;
    qint64 m_pos = 0;
};
