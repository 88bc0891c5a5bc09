#include "BenchCommands.h"

#include "BenchCore.h"

BenchCommands::BenchCommands(BenchCore& core, ReadCycleView& view)
    : m_core(core), m_readCycle(std::make_unique<ReadCycle>(core.table(), core.links(), view)) {
}

BenchCommands::~BenchCommands() = default;

void BenchCommands::startStop() {
    m_readCycle->Butt_startClick();
}

void BenchCommands::singleRead(const QString& addressText) {
    m_readCycle->singleRead(addressText);
}

void BenchCommands::closeReadingPort() {
    m_core.links().closeReadingPort();
}

void BenchCommands::startGenerator() {
    m_core.links().generator().StartGenerator();
}

void BenchCommands::stopGenerator() {
    m_core.links().generator().StopGenerator();
}

void BenchCommands::setFrequency() {
    m_core.links().generator().SetFrequency();
}

void BenchCommands::askPulses() {
    m_core.links().generator().AskPulses();
}

void BenchCommands::closeGenerator() {
    m_core.links().generator().CloseComGenerator();
}

TableWork BenchCommands::work() const {
    return tableWorkOf(m_core.table(), m_readCycle->processStarted());
}
