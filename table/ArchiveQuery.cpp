#include "ArchiveQuery.h"

#include "AnsiText.h"
#include "CsvWriter.h"
#include "LineEscape.h"

#include <QIODevice>
#include <QtEndian>
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr std::array<ArchiveField, ArchiveFieldCount> kFields = {{
    {"serial", 0, 16, "Serial"},
    {"address", 17, 3, "Address"},
    {"deviceType", 21, 2, "Type"},
    {"value1", 24, 10, "Value 1"},
    {"value2", 35, 10, "Value 2"},
    {"value3", 46, 10, "Value 3"},
    {"value4", 57, 10, "Value 4"},
    {"pulses1", 68, 6, "Pulses 1"},
    {"pulses2", 75, 6, "Pulses 2"},
    {"pulses3", 82, 6, "Pulses 3"},
    {"pulses4", 89, 6, "Pulses 4"},
    {"deltaT1", 96, 6, "\u0394T 1"},
    {"deltaT2", 103, 6, "\u0394T 2"},
    {"deltaT3", 110, 6, "\u0394T 3"},
    {"deltaT4", 117, 6, "\u0394T 4"},
    {"diffPulses", 124, 6, "Pulses Final-Third"},
    {"msrDate", 131, 10, "Date"},
    {"msrTime", 142, 8, "Time"},
    {"forwardTemp", 151, 6, "Inlet temp"},
    {"returnTemp", 158, 6, "Outlet temp"},
    {"checkno", MeasuresChecknoOffset, 0, "Pass"},
}};

constexpr qint64 kRecordsPerBlock = 4096;

bool isAscii(QByteArrayView bytes) {
    return std::all_of(bytes.begin(), bytes.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

} // namespace

const std::array<ArchiveField, ArchiveFieldCount>& archiveFields() {
    return kFields;
}

QByteArrayView archiveFieldBytes(const char* rec, int field) {
    const ArchiveField& f = kFields[field];
    if (f.capacity == 0) {
        return {};
    }
    const int length = std::min<int>(static_cast<unsigned char>(rec[f.offset]), f.capacity);
    return QByteArrayView(rec + f.offset + 1, length);
}

qint32 archiveCheckno(const char* rec) {
    return qFromLittleEndian<qint32>(rec + MeasuresChecknoOffset);
}

QString archiveFieldText(const char* rec, int field) {
    if (field == ArchiveChecknoField) {
        return QString::number(archiveCheckno(rec));
    }
    const QByteArrayView bytes = archiveFieldBytes(rec, field);
    // Plain ASCII reads the same in every 8-bit code page and in UTF-8.
    return isAscii(bytes) ? QString::fromLatin1(bytes) : fromAnsi(bytes);
}

void appendArchiveFieldUtf8(std::string& out, const char* rec, int field) {
    if (field == ArchiveChecknoField) {
        char digits[11];
        out.append(digits, std::to_chars(digits, digits + 11, archiveCheckno(rec)).ptr);
        return;
    }
    const QByteArrayView bytes = archiveFieldBytes(rec, field);
    // Well-formed UTF-8 decodes and encodes back to the bytes it came from.
    if (isAscii(bytes) || isUtf8(bytes)) {
        out.append(bytes.data(), static_cast<std::size_t>(bytes.size()));
    } else {
        appendWindows1251AsUtf8(out, bytes);
    }
}

std::string archiveCsvHeader() {
    std::string out;
    CsvWriter csv(out);
    for (const ArchiveField& f : kFields) {
        csv.field(std::string_view(f.name));
    }
    csv.endRow();
    return out;
}

namespace {

// Bytes of the record that hold field text (after each length byte, up to its capacity).
constexpr std::array<bool, MeasuresSize> kTextBytes = [] {
    std::array<bool, MeasuresSize> t{};
    for (int f = 0; f < ArchiveChecknoField; ++f) {
        for (int i = 1; i <= kFields[f].capacity; ++i) {
            t[static_cast<std::size_t>(kFields[f].offset + i)] = true;
        }
    }
    return t;
}();

// The listing's forms differ in the characters they escape or quote.
enum class RowForm { Csv, Tab, Json };

// True when the byte, where it lies in a field's text, may need more than a copy: a byte above
// 0x7F (a text that may need decoding) or a character the form escapes or quotes.
template <RowForm form> constexpr bool needsCare(unsigned char c) {
    if (c >= 0x80) {
        return true;
    }
    switch (form) {
    case RowForm::Csv:
        return c == ',' || c == '"' || c == '\r' || c == '\n';
    case RowForm::Tab:
        return c == '\\' || c == '\t' || c == '\r' || c == '\n';
    case RowForm::Json:
        return c < 0x20 || c == '"' || c == '\\';
    }
    return true;
}

// True when no text byte of the record (stored or stale beyond a length) needs care: then every
// field is ASCII that the form takes as it stands. For CSV and tabs: stale bytes are mostly
// zeros, which neither form minds.
template <RowForm form> bool copyableRecord(const char* rec) {
#if defined(__SSE2__)
    // Sixteen bytes at a time; the last block overlaps the one before so as not to read past
    // the record.
    static const auto kMasks = [] {
        std::array<int, 11> masks{};
        for (int block = 0; block < 11; ++block) {
            const int start = block < 10 ? 16 * block : MeasuresSize - 16;
            for (int i = 0; i < 16; ++i) {
                masks[static_cast<std::size_t>(block)] |=
                    kTextBytes[static_cast<std::size_t>(start + i)] ? 1 << i : 0;
            }
        }
        return masks;
    }();
    auto is = [](__m128i x, char c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(c)); };
    int bad = 0;
    for (int block = 0; block < 11; ++block) {
        const int start = block < 10 ? 16 * block : MeasuresSize - 16;
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rec + start));
        __m128i hits;
        if constexpr (form == RowForm::Csv) {
            // x itself: its top bits are the bytes above 0x7F
            hits = _mm_or_si128(_mm_or_si128(is(x, ','), is(x, '"')),
                                _mm_or_si128(_mm_or_si128(is(x, '\r'), is(x, '\n')), x));
        } else {
            static_assert(form == RowForm::Tab);
            hits = _mm_or_si128(_mm_or_si128(is(x, '\\'), is(x, '\t')),
                                _mm_or_si128(_mm_or_si128(is(x, '\r'), is(x, '\n')), x));
        }
        bad |= _mm_movemask_epi8(hits) & kMasks[static_cast<std::size_t>(block)];
    }
    return bad == 0;
