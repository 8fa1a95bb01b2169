#include "platform/linux/wayland_keymap.h"

#include "platform/linux/keysyms.h"

#include <xkbcommon/xkbcommon.h>

namespace quorax::platform {

namespace {

constexpr std::uint32_t kFirstCode = 9;  // XKB keycodes below 8 do not exist; 8 is never sent
constexpr std::uint32_t kLastCode = 255; // clients that speak X (XWayland) see no higher keycode
constexpr std::uint32_t kEvdevOffset = 8;

constexpr Key kNamedKeys[] = {
    Key::Control,  Key::Alt,       Key::Shift,  Key::Super,  Key::Return, Key::Space, Key::Tab,
    Key::Escape,   Key::BackSpace, Key::Delete, Key::Insert, Key::Home,   Key::End,   Key::PageUp,
    Key::PageDown, Key::Left,      Key::Up,     Key::Right,  Key::Down,   Key::Print,
};

std::string keysymName(std::uint32_t keysym)
{
    char name[64];
    if (xkb_keysym_get_name(keysym, name, sizeof name) <= 0)
        return "NoSymbol";
    return name;
}

} // namespace

VirtualKeymap::VirtualKeymap()
{
    std::uint32_t code = kFirstCode;
    const auto add = [&](Key k) { m_fixed.emplace(keysymFor(k), code++); };
    for (Key k : kNamedKeys)
        add(k);
    for (int n = 1; n <= 12; ++n)
        add(functionKey(n));
    for (char c = 'a'; c <= 'z'; ++c)
        add(letterKey(c));
    for (char c = '0'; c <= '9'; ++c)
        add(digitKey(c));
    m_nextCode = code;
}

std::uint32_t VirtualKeymap::keyCode(Key key) const
{
    return m_fixed.at(keysymFor(key)) - kEvdevOffset;
}

std::uint32_t VirtualKeymap::codeForKeysym(std::uint32_t keysym)
{
    if (keysym == 0)
        return 0;
    if (auto it = m_fixed.find(keysym); it != m_fixed.end())
        return it->second - kEvdevOffset;
    if (auto it = m_added.find(keysym); it != m_added.end())
        return it->second - kEvdevOffset;
    if (m_nextCode > kLastCode) {
        m_added.clear();
        m_nextCode = kFirstCode + static_cast<std::uint32_t>(m_fixed.size());
    }
    const std::uint32_t code = m_nextCode++;
    m_added.emplace(keysym, code);
    m_changed = true;
    return code - kEvdevOffset;
}

std::uint32_t VirtualKeymap::modifierMask(Key key)
{
    switch (key) {
    case Key::Shift:
        return 1;
    case Key::Control:
        return 4;
    case Key::Alt:
        return 8;
    case Key::Super:
        return 64;
    default:
        return 0;
    }
}

std::string VirtualKeymap::text()
{
    m_changed = false;
    std::string keycodes, symbols;
    const auto add = [&](std::uint32_t keysym, std::uint32_t code) {
        keycodes += "    <K" + std::to_string(code) + "> = " + std::to_string(code) + ";\n";
        symbols += "    key <K" + std::to_string(code) + "> { [ " + keysymName(keysym) + " ] };\n";
    };
    for (const auto& [keysym, code] : m_fixed)
        add(keysym, code);
    for (const auto& [keysym, code] : m_added)
        add(keysym, code);
    const auto codeName = [&](Key k) { return "<K" + std::to_string(m_fixed.at(keysymFor(k))) + ">"; };
    symbols += "    modifier_map Shift { " + codeName(Key::Shift) + " };\n";
    symbols += "    modifier_map Control { " + codeName(Key::Control) + " };\n";
    symbols += "    modifier_map Mod1 { " + codeName(Key::Alt) + " };\n";
    symbols += "    modifier_map Mod4 { " + codeName(Key::Super) + " };\n";
    return "xkb_keymap {\n"
           "xkb_keycodes \"quorax\" {\n    minimum = 8;\n    maximum = 255;\n" +
           keycodes +
           "};\n"
           "xkb_types \"quorax\" { include \"complete\" };\n"
           "xkb_compatibility \"quorax\" { include \"complete\" };\n"
           "xkb_symbols \"quorax\" {\n" +
           symbols + "};\n};\n";
}

} // namespace quorax::platform
