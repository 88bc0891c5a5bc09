#pragma once
// What the main window's controls hold apart from the wiring: their look, the settings file's
// values, the port lists and the log's lines. Plain functions over the form, so the window
// only wires them.

#include "FoundPorts.h"

#include <QList>
#include <QString>
#include <optional>

class BenchLinks;
class QObject;
struct MainSettings;
class QComboBox;
class QFont;
class QTableView;
class QPlainTextEdit;
class QWidget;
namespace Ui {
class TForm1;
}

// Colours, fonts and design-time texts the form file cannot hold.
void styleMainControls(const Ui::TForm1& ui, const QWidget& window);
// The grid's font and fixed row heights; after the grid has its model.
void styleMeterGrid(QTableView& grid, const QFont& windowFont);

// The links read their port settings and the Modbus fields from the controls, and the controls
// follow the links: port lists locked while a port is open, the pulse count, the generator's
// buttons. `context` ends the connections.
void showLinkControls(BenchLinks& links, const Ui::TForm1& ui, QObject* context);

// The port settings used when the settings file cannot be read.
void applyFixedMainSettings(const Ui::TForm1& ui);
// Key by key in file order, so the protocol check boxes run their handlers.
void applyMainSettings(const Ui::TForm1& ui, const MainSettings& s);
MainSettings mainSettingsOf(const Ui::TForm1& ui);

// Puts `ports` at the top of `combo`, before the fixed names, each once; the field's text stays.
void addPortEntries(QComboBox& combo, const QList<PortEntry>& ports);

// Puts `ports` in both port drop-downs; `choice` (a first start's) sets the ports it names.
void showFoundPorts(const Ui::TForm1& ui, const QList<PortEntry>& ports,
                    const std::optional<PortChoice>& choice);

// Appends one line, with the time it was added, to the log. `firstLine`: the log holds no line
// yet, so the line takes the place of the empty one. The oldest lines go while the log holds
// more than `maxCharacters`.
void appendLogLine(QPlainTextEdit& log, const QString& line, bool firstLine, int maxCharacters);

// The controls of the protocol chosen: M-Bus (`mbus`) or Modbus. The other check box follows.
void showProtocolControls(const Ui::TForm1& ui, bool mbus);
// While an old test loads into the table (`enabled` false) no button, menu item or key starts a
// save, an export or another load (a disabled action takes its shortcut with it).
void enableArchiveControls(const Ui::TForm1& ui, bool enabled);
// Brings a non-modal window to the front.
void showInFront(QWidget& window);
