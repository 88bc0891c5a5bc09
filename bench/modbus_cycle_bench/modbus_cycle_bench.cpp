// A Modbus read cycle of eight meters (two registers each, function 03) at 9600 and 19200 bit/s
// against bench-sim, answering without delay of its own, so the figure is the wire time plus
// what the client and the line add: the silent interval of 3.5 characters before each request,
// the serial driver's latency and the event loop.
//
//   build/bin/modbus_cycle_bench
//
// Counter wire_ms: the bytes of one cycle both ways at the speed (10 bits a character);
// bench-sim takes each request its wire time to arrive and sends its answer at the line's pace.
#include "ModbusClientLibrary.h"
#include "ModbusLink.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>
#include <benchmark/benchmark.h>

namespace {

constexpr int kMeters = 8;
constexpr int kRegisters = 2;
// Request: slave, function, start, count, CRC. Answer: slave, function, byte count, data, CRC.
constexpr int kRequestBytes = 8;
constexpr int kAnswerBytes = 5 + 2 * kRegisters;

struct Sim {
    QProcess process;
    QString path;

    Sim() {
        QStringList args{"--modbus", "--delay", "0"};
        for (int m = 1; m <= kMeters; ++m)
            args << "--meter" << QStringLiteral("address=%1,serial=%2,energy=1520.4").arg(m).arg(12345600 + m);
        process.start(QStringLiteral(BENCH_SIM_PATH), args);
        process.waitForStarted(5000);
        while (path.isEmpty() && process.waitForReadyRead(5000))
            while (process.canReadLine()) {
                const QString line = QString::fromLocal8Bit(process.readLine()).trimmed();
                if (line.startsWith(QLatin1String("mbus ")))
                    path = line.mid(5);
            }
    }
    ~Sim() {
        process.terminate();
        process.waitForFinished(3000);
    }
};

void BM_ModbusCycleOfEightMeters(benchmark::State& state) {
    const int baud = static_cast<int>(state.range(0));
    Sim sim;
    if (sim.path.isEmpty()) {
        state.SkipWithError("bench-sim did not start");
        return;
    }
    ModbusLink link([&] { return ModbusPortTexts{sim.path, QString::number(baud), "NONE", "500"}; },
                    modbusClientFromLibrary);
    QEventLoop loop;
    int meter = 0;
    int failures = 0;
    auto next = [&] {
        if (++meter > kMeters) {
            loop.quit();
            return;
        }
        link.read({meter, true, "18100", QString::number(kRegisters), std::nullopt});
    };
    QObject::connect(&link, &ModbusLink::readingComplete, [&] { next(); });
    QObject::connect(&link, &ModbusLink::noAnswer, [&] { ++failures; next(); });
    QObject::connect(&link, &ModbusLink::readRejected, [&] { ++failures; next(); });
    for (auto _ : state) {
        meter = 0;
        QTimer::singleShot(0, &loop, next);
        loop.exec();
    }
    if (failures > 0)
        state.SkipWithError("a meter did not answer");
    const double wireMs = kMeters * (kRequestBytes + kAnswerBytes) * 10.0 * 1000.0 / baud;
    state.counters["wire_ms"] = wireMs;
}
BENCHMARK(BM_ModbusCycleOfEightMeters)->Arg(9600)->Arg(19200)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
