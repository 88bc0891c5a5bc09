#include "DecodeText.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace decodetext {

using mbus::MbusDecode;

namespace {

constexpr auto kDigitPairs = [] {
    std::array<char, 200> t{};
    for (int v = 0; v < 100; ++v) {
        t[2 * v] = static_cast<char>('0' + v / 10);
        t[2 * v + 1] = static_cast<char>('0' + v % 10);
    }
    return t;
}();

// The decimal digits of v, exactly `digits` of them (leading zeros where v has fewer).
char* digitsText(char* out, std::uint64_t v, int digits) {
    char* const end = out + digits;
    char* d = end;
    while (d - out >= 2) {
        d -= 2;
        std::memcpy(d, &kDigitPairs[2 * (v % 100)], 2);
        v /= 100;
    }
    if (d > out) {
        *--d = static_cast<char>('0' + v % 10);
    }
    return end;
}

[[gnu::noinline]] char* manyDigitsText(char* out, std::uint64_t v);

int digitCount(std::uint64_t v) {
    int digits = 1;
    for (; v >= 100; v /= 100) {
        digits += 2;
    }
    return v >= 10 ? digits + 1 : digits;
}

char* manyDigitsText(char* out, std::uint64_t v) {
    if (v < 10000) {
        std::memcpy(out, &kDigitPairs[2 * (v / 100)], 2);
        std::memcpy(out + 2, &kDigitPairs[2 * (v % 100)], 2);
        return out + 4;
    }
    if (v < 100000) {
        const auto high = static_cast<unsigned>(v / 100);
        *out = static_cast<char>('0' + high / 100);
        std::memcpy(out + 1, &kDigitPairs[2 * (high % 100)], 2);
        std::memcpy(out + 3, &kDigitPairs[2 * (v % 100)], 2);
        return out + 5;
    }
    return digitsText(out, v, digitCount(v));
}

[[gnu::always_inline]] inline char* unsignedText(char* out, std::uint64_t v) {
    // Most integers of a telegram's text are codes and counts below 1000.
    if (v < 10) {
        *out = static_cast<char>('0' + v);
        return out + 1;
    }
    if (v < 100) {
        std::memcpy(out, &kDigitPairs[2 * v], 2);
        return out + 2;
    }
    if (v < 1000) {
        *out = static_cast<char>('0' + v / 100);
        std::memcpy(out + 1, &kDigitPairs[2 * (v % 100)], 2);
        return out + 3;
    }
    return manyDigitsText(out, v);
}

[[gnu::always_inline]] inline char* integerText(char* out, long v) {
    if (v < 0) {
        *out++ = '-';
        return unsignedText(out, 0 - static_cast<std::uint64_t>(v));
    }
    return unsignedText(out, static_cast<std::uint64_t>(v));
}

} // namespace

void Text::grow(std::size_t n) {
    const std::size_t capacity = std::max({m_capacity * 2, m_size + n, std::size_t{4096}});
    auto data = std::make_unique_for_overwrite<char[]>(capacity);
    if (m_size > 0) {
        std::memcpy(data.get(), m_data.get(), m_size);
    }
    m_data = std::move(data);
    m_capacity = capacity;
}

void Text::integer(long v) {
    char* const at = room(24);
    m_size += static_cast<std::size_t>(integerText(at, v) - at);
}

void Text::number(double v) {
    char* const at = room(64);
    m_size += static_cast<std::size_t>(shortestDouble(at, v) - at);
}

