#include "MeterTypesPage.h"

#include "MeterTypes.h"
#include "Settings.h"

namespace {

const QString& kPointsSection = testPointsSection();

QString pointKey(int point, const char* suffix) {
    return testPointName(point + 1) + QLatin1Char('.') + QLatin1String(suffix);
}

// A key with text is set, an empty one removed: the reader's default applies.
void setOrRemove(IniDocument& ini, const QString& section, const QString& key,
                 const QString& text) {
    if (text.isEmpty())
        ini.remove(section, key);
    else if (ini.value(section, key).value_or(QString()).trimmed() != text)
        ini.setText(section, key, text);
}

} // namespace

MeterTypesPage readMeterTypesPage(const IniDocument& ini) {
    MeterTypesPage page;
    for (const QString& section : ini.sections()) {
        if (!isTypeSection(ini, section))
            continue;
        MeterTypesPage::TypeRow row{section, {}};
        for (std::size_t c = 0; c < row.values.size(); ++c)
            row.values[c] =
                ini.text(section, QLatin1String(MeterTypesPage::kTypeKeys[c]), QString());
        page.types.push_back(std::move(row));
    }
    for (int p = 0; p < MeterTypesPage::kPoints; ++p)
        for (std::size_t c = 0; c < MeterTypesPage::kPointKeys.size(); ++c)
            page.testPoints[p][c] =
                ini.text(kPointsSection, pointKey(p, MeterTypesPage::kPointKeys[c]), QString());
    page.decisionRule = ini.text(kPointsSection, "DecisionRule", "simple").trimmed().toLower();
    page.limits = ini.text(kPointsSection, "Limits", "verification").trimmed().toLower();
    page.resolutionShare = ini.text(kPointsSection, "ResolutionShare", QString());
    return page;
}

MeterTypesPage readMeterTypesPageFile(const QString& path) {
    try {
        return readMeterTypesPage(IniDocument::fromFile(path));
    } catch (const std::exception&) {
        return readMeterTypesPage(IniDocument());
    }
}

void writeMeterTypesPage(IniDocument& ini, const MeterTypesPage& page) {
    QStringList codes;
    for (const MeterTypesPage::TypeRow& row : page.types) {
        const QString code = row.code.trimmed();
        if (code.isEmpty())
            continue;
        codes << code;
        for (std::size_t c = 0; c < row.values.size(); ++c)
            setOrRemove(ini, code, QLatin1String(MeterTypesPage::kTypeKeys[c]),
                        row.values[c].trimmed());
    }
    // Types no longer listed lose their keys; their comments stay.
    for (const QString& section : ini.sections()) {
        if (section.compare(kPointsSection, Qt::CaseInsensitive) == 0 ||
            codes.contains(section, Qt::CaseInsensitive))
            continue;
        for (const char* key : MeterTypesPage::kTypeKeys)
            ini.remove(section, QLatin1String(key));
        ini.remove(section, QStringLiteral("Interval"));
    }
    for (int p = 0; p < MeterTypesPage::kPoints; ++p)
        for (std::size_t c = 0; c < MeterTypesPage::kPointKeys.size(); ++c)
            setOrRemove(ini, kPointsSection, pointKey(p, MeterTypesPage::kPointKeys[c]),
                        page.testPoints[p][c].trimmed());
    auto choice = [&ini](const char* key, const QString& text, const char* fallback) {
        if (text != QLatin1String(fallback) || ini.value(kPointsSection, QLatin1String(key)))
            setOrRemove(ini, kPointsSection, QLatin1String(key), text);
    };
    choice("DecisionRule", page.decisionRule, "simple");
    choice("Limits", page.limits, "verification");
    setOrRemove(ini, kPointsSection, QStringLiteral("ResolutionShare"),
                page.resolutionShare.trimmed());
}
