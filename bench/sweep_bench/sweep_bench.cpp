// Times sweeps of REQ_UD2 over 8 simulated meters (addresses 1..8) the way the read cycle polls
// them: the next request goes out when the link hands over an answer or reports none.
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
    QElapsedTimer clock;
    auto request = [&] {
        if (next > 8) {
            times.push_back(double(clock.nsecsElapsed()) / 1e6);
            if (++sweep == sweeps) {
                QCoreApplication::quit();
                return;
            }
            next = 1;
            clock.restart();
        }
        link.SendReadCommand(uint8_t(next++));
    };
    QObject::connect(&link, &MbusLink::answerComplete, [&](const QByteArray&) {
        ++answers;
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
    std::sort(times.begin(), times.end());
    double sum = 0;
    for (double t : times)
        sum += t;
    std::printf("sweep of 8 meters at %s baud, time-out %s ms: mean %.0f ms, min %.0f, max %.0f "
                "over %d sweeps (%d answers, %d without)\n",
                qPrintable(speed), qPrintable(timeout), sum / double(times.size()), times.front(),
                times.back(), int(times.size()), answers, silent);
    return 0;
}
