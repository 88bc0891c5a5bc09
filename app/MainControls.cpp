#include "MainControls.h"

#include "BenchLinks.h"
#include "MeterPanel.h"
#include "Settings.h"
#include "TypingLimit.h"
#include "ui_TForm1.h"

#include <QCheckBox>
#include <QComboBox>
#include <QAbstractItemView>
#include <QHeaderView>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QStyledItemDelegate>
#include <QTextCursor>
#include <QTextDocument>
#include <QTime>

namespace {

// The drop-down rows of found ports show the port's description after its name; the item's
// text, which goes into the field, stays the bare name.
constexpr int kPortDescriptionRole = Qt::UserRole + 1;

class PortItemDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        const QString description = index.data(kPortDescriptionRole).toString();
        if (!description.isEmpty()) {
            option->text += QStringLiteral(" \u2014 ") + description;
        }
    }
};

void setTextColor(QWidget* w, QPalette::ColorRole role, const QColor& color) {
    QPalette p = w->palette();
    p.setColor(role, color);
    w->setPalette(p);
}

QFont styled(QFont f, int pixelSize, bool bold) {
    if (pixelSize > 0) {
        f.setPixelSize(pixelSize);
    }
    f.setBold(bold);
    return f;
}

} // namespace

void styleMainControls(const Ui::TForm1& ui, const QWidget& window) {
    // Colours as palette entries, so that the style keeps its look of the buttons.
    setTextColor(ui.Butt_startGenerator, QPalette::ButtonText, QColor(0, 128, 0));
    setTextColor(ui.Butt_stopGenerator, QPalette::ButtonText, Qt::red);
    setTextColor(ui.Butt_start, QPalette::ButtonText, QColor(0, 128, 128));
    setTextColor(ui.Label14, QPalette::WindowText, Qt::red);
    ui.Label_pulses->setFont(styled(ui.Label_pulses->font(), 32, true));
    // Wide enough for a day of pulses at the generator's top rate, so a growing count never
    // moves its neighbours.
    ui.Label_pulses->setMinimumWidth(ui.Label_pulses->fontMetrics().horizontalAdvance(u'0') * 9);
    ui.Label_pulses->setAccessibleName(QStringLiteral("Текущи импулси: 0"));

    for (QComboBox* c : window.findChildren<QComboBox*>()) {
        c->lineEdit()->setAccessibleName(c->accessibleName());
        c->lineEdit()->setAccessibleDescription(c->objectName());
        c->lineEdit()->setToolTip(c->toolTip());
        c->setItemDelegate(new PortItemDelegate(c));
    }
    // The port fields take a device path such as /dev/ttyUSB0 whole; their lists are widened
    // to the found ports' descriptions as the ports come in (addPortEntries).
    for (QComboBox* c : {ui.Combo_com1, ui.Combo_com2}) {
        // The field's text, its cursor and margins, then the style's frame and arrow.
        QStyleOptionComboBox option;
        option.initFrom(c);
        option.editable = true;
        const int text = c->fontMetrics().horizontalAdvance(QStringLiteral("/dev/ttyUSB0 ")) + 8;
        c->setMinimumWidth(
            c->style()->sizeFromContents(QStyle::CT_ComboBox, &option, QSize(text, 1), c).width());
    }
    // The design-time texts of the drop-downs (the form shows the first item).
    ui.Combo_com1->setCurrentText(QStringLiteral("COM1"));
    ui.Combo_speed1->setCurrentText(QStringLiteral("2400"));
    ui.Combo_parity1->setCurrentText(QStringLiteral("EVEN"));
    ui.Combo_com2->setCurrentText(QStringLiteral("COM3"));
    ui.Combo_speed2->setCurrentText(QStringLiteral("19200"));
    ui.Combo_parity2->setCurrentText(QStringLiteral("NONE"));
    for (QLineEdit* e : {ui.Edit_mbusAddress, ui.Edit_timeout, ui.Edit_modbusReg,
                         ui.Edit_modbusCount, ui.Edit_frequency, ui.Edit_duration,
                         ui.Edit_filepath, ui.Combo_com1->lineEdit(), ui.Combo_speed1->lineEdit(),
                         ui.Combo_parity1->lineEdit(), ui.Combo_com2->lineEdit(),
                         ui.Combo_speed2->lineEdit(), ui.Combo_parity2->lineEdit()}) {
        holdStoredTextWhole(e);
    }

    MeterPanel* placed[] = {ui.MeterPanel1, ui.MeterPanel2, ui.MeterPanel3, ui.MeterPanel4,
                            ui.MeterPanel5, ui.MeterPanel6, ui.MeterPanel7, ui.MeterPanel8};
    for (int n = 1; n <= 8; ++n) {
        placed[n - 1]->setNumber(n);
    }

    // The panels keep the width they need; the table and its results take what the window
    // has beyond that.
    for (int n = 1; n <= 8; ++n) {
        placed[n - 1]->setCompact(true);
    }
    ui.Memo1->setMinimumWidth(220); // beside the results, the log keeps a readable width
    ui.Splitter1->setStretchFactor(0, 0);
    ui.Splitter1->setStretchFactor(1, 1);
    ui.TableChartSplitter->setStretchFactor(0, 3);
    ui.TableChartSplitter->setStretchFactor(1, 2);
    ui.Splitter2->setStretchFactor(0, 3);
    ui.Splitter2->setStretchFactor(1, 2);
}