namespace {

constexpr double kPowersOfTen[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6};

constexpr std::uint64_t kIntegerPowersOfTen[] = {1, 10, 100, 1000, 10000, 100000, 1000000};

// scaled / 10^decimals with its `decimals` decimals: "45.2", "0.05".
char* fixedText(char* out, std::uint64_t scaled, int decimals) {
    const std::uint64_t unit = kIntegerPowersOfTen[decimals];
    out = unsignedText(out, scaled / unit);
    *out++ = '.';
    return digitsText(out, scaled % unit, decimals);
}

// A whole number in the shorter of the fixed and the exponent form, fixed on a tie, as
// std::to_chars chooses: 100000 is "1e+05", 120000 stays "120000".
char* wholeNumberText(char* out, long v) {
    char* const end = integerText(out, v);
    char* const first = out + (v < 0 ? 1 : 0);
    const auto digits = static_cast<int>(end - first);
    if (digits < 6) {
        return end; // below 10^5 the exponent form is never shorter
    }
    int significant = digits;
    while (first[significant - 1] == '0') {
        --significant;
    }
    const int exponentLength = (significant == 1 ? 1 : significant + 1) + 4; // "1.2e+08"
    if (digits <= exponentLength) {
        return end;
    }
    return std::to_chars(out, out + 64, static_cast<double>(v)).ptr;
}

constexpr std::uint64_t kLongPowersOfTen[] = {1,
                                              10,
                                              100,
                                              1000,
                                              10000,
                                              100000,
                                              1000000,
                                              10000000,
                                              100000000,
                                              1000000000,
                                              10000000000,
                                              100000000000,
                                              1000000000000,
                                              10000000000000,
                                              100000000000000,
                                              1000000000000000,
                                              10000000000000000,
                                              100000000000000000,
                                              1000000000000000000,
                                              10000000000000000000u};

// Fewest decimals k for which 10^k is at least 2^s, s up to 62.
constexpr auto kDecimalsForShift = [] {
    std::array<std::uint8_t, 63> t{};
    for (int shift = 0; shift < 63; ++shift) {
        std::uint8_t k = 0;
        while (kLongPowersOfTen[k] < std::uint64_t{1} << shift) {
            ++k;
        }
        t[static_cast<std::size_t>(shift)] = k;
    }
    return t;
}();

// The shortest fixed text of a magnitude from 10^-3 to 10^9 that needs seven decimals or more
// (45.300000000000004, the double nearest 453 times 0.1), or nullptr to leave it to
// std::to_chars. The magnitude is m 2^-s exactly; the numbers that read back as it form the
// interval of half an ulp on either side, ends included when m is even. With kMax decimals,
// 10^kMax >= 2^s, that interval is longer than one unit and holds whole numbers a to b; the
// fewest decimals k are kMax less the most trailing zeros of a number from a to b, and the text
// is the number with k decimals nearest the magnitude, a tie to the even one. That is what
// std::to_chars writes, found in exact 128-bit arithmetic; in this range the fixed form is never
// longer than the exponent form.
char* longDecimalText(char* out, double magnitude) {
    using Wide = unsigned __int128;
    const auto bits = std::bit_cast<std::uint64_t>(magnitude);
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    const int shift = 1075 - static_cast<int>(bits >> 52);
    if (fraction == 0 || shift < 2 || shift > 62) {
        return nullptr; // a power of two has a narrower interval below it
    }
    const std::uint64_t m = fraction | std::uint64_t{1} << 52;
    const bool closed = (m & 1) == 0;
    // Whether a whole number times 2^(s + 1) lies in the interval [low, high] (ends as above).
    auto inside = [&](Wide whole, Wide low, Wide high) {
        const Wide scaled = whole << (shift + 1);
        return closed ? scaled >= low && scaled <= high : scaled > low && scaled < high;
    };
    const int kMax = kDecimalsForShift[static_cast<std::size_t>(shift)];
    const Wide low = static_cast<Wide>(2 * m - 1) * kLongPowersOfTen[kMax];
    const Wide high = static_cast<Wide>(2 * m + 1) * kLongPowersOfTen[kMax];
    Wide first = low >> (shift + 1);
    if (!inside(first, low, high)) {
        ++first;
    }
    Wide last = high >> (shift + 1);
    if (!inside(last, low, high)) {
        --last;
    }
    if (first > last || last >> 64 != 0 || !inside(first, low, high)) {
        return nullptr; // not expected: the interval is longer than one
    }
    const auto a = static_cast<std::uint64_t>(first);
    const auto b = static_cast<std::uint64_t>(last);
    int k = kMax;
    std::uint64_t unit = 1;
    while (k > 0 && b / (unit * 10) * (unit * 10) >= a) {
        unit *= 10;
        --k;
    }
    if (k < 7) {
        return nullptr; // fewer decimals are found before this is asked
    }
    const std::uint64_t power = kLongPowersOfTen[k];
    const Wide exact = static_cast<Wide>(m) * power;
    Wide nearest = exact >> shift;
    const Wide rest = exact - (nearest << shift);
    const Wide half = Wide{1} << (shift - 1);
    if (rest > half || (rest == half && (nearest & 1) != 0)) {
        ++nearest;
    }
    if (!inside(nearest, static_cast<Wide>(2 * m - 1) * power, static_cast<Wide>(2 * m + 1) * power)) {
        return nullptr;
    }
    // The whole part is the magnitude's: a text that rounded up to the next whole number would
    // be that number, found above with no decimals. Checked all the same, which costs less than
    // the division it saves.
    const auto digits = static_cast<std::uint64_t>(nearest);
    const auto whole = static_cast<std::uint64_t>(magnitude);
    const std::uint64_t wholeDigits = whole * power;
    if (digits < wholeDigits || digits - wholeDigits >= power) {
        return nullptr;
    }
    out = unsignedText(out, whole);
    *out++ = '.';
    return digitsText(out, digits - wholeDigits, k);
}

// A value of seven decimals or more: apart, so that the common cases need no saved registers.
[[gnu::noinline]] char* longDecimalOrToChars(char* out, double v) {
    *out = '-';
    if (char* const end = longDecimalText(out + (v < 0 ? 1 : 0), std::fabs(v))) {
        return end;
    }
    return std::to_chars(out, out + 64, v).ptr;
}

} // namespace

