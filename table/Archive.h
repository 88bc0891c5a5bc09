#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

class MeterTable;
class QIODevice;

// The measurement archive "msrs.dat": 172-byte `measures` records one after another, no
// header, no trailer, only ever appended. A trailing remainder shorter than a record is not a
// record: loading skips it and the next save writes over it.

constexpr int MeasuresSize = 172;
constexpr int MeasuresChecknoOffset = 168;

// One saved data row. The texts are those of the table; on disk each is a short string: a
// length byte, then `capacity` bytes of text. This program writes UTF-8 (shortStringBytes has
// the one exception); a field reads as UTF-8 when its bytes are valid UTF-8, else as
// Windows-1251 (records of the Windows program).
struct measures {
    QString serial;      // offset 0, capacity 16, column 0
    QString address;     // 17, 3, column 1
    QString deviceType;  // 21, 2, column 2
    QString value1;      // 24, 10, column 3
    QString value2;      // 35, 10, column 6
    QString value3;      // 46, 10, column 9
    QString value4;      // 57, 10, column 12
    QString pulses1;     // 68, 6, column 4
    QString pulses2;     // 75, 6, column 7
    QString pulses3;     // 82, 6, column 10
    QString pulses4;     // 89, 6, column 13
    QString deltaT1;     // 96, 6, column 5
    QString deltaT2;     // 103, 6, column 8
    QString deltaT3;     // 110, 6, column 11
    QString deltaT4;     // 117, 6, column 14
    QString diffPulses;  // 124, 6, column 15
    QString msrDate;     // 131, 10, column 16
    QString msrTime;     // 142, 8, column 17
    QString forwardTemp; // 151, 6, inlet temperature text of the meter's panel
    QString returnTemp;  // 158, 6, outlet temperature text of the meter's panel
    // 165: 3 reserved bytes, written as zero
    qint32 checkno = 0; // 168, little-endian: the pass number 1, 2 or 3
};

using MeasuresBytes = std::array<char, MeasuresSize>;

// Texts longer than their capacity are cut on a character boundary, never inside a multi-byte
// character; unused bytes and the reserved bytes are zero.
MeasuresBytes encodeMeasures(const measures& record);
// `bytes` points at 172 bytes. A length byte above the capacity reads as the capacity.
measures decodeMeasures(const char* bytes);
// `text` in UTF-8, cut to at most `capacity` bytes of whole characters; in Windows-1251
// instead where UTF-8 would have to cut characters that Windows-1251 keeps.
QByteArray shortStringBytes(const QString& text, int capacity);

// The panel temperature texts of one meter (`ReturnForwardTempValue`, `ReturnReturnTempValue`).
struct PanelTemps {
    QString forward;
    QString ret;
};
using PanelTempsFn = std::function<PanelTemps(int meterNo)>;

// Row `row` of the table as a record; the temperatures come from meter `row`'s panel.
measures measuresFromRow(const MeterTable& table, int row, const PanelTempsFn& panelTemps,
                         qint32 passNo);
// Columns 0 to 17 of one row's `columns` cells := the record's fields.
void writeMeasuresToCells(const measures& record, QString* cells, int columns);

// A failed archive read or write; what() is the system's error text.
class ArchiveError : public std::runtime_error {
public:
    explicit ArchiveError(const QString& systemText);
    // For a load that failed after some matches: the temperatures of the last one.
    std::optional<PanelTemps> lastTemps;
};

// "msrs.dat" in `dir`.
QString ArchivePath(const QString& dir);

// Log line of both operations when the archive at `archivePath` is missing, naming the folder
// where it was looked for; the application never creates it.
QString archiveMissingLine(const QString& archivePath);
inline const QString SaveFailedPrefix = QStringLiteral("Exception saving file - ");

struct ArchiveSaveResult {
    int recordsWritten = 0;
    QString logLine; // empty after a successful save
};

// How long a save waits for another holder of the archive's lock before it gives up. A save of
// this program holds it for a moment (20,000 records take some milliseconds), so running out
// means a program that keeps the file locked; the window must not wait for it any longer.
constexpr std::chrono::milliseconds ArchiveLockWait{3000};

// "Save local only": appends one record per data row (empty rows included) to the existing
// archive at `path` as one atomic append: the file is opened in append mode and locked
// exclusively (advisory lock of the whole file) for the whole save, so concurrent savers, in
// this program or another that locks the file, never overwrite or interleave each other. Under
// the lock a torn remainder after the last whole record is cut off first; a failed write (a
// full disk, a file-size limit) cuts the file back to its length before the save, still under
// the lock; at the end the file is synced to disk. A missing archive gives
// archiveMissingLine(path); a failure gives SaveFailedPrefix + the system's text (or the reason
// the file cannot be used) + "; nothing was saved", with no record written.
ArchiveSaveResult saveLocalOnly(const QString& path, const MeterTable& table,
                                const PanelTempsFn& panelTemps, qint32 passNo,
                                std::chrono::milliseconds lockWait = ArchiveLockWait);

