#include "MeterListFile.h"

#include "AnsiText.h"
#include "RegularFile.h"

#include <QFile>

namespace {

QByteArrayView stripLineEnd(QByteArrayView line) {
    if (line.endsWith('\n')) {
        line.chop(1);
        if (line.endsWith('\r')) {
            line.chop(1);
        }
    }
    return line;
}

} // namespace

QStringList SplitMeterListLine(QByteArrayView line) {
    QStringList fields;
    SplitMeterListLine(line, fields);
    return fields;
}

void SplitMeterListLine(QByteArrayView line, QStringList& fields) {
    fields.clear();
    const qsizetype n = line.size();
    if (n == 0) {
        return;
    }
    fields.reserve(line.count(';') + 1);
    qsizetype i = 0;
    while (true) {
        if (line[i] == '\'') {
            // Quoted field: up to the next single apostrophe.
            QByteArray text;
            ++i;
            while (i < n) {
                if (line[i] == '\'') {
                    if (i + 1 < n && line[i + 1] == '\'') {
                        text.append('\'');
                        i += 2;
                        continue;
                    }
                    ++i; // closing apostrophe
                    break;
                }
                text.append(line[i]);
                ++i;
            }
            fields.append(FromAnsi(text));
            if (i >= n) {
                return;
            }
            if (line[i] == ';') {
                ++i;
                if (i >= n) {
                    fields.append(QString()); // ";" at the very end: an empty last field
                    return;
                }
                continue;
            }
            // Text after the closing apostrophe begins a further field, unquoted.
        }
        const qsizetype begin = i;
        while (i < n && line[i] != ';') {
            ++i;
        }
        fields.append(FromAnsi(line.sliced(begin, i - begin)));
        if (i >= n) {
            return;
        }
        ++i; // the ";"
        if (i >= n) {
            fields.append(QString());
            return;
        }
    }
}

std::vector<QStringList> ParseMeterList(QByteArrayView text) {
    std::vector<QStringList> lines;
    qsizetype pos = 0;
    while (pos < text.size()) {
        qsizetype end = text.indexOf('\n', pos);
        const qsizetype next = end < 0 ? text.size() : end + 1;
        lines.push_back(SplitMeterListLine(stripLineEnd(text.sliced(pos, next - pos))));
        pos = next;
    }
    return lines;
}

MeterListError::MeterListError(const QString& systemText, qint64 lineNumber)
    : std::runtime_error(systemText.toStdString()), m_line(lineNumber) {
}

void ReadMeterList(QIODevice& device, const MeterListLineFn& onLine) {
    constexpr qint64 chunkSize = 64 * 1024;
    qint64 delivered = 0;
    QByteArray pending; // the start of a line whose end has not been read yet
    QStringList fields; // reused from line to line
    QByteArray chunk(chunkSize, Qt::Uninitialized);
    while (true) {
        const qint64 got = device.read(chunk.data(), chunkSize);
        if (got < 0) {
            throw MeterListError(device.errorString(), delivered + 1);
        }
        if (got == 0) {
            break;
        }
        QByteArrayView data(chunk.constData(), got);
        qsizetype pos = 0;
        while (true) {
            const qsizetype end = data.indexOf('\n', pos);
            if (end < 0) {
                pending.append(data.sliced(pos));
                break;
            }
            QByteArrayView line = data.sliced(pos, end + 1 - pos);
            if (!pending.isEmpty()) {
                pending.append(line);
                line = pending;
            }
            SplitMeterListLine(stripLineEnd(line), fields);
            onLine(fields);
            ++delivered;
            pending.clear();
            pos = end + 1;
        }
    }
    if (!pending.isEmpty()) {
        SplitMeterListLine(pending, fields); // the last line, without a line end
        onLine(fields);
    }
}

void ReadMeterListFile(const QString& path, const MeterListLineFn& onLine) {
    QFile file(path);
    QString error;
    if (!OpenRegularFile(file, QIODevice::ReadOnly, &error)) {
        throw MeterListError(error, 0);
    }
    ReadMeterList(file, onLine);
}