// Meter values are mostly whole numbers or have a few decimals (45.2, 0.125). For those the
// shortest text is found directly: the fewest decimals whose correctly rounded quotient reads
// back as v. Within the bounds below an ulp of v times 10^decimals stays far under one, so
// exactly one such number exists and the fixed form is never longer than the exponent form;
// everything else goes to std::to_chars. That number, scaled to six decimals, is the whole
// number nearest v times 10^6: one division tells whether it reads back, and its trailing
// zeros are the decimals it does not need.
namespace {

[[gnu::always_inline]] inline char* shortestDoubleText(char* out, double v) {
    const double magnitude = std::fabs(v);
    if (magnitude < 1e9 && !(v == 0 && std::signbit(v))) {
        if (v == static_cast<double>(static_cast<long>(v))) {
            return wholeNumberText(out, static_cast<long>(v));
        }
        const double micro = magnitude * kPowersOfTen[6];
        const auto millionths = static_cast<std::uint64_t>(micro + 0.5);
        const double candidate = static_cast<double>(millionths);
        if (magnitude >= 1e-3 && std::fabs(micro - candidate) < 0.25 &&
            candidate / kPowersOfTen[6] == magnitude) {
            // v is not whole, so at most five of the six decimals are trailing zeros.
            std::uint64_t scaled = millionths;
            int decimals = 6;
            if (scaled % 1000 == 0) {
                scaled /= 1000;
                decimals = 3;
            }
            if (scaled % 100 == 0) {
                scaled /= 100;
                decimals -= 2;
            }
            if (scaled % 10 == 0) {
                scaled /= 10;
                decimals -= 1;
            }
            if (v < 0) {
                *out++ = '-';
            }
            return fixedText(out, scaled, decimals);
        }
        if (magnitude >= 1e-3) {
            return longDecimalOrToChars(out, v);
        }
    }
    return std::to_chars(out, out + 64, v).ptr;
}

} // namespace

char* shortestDouble(char* out, double v) {
    return shortestDoubleText(out, v);
}

void Text::hexByte(int v) {
    static constexpr char digits[] = "0123456789ABCDEF";
    const char b[4] = {'0', 'x', digits[(v >> 4) & 0x0F], digits[v & 0x0F]};
    put(std::string_view(b, 4));
}

namespace {

// A JSON string: quoted, escaped where needed.
bool needsNoEscape(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    });
}

std::string jsonQuoted(std::string_view s) {
    if (needsNoEscape(s)) {
        std::string quoted;
        quoted.reserve(s.size() + 2);
        quoted += '"';
        quoted += s;
        quoted += '"';
        return quoted;
    }
    return nlohmann::json(std::string(s)).dump();
}

} // namespace

void Text::jsonString(std::string_view s) {
    put(jsonQuoted(s));
}

