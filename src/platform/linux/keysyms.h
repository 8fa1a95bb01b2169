#pragma once

// The keysyms that keys and typed characters stand for, shared by the X11 and the Wayland keyboards.

#include "platform/desktop.h"

#include <xkbcommon/xkbcommon.h>

#include <cstdint>

namespace quorax::platform {

// The keysym of a key of the project's own names; 0 for none.
inline std::uint32_t keysymFor(Key key)
{
    if (key >= Key::F1 && key <= Key::F12)
        return 0xffbe + (static_cast<int>(key) - static_cast<int>(Key::F1)); // F1 … F12
    if (key >= Key::A && key <= Key::Z)
        return 'a' + (static_cast<int>(key) - static_cast<int>(Key::A)); // the letter key itself
    if (key >= Key::Digit0 && key <= Key::Digit9)
        return '0' + (static_cast<int>(key) - static_cast<int>(Key::Digit0));
    switch (key) {
    case Key::Control:
        return 0xffe3; // Control_L
    case Key::Alt:
        return 0xffe9; // Alt_L
    case Key::Shift:
        return 0xffe1; // Shift_L
    case Key::Super:
        return 0xffeb; // Super_L
    case Key::Return:
        return 0xff0d;
    case Key::Space:
        return 0x0020;
    case Key::Tab:
        return 0xff09;
    case Key::Escape:
        return 0xff1b;
    case Key::BackSpace:
        return 0xff08;
    case Key::Delete:
        return 0xffff;
    case Key::Insert:
        return 0xff63;
    case Key::Home:
        return 0xff50;
    case Key::End:
        return 0xff57;
    case Key::PageUp:
        return 0xff55; // Prior
    case Key::PageDown:
        return 0xff56; // Next
    case Key::Left:
        return 0xff51;
    case Key::Up:
        return 0xff52;
    case Key::Right:
        return 0xff53;
    case Key::Down:
        return 0xff54;
    case Key::Print:
        return 0xff61;
    default:
        return 0;
    }
}

// The keysym that types the character; 0 for control characters other than line break, tab,
// backspace and escape.
inline std::uint32_t keysymForChar(char32_t cp)
{
    switch (cp) {
    case '\n':
    case '\r':
        return 0xff0d; // Return
    case '\t':
        return 0xff09; // Tab
    case '\b':
        return 0xff08; // BackSpace
    case 0x1B:
        return 0xff1b; // Escape
    default:
        break;
    }
    if (cp < 0x20 || cp == 0x7F)
        return 0;
    const xkb_keysym_t ks = xkb_utf32_to_keysym(static_cast<std::uint32_t>(cp));
    if (ks != XKB_KEY_NoSymbol)
        return ks;
    return cp >= 0x100 ? (0x01000000 | static_cast<std::uint32_t>(cp)) : 0;
}

} // namespace quorax::platform
