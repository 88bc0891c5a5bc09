// Data-field values: integers, BCD, reals and dates, and the two float text conversions.
#include "MbusDecode.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace mbus;

namespace {

// Shifts the bytes to the one-based indexing of ArrayMbus. More than 255 bytes would throw
// std::out_of_range.
ArrayMbus buffer(const std::vector<std::uint8_t>& bytes) {
    ArrayMbus a;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        a[static_cast<int>(i + 1)] = bytes[i];
    }
    return a;
}

// The length comes from the low four bits of the DIF, not from the number of bytes given, while
// DecodeValue also receives the complete DIF and VIF.
double decodeValue(std::uint8_t dif, std::uint8_t vif, const std::vector<std::uint8_t>& bytes) {
    const MbusDecode d;
    return d.DecodeValue(buffer(bytes), static_cast<std::uint8_t>(d.GetDataSection(dif & 0x0F)),
                         dif, vif);
}

// Dates are expected as whole days since 30 December 1899; 1 January 2000, for example, is day
// 36526.
double dayNumber(int y, unsigned m, unsigned d) {
    using namespace std::chrono;
    const sys_days day = year_month_day{year{y}, month{m}, std::chrono::day{d}};
    const sys_days zero = year_month_day{year{1899}, month{12}, std::chrono::day{30}};
    return static_cast<double>((day - zero).count());
}

// One data field and its expected number. The bytes stand in transmission order, least significant
// first, so 0x34, 0x12 is 0x1234 = 4660. An expected -1 means no value and -2 a failed conversion,
// though a 32-bit integer can hold the same numbers.
struct ValueCase {
    const char* what;
    std::uint8_t dif;
    std::uint8_t vif;
    std::vector<std::uint8_t> bytes;
    double expected;
};

// Leading zeros are kept, because each digit becomes four bits and the float conversion accepts
// only 32 of them. The array holds eight digits and the terminator.
std::string hex32(std::uint32_t bits) {
    char s[9];
    std::snprintf(s, sizeof s, "%08X", bits);
    return s;
}

// Takes the text route: bits to hex digits, hex digits to a string of 0 and 1, and that string to
// decimal text.
std::string floatText(std::uint32_t bits) {
    const MbusDecode d;
    std::string bin, text;
    d.ConvertMbusToBin(hex32(bits), bin);
    d.ConvertMbusToSingleFloat(bin, text);
    return text;
}

