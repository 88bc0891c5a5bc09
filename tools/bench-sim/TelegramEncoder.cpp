#include "TelegramEncoder.h"

#include <stdexcept>

namespace telegram {

uint16_t manufacturerCode(std::string_view letters) {
    uint16_t code = 0;
    for (char c : letters.substr(0, 3))
        code = static_cast<uint16_t>((code << 5) | ((c - 64) & 0x1F));
    return code;
}

Bytes bcd(uint64_t value, int digits) {
    Bytes out;
    for (int i = 0; i < (digits + 1) / 2; ++i) {
        const uint8_t low = value % 10;
        value /= 10;
        const uint8_t high = value % 10;
        value /= 10;
        out.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return out;
}

Bytes littleEndian(int64_t value, int bytes) {
    Bytes out;
    const auto u = static_cast<uint64_t>(value);
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<uint8_t>(u >> (8 * i)));
    return out;
}

Bytes record(uint8_t dif, std::initializer_list<uint8_t> vif, const Bytes& data) {
    Bytes out;
    out.reserve(1 + vif.size() + data.size());
    out.push_back(dif);
    for (uint8_t v : vif)
        out.push_back(v);
    for (uint8_t d : data)
        out.push_back(d);
    return out;
}

uint8_t checksum(const uint8_t* begin, const uint8_t* end) {
    unsigned sum = 0;
    for (const uint8_t* p = begin; p != end; ++p)
        sum += *p;
    return static_cast<uint8_t>(sum);
}

Bytes rspUd(const Header& h, const Bytes& records) {
    Bytes body{0x08, h.address, 0x72};
    const Bytes id = bcd(h.id, 8);
    body.insert(body.end(), id.begin(), id.end());
    body.push_back(static_cast<uint8_t>(h.manufacturer));
    body.push_back(static_cast<uint8_t>(h.manufacturer >> 8));
    body.push_back(h.version);
    body.push_back(h.medium);
    body.push_back(h.accessNumber);
    body.push_back(h.status);
    body.push_back(static_cast<uint8_t>(h.signature));
    body.push_back(static_cast<uint8_t>(h.signature >> 8));
    body.insert(body.end(), records.begin(), records.end());
    if (body.size() > 255)
        throw std::length_error("telegram longer than a long frame can carry");
    const auto l = static_cast<uint8_t>(body.size());
    Bytes frame;
    frame.reserve(body.size() + 6);
    for (uint8_t b : {uint8_t(0x68), l, l, uint8_t(0x68)})
        frame.push_back(b);
    for (uint8_t b : body)
        frame.push_back(b);
    frame.push_back(checksum(body.data(), body.data() + body.size()));
    frame.push_back(0x16);
    return frame;
}

} // namespace telegram
