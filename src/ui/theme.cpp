#include "ui/theme.h"

#include <QApplication>
#include <QFont>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QStyleFactory>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace quorax {
namespace {

// The shared colours are the table's, so that its tests cover the widgets that use them.
const std::array<std::pair<const char*, Rgba>, 18> kColors{{
    {"background", colorBackground},
    {"foreground", colorText},
    {"primary", colorPrimary},
    {"focus", colorPrimary},
    {"hover", {155, 89, 182, 48}},
    {"selection", {155, 89, 182, 85}},
    {"scrollBar", {155, 89, 182, 102}},
    {"button", colorButton},
    {"disabledButton", colorButton},
    {"headerBackground", colorButton},
    {"menuBackground", colorSurface},
    {"overlayBackground", colorSurface},
    {"inputBackground", {255, 255, 255, 15}},
    {"inputBorder", {51, 51, 85, 255}},
    {"separator", {255, 255, 255, 20}},
    {"shadow", {0, 0, 0, 128}},
    {"disabled", colorMuted},
    {"placeholder", colorMuted},
}};

const std::array<std::pair<const char*, float>, 4> kSizes{{
    {"text", 13},
    {"padding", 6},
    {"innerPadding", 8},
    {"inputRadius", 24},
}};

} // namespace

Rgba QuoraxTheme::Color(const QString& name, ThemeVariant variant)
{
    for (const auto& [key, value] : kColors) {
        if (name == QLatin1String(key))
            return value;
    }
    return DefaultTheme::Color(name, variant);
}

float QuoraxTheme::Size(const QString& name)
{
    for (const auto& [key, value] : kSizes) {
        if (name == QLatin1String(key))
            return value;
    }
    return DefaultTheme::Size(name);
}

QColor themeColor(const char* name)
{
    return toQColor(QuoraxTheme::Color(QLatin1String(name)));
}

int themeSize(const char* name)
{
    return static_cast<int>(QuoraxTheme::Size(QLatin1String(name)));
}

QString cssColor(Rgba c)
{
    return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.r).arg(c.g).arg(c.b).arg(c.a);
}

Rgba compositeOver(Rgba top, Rgba below)
{
    const double keep = 1.0 - top.a / 255.0;
    const auto channel = [keep](int src, int dst) {
        return std::min(255, static_cast<int>(std::lround(src + dst * keep)));
    };
    return {channel(top.r, below.r), channel(top.g, below.g), channel(top.b, below.b), 255};
}

Rgba veilOver(Rgba top, Rgba below)
{
    const double a = top.a / 255.0;
    const auto channel = [a](int src, int dst) {
        return static_cast<int>(std::lround(src * a + dst * (1 - a)));
    };
    return {channel(top.r, below.r), channel(top.g, below.g), channel(top.b, below.b), 255};
}

void fillPremultiplied(QPainter& p, const QPainterPath& path, Rgba c)
{
    p.save();
    p.setPen(Qt::NoPen);
    if (c.r <= c.a && c.g <= c.a && c.b <= c.a) {
        // A well-formed premultiplied colour has a straight equivalent.
        p.fillPath(path, QColor::fromRgba(qUnpremultiply(qRgba(c.r, c.g, c.b, c.a))));
    } else {
        // Darken what is there by (1 − a), then add the colour's channels.
        p.fillPath(path, QColor(0, 0, 0, c.a));
        p.setCompositionMode(QPainter::CompositionMode_Plus);
        p.fillPath(path, QColor(c.r, c.g, c.b));
    }
    p.restore();
}

void fillPremultiplied(QPainter& p, const QRectF& rect, Rgba c)
{
    QPainterPath path;
    path.addRect(rect);
    fillPremultiplied(p, path, c);
}