// Copying the bytes reinterprets the pattern without breaking the aliasing rules, which a pointer
// cast would.
float fromBits(std::uint32_t bits) {
    float f = 0;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Independent reference for the fixed form: the exact decimal expansion of the value (glibc
// prints it in full), rounded half up on the digits at the coarser of nine significant
// digits and five decimals, then padded to five decimals.
std::string referenceFixed(float magnitude) {
    char exact[400];
    // The smallest single, 2^-149, needs 149 decimals, so 160 print every value exactly. The
    // largest has 39 integer digits, which fits the array easily.
    std::snprintf(exact, sizeof exact, "%.160f", static_cast<double>(magnitude));
    std::string s = exact;
    const std::size_t dot = s.find('.');
    std::string intPart = s.substr(0, dot);
    std::string frac = s.substr(dot + 1);
    // A lone "0" in front of the point is not a significant digit, so values below 1 get the full
    // five decimals.
    const int intDigits = intPart == "0" ? 0 : static_cast<int>(intPart.size());
    // 493825.8125 has six integer digits, which leaves three decimals: the digits 493825812 are
    // followed by a 5 and round up to 493825813, giving 493825.81300. The magnitude must be below
    // 1e9, or the count would turn negative.
    const int decimals = intDigits == 0 ? 5 : std::min(5, 9 - intDigits);
    std::string digits = intPart + frac.substr(0, static_cast<std::size_t>(decimals));
    // The digits are exact, so the first dropped one alone decides a rounding half up.
    const bool up = frac[static_cast<std::size_t>(decimals)] >= '5';
    if (up) {
        int i = static_cast<int>(digits.size()) - 1;
        // The carry runs left through the nines. If all digits are nines a 1 goes in front:
        // 9.999998 gives 999999, then 1000000.
        while (i >= 0 && digits[static_cast<std::size_t>(i)] == '9') {
            digits[static_cast<std::size_t>(i--)] = '0';
        }
        if (i < 0) {
            digits.insert(digits.begin(), '1');
        } else {
            ++digits[static_cast<std::size_t>(i)];
        }
    }
    // The split counts from the right, so a digit added by the carry lands in the integer part, as
    // in 10.00000.
    std::string outInt = digits.substr(0, digits.size() - static_cast<std::size_t>(decimals));
    std::string outFrac = digits.substr(digits.size() - static_cast<std::size_t>(decimals));
    outFrac.append(static_cast<std::size_t>(5 - decimals), '0');
    return outInt + "." + outFrac;
}

} // namespace

TEST(DecodeValue, DataFieldCodings) {
    const ValueCase cases[] = {
        {"8-bit", 0x01, 0x13, {0xFF}, 255},
        {"16-bit", 0x02, 0x13, {0x34, 0x12}, 4660},
        {"24-bit", 0x03, 0x13, {0x01, 0x00, 0x80}, 8388609},
        {"32-bit most negative", 0x04, 0x13, {0x00, 0x00, 0x00, 0x80}, -2147483648.0},
        {"32-bit -2 is the failure marker", 0x04, 0x13, {0xFE, 0xFF, 0xFF, 0xFF}, -2},
        {"32-bit -1 is the no-value marker", 0x04, 0x13, {0xFF, 0xFF, 0xFF, 0xFF}, -1},
        {"real 12.5", 0x05, 0x13, {0x00, 0x00, 0x48, 0x41}, 12.5},
        {"real -12.5", 0x05, 0x13, {0x00, 0x00, 0x48, 0xC1}, -12.5},
        {"real infinity", 0x05, 0x13, {0x00, 0x00, 0x80, 0x7F}, -2},
        {"real NaN", 0x05, 0x13, {0x00, 0x00, 0xC0, 0x7F}, -2},
        {"real pi at five decimals", 0x05, 0x13, {0xDB, 0x0F, 0x49, 0x40}, 3.14159},
        {"real 65.3 at five decimals", 0x05, 0x5B, {0x9A, 0x99, 0x82, 0x42}, 65.3},
        {"48-bit", 0x06, 0x13, {1, 2, 3, 4, 5, 6}, -1},
        {"64-bit", 0x07, 0x13, {1, 2, 3, 4, 5, 6, 7, 8}, -1},
        {"no data", 0x00, 0x13, {1}, -1},
        {"selection for readout", 0x08, 0x13, {1}, -1},
        {"variable length", 0x0D, 0x13, {1, 2}, -1},
        {"special functions", 0x0F, 0x13, {1, 2}, -1},
        {"BCD 2", 0x09, 0x13, {0x99}, 99},
        {"BCD 4", 0x0A, 0x13, {0x34, 0x12}, 1234},
        {"BCD 4 sign digit F", 0x0A, 0x13, {0x34, 0xF2}, -2},
        {"BCD 4 digit A in low nibble", 0x0A, 0x13, {0x3A, 0x12}, -2},
        {"BCD 6", 0x0B, 0x13, {0x56, 0x34, 0x12}, 123456},
        {"BCD 8", 0x0C, 0x13, {0x99, 0x99, 0x99, 0x99}, 99999999},
        {"BCD 8 all F", 0x0C, 0x13, {0xFF, 0xFF, 0xFF, 0xFF}, -2},
        {"BCD 12 reads ten digits", 0x0E, 0x13, {0x21, 0x43, 0x65, 0x87, 0x09, 0x01}, 987654321},
        {"BCD 12 at the 32-bit limit", 0x0E, 0x13, {0x47, 0x36, 0x48, 0x47, 0x21, 0x00},
         2147483647},
        {"BCD 12 above the 32-bit limit", 0x0E, 0x13, {0x48, 0x36, 0x48, 0x47, 0x21, 0x00}, -2},
        {"BCD 12 sixth byte ignored even when not BCD", 0x0E, 0x13,
         {0x01, 0x00, 0x00, 0x00, 0x00, 0xFF}, 1},
        {"date G", 0x02, 0x6C, {0xAF, 0x23}, dayNumber(2021, 3, 15)},
        {"date G with extension bit", 0x02, 0xEC, {0xA1, 0x21}, dayNumber(2021, 1, 1)},
        {"date G in a 48-bit field", 0x06, 0x6C, {0xAF, 0x23, 0, 0, 0, 0}, dayNumber(2021, 3, 15)},
        {"date F at midnight", 0x04, 0x6D, {0x1E, 0x0C, 0xAF, 0x23}, dayNumber(2021, 3, 15)},
        {"date F with extension bit", 0x0D, 0xED, {0x3B, 0x17, 0xA1, 0x21}, dayNumber(2021, 1, 1)},
    };
    // The comparison is exact even for reals: 0x40490FDB has to give the double nearest to
    // 3.14159, not the unrounded value of the single.
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decodeValue(c.dif, c.vif, c.bytes), c.expected);
    }
}

