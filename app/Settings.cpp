#include "Settings.h"

#include <type_traits>
#include <variant>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

// Values are bytes in the system code page; no wide-character conversion is needed.
#define SI_NO_CONVERSION
// Debian's header keeps the template bodies behind this switch; this is the one user.
#define SI_IMPLEMENTATION
#include <SimpleIni.h>

namespace {

// Values go to the file in the system's 8-bit encoding, as settings files written on Windows hold them.
std::string toStore(const QString& s) {
    return s.toLocal8Bit().toStdString();
}

QString fromStore(const char* s) {
    return QString::fromLocal8Bit(s);
}

} // namespace

std::optional<int> parseProfileInt(const QString& text) {
    QString t = text.trimmed();
    if (t.isEmpty()) {
        return std::nullopt;
    }
    bool negative = false;
    if (t.front() == u'+' || t.front() == u'-') {
        negative = t.front() == u'-';
        t.remove(0, 1);
    }
    int base = 10;
    if (t.size() > 2 && t[0] == u'0' && (t[1] == u'x' || t[1] == u'X')) {
        base = 16;
        t.remove(0, 2);
    }
    if (t.isEmpty()) {
        return std::nullopt;
    }
    for (QChar c : t) {
        const bool digit = base == 16
                               ? (c.isDigit() || (c.toLower() >= u'a' && c.toLower() <= u'f'))
                               : (c >= u'0' && c <= u'9');
        if (!digit) {
            return std::nullopt;
        }
    }
    bool ok = false;
    const qlonglong v = t.toLongLong(&ok, base);
    if (!ok) {
        return std::nullopt;
    }
    const qlonglong signedV = negative ? -v : v;
    // Hexadecimal values up to 0xFFFFFFFF wrap to a negative 32-bit number, as they always did.
    if (base == 16 && !negative && v <= 0xFFFFFFFFLL) {
        return static_cast<int>(static_cast<quint32>(v));
    }
    if (signedV < INT32_MIN || signedV > INT32_MAX) {
        return std::nullopt;
    }
    return static_cast<int>(signedV);
}

struct IniDocument::Impl {
    CSimpleIniA ini{false, false, false};
    bool crlf = false;

    Impl() { ini.SetSpaces(false); }
};

IniDocument::IniDocument() : d(std::make_unique<Impl>()) {
}
IniDocument::~IniDocument() = default;
IniDocument::IniDocument(IniDocument&&) noexcept = default;
IniDocument& IniDocument::operator=(IniDocument&&) noexcept = default;

IniDocument IniDocument::fromBytes(const QByteArray& data) {
    IniDocument doc;
    doc.d->crlf = data.contains("\r\n");
    if (doc.d->ini.LoadData(data.constData(), static_cast<size_t>(data.size())) < 0) {
        throw SettingsError("Can not parse settings");
    }
    return doc;
}

IniDocument IniDocument::fromFile(const QString& path) {
    const QFileInfo info(path);
    if (!info.exists()) {
        return IniDocument();
    }
    if (info.isDir()) {
        throw SettingsError(QStringLiteral("%1 is a directory").arg(path).toStdString());
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw SettingsError(file.errorString().toStdString());
    }
    const QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        throw SettingsError(file.errorString().toStdString());
    }
    return fromBytes(data);
}

QByteArray IniDocument::toBytes() const {
    std::string out;
    if (d->ini.Save(out) < 0) {
        throw SettingsError("Can not format settings");
    }
    QByteArray bytes = QByteArray::fromStdString(out);
    // One blank line between sections is enough.
    bytes.replace("\n\n\n[", "\n\n[");
    if (d->crlf) {
        bytes.replace("\r\n", "\n");
        bytes.replace("\n", "\r\n");
    }
    return bytes;
}

