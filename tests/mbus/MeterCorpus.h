// Answers of the size real heat, water, electricity, gas and allocator meters send: 60 to 254
// bytes, 8 to 30 records of BCD and binary integers, 32-bit reals, type F and G dates, DIFE and
// VIFE chains, 0xFD and 0xFB codes, storage histories and manufacturer data at the end. Built
// with the bench simulator's encoder; the decoding benchmark and the golden test use them.
#pragma once

#include "SampleMeters.h"
#include "TelegramEncoder.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace mbus::test {

namespace corpus {

using telegram::bcd;
using telegram::littleEndian;

inline void add(Bytes& out, const Bytes& part) {
    out.insert(out.end(), part.begin(), part.end());
}

// DIF (with DIFE when needed) for a data field, storage number, tariff and function field.
inline Bytes dif(std::uint8_t field, unsigned storage = 0, unsigned tariff = 0,
                 std::uint8_t function = 0) {
    Bytes out{static_cast<std::uint8_t>(field | function | ((storage & 1) << 6))};
    unsigned rest = storage >> 1;
    if (rest == 0 && tariff == 0) {
        return out;
    }
    out[0] |= 0x80;
    out.push_back(static_cast<std::uint8_t>((rest & 0x0F) | ((tariff & 3) << 4)));
    rest >>= 4;
    while (rest != 0) {
        out.back() |= 0x80;
        out.push_back(static_cast<std::uint8_t>(rest & 0x0F));
        rest >>= 4;
    }
    return out;
}

inline Bytes rec(const Bytes& difBytes, const Bytes& vifBytes, const Bytes& data) {
    Bytes out = difBytes;
    add(out, vifBytes);
    add(out, data);
    return out;
}

inline Bytes real(float v) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    return littleEndian(bits, 4);
}

// Type G date and type F date and time.
inline Bytes dateG(unsigned year, unsigned month, unsigned day) {
    const unsigned y = year - 2000;
    return {static_cast<std::uint8_t>(day | (y & 7) << 5),
            static_cast<std::uint8_t>(month | (y >> 3) << 4)};
}
inline Bytes dateF(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute) {
    Bytes out = {static_cast<std::uint8_t>(minute), static_cast<std::uint8_t>(hour)};
    add(out, dateG(year, month, day));
    return out;
}

// Manufacturer data at the end of a frame: DIF 0x0F then `n` bytes.
inline Bytes manufacturerData(unsigned n, unsigned seed) {
    Bytes out{0x0F};
    for (unsigned k = 0; k < n; ++k) {
        out.push_back(static_cast<std::uint8_t>((seed * 37 + k * 11) & 0xFF));
    }
    return out;
}

inline Bytes frame(const telegram::Header& h, const Bytes& records) {
    Bytes f = telegram::rspUd(h, records);
    if (f.size() < 60 || f.size() > 254) {
        throw std::length_error("corpus frame of " + std::to_string(f.size()) + " bytes");
    }
    return f;
}

inline telegram::Header header(std::uint32_t id, const char* mfr, std::uint8_t medium, unsigned i) {
    telegram::Header h;
    h.address = static_cast<std::uint8_t>(1 + i % 250);
    h.id = id;
    h.manufacturer = telegram::manufacturerCode(mfr);
    h.version = static_cast<std::uint8_t>(0x10 + i % 7);
    h.medium = medium;
    h.accessNumber = static_cast<std::uint8_t>(i * 13);
    return h;
}

