// Golden decoding: every field that a decode leaves, one text line per telegram, over both
// benchmark corpora and over altered copies of them (bytes changed with the checksum made
// right again, frames cut short) that reach the walk's error and early-end paths.
// tests/mbus/data/decode.golden holds these lines as the decoder wrote them before its walk
// was rewritten for speed; write-decode-golden writes the file anew.
#pragma once

#include "MbusDecode.h"
#include "MeterCorpus.h"
#include "SampleMeters.h"

#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace mbus::test {

struct GoldenCase {
    std::string name;
    Bytes frame;
};

namespace golden {

// Frame with byte `position` (1-based) changed by `mask` and a matching checksum.
inline Bytes flipped(Bytes f, std::size_t position, std::uint8_t mask) {
    f[position - 1] ^= mask;
    unsigned sum = 0;
    for (std::size_t i = 4; i + 2 < f.size(); ++i) {
        sum += f[i];
    }
    f[f.size() - 2] = static_cast<std::uint8_t>(sum);
    return f;
}

// The first n - 2 bytes of f as a complete frame of n bytes (L, checksum and stop byte fixed).
inline Bytes cut(const Bytes& f, std::size_t n) {
    Bytes out(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(n - 2));
    out[1] = out[2] = static_cast<std::uint8_t>(n - 6);
    unsigned sum = 0;
    for (std::size_t i = 4; i < out.size(); ++i) {
        sum += out[i];
    }
    out.push_back(static_cast<std::uint8_t>(sum));
    out.push_back(0x16);
    return out;
}

inline std::uint32_t fnv1a(const Bytes& b) {
    std::uint32_t h = 2166136261u;
    for (std::uint8_t x : b) {
        h = (h ^ x) * 16777619u;
    }
    return h;
}

inline std::string number(double v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

} // namespace golden

inline std::vector<GoldenCase> goldenCases() {
    std::vector<GoldenCase> out;
    std::vector<SampleTelegram> base = sampleCorpus();
    for (SampleTelegram& t : meterCorpus()) {
        base.push_back(std::move(t));
    }
    std::uint32_t x = 12345;
    auto next = [&] {
        x = x * 1103515245u + 12345u;
        return x >> 8;
    };
    for (const SampleTelegram& t : base) {
        out.push_back({t.name, t.frame});
        const std::size_t n = t.frame.size();
        for (int k = 0; k < 8; ++k) {
            const std::size_t position = 7 + next() % (n - 8); // CI up to the last record byte
            const auto mask = static_cast<std::uint8_t>(1 + next() % 255);
            out.push_back(
                {t.name + " byte " + std::to_string(position) + " ^ " + std::to_string(mask),
                 golden::flipped(t.frame, position, mask)});
        }
        for (int k = 0; k < 2 && n > 23; ++k) {
            const std::size_t m = 22 + next() % (n - 23);
            out.push_back({t.name + " cut to " + std::to_string(m), golden::cut(t.frame, m)});
        }
    }
    // 255-byte frames whose last record, of every data field, ends at or runs past the last
    // telegram byte: fillers, then DIF, VIF 0x13 and whatever bytes are left.
    for (std::uint8_t field = 0x01; field <= 0x0F; ++field) {
        for (std::size_t tail = 1; tail <= 6; ++tail) {
            Bytes records(234, 0x2F);
            records[234 - tail] = field;
            if (tail > 1) {
                records[234 - tail + 1] = 0x13;
            }
            out.push_back({"dif " + std::to_string(field) + " with " + std::to_string(tail - 1) +
                               " bytes after it",
                           longFrame(Header{}, records)});
        }
    }
    return out;
}

// Decodes the frame in a new decoder and writes each field as name=value.
inline std::string goldenLine(const GoldenCase& c) {
    MbusDecode d;
    std::string s = c.name + " | frame=" + std::to_string(golden::fnv1a(c.frame));
    try {
        d.LoadTelegram(c.frame.data(), c.frame.size());
        s += " result=" + std::to_string(d.Decode_wiredMbus());
    } catch (const std::out_of_range&) {
        s += " result=out-of-range";
    }
    auto field = [&](const char* name, long v) {
        s += " ";
        s += name;
        s += "=" + std::to_string(v);
    };
    field("telegram_length", d.telegram_length);
    field("id1", d.id1);
    field("id2", d.id2);
    field("id3", d.id3);
    field("id4", d.id4);
    s += " charID=" + d.charID.str();
    field("mfr1", d.mfr1);
    field("mfr2", d.mfr2);
    field("status", d.status);
    field("version", d.version);
    field("device", d.device);
    field("medium", d.medium);
    field("len", d.len);
    field("valuesCount", d.valuesCount);
    field("address", d.address);
    field("errors", d.errors);
    field("position1", d.position1);
    // Slots in use, and any other slot that is not all zero.
    for (int n = 1; n <= ArrayValues::size; ++n) {
        if (n > d.valuesCount && d.value[n] == 0 && d.units[n] == 0 && d.notes[n] == 0 &&
            d.difs[n] == 0 && d.vifs[n] == 0) {
            continue;
        }
        s += " slot" + std::to_string(n) + "=" + golden::number(d.value[n]) + "/" +
             std::to_string(d.units[n]) + "/" + std::to_string(d.notes[n]) + "/" +
             std::to_string(d.difs[n]) + "/" + std::to_string(d.vifs[n]);
    }
    return s;
}

} // namespace mbus::test
