#include "BenchSimProcess.h"

#include <QDeadlineTimer>

BenchSimProcess::BenchSimProcess(const QStringList& options) {
    QStringList args{"--verbose"};
    QString mbusLink, generatorLink;
    if (!options.contains(QStringLiteral("--mbus-link")) && links_.isValid()) {
        mbusLink = links_.filePath(QStringLiteral("mbus"));
        args << "--mbus-link" << mbusLink;
    }
    if (!options.contains(QStringLiteral("--generator-link")) && links_.isValid()) {
        generatorLink = links_.filePath(QStringLiteral("generator"));
        args << "--generator-link" << generatorLink;
    }
    process_.start(QStringLiteral(BENCH_SIM_PATH), args + options);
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
    if (!mbusPath.isEmpty() && !mbusLink.isEmpty())
        mbusPath = mbusLink;
    if (!generatorPath.isEmpty() && !generatorLink.isEmpty())
        generatorPath = generatorLink;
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
