#pragma once

#include <QColor>
#include <QString>

class QApplication;

namespace quorax {

// An 8-bit (R, G, B, A) colour as listed in the design. Colours are blended with straight alpha: many
// design colours (white at 22 % for agent bubbles, at 9 % for hover circles) carry channels above their
// alpha, which read as premultiplied values would saturate to white under white text.
struct Rgba
{
    int r, g, b, a;
    bool operator==(const Rgba&) const = default;
};

inline constexpr Rgba colorBackground{10, 10, 15, 255};
inline constexpr Rgba colorSurface{26, 26, 46, 255};
inline constexpr Rgba colorButton{22, 33, 62, 255};
inline constexpr Rgba colorPrimary{155, 89, 182, 255};
inline constexpr Rgba colorUserBubble{155, 89, 182, 115};
inline constexpr Rgba colorText{255, 255, 255, 255};
inline constexpr Rgba colorMuted{136, 136, 153, 255};
inline constexpr Rgba colorOnline{46, 204, 113, 255};
inline constexpr Rgba colorOffline{231, 76, 60, 255};

// Registers the pictures compiled into the program; safe to call more than once.
void initResources();

enum class ThemeVariant
{
    Light,
    Dark
};

// The application theme: a dark violet look with white text. Answers eighteen colour names and four
// size names itself and hands every other name to the default theme.
class QuoraxTheme
{
public:
    static Rgba Color(const QString& name, ThemeVariant variant = ThemeVariant::Dark);
    static float Size(const QString& name);

    // Installs the theme on the application: style, palette and the few style rules Qt needs.
    static void install(QApplication& app);
};

// The toolkit's default theme, for every name the application theme does not answer.
class DefaultTheme
{
public:
    static Rgba Color(const QString& name, ThemeVariant variant);
    static float Size(const QString& name);
};

inline QColor toQColor(Rgba c)
{
    return QColor(c.r, c.g, c.b, c.a);
}

} // namespace quorax
