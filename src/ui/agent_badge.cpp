#include "ui/agent_badge.h"

#include "ui/theme.h"

#include <QPainter>

namespace quorax {

AgentBadge::AgentBadge()
{
    setFixedSize(sizeBadge, sizeBadge);
}

void AgentBadge::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(toQColor(colorPrimary));
    p.drawEllipse(rect());
    QFont f = font();
    f.setPixelSize(sizeBadgeText);
    f.setBold(true);
    p.setFont(f);
    p.setPen(toQColor(colorText));
    p.drawText(rect(), Qt::AlignCenter, QStringLiteral("Q"));
}

} // namespace quorax
