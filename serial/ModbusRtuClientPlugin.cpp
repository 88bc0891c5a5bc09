// The Modbus RTU client's library (lib/heatbench/libheatbench-modbus.so): QModbusRtuSerialClient
// behind ModbusRtuClient. Opened by the program at its first Modbus request.
#include "ModbusRtuClient.h"

#include <QModbusDataUnit>
#include <QModbusReply>
#include <QModbusRtuSerialClient>
#include <QSerialPort>
#include <QVariant>

namespace {

ModbusAnswer answerOf(const QModbusReply& reply) {
    ModbusAnswer answer;
    switch (reply.error()) {
    case QModbusDevice::NoError:
        answer.error = ModbusAnswer::Error::None;
        break;
    case QModbusDevice::TimeoutError:
        answer.error = ModbusAnswer::Error::Timeout;
        break;
    case QModbusDevice::ProtocolError:
        answer.error = ModbusAnswer::Error::Protocol;
        break;
    default:
        answer.error = ModbusAnswer::Error::Other;
        break;
    }
    answer.errorString = reply.errorString();
    if (reply.error() == QModbusDevice::NoError) {
        answer.values = reply.result().values();
    }
    answer.data = reply.rawResult().data();
    return answer;
}

class QtModbusRtuClient : public ModbusRtuClient {
public:
    QtModbusRtuClient() {
        m_client.setNumberOfRetries(0);
        QObject::connect(&m_client, &QModbusDevice::errorOccurred, &m_client,
                         [this](QModbusDevice::Error error) {
                             if (error == QModbusDevice::ConnectionError && m_portFailed) {
                                 m_portFailed();
                             }
                         });
    }
    ~QtModbusRtuClient() override {
        // Replies belong to the client; none may call back into its owner any more.
        m_client.disconnect();
        m_client.disconnectDevice();
    }

    bool open(const QString& portName, int baudRate, int parity, QString& error) override {
        m_client.setConnectionParameter(QModbusDevice::SerialPortNameParameter, portName);
        m_client.setConnectionParameter(QModbusDevice::SerialBaudRateParameter, baudRate);
        m_client.setConnectionParameter(QModbusDevice::SerialParityParameter, parity);
        m_client.setConnectionParameter(QModbusDevice::SerialDataBitsParameter, QSerialPort::Data8);
        m_client.setConnectionParameter(QModbusDevice::SerialStopBitsParameter, QSerialPort::OneStop);
        if (!m_client.connectDevice() || m_client.state() != QModbusDevice::ConnectedState) {
            error = m_client.errorString();
            m_client.disconnectDevice();
            return false;
        }
        // The client drops an answer with a bad CRC without a word and reports the request as
        // timed out; bytes seen on its port tell that case from silence.
        auto* port = m_client.findChild<QSerialPort*>();
        if (port && port != m_watchedPort) {
            m_watchedPort = port;
            QObject::connect(port, &QSerialPort::readyRead, &m_client, [this] {
                if (m_bytesArrived) {
                    m_bytesArrived();
                }
            });
        }
        return true;
    }
    void close() override { m_client.disconnectDevice(); }
    bool isOpen() const override { return m_client.state() == QModbusDevice::ConnectedState; }
    QString errorString() const override { return m_client.errorString(); }
    void setTimeout(int ms) override { m_client.setTimeout(ms); }

    bool read(bool holding, int address, int count, int slave,
              std::function<void(const ModbusAnswer&)> done) override {
        const QModbusDataUnit unit(holding ? QModbusDataUnit::HoldingRegisters : QModbusDataUnit::InputRegisters,
                                   address, static_cast<quint16>(count));
        QModbusReply* reply = m_client.sendReadRequest(unit, slave);
        if (!reply) {
            return false;
        }
        if (reply->isFinished()) {
            reply->deleteLater();
            done(answerOf(*reply));
            return true;
        }
        QObject::connect(reply, &QModbusReply::finished, &m_client, [reply, done = std::move(done)] {
            reply->deleteLater();
            done(answerOf(*reply));
        });
        return true;
    }

    void setHandlers(std::function<void()> portFailed, std::function<void()> bytesArrived) override {
        m_portFailed = std::move(portFailed);
        m_bytesArrived = std::move(bytesArrived);
    }

private:
    QModbusRtuSerialClient m_client;
    QObject* m_watchedPort = nullptr;
    std::function<void()> m_portFailed;
    std::function<void()> m_bytesArrived;
};

} // namespace

extern "C" __attribute__((visibility("default"))) ModbusRtuClient* heatbench_make_modbus_client() {
    return new QtModbusRtuClient;
}