namespace {

constexpr std::string_view resultText(int result) {
    switch (result) {
    case 0:
        return "frame decoded";
    case 1:
        return "bad start or stop byte";
    case 2:
        return "L field does not match the length";
    case 3:
        return "checksum error";
    case 4:
        return "unknown CI field";
    case 5:
        return "frame too short";
    default:
        return "?";
    }
}

constexpr std::string_view kUnitNames[] = {"no unit",
                                           "kWh",
                                           "kJ",
                                           "MJ",
                                           "m3",
                                           "on time",
                                           "operating time",
                                           "W",
                                           "kW",
                                           "J/h",
                                           "l/h",
                                           "C (flow/external)",
                                           "mbar",
                                           "day number",
                                           "s (actuality)",
                                           "fabrication number",
                                           "s (averaging)",
                                           "HCA units",
                                           "K",
                                           "",
                                           "C (return)"};

constexpr std::string_view unitText(int unit) {
    return unit >= 0 && unit <= 20 ? kUnitNames[unit] : "?";
}

// A short text in a block of a fixed size, copied whole: no copy of a length known only when
// running, which would be a call.
template <std::size_t Size> struct PaddedText {
    std::array<char, Size> chars{};
    std::size_t size = 0;
};
template <std::size_t Size>
constexpr PaddedText<Size> paddedText(std::initializer_list<std::string_view> parts) {
    PaddedText<Size> t;
    for (const std::string_view part : parts) {
        for (const char c : part) {
            t.chars[t.size++] = c;
        }
    }
    return t;
}

// "result 0 (frame decoded)\n" for each result code of the decoder.
constexpr auto kResultLines = [] {
    std::array<PaddedText<48>, 6> t{};
    constexpr std::string_view digits = "012345";
    for (int r = 0; r < 6; ++r) {
        t[static_cast<std::size_t>(r)] = paddedText<48>(
            {"result ", digits.substr(static_cast<std::size_t>(r), 1), " (", resultText(r), ")\n"});
    }
    return t;
}();

// What follows the main value: " kWh  position1 ", for each unit code (the last for "?").
constexpr auto kMainUnitTails = [] {
    std::array<PaddedText<40>, 22> t{};
    for (int unit = 0; unit < 22; ++unit) {
        t[static_cast<std::size_t>(unit)] = paddedText<40>({" ", unitText(unit), "  position1 "});
    }
    return t;
}();

// The note of a value in brackets after a blank, or nothing.
std::string_view noteSuffix(int note) {
    switch (note) {
    case 0:
        return "";
    case 1:
        return " (seconds)";
    case 2:
        return " (minutes)";
    case 3:
        return " (hours)";
    case 4:
        return " (days)";
    case 5:
        return " (volume flow)";
    case 6:
        return " (temperature difference)";
    case 7:
        return " (external temperature)";
    case 8:
        return " (date)";
    case 9:
        return " (date and time)";
    case 11:
        return " (energy (0xFB table))";
    case 13:
        return " (0xFD table)";
    case 16:
        return " (Apator volume)";
    default:
        return " (?)";
    }
}

// What follows a value in its listing line up to the DIF's digits, " kWh (hours)  dif 0x",
// for every unit and note code, padded so that it is copied in one piece of fixed size.
struct ValueTail {
    std::array<char, 64> text{};
    std::size_t size = 0;
};
constexpr int kUnitTexts = 22;  // units 0 to 20 and "?" for the rest
constexpr int kNoteTexts = 256;
const std::vector<ValueTail> kValueTails = [] {
    std::vector<ValueTail> tails(kUnitTexts * kNoteTexts);
    for (int unit = 0; unit < kUnitTexts; ++unit) {
        for (int note = 0; note < kNoteTexts; ++note) {
            std::string text = " ";
            text += unitText(unit);
            text += noteSuffix(note);
            text += "  dif 0x";
            ValueTail& tail = tails[static_cast<std::size_t>(unit * kNoteTexts + note)];
            std::memcpy(tail.text.data(), text.data(), text.size());
            tail.size = text.size();
        }
    }
    return tails;
}();

const ValueTail& tailOf(int unit, int note) {
    return kValueTails[static_cast<std::size_t>(std::min(unit, kUnitTexts - 1) * kNoteTexts +
                                                note)];
}

// "  1: " to "  24: ", padded to 8 characters.
constexpr auto kSlotTexts = [] {
    std::array<std::array<char, 8>, 25> t{};
    for (int n = 1; n <= 24; ++n) {
        int i = 0;
        t[n][i++] = ' ';
        t[n][i++] = ' ';
        if (n >= 10) {
            t[n][i++] = static_cast<char>('0' + n / 10);
        }
        t[n][i++] = static_cast<char>('0' + n % 10);
        t[n][i++] = ':';
        t[n][i++] = ' ';
    }
    return t;
}();

// "0x00" to "0xFF".
constexpr auto kHexBytes = [] {
    std::array<std::array<char, 4>, 256> t{};
    constexpr char digits[] = "0123456789ABCDEF";
    for (int v = 0; v < 256; ++v) {
        t[v] = {'0', 'x', digits[v >> 4], digits[v & 0x0F]};
    }
    return t;
}();

// "0" to "255" and each one's length, four bytes that are copied at once.
struct ByteText {
    std::array<char, 3> digits;
    std::uint8_t size;
};
constexpr auto kByteTexts = [] {
    std::array<ByteText, 256> t{};
    for (int v = 0; v < 256; ++v) {
        ByteText& b = t[static_cast<std::size_t>(v)];
        if (v >= 100) {
            b.digits[b.size++] = static_cast<char>('0' + v / 100);
        }
        if (v >= 10) {
            b.digits[b.size++] = static_cast<char>('0' + v / 10 % 10);
        }
        b.digits[b.size++] = static_cast<char>('0' + v % 10);
    }
    return t;
}();
static_assert(sizeof(ByteText) == 4);

// Characters of one telegram's text, written into space its Text reserved for the longest
// such text, with no check per piece.
class Cursor {
public:
    Cursor(Text& text, std::size_t most) : m_text(text), m_p(text.reserve(most)) {}
    ~Cursor() { m_text.commit(m_p); }
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;

