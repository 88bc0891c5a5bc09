#include "BenchLinks.h"

#include "CommPort.h"
#include "LinkTimer.h"
#include "ModbusClientLibrary.h"
#include "SerialCommPort.h"

namespace {

// The given device, or one made here and kept in `owned`.
template <class T, class Make> T* givenOrOwn(T* given, std::unique_ptr<T>& owned, Make make) {
    if (given) {
        return given;
    }
    owned = make();
    return owned.get();
}

} // namespace

BenchLinks::BenchLinks(const LinkDevices& d, QObject* parent) : QObject(parent) {
    m_mbusPort = givenOrOwn<CommPort>(d.mbusPort, m_ownedMbusPort,
                                      [] { return std::make_unique<SerialCommPort>(); });
    m_generatorPort = givenOrOwn<CommPort>(d.generatorPort, m_ownedGeneratorPort,
                                           [] { return std::make_unique<SerialCommPort>(); });
    m_answerTimer = givenOrOwn<LinkTimer>(d.answerTimer, m_ownedAnswerTimer,
                                          [] { return std::make_unique<QtLinkTimer>(); });
    m_pollTimer = givenOrOwn<LinkTimer>(d.pollTimer, m_ownedPollTimer,
                                        [] { return std::make_unique<QtLinkTimer>(); });
    m_pause =
        givenOrOwn<Pause>(d.pause, m_ownedPause, [] { return std::make_unique<BlockingPause>(); });
    m_mbusPort->setObjectName(QStringLiteral("Comm1"));
    m_generatorPort->setObjectName(QStringLiteral("Comm2"));
    m_answerTimer->setObjectName(QStringLiteral("Timer1"));
    m_pollTimer->setObjectName(QStringLiteral("TimerGenerator"));

    m_mbus = std::make_unique<MbusLink>(*m_mbusPort, *m_answerTimer, [this] {
        return m_mbusTexts ? m_mbusTexts() : MbusPortTexts{};
    });
    m_modbus = std::make_unique<ModbusLink>(
        [this] {
            const MbusPortTexts t = m_mbusTexts ? m_mbusTexts() : MbusPortTexts{};
            return ModbusPortTexts{t.port, t.speed, t.parity, t.timeout};
        },
        modbusClientFromLibrary);
    m_wait.setSingleShot(true);
    connect(&m_wait, &QTimer::timeout, this, [this] {
        auto then = std::move(m_afterWait);
        m_afterWait = nullptr;
        if (then) {
            then();
        }
    });
    m_generator = std::make_unique<GeneratorLink>(
        *m_generatorPort, *m_pollTimer, *m_pause,
        [this] { return m_generatorTexts ? m_generatorTexts() : GeneratorTexts{}; });
}

// The links go before the devices they run on.
BenchLinks::~BenchLinks() {
    m_scanBus.reset();
    m_generator.reset();
    m_modbus.reset();
    m_mbus.reset();
}

MbusBus& BenchLinks::scanBus() {
    if (!m_scanBus) {
        m_scanTimer = std::make_unique<QtLinkTimer>();
        m_scanBus = std::make_unique<MbusBus>(*m_mbusPort, *m_scanTimer);
    }
    return *m_scanBus;
}

void BenchLinks::setPortTexts(std::function<MbusPortTexts()> mbus,
                              std::function<GeneratorTexts()> generator) {
    m_mbusTexts = std::move(mbus);
    m_generatorTexts = std::move(generator);
}

void BenchLinks::setModbusTexts(std::function<ModbusFieldTexts()> fields) {
    m_modbusFields = std::move(fields);
}

void BenchLinks::setProfileCatalogue(const QString& path) {
    m_profiles = std::make_unique<MeterProfiles>(path);
}

void BenchLinks::SendReadCommand(std::uint8_t address) {
    if (m_modbus->connected()) {
        m_modbus->ClosePort();
    }
    m_mbus->SendReadCommand(address);
}

void BenchLinks::readModbus(int slave, const QString& type) {
    const ModbusFieldTexts f = m_modbusFields ? m_modbusFields() : ModbusFieldTexts{};
    ModbusReadRequest request{slave, f.holding, f.registerText, f.countText, std::nullopt};
    try {
        if (m_profiles) {
            request.profile = m_profiles->modbus(type);
        }
    } catch (const ProfileError& e) {
        // Every later read would meet the same text: the run ends until the file is mended.
        m_modbus->refuse(QString::fromUtf8(e.what()));
        return;
    }
    if (m_mbus->com_connected()) {
        m_mbus->CloseComPort();
    }
    m_modbus->read(request);
}
void BenchLinks::resetMeters(const std::vector<std::uint8_t>& addresses) {
    m_mbus->resetBeforeNextRequest(addresses);
}
void BenchLinks::clearAnswerBuffer() {
    m_mbus->clearAnswer();
}
void BenchLinks::prepareNextRequest(const MbusPrelude& prelude) {
    m_mbus->prepareNextRequest(prelude);
}

