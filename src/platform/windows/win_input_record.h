#pragma once

// The Windows INPUT records (64-bit Windows: 40 bytes each) for input events, written as bytes without
// any Windows header so that the translation and the layout can be checked on every system.
//
//   offset 0  type (4)          0 mouse, 1 keyboard
//   offset 4  filler (4)
//   mouse:    8 dx (4), 12 dy (4), 16 mouseData (4), 20 dwFlags (4), 24 time (4), 28 filler (4),
//             32 dwExtraInfo (8)
//   keyboard: 8 wVk (2), 10 wScan (2), 12 dwFlags (4), 16 time (4), 20 filler (4), 24 dwExtraInfo (8),
//             32 unused (8)

#include "platform/desktop.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace quorax::platform {

inline constexpr std::size_t kWinInputSize = 40;
using WinInputBytes = std::array<std::uint8_t, kWinInputSize>;

// INPUT types and flags, with their Windows values.
inline constexpr std::uint32_t kWinInputMouse = 0;
inline constexpr std::uint32_t kWinInputKeyboard = 1;
inline constexpr std::uint32_t kWinMouseLeftDown = 0x0002;
inline constexpr std::uint32_t kWinMouseLeftUp = 0x0004;
inline constexpr std::uint32_t kWinMouseRightDown = 0x0008;
inline constexpr std::uint32_t kWinMouseRightUp = 0x0010;
inline constexpr std::uint32_t kWinMouseMiddleDown = 0x0020;
inline constexpr std::uint32_t kWinMouseMiddleUp = 0x0040;
inline constexpr std::uint32_t kWinMouseWheel = 0x0800;
inline constexpr std::uint32_t kWinMouseHWheel = 0x1000;
inline constexpr std::int32_t kWinWheelDelta = 120;
inline constexpr std::uint32_t kWinKeyUp = 0x0002;
inline constexpr std::uint32_t kWinKeyUnicode = 0x0004;

// The virtual-key code of a key.
inline std::uint16_t winVirtualKey(Key key)
{
    const int k = static_cast<int>(key);
    if (key >= Key::F1 && key <= Key::F12)
        return static_cast<std::uint16_t>(0x70 + k - static_cast<int>(Key::F1));
    if (key >= Key::A && key <= Key::Z)
        return static_cast<std::uint16_t>('A' + k - static_cast<int>(Key::A));
    if (key >= Key::Digit0 && key <= Key::Digit9)
        return static_cast<std::uint16_t>('0' + k - static_cast<int>(Key::Digit0));
    switch (key) {
    case Key::Control:
        return 0x11;
    case Key::Alt:
        return 0x12;
    case Key::Shift:
        return 0x10;
    case Key::Super:
        return 0x5B;
    case Key::Return:
        return 0x0D;
    case Key::Space:
        return 0x20;
    case Key::Tab:
        return 0x09;
    case Key::Escape:
        return 0x1B;
    case Key::BackSpace:
        return 0x08;
    case Key::Delete:
        return 0x2E;
    case Key::Insert:
        return 0x2D;
    case Key::Home:
        return 0x24;
    case Key::End:
        return 0x23;
    case Key::PageUp:
        return 0x21;
    case Key::PageDown:
        return 0x22;
    case Key::Left:
        return 0x25;
    case Key::Up:
        return 0x26;
    case Key::Right:
        return 0x27;
    case Key::Down:
        return 0x28;
    case Key::Print:
        return 0x2C;
    default:
        return 0;
    }
}

namespace detail {

inline void put32(WinInputBytes& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline WinInputBytes winMouse(std::uint32_t flags, std::int32_t data = 0)
{
    WinInputBytes b{};
    put32(b, 0, kWinInputMouse);
    put32(b, 16, static_cast<std::uint32_t>(data));
    put32(b, 20, flags);
    return b;
}

inline WinInputBytes winKey(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags)
{
    WinInputBytes b{};
    put32(b, 0, kWinInputKeyboard);
    b[8] = static_cast<std::uint8_t>(vk);
    b[9] = static_cast<std::uint8_t>(vk >> 8);
    b[10] = static_cast<std::uint8_t>(scan);
    b[11] = static_cast<std::uint8_t>(scan >> 8);
    put32(b, 12, flags);
    return b;
}

} // namespace detail

// The records of a batch, in order. A character is typed as Unicode key strokes, one down and up per
// UTF-16 unit; the wheel distance is given in Windows' units of 120 per notch, saturating.
inline std::vector<WinInputBytes> winInputRecords(std::span<const InputEvent> events)
{
    using detail::winKey;
    using detail::winMouse;
    std::vector<WinInputBytes> out;
    out.reserve(events.size());
    const auto buttonFlag = [](PointerButton b, bool down) {
        switch (b) {
        case PointerButton::Right:
            return down ? kWinMouseRightDown : kWinMouseRightUp;
        case PointerButton::Middle:
            return down ? kWinMouseMiddleDown : kWinMouseMiddleUp;
        case PointerButton::Left:
            break;
        }
        return down ? kWinMouseLeftDown : kWinMouseLeftUp;
    };
    for (const InputEvent& e : events) {
        switch (e.type) {
        case InputEvent::Type::ButtonDown:
        case InputEvent::Type::ButtonUp:
            out.push_back(winMouse(buttonFlag(e.button, e.type == InputEvent::Type::ButtonDown)));
            break;
        case InputEvent::Type::Wheel: {
            constexpr std::int64_t limit = std::numeric_limits<std::int32_t>::max();
            const std::int64_t units =
                std::clamp<std::int64_t>(std::int64_t(e.notches) * kWinWheelDelta, -limit, limit);
            out.push_back(winMouse(e.axis == WheelAxis::Vertical ? kWinMouseWheel : kWinMouseHWheel,
                                   static_cast<std::int32_t>(units)));
            break;
        }
        case InputEvent::Type::KeyDown:
        case InputEvent::Type::KeyUp:
            out.push_back(winKey(winVirtualKey(e.key), 0, e.type == InputEvent::Type::KeyUp ? kWinKeyUp : 0));
            break;
        case InputEvent::Type::Character: {
            const auto unit = [&](std::uint16_t u) {
                out.push_back(winKey(0, u, kWinKeyUnicode));
                out.push_back(winKey(0, u, kWinKeyUnicode | kWinKeyUp));
            };
            const char32_t cp = e.character;
            if (cp > 0xFFFF && cp <= 0x10FFFF) {
                const char32_t v = cp - 0x10000;
                unit(static_cast<std::uint16_t>(0xD800 + (v >> 10)));
                unit(static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
            } else {
                unit(static_cast<std::uint16_t>(cp > 0xFFFF ? 0xFFFD : cp));
            }
            break;
        }
        }
    }
    return out;
}

} // namespace quorax::platform