#else
    for (std::size_t i = 0; i < MeasuresSize; ++i) {
        if (kTextBytes[i] && needsCare<form>(static_cast<unsigned char>(rec[i]))) {
            return false;
        }
    }
    return true;
#endif
}

// Each field is copied with one fixed-size copy that may pass its length: 16 bytes where they
// lie inside the record, else 8.
constexpr std::array<int, ArchiveChecknoField> kCopyBytes = [] {
    std::array<int, ArchiveChecknoField> t{};
    for (int f = 0; f < ArchiveChecknoField; ++f) {
        t[static_cast<std::size_t>(f)] = kFields[f].offset + 1 + 16 <= MeasuresSize ? 16 : 8;
    }
    return t;
}();
static_assert([] {
    for (int f = 0; f < ArchiveChecknoField; ++f) {
        if (kFields[f].capacity > kCopyBytes[static_cast<std::size_t>(f)] ||
            kFields[f].offset + 1 + kCopyBytes[static_cast<std::size_t>(f)] > MeasuresSize) {
            return false;
        }
    }
    return true;
}());

// Copies the text of field `f` to `p` with one copy of kCopyBytes; returns the text's end.
char* copyField(char* p, const char* rec, int f) {
    const ArchiveField& field = kFields[f];
    const char* bytes = rec + field.offset + 1;
    if (kCopyBytes[static_cast<std::size_t>(f)] == 16) {
        std::memcpy(p, bytes, 16);
    } else {
        std::memcpy(p, bytes, 8);
    }
    return p + std::min<int>(static_cast<unsigned char>(rec[field.offset]), field.capacity);
}

// Copies the text of field `f` like copyField and sets in `care` a bit for each of the text's
// bytes that needs care in JSON. Unlike copyableRecord(), it looks at the text alone: JSON
// escapes the zeros that usually lie after it.
char* copyJsonField(char* p, const char* rec, int f, int& care) {
    const ArchiveField& field = kFields[f];
    const char* bytes = rec + field.offset + 1;
    const int length = std::min<int>(static_cast<unsigned char>(rec[field.offset]), field.capacity);
#if defined(__SSE2__)
    const __m128i x = kCopyBytes[static_cast<std::size_t>(f)] == 16
                          ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes))
                          : _mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x);
    // A signed comparison: bytes above 0x7F count as below 0x20 too.
    const __m128i hits = _mm_or_si128(_mm_cmplt_epi8(x, _mm_set1_epi8(0x20)),
                                      _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')),
                                                   _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))));
    care |= _mm_movemask_epi8(hits) & ((1 << length) - 1);
#else
    copyField(p, rec, f);
    for (int i = 0; i < length; ++i) {
        care |= needsCare<RowForm::Json>(static_cast<unsigned char>(bytes[i])) ? 1 : 0;
    }
#endif
    return p + length;
}

constexpr int kSumOfCapacities = [] {
    int sum = 0;
    for (const ArchiveField& f : kFields) {
        sum += f.capacity;
    }
    return sum;
}();

