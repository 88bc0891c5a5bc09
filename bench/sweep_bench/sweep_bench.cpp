// Times sweeps of REQ_UD2 over 8 simulated meters (addresses 1..8) the way the read cycle polls
// them: the next request goes out when the link hands over an answer or reports none. The
// reference is the wire time of the same sweep: per meter the request's 5 characters, the
// simulator's answer delay and the answer's characters, 11 bits each (8E1) at the line speed,
// which bench-sim keeps, plus the one quiet interval (50 ms) the link waits after a whole
// answer before it hands it over, since bytes still arriving then make it one answer. Printed:
// the median sweep, its reference and what the link adds per meter beyond both.
#include "LinkTimer.h"
#include "MbusLink.h"
#include "SerialCommPort.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int sweeps = 5;
    QString timeout = QStringLiteral("650"); // the settings file's default
    QString speed = QStringLiteral("2400");
    QStringList simOptions;
    for (int i = 1; i + 1 < argc; i += 2) {
        const QString a = QString::fromLocal8Bit(argv[i]);
        const QString v = QString::fromLocal8Bit(argv[i + 1]);
        if (a == QLatin1String("--sweeps"))
            sweeps = std::max(1, v.toInt());
        else if (a == QLatin1String("--timeout"))
            timeout = v;
        else if (a == QLatin1String("--speed"))
            speed = v;
        else {
            std::fprintf(stderr, "usage: sweep_bench [--sweeps N] [--timeout MS] [--speed BAUD]\n");
            return 2;
        }
    }
    constexpr int kDelayMs = 40;
    simOptions << QStringLiteral("--delay") << QString::number(kDelayMs);
    for (int a = 1; a <= 8; ++a)
        simOptions << QStringLiteral("--meter")
                   << QStringLiteral("address=%1,serial=%2").arg(a).arg(40000000 + a);
    QProcess sim;
    sim.start(QStringLiteral(BENCH_SIM_PATH), simOptions);
    QString path;
    while (path.isEmpty() && sim.waitForReadyRead(5000))
        while (sim.canReadLine()) {
            const QString line = QString::fromLocal8Bit(sim.readLine()).trimmed();
            if (line.startsWith(QLatin1String("mbus ")))
                path = line.mid(5);
        }
    if (path.isEmpty()) {
        std::fprintf(stderr, "sweep_bench: bench-sim did not start\n");
        return 2;
    }

    SerialCommPort port;
    QtLinkTimer timer;
    MbusLink link(port, timer, [&] {
        return MbusPortTexts{path, speed, QStringLiteral("EVEN"), timeout};
    });
    int next = 1, answers = 0, silent = 0, sweep = 0;
    std::vector<double> times;
    std::vector<double> wire;
    double sweepWire = 0;
    const double charMs = 11 * 1000.0 / speed.toDouble();
    QElapsedTimer clock;
    auto request = [&] {
        if (next > 8) {
            times.push_back(double(clock.nsecsElapsed()) / 1e6);
            wire.push_back(sweepWire);
            sweepWire = 0;
            if (++sweep == sweeps) {
                QCoreApplication::quit();
                return;
            }
            next = 1;
            clock.restart();
        }
        link.SendReadCommand(uint8_t(next++));
    };
    QObject::connect(&link, &MbusLink::answerComplete, [&](const QByteArray& answer) {
        ++answers;
        sweepWire += (5 + answer.size()) * charMs + kDelayMs + MbusLink::quietIntervalMs;
        link.clearAnswer();
        QTimer::singleShot(0, request);
    });
    QObject::connect(&link, &MbusLink::noAnswer, [&] {
        ++silent;
        QTimer::singleShot(0, request);
    });
    QTimer::singleShot(0, [&] {
        clock.start();
        request();
    });
    app.exec();
    sim.terminate();
    sim.waitForFinished(3000);
    if (times.empty() || silent > 0) {
        std::fprintf(stderr, "sweep_bench: %d of the meters did not answer\n", silent);
        return 1;
    }
    std::vector<double> over;
    for (std::size_t i = 0; i < times.size(); ++i)
        over.push_back((times[i] - wire[i]) / 8);
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    std::sort(times.begin(), times.end());
    std::printf("sweep of 8 meters at %s baud, time-out %s ms, %d sweeps: median %.1f ms "
                "(min %.1f, max %.1f), wire time and quiet intervals %.1f ms: %.3fx, %.2f ms per "
                "meter over them\n",
                qPrintable(speed), qPrintable(timeout), int(times.size()), median(times),
                times.front(), times.back(), median(wire), median(times) / median(wire),
                median(over));
    return 0;
}
