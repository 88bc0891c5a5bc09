#include "SerialCommPort.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcSerial, "heatbench.serial", QtWarningMsg)

namespace {

QSerialPort::Parity toQt(Parity parity) {
    switch (parity) {
    case Parity::None:
        return QSerialPort::NoParity;
    case Parity::Even:
        return QSerialPort::EvenParity;
    case Parity::Odd:
        return QSerialPort::OddParity;
    case Parity::Mark:
        return QSerialPort::MarkParity;
    case Parity::Space:
        return QSerialPort::SpaceParity;
    }
    return QSerialPort::NoParity;
}

// Errors after which the open device is gone or unusable. An unplugged adapter makes QSerialPort
// repeat ResourceError/ReadError from its read notifier until the port is closed.
bool isFatal(QSerialPort::SerialPortError error) {
    switch (error) {
    case QSerialPort::ResourceError:
    case QSerialPort::ReadError:
    case QSerialPort::WriteError:
    case QSerialPort::PermissionError:
    case QSerialPort::DeviceNotFoundError:
    case QSerialPort::UnknownError:
        return true;
    default:
        return false;
    }
}

} // namespace

SerialCommPort::SerialCommPort(QObject* parent) : CommPort(parent) {
    connect(&port_, &QSerialPort::readyRead, this, &CommPort::bytesReceived);
    connect(&port_, &QSerialPort::errorOccurred, this, &SerialCommPort::onError);
}

SerialCommPort::~SerialCommPort() {
    port_.close();
}

bool SerialCommPort::probe(const QString& name) {
    if (port_.isOpen())
        return false;
    QSerialPort trial;
    trial.setPortName(name);
    if (!trial.open(QIODevice::ReadWrite))
        return false;
    trial.close();
    return true;
}

bool SerialCommPort::open(const PortSettings& settings) {
    if (port_.isOpen())
        return true;
    port_.setPortName(settings.name);
    port_.setBaudRate(settings.baudRate);
    port_.setDataBits(QSerialPort::Data8);
    port_.setStopBits(QSerialPort::OneStop);
    port_.setParity(toQt(settings.parity));
    port_.setFlowControl(QSerialPort::NoFlowControl);
    if (!port_.open(QIODevice::ReadWrite)) {
        error_ = port_.errorString();
        port_.clearError();
        return false;
    }
    error_.clear();
    return true;
}

QString SerialCommPort::errorString() const {
    return error_;
}

void SerialCommPort::close() {
    failing_ = false;
    ++generation_;
    if (port_.isOpen())
        port_.close();
}

bool SerialCommPort::isOpen() const {
    return port_.isOpen() && !failing_;
}

qint64 SerialCommPort::writeBuf(const QByteArray& bytes) {
    if (!isOpen())
        return 0;
    const qint64 written = port_.write(bytes);
    // The links expect a write to be on the line when the call returns (the generator's
    // commands are separated by blocking pauses), so hand the bytes to the driver now.
    if (port_.isOpen())
        port_.flush();
    return written < 0 ? 0 : written;
}

bool SerialCommPort::writeText(const QByteArray& text) {
    return writeBuf(text) == text.size();
}

QByteArray SerialCommPort::readText() {
    if (!port_.isOpen())
        return {};
    return port_.readAll();
}

void SerialCommPort::purgeReadWrite() {
    if (port_.isOpen())
        port_.clear(QSerialPort::AllDirections);
}

void SerialCommPort::onError(QSerialPort::SerialPortError error) {
    qCDebug(lcSerial) << port_.portName() << "error" << error << port_.errorString();
    if (error == QSerialPort::NoError || failing_ || !port_.isOpen() || !isFatal(error))
        return;
    // An unplugged device makes the read notifier report the same error on every event loop
    // pass until the port is closed. Close on the next pass rather than inside QSerialPort's own
    // notifier callback (closing deletes that notifier); repeats until then are swallowed here,
    // so the failure is reported once.
    failing_ = true;
    const QString reason = port_.errorString();
    const quint64 generation = generation_;
    QMetaObject::invokeMethod(
        this,
        [this, reason, generation] {
            if (generation != generation_)
                return; // closed by the operator meanwhile
            port_.clearError();
            port_.close();
            failing_ = false;
            error_ = reason;
            emit portFailed(reason);
        },
        Qt::QueuedConnection);
}