// The most a row of separated fields takes, with the room the last fixed-size copy may pass
// its text by.
constexpr std::size_t kMostSeparatedRow = kSumOfCapacities + ArchiveChecknoField + 11 + 2 + 16;

// A row of CSV or tab-separated text of a record that copyableRecord() passed: the texts as
// they lie, `separator` between them, then `checkno` and `end`.
void appendCopiedRow(std::string& out, const char* rec, char separator, std::string_view end) {
    const std::size_t start = out.size();
    out.resize(start + kMostSeparatedRow);
    char* p = out.data() + start;
    for (int f = 0; f < ArchiveChecknoField; ++f) {
        p = copyField(p, rec, f);
        *p++ = separator;
    }
    p = std::to_chars(p, p + 11, archiveCheckno(rec)).ptr;
    p = std::copy(end.begin(), end.end(), p);
    out.resize(static_cast<std::size_t>(p - out.data()));
}

// A JSON object's text before each value: `{"serial":"`, `","address":"` and so on to
// `","checkno":`. Each is copied with one copy of kJsonLeadRoom bytes.
constexpr std::size_t kJsonLeadRoom = 32;
struct JsonLead {
    char text[kJsonLeadRoom];
    std::size_t size;
};
constexpr std::array<JsonLead, ArchiveFieldCount> kJsonLeads = [] {
    std::array<JsonLead, ArchiveFieldCount> leads{};
    for (int f = 0; f < ArchiveFieldCount; ++f) {
        JsonLead& lead = leads[static_cast<std::size_t>(f)];
        auto put = [&lead](const char* text) {
            while (*text) {
                lead.text[lead.size++] = *text++;
            }
        };
        put(f == 0 ? "{\"" : "\",\"");
        put(kFields[f].name);
        put(f == ArchiveChecknoField ? "\":" : "\":\"");
    }
    return leads;
}();
static_assert([] {
    for (const JsonLead& lead : kJsonLeads) {
        if (lead.size >= kJsonLeadRoom) {
            return false;
        }
    }
    return true;
}());

constexpr std::size_t kMostJsonRow = [] {
    std::size_t most = kSumOfCapacities + 11 + 2 + kJsonLeadRoom;
    for (const JsonLead& lead : kJsonLeads) {
        most += lead.size;
    }
    return most;
}();

// The characters of a JSON string as nlohmann::json's dump() writes them (without its quotes):
// the quote and the backslash escaped, the controls below U+0020 as \b \t \n \f \r or \u00xx,
// every other character, UTF-8 included, as it is.
void appendJsonEscaped(std::string& out, std::string_view utf8) {
    std::size_t pending = 0; // the first byte not yet written
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            continue;
        }
        out.append(utf8.data() + pending, i - pending);
        pending = i + 1;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default: {
            const char hex[] = "0123456789abcdef";
            const char escape[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            out.append(escape, sizeof escape);
        }
        }
    }
    out.append(utf8.data() + pending, utf8.size() - pending);
}

} // namespace

// Nearly every record needs no care: its fields are copied as they lie into room made once for
// the row. The others go field by field through the decoded text.

void appendArchiveCsvRow(std::string& out, const char* rec) {
    if (copyableRecord<RowForm::Csv>(rec)) {
        appendCopiedRow(out, rec, ',', "\r\n");
        return;
    }
    CsvWriter csv(out);
    std::string text;
    for (int f = 0; f < ArchiveFieldCount; ++f) {
        text.clear();
        appendArchiveFieldUtf8(text, rec, f);
        csv.field(text);
    }
    csv.endRow();
}

void appendArchiveTabRow(std::string& out, const char* rec) {
    if (copyableRecord<RowForm::Tab>(rec)) {
        appendCopiedRow(out, rec, '\t', "\n");
        return;
    }
    std::string text;
    for (int f = 0; f < ArchiveFieldCount; ++f) {
        if (f > 0) {
            out += '\t';
        }
        text.clear();
        appendArchiveFieldUtf8(text, rec, f);
        appendLineEscaped(out, text, TabEscape::Escape);
    }
    out += '\n';
}

