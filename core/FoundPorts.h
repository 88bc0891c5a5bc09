#pragma once
// The serial ports found on the machine, and which of them a bench takes on its first start.

#include <QList>
#include <QString>

// A serial port found on the machine, with the description the drop-down shows beside it.
struct PortEntry {
    QString name;
    QString description;
};
QList<PortEntry> availablePortEntries();

// The name of the first port of `ports` that the system describes (a USB adapter, a PCI or
// PnP card), after passing over `skip` such ports; empty when there is none. Linux lists its
// legacy ttyS ports whether or not a UART is behind them, and those come without a description.
QString firstRealPort(const QList<PortEntry>& ports, int skip = 0);

// The ports a bench starts with; an empty name keeps the port the window shows.
struct PortChoice {
    QString mbus;
    QString generator;
};
// The first real port for the M-Bus line, the second for the generator.
PortChoice firstStartPorts(const QList<PortEntry>& ports);
