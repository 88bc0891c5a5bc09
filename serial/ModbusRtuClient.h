#pragma once

// The Modbus RTU client that ModbusLink drives: Qt SerialBus's QModbusRtuSerialClient, in a
// library of its own (lib/heatbench/libheatbench-modbus.so) that is opened at the first Modbus
// request. A bench that reads M-Bus only maps no QtSerialBus, nor the QtNetwork and Kerberos
// libraries that come with it.

#include <QByteArray>
#include <QList>
#include <QString>
#include <functional>
#include <memory>

// The answer to one read, as the client reports it.
struct ModbusAnswer {
    enum class Error { None, Timeout, Protocol, Other };
    Error error = Error::None;
    QString errorString;
    QList<quint16> values; // the registers read
    QByteArray data;       // the answer's data bytes as they came (an exception's code)
};

class ModbusRtuClient {
public:
    virtual ~ModbusRtuClient() = default;

    // `parity` is a QSerialPort::Parity. False, with the system's reason in `error`, when the
    // port cannot be opened; the client is then closed again.
    virtual bool open(const QString& portName, int baudRate, int parity, QString& error) = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    // Why the last request was refused.
    virtual QString errorString() const = 0;
    virtual void setTimeout(int ms) = 0;
    // Reads `count` holding (function 03) or input (04) registers of `slave`, sent once. `done`
    // runs once with the answer, at once or later on the caller's thread. False when the
    // client refuses the request (see errorString()); `done` then never runs.
    virtual bool read(bool holding, int address, int count, int slave,
                      std::function<void(const ModbusAnswer&)> done) = 0;
    // `portFailed` runs when the open port fails (the adapter unplugged), `bytesArrived` when
    // bytes come in on it.
    virtual void setHandlers(std::function<void()> portFailed, std::function<void()> bytesArrived) = 0;
};

// Makes the client; null, with the reason in `error`, when it cannot be had.
using ModbusClientMaker = std::function<std::unique_ptr<ModbusRtuClient>(QString& error)>;

// The library's entry point.
using MakeModbusRtuClient = ModbusRtuClient* (*)();