void styleMeterGrid(QTableView& grid, const QFont& windowFont) {
    grid.horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    // Row heights stay fixed: per-row sizing would walk every row of a large table.
    grid.verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // The window's own size: the columns of a whole test row then fit beside the panels.
    grid.setFont(styled(windowFont, 0, false));
    grid.verticalHeader()->setDefaultSectionSize(grid.fontMetrics().height() + 6);
}

void showLinkControls(BenchLinks& links, const Ui::TForm1& ui, QObject* context) {
    links.setPortTexts(
        [&ui] {
            return MbusPortTexts{ui.Combo_com1->currentText(), ui.Combo_speed1->currentText(),
                                 ui.Combo_parity1->currentText(), ui.Edit_timeout->text()};
        },
        [&ui] {
            return GeneratorTexts{ui.Combo_com2->currentText(), ui.Combo_speed2->currentText(),
                                  ui.Combo_parity2->currentText(), ui.Edit_frequency->text(),
                                  ui.CheckBox1->isChecked()};
        });
    links.setModbusTexts([&ui] {
        return ModbusFieldTexts{ui.Edit_modbusReg->text(), ui.Edit_modbusCount->text(),
                                ui.Check_modbusType->isChecked()};
    });
    auto enable = [](std::initializer_list<QWidget*> widgets) {
        return [widgets = std::vector<QWidget*>(widgets)](bool on) {
            for (QWidget* w : widgets) {
                w->setEnabled(on);
            }
        };
    };
    QObject::connect(&links.mbus(), &MbusLink::portListsEnabled, context,
                     enable({ui.Combo_com1, ui.Combo_speed1, ui.Combo_parity1}));
    // The Modbus client holds the first port while it reads.
    QObject::connect(&links.modbus(), &ModbusLink::portListsEnabled, context,
                     enable({ui.Combo_com1, ui.Combo_speed1, ui.Combo_parity1}));
    GeneratorLink* generator = &links.generator();
    QObject::connect(generator, &GeneratorLink::portListsEnabled, context,
                     enable({ui.Combo_com2, ui.Combo_speed2, ui.Combo_parity2}));
    QObject::connect(generator, &GeneratorLink::pulsesChanged, ui.Label_pulses, &QLabel::setText);
    QObject::connect(generator, &GeneratorLink::pulsesChanged, ui.Label_pulses,
                     [label = ui.Label_pulses](const QString& count) {
                         label->setAccessibleName(QStringLiteral("Текущи импулси: ") + count);
                     });
    QObject::connect(generator, &GeneratorLink::startEnabled, ui.Butt_startGenerator,
                     &QWidget::setEnabled);
    QObject::connect(generator, &GeneratorLink::stopEnabled, ui.Butt_stopGenerator,
                     &QWidget::setEnabled);
}

void applyFixedMainSettings(const Ui::TForm1& ui) {
    ui.Combo_com1->setCurrentText(QStringLiteral("COM1"));
    ui.Combo_speed1->setCurrentText(QStringLiteral("2400"));
    ui.Combo_parity1->setCurrentText(QStringLiteral("Even"));
    ui.Combo_com2->setCurrentText(QStringLiteral("COM2"));
    ui.Combo_speed2->setCurrentText(QStringLiteral("19200"));
    ui.Combo_parity2->setCurrentText(QStringLiteral("None"));
    ui.Check_mbus->setChecked(true);
    ui.Check_modbus->setChecked(false);
    ui.Edit_mbusAddress->setText(QStringLiteral("1"));
    ui.Edit_frequency->setText(QStringLiteral("50"));
    ui.Edit_duration->setText(QStringLiteral("600"));
}

void applyMainSettings(const Ui::TForm1& ui, const MainSettings& s) {
    ui.Combo_com1->setCurrentText(s.mbusPort);
    ui.Combo_speed1->setCurrentText(s.mbusSpeed);
    ui.Combo_parity1->setCurrentText(s.mbusParity);
    ui.Check_mbus->setChecked(s.useMbus);
    ui.Edit_mbusAddress->setText(s.meterAddress);
    ui.Edit_timeout->setText(s.timeout);
    ui.Check_modbus->setChecked(s.useModbus);
    ui.Edit_modbusReg->setText(s.modbusReg);
    ui.Edit_modbusCount->setText(s.modbusCount);
    ui.Check_modbusType->setChecked(s.modbusRegType);
    ui.Combo_com2->setCurrentText(s.generatorPort);
    ui.Combo_speed2->setCurrentText(s.generatorSpeed);
    ui.Combo_parity2->setCurrentText(s.generatorParity);
    ui.Edit_frequency->setText(s.frequency);
    ui.Edit_duration->setText(s.duration);
    ui.CheckBox1->setChecked(s.autoSet);
    ui.Edit_filepath->setText(s.excelPath);
}

