#include "Archive.h"

#include "AnsiText.h"
#include "MeterTable.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>
#include <cerrno>
#include <cstring>
#include <vector>

#ifdef Q_OS_WIN
#include <io.h>
#else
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

QByteArray ShortStringBytes(const QString& text, int capacity) {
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
    if (const auto cp1251 = ToWindows1251(text)) {
        const QByteArray kept = cp1251->left(capacity);
        if (kept.size() > QString::fromUtf8(bytes).size() && !IsUtf8(kept)) {
            return kept;
        }
    }
    return bytes;
}

MeasuresBytes EncodeMeasures(const measures& record) {
    MeasuresBytes bytes{};
    for (const Field& f : kFields) {
        const QByteArray text = ShortStringBytes(record.*f.member, f.capacity);
        bytes[f.offset] = static_cast<char>(text.size());
        std::memcpy(bytes.data() + f.offset + 1, text.constData(), text.size());
    }
    qToLittleEndian<qint32>(record.checkno, bytes.data() + MeasuresChecknoOffset);
    return bytes;
}

measures DecodeMeasures(const char* bytes) {
    measures record;
    for (const Field& f : kFields) {
        const int length = std::min<int>(static_cast<unsigned char>(bytes[f.offset]), f.capacity);
        record.*f.member = FromAnsi(QByteArrayView(bytes + f.offset + 1, length));
    }
    record.checkno = qFromLittleEndian<qint32>(bytes + MeasuresChecknoOffset);
    return record;
}

measures MeasuresFromRow(const MeterTable& table, int row, const PanelTempsFn& panelTemps,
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

void WriteMeasuresToRow(const measures& record, MeterTable& table, int row) {
    for (const Field& f : kFields) {
        if (f.column >= 0) {
            table.setCell(row, f.column, record.*f.member);
        }
    }
}

ArchiveError::ArchiveError(const QString& systemText)
    : std::runtime_error(systemText.toStdString()) {
}

QString ArchivePath(const QString& dir) {
    return QDir(dir).filePath(QStringLiteral("msrs.dat"));
}

int WriteTableRecords(QIODevice& device, const MeterTable& table, const PanelTempsFn& panelTemps,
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
        const MeasuresBytes bytes = EncodeMeasures(MeasuresFromRow(table, row, panelTemps, passNo));
        chunk.append(bytes.data(), MeasuresSize);
        if (chunk.size() >= kRecordsPerChunk * MeasuresSize) {
            flushChunk();
        }
    }
    flushChunk();
    return written;
}

ArchiveSaveResult SaveLocalOnly(const QString& path, const MeterTable& table,
                                const PanelTempsFn& panelTemps, qint32 passNo) {
    ArchiveSaveResult result;
    if (!QFileInfo::exists(path)) {
        result.logLine = ArchiveMissingLine;
        return result;
    }
    QFile file(path);
    try {
        // ExistingOnly: a file removed since the check above is not created again.
        if (!file.open(QIODevice::ReadWrite | QIODevice::ExistingOnly | QIODevice::Unbuffered)) {
            throw ArchiveError(file.errorString());
        }
        const qint64 whole = file.size() / MeasuresSize;
        if (!file.seek(whole * MeasuresSize)) {
            throw ArchiveError(deviceError(file, "Seek error"));
        }
        result.recordsWritten = WriteTableRecords(file, table, panelTemps, passNo);
        syncToDisk(file);
        file.close();
    } catch (const ArchiveError& e) {
        result.logLine = SaveFailedPrefix + QString::fromStdString(e.what());
    }
    return result;
}

qint64 ScanArchive(QIODevice& device, const QString& serial,
                   const std::function<void(const measures&)>& onMatch) {
    // A record's serial reads as UTF-8 when its bytes are valid UTF-8, else as Windows-1251; so
    // it equals `serial` exactly when its bytes are the UTF-8 form of it, or its Windows-1251
    // form that is not valid UTF-8 as well. Comparing bytes spares decoding every record.
    const QByteArray utf8 = serial.toUtf8();
    const std::optional<QByteArray> cp1251 = ToWindows1251(serial);
    const bool asCp1251 = cp1251 && *cp1251 != utf8 && cp1251->size() <= kSerialCapacity;
    const bool possible = (utf8.size() <= kSerialCapacity && FromAnsi(utf8) == serial) || asCp1251;

    std::vector<char> buffer(static_cast<std::size_t>(kRecordsPerChunk) * MeasuresSize);
    qint64 filled = 0;
    qint64 records = 0;
    while (true) {
        const qint64 got =
            device.read(buffer.data() + filled, static_cast<qint64>(buffer.size()) - filled);
        if (got < 0) {
            throw ArchiveError(deviceError(device, "Read error"));
        }
        if (got == 0) {
            break; // a remainder shorter than a record is not a record
        }
        filled += got;
        const qint64 whole = filled / MeasuresSize;
        for (qint64 k = 0; k < whole && possible; ++k) {
            const char* rec = buffer.data() + k * MeasuresSize;
            const int length = std::min<int>(static_cast<unsigned char>(rec[0]), kSerialCapacity);
            const QByteArrayView text(rec + 1, length);
            const bool match = text == utf8 || (asCp1251 && text == *cp1251 && !IsUtf8(text));
            if (match) {
                onMatch(DecodeMeasures(rec));
            }
        }
        records += whole;
        const qint64 rest = filled - whole * MeasuresSize;
        std::memmove(buffer.data(), buffer.data() + whole * MeasuresSize, rest);
        filled = rest;
    }
    return records;
}

ArchiveLoadResult LoadOldTest(const QString& path, const QString& serial, MeterTable& table) {
    ArchiveLoadResult result;
    if (serial.isEmpty()) {
        return result;
    }
    if (!QFileInfo::exists(path)) {
        result.logLine = ArchiveMissingLine;
        return result;
    }
    MeterTable::BulkUpdate bulk(table);
    table.ClearStringGrid();
    // Loading needs no write access, so a read-only archive loads too.
    QFile file(path);
    try {
        if (!file.open(QIODevice::ReadOnly)) {
            throw ArchiveError(file.errorString());
        }
        ScanArchive(file, serial, [&](const measures& record) {
            WriteMeasuresToRow(record, table, table.gridRowCount() - 1);
            result.lastTemps = PanelTemps{record.forwardTemp, record.returnTemp};
            ++result.matches;
            table.setGridRowCount(table.gridRowCount() + 1);
        });
    } catch (ArchiveError& e) {
        e.lastTemps = result.lastTemps;
        throw;
    }
    return result;
}
