// Record data to numbers, shared by the walk (which inlines it) and DecodeValue. Internal to
// the decoder library.
#pragma once

#include "MbusDecode.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>

namespace mbus::detail {

// Days from 1 January 1970 to the given civil date (proleptic Gregorian calendar).
constexpr std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

inline constexpr std::int64_t dayZero = daysFromCivil(1899, 12, 30);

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
inline constexpr MonthStarts monthStarts = buildMonthStarts();

// A record's data bytes as one little-endian word: the first data byte lowest.
inline std::uint64_t le64(const std::uint8_t* b) {
    std::uint64_t w;
    std::memcpy(&w, b, sizeof w);
    if constexpr (std::endian::native == std::endian::big) {
        w = __builtin_bswap64(w);
    }
    return w;
}

// BCD digits of the low `count` bytes of w (at most five), the last most significant; -2 for
// a digit A-F or a number beyond the signed 32-bit range. All digits at once, a byte to a
// lane: checked by the carry that adding 6 makes out of a digit above 9, then joined pairwise.
template <int count> inline double bcdValue(std::uint64_t w) {
    static_assert(count >= 1 && count <= 5);
    w &= (std::uint64_t{1} << (8 * count)) - 1;
    constexpr std::uint64_t kNibbles = 0x0F0F0F0F0F0F0F0Full;
    constexpr std::uint64_t kSixes = 0x0606060606060606ull;
    constexpr std::uint64_t kCarries = 0x1010101010101010ull;
    const std::uint64_t low = w & kNibbles;
    const std::uint64_t high = (w >> 4) & kNibbles;
    if (((low + kSixes) | (high + kSixes)) & kCarries) {
        return conversionFailed;
    }
    const std::uint64_t bytes = low + high * 10; // 0 to 99 in each byte
    const std::uint64_t pairs =
        (bytes & 0x00FF00FF00FF00FFull) + ((bytes >> 8) & 0x00FF00FF00FF00FFull) * 100;
    const std::uint64_t quads =
        (pairs & 0x0000FFFF0000FFFFull) + ((pairs >> 16) & 0x0000FFFF0000FFFFull) * 10000;
    const std::uint64_t value = (quads & 0xFFFFFFFFull) + (quads >> 32) * 100000000;
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        return conversionFailed;
    }
    return static_cast<double>(value);
}

// A 32-bit real as DecodeValue gives it (its decimal text read back); -2 for a NaN or infinity.
double singleValue(std::uint32_t bits);

// The day number of a type G date (VIF 0x6C/0xEC, bytes 0 and 1 of w) or of the day of a type F
// date and time (0x6D/0xED, bytes 2 and 3); -1 for an impossible date or another VIF.
inline double timeStamp(std::uint64_t w, std::uint8_t vifc) {
    if (vifc == 0x6D || vifc == 0xED) {
        w >>= 16; // minute and hour in bytes 0 and 1 are not part of the value
    } else if (vifc != 0x6C && vifc != 0xEC) {
        return noValue;
    }
    const auto a = static_cast<std::uint8_t>(w);
    const auto b = static_cast<std::uint8_t>(w >> 8);
    const unsigned day = a & 0x1F;
    const unsigned month = b & 0x0F;
    const unsigned year = ((a & 0xE0u) >> 5) + ((b & 0xF0u) >> 1); // from 2000
    if (month < 1 || month > 12 || day < 1 || day > monthStarts.length[year][month - 1]) {
        return noValue;
    }
    return static_cast<double>(monthStarts.day[year][month - 1] + static_cast<int>(day) - 1);
}

// The number in a record's data (w: its bytes, as many as the decoding reads), by the DIF's
// coding; dates by the VIF. -1 for codings not decoded, -2 for a failed conversion.
[[gnu::always_inline]] inline double recordValue(std::uint64_t w, std::uint8_t difByte,
                                                 std::uint8_t vifByte) {
    if ((vifByte & 0x7E) == 0x6C) { // 0x6C, 0x6D and the same with the extension bit
        return timeStamp(w, vifByte);
    }
    switch (difByte & 0x0F) {
    case 0x1:
        return static_cast<double>(w & 0xFF);
    case 0x2:
        return static_cast<double>(w & 0xFFFF);
    case 0x3:
        return static_cast<double>(w & 0xFFFFFF);
    case 0x4:
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(w)); // two's complement
    case 0x5: {
        const auto bits = static_cast<std::uint32_t>(w);
        const int exponent = static_cast<int>((bits >> 23) & 0xFF);
        if (exponent == 255) {
            return conversionFailed; // "NaN or Infinite"
        }
        return singleValue(bits);
    }
    case 0x9:
        return bcdValue<1>(w);
    case 0xA:
        return bcdValue<2>(w);
    case 0xB:
        return bcdValue<3>(w);
    case 0xC:
        return bcdValue<4>(w);
    case 0xE:
        return bcdValue<5>(w); // ten digits: the sixth byte is not read
    default:
        return noValue;
    }
}

// Multiplier, unit code and note code of every VIF byte (extension bit included).
struct VifMeaning {
    double multiplier;
    std::uint8_t unit;
    std::uint8_t note;
};
extern const std::array<VifMeaning, 256> vifTable;

} // namespace mbus::detail
