#include "Archive.h"

#include "AnsiText.h"
#include "MeterTable.h"
#include "RegularFile.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QtEndian>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#ifdef Q_OS_WIN
#include <io.h>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/file.h>
#include <unistd.h>
#endif

namespace {

struct Field {
    QString measures::*member;
    int offset;
    int capacity;
    int column; // table column, -1 for the panel temperatures
};

const Field kFields[] = {
    {&measures::serial, 0, 16, 0},        {&measures::address, 17, 3, 1},
    {&measures::deviceType, 21, 2, 2},    {&measures::value1, 24, 10, 3},
    {&measures::value2, 35, 10, 6},       {&measures::value3, 46, 10, 9},
    {&measures::value4, 57, 10, 12},      {&measures::pulses1, 68, 6, 4},
    {&measures::pulses2, 75, 6, 7},       {&measures::pulses3, 82, 6, 10},
    {&measures::pulses4, 89, 6, 13},      {&measures::deltaT1, 96, 6, 5},
    {&measures::deltaT2, 103, 6, 8},      {&measures::deltaT3, 110, 6, 11},
    {&measures::deltaT4, 117, 6, 14},     {&measures::diffPulses, 124, 6, 15},
    {&measures::msrDate, 131, 10, 16},    {&measures::msrTime, 142, 8, 17},
    {&measures::forwardTemp, 151, 6, -1}, {&measures::returnTemp, 158, 6, -1},
};

constexpr int kSerialCapacity = 16;
constexpr int kRecordsPerChunk = 1024;

QString systemErrorText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

QString deviceError(const QIODevice& device, const char* fallback) {
    const QString text = device.errorString();
    return text.isEmpty() || text == QLatin1String("Unknown error") ? QString::fromLatin1(fallback)
                                                                    : text;
}

void syncToDisk(QFile& file) {
    if (!file.flush()) {
        throw ArchiveError(deviceError(file, "Write error"));
    }
#ifdef Q_OS_WIN
    const int rc = ::_commit(file.handle());
#else
    const int rc = ::fsync(file.handle());
#endif
    if (rc != 0) {
        throw ArchiveError(systemErrorText(errno));
    }
}

} // namespace

QByteArray shortStringBytes(const QString& text, int capacity) {
    QByteArray bytes = text.toUtf8();
    if (bytes.size() <= capacity) {
        return bytes;
    }
    // Whole characters only: back off over continuation bytes (10xxxxxx).
    qsizetype cut = capacity;
    while (cut > 0 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    bytes.truncate(cut);
    // Cyrillic takes two bytes in UTF-8 and one in Windows-1251, the code page of the Windows
    // program, which kept up to `capacity` of them. Where UTF-8 would lose characters that
    // Windows-1251 keeps, the field is written in Windows-1251 (it reads back as such, being
    // no valid UTF-8), so re-saving a loaded old record loses nothing.
    if (const auto cp1251 = toWindows1251(text)) {
        const QByteArray kept = cp1251->left(capacity);
        if (kept.size() > QString::fromUtf8(bytes).size() && !isUtf8(kept)) {
            return kept;
        }
    }
    return bytes;
}

MeasuresBytes encodeMeasures(const measures& record) {
    MeasuresBytes bytes{};
    for (const Field& f : kFields) {
        const QByteArray text = shortStringBytes(record.*f.member, f.capacity);
        bytes[f.offset] = static_cast<char>(text.size());
        std::memcpy(bytes.data() + f.offset + 1, text.constData(), text.size());
    }
    qToLittleEndian<qint32>(record.checkno, bytes.data() + MeasuresChecknoOffset);
    return bytes;
}

measures decodeMeasures(const char* bytes) {
    measures record;
    for (const Field& f : kFields) {
        const int length = std::min<int>(static_cast<unsigned char>(bytes[f.offset]), f.capacity);
        record.*f.member = fromAnsi(QByteArrayView(bytes + f.offset + 1, length));
    }
    record.checkno = qFromLittleEndian<qint32>(bytes + MeasuresChecknoOffset);
    return record;
}

measures measuresFromRow(const MeterTable& table, int row, const PanelTempsFn& panelTemps,
                         qint32 passNo) {
    measures record;
    for (const Field& f : kFields) {
        if (f.column >= 0) {
            record.*f.member = table.cell(row, f.column);
        }
    }
    const PanelTemps temps = panelTemps(row);
    record.forwardTemp = temps.forward;
    record.returnTemp = temps.ret;
    record.checkno = passNo;
    return record;
}

void writeMeasuresToCells(const measures& record, QString* cells, int columns) {
    for (const Field& f : kFields) {
        if (f.column >= 0 && f.column < columns) {
            cells[f.column] = record.*f.member;
        }
    }
}

ArchiveError::ArchiveError(const QString& systemText)
    : std::runtime_error(systemText.toStdString()) {
}

QString archiveMissingLine(const QString& archivePath) {
    const QString folder = QDir::toNativeSeparators(QFileInfo(archivePath).absolutePath());
    return QStringLiteral("File msrs.dat does not exists in directory %1!").arg(folder);
}

QString ArchivePath(const QString& dir) {
    return QDir(dir).filePath(QStringLiteral("msrs.dat"));
}

int writeTableRecords(QIODevice& device, const MeterTable& table, const PanelTempsFn& panelTemps,
                      qint32 passNo) {
    int written = 0;
    QByteArray chunk;
    chunk.reserve(kRecordsPerChunk * MeasuresSize);
    auto flushChunk = [&] {
        if (chunk.isEmpty()) {
            return;
        }
        // A short write is no error yet: the rest is written until the device refuses.
        qint64 done = 0;
        while (done < chunk.size()) {
            const qint64 n = device.write(chunk.constData() + done, chunk.size() - done);
            if (n <= 0) {
                written += static_cast<int>(done / MeasuresSize);
                throw ArchiveError(deviceError(device, "Write error"));
            }
            done += n;
        }
        written += static_cast<int>(chunk.size() / MeasuresSize);
        chunk.clear();
    };
    for (int row = 1; row < table.gridRowCount(); ++row) {
        const MeasuresBytes bytes = encodeMeasures(measuresFromRow(table, row, panelTemps, passNo));
        chunk.append(bytes.data(), MeasuresSize);
        if (chunk.size() >= kRecordsPerChunk * MeasuresSize) {
            flushChunk();
        }
    }
    flushChunk();
    return written;
}

namespace {

// Takes the exclusive advisory lock on the whole archive, waiting at most `wait` for another
// holder (this program in another process, or any program that locks the file the same way).
// False with `error` empty when the wait ran out.
bool lockExclusive(QFile& file, std::chrono::milliseconds wait, QString* error) {
    const QDeadlineTimer deadline(wait);
    while (true) {
#ifdef Q_OS_WIN
        OVERLAPPED whole{};
        const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(file.handle()));
        if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                         MAXDWORD, &whole)) {
            return true;
        }
        if (::GetLastError() != ERROR_LOCK_VIOLATION) {
            *error = qt_error_string(static_cast<int>(::GetLastError()));
            return false;
        }
#else
        if (::flock(file.handle(), LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            *error = systemErrorText(errno);
            return false;
        }
#endif
        if (deadline.hasExpired()) {
            error->clear();
            return false;
        }
        QThread::msleep(10);
    }
}

