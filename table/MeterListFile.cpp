#include "MeterListFile.h"

#include "RegularFile.h"

#include <QFile>
#include <optional>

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

// Reads the device to its end (or to a failing read, which the reading pass then reports at
// its line) and goes back to where it was.
TextEncoding scanEncoding(QIODevice& device, qint64 chunkSize) {
    const qint64 start = device.pos();
    Utf8Check check;
    QByteArray chunk(chunkSize, Qt::Uninitialized);
    qint64 got = 0;
    while (!check.failed() && (got = device.read(chunk.data(), chunkSize)) > 0) {
        check.feed(QByteArrayView(chunk.constData(), got));
    }
    // After a failing read only what was read counts; a character cut by it is no fault.
    const bool utf8 = got < 0 ? !check.failed() : check.valid();
    if (!device.seek(start)) {
        throw MeterListError(device.errorString(), 0);
    }
    return utf8 ? TextEncoding::Utf8 : TextEncoding::Windows1251;
}

} // namespace

QStringList SplitMeterListLine(QByteArrayView line) {
    QStringList fields;
    SplitMeterListLine(line, fields, EncodingOf(line));
    return fields;
}

// ";" and "'" never occur inside a multi-byte UTF-8 character, so fields split on bytes.
void SplitMeterListLine(QByteArrayView line, QStringList& fields, TextEncoding encoding) {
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
            fields.append(DecodeText(text, encoding));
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
        fields.append(DecodeText(line.sliced(begin, i - begin), encoding));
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
    const TextEncoding encoding = EncodingOf(text);
    std::vector<QStringList> lines;
    qsizetype pos = 0;
    while (pos < text.size()) {
        qsizetype end = text.indexOf('\n', pos);
        const qsizetype next = end < 0 ? text.size() : end + 1;
        QStringList fields;
        SplitMeterListLine(stripLineEnd(text.sliced(pos, next - pos)), fields, encoding);
        lines.push_back(std::move(fields));
        pos = next;
    }
    return lines;
}

MeterListError::MeterListError(const QString& systemText, qint64 lineNumber)
    : std::runtime_error(systemText.toStdString()), m_line(lineNumber) {
}

void ReadMeterList(QIODevice& device, const MeterListLineFn& onLine) {
    constexpr qint64 chunkSize = 64 * 1024;
    // Known before the first line when the device can be read twice.
    std::optional<TextEncoding> fileEncoding;
    if (!device.isSequential()) {
        fileEncoding = scanEncoding(device, chunkSize);
    }
    auto encodingOf = [&](QByteArrayView line) {
        if (fileEncoding) {
            return *fileEncoding;
        }
        if (IsUtf8(line)) {
            return TextEncoding::Utf8;
        }
        fileEncoding = TextEncoding::Windows1251;
        return *fileEncoding;
    };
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
            line = stripLineEnd(line);
            SplitMeterListLine(line, fields, encodingOf(line));
            onLine(fields);
            ++delivered;
            pending.clear();
            pos = end + 1;
        }
    }
    if (!pending.isEmpty()) {
        SplitMeterListLine(pending, fields, encodingOf(pending)); // the last line, no line end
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
