// The decoder object, the frame checks and the walk over the data records.
#include "MbusDecode.h"

#include "RecordDecoding.h"

#include <bit>
#include <cstddef>
#include <cstring>
#include <string>
#include <type_traits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mbus {

void throwIndexOutOfRange(int index, int size) {
    throw std::out_of_range("M-Bus decoder: index " + std::to_string(index) + " outside 1.." +
                            std::to_string(size));
}

std::uint16_t CreateWord(std::uint8_t a, std::uint8_t b) {
    return static_cast<std::uint16_t>(a * 256 + b);
}

std::int32_t Create24bit(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
    return a * 65536 + b * 256 + c;
}

std::int32_t CreateDoubleWord(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    const std::uint32_t u = (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) |
                            (std::uint32_t{c} << 8) | std::uint32_t{d};
    return static_cast<std::int32_t>(u);
}

void MbusDecode::LoadTelegram(const std::uint8_t* bytes, std::size_t n) {
    if (n > static_cast<std::size_t>(ArrayMbus::size)) {
        throw std::out_of_range("M-Bus decoder: answer of " + std::to_string(n) +
                                " bytes exceeds the 255-byte telegram");
    }
    // A new decoder made in place: the answer copied to the front, every byte after it zero,
    // which is what a new decoder holds; each byte is written once.
    static_assert(std::is_trivially_copyable_v<MbusDecode> &&
                  std::is_standard_layout_v<MbusDecode>);
    static_assert(offsetof(MbusDecode, telegram) == 0);
    auto* const object = reinterpret_cast<unsigned char*>(static_cast<void*>(this));
    std::size_t i = n & ~std::size_t{15}; // from the block the answer ends in
#if defined(__SSE2__)
    // Plain stores: the compiler would make a variable-length clear a string instruction,
    // whose start-up alone costs more than these few hundred bytes.
    for (; i + 16 <= sizeof(MbusDecode); i += 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(object + i), _mm_setzero_si128());
    }
#endif
    std::memset(object + i, 0, sizeof(MbusDecode) - i);
    if (n > 0) {
        std::memcpy(object, bytes, n);
    }
    telegram_length = static_cast<std::int32_t>(n);
}

int MbusDecode::GetDataSection(std::uint8_t charToCheck) const {
    static constexpr std::array<std::uint8_t, 16> lengths = {0, 1, 2, 3, 4, 4,  6, 8,
                                                             0, 1, 2, 3, 4, 13, 6, 18};
    return charToCheck < 16 ? lengths[charToCheck] : 255;
}

void MbusDecode::CheckExtension(std::uint8_t byteToCheck, std::uint8_t& resultLength,
                                bool& isExtension) const {
    isExtension = (byteToCheck & 0x80) != 0;
    if (isExtension) {
        ++resultLength;
    }
}

double MbusDecode::ReturnSpecifiedValue(std::uint8_t unitToCheck) const {
    for (int n = 1; n <= valuesCount; ++n) {
        if (units[n] == unitToCheck) {
            return value[n];
        }
    }
    return noValue;
}

void MbusDecode::storeSlot(double v, std::uint8_t unit, std::uint8_t note, std::uint8_t dif,
                           std::uint8_t vif) {
    const int n = valuesCount + 1;
    value[n] = v; // throws before valuesCount moves when n is beyond the slots
    const auto i = static_cast<std::size_t>(n - 1);
    units.elements()[i] = unit;
    notes.elements()[i] = note;
    difs.elements()[i] = dif;
    vifs.elements()[i] = vif;
    valuesCount = static_cast<std::uint8_t>(n);
}

