#include "FakeCommPort.h"

FakeCommPort::FakeCommPort(Trace* trace, QObject* parent) : CommPort(parent), trace_(trace) {
}

QByteArray FakeCommPort::written() const {
    QByteArray all;
    for (const QByteArray& w : writes)
        all += w;
    return all;
}

void FakeCommPort::receive(const QByteArray& bytes) {
    rx_ += bytes;
    emit bytesReceived();
}

void FakeCommPort::unplug(const QString& reason) {
    present = false;
    if (!open_)
        return;
    open_ = false;
    rx_.clear();
    emit portFailed(reason);
}

bool FakeCommPort::probe(const QString& name) {
    ++probeCount;
    probedName = name;
    return present && !open_;
}

bool FakeCommPort::open(const PortSettings& settings) {
    ++openCount;
    lastSettings = settings;
    open_ = present && !openFails;
    return open_;
}

QString FakeCommPort::errorString() const {
    return open_ ? QString() : QStringLiteral("Cannot open %1: %2").arg(probedName, failureReason);
}

void FakeCommPort::close() {
    open_ = false;
}

qint64 FakeCommPort::writeBuf(const QByteArray& bytes) {
    if (!open_)
        return 0;
    writes.append(bytes);
    if (trace_)
        trace_->events.append(QStringLiteral("write ") + QString::fromLatin1(bytes.toHex(' ')));
    return bytes.size();
}

bool FakeCommPort::writeText(const QByteArray& text) {
    if (!open_)
        return false;
    writes.append(text);
    if (trace_)
        trace_->events.append(QStringLiteral("write ") + QString::fromLatin1(text));
    return true;
}

QByteArray FakeCommPort::readText() {
    QByteArray waiting;
    waiting.swap(rx_);
    return waiting;
}

void FakeCommPort::purgeReadWrite() {
    ++purgeCount;
    rx_.clear();
}