MainSettings mainSettingsOf(const Ui::TForm1& ui) {
    MainSettings s;
    s.mbusPort = ui.Combo_com1->currentText();
    s.mbusSpeed = ui.Combo_speed1->currentText();
    s.mbusParity = ui.Combo_parity1->currentText();
    s.useMbus = ui.Check_mbus->isChecked();
    s.meterAddress = ui.Edit_mbusAddress->text();
    s.timeout = ui.Edit_timeout->text();
    s.useModbus = ui.Check_modbus->isChecked();
    s.modbusReg = ui.Edit_modbusReg->text();
    s.modbusCount = ui.Edit_modbusCount->text();
    s.modbusRegType = ui.Check_modbusType->isChecked();
    s.generatorPort = ui.Combo_com2->currentText();
    s.generatorSpeed = ui.Combo_speed2->currentText();
    s.generatorParity = ui.Combo_parity2->currentText();
    s.frequency = ui.Edit_frequency->text();
    s.duration = ui.Edit_duration->text();
    s.autoSet = ui.CheckBox1->isChecked();
    s.excelPath = ui.Edit_filepath->text();
    return s;
}

void addPortEntries(QComboBox& combo, const QList<PortEntry>& ports) {
    // Adding items must not replace what the settings file put into the field.
    const QString text = combo.currentText();
    int at = 0;
    for (const PortEntry& port : ports) {
        const int existing =
            combo.findText(port.name, Qt::MatchFixedString | Qt::MatchCaseSensitive);
        if (existing >= 0 && existing < at) {
            continue; // found twice
        }
        if (existing >= 0) {
            combo.removeItem(existing);
        }
        combo.insertItem(at, port.name);
        combo.setItemData(at, port.description, kPortDescriptionRole);
        combo.setItemData(at, port.description.isEmpty() ? port.name : port.description,
                          Qt::ToolTipRole);
        ++at;
    }
    combo.setEditText(text);
    // The list opens wide enough for each name with its description.
    int widest = 0;
    for (int i = 0; i < combo.count(); ++i) {
        QStyleOptionViewItem option;
        option.initFrom(combo.view());
        widest = std::max(widest,
                          combo.itemDelegate()->sizeHint(option, combo.model()->index(i, 0)).width());
    }
    combo.view()->setMinimumWidth(widest + combo.view()->verticalScrollBar()->sizeHint().width() +
                                  2 * combo.view()->frameWidth());
}

void showFoundPorts(const Ui::TForm1& ui, const QList<PortEntry>& ports,
                    const std::optional<PortChoice>& choice) {
    addPortEntries(*ui.Combo_com1, ports);
    addPortEntries(*ui.Combo_com2, ports);
    if (!choice) {
        return;
    }
    if (!choice->mbus.isEmpty()) {
        ui.Combo_com1->setEditText(choice->mbus);
    }
    if (!choice->generator.isEmpty()) {
        ui.Combo_com2->setEditText(choice->generator);
    }
}

void appendLogLine(QPlainTextEdit& log, const QString& line, bool firstLine, int maxCharacters) {
    // The log starts with one empty line; lines are added after it, as after any other line.
    QTextCursor cursor(log.document());
    cursor.movePosition(QTextCursor::End);
    if (!firstLine) {
        cursor.insertBlock();
    }
    // Each line carries the time it was added, so the operator can tell when a meter fell
    // silent or a save happened.
    cursor.insertText(QTime::currentTime().toString(QStringLiteral("hh:mm:ss")) +
                      QStringLiteral("  ") + line);
    QTextDocument* document = log.document();
    while (document->characterCount() > maxCharacters && document->blockCount() > 1) {
        QTextCursor oldest(document);
        oldest.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor);
        oldest.removeSelectedText();
    }
    log.verticalScrollBar()->setValue(log.verticalScrollBar()->maximum());
}

void showProtocolControls(const Ui::TForm1& ui, bool mbus) {
    ui.Edit_mbusAddress->setEnabled(mbus);
    ui.Button1->setEnabled(mbus);
    ui.Edit_modbusReg->setEnabled(!mbus);
    ui.Edit_modbusCount->setEnabled(!mbus);
    ui.Check_modbusType->setEnabled(!mbus);
    ui.Check_modbus->setChecked(!mbus);
    ui.Check_mbus->setChecked(mbus);
}

void enableArchiveControls(const Ui::TForm1& ui, bool enabled) {
    for (QWidget* w : {static_cast<QWidget*>(ui.Button8), static_cast<QWidget*>(ui.Button_saveDB),
                       static_cast<QWidget*>(ui.Butt_excell)}) {
        w->setEnabled(enabled);
    }
    for (QAction* a : {ui.Action_saveDB, ui.Action_loadOld, ui.Action_loadList, ui.Action_excell,
                       ui.Clear2, ui.Getaddress2}) {
        a->setEnabled(enabled);
    }
}

void showInFront(QWidget& window) {
    window.show();
    window.raise();
    window.activateWindow();
}