namespace {

constexpr std::uint8_t viffb = 0xFB;
constexpr std::uint8_t viffd = 0xFD;
constexpr std::uint8_t filler = 0x2F;
constexpr int maxOrdinarySlots = 16;

// The data length of each DIF byte's coding (1 to 8), or what else the byte starts.
constexpr int kNoDataDif = 9;        // codings 0x0 and 0x8: the DIF and VIF, no data
constexpr int kVariableDif = 13;     // coding 0xD: LVAR and the data it counts
constexpr int kManufacturerDif = 18; // coding 0xF: manufacturer data up to the checksum
constexpr int kFillerDif = 19;       // 0x2F
constexpr auto kDifSections = [] {
    constexpr std::array<std::uint8_t, 16> lengths = {
        kNoDataDif, 1, 2, 3, 4, 4, 6, 8, kNoDataDif, 1, 2, 3, 4, kVariableDif, 6, kManufacturerDif};
    std::array<std::uint8_t, 256> t{};
    for (int dif = 0; dif < 256; ++dif) {
        t[static_cast<std::size_t>(dif)] = lengths[static_cast<std::size_t>(dif & 0x0F)];
    }
    t[filler] = kFillerDif;
    return t;
}();

// Bytes of a record's data word that the value decoding may see: the data and the byte after
// it (a date may look one byte further than a short coding holds), zeros beyond.
constexpr auto kDataMasks = [] {
    std::array<std::uint64_t, 9> masks{};
    for (int section = 0; section <= 8; ++section) {
        masks[static_cast<std::size_t>(section)] =
            section >= 7 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * (section + 1))) - 1;
    }
    return masks;
}();

// Data bytes that a variable-length record's LVAR counts, or -1 for an LVAR without meaning.
int variableLength(std::uint8_t lvar) {
    if (lvar <= 0xBF) {
        return lvar;
    }
    if (lvar >= 0xC0 && lvar <= 0xC9) {
        return lvar - 0xC0;
    }
    if (lvar >= 0xD0 && lvar <= 0xD9) {
        return lvar - 0xD0;
    }
    if (lvar >= 0xE0 && lvar <= 0xEF) {
        return lvar - 0xE0;
    }
    if (lvar >= 0xF0 && lvar <= 0xFA) {
        return 4 * (lvar - 0xEC);
    }
    return -1;
}

char hexDigit(unsigned v) {
    return "0123456789ABCDEF"[v & 0x0F];
}

// Sum of the bytes, modulo 256; sixteen at a time where SSE2 is there (every x86-64), else
// eight at a time in 16-bit lanes (at most 32 words of 510 per lane fit, and a frame has fewer
// than 256 bytes).
std::uint8_t byteSum(const std::uint8_t* begin, const std::uint8_t* end) {
    const std::uint8_t* b = begin;
    unsigned sum = 0;
#if defined(__SSE2__)
    __m128i acc = _mm_setzero_si128();
    for (; end - b >= 16; b += 16) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
        acc = _mm_add_epi64(acc, _mm_sad_epu8(w, _mm_setzero_si128()));
    }
    sum = static_cast<unsigned>(_mm_cvtsi128_si32(acc) + _mm_cvtsi128_si32(_mm_srli_si128(acc, 8)));
#else
    constexpr std::uint64_t lanes = 0x00FF00FF00FF00FFull;
    std::uint64_t acc = 0;
    for (; end - b >= 8; b += 8) {
        std::uint64_t w;
        std::memcpy(&w, b, sizeof w);
        acc += (w & lanes) + ((w >> 8) & lanes);
    }
    sum = static_cast<unsigned>((acc * 0x0001000100010001ull) >> 48);
#endif
    for (; b < end; ++b) {
        sum += *b;
    }
    return static_cast<std::uint8_t>(sum);
}

} // namespace