// Heat meter: current readings in BCD, binary or real coding by `i`, error flags, firmware as
// a variable-length 0xFD record, then `months` storage records of energy, volume and date.
inline Bytes heatMeter(unsigned i, std::uint8_t medium, unsigned months, unsigned mfrBytes) {
    const char* makers[] = {"KAM", "SEN", "ITR", "ZRI", "LUG"};
    telegram::Header h = header(61000000 + i * 1237, makers[i % 5], medium, i);
    h.status = i % 9 == 4 ? 0x04 : 0x00;
    const unsigned energy = 12000 + i * 7919;
    Bytes r;
    add(r, rec({0x0C}, {0x78}, bcd(h.id, 8)));
    switch (i % 3) {
    case 0: // BCD
        add(r, rec({0x0C}, {0x06}, bcd(energy, 8)));
        add(r, rec({0x0C}, {0x14}, bcd(energy * 3 + 17, 8)));
        add(r, rec({0x0B}, {0x2D}, bcd(150 + i, 6)));
        add(r, rec({0x0B}, {0x3B}, bcd(480 + i * 3, 6)));
        add(r, rec({0x0A}, {0x5A}, bcd(652 + i, 4)));
        add(r, rec({0x0A}, {0x5E}, bcd(437 + i, 4)));
        add(r, rec({0x0B}, {0x61}, bcd(2150 + i * 10, 6)));
        break;
    case 1: // binary
        add(r, rec({0x04}, {0x06}, littleEndian(energy, 4)));
        add(r, rec({0x04}, {0x13}, littleEndian(energy * 40 + 5, 4)));
        add(r, rec({0x02}, {0x2B}, littleEndian(1500 + i * 20, 2)));
        add(r, rec({0x03}, {0x3B}, littleEndian(600 + i * 7, 3)));
        add(r, rec({0x02}, {0x59}, littleEndian(6480 + i * 3, 2)));
        add(r, rec({0x02}, {0x5D}, littleEndian(4020 + i * 5, 2)));
        add(r, rec({0x02}, {0x61}, littleEndian(2460 - i, 2)));
        break;
    default: // 32-bit reals
        add(r, rec({0x05}, {0x06}, real(static_cast<float>(energy) + 0.25f)));
        add(r, rec({0x05}, {0x13}, real(1234.567f + static_cast<float>(i))));
        add(r, rec({0x05}, {0x2B}, real(2500.5f - static_cast<float>(i))));
        add(r, rec({0x05}, {0x3B}, real(0.375f * static_cast<float>(i + 1))));
        add(r, rec({0x05}, {0x5B}, real(70.3f + 0.1f * static_cast<float>(i))));
        add(r, rec({0x05}, {0x5F}, real(40.07f)));
        add(r, rec({0x05}, {0x63}, real(30.23f + 0.01f * static_cast<float>(i))));
        break;
    }
    add(r, rec({0x04}, {0x6D}, dateF(2024, 1 + i % 12, 1 + i % 28, i % 24, i % 60)));
    add(r, rec({0x02}, {0xFD, 0x17}, littleEndian(i % 5 == 0 ? 24 : 0, 2)));
    add(r, rec({0x04}, {0x22}, littleEndian(8760 + i * 24, 4)));
    if (i % 2 == 0) {
        // Energy at the maximum flow, a VIFE chain (value during error state, per hour).
        add(r, rec({0x04}, {0x86, 0xBB, 0x3B}, littleEndian(energy / 7, 4)));
        add(r, rec({0x0D}, {0xFD, 0x0E}, {0x05, '2', '.', '1', '.', '4'}));
        add(r, rec({0x01}, {0xFD, 0x0C}, {static_cast<std::uint8_t>(i)}));
    } else {
        add(r, rec({0x84, 0x10}, {0x06}, littleEndian(energy / 3, 4)));    // tariff 1
        add(r, rec({0x14}, {0x2B}, littleEndian(4000 + i, 4)));            // maximum power
        add(r, rec({0x04}, {0xFB, 0x00}, littleEndian(energy / 1000, 4))); // MWh
    }
    for (unsigned m = 1; m <= months; ++m) {
        add(r, rec(dif(0x04, m), {0x06}, littleEndian(energy - m * 600, 4)));
        if (m % 2 == 1) {
            add(r, rec(dif(0x0C, m), {0x14}, bcd(energy * 3 - m * 1100, 8)));
        }
        add(r, rec(dif(0x02, m), {0x6C}, dateG(2024 - (m > i % 12), 1 + (i + 12 - m) % 12, 1)));
    }
    if (mfrBytes > 0) {
        add(r, manufacturerData(mfrBytes, i));
    }
    return frame(h, r);
}