// Cuts the file back to `size` bytes.
bool cutTo(QFile& file, qint64 size) {
    return file.size() == size || file.resize(size);
}

} // namespace

ArchiveSaveResult saveLocalOnly(const QString& path, const MeterTable& table,
                                const PanelTempsFn& panelTemps, qint32 passNo,
                                std::chrono::milliseconds lockWait) {
    ArchiveSaveResult result;
    if (!QFileInfo::exists(path)) {
        result.logLine = archiveMissingLine(path);
        return result;
    }
    QFile file(path);
    try {
        // Append mode: every write lands at the end of the file as it is then, whoever else
        // writes to it. ExistingOnly: a file removed since the check above is not created again.
        QString error;
        if (!openRegularFile(file,
                             QIODevice::WriteOnly | QIODevice::Append | QIODevice::ExistingOnly |
                                 QIODevice::Unbuffered,
                             &error)) {
            throw ArchiveError(error);
        }
        // The lock is held until the file closes, so the records of one save stay together
        // and the end measured below stays the end.
        if (!lockExclusive(file, lockWait, &error)) {
            if (error.isEmpty()) {
                error = QStringLiteral("%1 is locked by another program (waited %2 s)")
                            .arg(QDir::toNativeSeparators(path))
                            .arg(std::chrono::duration<double>(lockWait).count());
            }
            throw ArchiveError(error);
        }
        // A remainder shorter than a record is the torn end of an interrupted write: the first
        // new record takes its place.
        const qint64 size = file.size();
        const qint64 start = size - size % MeasuresSize;
        if (start != size && !file.resize(start)) {
            throw ArchiveError(deviceError(file, "Truncate error"));
        }
        try {
            result.recordsWritten = writeTableRecords(file, table, panelTemps, passNo);
            syncToDisk(file);
        } catch (const ArchiveError& e) {
            // All of the save or none of it: part of a table saved would be saved again, twice
            // over, by the retry that follows a full disk.
            if (!cutTo(file, start)) {
                const qint64 left = (file.size() - start) / MeasuresSize;
                result.recordsWritten = static_cast<int>(left);
                result.logLine = SaveFailedPrefix + QString::fromStdString(e.what()) +
                                 QStringLiteral("; %1 of the records stay in the archive, which "
                                                "could not be cut back: %2")
                                     .arg(left)
                                     .arg(deviceError(file, "Truncate error"));
                return result;
            }
            syncToDisk(file);
            throw;
        }
        file.close();
    } catch (const ArchiveError& e) {
        result.recordsWritten = 0;
        result.logLine =
            SaveFailedPrefix + QString::fromStdString(e.what()) + QStringLiteral("; nothing was saved");
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Loading

namespace {

// Whether a record's serial equals the serial looked for, exactly. A record's serial reads as
// UTF-8 when its bytes are valid UTF-8, else as Windows-1251; so it equals the serial exactly
// when its bytes are the UTF-8 form of it, or its Windows-1251 form that is not valid UTF-8 as
// well. Comparing bytes spares decoding every record.
class SerialMatch {
public:
    explicit SerialMatch(const QString& serial) : m_utf8(serial.toUtf8()) {
        const std::optional<QByteArray> cp1251 = toWindows1251(serial);
        m_asCp1251 = cp1251 && *cp1251 != m_utf8 && cp1251->size() <= kSerialCapacity;
        if (m_asCp1251) {
            m_cp1251 = *cp1251;
        }
        m_possible =
            (m_utf8.size() <= kSerialCapacity && fromAnsi(m_utf8) == serial) || m_asCp1251;
    }
    bool operator()(const char* rec) const {
        if (!m_possible) {
            return false;
        }
        const int length = std::min<int>(static_cast<unsigned char>(rec[0]), kSerialCapacity);
        const QByteArrayView text(rec + 1, length);
        return text == m_utf8 || (m_asCp1251 && text == m_cp1251 && !isUtf8(text));
    }

private:
    QByteArray m_utf8;
    QByteArray m_cp1251;
    bool m_asCp1251 = false;
    bool m_possible = true;
};

// Reads whole records into `buffer` (which keeps a torn piece across calls in `filled`) and
// calls `onRecord` for each; returns the number of whole records seen, 0 at the end. At most
// `*left` more bytes are read, when it is given; it counts down.
template <typename OnRecord>
qint64 readRecords(QIODevice& device, std::vector<char>& buffer, qint64& filled,
                   OnRecord&& onRecord, qint64* left = nullptr) {
    while (true) {
        qint64 room = static_cast<qint64>(buffer.size()) - filled;
        if (left) {
            room = std::min(room, *left);
            if (room == 0) {
                return 0;
            }
        }
        const qint64 got = device.read(buffer.data() + filled, room);
        if (left && got > 0) {
            *left -= got;
        }
        if (got < 0) {
            throw ArchiveError(deviceError(device, "Read error"));
        }
        if (got == 0) {
            return 0; // a remainder shorter than a record is not a record
        }
        filled += got;
        const qint64 whole = filled / MeasuresSize;
        if (whole == 0) {
            continue;
        }
        for (qint64 k = 0; k < whole; ++k) {
            onRecord(buffer.data() + k * MeasuresSize);
        }
        const qint64 rest = filled - whole * MeasuresSize;
        std::memmove(buffer.data(), buffer.data() + whole * MeasuresSize, rest);
        filled = rest;
        return whole;
    }
}

} // namespace

qint64 scanArchive(QIODevice& device, const QString& serial,
                   const std::function<void(const measures&)>& onMatch) {
    const SerialMatch match(serial);
    std::vector<char> buffer(static_cast<std::size_t>(kRecordsPerChunk) * MeasuresSize);
    qint64 filled = 0;
    qint64 records = 0;
    while (const qint64 n = readRecords(device, buffer, filled, [&](const char* rec) {
               if (match(rec)) {
                   onMatch(decodeMeasures(rec));
               }
           })) {
        records += n;
    }
    return records;
}

QString noRecordLine(const QString& serial) {
    return QStringLiteral("No record of %1 in msrs.dat.").arg(serial);
}

struct OldTestLoad::State {
    QFile file;
    std::vector<char> buffer;
    qint64 filled = 0;
    qint64 left = 0; // bytes up to the archive's length when the load began
    std::vector<measures> batch;
};

OldTestLoad::OldTestLoad(const QString& path, const QString& serial, MeterTable& table)
    : m_path(path), m_serial(serial), m_table(table) {
}

OldTestLoad::~OldTestLoad() = default;

bool OldTestLoad::step(int maxRecords, std::chrono::milliseconds budget) {
    if (m_done) {
        return false;
    }
    if (!m_state) {
        if (m_serial.isEmpty()) {
            m_done = true;
            return false;
        }
        if (!QFileInfo::exists(m_path)) {
            m_result.logLine = archiveMissingLine(m_path);
            m_done = true;
            return false;
        }
        m_state = std::make_unique<State>();
        // Loading needs no write access, so a read-only archive loads too.
        m_state->file.setFileName(m_path);
        QString error;
        if (!openRegularFile(m_state->file, QIODevice::ReadOnly, &error)) {
            m_done = true;
            throw ArchiveError(error);
        }
        // Records appended while the load runs (a save of this window's own rows, another
        // program's) are no part of it.
        m_total = m_state->file.size();
        m_state->left = m_total;
        const int perRead = std::clamp(maxRecords, 1, kRecordsPerChunk);
        m_state->buffer.resize(static_cast<std::size_t>(perRead) * MeasuresSize);
    }
    State& s = *m_state;
    const SerialMatch match(m_serial);
    s.batch.clear();
    qint64 seen = 0;
    bool more = true;
    const QDeadlineTimer deadline =
        budget.count() > 0 ? QDeadlineTimer(budget) : QDeadlineTimer(QDeadlineTimer::Forever);
    try {
        while (seen < maxRecords && (seen == 0 || !deadline.hasExpired())) {
            const qint64 n = readRecords(
                s.file, s.buffer, s.filled,
                [&](const char* rec) {
                    if (match(rec)) {
                        s.batch.push_back(decodeMeasures(rec));
                    }
                },
                &s.left);
            if (n == 0) {
                more = false;
                break;
            }
            seen += n;
            // Within a budget, the matches go into the table as they come, a chunk at a time:
            // with a million rows shown that takes as long as reading them, and the budget
            // covers both.
            if (budget.count() > 0 && s.batch.size() >= kRecordsPerChunk) {
                addBatch();
            }
        }
    } catch (ArchiveError& e) {
        // The matches of this slice before the failure still go into the table.
        m_done = true;
        addBatch();
        m_table.showHeldRows();
        e.lastTemps = m_result.lastTemps;
        throw;
    }
    m_read = s.file.pos();
    addBatch();
    if (!more) {
        m_done = true;
        m_table.showHeldRows();
        s.file.close();
        if (m_result.matches == 0) {
            m_result.logLine = noRecordLine(m_serial);
        }
    }
    return more;
}

void OldTestLoad::showRows() {
    m_table.showHeldRows();
}

void OldTestLoad::addBatch() {
    std::vector<measures>& batch = m_state->batch;
    if (batch.empty()) {
        return;
    }
    if (m_result.matches == 0) {
        // Only a load that finds something replaces the operator's table.
        m_table.ClearStringGrid();
    }
    std::size_t next = 0;
    m_table.fillFromLastRowHeld(static_cast<int>(batch.size()), [&](QString* cells, int columns) {
        writeMeasuresToCells(batch[next++], cells, columns);
    });
    const measures& last = batch.back();
    m_result.lastTemps = PanelTemps{last.forwardTemp, last.returnTemp};
    m_result.matches += static_cast<int>(batch.size());
    batch.clear();
}

ArchiveLoadResult LoadOldTest(const QString& path, const QString& serial, MeterTable& table) {
    MeterTable::BulkUpdate bulk(table);
    OldTestLoad load(path, serial, table);
    while (load.step(kRecordsPerChunk)) {
    }
    return load.result();
}

// ---------------------------------------------------------------------------------------------
// ArchiveLoader

ArchiveLoader::ArchiveLoader(QObject* parent) : QObject(parent) {
    m_next.setSingleShot(true);
    m_next.setInterval(0);
    connect(&m_next, &QTimer::timeout, this, &ArchiveLoader::runSlice);
}

ArchiveLoader::~ArchiveLoader() = default;

void ArchiveLoader::start(const QString& path, const QString& serial, MeterTable& table) {
    if (m_load) {
        return;
    }
    m_load = std::make_unique<OldTestLoad>(path, serial, table);
    m_sinceRowsShown.invalidate(); // the first slice's rows show at once
    runSlice();
}

void ArchiveLoader::runSlice() {
    if (!m_load) {
        return;
    }
    bool more = false;
    try {
        more = m_load->step(RecordsPerSlice, SliceBudget);
    } catch (const ArchiveError& e) {
        const std::unique_ptr<OldTestLoad> load = std::move(m_load);
        emit failed(QString::fromStdString(e.what()), e.lastTemps);
        return;
    } catch (const std::exception& e) {
        // Slices run from the event loop, which no exception may reach.
        const std::unique_ptr<OldTestLoad> load = std::move(m_load);
        emit failed(QString::fromStdString(e.what()), load->result().lastTemps);
        return;
    }
    if (more) {
        if (!m_sinceRowsShown.isValid() || m_sinceRowsShown.elapsed() >= ShowRowsEvery.count()) {
            m_load->showRows();
            m_sinceRowsShown.start();
        }
        emit progress(m_load->bytesRead(), m_load->bytesTotal(), m_load->result().matches);
        m_next.start();
        return;
    }
    const std::unique_ptr<OldTestLoad> load = std::move(m_load);
    emit finished(load->result());
}