TEST(DecodeTimeStamp, CalendarChecks) {
    struct DateCase {
        const char* what;
        std::uint8_t b0, b1;
        double expected;
    };
    // The first byte holds the day in its low five bits and the low three year bits above; the
    // second holds the month and the high four year bits. 0xBE, 0x22 is day 30, month 2, year 5 +
    // 2 * 8 = 21. Seven year bits reach from 2000 to 2127.
    const DateCase cases[] = {
        {"30 February 2021", 0xBE, 0x22, -1},
        {"29 February 2024", 0x1D, 0x32, dayNumber(2024, 2, 29)},
        {"29 February 2023", 0xFD, 0x22, -1},
        {"29 February 2100 (no leap year)", 0x9D, 0xC2, -1},
        {"31 April", 0xBF, 0x24, -1},
        {"month 13", 0xA1, 0x2D, -1},
        {"month 0", 0xA1, 0x20, -1},
        {"day 0", 0xA0, 0x21, -1},
        {"1 January 2000", 0x01, 0x01, dayNumber(2000, 1, 1)},
        {"31 December 2127", 0xFF, 0xFC, dayNumber(2127, 12, 31)},
    };
    const MbusDecode d;
    for (const DateCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint8_t g[] = {c.b0, c.b1};
        EXPECT_EQ(d.DecodeTimeStamp(g, 0x6C), c.expected);
        const std::uint8_t f[] = {0x3B, 0x17, c.b0, c.b1}; // 23:59 must not move the day
        EXPECT_EQ(d.DecodeTimeStamp(f, 0x6D), c.expected);
    }
    // Four bytes are enough for either date type, so the first -1 below is due to the VIF alone.
    const std::uint8_t g[] = {0xAF, 0x23, 0xAF, 0x23};
    EXPECT_EQ(d.DecodeTimeStamp(g, 0x6E), -1);
    EXPECT_EQ(d.DecodeTimeStamp(std::span(g, 3), 0x6D), -1); // too short for type F
}

TEST(ConvertMbusToBin, FourBitsPerHexDigit) {
    const MbusDecode d;
    // A character that is no hex digit adds no bits and does not stop the conversion: "9 8" gives
    // the eight bits of 9 and 8.
    const std::pair<const char*, const char*> cases[] = {
        {"41A0", "0100000110100000"}, {"4g", "0100"}, {"", ""}, {"fF", "11111111"},
        {"9 8", "10011000"}};
    for (const auto& [hex, bits] : cases) {
        SCOPED_TRACE(hex);
        // The old content must be replaced, not appended to; the empty input shows that even no
        // digits clear it.
        std::string out = "stale";
        d.ConvertMbusToBin(hex, out);
        EXPECT_EQ(out, bits);
    }
}

