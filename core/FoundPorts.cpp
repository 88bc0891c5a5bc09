#include "FoundPorts.h"

#include <QSerialPortInfo>

QList<PortEntry> availablePortEntries() {
    QList<PortEntry> found;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        QString description = info.description();
        if (!info.manufacturer().isEmpty() && !description.contains(info.manufacturer())) {
            description += QStringLiteral(" (") + info.manufacturer() + u')';
        }
        found.push_back({info.portName(), description.trimmed()});
    }
    return found;
}

QString firstRealPort(const QList<PortEntry>& ports, int skip) {
    for (const PortEntry& port : ports) {
        if (!port.description.isEmpty() && skip-- == 0) {
            return port.name;
        }
    }
    return {};
}

PortChoice firstStartPorts(const QList<PortEntry>& ports) {
    return {firstRealPort(ports), firstRealPort(ports, 1)};
}
