#pragma once

// The text forms of one decoded telegram, shared by mbus-decode and mbus-bus: the listing and
// the one-line JSON object. Both are built into one growing string without a heap allocation
// per value, so mbus-decode keeps up with logs of millions of lines.
#include "MbusDecode.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace decodetext {

// Text gathered in one string.
class Text {
public:
    void put(std::string_view s) { text_.append(s); }
    void put(char c) { text_.push_back(c); }
    void integer(long v);
    // Shortest text that reads back as the same double.
    void number(double v);
    void hexByte(int v); // "0x1F"
    void jsonString(std::string_view s);

    std::string& str() { return text_; }

private:
    std::string text_;
};

struct Outcome {
    std::optional<int> result; // empty: stopped with an out-of-range error
    std::string error;
};

// Loads the bytes into the decoder and decodes them.
Outcome decode(mbus::MbusDecode& d, const std::uint8_t* bytes, std::size_t size);

// One JSON object on one line, its line end included.
void jsonLine(Text& out, const mbus::MbusDecode& d, const Outcome& o);
// The listing: "telegram N: result ...", the header and one line per value.
void listing(Text& out, const mbus::MbusDecode& d, const Outcome& o, long index);

std::string jsonLine(const mbus::MbusDecode& d, const Outcome& o);
std::string listing(const mbus::MbusDecode& d, const Outcome& o, long index);

} // namespace decodetext
