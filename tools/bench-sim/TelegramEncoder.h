#pragma once

// Builds RSP_UD long frames (68 L L 68 C A CI header records CS 16) from data records.
// Plain C++ without Qt, shared by the bench simulator and the tests.

#include <cstdint>
#include <string_view>
#include <vector>

namespace telegram {

using Bytes = std::vector<uint8_t>;

// Fixed data header of CI 0x72.
struct Header {
    uint8_t address = 1;
    uint32_t id = 0;           // identification number, up to 8 decimal digits
    uint16_t manufacturer = 0; // three-letter code packed as in the frame, see manufacturerCode
    uint8_t version = 0x01;
    uint8_t medium = 0x04; // heat (outlet)
    uint8_t accessNumber = 0;
    uint8_t status = 0;
    uint16_t signature = 0; // 0: no encryption
};

// "APA" -> 0x0601: each letter minus 64 in 5 bits, first letter highest.
uint16_t manufacturerCode(std::string_view letters);

// value as `digits` BCD digits, least significant byte first. Higher digits are dropped.
Bytes bcd(uint64_t value, int digits);
// value as a little-endian integer of `bytes` bytes (two's complement for negatives).
Bytes littleEndian(int64_t value, int bytes);

// One data record: DIF, VIF (with any extension bytes already included), data.
Bytes record(uint8_t dif, std::initializer_list<uint8_t> vif, const Bytes& data);

// Sum of the bytes, low 8 bits.
uint8_t checksum(const uint8_t* begin, const uint8_t* end);

// The whole frame: L field counted from C to the last record byte, checksum over the same range.
// C is 0x08 (RSP_UD), CI 0x72. Throws std::length_error when the frame would exceed L = 255.
Bytes rspUd(const Header& header, const Bytes& records);

} // namespace telegram
