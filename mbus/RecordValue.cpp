// Data-field values: integers, BCD, 32-bit reals and dates.
#include "MbusDecode.h"
#include "RecordDecoding.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

namespace mbus {

namespace {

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
    const std::size_t n = formatSingleFloat(magnitude, negative, text);
    double result = 0;
    const auto parsed = std::from_chars(text, text + n, result);
    if (parsed.ec != std::errc{} || parsed.ptr != text + n) {
        return conversionFailed;
    }
    return result;
}

} // namespace

std::size_t formatSingleFloat(float magnitude, bool negative, char* out) {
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

double singleValue(std::uint32_t bits) {
    const bool negative = (bits >> 31) != 0;
    const int exponent = static_cast<int>((bits >> 23) & 0xFF);
    if (exponent != 0) {
        // 2^(exponent - 127) x (1 + fraction) is the normal single with these bits.
        return singleFloatValue(std::bit_cast<float>(bits & 0x7FFFFFFFu), negative);
    }
    const double mantissa = 1.0 + std::ldexp(static_cast<double>(bits & 0x7FFFFF), -23);
    return singleFloatValue(scaleSingle(mantissa, exponent - 127), negative);
}

} // namespace detail

double MbusDecode::DecodeValue(const ArrayMbus& recAll, std::uint8_t dataLength,
                               std::uint8_t difByte, std::uint8_t vifByte) const {
    (void)dataLength; // each data field has its own length
    return detail::recordValue(detail::le64(recAll.elements().data()), difByte, vifByte);
}

double MbusDecode::DecodeTimeStamp(std::span<const std::uint8_t> rec, std::uint8_t vifc) const {
    const bool dateAndTime = vifc == 0x6D || vifc == 0xED;
    if (rec.size() < (dateAndTime ? 4u : 2u)) {
        return noValue;
    }
    const std::size_t lo = dateAndTime ? 2 : 0;
    return detail::timeStamp(
        std::uint64_t{rec[lo]} << (8 * lo) | std::uint64_t{rec[lo + 1]} << (8 * lo + 8), vifc);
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
    const std::size_t n = formatSingleFloat(tempResult, binary_value[0] == '1', text);
    float_result.assign(text, n);
}

} // namespace mbus
