#pragma once

// Windows keyboard layouts by their identifier (KLID, as GetKeyboardLayoutName gives it) under the
// short names X11 uses for the same layouts, so that an agent meets one vocabulary on both systems.
// Without Windows headers.

#include <array>
#include <string>
#include <string_view>

namespace quorax::platform {

struct WinKeyboardLayout
{
    std::string_view klid;
    std::string_view name;
};

inline constexpr std::array<WinKeyboardLayout, 29> kWinKeyboardLayouts{{
    {"00000407", "de"},       {"00000807", "ch"},         {"0000100C", "ch(fr)"}, {"00000409", "us"},
    {"00020409", "us(intl)"}, {"00010409", "us(dvorak)"}, {"00000809", "gb"},     {"0000040C", "fr"},
    {"0000080C", "be"},       {"00000813", "be"},         {"00000410", "it"},     {"0000040A", "es"},
    {"0000080A", "latam"},    {"00000413", "nl"},         {"00000816", "pt"},     {"00000416", "br"},
    {"00000414", "no"},       {"0000041D", "se"},         {"00000406", "dk"},     {"0000040B", "fi"},
    {"00000405", "cz"},       {"0000041B", "sk"},         {"0000040E", "hu"},     {"0000041A", "hr"},
    {"00000424", "si"},       {"00000419", "ru"},         {"00000422", "ua"},     {"0000041F", "tr"},
    {"00000408", "gr"},
}};

// The short name of the layout, or the identifier itself (upper case) for one the table does not
// know; empty for an empty identifier.
inline std::string winKeyboardLayoutName(std::string_view klid)
{
    std::string upper(klid);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    for (const WinKeyboardLayout& layout : kWinKeyboardLayouts)
        if (layout.klid == upper)
            return std::string(layout.name);
    return upper;
}

} // namespace quorax::platform
