// An archive of 1,000,000 records (172 MB) like a bench's history, for the browsing benchmarks.
#pragma once

#include "Archive.h"
#include "ArchiveWriter.h"

#include <QDate>
#include <QFile>
#include <QTemporaryDir>
#include <cstdlib>

namespace bench {

constexpr int kRecords = 1000000;

struct ArchiveFixture {
    QTemporaryDir dir;
    QString path = ArchivePath(dir.path());

    // A bench's history: runs of 8 meters, one date per 800 records, all three passes.
    ArchiveFixture() {
        const QDate start(2020, 1, 1);
        writeArchive(path, kRecords, [&start](int k) {
            measures m;
            m.serial = QString::number(10000000 + k % 5000);
            m.address = QString::number(k % 250);
            m.deviceType = QStringLiteral("04");
            m.value1 = QString::number(100 + k % 997) + QStringLiteral(".000");
            m.value2 = QStringLiteral("101.000");
            m.value3 = QStringLiteral("102.000");
            m.value4 = QStringLiteral("103.000");
            m.pulses1 = QStringLiteral("0");
            m.pulses2 = QStringLiteral("1200");
            m.pulses3 = QStringLiteral("2400");
            m.pulses4 = QStringLiteral("6200");
            m.deltaT1 = m.deltaT2 = m.deltaT3 = m.deltaT4 = QStringLiteral("5.01");
            m.diffPulses = QStringLiteral("5000");
            m.msrDate = start.addDays(k / 800).toString(QStringLiteral("dd.MM.yy"));
            m.msrTime = QStringLiteral("14:05:09");
            m.forwardTemp = QStringLiteral(" 45.30");
            m.returnTemp = QStringLiteral(" 40.10");
            m.checkno = 1 + k % 3;
            return m;
        });
    }
};

inline ArchiveFixture& fixture() {
    static ArchiveFixture f;
    return f;
}

} // namespace bench
