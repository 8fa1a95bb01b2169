#pragma once

// The byte image of one Windows INPUT record (64-bit Windows: 40 bytes) for an InputRecord, written
// without any Windows header so that the layout can be checked on every system.
//
//   offset 0  type (4)          0 mouse, 1 keyboard
//   offset 4  filler (4)
//   mouse:    8 dx (4), 12 dy (4), 16 mouseData (4), 20 dwFlags (4), 24 time (4), 28 filler (4),
//             32 dwExtraInfo (8)
//   keyboard: 8 wVk (2), 10 wScan (2), 12 dwFlags (4), 16 time (4), 20 filler (4), 24 dwExtraInfo (8),
//             32 unused (8)

#include "platform/desktop.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace quorax::platform {

inline constexpr std::size_t kWinInputSize = 40;

inline std::array<std::uint8_t, kWinInputSize> winInputBytes(const InputRecord& r)
{
    std::array<std::uint8_t, kWinInputSize> b{};
    const auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    const auto put16 = [&](std::size_t at, std::uint16_t v) {
        b[at] = static_cast<std::uint8_t>(v);
        b[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    put32(0, r.type);
    if (r.type == kInputMouse) {
        put32(16, static_cast<std::uint32_t>(r.mouseData));
        put32(20, r.mouseFlags);
    } else {
        put16(8, r.vk);
        put16(10, r.scan);
        put32(12, r.keyFlags);
    }
    return b;
}

} // namespace quorax::platform
