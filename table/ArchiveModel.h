#pragma once

#include "ArchiveQuery.h"

#include <QAbstractTableModel>
#include <QFile>
#include <QLocale>
#include <list>
#include <memory>
#include <vector>

// A read-only view of the archive: one column per record field (file order, `checkno` last),
// one row per record that the filter lets through. Opening streams the file once and keeps
// only the list of shown record numbers; a record's bytes are read from the file when a view
// asks for them, a few blocks of records at a time, so memory stays flat however large the
// archive is. The file is never written. Records appended after the open are not shown until
// the archive is opened again.
class ArchiveModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit ArchiveModel(QObject* parent = nullptr);
    ~ArchiveModel() override;

    // Throws ArchiveError with the system's text when the file cannot be opened or read; the
    // model is then empty. Dates of records are read with `locale`.
    void open(const QString& path, const QLocale& locale = QLocale::system());
    void close();
    QString path() const { return m_path; }
    qint64 recordCount() const { return m_records; }
    qint64 tornBytes() const { return m_tornBytes; }

    // Streams the file again and shows the records that pass; keeps the sort. Throws
    // ArchiveError when a read fails (the model is then empty).
    void setFilter(const ArchiveFilter& filter);
    const ArchiveFilter& filter() const { return m_filter; }

    // The record number (0-based position in the file) shown in `row`.
    qint64 recordOfRow(int row) const;
    // The field texts of the record in `row`, or an empty list when it cannot be read.
    QStringList rowTexts(int row) const;

    // The shown records as CSV (ArchiveQuery.h), in the view's order. Throws ArchiveError when
    // the archive cannot be read or `out` refuses a write.
    void writeCsv(QIODevice& out) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    // Numbers sort as numbers, dates as dates; texts that read as neither come after them.
    // Equal keys keep file order. A read failure empties the view and emits readFailed.
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;
    int sortColumn() const { return m_sortColumn; }

signals:
    // A read of the archive failed while the model was in use (the file shrank or vanished).
    void readFailed(const QString& text) const;

private:
    struct Block;
    const char* recordBytes(qint64 record) const;
    void applySort();
    QFile& rewound();

    QString m_path;
    QLocale m_locale;
    mutable QFile m_file;
    qint64 m_records = 0;
    qint64 m_tornBytes = 0;
    ArchiveFilter m_filter;
    std::vector<quint32> m_rows;
    int m_sortColumn = -1;
    Qt::SortOrder m_sortOrder = Qt::AscendingOrder;
    // Recently read blocks of records, most recent first.
    mutable std::list<std::unique_ptr<Block>> m_blocks;
    mutable bool m_failed = false;
};
