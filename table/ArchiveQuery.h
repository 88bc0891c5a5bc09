#pragma once

// Reading the archive for browsing and listing: the record's fields by name, filters over raw
// records, the dates of records and a check of the file's shape. Read-only throughout; the
// record codec itself is Archive.h.

#include "Archive.h"
#include "RecordStamp.h"

#include <QByteArray>
#include <QDate>
#include <QHash>
#include <QLocale>
#include <QString>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The 21 fields of a record in file order: 20 short strings, then `checkno`.
struct ArchiveField {
    const char* name; // the record's field name, also the CSV header
    int offset;
    int capacity;        // 0 for `checkno`, the 32-bit integer
    const char* caption; // the column's header in a browser, in words (UTF-8)
};
inline constexpr int ArchiveFieldCount = 21;
inline constexpr int ArchiveChecknoField = 20;
inline constexpr int ArchiveSerialField = 0;
inline constexpr int ArchiveDateField = 16;
const std::array<ArchiveField, ArchiveFieldCount>& archiveFields();

// The stored bytes of short-string field `field` of the record at `rec`, the length byte
// capped at the capacity as every reader does.
QByteArrayView archiveFieldBytes(const char* rec, int field);
// The text of field `field`, decoded like every archive text; `checkno` as a decimal number.
QString archiveFieldText(const char* rec, int field);
qint32 archiveCheckno(const char* rec);
// The field's text in UTF-8 appended to `out`; ASCII goes through as it is stored.
void appendArchiveFieldUtf8(std::string& out, const char* rec, int field);

// CSV (CsvWriter.h): a header row of the field names, then one row per record.
std::string archiveCsvHeader();
void appendArchiveCsvRow(std::string& out, const char* rec);
// The listing's other forms, one line per record ended by LF. Tab-separated texts, each kept on
// its line (LineEscape.h, tabs escaped); or a JSON object of the field names in file order, the
// texts as strings and `checkno` as a number, written as nlohmann::json's dump() writes it.
void appendArchiveTabRow(std::string& out, const char* rec);
void appendArchiveJsonRow(std::string& out, const char* rec);

// A DD.MM.YYYY date typed by the operator or given on the command line.
std::optional<QDate> parseFilterDate(const QString& text);

struct ArchiveFilter {
    QString serialContains; // case-sensitive; empty: any serial
    std::optional<QDate> from = {},
                         to = {};    // inclusive; a record without a readable date never matches
    std::optional<qint32> pass = {}; // `checkno`

    bool isEmpty() const { return serialContains.isEmpty() && !from && !to && !pass; }
};

// Tests raw records against one filter. Keeps the dates it has read, since an archive repeats
// the same few date texts over and over.
class ArchiveMatcher {
public:
    ArchiveMatcher(ArchiveFilter filter, QLocale locale);
    bool matches(const char* rec);

private:
    ArchiveFilter m_filter;
    QLocale m_locale;
    QByteArray m_serialBytes; // the needle as bytes when byte search finds the same matches
    QHash<QByteArray, std::optional<QDate>> m_dates;
};

// Streams `device` from its position in blocks and calls `onRecord(index, bytes)` for every
// whole record. Returns the whole records and, in `tornBytes`, the remainder after the last.
// Throws ArchiveError on a failed read.
qint64 forEachRecord(QIODevice& device, const std::function<void(qint64, const char*)>& onRecord,
                     qint64* tornBytes = nullptr);

// What `msrs-tool check` reports.
struct ArchiveCheck {
    qint64 records = 0;
    qint64 tornBytes = 0; // bytes after the last whole record
    struct OverLong {
        qint64 record;
        int field;
        int length; // the length byte as stored
    };
    qint64 overLongRecords = 0; // records with a length byte above its field's capacity
    // The first of those fields, at most kOverLongKept of them, so that a damaged archive of
    // any size is checked in bounded memory.
    static constexpr std::size_t kOverLongKept = 1000;
    std::vector<OverLong> overLong;
    bool clean() const { return tornBytes == 0 && overLongRecords == 0; }
};
ArchiveCheck checkArchive(QIODevice& device);
