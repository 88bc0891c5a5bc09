#include "MeterTypes.h"

#include "Settings.h"

#include <QDir>
#include <QLocale>
#include <cmath>

namespace {

const QString kPointsSection = QStringLiteral("TestPoints");

const QStringList kTypeKeys{"Name",      "Class",      "Qp",       "Qi",   "DtMin",
                            "DtMax",     "PulseValue", "FlowSensorAt",     "Pressure",
                            "Test",      "EnergyResolution", "Interval"};

[[noreturn]] void fail(const QString& section, const QString& key, const QString& value,
                       const QString& why) {
    throw CatalogueError(QStringLiteral("[%1] %2=%3: %4").arg(section, key, value, why).toStdString());
}

std::optional<double> parseNumber(QString text) {
    text = text.trimmed();
    if (text.isEmpty())
        return std::nullopt;
    QLocale c = QLocale::c();
    c.setNumberOptions(QLocale::RejectGroupSeparator);
    bool ok = false;
    double v = c.toDouble(text, &ok);
    if (!ok && text.count(u',') == 1 && !text.contains(u'.'))
        v = c.toDouble(QString(text).replace(u',', u'.'), &ok);
    if (!ok || !std::isfinite(v))
        return std::nullopt;
    return v;
}

class Reader {
public:
    Reader(const IniDocument& ini, QString section) : m_ini(ini), m_section(std::move(section)) {}

    std::optional<QString> text(const QString& key) const {
        auto v = m_ini.value(m_section, key);
        if (v && v->trimmed().isEmpty())
            return std::nullopt;
        return v ? std::optional<QString>(v->trimmed()) : std::nullopt;
    }

    // A number, or `fallback` when the key is missing or empty; `positive` refuses zero and less.
    std::optional<double> number(const QString& key, bool positive = true) const {
        const auto t = text(key);
        if (!t)
            return std::nullopt;
        const auto v = parseNumber(*t);
        if (!v)
            fail(m_section, key, *t, QStringLiteral("not a number"));
        if (positive && *v <= 0)
            fail(m_section, key, *t, QStringLiteral("must be above zero"));
        return v;
    }
    double numberOr(const QString& key, double fallback, bool positive = true) const {
        return number(key, positive).value_or(fallback);
    }

    // One of `words` (any case) as its index, or `fallback` when missing.
    int choice(const QString& key, const QStringList& words, int fallback) const {
        const auto t = text(key);
        if (!t)
            return fallback;
        for (int i = 0; i < words.size(); ++i)
            if (t->compare(words[i], Qt::CaseInsensitive) == 0)
                return i;
        fail(m_section, key, *t, QStringLiteral("not one of ") + words.join(QStringLiteral(", ")));
    }

    const QString& section() const { return m_section; }

private:
    const IniDocument& m_ini;
    QString m_section;
};

MeterType readType(const IniDocument& ini, const QString& section) {
    const Reader r(ini, section);
    MeterType t;
    t.code = section;
    t.name = r.text(QStringLiteral("Name")).value_or(QString());
    const double cls = r.numberOr(QStringLiteral("Class"), 2);
    if (cls != 1 && cls != 2 && cls != 3)
        fail(section, QStringLiteral("Class"), *r.text(QStringLiteral("Class")),
             QStringLiteral("the accuracy class is 1, 2 or 3"));
    t.accuracyClass = int(cls);
    t.qp = r.numberOr(QStringLiteral("Qp"), t.qp);
    t.qi = r.numberOr(QStringLiteral("Qi"), t.qi);
    t.deltaMin = r.numberOr(QStringLiteral("DtMin"), t.deltaMin);
    t.deltaMax = r.numberOr(QStringLiteral("DtMax"), t.deltaMax);
    t.pulseValue = r.numberOr(QStringLiteral("PulseValue"), t.pulseValue);
    t.flowSensorAt = r.choice(QStringLiteral("FlowSensorAt"), {"flow", "return"}, 1) == 0
                         ? heat::FlowSensorAt::Flow
                         : heat::FlowSensorAt::Return;
    t.pressure = r.numberOr(QStringLiteral("Pressure"), t.pressure);
    t.test = r.choice(QStringLiteral("Test"), {"calculator", "complete"}, 0) == 0
                 ? TestKind::Calculator
                 : TestKind::Complete;
    t.energyResolution = r.number(QStringLiteral("EnergyResolution"));
    t.interval = r.choice(QStringLiteral("Interval"), {"second-final", "first-final"}, 0) == 0
                     ? TestInterval::SecondToFinal
                     : TestInterval::FirstToFinal;
    if (t.qi >= t.qp)
        fail(section, QStringLiteral("Qi"), catalogueNumber(t.qi), QStringLiteral("must be below Qp"));
    if (t.deltaMin >= t.deltaMax)
        fail(section, QStringLiteral("DtMin"), catalogueNumber(t.deltaMin),
             QStringLiteral("must be below DtMax"));
    return t;
}

} // namespace

