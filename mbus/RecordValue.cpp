// Data-field values: integers, BCD, 32-bit reals and dates.
#include "MbusDecode.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

namespace mbus {

namespace {

// Days from 1 January 1970 to the given civil date (proleptic Gregorian calendar).
constexpr std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr std::int64_t dayZero = daysFromCivil(1899, 12, 30);

constexpr unsigned daysInMonth(unsigned year, unsigned month) {
    constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// Day number of the first of each month of the years 2000 to 2127, the only ones a type F or
// G date can carry.
struct MonthStarts {
    std::array<std::array<std::int32_t, 12>, 128> day{};
    std::array<std::array<std::uint8_t, 12>, 128> length{};
};
constexpr MonthStarts buildMonthStarts() {
    MonthStarts t;
    for (unsigned y = 0; y < 128; ++y) {
        for (unsigned m = 1; m <= 12; ++m) {
            t.day[y][m - 1] = static_cast<std::int32_t>(daysFromCivil(2000 + y, m, 1) - dayZero);
            t.length[y][m - 1] = static_cast<std::uint8_t>(daysInMonth(2000 + y, m));
        }
    }
    return t;
}
constexpr MonthStarts monthStarts = buildMonthStarts();

// BCD digits of `count` bytes, the last most significant; -2 for a digit A-F or a number
// beyond the signed 32-bit range.
double bcdValue(const std::uint8_t* rec, int count) {
    std::int64_t acc = 0;
    for (int k = count - 1; k >= 0; --k) {
        const unsigned hi = rec[k] >> 4;
        const unsigned lo = rec[k] & 0x0F;
        if (hi > 9 || lo > 9) {
            return conversionFailed;
        }
        acc = acc * 100 + hi * 10 + lo;
    }
    if (acc > std::numeric_limits<std::int32_t>::max()) {
        return conversionFailed;
    }
    return static_cast<double>(acc);
}

// 2^(exponent) x mantissa as a single-precision number; infinity when it does not fit.
float scaleSingle(double mantissa, int exponent) {
    const double r = std::ldexp(mantissa, exponent);
    if (!(r <= std::numeric_limits<float>::max())) {
        return std::numeric_limits<float>::infinity();
    }
    return static_cast<float>(r);
}

constexpr std::uint64_t powersOfTen[] = {1, 10, 100, 1000, 10000, 100000};

// Fixed form: the exact value rounded once, half away from zero, at the coarser of nine
// significant digits and five decimals. Gives that value times 10^5 (below 10^14, so exact in
// a double), or false from 1e9 on, where the text is written in exponent form.
bool fixedHundredThousandths(double v, std::uint64_t& scaled) {
    if (!(v < 1e9)) {
        return false;
    }
    // v = mant * 2^k exactly, with mant below 2^24: every single-precision value is one.
    std::uint64_t mant = 0;
    int k = 0;
    const auto bits = std::bit_cast<std::uint64_t>(v);
    const int biased = static_cast<int>((bits >> 52) & 0x7FF);
    if (biased != 0) {
        mant = ((bits & 0xFFFFFFFFFFFFFull) | (1ull << 52)) >> 29;
        k = biased - 1075 + 29;
    }
    std::uint64_t integral = 0;
    if (k >= 0) {
        integral = mant << k;
    } else if (-k < 64) {
        integral = mant >> -k;
    }
    int digits = 0;
    for (std::uint64_t i = integral; i != 0; i /= 10) {
        ++digits;
    }
    const int decimals = digits == 0 ? 5 : std::min(5, 9 - digits);
    std::uint64_t q = 0;
    if (k >= 0) {
        q = (mant << k) * powersOfTen[decimals];
    } else {
        const std::uint64_t num = mant * powersOfTen[decimals]; // below 2^41
        const int shift = -k;
        if (shift < 63) {
            q = num >> shift;
            const std::uint64_t rest = num - (q << shift);
            if ((rest << 1) >= (std::uint64_t{1} << shift)) {
                ++q;
            }
        }
    }
    scaled = q * powersOfTen[5 - decimals];
    return scaled < 100000000000000ULL;
}

// The number that the decimal text of a single-precision value reads back as. The fixed form
// is scaled / 10^5 with both exact, so one correctly rounded division gives the same double
// as parsing the text; the exponent form is parsed from its text.
double singleFloatValue(float magnitude, bool negative) {
    std::uint64_t scaled = 0;
    if (fixedHundredThousandths(magnitude, scaled)) {
        const double v = static_cast<double>(scaled) / 100000.0;
        return negative ? -v : v;
    }
    char text[floatTextCapacity];
    const std::size_t n = FormatSingleFloat(magnitude, negative, text);
    double result = 0;
    const auto parsed = std::from_chars(text, text + n, result);
    if (parsed.ec != std::errc{} || parsed.ptr != text + n) {
        return conversionFailed;
    }
    return result;
}

} // namespace

std::size_t FormatSingleFloat(float magnitude, bool negative, char* out) {
    char* pos = out;
    if (negative) {
        *pos++ = '-';
    }
    const double v = magnitude;
    std::uint64_t scaled = 0;
    if (fixedHundredThousandths(v, scaled)) {
        pos = std::to_chars(pos, out + floatTextCapacity, scaled / 100000).ptr;
        *pos++ = '.';
        const std::uint64_t frac = scaled % 100000;
        for (int d = 4; d >= 0; --d) {
            pos[d] = static_cast<char>('0' + (frac / powersOfTen[4 - d]) % 10);
        }
        pos += 5;
        return static_cast<std::size_t>(pos - out);
    }
    pos = std::to_chars(pos, out + floatTextCapacity, v, std::chars_format::scientific, 8).ptr;
    for (char* c = out; c != pos; ++c) {
        if (*c == 'e') {
            *c = 'E';
        }
    }
    return static_cast<std::size_t>(pos - out);
}

namespace detail {

double timeStamp(const std::uint8_t* rec, std::uint8_t vifc) {
    int lo = 0;
    if (vifc == 0x6D || vifc == 0xED) {
        lo = 2; // minute and hour in rec[0], rec[1] are not part of the value
    } else if (vifc != 0x6C && vifc != 0xEC) {
        return noValue;
    }
    const std::uint8_t a = rec[lo];
    const std::uint8_t b = rec[lo + 1];
    const unsigned day = a & 0x1F;
    const unsigned month = b & 0x0F;
    const unsigned year = ((a & 0xE0u) >> 5) + ((b & 0xF0u) >> 1); // from 2000
    if (month < 1 || month > 12 || day < 1 || day > monthStarts.length[year][month - 1]) {
        return noValue;
    }
    return static_cast<double>(monthStarts.day[year][month - 1] + static_cast<int>(day) - 1);
}

double recordValue(const std::uint8_t* b, std::uint8_t difByte, std::uint8_t vifByte) {
    if (vifByte == 0x6C || vifByte == 0x6D || vifByte == 0xEC || vifByte == 0xED) {
        return timeStamp(b, vifByte);
    }
    switch (difByte & 0x0F) {
    case 0x1:
        return b[0];
    case 0x2:
        return CreateWord(b[1], b[0]);
    case 0x3:
        return Create24bit(b[2], b[1], b[0]);
    case 0x4:
        return CreateDoubleWord(b[3], b[2], b[1], b[0]);
    case 0x5: {
        const auto bits = static_cast<std::uint32_t>(CreateDoubleWord(b[3], b[2], b[1], b[0]));
        const int exponent = static_cast<int>((bits >> 23) & 0xFF);
        if (exponent == 255) {
            return conversionFailed; // "NaN or Infinite"
        }
        const bool negative = (bits >> 31) != 0;
        if (exponent != 0) {
            // 2^(exponent - 127) x (1 + fraction) is the normal single with these bits.
            return singleFloatValue(std::bit_cast<float>(bits & 0x7FFFFFFFu), negative);
        }
        const double mantissa = 1.0 + std::ldexp(static_cast<double>(bits & 0x7FFFFF), -23);
        return singleFloatValue(scaleSingle(mantissa, exponent - 127), negative);
    }
    case 0x9:
        return bcdValue(b, 1);
    case 0xA:
        return bcdValue(b, 2);
    case 0xB:
        return bcdValue(b, 3);
    case 0xC:
        return bcdValue(b, 4);
    case 0xE:
        return bcdValue(b, 5); // ten digits: the sixth byte is not read
    default:
        return noValue;
    }
}

} // namespace detail

double MbusDecode::DecodeValue(const ArrayMbus& recAll, std::uint8_t dataLength,
                               std::uint8_t difByte, std::uint8_t vifByte) const {
    (void)dataLength; // each data field has its own length
    return detail::recordValue(recAll.elements().data(), difByte, vifByte);
}

double MbusDecode::DecodeTimeStamp(std::span<const std::uint8_t> rec, std::uint8_t vifc) const {
    const bool dateAndTime = vifc == 0x6D || vifc == 0xED;
    if (rec.size() < (dateAndTime ? 4u : 2u)) {
        return noValue;
    }
    return detail::timeStamp(rec.data(), vifc);
}

void MbusDecode::ConvertMbusToBin(std::string_view hex_value, std::string& binary_result) const {
    binary_result.clear();
    for (const char c : hex_value) {
        int v = -1;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'A' && c <= 'F') {
            v = c - 'A' + 10;
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        }
        if (v < 0) {
            continue;
        }
        for (int bit = 3; bit >= 0; --bit) {
            binary_result.push_back((v >> bit) & 1 ? '1' : '0');
        }
    }
}

void MbusDecode::ConvertMbusToSingleFloat(std::string_view binary_value,
                                          std::string& float_result) const {
    float_result = "NaN";
    if (binary_value.size() != 32) {
        return;
    }
    auto digit = [&](std::size_t i) {
        const char c = binary_value[i];
        return c >= '0' && c <= '9' ? static_cast<float>(c - '0') : 0.0f;
    };
    float tempExp = 0;
    for (std::size_t i = 1; i <= 8; ++i) {
        tempExp += digit(i) * std::ldexp(1.0f, static_cast<int>(8 - i));
    }
    if (tempExp == 255) {
        float_result = "NaN or Infinite";
        return;
    }
    tempExp -= 127;
    float tempMantissa = 0;
    for (std::size_t i = 9; i < 32; ++i) {
        tempMantissa += digit(i) * std::ldexp(1.0f, -static_cast<int>(i - 8));
    }
    tempMantissa += 1;
    const float tempResult = scaleSingle(tempMantissa, static_cast<int>(tempExp));
    if (!std::isfinite(tempResult)) {
        float_result = "Exception on float conversion";
        return;
    }
    char text[floatTextCapacity];
    const std::size_t n = FormatSingleFloat(tempResult, binary_value[0] == '1', text);
    float_result.assign(text, n);
}

} // namespace mbus