void IniDocument::saveTo(const QString& path) const {
    const QByteArray bytes = toBytes();
    const QFileInfo info(path);
    // A write-protected file stays as it is, also for a user whom the system would let replace
    // it (the renaming save below would otherwise go through).
    // (WriteUser is left out: it reports what the current user may do, which for root is all.)
    constexpr auto anyWrite =
        QFileDevice::WriteOwner | QFileDevice::WriteGroup | QFileDevice::WriteOther;
    if (info.exists() && info.isFile() && !(info.permissions() & anyWrite)) {
        throw SettingsError(QStringLiteral("Existing file %1 is not writable")
                                .arg(QDir::toNativeSeparators(path))
                                .toStdString());
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        throw SettingsError(file.errorString().toStdString());
    }
    if (file.write(bytes) != bytes.size()) {
        const QString error = file.errorString();
        file.cancelWriting();
        throw SettingsError(error.toStdString());
    }
    if (!file.commit()) {
        throw SettingsError(file.errorString().toStdString());
    }
}

std::optional<QString> IniDocument::value(const QString& section, const QString& key) const {
    const char* v = d->ini.GetValue(toStore(section).c_str(), toStore(key).c_str(), nullptr);
    if (!v) {
        return std::nullopt;
    }
    return fromStore(v);
}

QString IniDocument::text(const QString& section, const QString& key,
                          const QString& fallback) const {
    return value(section, key).value_or(fallback);
}

bool IniDocument::boolean(const QString& section, const QString& key, bool fallback) const {
    return integer(section, key, fallback ? 1 : 0) != 0;
}

int IniDocument::integer(const QString& section, const QString& key, int fallback) const {
    const auto v = value(section, key);
    if (!v) {
        return fallback;
    }
    return parseProfileInt(*v).value_or(fallback);
}

void IniDocument::setText(const QString& section, const QString& key, const QString& value) {
    // A line break inside a value would start a new line of the file and be read back as a
    // stray key; the value is kept on its own line instead.
    QString oneLine = value;
    oneLine.replace(u'\r', u' ').replace(u'\n', u' ');
    if (d->ini.SetValue(toStore(section).c_str(), toStore(key).c_str(), toStore(oneLine).c_str()) <
        0) {
        throw SettingsError("Can not store setting " + toStore(key));
    }
}

QStringList IniDocument::keys(const QString& section) const {
    CSimpleIniA::TNamesDepend names;
    d->ini.GetAllKeys(toStore(section).c_str(), names);
    names.sort(CSimpleIniA::Entry::LoadOrder());
    QStringList out;
    for (const CSimpleIniA::Entry& e : names) {
        out << fromStore(e.pItem);
    }
    return out;
}

void IniDocument::remove(const QString& section, const QString& key) {
    d->ini.Delete(toStore(section).c_str(), toStore(key).c_str(), false);
}

void IniDocument::setBoolean(const QString& section, const QString& key, bool value) {
    setText(section, key, value ? QStringLiteral("1") : QStringLiteral("0"));
}

void IniDocument::setInteger(const QString& section, const QString& key, int value) {
    setText(section, key, QString::number(value));
}

