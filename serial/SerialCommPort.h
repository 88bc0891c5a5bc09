#pragma once

#include "CommPort.h"

#include <QSerialPort>

// CommPort over QSerialPort: 8 data bits, 1 stop bit, no flow control, DTR and RTS left alone.
// QSerialPort opens exclusively (lock file and TIOCEXCL), which serves as the trial open.
class SerialCommPort : public CommPort {
    Q_OBJECT
public:
    explicit SerialCommPort(QObject* parent = nullptr);
    ~SerialCommPort() override;

    bool probe(const QString& name) override;
    bool open(const PortSettings& settings) override;
    QString errorString() const override;
    void close() override;
    bool isOpen() const override;
    qint64 writeBuf(const QByteArray& bytes) override;
    bool writeText(const QByteArray& text) override;
    QByteArray readText() override;
    void purgeReadWrite() override;

private:
    void onError(QSerialPort::SerialPortError error);

    QSerialPort port_;
    QString error_;
    quint64 generation_ = 0;
    bool failing_ = false; // a fatal error is being reported; the close is queued
};
