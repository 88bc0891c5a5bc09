// Fuzz harness for Decode_wiredMbus: any input up to 300 bytes, loaded as an answer.
// An out-of-range stop is an allowed outcome; any other exception or fault is a finding.
#include "MbusDecode.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 300) {
        return 0;
    }
    mbus::MbusDecode d;
    try {
        d.LoadTelegram(data, size);
    } catch (const std::out_of_range&) {
        // Longer than the telegram: decode the first 255 bytes with the longer length.
        d.LoadTelegram(data, 255);
        d.telegram_length = static_cast<std::int32_t>(size);
    }
    try {
        d.Decode_wiredMbus();
        (void)d.ReturnSpecifiedValue(d.DecodeMediumUnit(d.medium));
    } catch (const std::out_of_range&) {
    }
    return 0;
}