// Water meter: volume in BCD or binary, flow, temperature, storage history, dates.
inline Bytes waterMeter(unsigned i, std::uint8_t medium, unsigned months, unsigned mfrBytes) {
    const char* makers[] = {"SEN", "ZRI", "BMT", "DME"};
    telegram::Header h = header(45100000 + i * 313, makers[i % 4], medium, i);
    const unsigned litres = 98765 + i * 45678;
    Bytes r;
    if (i % 2 == 0) {
        add(r, rec({0x0C}, {0x13}, bcd(litres, 8)));
    } else {
        add(r, rec({0x04}, {0x13}, littleEndian(litres, 4)));
    }
    add(r, rec({0x04}, {0x6D}, dateF(2025, 1 + i % 12, 2 + i % 27, 8, 30)));
    add(r, rec({0x02}, {0xFD, 0x17}, littleEndian(i % 3 == 0 ? 0x0010 : 0, 2)));
    add(r, rec({0x0B}, {0x3B}, bcd(i * 11 % 2000, 6)));
    add(r, rec({0x02}, {0x5B}, littleEndian(medium == 0x06 ? 55 : 12, 2)));
    add(r, rec({0x04}, {0x24}, littleEndian(400 + i, 4)));
    add(r, rec({0x42}, {0x6C}, dateG(2024, 12, 31)));
    add(r, rec({0x44}, {0x13}, littleEndian(litres - 2000, 4)));
    for (unsigned m = 2; m <= months; ++m) {
        add(r, rec(dif(0x04, m), {0x13}, littleEndian(litres - m * 1500, 4)));
        add(r, rec(dif(0x02, m), {0xEC, 0x7E}, dateG(2024, 13 - m, 28))); // VIFE: storage date
    }
    add(r, rec({0x01}, {0xFD, 0x1A}, {0x01}));
    if (mfrBytes > 0) {
        add(r, manufacturerData(mfrBytes, i + 100));
    }
    return frame(h, r);
}

// Apator water meter: the manufacturer data carries the litre count behind a selector.
inline Bytes apatorMeter(unsigned i) {
    telegram::Header h = header(20110000 + i * 71, "APA", 0x07, i);
    const unsigned litres = 12345 + i * 999;
    Bytes r;
    add(r, rec({0x04}, {0x13}, littleEndian(litres, 4)));
    add(r, rec({0x04}, {0x6D}, dateF(2023, 3 + i, 15, 10, 5)));
    add(r, rec({0x02}, {0xFD, 0x17}, {0x00, 0x00}));
    add(r, rec({0x02}, {0x3B}, littleEndian(i * 9, 2)));
    add(r, rec({0x44}, {0x13}, littleEndian(litres - 300, 4)));
    add(r, rec({0x42}, {0x6C}, dateG(2023, 1, 31)));
    add(r, rec({0x84, 0x01}, {0x13}, littleEndian(litres - 700, 4)));
    add(r, rec({0x82, 0x01}, {0x6C}, dateG(2022, 12, 31)));
    add(r, rec({0x04}, {0x24}, littleEndian(1000 + i, 4)));
    const std::uint8_t selectors[] = {0x10, 0x81, 0x85, 0x40, 0x02, 0x01};
    const std::uint8_t selector = selectors[i % 6];
    Bytes m(34 + i % 4 * 6, 0x00); // characters 1.. of the manufacturer text
    m[0] = 0x1F;
    for (std::size_t k = 1; k < m.size(); ++k) {
        m[k] = static_cast<std::uint8_t>(k * 5);
    }
    m[11] = selector;
    const unsigned first = selector == 0x85   ? 25
                           : selector == 0x40 ? 21
                           : selector == 0x10 ? 13
                           : selector == 0x01 ? 10
                                              : 24;
    const Bytes count = littleEndian(litres + 17, 4);
    for (unsigned k = 0; k < 4; ++k) {
        if (first + k != 12) {
            m[first - 1 + k] = count[k];
        }
    }
    add(r, m);
    return frame(h, r);
}

