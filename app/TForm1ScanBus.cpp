// The meter table's "Scan bus" (ScanBusControls).
#include "ScanBusControls.h"
#include "TForm1.h"
#include "ui_TForm1.h"

void TForm1::ScanBus1Click() {
    if (!m_scanBus) {
        m_scanBus = std::make_unique<ScanBusControls>(*m_links, m_commands->readCycle(), *m_table, *m_env.dialogs, *this);
    }
    m_scanBus->open(m_ui->Edit_timeout->text());
}
