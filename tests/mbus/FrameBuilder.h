// Builds RSP_UD long frames from data-record bytes for tests, the benchmark corpus and the
// fuzz seeds: fills in both L fields, the checksum and the stop byte.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mbus::test {

using Bytes = std::vector<std::uint8_t>;

// Fixed header of a CI 0x72 answer.
struct Header {
    std::uint8_t c = 0x08;          // RSP_UD
    std::uint8_t a = 0x01;          // primary address
    std::uint32_t id = 0x12345678;  // identification number, BCD digits as written
    std::uint16_t manufacturer = 0x2C2D;
    std::uint8_t version = 0x01;    // byte 14
    std::uint8_t medium = 0x04;     // byte 15
    std::uint8_t access = 0x2A;     // byte 16
    std::uint8_t status = 0x00;     // byte 17
    std::uint16_t signature = 0x0000;
};

// Record bytes concatenated: join({0x04, 0x06, ...}, {0x0C, 0x13, ...}).
inline Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// 68 L L 68 C A CI <body> CS 16.
inline Bytes longFrame(std::uint8_t c, std::uint8_t a, std::uint8_t ci, const Bytes& body) {
    const std::size_t l = 3 + body.size();
    if (l > 255) {
        throw std::length_error("frame body too long");
    }
    Bytes f = {0x68, static_cast<std::uint8_t>(l), static_cast<std::uint8_t>(l), 0x68, c, a, ci};
    f.insert(f.end(), body.begin(), body.end());
    unsigned sum = 0;
    for (std::size_t i = 4; i < f.size(); ++i) {
        sum += f[i];
    }
    f.push_back(static_cast<std::uint8_t>(sum));
    f.push_back(0x16);
    return f;
}

// A CI 0x72 answer with the given header and data records.
inline Bytes longFrame(const Header& h, const Bytes& records) {
    Bytes body = {static_cast<std::uint8_t>(h.id),
                  static_cast<std::uint8_t>(h.id >> 8),
                  static_cast<std::uint8_t>(h.id >> 16),
                  static_cast<std::uint8_t>(h.id >> 24),
                  static_cast<std::uint8_t>(h.manufacturer),
                  static_cast<std::uint8_t>(h.manufacturer >> 8),
                  h.version,
                  h.medium,
                  h.access,
                  h.status,
                  static_cast<std::uint8_t>(h.signature),
                  static_cast<std::uint8_t>(h.signature >> 8)};
    body.insert(body.end(), records.begin(), records.end());
    return longFrame(h.c, h.a, 0x72, body);
}

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline std::string toHex(const Bytes& bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) {
            out.push_back(' ');
        }
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

} // namespace mbus::test
