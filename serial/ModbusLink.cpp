#include "ModbusLink.h"

#include "IntText.h"
#include "LineSettings.h"
#include "LinkError.h"
#include "SerialCommPort.h"

#include <cmath>

namespace {

int numberIn(const QString& text, int min, int max, const QString& what) {
    const auto v = intFromText(text);
    if (!v || *v < min || *v > max)
        throw LinkError(QStringLiteral("Modbus: %1 '%2' is not %3 to %4").arg(what, text).arg(min).arg(max));
    return *v;
}

QString registerDump(const QList<quint16>& values) {
    QString s;
    for (quint16 v : values)
        s += QStringLiteral(" %1").arg(v, 4, 16, QLatin1Char('0')).toUpper();
    return s;
}

} // namespace

ModbusLink::ModbusLink(std::function<ModbusPortTexts()> texts, ModbusClientMaker makeClient, QObject* parent)
    : QObject(parent), m_texts(std::move(texts)), m_makeClient(std::move(makeClient)) {
    m_noSlaveTimer.setSingleShot(true);
    connect(&m_noSlaveTimer, &QTimer::timeout, this, [this] { fail(true); });
}

ModbusLink::~ModbusLink() {
    // Replies belong to the client; none may call back into a half-destroyed link.
    m_client.reset();
}

bool ModbusLink::OpenPort() {
    if (m_connected)
        return true;
    const ModbusPortTexts t = m_texts();
    const PortSettings s = lineSettings(firstPortPreset(), t.port, t.speed, t.parity);
    QString error;
    if (!m_client) {
        m_client = m_makeClient ? m_makeClient(error) : nullptr;
        if (m_client) {
            // The client drops an answer with a bad CRC without a word and reports the request
            // as timed out; bytes seen on its port tell that case from silence, as the M-Bus
            // line does.
            m_client->setHandlers([this] { onClientError(); }, [this] { m_bytesSeen = true; });
        }
    }
    if (!m_client || !m_client->open(s.name, s.baudRate, toQtParity(s.parity), error)) {
        emit statusText(closedPortStatus(t.port));
        m_openError = QStringLiteral("Cannot open %1: %2").arg(t.port, error);
        return false;
    }
    m_connected = true;
    m_openPortText = t.port;
    emit statusText(openPortStatus(t.port, t.speed, t.parity));
    emit portListsEnabled(false);
    return true;
}

void ModbusLink::ClosePort() {
    if (!m_connected) {
        emit statusText(closedPortStatus(m_texts().port));
        return;
    }
    const QString closedText = closedPortStatus(m_openPortText);
    m_connected = false;
    ++m_generation;
    m_client->close();
    emit statusText(closedText);
    emit logLine(closedText);
    emit portListsEnabled(true);
}

