#include "ui/chat_background.h"

#include "ui/widget_helpers.h"

#include <QImageReader>
#include <QPainter>

#include <algorithm>

namespace quorax {

ChatBackground::ChatBackground(const Config& cfg, QWidget* parent) : QWidget(parent), m_redecode(this)
{
    m_redecode.setSingleShot(true);
    m_redecode.setInterval(150);
    connect(&m_redecode, &QTimer::timeout, this, [this] {
        m_scaled = QImage(); // decoded at the new size by the next paint
        update();
    });
    if (cfg.BackgroundType == "color") {
        m_kind = Kind::Color;
        const std::int64_t i = cfg.BackgroundColor;
        const bool known = i >= 0 && i < static_cast<std::int64_t>(backgroundPalette.size());
        m_color = backgroundPalette[known ? static_cast<std::size_t>(i) : 0];
    } else if (cfg.BackgroundType == "photo") {
        m_kind = Kind::Photo;
        const bool builtIn = cfg.BackgroundImagePath.empty() || cfg.BackgroundImagePath == "res://bg_quorax";
        m_photoPath = builtIn ? QStringLiteral(":/bg_quorax.jpg") : toQString(cfg.BackgroundImagePath);
        m_photoSize = QImageReader(m_photoPath).size();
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
        if (!m_photoSize.isValid())
            break;
        const QSize fitted = m_photoSize.scaled(size(), Qt::KeepAspectRatio);
        const QSize device = (QSizeF(fitted) * devicePixelRatioF()).toSize();
        if (device.isEmpty())
            break;
        if (m_scaled.isNull())
            decodePhoto(device);
        else if (m_scaled.size() != device)
            m_redecode.start();
        if (m_scaled.isNull())
            break;
        const QRect target(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
        p.setOpacity(m_opacity);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(target, m_scaled);
        break;
    }
    case Kind::Gradient: {
        QLinearGradient g(0, 0, 0, height());
        g.setColorAt(0, toQColor(colorGradientTop));
        g.setColorAt(1, toQColor(colorGradientBottom));
        p.fillRect(rect(), g);
        break;
    }
    }
}

void ChatBackground::hideEvent(QHideEvent*)
{
    m_redecode.stop();
    m_scaled = QImage();
}

void ChatBackground::decodePhoto(QSize device)
{
    QImageReader reader(m_photoPath);
    reader.setScaledSize(device);
    m_scaled = reader.read();
    if (!m_scaled.isNull())
        m_scaled.setDevicePixelRatio(devicePixelRatioF());
}

} // namespace quorax
