#pragma once
// What a bench is made of below its window: the meter table, the two serial links, the bench's
// type catalogue and the verdicts of the table's rows. The program makes one and hands it to the
// window; tests make theirs over fake devices.

#include "BenchLinks.h"
#include "MeterTable.h"
#include "MeterTypes.h"
#include "TableVerdicts.h"

#include <QObject>

class BenchCore : public QObject {
    Q_OBJECT
public:
    explicit BenchCore(const LinkDevices& devices = {}, QObject* parent = nullptr)
        : QObject(parent), m_links(devices) {}

    MeterTable& table() { return m_table; }
    const MeterTable& table() const { return m_table; }
    BenchLinks& links() { return m_links; }

    // The bench's type catalogue (meter-types.ini), as loaded at start or set since.
    const TypeCatalogue& types() const { return m_types; }
    void setTypes(const TypeCatalogue& types) {
        m_types = types;
        emit typesChanged();
    }
    // The rows' verdicts at the chosen test point and what the telegrams told of each serial.
    TableVerdicts& verdicts() { return m_verdicts; }
    const TableVerdicts& verdicts() const { return m_verdicts; }

signals:
    void typesChanged();

private:
    MeterTable m_table;
    BenchLinks m_links;
    TypeCatalogue m_types;
    TableVerdicts m_verdicts;
};
