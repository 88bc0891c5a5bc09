#pragma once

// The text forms of one decoded telegram, shared by mbus-decode and mbus-bus.
#include "MbusDecode.h"

#include <optional>
#include <string>

namespace decodetext {

struct Outcome {
    std::optional<int> result; // empty: stopped with an out-of-range error
    std::string error;
};

// Loads the bytes into the decoder and decodes them.
Outcome decode(mbus::MbusDecode& d, const std::uint8_t* bytes, std::size_t size);

// One JSON object on one line.
std::string jsonLine(const mbus::MbusDecode& d, const Outcome& o);
// The listing: "telegram N: result ...", the header and one line per value.
std::string listing(const mbus::MbusDecode& d, const Outcome& o, int index);

} // namespace decodetext
