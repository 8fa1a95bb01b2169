#include "ui/message_bubble.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>

namespace quorax {
namespace {

constexpr int kPadding = 6; // theme "padding"

} // namespace

MessageBubble::MessageBubble(const QString& text, Rgba color, bool wrap) : m_color(color)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(kPadding + 4, kPadding + 2, kPadding + 4, kPadding + 2);
    auto* label = new QLabel(text, this);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(wrap);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    QFont f = label->font();
    f.setPixelSize(13);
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
    const qreal radius = std::min<qreal>(18, height() / 2.0);
    p.drawRoundedRect(QRectF(rect()), radius, radius);
}

} // namespace quorax