void BenchLinks::waitThen(int ms, std::function<void()> then) {
    m_afterWait = std::move(then);
    m_wait.start(ms);
}

void BenchLinks::stopAnswerTimer() {
    m_mbus->stopTimer();
    m_modbus->stop();
    m_wait.stop();
    m_afterWait = nullptr;
}
void BenchLinks::purgeMbusPort() {
    m_mbusPort->purgeReadWrite();
}
void BenchLinks::startGenerator() {
    m_generator->StartGenerator();
}
void BenchLinks::stopGenerator() {
    m_generator->StopGenerator();
}
std::int32_t BenchLinks::currentPulses() const {
    return m_generator->currentPulses();
}
bool BenchLinks::pulsesStale() const {
    return m_generator->pulsesStale();
}

qint64 BenchLinks::pulsesAgeMs() const {
    return m_generator->pulsesAgeMs();
}

bool BenchLinks::openForScan() {
    if (m_modbus->connected()) {
        m_modbus->ClosePort();
    }
    if (!m_mbus->OpenComPort()) {
        return false;
    }
    scanBus().setCharacterTimeMs(m_mbus->characterTimeMs());
    return true;
}

void BenchLinks::closeReadingPort() {
    if (m_modbus->connected()) {
        m_modbus->ClosePort();
        return;
    }
    m_mbus->CloseComPort();
}

void BenchLinks::scanFinished() {
    m_mbus->resume();
    m_mbus->lineUsedElsewhere();
}

void connectReadCycle(BenchLinks& links, ReadCycle& cycle, QObject* context, GuardedStep guarded) {
    cycle.setReadingProfiles(
        [l = &links](const QString& type) { return l->profiles()->mbus(type); });
    ReadCycle* c = &cycle;
    MbusLink* mbus = &links.mbus();
    QObject::connect(mbus, &MbusLink::runStopped, context, [c] { c->requestFailed(); });
    QObject::connect(mbus, &MbusLink::answerComplete, context,
                     [c, guarded](const QByteArray& answer) {
                         guarded([&] { c->answerComplete(answer); });
                     });
    QObject::connect(mbus, &MbusLink::answerTooLong, context,
                     [c, guarded](const QByteArray& head, qint64 receivedBytes) {
                         guarded([&] { c->answerTooLong(head, receivedBytes); });
                     });
    QObject::connect(mbus, &MbusLink::noAnswer, context,
                     [c, guarded] { guarded([&] { c->noAnswer(); }); });
    QObject::connect(&links.generator(), &GeneratorLink::lineLost, context,
                     [c, guarded](const QString& reason) {
                         guarded([&] { c->generatorLost(reason); });
                     });
    ModbusLink* modbus = &links.modbus();
    QObject::connect(modbus, &ModbusLink::runStopped, context, [c] { c->requestFailed(); });
    QObject::connect(modbus, &ModbusLink::readingComplete, context,
                     [c, guarded](const ModbusReading& r) {
                         guarded([&] { c->modbusReading(r); });
                     });
    QObject::connect(modbus, &ModbusLink::noAnswer, context,
                     [c, guarded] { guarded([&] { c->noAnswer(); }); });
    QObject::connect(modbus, &ModbusLink::readRejected, context,
                     [c, guarded] { guarded([&] { c->readRejected(); }); });
}

void connectLinkReports(BenchLinks& links, QObject* context, const LinkReports& r) {
    MbusLink* mbus = &links.mbus();
    QObject::connect(mbus, &MbusLink::logLine, context, r.log);
    QObject::connect(mbus, &MbusLink::statusText, context, [r](const QString& t) { r.status(0, t); });
    ModbusLink* modbus = &links.modbus();
    QObject::connect(modbus, &ModbusLink::logLine, context, r.log);
    QObject::connect(modbus, &ModbusLink::statusText, context, [r](const QString& t) { r.status(0, t); });
    GeneratorLink* generator = &links.generator();
    QObject::connect(generator, &GeneratorLink::logLine, context, r.log);
    QObject::connect(generator, &GeneratorLink::statusText, context, [r](const QString& t) { r.status(1, t); });
    QObject::connect(generator, &GeneratorLink::messageBox, context, r.message);
}