Rgba DefaultTheme::Color(const QString& name, ThemeVariant variant)
{
    const bool dark = variant == ThemeVariant::Dark;
    static const std::array<std::pair<const char*, std::pair<Rgba, Rgba>>, 13> table{{
        // name, light, dark
        {"background", {{255, 255, 255, 255}, {23, 23, 24, 255}}},
        {"foreground", {{86, 86, 86, 255}, {243, 243, 243, 255}}},
        {"primary", {{41, 111, 246, 255}, {41, 111, 246, 255}}},
        {"error", {{244, 67, 54, 255}, {244, 67, 54, 255}}},
        {"success", {{67, 160, 71, 255}, {67, 160, 71, 255}}},
        {"warning", {{255, 152, 0, 255}, {255, 152, 0, 255}}},
        {"button", {{245, 245, 245, 255}, {40, 41, 46, 255}}},
        {"disabled", {{227, 227, 227, 255}, {57, 57, 58, 255}}},
        {"placeholder", {{136, 136, 136, 255}, {178, 178, 178, 255}}},
        {"hover", {{0, 0, 0, 15}, {255, 255, 255, 15}}},
        {"separator", {{227, 227, 227, 255}, {0, 0, 0, 255}}},
        {"shadow", {{0, 0, 0, 51}, {0, 0, 0, 102}}},
        {"inputBackground", {{243, 243, 243, 255}, {32, 33, 36, 255}}},
    }};
    for (const auto& [key, value] : table) {
        if (name == QLatin1String(key))
            return dark ? value.second : value.first;
    }
    return dark ? Rgba{243, 243, 243, 255} : Rgba{86, 86, 86, 255};
}

float DefaultTheme::Size(const QString& name)
{
    static const std::array<std::pair<const char*, float>, 12> table{{
        {"text", 14},
        {"padding", 4},
        {"innerPadding", 8},
        {"inputRadius", 5},
        {"iconInline", 20},
        {"inlineIcon", 20},
        {"headingText", 24},
        {"subHeadingText", 18},
        {"captionText", 11},
        {"scrollBar", 12},
        {"scrollBarSmall", 3},
        {"separator", 1},
    }};
    for (const auto& [key, value] : table) {
        if (name == QLatin1String(key))
            return value;
    }
    return 4;
}

void QuoraxTheme::install(QApplication& app)
{
    initResources();
    app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    const auto col = [](const char* name) { return toQColor(QuoraxTheme::Color(QLatin1String(name))); };
    QPalette pal;
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        pal.setColor(group, QPalette::Window, col("background"));
        pal.setColor(group, QPalette::WindowText, col("foreground"));
        pal.setColor(group, QPalette::Base, toQColor(colorSurface));
        pal.setColor(group, QPalette::AlternateBase, col("menuBackground"));
        pal.setColor(group, QPalette::Text, col("foreground"));
        pal.setColor(group, QPalette::Button, col("button"));
        pal.setColor(group, QPalette::ButtonText, col("foreground"));
        // Selected text: the theme's "selection" over the input field, where text is edited.
        pal.setColor(group, QPalette::Highlight,
                     toQColor(compositeOver(
                         QuoraxTheme::Color(QStringLiteral("selection")),
                         veilOver(QuoraxTheme::Color(QStringLiteral("inputBackground")), colorPanelBottom))));
        pal.setColor(group, QPalette::HighlightedText, col("foreground"));
        pal.setColor(group, QPalette::PlaceholderText, col("placeholder"));
        pal.setColor(group, QPalette::ToolTipBase, col("menuBackground"));
        pal.setColor(group, QPalette::ToolTipText, col("foreground"));
        pal.setColor(group, QPalette::Link, col("primary"));
    }
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        pal.setColor(QPalette::Disabled, role, col("disabled"));
    app.setPalette(pal);
    QFont font = app.font();
    font.setPixelSize(static_cast<int>(QuoraxTheme::Size(QStringLiteral("text"))));
    app.setFont(font);
    app.setStyleSheet(
        QStringLiteral(
            "QScrollBar:vertical { background: transparent; width: 8px; margin: 0; }"
            "QScrollBar::handle:vertical { background: %1; border-radius: 4px; min-height: 24px; }"
            "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
            "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }")
            .arg(cssColor(QuoraxTheme::Color(QStringLiteral("scrollBar")))));
}

} // namespace quorax