void ModbusLink::read(const ModbusReadRequest& request) {
    const ModbusPortTexts t = m_texts();
    const int address = numberIn(request.registerText, 0, 65535, QStringLiteral("register"));
    const int count = numberIn(request.countText, 1, maxRegisterCount, QStringLiteral("register count"));
    const int timeout = intFromText(t.timeout).value_or(defaultTimeoutMs);
    if (timeout < 0)
        throw LinkError(QStringLiteral("Invalid timer interval: %1").arg(timeout));

    std::optional<ModbusProfile> profile = request.profile ? request.profile : defaultModbusProfile(count);
    if (!profile)
        throw LinkError(QStringLiteral("Modbus: %1 registers need a meter type profile (1 register "
                                       "reads as u16, 2 as u32)")
                            .arg(count));
    if (count < registerCount(profile->format))
        throw LinkError(QStringLiteral("Modbus: %1 needs %2 registers, the register count is %3")
                            .arg(modbusFormatText(profile->format))
                            .arg(registerCount(profile->format))
                            .arg(count));

    if (!OpenPort()) {
        // As the M-Bus line says it: the line, then the device and the system's reason.
        emit logLine(QStringLiteral("Serial port is not opened..."));
        emit logLine(m_openError);
        emit runStopped();
        return;
    }
    m_client->setTimeout(std::max(timeout, minimumTimeoutMs));

    ++m_generation;
    m_busy = true;
    m_slave = request.slave;
    m_holding = request.holding;
    m_profile = *profile;
    m_reading = ModbusReading{};
    m_reading.slave = m_slave;
    m_powerOfTen.reset();
    m_steps.clear();
    m_step = 0;
    ModbusRegister main{address, m_profile.format, m_profile.order, m_profile.scale};
    m_steps.push_back({Step::Kind::Main, main, count});
    if (m_profile.unitRegister)
        m_steps.push_back({Step::Kind::Unit, {*m_profile.unitRegister, ModbusFormat::S16, m_profile.order, 1.0}, 1});
    const std::pair<Step::Kind, const std::optional<ModbusRegister>*> named[] = {
        {Step::Kind::FlowTemp, &m_profile.flowTemp}, {Step::Kind::ReturnTemp, &m_profile.returnTemp},
        {Step::Kind::DeltaT, &m_profile.deltaT},     {Step::Kind::Flow, &m_profile.flow},
        {Step::Kind::Serial, &m_profile.serial}};
    for (const auto& [kind, reg] : named)
        if (*reg)
            m_steps.push_back({kind, **reg, registerCount((*reg)->format)});

    // Slave 0 is the broadcast id, which no meter answers; above 247 the ids are reserved.
    if (m_slave < 1 || m_slave > 247) {
        emit logLine(QStringLiteral("Modbus: slave address %1 is not 1 to 247").arg(m_slave));
        m_noSlaveTimer.start(std::max(timeout, minimumTimeoutMs));
        return;
    }
    emit logLine(QStringLiteral("Reading slave %1").arg(m_slave));
    sendStep();
}

void ModbusLink::stop() {
    ++m_generation;
    m_busy = false;
    m_noSlaveTimer.stop();
}

void ModbusLink::refuse(const QString& line) {
    emit logLine(line);
    emit runStopped();
}

void ModbusLink::sendStep() {
    const Step& s = m_steps[m_step];
    m_bytesSeen = false;
    const int generation = m_generation;
    const bool sent = m_client->read(m_holding, s.reg.address, s.count, m_slave,
                                     [this, generation](const ModbusAnswer& answer) { onReply(answer, generation); });
    if (!sent) {
        // The client refused the request (its port went away between two reads).
        emit logLine(QStringLiteral("Modbus: slave %1: %2").arg(m_slave).arg(m_client->errorString()));
        fail(false);
    }
}

QString ModbusLink::errorLine(const ModbusAnswer& answer, int address) const {
    if (answer.error == ModbusAnswer::Error::Timeout)
        return QStringLiteral("Modbus: slave %1: answer damaged (bad CRC or cut short) (register %2)")
            .arg(m_slave)
            .arg(address);
    // An exception answer carries its code as its only data byte. The PDU's function code is not
    // read: Qt stores an exception's code sign-extended, a value outside its enum's range, so
    // every read of it (isException(), exceptionCode()) is undefined behaviour. A register
    // answer of function 03 or 04 has at least three data bytes.
    const QByteArray& data = answer.data;
    if (answer.error == ModbusAnswer::Error::Protocol && data.size() == 1)
        return QStringLiteral("Modbus: slave %1: %2 (register %3)")
            .arg(m_slave)
            .arg(modbusExceptionText(static_cast<quint8>(data.at(0))))
            .arg(address);
    return QStringLiteral("Modbus: slave %1: %2 (register %3)").arg(m_slave).arg(answer.errorString).arg(address);
}

