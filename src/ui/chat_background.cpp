#include "ui/chat_background.h"

#include "ui/widget_helpers.h"

#include <QPainter>

#include <algorithm>

namespace quorax {
namespace {

const Rgba kPalette[] = {{20, 10, 40, 255}, {13, 27, 42, 255}, {4, 6, 16, 255},
                         {10, 23, 10, 255}, {42, 10, 10, 255}, {26, 16, 0, 255}};

} // namespace

ChatBackground::ChatBackground(const Config& cfg, QWidget* parent) : QWidget(parent)
{
    if (cfg.BackgroundType == "color") {
        m_kind = Kind::Color;
        const std::int64_t i = cfg.BackgroundColor;
        m_color = kPalette[(i < 0 || i > 5) ? 0 : i];
    } else if (cfg.BackgroundType == "photo") {
        m_kind = Kind::Photo;
        const bool builtIn = cfg.BackgroundImagePath.empty() || cfg.BackgroundImagePath == "res://bg_quorax";
        m_photo = QImage(builtIn ? QStringLiteral(":/bg_quorax.jpg") : toQString(cfg.BackgroundImagePath));
        m_opacity = std::clamp(cfg.BackgroundAlpha, 0.0f, 1.0f);
    }
}

void ChatBackground::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    switch (m_kind) {
    case Kind::Color:
        p.fillRect(rect(), toQColor(m_color));
        break;
    case Kind::Photo: {
        p.fillRect(rect(), toQColor(colorBackground));
        if (m_photo.isNull())
            break;
        const QSize fitted = m_photo.size().scaled(size(), Qt::KeepAspectRatio);
        const QRect target(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
        p.setOpacity(m_opacity);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(target, m_photo);
        break;
    }
    case Kind::Gradient: {
        QLinearGradient g(0, 0, 0, height());
        g.setColorAt(0, QColor(20, 10, 40));
        g.setColorAt(1, QColor(4, 6, 16));
        p.fillRect(rect(), g);
        break;
    }
    }
}

} // namespace quorax
