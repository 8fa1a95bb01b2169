#include "ui/message_bubble.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>

namespace quorax {

MessageBubble::MessageBubble(const QString& text, Rgba color, bool wrap) : m_color(color)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(sizeBubblePaddingX, sizeBubblePaddingY, sizeBubblePaddingX,
                               sizeBubblePaddingY);
    auto* label = new QLabel(text, this);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(wrap);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    QFont f = label->font();
    f.setPixelSize(themeSize("text"));
    f.setBold(true);
    label->setFont(f);
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, toQColor(colorText));
    label->setPalette(pal);
    layout->addWidget(label);
    if (!wrap)
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
}

void MessageBubble::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(toQColor(m_color));
    const qreal radius = std::min<qreal>(sizeBubbleRadius, height() / 2.0);
    p.drawRoundedRect(QRectF(rect()), radius, radius);
}

} // namespace quorax