    template <std::size_t N> void put(const char (&literal)[N]) {
        std::memcpy(m_p, literal, N - 1);
        m_p += N - 1;
    }
    void put(std::string_view s) {
        std::memcpy(m_p, s.data(), s.size());
        m_p += s.size();
    }
    void put(char c) { *m_p++ = c; }
    void putEight(const char* s) {
        std::memcpy(m_p, s, 8);
        m_p += 8;
    }
    template <std::size_t Size> void put(const PaddedText<Size>& t) {
        std::memcpy(m_p, t.chars.data(), Size);
        m_p += t.size;
    }
    void integer(long v) { m_p = integerText(m_p, v); }
    // The codes and header fields of a telegram are bytes: their text comes from a table, and
    // the byte after it, written too, is overwritten by what follows or left past the end.
    void byte(std::uint8_t v) {
        const ByteText& b = kByteTexts[v];
        std::memcpy(m_p, &b, sizeof b);
        m_p += b.size;
    }
    void number(double v) { m_p = shortestDoubleText(m_p, v); }
    // A value's listing line after the value itself: unit, note, DIF and VIF.
    void valueTail(int unit, int note, int dif, int vif) {
        const ValueTail& tail = tailOf(unit, note);
        std::memcpy(m_p, tail.text.data(), tail.text.size());
        m_p += tail.size;
        std::memcpy(m_p, kHexBytes[static_cast<std::size_t>(dif & 0xFF)].data() + 2, 2);
        std::memcpy(m_p + 2, " vif ", 5);
        std::memcpy(m_p + 7, kHexBytes[static_cast<std::size_t>(vif & 0xFF)].data(), 4);
        m_p[11] = '\n';
        m_p += 12;
    }
    void slot(int n) {
        std::memcpy(m_p, kSlotTexts[static_cast<std::size_t>(n)].data(), 8);
        m_p += n < 10 ? 5 : 6;
    }
    void hexByte(int v) {
        std::memcpy(m_p, kHexBytes[static_cast<std::size_t>(v & 0xFF)].data(), 4);
        m_p += 4;
    }

private:
    Text& m_text;
    char* m_p;
};

// Room for the longest listing or JSON line of a telegram apart from its error text: the
// header lines and 24 values of at most about 120 characters each.
constexpr std::size_t kMostFixedText = 4096;

} // namespace