// Writes the table's records to `device` at its position, in chunks; throws ArchiveError when
// a write fails (the records of the chunks before stay written). Returns the records written.
int writeTableRecords(QIODevice& device, const MeterTable& table, const PanelTempsFn& panelTemps,
                      qint32 passNo);

struct ArchiveLoadResult {
    QString logLine; // archiveMissingLine, noRecordLine(serial), or empty
    int matches = 0;
    std::optional<PanelTemps> lastTemps; // for panel 1's labels; none without a match
};

// Log line of a load that found nothing: "No record of SERIAL in msrs.dat."
QString noRecordLine(const QString& serial);

// "Зареди стар тест" a slice at a time. An empty serial does nothing; a missing archive gives
// archiveMissingLine and leaves the table unchanged. Every record whose serial equals `serial`
// exactly goes into the last row of the table, followed by a new empty row; the table is
// cleared (`ClearStringGrid`) at the first match only, so a load that finds nothing leaves the
// operator's table as it is and gives noRecordLine. The file is streamed, never read whole, and
// only up to the length it had when the load opened it.
class OldTestLoad {
public:
    OldTestLoad(const QString& path, const QString& serial, MeterTable& table);
    ~OldTestLoad();
    OldTestLoad(const OldTestLoad&) = delete;
    OldTestLoad& operator=(const OldTestLoad&) = delete;

    // Reads about `maxRecords` more records (or to the end) and writes their matches into the
    // table as one batch. With a `budget`, it stops early once the budget has passed, and the
    // matches go in as they come, in chunks, so that the budget covers writing them too. True
    // while records are left. The rows a step writes are held back from the table's views
    // (MeterTable::fillFromLastRowHeld) until showRows() or the end of the load, failed or not.
    // The first call opens the archive. A failed open or read throws ArchiveError with the last
    // match's temperatures; the rows loaded before stay.
    bool step(int maxRecords, std::chrono::milliseconds budget = std::chrono::milliseconds(0));
    // The rows written so far to the table's views.
    void showRows();

    qint64 bytesRead() const { return m_read; }
    qint64 bytesTotal() const { return m_total; } // the archive's size when it was opened
    const ArchiveLoadResult& result() const { return m_result; }
    const QString& serial() const { return m_serial; }

private:
    struct State;
    void addBatch();

    QString m_path;
    QString m_serial;
    MeterTable& m_table;
    std::unique_ptr<State> m_state;
    ArchiveLoadResult m_result;
    qint64 m_read = 0;
    qint64 m_total = 0;
    bool m_done = false;
};

// The whole load at once, with one model reset.
ArchiveLoadResult LoadOldTest(const QString& path, const QString& serial, MeterTable& table);

// Streams the records of `device` from its position and calls `onMatch` for every record whose
// serial equals `serial`. Throws ArchiveError when a read fails. Returns the whole records seen.
qint64 scanArchive(QIODevice& device, const QString& serial,
                   const std::function<void(const measures&)>& onMatch);

// Runs an OldTestLoad from the event loop, one slice per turn, so that the window stays
// responsive through a long archive and the table fills in batches. One load at a time.
class ArchiveLoader : public QObject {
    Q_OBJECT
public:
    // A slice reads and fills the table for about SliceBudget, at most RecordsPerSlice records.
    // Every batch costs the view some work, so a slice is better long than short, but short
    // enough that a click or a key waits no longer than an eye notices.
    static constexpr int RecordsPerSlice = 65536;
    static constexpr std::chrono::milliseconds SliceBudget{20};
    // The views hear of the new rows after the first slice, then at most this often, and at
    // the end: each time they lay out and repaint the table whole (some milliseconds), which a
    // slice's worth of rows below the shown ones does not need; an eye follows a few a second.
    static constexpr std::chrono::milliseconds ShowRowsEvery{200};

    explicit ArchiveLoader(QObject* parent = nullptr);
    ~ArchiveLoader() override;

    bool isRunning() const { return m_load != nullptr; }
    // The serial of the running load.
    QString serial() const { return m_load ? m_load->serial() : QString(); }
    // Starts a load into `table`, which must outlive it. The first slice runs before this
    // returns, so a small archive is loaded (and finished or failed emitted) by then. Does
    // nothing while a load runs.
    void start(const QString& path, const QString& serial, MeterTable& table);

signals:
    // After every slice but the last.
    void progress(qint64 bytesRead, qint64 bytesTotal, int matches);
    void finished(const ArchiveLoadResult& result);
    // `systemText`: the reason; the rows loaded before stay, `lastTemps` are the last match's.
    void failed(const QString& systemText, const std::optional<PanelTemps>& lastTemps);

private:
    void runSlice();

    std::unique_ptr<OldTestLoad> m_load;
    QTimer m_next;
    QElapsedTimer m_sinceRowsShown;
};
