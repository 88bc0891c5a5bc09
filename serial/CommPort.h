#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

enum class Parity { None, Even, Odd, Mark, Space };

// Line settings applied at open; both links always use 8 data bits, 1 stop bit and no flow
// control, so only these vary.
struct PortSettings {
    QString name; // device name as the operator typed it: "/dev/ttyUSB0", "ttyUSB0", "COM3"
    qint32 baudRate = 2400;
    Parity parity = Parity::Even;
    // Received bytes with a parity error are dropped instead of passed on (the M-Bus line).
    bool checkParity = false;
};

// The narrow port interface the links are written against. Receive and failure signals are
// delivered on the thread that owns the port (the UI thread).
class CommPort : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~CommPort() override = default;

    // Trial open: the device exists and can be opened exclusively right now. Leaves it closed.
    virtual bool probe(const QString& name) = 0;
    // Opens with the settings; false when the device refuses.
    virtual bool open(const PortSettings& settings) = 0;
    // After a failed probe or open: the operator's line naming the device and the system's
    // reason, "Cannot open /dev/ttyUSB0: No such file or directory".
    virtual QString errorString() const = 0;
    // Closing a closed port does nothing.
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    // Returns the bytes written, 0 on a closed port.
    virtual qint64 writeBuf(const QByteArray& bytes) = 0;
    // Sends exactly the bytes of the text, no line end; true when all went out.
    virtual bool writeText(const QByteArray& text) = 0;
    // Every received byte waiting, empty when none.
    virtual QByteArray readText() = 0;
    // Discards what waits in either direction.
    virtual void purgeReadWrite() = 0;

signals:
    void bytesReceived();
    // The open port failed (device gone). The port is closed already when this arrives, and it
    // is emitted once per failure, however often the system repeats the error.
    void portFailed(const QString& reason);
};
