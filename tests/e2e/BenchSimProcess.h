#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

// bench-sim as a child process: started with options, its two device paths read from its
// standard output, killed when this object goes.
class BenchSimProcess {
public:
    explicit BenchSimProcess(const QStringList& options);
    ~BenchSimProcess();
    BenchSimProcess(const BenchSimProcess&) = delete;
    BenchSimProcess& operator=(const BenchSimProcess&) = delete;

    // False when the process did not print both paths within a few seconds.
    bool started() const { return !mbusPath.isEmpty() && !generatorPath.isEmpty(); }
    // The --verbose log lines seen so far on standard error.
    QStringList log();
    qsizetype count(const QString& line);

    QString mbusPath;
    QString generatorPath;

private:
    QProcess process_;
    QByteArray stderr_;
};