const MeterType* TypeCatalogue::find(const QString& code) const {
    for (const MeterType& t : types)
        if (t.code.compare(code.trimmed(), Qt::CaseInsensitive) == 0)
            return &t;
    return nullptr;
}

QString testPointName(int point) {
    switch (point) {
    case 1:
        return QStringLiteral("FIRST");
    case 2:
        return QStringLiteral("SECOND");
    case 3:
        return QStringLiteral("THIRD");
    default:
        return QString();
    }
}

int testPointNumber(const QString& name) {
    for (int p = 1; p <= 3; ++p)
        if (name.trimmed().compare(testPointName(p), Qt::CaseInsensitive) == 0)
            return p;
    return 0;
}

QString typeCataloguePath(const QString& benchDir) {
    return QDir(benchDir).filePath(QStringLiteral("meter-types.ini"));
}

QString catalogueNumber(double value) {
    return QString::number(value, 'g', 12);
}

const QString& testPointsSection() {
    return kPointsSection;
}

bool isTypeSection(const IniDocument& ini, const QString& section) {
    return section.compare(kPointsSection, Qt::CaseInsensitive) != 0 && !ini.keys(section).isEmpty();
}

TypeCatalogue readTypeCatalogue(const IniDocument& ini) {
    TypeCatalogue c;
    for (const QString& section : ini.sections()) {
        if (isTypeSection(ini, section))
            c.types.push_back(readType(ini, section));
    }
    const Reader r(ini, kPointsSection);
    c.rule = r.choice(QStringLiteral("DecisionRule"), {"simple", "guarded"}, 0) == 0
                 ? DecisionRule::Simple
                 : DecisionRule::Guarded;
    c.limits = r.choice(QStringLiteral("Limits"), {"verification", "in-service"}, 0) == 0
                   ? LimitKind::Verification
                   : LimitKind::InService;
    c.resolutionShare = r.numberOr(QStringLiteral("ResolutionShare"), c.resolutionShare);
    if (c.resolutionShare > 1)
        fail(kPointsSection, QStringLiteral("ResolutionShare"), catalogueNumber(c.resolutionShare),
             QStringLiteral("is a share of the MPE, at most 1"));
    const std::array<TestPoint, 3> defaults = TypeCatalogue().points;
    for (int p = 1; p <= 3; ++p) {
        const QString n = testPointName(p);
        TestPoint& tp = c.points[p - 1];
        tp.inlet = r.numberOr(n + ".Inlet", defaults[p - 1].inlet, false);
        tp.outlet = r.numberOr(n + ".Outlet", defaults[p - 1].outlet, false);
        tp.flow = r.number(n + ".Flow");
        tp.uncertainty = r.number(n + ".U", false);
        if (tp.uncertainty && *tp.uncertainty < 0)
            fail(kPointsSection, n + ".U", catalogueNumber(*tp.uncertainty),
                 QStringLiteral("an uncertainty is not negative"));
        if (!(tp.inlet > tp.outlet))
            fail(kPointsSection, n + ".Inlet", catalogueNumber(tp.inlet),
                 QStringLiteral("must be above ") + n + ".Outlet " + catalogueNumber(tp.outlet));
    }
    for (const MeterType& t : c.types) {
        if (t.test != TestKind::Complete)
            continue;
        for (int p = 1; p <= 3; ++p)
            if (!c.points[p - 1].flow)
                fail(kPointsSection, testPointName(p) + ".Flow", QString(),
                     QStringLiteral("type %1 is a complete meter: its test needs the flow").arg(t.code));
    }
    return c;
}