Outcome decode(MbusDecode& d, const std::uint8_t* bytes, std::size_t size) {
    Outcome o;
    if (size > mbus::ArrayMbus::size) {
        // LoadTelegram refuses more bytes than a telegram holds before it makes the decoder
        // new; the text then shows a new decoder's fields, not the previous telegram's.
        d = MbusDecode{};
    }
    try {
        d.LoadTelegram(bytes, size);
        o.result = d.Decode_wiredMbus();
    } catch (const std::out_of_range& e) {
        o.error = e.what();
    }
    return o;
}

void jsonLine(Text& text, const MbusDecode& d, const Outcome& o) {
    const std::string error = o.result ? std::string() : jsonQuoted(o.error);
    // The identification is eight digits unless a caller stored something else there.
    const std::string_view idText = d.charID.view();
    const bool plainId = needsNoEscape(idText);
    const std::string escapedId = plainId ? std::string() : jsonQuoted(idText);
    Cursor out(text, kMostFixedText + error.size() + escapedId.size());
    out.put("{\"result\": ");
    if (o.result) {
        out.integer(*o.result);
    } else {
        out.put("null, \"error\": ");
        out.put(error);
    }
    out.put(", \"status\": ");
    out.byte(d.status);
    out.put(", \"address\": ");
    out.byte(d.address);
    out.put(", \"medium\": ");
    out.byte(d.medium);
    out.put(", \"device\": ");
    out.byte(d.device);
    out.put(", \"version\": ");
    out.byte(d.version);
    out.put(", \"len\": ");
    out.byte(d.len);
    out.put(", \"id\": ");
    if (plainId) {
        out.put('"');
        out.put(idText);
        out.put('"');
    } else {
        out.put(escapedId);
    }
    out.put(", \"mfr1\": ");
    out.byte(d.mfr1);
    out.put(", \"mfr2\": ");
    out.byte(d.mfr2);
    out.put(", \"errors\": ");
    out.integer(d.errors);
    out.put(", \"position1\": ");
    out.integer(d.position1);
    out.put(", \"main\": ");
    out.number(d.ReturnSpecifiedValue(d.DecodeMediumUnit(d.medium)));
    out.put(", \"values\": [");
    for (int n = 1; n <= d.valuesCount && n <= mbus::ArrayData::size; ++n) {
        const auto i = static_cast<std::size_t>(n - 1);
        if (n > 1) {
            out.put(", ");
        }
        out.put('[');
        out.number(d.value.elements()[i]);
        out.put(", ");
        out.byte(d.units.elements()[i]);
        out.put(", ");
        out.byte(d.notes.elements()[i]);
        out.put(", ");
        out.byte(d.difs.elements()[i]);
        out.put(", ");
        out.byte(d.vifs.elements()[i]);
        out.put(']');
    }
    out.put("]}\n");
}

void listing(Text& text, const MbusDecode& d, const Outcome& o, long index) {
    Cursor out(text, kMostFixedText + o.error.size());
    out.put("telegram ");
    out.integer(index);
    out.put(": ");
    if (o.result && *o.result >= 0 && *o.result < static_cast<int>(kResultLines.size())) {
        out.put(kResultLines[static_cast<std::size_t>(*o.result)]);
    } else if (o.result) {
        out.put("result ");
        out.integer(*o.result);
        out.put(" (");
        out.put(resultText(*o.result));
        out.put(")\n");
    } else {
        out.put("stopped: ");
        out.put(o.error);
        out.put('\n');
    }
    out.put("  id ");
    if (d.charID.size() == 8) {
        out.putEight(d.charID.view().data());
    } else {
        out.put(d.charID.empty() ? std::string_view("-") : d.charID.view());
    }
    out.put("  address ");
    out.byte(d.address);
    out.put("  medium ");
    out.hexByte(d.medium);
    out.put("  device ");
    out.hexByte(d.device);
    out.put("  version ");
    out.hexByte(d.version);
    out.put("  mfr ");
    out.hexByte(d.mfr1);
    out.put(' ');
    out.hexByte(d.mfr2);
    out.put("  status ");
    out.byte(d.status);
    out.put("  len ");
    out.byte(d.len);
    out.put('\n');
    const int mainUnit = d.DecodeMediumUnit(d.medium);
    out.put("  main ");
    out.number(d.ReturnSpecifiedValue(static_cast<std::uint8_t>(mainUnit)));
    out.put(kMainUnitTails[static_cast<std::size_t>(std::clamp(mainUnit, 0, 21))]);
    out.integer(d.position1);
    out.put("  errors ");
    out.integer(d.errors);
    out.put('\n');
    for (int n = 1; n <= d.valuesCount && n <= mbus::ArrayData::size; ++n) {
        const auto i = static_cast<std::size_t>(n - 1);
        out.slot(n);
        out.number(d.value.elements()[i]);
        out.valueTail(d.units.elements()[i], d.notes.elements()[i], d.difs.elements()[i],
                      d.vifs.elements()[i]);
    }
}

