#pragma once

// The keymap a virtual Wayland keyboard uploads: every key the commands can name on a keycode of its
// own, and each further keysym that typed text needs on a keycode added on demand. With one keysym
// per key and no levels, a key types its character without Shift or any other modifier, whatever
// layout the user has.

#include "platform/desktop.h"

#include <cstdint>
#include <map>
#include <string>

namespace quorax::platform {

class VirtualKeymap
{
public:
    VirtualKeymap();

    // The evdev key code (XKB keycode − 8) of a named key; always present.
    std::uint32_t keyCode(Key key) const;
    // The evdev key code that types the keysym, adding a key for it when there is none yet (the
    // keymap then changes: see changed()). When every spare keycode is taken, the keysyms added
    // for earlier text are dropped first. 0 for keysym 0.
    std::uint32_t codeForKeysym(std::uint32_t keysym);

    // Whether the keymap changed since the last text() call.
    bool changed() const { return m_changed; }
    // The keymap in XKB's text format, as wl_keyboard's keymap event carries it; clears changed().
    std::string text();

    // The modifier bits (XKB's real modifiers) the key sets while pressed: Shift 1, Control 4,
    // Mod1 (Alt) 8, Mod4 (Super) 64; 0 for other keys.
    static std::uint32_t modifierMask(Key key);

private:
    std::map<std::uint32_t, std::uint32_t> m_fixed; // keysym → XKB keycode, the named keys
    std::map<std::uint32_t, std::uint32_t> m_added; // keysym → XKB keycode, for typed text
    std::uint32_t m_nextCode;
    bool m_changed = true;
};

} // namespace quorax::platform