// Electricity meter: energy by tariff (DIFE), 48- and 64-bit registers, power, voltages and
// currents through 0xFD codes, a BCD error value (F digits).
inline Bytes electricityMeter(unsigned i, unsigned tariffs, unsigned mfrBytes) {
    const char* makers[] = {"EMH", "ISK", "ABB", "LGZ"};
    telegram::Header h = header(33000000 + i * 2711, makers[i % 4], 0x02, i);
    const unsigned wh = 5000000 + i * 123457;
    Bytes r;
    add(r, rec({0x0C}, {0x78}, bcd(h.id, 8)));
    add(r, rec({0x04}, {0x03}, littleEndian(wh, 4)));
    add(r, rec({0x04}, {0x83, 0x3C}, littleEndian(wh / 9, 4))); // export energy, VIFE
    for (unsigned t = 1; t <= tariffs; ++t) {
        add(r, rec(dif(0x04, 0, t), {0x03}, littleEndian(wh / (t + 1), 4)));
        add(r, rec(dif(0x04, 0, t), {0x83, 0x3C}, littleEndian(wh / (t + 7), 4)));
    }
    add(r, rec({0x06}, {0x03}, littleEndian(wh * 10ull, 6)));  // 48-bit: not decoded
    add(r, rec({0x07}, {0x03}, littleEndian(wh * 100ull, 8))); // 64-bit: not decoded
    add(r, rec({0x04}, {0x2B}, littleEndian(2300 + i * 17, 4)));
    add(r, rec({0x04}, {0xAB, 0xFF, 0x01}, littleEndian(800 + i, 4)));        // phase L1
    add(r, rec({0x02}, {0xFD, 0xC8, 0xFF, 0x01}, littleEndian(2301 + i, 2))); // voltage L1
    add(r, rec({0x02}, {0xFD, 0xC8, 0xFF, 0x02}, littleEndian(2298 + i, 2)));
    add(r, rec({0x02}, {0xFD, 0xC8, 0xFF, 0x03}, littleEndian(2310 - i, 2)));
    add(r, rec({0x04}, {0xFD, 0xD9, 0xFF, 0x01}, littleEndian(4100 + i, 4))); // current L1
    add(r, rec({0x0C}, {0xFD, 0x0B}, {0xFF, 0xFF, 0xFF, 0xFF}));              // BCD error value
    add(r, rec({0x04}, {0x6D}, dateF(2025, 6, 1 + i % 28, 12, i % 60)));
    add(r, rec({0x01}, {0xFD, 0x1A}, {0x00}));
    if (mfrBytes > 0) {
        add(r, manufacturerData(mfrBytes, i + 200));
    }
    return frame(h, r);
}

// Gas meter: volume in 12-digit BCD and as a real, temperature-corrected volume through a
// VIFE, pressure, dates.
inline Bytes gasMeter(unsigned i, unsigned months) {
    telegram::Header h = header(77100000 + i * 17, "ELS", 0x03, i);
    Bytes r;
    add(r, rec({0x0E}, {0x13}, bcd(9876543 + i * 1001, 12)));
    add(r, rec({0x05}, {0x15}, real(12.75f * static_cast<float>(i + 3))));
    add(r, rec({0x0C}, {0x93, 0x3A}, bcd(4512 + i, 8))); // temperature-corrected volume
    add(r, rec({0x0A}, {0x5A}, bcd(125 + i, 4)));
    add(r, rec({0x02}, {0x68}, littleEndian(1013, 2)));
    add(r, rec({0x04}, {0x6D}, dateF(2025, 2, 28, 23, 59)));
    add(r, rec({0x01}, {0xFD, 0x0C}, {0x02}));
    for (unsigned m = 1; m <= months; ++m) {
        add(r, rec(dif(0x0C, m), {0x13}, bcd(9876543 + i * 1001 - m * 3000, 8)));
        add(r, rec(dif(0x02, m), {0x6C}, dateG(2024, 13 - m, 1)));
    }
    add(r, rec({0x0D}, {0xFD, 0x11}, {0x08, 'G', 'A', 'S', '-', 'E', '4', '5', '0'}));
    return frame(h, r);
}

