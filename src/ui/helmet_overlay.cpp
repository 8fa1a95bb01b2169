#include "ui/helmet_overlay.h"

#include "ui/theme.h"

#include <QPainter>

namespace quorax {

HelmetOverlay::HelmetOverlay(QWidget* parent) : QWidget(parent), m_image(QStringLiteral(":/korlith.png"))
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFixedSize(sizeHelmet);
}

void HelmetOverlay::paintEvent(QPaintEvent*)
{
    if (m_image.isNull())
        return;
    QPainter p(this);
    p.setOpacity(helmetOpacity);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QSize fitted = m_image.size().scaled(size(), Qt::KeepAspectRatio);
    p.drawImage(QRect(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted),
                m_image);
}

} // namespace quorax
