// Volume count in the manufacturer-specific data of Apator meters.
#include "MbusDecode.h"

namespace mbus {

double MbusDecode::DecodeApator(std::string_view recAll2) const {
    if (recAll2.size() < 13) {
        return noValue;
    }
    // Characters are counted from 1; only the low eight bits of each are used.
    auto ch = [&](std::size_t k) { return static_cast<std::uint8_t>(recAll2[k - 1]); };
    std::size_t first = 0; // character that holds the least significant byte of the count
    switch (ch(12)) {
    case 0x80: case 0x81: case 0x82: case 0x83: case 0x84: case 0x86: case 0x87: case 0x02:
        first = 24;
        break;
    case 0x85: first = 25; break;
    case 0x40: first = 21; break;
    case 0x10: first = 13; break;
    case 0x01: first = 10; break;
    default:
        if (ch(9) == 0x40) {
            first = 30;
        }
        break;
    }
    if (first == 0 || recAll2.size() < first + 3) {
        return noValue;
    }
    return CreateDoubleWord(ch(first + 3), ch(first + 2), ch(first + 1), ch(first));
}

} // namespace mbus