TEST(ConvertMbusToSingleFloat, Texts) {
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0x41480000, "12.50000"},
        {0xC1480000, "-12.50000"},
        {0x40490FDB, "3.14159"},
        {0x358637BD, "0.00000"},
        {0x00000000, "0.00000"},
        {0x80000000, "-0.00000"},
        {0x00000001, "0.00000"},       // subnormal
        {0x7F800000, "NaN or Infinite"},
        {0x7FC00000, "NaN or Infinite"},
        {0xFF800000, "NaN or Infinite"},
        {0x3C800000, "0.01563"},       // 0.015625 exactly: a half rounds away from zero
        {0xBC800000, "-0.01563"},
        {0x3DCCCCCD, "0.10000"},
        {0x47F1201F, "123456.24200"},  // 123456.2421875: nine digits, then padded
        {0x48F1203A, "493825.81300"},  // 493825.8125: a half at nine digits
        {0x4B800000, "16777216.00000"},
        {0x4E6E6B27, "999999936.00000"},
        {0x4E6E6B28, "1.00000000E+09"},
        {0x7F7FFFFF, "3.40282347E+38"},
        {0xCF000000, "-2.14748365E+09"},
    };
    // Below 1e9 the text is fixed with five decimals, from there on it has an exponent and nine
    // significant digits. 0x4E6E6B27 and 0x4E6E6B28 are neighbouring singles on either side of
    // that limit. The sign bit is kept even for zero.
    for (const auto& [bits, text] : cases) {
        SCOPED_TRACE(hex32(bits));
        EXPECT_EQ(floatText(bits), text);
    }
}

TEST(ConvertMbusToSingleFloat, MalformedBitTexts) {
    const MbusDecode d;
    std::string out;
    // Exactly 32 characters are required; one fewer and one more both give "NaN".
    d.ConvertMbusToSingleFloat(std::string(31, '0'), out);
    EXPECT_EQ(out, "NaN");
    d.ConvertMbusToSingleFloat(std::string(33, '0'), out);
    EXPECT_EQ(out, "NaN");
    // A digit 2 in the top exponent place weighs 256: 2^129 does not fit a single.
    d.ConvertMbusToSingleFloat("02000000" + std::string(24, '0'), out);
    EXPECT_EQ(out, "Exception on float conversion");
    // Characters that are not digits count 0.
    d.ConvertMbusToSingleFloat("x10000000" + std::string(23, 'x'), out);
    // The x in the sign place counts as positive, the 1 gives exponent 128 and the fraction is 0,
    // so the result is 2^(128-127) = 2.
    EXPECT_EQ(out, "2.00000");
}

// Every exponent with a spread of fractions: the direct computation in DecodeValue, the text
// of ConvertMbusToSingleFloat and an independent decimal reference all agree.
TEST(RealValues, DirectValueMatchesTextRoundTrip) {
    // The fixed start value makes each run test the same bit patterns.
    std::uint32_t lcg = 12345;
    // Exponent 255 is left out because it encodes infinity and NaN, which have no decimal text to
    // compare.
    for (std::uint32_t exponent = 0; exponent < 255; ++exponent) {
        for (int i = 0; i < 48; ++i) {
            lcg = lcg * 1103515245u + 12345u;
            // The first two rounds take the smallest and largest fraction of each exponent; the
            // others keep the upper 23 bits of the generator.
            std::uint32_t fraction = i == 0 ? 0 : i == 1 ? 0x7FFFFF : (lcg >> 9);
            const std::uint32_t sign = (i % 3 == 0) ? 0x80000000u : 0;
            const std::uint32_t bits = sign | (exponent << 23) | fraction;
            SCOPED_TRACE(hex32(bits));
            const std::string text = floatText(bits);
            // The references work on the magnitude, and the minus sign is added as text from the
            // sign bit, so negative zero is expected as "-0.00000".
            const float magnitude = fromBits(bits & 0x7FFFFFFF);
            if (magnitude < 1e9f) {
                ASSERT_EQ(text, std::string(sign ? "-" : "") + referenceFixed(magnitude));
            } else {
                char ref[64];
                // One digit before the point and eight after it make the nine significant digits
                // of the exponent form.
                std::snprintf(ref, sizeof ref, "%s%.8E", sign ? "-" : "",
                              static_cast<double>(magnitude));
                ASSERT_EQ(text, ref);
            }
            const double direct = decodeValue(0x05, 0x13,
                                              {static_cast<std::uint8_t>(bits),
                                               static_cast<std::uint8_t>(bits >> 8),
                                               static_cast<std::uint8_t>(bits >> 16),
                                               static_cast<std::uint8_t>(bits >> 24)});
            // The direct value must equal the rounded text read back, not the original single.
            // Negative and positive zero compare equal here, so only the text check above sees the
            // sign of a zero.
            ASSERT_EQ(direct, std::strtod(text.c_str(), nullptr));
        }
    }
}
