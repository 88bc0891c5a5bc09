// Large archives for the benchmarks, written with the archive codec.
#pragma once

#include "Archive.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <cstdlib>

namespace bench {

// A record of the kind the benchmarks' archives are filled with: meter `serial` at address 11,
// one pass read, the panels' temperatures of that day.
inline measures sampleRecord(const QString& serial) {
    measures m;
    m.serial = serial;
    m.address = QStringLiteral("11");
    m.deviceType = QStringLiteral("04");
    m.value1 = QStringLiteral("100.000");
    m.value4 = QStringLiteral("103.000");
    m.msrDate = QStringLiteral("07.03.24");
    m.msrTime = QStringLiteral("14:05:09");
    m.forwardTemp = QStringLiteral(" 45.30");
    m.returnTemp = QStringLiteral(" 40.10");
    m.checkno = 1;
    return m;
}

// Writes `count` records, record k being `makeRecord(k)`, to `path` in pieces of about 1 MiB.
// A benchmark without its data measures nothing: any failure ends the process.
template <class MakeRecord>
void writeArchive(const QString& path, int count, MakeRecord&& makeRecord) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) {
        std::abort();
    }
    QByteArray chunk;
    for (int k = 0; k < count; ++k) {
        const MeasuresBytes b = encodeMeasures(makeRecord(k));
        chunk.append(b.data(), MeasuresSize);
        if (chunk.size() >= (1 << 20)) {
            if (f.write(chunk) != chunk.size()) {
                std::abort();
            }
            chunk.clear();
        }
    }
    if (f.write(chunk) != chunk.size() || !f.flush()) {
        std::abort();
    }
}

} // namespace bench
