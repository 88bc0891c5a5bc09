// One read by a fresh Modbus link on a real port, waited for until it ends.
#pragma once

#include "ModbusClientLibrary.h"
#include "ModbusLink.h"

#include <QStringList>
#include <QTest>

struct ModbusOutcome {
    QString ended; // "reading", "no answer", "rejected" or "" while waiting
    ModbusReading reading;
    QStringList log;
};

// Records what the link reports into `out`; a read that does not end within 5 s fails the test.
inline void readModbusOnce(const ModbusPortTexts& texts, const ModbusReadRequest& request,
                           ModbusOutcome& out) {
    ModbusLink link([&] { return texts; }, modbusClientFromLibrary);
    QObject::connect(&link, &ModbusLink::logLine, [&](const QString& l) { out.log << l; });
    QObject::connect(&link, &ModbusLink::readingComplete, [&](const ModbusReading& r) {
        out.ended = "reading";
        out.reading = r;
    });
    QObject::connect(&link, &ModbusLink::noAnswer, [&] { out.ended = "no answer"; });
    QObject::connect(&link, &ModbusLink::readRejected, [&] { out.ended = "rejected"; });
    link.read(request);
    QTRY_VERIFY2_WITH_TIMEOUT(!out.ended.isEmpty(), "the read to end", 5000);
}
