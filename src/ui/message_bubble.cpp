#include "ui/message_bubble.h"

#include "ui/wrapping_label.h"

#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>

namespace quorax {

MessageBubble::MessageBubble(const QString& text, Rgba color, Blend blend, Width width)
    : m_color(color), m_blend(blend)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(sizeBubblePaddingX, sizeBubblePaddingY, sizeBubblePaddingX,
                               sizeBubblePaddingY);
    auto* label = new WrappingLabel(text, this);
    QFont f = label->font();
    f.setPixelSize(themeSize("text"));
    f.setBold(true);
    label->setFont(f);
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, toQColor(colorText));
    label->setPalette(pal);
    layout->addWidget(label);
    // A user's bubble grows no wider than its text; an agent's takes its row's width.
    QSizePolicy policy(width == Width::FitText ? QSizePolicy::Maximum : QSizePolicy::Preferred,
                       QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void MessageBubble::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal radius = std::min<qreal>(sizeBubbleRadius, height() / 2.0);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), radius, radius);
    if (m_blend == Blend::Premultiplied)
        fillPremultiplied(p, shape, m_color);
    else
        p.fillPath(shape, toQColor(m_color));
}

} // namespace quorax
