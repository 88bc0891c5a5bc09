#pragma once

// The type catalogue "meter-types.ini" in the bench folder: one section per meter type code (as
// the table's "Type " column holds it, "[07]"), and the test points in [TestPoints].
//
//   [07]                        [TestPoints]
//   Name=Calculator DN20        FIRST.Inlet=43    FIRST.Outlet=40    FIRST.Flow=1.5
//   Class=2                     SECOND.Inlet=55   SECOND.Outlet=40   (°C, m³/h)
//   Qp=1.5                      THIRD.Inlet=85    THIRD.Outlet=40
//   Qi=0.015                    FIRST.U=0.2       (expanded uncertainty, %)
//   DtMin=3                     DecisionRule=simple|guarded
//   DtMax=70                    ResolutionShare=0.2  (a fifth of the MPE)
//   PulseValue=10  (litres)     Limits=verification|in-service
//   FlowSensorAt=return
//   Pressure=16    (bar)
//   Test=calculator|complete
//   EnergyResolution=1 (kWh)
//   Interval=second-final|first-final
//
// Read and written through the settings file's INI editor, so a save changes only the lines of
// changed keys. Numbers are written in the C format and read in it or with a decimal comma.

#include "HeatMath.h"

#include <QString>
#include <QStringList>
#include <array>
#include <optional>
#include <stdexcept>
#include <vector>

class IniDocument;

// A catalogue that cannot be used; what() names the file (where known), section, key and value.
class CatalogueError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class TestKind { Calculator, Complete };
enum class DecisionRule { Simple, Guarded };
enum class LimitKind { Verification, InService };
// Which two recorded readings bound the test quantity.
enum class TestInterval { SecondToFinal, FirstToFinal };

struct MeterType {
    QString code; // section name, e.g. "07"
    QString name;
    int accuracyClass = 2;
    double qp = 1.5; // m³/h
    double qi = 0.015;
    double deltaMin = 3; // K
    double deltaMax = 70;
    double pulseValue = 10; // litres per generator pulse
    heat::FlowSensorAt flowSensorAt = heat::FlowSensorAt::Return;
    double pressure = 16; // bar
    TestKind test = TestKind::Calculator;
    std::optional<double> energyResolution; // kWh; none: the register's own step
    TestInterval interval = TestInterval::SecondToFinal;

    bool operator==(const MeterType&) const = default;
};

// The simulator set values of one test point (pass FIRST, SECOND or THIRD).
struct TestPoint {
    double inlet = 0;  // °C
    double outlet = 0; // °C
    std::optional<double> flow;        // m³/h
    std::optional<double> uncertainty; // expanded uncertainty U, %

    double deltaT() const { return inlet - outlet; }
    bool operator==(const TestPoint&) const = default;
};

struct TypeCatalogue {
    std::vector<MeterType> types; // in file order
    // Defaults inside the three ranges of initial verification for a type of Δθmin 3 K.
    std::array<TestPoint, 3> points{TestPoint{43, 40, {}, {}}, TestPoint{55, 40, {}, {}},
                                    TestPoint{85, 40, {}, {}}};
    DecisionRule rule = DecisionRule::Simple;
    LimitKind limits = LimitKind::Verification;
    double resolutionShare = 0.2;

    // The type of a table's type code; letter case does not matter ("0c" finds "0C").
    const MeterType* find(const QString& code) const;
    bool operator==(const TypeCatalogue&) const = default;
};

// "FIRST", "SECOND", "THIRD" for 1 to 3.
QString testPointName(int point);
// 1 to 3 for those names (any case), else 0.
int testPointNumber(const QString& name);

// "meter-types.ini" in `benchDir`.
QString typeCataloguePath(const QString& benchDir);
// The catalogue's section of the test points, "TestPoints".
const QString& testPointsSection();
// A section that is a meter type: every section with keys but the test points'.
bool isTypeSection(const IniDocument& ini, const QString& section);

// Throws CatalogueError for a value that is no number or out of its range, an unknown word, a
// test point whose inlet is not above its outlet, a complete-meter type without flows.
TypeCatalogue readTypeCatalogue(const IniDocument& ini);
// A missing file is an empty catalogue; errors name the file.
TypeCatalogue loadTypeCatalogue(const QString& path);
// Writes every key; sections of types no longer listed are emptied of the keys above.
void writeTypeCatalogue(IniDocument& ini, const TypeCatalogue& catalogue);
// Load, write, save atomically. Throws SettingsError when the file cannot be written.
void saveTypeCatalogue(const QString& path, const TypeCatalogue& catalogue);

// A catalogue number as written: shortest C-format text ("0.2", "16").
QString catalogueNumber(double value);