void ModbusLink::onReply(const ModbusAnswer& answer, int generation) {
    if (generation != m_generation || !m_busy)
        return;
    const Step& s = m_steps[m_step];
    if (answer.error != ModbusAnswer::Error::None) {
        const bool timeout = answer.error == ModbusAnswer::Error::Timeout && !m_bytesSeen;
        if (s.kind == Step::Kind::Main) {
            if (!timeout)
                emit logLine(errorLine(answer, s.reg.address));
            fail(timeout);
            return;
        }
        emit logLine(timeout ? QStringLiteral("Modbus: slave %1: no answer (register %2)").arg(m_slave).arg(s.reg.address)
                             : errorLine(answer, s.reg.address));
        finishStep({});
        return;
    }
    QList<quint16> values = answer.values;
    if (values.size() != s.count) {
        emit logLine(QStringLiteral("Modbus: slave %1: %2 registers in the answer, %3 asked (register %4)")
                         .arg(m_slave)
                         .arg(values.size())
                         .arg(s.count)
                         .arg(s.reg.address));
        if (s.kind == Step::Kind::Main) {
            fail(false);
            return;
        }
        values.clear();
    }
    if (s.kind == Step::Kind::Main)
        emit logLine(QStringLiteral("Slave %1 register %2:%3").arg(m_slave).arg(s.reg.address).arg(registerDump(values)));
    finishStep(values);
}

void ModbusLink::finishStep(const QList<quint16>& values) {
    const Step& s = m_steps[m_step];
    bool have = false;
    double raw = 0;
    if (!values.isEmpty()) {
        if (const auto v = decodeRegisters(values, s.reg.format, s.reg.order)) {
            have = true;
            raw = *v;
        }
    }
    if (!values.isEmpty() && !have) {
        emit logLine(QStringLiteral("Modbus: slave %1: register %2 holds no %3 number")
                         .arg(m_slave)
                         .arg(s.reg.address)
                         .arg(modbusFormatText(s.reg.format)));
        if (s.kind == Step::Kind::Main) {
            fail(false);
            return;
        }
    }
    const std::optional<double> value = have ? std::optional<double>(raw * s.reg.scale) : std::nullopt;
    switch (s.kind) {
    case Step::Kind::Main:
        m_reading.registers = values;
        m_reading.mainValue = value.value_or(0);
        break;
    case Step::Kind::Unit:
        if (have)
            m_powerOfTen = static_cast<int>(raw);
        break;
    case Step::Kind::FlowTemp:
        m_reading.flowTemp = value;
        break;
    case Step::Kind::ReturnTemp:
        m_reading.returnTemp = value;
        break;
    case Step::Kind::DeltaT:
        m_reading.deltaT = value;
        break;
    case Step::Kind::Flow:
        m_reading.flow = value;
        break;
    case Step::Kind::Serial:
        if (have)
            m_reading.serial = QString::number(static_cast<qint64>(std::llround(raw)));
        break;
    }
    if (++m_step < m_steps.size()) {
        sendStep();
        return;
    }
    finish();
}

void ModbusLink::finish() {
    if (m_profile.unitRegister) {
        if (!m_powerOfTen || std::abs(*m_powerOfTen) > 12) {
            // Without its unit the main value is of unknown size: no pass may be built on it.
            emit logLine(QStringLiteral("Modbus: slave %1: no usable unit in register %2")
                             .arg(m_slave)
                             .arg(*m_profile.unitRegister));
            fail(false);
            return;
        }
        m_reading.mainValue *= std::pow(10.0, *m_powerOfTen);
    }
    if (!m_reading.deltaT && m_reading.flowTemp && m_reading.returnTemp)
        m_reading.deltaT = *m_reading.flowTemp - *m_reading.returnTemp;
    m_busy = false;
    emit readingComplete(m_reading);
}

void ModbusLink::fail(bool noAnswer) {
    m_busy = false;
    if (noAnswer)
        emit this->noAnswer();
    else
        emit readRejected();
}

void ModbusLink::onClientError() {
    // A port that fails while open (adapter unplugged) is closed and reported once; the read in
    // flight then ends with the client's error on its reply.
    if (!m_connected || m_client->isOpen())
        return;
    const QString closedText = closedPortStatus(m_openPortText);
    m_connected = false;
    emit statusText(closedText);
    emit logLine(closedText);
    emit portListsEnabled(true);
}
