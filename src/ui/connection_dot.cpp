#include "ui/connection_dot.h"

#include <QPainter>

namespace quorax {

ConnectionDot::ConnectionDot()
{
    setFixedSize(sizeConnDot, sizeConnDot);
}

void ConnectionDot::setColor(Rgba c)
{
    m_color = c;
    update();
}

void ConnectionDot::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(toQColor(m_color));
    p.drawEllipse(rect());
}

} // namespace quorax
