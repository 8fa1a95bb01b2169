#pragma once

#include <QColor>
#include <QSize>
#include <QString>

#include <array>

class QApplication;
class QPainter;
class QPainterPath;
class QRectF;

namespace quorax {

// An 8-bit (R, G, B, A) colour as listed in the design: alpha-premultiplied, used exactly as listed,
// also where a channel exceeds alpha. Laid over what is behind it, each channel becomes
// src + dst × (1 − a), clamped to 255: such colours come out brighter than a straight blend of the same
// numbers (fillPremultiplied).
//
// The white veils that carry white text or icons (the agent's bubbles, the input field, the circle
// behind a header icon under the pointer) are the exception: read as premultiplied they would be
// opaque white and hide what is on them, so they are drawn as white at a % (toQColor).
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

// Colours of the chat's own drawing that have no name in the theme table.
// The connection dot while connecting.
inline constexpr Rgba colorConnecting{255, 255, 0, 255};
// The agent's message bubbles.
inline constexpr Rgba colorAgentBubble{255, 255, 255, 56};
// The line under the header and over the bottom panel.
inline constexpr Rgba colorPanelLine{155, 89, 182, 64};
// The gradients of the header and of the bottom panel, top to bottom.
inline constexpr Rgba colorHeaderTop{30, 40, 74, 255};
inline constexpr Rgba colorHeaderBottom{18, 26, 54, 255};
inline constexpr Rgba colorPanelTop{18, 26, 54, 255};
inline constexpr Rgba colorPanelBottom{26, 26, 46, 255};
// The "gradient" chat background, top to bottom.
inline constexpr Rgba colorGradientTop{20, 10, 40, 255};
inline constexpr Rgba colorGradientBottom{4, 6, 16, 255};
// The circle behind a header icon button under the pointer (a veil, see Rgba).
inline constexpr Rgba colorIconButtonHover{255, 255, 255, 24};
// The "color" chat backgrounds, by the configuration's background_color.
inline constexpr std::array<Rgba, 6> backgroundPalette{{
    {20, 10, 40, 255},
    {13, 27, 42, 255},
    {4, 6, 16, 255},
    {10, 23, 10, 255},
    {42, 10, 10, 255},
    {26, 16, 0, 255},
}};

// Sizes of the chat's widgets in pixels, beside the theme's "text" (13) and "padding" (6).
// Text: the title "Quorax", the count of selected messages, the letter of the agent's badge, the
// connection word in the header, the status line and status rows, the time stamps.
inline constexpr int sizeTitleText = 18;
inline constexpr int sizeSelCountText = 16;
inline constexpr int sizeBadgeText = 14;
inline constexpr int sizeHeaderConnText = 12;
inline constexpr int sizeStatusText = 11;
inline constexpr int sizeTimeText = 10;
// Message bubbles: corner radius and the inset of their text.
inline constexpr int sizeBubbleRadius = 18;
inline constexpr int sizeBubblePaddingX = 10;
inline constexpr int sizeBubblePaddingY = 8;
// The agent's badge and the connection dot.
inline constexpr int sizeBadge = 32;
inline constexpr int sizeConnDot = 10;
// The cells of the microphone, speech-stop and send buttons, and the height of the input field.
inline constexpr int sizeControl = 44;
// Push buttons: icon, corner radius, text inset.
inline constexpr int sizeButtonIcon = 22;
inline constexpr int sizeButtonRadius = 6;
inline constexpr int sizeButtonPaddingX = 8;
inline constexpr int sizeButtonPaddingY = 4;
// The input field: text inset and the most lines it grows to before it scrolls (its corner radius is
// the theme's "inputRadius").
inline constexpr int sizeEntryMaxLines = 6;
inline constexpr int sizeEntryPaddingX = 8;
inline constexpr int sizeEntryPaddingY = 4;
// Header icon buttons (at least) and the inset of their icon.
inline constexpr int sizeIconButton = 36;
inline constexpr int sizeIconButtonInset = 6;
// Selection boxes: the box (at least), its cell in a row, its frame and the inset of its tick.
inline constexpr int sizeSelBox = 24;
inline constexpr int sizeSelCell = 28;
inline constexpr int sizeSelBoxStroke = 2;
inline constexpr int sizeSelBoxRadius = 3;
inline constexpr int sizeSelTickInset = 3;
// Separator and panel lines, the input field's border.
inline constexpr int sizeLine = 1;
// Rows: the gap above a message's time stamp, between time stamp and bubble, around a status row
// and around a date separator; the indent of the agent's time stamps past the badge, the gap between
// badge and bubble, and the margin right of the agent's bubbles.
inline constexpr int sizeMessageGap = 8;
inline constexpr int sizeStampGap = 2;
inline constexpr int sizeStatusGap = 4;
inline constexpr int sizeSeparatorGap = 4;
inline constexpr int sizeStampIndent = 40;
inline constexpr int sizeBadgeGap = 8;
inline constexpr int sizeAgentRightMargin = 60;
// The helmet picture over the message list and its opacity.
inline constexpr QSize sizeHelmet{120, 150};
inline constexpr qreal helmetOpacity = 0.7;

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

// The colour as a straight-alpha QColor: exact for opaque colours and for the veils.
inline QColor toQColor(Rgba c)
{
    return QColor(c.r, c.g, c.b, c.a);
}

// A premultiplied colour laid over an opaque one: src + dst × (1 − a) per channel, clamped to 255.
Rgba compositeOver(Rgba top, Rgba opaqueBelow);
// A veil (straight alpha) laid over an opaque colour.
Rgba veilOver(Rgba top, Rgba opaqueBelow);
// Fills with a premultiplied colour over whatever the painter's device holds there. The device must be
// opaque where it is painted (a window's content); antialiased edges blend by their coverage.
void fillPremultiplied(QPainter& p, const QPainterPath& path, Rgba c);
void fillPremultiplied(QPainter& p, const QRectF& rect, Rgba c);

// A colour and a size of the application theme by name, as the widgets use them.
QColor themeColor(const char* name);
int themeSize(const char* name);
// "rgba(R, G, B, A)" for style sheets.
QString cssColor(Rgba c);

} // namespace quorax
