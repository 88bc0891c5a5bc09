// VIF to multiplier, unit code and note code; medium to the unit code of the main value.
#include "MbusDecode.h"
#include "RecordDecoding.h"

namespace mbus {

namespace {

struct VifRange {
    std::uint8_t first;
    std::uint8_t last;
    std::uint8_t unit;
    std::uint8_t note; // note of `first`; time units count up from it when `noteSteps`
    bool noteSteps;
    std::array<double, 8> multipliers; // by vif - first; empty means 1
};

// Multipliers are written out so that each is the double nearest the decimal power.
constexpr VifRange vifRanges[] = {
    {0x00, 0x07, 1, 0, false, {0.000001, 0.00001, 0.0001, 0.001, 0.01, 0.1, 1, 10}},
    {0x08, 0x0D, 2, 0, false, {0.001, 0.01, 0.1, 1, 10, 100}},
    {0x0E, 0x0F, 3, 0, false, {1, 10}},
    {0x10, 0x17, 4, 0, false, {0.000001, 0.00001, 0.0001, 0.001, 0.01, 0.1, 1, 10}},
    {0x20, 0x23, 5, 1, true, {}},
    {0x24, 0x27, 6, 1, true, {}},
    {0x28, 0x2D, 7, 0, false, {0.001, 0.01, 0.1, 1, 10, 100}},
    {0x2E, 0x2F, 8, 0, false, {1, 10}},
    {0x30, 0x36, 9, 0, false, {1, 10, 100, 1000, 10000, 100000, 1000000}},
    {0x38, 0x3F, 10, 5, false, {0.001, 0.01, 0.1, 1, 10, 100, 1000, 10000}},
    {0x58, 0x5B, 11, 0, false, {0.001, 0.01, 0.1, 1}},
    {0x5C, 0x5F, 20, 0, false, {0.001, 0.01, 0.1, 1}},
    {0x60, 0x63, 18, 6, false, {0.001, 0.01, 0.1, 1}},
    {0x64, 0x67, 11, 7, false, {0.001, 0.01, 0.1, 1}},
    {0x68, 0x6A, 12, 0, false, {1, 10, 100}},
    {0x6C, 0x6C, 13, 8, false, {}},
    {0x6D, 0x6D, 13, 9, false, {}},
    {0x6E, 0x6E, 17, 0, false, {}},
    {0x70, 0x70, 16, 0, false, {}},
    {0x74, 0x74, 14, 0, false, {}},
    {0x78, 0x78, 15, 0, false, {}},
};

// Every VIF byte looked up once at compile time; the extension bit does not change the meaning,
// and codes in no range (0x7E, 0x7F among them) mean no unit, multiplier 1, no note.
constexpr std::array<detail::VifMeaning, 256> buildVifTable() {
    std::array<detail::VifMeaning, 256> table{};
    for (int vif = 0; vif < 256; ++vif) {
        detail::VifMeaning m{1, 0, 0};
        const int code = vif & 0x7F;
        for (const VifRange& r : vifRanges) {
            if (code < r.first || code > r.last) {
                continue;
            }
            const int k = code - r.first;
            m.unit = r.unit;
            m.note = r.noteSteps ? static_cast<std::uint8_t>(r.note + k) : r.note;
            const double f = r.multipliers[static_cast<std::size_t>(k)];
            m.multiplier = f == 0 ? 1 : f;
            break;
        }
        table[static_cast<std::size_t>(vif)] = m;
    }
    return table;
}

} // namespace

constinit const std::array<detail::VifMeaning, 256> detail::vifTable = buildVifTable();

void MbusDecode::Decode_Vif(std::uint8_t vifr, double& constanta, std::uint8_t& unit_result,
                            std::uint8_t& note) const {
    const detail::VifMeaning& m = detail::vifTable[vifr];
    constanta = m.multiplier;
    unit_result = m.unit;
    note = m.note;
}

std::uint8_t MbusDecode::DecodeMediumUnit(std::uint8_t mediumbyte) const {
    switch (mediumbyte) {
    case 0x01:
    case 0x03:
    case 0x05:
    case 0x06:
    case 0x07:
    case 0x09:
    case 0x16:
    case 0x17:
        return 4;
    case 0x02:
    case 0x04:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
        return 1;
    case 0x08:
        return 17;
    case 0x18:
        return 12;
    default:
        return 15;
    }
}

} // namespace mbus