namespace {

void manufacturerHex(Text& out, const MbusDecode& d, bool blanks) {
    static constexpr char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < d.mfrDataLength; ++i) {
        const std::uint8_t b = d.telegram[d.mfrDataStart + i];
        if (blanks && i > 0) {
            out.put(' ');
        }
        out.put(digits[b >> 4]);
        out.put(digits[b & 0x0F]);
    }
}

} // namespace

std::vector<std::pair<std::size_t, std::size_t>> splitFrames(const std::uint8_t* bytes, std::size_t size) {
    std::vector<std::pair<std::size_t, std::size_t>> frames;
    std::size_t pos = 0;
    while (pos < size) {
        if (size - pos < 6 || bytes[pos] != 0x68 || bytes[pos + 3] != 0x68 || bytes[pos + 1] != bytes[pos + 2]) {
            return {};
        }
        const std::size_t length = std::size_t{bytes[pos + 1]} + 6;
        if (pos + length > size || bytes[pos + length - 1] != 0x16) {
            return {};
        }
        frames.emplace_back(pos, length);
        pos += length;
    }
    return frames;
}

// The extras are rare (a reading of several telegrams, a request for the manufacturer data):
// the plain text is made as always and the extras are put in around it.
void jsonLine(Text& out, const MbusDecode& d, const Outcome& o, const Extras& extras) {
    if (!extras.any()) {
        jsonLine(out, d, o);
        return;
    }
    Text plain;
    jsonLine(plain, d, o);
    std::string_view line = plain.view();
    const std::size_t status = line.find(", \"status\": ");
    out.put(line.substr(0, status));
    if (extras.frame > 0) {
        out.put(", \"frame\": ");
        out.integer(extras.frame);
        if (extras.frames > 0) {
            out.put(", \"frames\": ");
            out.integer(extras.frames);
        }
    }
    line.remove_prefix(status);
    line.remove_suffix(2); // "}\n"
    out.put(line);
    if (extras.manufacturerData) {
        out.put(", \"mfr_data\": \"");
        manufacturerHex(out, d, false);
        out.put("\", \"more_records\": ");
        out.put(d.moreRecords ? std::string_view("true") : std::string_view("false"));
    }
    out.put("}\n");
}

void listing(Text& out, const MbusDecode& d, const Outcome& o, long index, const Extras& extras) {
    if (!extras.any()) {
        listing(out, d, o, index);
        return;
    }
    Text plain;
    listing(plain, d, o, index);
    std::string_view text = plain.view();
    const std::size_t colon = text.find(':'); // "telegram N: ..."
    out.put(text.substr(0, colon));
    if (extras.frame > 0) {
        out.put(" frame ");
        out.integer(extras.frame);
        if (extras.frames > 0) {
            out.put(" of ");
            out.integer(extras.frames);
        }
    }
    out.put(text.substr(colon));
    if (extras.manufacturerData && d.mfrDataLength > 0) {
        out.put("  manufacturer data: ");
        manufacturerHex(out, d, true);
        out.put('\n');
    }
    if (extras.manufacturerData && d.moreRecords) {
        out.put("  more records follow\n");
    }
}

std::string jsonLine(const MbusDecode& d, const Outcome& o) {
    Text t;
    jsonLine(t, d, o);
    std::string_view line = t.view();
    line.remove_suffix(1); // the line end
    return std::string(line);
}

std::string listing(const MbusDecode& d, const Outcome& o, long index) {
    Text t;
    listing(t, d, o, index);
    return t.str();
}

} // namespace decodetext