// Heat cost allocator: consumption units, set-day values, radiator and room temperatures.
inline Bytes costAllocator(unsigned i, unsigned months) {
    telegram::Header h = header(88200000 + i * 7, "QDS", 0x08, i);
    Bytes r;
    add(r, rec({0x0B}, {0x6E}, bcd(500 + i * 37, 6)));
    add(r, rec({0x42}, {0x6C}, dateG(2024, 12, 31)));
    add(r, rec({0x4B}, {0x6E}, bcd(2100 + i, 6)));
    add(r, rec({0x02}, {0x5A}, littleEndian(452 + i, 2)));
    add(r, rec({0x02}, {0x66}, littleEndian(211, 2)));
    add(r, rec({0x04}, {0x6D}, dateF(2025, 1, 10 + i, 7, 45)));
    add(r, rec({0x02}, {0xFD, 0x17}, littleEndian(i % 2 ? 0x0100 : 0, 2)));
    for (unsigned m = 2; m <= months; ++m) {
        add(r, rec(dif(0x0B, m), {0x6E}, bcd(2100 - m * 150 + i, 6)));
    }
    add(r, manufacturerData(6 + i % 5, i + 300));
    return frame(h, r);
}

// A decrypted answer: signature bits say "encrypted", the data begins with two fillers.
inline Bytes decryptedHeatMeter(unsigned i) {
    telegram::Header h = header(55500000 + i, "KAM", 0x04, i);
    h.signature = 0x0500;
    h.status = 0x10;
    Bytes r = {0x2F, 0x2F};
    add(r, rec({0x04}, {0x06}, littleEndian(31000 + i, 4)));
    add(r, rec({0x04}, {0x13}, littleEndian(812345 + i, 4)));
    add(r, rec({0x04}, {0x2B}, littleEndian(1200, 4)));
    add(r, rec({0x04}, {0x3B}, littleEndian(230, 4)));
    add(r, rec({0x02}, {0x59}, littleEndian(5510, 2)));
    add(r, rec({0x02}, {0x5D}, littleEndian(3490, 2)));
    add(r, rec({0x02}, {0x61}, littleEndian(2020, 2)));
    add(r, rec({0x04}, {0x6D}, dateF(2025, 4, 2, 9, 0)));
    add(r, rec({0x44}, {0x06}, littleEndian(29000 + i, 4)));
    add(r, rec({0x42}, {0x6C}, dateG(2025, 3, 31)));
    add(r, Bytes(6, 0x2F));
    return frame(h, r);
}

} // namespace corpus

// The corpus of the decoding benchmark, named as its files in bench/data/meters.
inline std::vector<SampleTelegram> meterCorpus() {
    using namespace corpus;
    std::vector<SampleTelegram> c;
    auto put = [&](std::string name, unsigned i, Bytes f) {
        name += "_" + std::to_string(i);
        c.push_back({std::move(name), std::move(f)});
    };
    const std::uint8_t heatMedia[] = {0x04, 0x04, 0x0C, 0x0A, 0x0D};
    for (unsigned i = 0; i < 14; ++i) {
        put("heat", i, heatMeter(i, heatMedia[i % 5], i % 7, i % 4 == 3 ? 12 + i : 0));
    }
    const std::uint8_t waterMedia[] = {0x07, 0x16, 0x06};
    for (unsigned i = 0; i < 10; ++i) {
        put("water", i, waterMeter(i, waterMedia[i % 3], 2 + i % 10, i % 3 == 1 ? 8 : 0));
    }
    for (unsigned i = 0; i < 6; ++i) {
        put("apator", i, apatorMeter(i));
    }
    for (unsigned i = 0; i < 8; ++i) {
        put("electricity", i, electricityMeter(i, 1 + i % 4, i % 2 ? 20 + i * 6 : 0));
    }
    for (unsigned i = 0; i < 4; ++i) {
        put("gas", i, gasMeter(i, 1 + i * 3));
    }
    for (unsigned i = 0; i < 4; ++i) {
        put("allocator", i, costAllocator(i, 2 + i * 4));
    }
    for (unsigned i = 0; i < 2; ++i) {
        put("decrypted", i, decryptedHeatMeter(i));
    }
    return c;
}

} // namespace mbus::test
