#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>

// EN 13757-2 frames the master sends, and the checks it makes on what comes back. No I/O.
namespace mbusframe {

constexpr uint8_t ack = 0xE5;             // single-character acknowledge
constexpr uint8_t selectedAddress = 253;  // the meter chosen by secondary selection
constexpr uint8_t broadcastAddress = 255; // every meter listens, none answers
constexpr uint8_t cSndNke = 0x40;         // link reset; also clears the frame count bit state
constexpr uint8_t cReqUd2 = 0x5B;         // REQ_UD2; | fcbBit when the bit is set
constexpr uint8_t cSndUd = 0x53;          // SND_UD; | fcbBit when the bit is set
constexpr uint8_t fcbBit = 0x20;
constexpr uint8_t ciSelectSecondary = 0x52;
constexpr uint8_t ciDataSend = 0x51;

// 10 C A CS 16.
QByteArray shortFrame(uint8_t c, uint8_t address);
QByteArray sndNke(uint8_t address);
QByteArray reqUd2(uint8_t address, bool fcb);
// 68 L L 68 C A CI data CS 16, L counted from C to the last data byte.
QByteArray longFrame(uint8_t c, uint8_t address, uint8_t ci, const QByteArray& data);

// A secondary-address mask: the identification number as 8 characters, most significant
// first, each a digit or 'F' for "any digit". Manufacturer, version and medium are always
// wildcards, so every meter matching the number answers.
bool isValidMask(const QString& mask);
// SND_UD to 253 with CI 0x52: number (BCD, least significant byte first, wildcard nibble 0xF),
// manufacturer 0xFFFF, version 0xFF, medium 0xFF.
QByteArray selectSecondary(const QString& mask, bool fcb);
// SND_UD with CI 0x51 and the record DIF 0x01 VIF 0x7A: the new primary address.
QByteArray setPrimaryAddress(uint8_t to, uint8_t newAddress, bool fcb);

// What the received bytes amount to so far.
enum class Received {
    Incomplete, // nothing yet, or the start of a long frame that may still complete
    Ack,        // exactly one 0xE5
    LongFrame,  // exactly one whole long frame: L fields agree, checksum and stop byte right
    Garbled     // anything else: a collision, line noise, or a frame followed by more bytes
};
Received classify(const QByteArray& bytes);
inline bool isComplete(Received r) {
    return r == Received::Ack || r == Received::LongFrame;
}

// A level converter that echoes puts the request in front of the answer. Returns how many
// leading bytes to drop: request.size() when `received` starts with the whole request, -1 while
// it is still a proper prefix of it (wait for more), 0 when it is no echo.
qsizetype echoLength(const QByteArray& received, const QByteArray& request);

// Who answered: taken from the fixed header of an RSP_UD with CI 0x72 (or 0x76).
struct MeterIdentity {
    uint8_t address = 0;
    QString serial;       // 8 digits as printed on the meter
    QString manufacturer; // three letters
    uint8_t version = 0;
    uint8_t medium = 0;
};
std::optional<MeterIdentity> identity(const QByteArray& longFrame);

// True when the 8-digit number matches the mask.
bool maskMatches(const QString& mask, const QString& serial);

} // namespace mbusframe
