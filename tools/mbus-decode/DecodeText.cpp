#include "DecodeText.h"

#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace decodetext {

using mbus::MbusDecode;

namespace {

std::string number(double v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

const char* resultText(int result) {
    switch (result) {
    case 0:
        return "frame decoded";
    case 1:
        return "bad start or stop byte";
    case 2:
        return "L field does not match the length";
    case 3:
        return "checksum error";
    case 4:
        return "unknown CI field";
    case 5:
        return "frame too short";
    default:
        return "?";
    }
}

const char* unitText(int unit) {
    static const char* const names[] = {"no unit",
                                        "kWh",
                                        "kJ",
                                        "MJ",
                                        "m3",
                                        "on time",
                                        "operating time",
                                        "W",
                                        "kW",
                                        "J/h",
                                        "l/h",
                                        "C (flow/external)",
                                        "mbar",
                                        "day number",
                                        "s (actuality)",
                                        "fabrication number",
                                        "s (averaging)",
                                        "HCA units",
                                        "K",
                                        "",
                                        "C (return)"};
    return unit >= 0 && unit <= 20 ? names[unit] : "?";
}

const char* noteText(int note) {
    switch (note) {
    case 0:
        return "";
    case 1:
        return "seconds";
    case 2:
        return "minutes";
    case 3:
        return "hours";
    case 4:
        return "days";
    case 5:
        return "volume flow";
    case 6:
        return "temperature difference";
    case 7:
        return "external temperature";
    case 8:
        return "date";
    case 9:
        return "date and time";
    case 11:
        return "energy (0xFB table)";
    case 13:
        return "0xFD table";
    case 16:
        return "Apator volume";
    default:
        return "?";
    }
}

} // namespace

std::string jsonLine(const MbusDecode& d, const Outcome& o) {
    std::string s = "{\"result\": ";
    s += o.result ? std::to_string(*o.result) : "null";
    if (!o.result) {
        s += ", \"error\": " + nlohmann::json(o.error).dump();
    }
    auto field = [&](const char* key, const std::string& v) {
        s += ", \"";
        s += key;
        s += "\": ";
        s += v;
    };
    field("status", std::to_string(d.status));
    field("address", std::to_string(d.address));
    field("medium", std::to_string(d.medium));
    field("device", std::to_string(d.device));
    field("version", std::to_string(d.version));
    field("len", std::to_string(d.len));
    field("id", nlohmann::json(d.charID.str()).dump());
    field("mfr1", std::to_string(d.mfr1));
    field("mfr2", std::to_string(d.mfr2));
    field("errors", std::to_string(d.errors));
    field("position1", std::to_string(d.position1));
    field("main", number(d.ReturnSpecifiedValue(d.DecodeMediumUnit(d.medium))));
    std::string values = "[";
    for (int n = 1; n <= d.valuesCount && n <= mbus::ArrayData::size; ++n) {
        if (n > 1) {
            values += ", ";
        }
        values += "[" + number(d.value[n]) + ", " + std::to_string(d.units[n]) + ", " +
                  std::to_string(d.notes[n]) + ", " + std::to_string(d.difs[n]) + ", " +
                  std::to_string(d.vifs[n]) + "]";
    }
    field("values", values + "]");
    return s + "}";
}

namespace {

std::string hexByte(int v) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%02X", v & 0xFF);
    return b;
}

} // namespace

std::string listing(const MbusDecode& d, const Outcome& o, int index) {
    std::string s = "telegram " + std::to_string(index) + ": ";
    if (o.result) {
        s += "result " + std::to_string(*o.result) + " (" + resultText(*o.result) + ")\n";
    } else {
        s += "stopped: " + o.error + "\n";
    }
    s += "  id " + (d.charID.empty() ? std::string("-") : d.charID.str()) + "  address " +
         std::to_string(d.address) + "  medium " + hexByte(d.medium) + "  device " +
         hexByte(d.device) + "  version " + hexByte(d.version) + "  mfr " + hexByte(d.mfr1) + " " +
         hexByte(d.mfr2) + "  status " + std::to_string(d.status) + "  len " +
         std::to_string(d.len) + "\n";
    const int mainUnit = d.DecodeMediumUnit(d.medium);
    s += "  main " + number(d.ReturnSpecifiedValue(static_cast<std::uint8_t>(mainUnit))) + " " +
         unitText(mainUnit) + "  position1 " + std::to_string(d.position1) + "  errors " +
         std::to_string(d.errors) + "\n";
    for (int n = 1; n <= d.valuesCount && n <= mbus::ArrayData::size; ++n) {
        s += "  " + std::to_string(n) + ": " + number(d.value[n]) + " " + unitText(d.units[n]);
        const std::string note = noteText(d.notes[n]);
        if (!note.empty()) {
            s += " (" + note + ")";
        }
        s += "  dif " + hexByte(d.difs[n]) + " vif " + hexByte(d.vifs[n]) + "\n";
    }
    return s;
}

Outcome decode(MbusDecode& d, const std::uint8_t* bytes, std::size_t size) {
    Outcome o;
    try {
        d.LoadTelegram(bytes, size);
        o.result = d.Decode_wiredMbus();
    } catch (const std::out_of_range& e) {
        o.error = e.what();
    }
    return o;
}

} // namespace decodetext
