#include "ui/agent_badge.h"

#include "ui/theme.h"

#include <QPainter>

namespace quorax {

AgentBadge::AgentBadge()
{
    setFixedSize(32, 32);
}

void AgentBadge::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(toQColor(colorPrimary));
    p.drawEllipse(rect());
    QFont f = font();
    f.setPixelSize(14);
    f.setBold(true);
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(rect(), Qt::AlignCenter, QStringLiteral("Q"));
}

} // namespace quorax
