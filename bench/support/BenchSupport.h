// Helpers the benchmarks share: memory figures of this process and a large meter list file.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

namespace bench {

// Resident memory now.
inline double residentMiB() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Peak resident memory of the process so far.
inline double maxRssMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;
}

// A meter list of `lines` lines like a bench's: serial, address, type, a few values, a quoted
// note with a semicolon, CR LF line ends. Returns its path in `dir`, or an empty text on failure.
inline QString makeMeterList(const QTemporaryDir& dir, int lines) {
    const QString path = dir.filePath(QStringLiteral("meters.txt"));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return QString();
    QByteArray text;
    for (int i = 0; i < lines; ++i) {
        const QByteArray serial = QByteArray::number(10000000 + i);
        text += serial + ';' + serial.right(2) + ";04;" + QByteArray::number(i * 0.5, 'f', 3) +
                ";" + QByteArray::number(i) + ";5.20;;;;;;;;;;;;;'test; " +
                QByteArray::number(i % 7) + "'\r\n";
    }
    return f.write(text) == text.size() ? path : QString();
}

} // namespace bench