namespace {
const QString kMbus = QStringLiteral("Mbus");
const QString kModbus = QStringLiteral("Modbus");
const QString kGenerator = QStringLiteral("Generator");
const QString kExcel = QStringLiteral("MSExcel");

// One key of the settings file and the field it fills; the tables list them in file order.
template <class S> struct Key {
    const QString& section;
    const char* name;
    std::variant<QString S::*, bool S::*, int S::*> field;
};

const Key<MainSettings> mainKeys[] = {
    {kMbus, "Port", &MainSettings::mbusPort},
    {kMbus, "Speed", &MainSettings::mbusSpeed},
    {kMbus, "Parity", &MainSettings::mbusParity},
    {kMbus, "UseMbus", &MainSettings::useMbus},
    {kMbus, "MeterAddress", &MainSettings::meterAddress},
    {kMbus, "Timeout", &MainSettings::timeout},
    {kModbus, "UseModbus", &MainSettings::useModbus},
    {kModbus, "NoReg", &MainSettings::modbusReg},
    {kModbus, "Count", &MainSettings::modbusCount},
    {kModbus, "RegType", &MainSettings::modbusRegType},
    {kGenerator, "Port", &MainSettings::generatorPort},
    {kGenerator, "Speed", &MainSettings::generatorSpeed},
    {kGenerator, "Parity", &MainSettings::generatorParity},
    {kGenerator, "Frequency", &MainSettings::frequency},
    {kGenerator, "Duration", &MainSettings::duration},
    {kGenerator, "AutoSet", &MainSettings::autoSet},
    {kExcel, "Path", &MainSettings::excelPath},
};

const Key<LayoutSettings> layoutKeys[] = {
    {kExcel, "FirstID", &LayoutSettings::firstId},
    {kExcel, "FirstVer", &LayoutSettings::firstVer},
    {kExcel, "FirstTemp", &LayoutSettings::firstTemp},
    {kExcel, "DistanceNext", &LayoutSettings::distanceNext},
    {kExcel, "ActiveSheet", &LayoutSettings::activeSheet},
    {kExcel, "Type1", &LayoutSettings::type1},
    {kExcel, "Type2", &LayoutSettings::type2},
    {kExcel, "2003", &LayoutSettings::excel2003},
    {kExcel, "2010", &LayoutSettings::excel2010},
};

template <class S, std::size_t N>
S readKeys(const IniDocument& ini, const Key<S> (&keys)[N], const S& defaults) {
    S s = defaults;
    for (const Key<S>& k : keys) {
        const QString name = QLatin1String(k.name);
        std::visit(
            [&](auto field) {
                using T = std::remove_cvref_t<decltype(s.*field)>;
                if constexpr (std::is_same_v<T, QString>) {
                    s.*field = ini.text(k.section, name, defaults.*field);
                } else if constexpr (std::is_same_v<T, bool>) {
                    s.*field = ini.boolean(k.section, name, defaults.*field);
                } else {
                    s.*field = ini.integer(k.section, name, defaults.*field);
                }
            },
            k.field);
    }
    return s;
}

template <class S, std::size_t N>
void writeKeys(IniDocument& ini, const Key<S> (&keys)[N], const S& s) {
    for (const Key<S>& k : keys) {
        const QString name = QLatin1String(k.name);
        std::visit(
            [&](auto field) {
                using T = std::remove_cvref_t<decltype(s.*field)>;
                if constexpr (std::is_same_v<T, QString>) {
                    ini.setText(k.section, name, s.*field);
                } else if constexpr (std::is_same_v<T, bool>) {
                    ini.setBoolean(k.section, name, s.*field);
                } else {
                    ini.setInteger(k.section, name, s.*field);
                }
            },
            k.field);
    }
}
} // namespace

MainSettings defaultMainSettings(const QString& appDir) {
    MainSettings s;
    s.mbusPort = QStringLiteral("COM1");
    s.mbusSpeed = QStringLiteral("2400");
    s.mbusParity = QStringLiteral("Even");
    s.useMbus = true;
    s.meterAddress = QStringLiteral("1");
    s.timeout = QStringLiteral("650");
    s.useModbus = false;
    s.modbusReg = QStringLiteral("18100");
    s.modbusCount = QStringLiteral("2");
    s.modbusRegType = false;
    s.generatorPort = QStringLiteral("COM2");
    s.generatorSpeed = QStringLiteral("19200");
    s.generatorParity = QStringLiteral("None");
    s.frequency = QStringLiteral("50");
    s.duration = QStringLiteral("600");
    s.autoSet = false;
    QString dir = QDir::toNativeSeparators(appDir);
    if (!dir.endsWith(QDir::separator())) {
        dir += QDir::separator();
    }
    s.excelPath = dir;
    return s;
}

MainSettings readMainSettings(const IniDocument& ini, const QString& appDir) {
    return readKeys(ini, mainKeys, defaultMainSettings(appDir));
}

void writeMainSettings(IniDocument& ini, const MainSettings& s) {
    writeKeys(ini, mainKeys, s);
}

LayoutSettings defaultLayoutSettings() {
    LayoutSettings s;
    s.firstId = QStringLiteral("B4");
    s.firstVer = QStringLiteral("B10");
    s.firstTemp = QStringLiteral("B12");
    s.distanceNext = QStringLiteral("9");
    s.activeSheet = 2;
    s.excel2003 = false;
    s.excel2010 = true;
    return s;
}

LayoutSettings readLayoutSettings(const IniDocument& ini) {
    return readKeys(ini, layoutKeys, defaultLayoutSettings());
}

void writeLayoutSettings(IniDocument& ini, const LayoutSettings& s) {
    writeKeys(ini, layoutKeys, s);
}
