#pragma once

// The bench's meter-types.ini as the layout dialog's "Meter types" page shows and edits it:
// one row of texts per type section, the three test points, the decision rule, the limits and
// the resolution share, each text as it stands in the file. Widget-free, so the page's content
// is read at start without the dialog.

#include <QString>
#include <QStringList>
#include <array>
#include <vector>

class IniDocument;

struct MeterTypesPage {
    // The keys of a type's row after its code, in the page's column order.
    static constexpr std::array<const char*, 11> kTypeKeys = {
        "Name",       "Class",        "Qp",       "Qi",   "DtMin",           "DtMax",
        "PulseValue", "FlowSensorAt", "Pressure", "Test", "EnergyResolution"};
    // The columns of a test point, by key suffix ("FIRST.Inlet").
    static constexpr std::array<const char*, 4> kPointKeys = {"Inlet", "Outlet", "Flow", "U"};
    static constexpr int kPoints = 3;

    struct TypeRow {
        QString code;
        std::array<QString, kTypeKeys.size()> values;
        bool operator==(const TypeRow&) const = default;
    };

    std::vector<TypeRow> types;
    std::array<std::array<QString, kPointKeys.size()>, kPoints> testPoints;
    QString decisionRule = QStringLiteral("simple"); // lower case, as the choice lists it
    QString limits = QStringLiteral("verification");
    QString resolutionShare;

    bool operator==(const MeterTypesPage&) const = default;
};

// The page of a loaded catalogue file; a section without keys and [TestPoints] are no type.
MeterTypesPage readMeterTypesPage(const IniDocument& ini);
// The page of the file at `path`; an unreadable file gives the empty page (its error is the
// window's to report, once, at start).
MeterTypesPage readMeterTypesPageFile(const QString& path);
// Writes the page over `ini` (the file as loaded): a text is set, an empty one removed so the
// reader's default applies; a type no longer listed loses its keys and keeps its comments; a
// default choice is written only over a stored one, so a bench without types gets no file.
// Texts are taken trimmed; rows without a code are dropped.
void writeMeterTypesPage(IniDocument& ini, const MeterTypesPage& page);
