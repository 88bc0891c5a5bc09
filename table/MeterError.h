#pragma once

// How far each meter's registered quantity is from what the generator's pulses gave it. Only
// shown: nothing here is written into the table, the archive or the report.

#include <QLocale>
#include <QMap>
#include <QString>
#include <optional>
#include <vector>

class MeterTable;

// One recorded pass of a meter: its reading and the generator's pulse count at that moment.
struct PassPoint {
    int pass = 0; // 1 first, 2 second, 3 third, 4 final
    double value = 0;
    qint64 pulses = 0;
};

// The passes recorded in data row `row`, in pass order. A pass counts when its value cell
// reads as a number (the bench's format, else the C locale's) and its pulse cell as an integer.
std::vector<PassPoint> rowPasses(const MeterTable& table, int row,
                                 const QLocale& locale = QLocale::system());

// The expected increase per pulse and the tolerance of one meter type, both optional.
struct TypeVerdict {
    std::optional<double> perPulse;
    std::optional<double> tolerancePercent;

    bool operator==(const TypeVerdict&) const = default;
};
// By type code as in column 2 "Type ", upper case (a table type "0c" finds "0C").
using VerdictSettings = QMap<QString, TypeVerdict>;

enum class ErrorBasis {
    None,     // no error: see `note`
    Expected, // against the type's expected increase per pulse
    Median,   // against the median of the run's meters of the same type
};

struct MeterResult {
    int row = 0; // data row of the meter table
    QString serial;
    QString type;
    int passes = 0;
    std::optional<double> perPulse; // measured increase per pulse, first to last pass
    std::optional<double> reference;
    std::optional<double> errorPercent;
    ErrorBasis basis = ErrorBasis::None;
    std::optional<bool> passed; // a verdict needs an expected value and a tolerance
    QString note;               // why there is no error, or empty
};

// Increase per pulse of the passes from the first to the last one: none with fewer than two
// passes or when the pulse count did not rise between them.
std::optional<double> increasePerPulse(const std::vector<PassPoint>& passes,
                                       QString* why = nullptr);

// One result per data row that has a serial, a first value and a later one, in row order.
std::vector<MeterResult> meterResults(const MeterTable& table, const VerdictSettings& settings,
                                      const QLocale& locale = QLocale::system());

// meterResults in two steps, for a table walked a part at a time: the result of one data row
// without its reference (none for a row that has no such meter), then the references of all
// of them, which need the run's medians.
class ResultNumberReader;
std::optional<MeterResult> rowResult(const MeterTable& table, int row,
                                     const ResultNumberReader& read);
void applyReferences(std::vector<MeterResult>& results, const VerdictSettings& settings);

// The one-line text of a result, for the row's tooltip.
QString resultText(const MeterResult& result, const QLocale& locale = QLocale::system());

// A settings text as a number: the bench's format, else the C locale's; none when empty or no
// number.
std::optional<double> parseSettingNumber(const QString& text,
                                         const QLocale& locale = QLocale::system());