std::uint8_t MbusDecode::Decode_wiredMbus() {
    const int N = telegram_length;
    if (N > ArrayMbus::size || N < 1) {
        throw std::out_of_range("M-Bus decoder: telegram_length " + std::to_string(N) +
                                " outside 1..255");
    }
    // Telegram byte i (1-based).
    const std::uint8_t* const bytes = telegram.elements().data();
    auto t = [bytes](int i) { return bytes[i - 1]; };

    // Frame checks; a length mismatch outranks bad start or stop bytes.
    std::uint8_t result = resultDecoded;
    if (t(1) != 0x68 || t(4) != 0x68 || t(N) != 0x16) {
        result = resultFrameBytes;
    }
    if (t(2) + 6 != N) {
        result = resultLength;
    }
    if (result != resultDecoded) {
        return result;
    }

    int start = 0;
    switch (t(7)) {
    case 0x72:
        start = 20;
        break;
    case 0x7A:
        start = 12;
        break;
    case 0x78:
        start = 8;
        break;
    default:
        result = resultUnknownCi;
        break;
    }
    if (N < 22) {
        result = resultTooShort;
    }
    if (result != resultDecoded) {
        return result;
    }

    // A corrupted frame must never put numbers into a report.
    if (byteSum(bytes + 4, bytes + (N - 2)) != t(N - 1)) { // bytes 5 to N - 2
        return resultChecksum;
    }

    status = N < 23 ? 255 : t(start - 3);
    address = t(6);
    const bool longHeader = t(7) == 0x72;
    if (longHeader) {
        len = t(2);
        id1 = t(8);
        id2 = t(9);
        id3 = t(10);
        id4 = t(11);
        mfr1 = t(12);
        mfr2 = t(13);
        device = t(14);
        medium = t(15);
        version = t(16);
        const char text[8] = {hexDigit(id4 >> 4), hexDigit(id4), hexDigit(id3 >> 4), hexDigit(id3),
                              hexDigit(id2 >> 4), hexDigit(id2), hexDigit(id1 >> 4), hexDigit(id1)};
        charID.assign(std::string_view(text, 8));

        // Encrypted data area: no two fillers near the start means the records are unreadable.
        if (N > 29 && mfr1 != 0x93 && mfr2 != 0x44 && (t(19) & 0x05) == 0x05) {
            status = 254;
            for (int i = 20; i <= 36; ++i) {
                if (t(i) == filler && t(i + 1) == filler) {
                    status = t(17);
                }
            }
        }
    }

    // A DIF 0x1F with no data is the last byte before the checksum, one past where the walk
    // looks for records: "more records follow" in the next telegram.
    auto noteTrailingDif = [&](int next) {
        if (next == N - 2 && t(next) == 0x1F) {
            moreRecords = true;
            mfrDataStart = next + 1;
            mfrDataLength = 0;
        }
    };
    // Positions in the walk stay within the telegram without a check of their own: each step
    // starts at most at N - 3 (N <= 255), or at the first record of a short frame, and a chain
    // of extension bytes ends the walk as soon as it passes N - 3. Only a record's data can
    // reach past byte 255; that stops the decode.
    int p = start;
    do {
        std::uint8_t difByte = t(p);
        int section = kDifSections[difByte];
        if (section > 8) [[unlikely]] {
            if (section == kFillerDif) {
                do {
                    ++p;
                    if (p > N - 3) {
                        noteTrailingDif(p);
                        finalStep();
                        return resultDecoded;
                    }
                } while (t(p) == filler);
                difByte = t(p);
                section = kDifSections[difByte];
            }
            if (section == kNoDataDif) {
                p += 2;
                continue;
            }
        }
        if (section == kManufacturerDif) [[unlikely]] {
            // Manufacturer data up to the checksum, kept as bytes; only Apator meters are
            // understood.
            moreRecords = difByte == 0x1F;
            mfrDataStart = p + 1;
            mfrDataLength = N - 2 - p;
            if (t(12) == 0x01 && t(13) == 0x06 && N - 1 - p >= 13) {
                const double v =
                    DecodeApator(std::string_view(reinterpret_cast<const char*>(bytes + (p - 1)),
                                                  static_cast<std::size_t>(N - 1 - p)));
                if (v != noValue) {
                    storeSlot(v * 0.001, 4, 16, 0x04, 0x0D);
                }
            }
            finalStep();
            return resultDecoded;
        }

        // From a byte with the extension bit (a DIF or VIF, or the first VIFE) to the last byte
        // of its chain, the first without that bit; 0 when the chain runs past N - 3, which
        // ends the walk early.
        auto chainEnd = [&](int q) {
            while (t(q) & 0x80) {
                if (++q > N - 3) {
                    return 0;
                }
            }
            return q;
        };
        int v = p + 1; // the VIF
        if (difByte & 0x80) {
            const int lastDife = chainEnd(p);
            if (lastDife == 0) {
                finalStep();
                return resultDecoded;
            }
            v = lastDife + 1;
        }
        std::uint8_t vifByte = t(v);
        std::uint8_t extension = 0;
        if (vifByte & 0x80 || (vifByte & 0x7F) == 0x7C) {
            bool vifeChain = (vifByte & 0x80) != 0;
            if (vifByte == viffb || vifByte == viffd) {
                extension = vifByte;
                vifByte = t(++v);
                vifeChain = (vifByte & 0x80) != 0;
            } else if ((vifByte & 0x7F) == 0x7C) {
                // Plain-text unit: a length byte and the text follow the VIF before any VIFE.
                const int textEnd = v + 1 + t(v + 1);
                if (textEnd > N - 3) {
                    finalStep();
                    return resultDecoded;
                }
                v = textEnd;
                if (vifeChain) {
                    ++v; // first VIFE, after the text: a chain step like any other
                    if (v > N - 3) {
                        finalStep();
                        return resultDecoded;
                    }
                }
            }
            if (vifeChain) {
                v = chainEnd(v);
                if (v == 0) {
                    finalStep();
                    return resultDecoded;
                }
            }
        }
        const int d = v + 1; // the first data byte

        if (section == kVariableDif) [[unlikely]] {
            // Variable length: LVAR, then the data it counts; no slot.
            const int count = variableLength(t(d));
            if (count < 0 || d + count > N - 2) {
                p = d;
                break;
            }
            p = d + 1 + count;
            continue;
        }

        // The record's data bytes d to d + section, zeros after them: what the value decoding
        // may read. Bytes beyond the telegram stop the decode.
        if (d + section > ArrayMbus::size) [[unlikely]] {
            throwIndexOutOfRange(ArrayMbus::size + 1, ArrayMbus::size);
        }
        std::uint64_t w = 0;
        if (d + 7 <= ArrayMbus::size) [[likely]] {
            w = detail::le64(bytes + (d - 1)) & kDataMasks[section];
        } else {
            for (int i = 0; i < 8 && i <= section; ++i) {
                w |= std::uint64_t{t(d + i)} << (8 * i);
            }
        }
        const double realValue = detail::recordValue(w, difByte, vifByte);
        if (realValue >= 0 || (realValue != noValue && realValue != conversionFailed)) {
            const detail::VifMeaning& meaning = detail::vifTable[vifByte];
            double constanta = meaning.multiplier;
            std::uint8_t unit = meaning.unit;
            std::uint8_t note = meaning.note;
            if (extension != 0) {
                if (extension == viffb) {
                    if (vifByte == 0x00) {
                        constanta = 100;
                        unit = 1;
                        note = 11;
                    } else if (vifByte == 0x01) {
                        constanta = 1000;
                        unit = 1;
                        note = 11;
                    }
                } else {
                    unit = 0;
                    constanta = 1;
                    note = 13;
                    if (realValue == 24) {
                        status = 254;
                    }
                }
            }
            if (valuesCount < maxOrdinarySlots) {
                const auto i = static_cast<std::size_t>(valuesCount);
                value.elements()[i] = realValue * constanta;
                units.elements()[i] = unit;
                notes.elements()[i] = note;
                difs.elements()[i] = difByte;
                vifs.elements()[i] = vifByte;
                valuesCount = static_cast<std::uint8_t>(i + 1);
            }
        }
        p = d + section;
    } while (p <= N - 3);

    noteTrailingDif(p);
    finalStep();
    return resultDecoded;
}

void MbusDecode::finalStep() {
    const int N = telegram_length;
    if (N < 23) {
        status = 255;
    }
    const std::uint8_t unitToMedium = DecodeMediumUnit(medium);
    position1 = 0;
    for (int n = 1; n <= maxOrdinarySlots; ++n) {
        if (units[n] == unitToMedium && (difs[n] & 0x30) == 0) {
            position1 = n;
            break;
        }
    }

    errors = 0;
    if (medium == 0x04) {
        for (int n = 1; n <= valuesCount; ++n) {
            const std::uint8_t u = units[n];
            const double v = value[n];
            if ((u == 1 || u == 2 || u == 3 || u == 7 || u == 8) && v < 0) {
                errors |= 1;
            }
            if (u == 10 && (v == 0 || v > 1500)) {
                errors |= 2;
            }
            if (u == 11 && v < 10) {
                errors |= 4;
            }
            if (u == 18 && v < 0) {
                errors |= 8;
            }
        }
    }
    if ((medium == 0x06 || medium == 0x07 || medium == 0x16) && position1 != 0 &&
        units[position1] == 4 && (value[position1] > 90000000 || value[position1] < 0)) {
        errors |= 16;
    }
}

} // namespace mbus