void appendArchiveJsonRow(std::string& out, const char* rec) {
    const JsonLead& checknoLead = kJsonLeads[ArchiveChecknoField];
    const std::size_t start = out.size();
    out.resize(start + kMostJsonRow);
    char* p = out.data() + start;
    int care = 0;
    for (int f = 0; f < ArchiveChecknoField; ++f) {
        const JsonLead& lead = kJsonLeads[static_cast<std::size_t>(f)];
        std::memcpy(p, lead.text, kJsonLeadRoom);
        p = copyJsonField(p + lead.size, rec, f, care);
    }
    if (care == 0) {
        std::memcpy(p, checknoLead.text, kJsonLeadRoom);
        p = std::to_chars(p + checknoLead.size, p + checknoLead.size + 11, archiveCheckno(rec)).ptr;
        *p++ = '}';
        *p++ = '\n';
        out.resize(static_cast<std::size_t>(p - out.data()));
        return;
    }
    out.resize(start);
    std::string text;
    for (int f = 0; f < ArchiveChecknoField; ++f) {
        const JsonLead& lead = kJsonLeads[static_cast<std::size_t>(f)];
        out.append(lead.text, lead.size);
        text.clear();
        appendArchiveFieldUtf8(text, rec, f);
        appendJsonEscaped(out, text);
    }
    out.append(checknoLead.text, checknoLead.size);
    appendArchiveFieldUtf8(out, rec, ArchiveChecknoField);
    out += "}\n";
}

std::optional<QDate> parseFilterDate(const QString& text) {
    const QDate d = QDate::fromString(text.trimmed(), QStringLiteral("dd.MM.yyyy"));
    if (!d.isValid()) {
        return std::nullopt;
    }
    return d;
}

ArchiveMatcher::ArchiveMatcher(ArchiveFilter filter, QLocale locale)
    : m_filter(std::move(filter)), m_locale(std::move(locale)) {
    // An ASCII needle is found in the stored bytes exactly where it is found in the decoded
    // text: no code page maps a byte above 0x7F to ASCII.
    bool ascii = true;
    for (QChar c : m_filter.serialContains) {
        ascii = ascii && c.unicode() < 0x80;
    }
    if (ascii) {
        m_serialBytes = m_filter.serialContains.toLatin1();
    }
}

bool ArchiveMatcher::matches(const char* rec) {
    if (m_filter.pass && archiveCheckno(rec) != *m_filter.pass) {
        return false;
    }
    if (!m_filter.serialContains.isEmpty()) {
        const QByteArrayView serial = archiveFieldBytes(rec, ArchiveSerialField);
        const bool found = !m_serialBytes.isEmpty()
                               ? serial.indexOf(QByteArrayView(m_serialBytes)) >= 0
                               : fromAnsi(serial).contains(m_filter.serialContains);
        if (!found) {
            return false;
        }
    }
    if (m_filter.from || m_filter.to) {
        const QByteArrayView raw = archiveFieldBytes(rec, ArchiveDateField);
        const QByteArray key = raw.toByteArray();
        auto it = m_dates.constFind(key);
        if (it == m_dates.constEnd()) {
            // Bounded: a date field holds at most 10 bytes, but a damaged archive could hold
            // any of them, so the memo is emptied rather than left to grow without end.
            if (m_dates.size() > 100000) {
                m_dates.clear();
            }
            it = m_dates.insert(key,
                                parseRecordDate(archiveFieldText(rec, ArchiveDateField), m_locale));
        }
        const std::optional<QDate>& date = *it;
        if (!date || (m_filter.from && *date < *m_filter.from) ||
            (m_filter.to && *date > *m_filter.to)) {
            return false;
        }
    }
    return true;
}

qint64 forEachRecord(QIODevice& device, const std::function<void(qint64, const char*)>& onRecord,
                     qint64* tornBytes) {
    std::vector<char> buffer(static_cast<std::size_t>(kRecordsPerBlock) * MeasuresSize);
    qint64 filled = 0;
    qint64 records = 0;
    while (true) {
        const qint64 got =
            device.read(buffer.data() + filled, static_cast<qint64>(buffer.size()) - filled);
        if (got < 0) {
            const QString text = device.errorString();
            throw ArchiveError(text.isEmpty() ? QStringLiteral("Read error") : text);
        }
        if (got == 0) {
            break;
        }
        filled += got;
        const qint64 whole = filled / MeasuresSize;
        for (qint64 k = 0; k < whole; ++k) {
            onRecord(records + k, buffer.data() + k * MeasuresSize);
        }
        records += whole;
        const qint64 rest = filled - whole * MeasuresSize;
        std::memmove(buffer.data(), buffer.data() + whole * MeasuresSize, rest);
        filled = rest;
    }
    if (tornBytes) {
        *tornBytes = filled;
    }
    return records;
}

ArchiveCheck checkArchive(QIODevice& device) {
    ArchiveCheck check;
    check.records = forEachRecord(
        device,
        [&](qint64 index, const char* rec) {
            bool overLong = false;
            for (int f = 0; f < ArchiveChecknoField; ++f) {
                const int length = static_cast<unsigned char>(rec[kFields[f].offset]);
                if (length > kFields[f].capacity) {
                    overLong = true;
                    if (check.overLong.size() < ArchiveCheck::kOverLongKept) {
                        check.overLong.push_back({index, f, length});
                    }
                }
            }
            check.overLongRecords += overLong ? 1 : 0;
        },
        &check.tornBytes);
    return check;
}