TypeCatalogue loadTypeCatalogue(const QString& path) {
    try {
        return readTypeCatalogue(IniDocument::fromFile(path));
    } catch (const std::exception& e) {
        throw CatalogueError(QDir::toNativeSeparators(path).toStdString() + ": " + e.what());
    }
}

namespace {

// A number whose stored text already reads as `v` keeps its spelling ("16.0" stays).
void setNumber(IniDocument& ini, const QString& section, const QString& key, double v) {
    const auto stored = ini.value(section, key);
    if (stored && parseNumber(*stored) == v)
        return;
    ini.setText(section, key, catalogueNumber(v));
}

} // namespace

void writeTypeCatalogue(IniDocument& ini, const TypeCatalogue& c) {
    for (const QString& section : ini.sections()) {
        if (section.compare(kPointsSection, Qt::CaseInsensitive) != 0 && !c.find(section))
            for (const QString& key : kTypeKeys)
                ini.remove(section, key);
    }
    auto setOptional = [&ini](const QString& section, const QString& key, std::optional<double> v) {
        if (v)
            setNumber(ini, section, key, *v);
        else
            ini.remove(section, key);
    };
    for (const MeterType& t : c.types) {
        const QString& s = t.code;
        ini.setText(s, QStringLiteral("Name"), t.name);
        ini.setText(s, QStringLiteral("Class"), QString::number(t.accuracyClass));
        setNumber(ini, s, QStringLiteral("Qp"), t.qp);
        setNumber(ini, s, QStringLiteral("Qi"), t.qi);
        setNumber(ini, s, QStringLiteral("DtMin"), t.deltaMin);
        setNumber(ini, s, QStringLiteral("DtMax"), t.deltaMax);
        setNumber(ini, s, QStringLiteral("PulseValue"), t.pulseValue);
        ini.setText(s, QStringLiteral("FlowSensorAt"),
                    t.flowSensorAt == heat::FlowSensorAt::Flow ? QStringLiteral("flow")
                                                               : QStringLiteral("return"));
        setNumber(ini, s, QStringLiteral("Pressure"), t.pressure);
        ini.setText(s, QStringLiteral("Test"),
                    t.test == TestKind::Calculator ? QStringLiteral("calculator")
                                                   : QStringLiteral("complete"));
        setOptional(s, QStringLiteral("EnergyResolution"), t.energyResolution);
        if (t.interval == TestInterval::FirstToFinal)
            ini.setText(s, QStringLiteral("Interval"), QStringLiteral("first-final"));
        else
            ini.remove(s, QStringLiteral("Interval"));
    }
    const QString& s = kPointsSection;
    for (int p = 1; p <= 3; ++p) {
        const QString n = testPointName(p);
        const TestPoint& tp = c.points[p - 1];
        setNumber(ini, s, n + ".Inlet", tp.inlet);
        setNumber(ini, s, n + ".Outlet", tp.outlet);
        setOptional(s, n + ".Flow", tp.flow);
        setOptional(s, n + ".U", tp.uncertainty);
    }
    ini.setText(s, QStringLiteral("DecisionRule"),
                c.rule == DecisionRule::Simple ? QStringLiteral("simple") : QStringLiteral("guarded"));
    ini.setText(s, QStringLiteral("Limits"),
                c.limits == LimitKind::Verification ? QStringLiteral("verification")
                                                    : QStringLiteral("in-service"));
    setNumber(ini, s, QStringLiteral("ResolutionShare"), c.resolutionShare);
}

void saveTypeCatalogue(const QString& path, const TypeCatalogue& catalogue) {
    updateSettingsFile(path, [&catalogue](IniDocument& ini) { writeTypeCatalogue(ini, catalogue); });
}
