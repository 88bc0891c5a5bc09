// Test shorthand: a decoder loaded with a frame and decoded once.
#pragma once

#include "FrameBuilder.h"
#include "MbusDecode.h"

#include <memory>

namespace mbus::test {

struct Decoded {
    std::unique_ptr<MbusDecode> d = std::make_unique<MbusDecode>();
    std::uint8_t result = 0;
};

inline Decoded decode(const Bytes& frame) {
    Decoded out;
    out.d->LoadTelegram(frame.data(), frame.size());
    out.result = out.d->Decode_wiredMbus();
    return out;
}

} // namespace mbus::test
