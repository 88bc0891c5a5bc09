#include "BenchSimProcess.h"

#include <QDeadlineTimer>

BenchSimProcess::BenchSimProcess(const QStringList& options) {
    process_.start(QStringLiteral(BENCH_SIM_PATH), QStringList{"--verbose"} + options);
    if (!process_.waitForStarted(5000))
        return;
    QDeadlineTimer deadline(5000);
    while ((mbusPath.isEmpty() || generatorPath.isEmpty()) && !deadline.hasExpired()) {
        if (!process_.canReadLine() && !process_.waitForReadyRead(int(deadline.remainingTime())))
            break;
        while (process_.canReadLine()) {
            const QString line = QString::fromLocal8Bit(process_.readLine()).trimmed();
            if (line.startsWith(QLatin1String("mbus ")))
                mbusPath = line.mid(5);
            else if (line.startsWith(QLatin1String("generator ")))
                generatorPath = line.mid(10);
        }
    }
}

BenchSimProcess::~BenchSimProcess() {
    if (process_.state() == QProcess::NotRunning)
        return;
    process_.terminate();
    if (!process_.waitForFinished(3000)) {
        process_.kill();
        process_.waitForFinished(3000);
    }
}

QStringList BenchSimProcess::log() {
    stderr_ += process_.readAllStandardError();
    QStringList lines;
    for (const QByteArray& l : stderr_.split('\n'))
        if (!l.isEmpty())
            lines << QString::fromLocal8Bit(l);
    return lines;
}

qsizetype BenchSimProcess::count(const QString& line) {
    return log().count(line);
}
