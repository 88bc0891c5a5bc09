#pragma once
// What the bench's buttons do below the window: the generator's buttons, START / STOP and the
// single read of the read cycle, "Close" of the first port, and what a clear, a load or a quit
// would lose. It owns the read cycle over the core's table and links; the window wires its
// buttons to these and shows what the links and the cycle report.

#include "ReadCycle.h"
#include "WorkLoss.h"

#include <QString>
#include <memory>

class BenchCore;

class BenchCommands {
public:
    // `view` is to outlive the commands: the read cycle shows its readings there.
    BenchCommands(BenchCore& core, ReadCycleView& view);
    ~BenchCommands();

    ReadCycle& readCycle() { return *m_readCycle; }
    const ReadCycle& readCycle() const { return *m_readCycle; }

    // START / STOP.
    void startStop();
    // One reading of the meter at `addressText` outside a test run.
    void singleRead(const QString& addressText);
    // "Close" of the first port: the Modbus client's hold on it, else the M-Bus link's.
    void closeReadingPort();

    // "Старт генератор", "Стоп генератор", "Настрой", "Прочети" and "Close" of the generator.
    void startGenerator();
    void stopGenerator();
    void setFrequency();
    void askPulses();
    void closeGenerator();

    // What the table holds now that an action could lose, a running test run included.
    TableWork work() const;

private:
    BenchCore& m_core;
    std::unique_ptr<ReadCycle> m_readCycle;
};
