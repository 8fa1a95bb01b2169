#include "ui/message_area.h"

#include "ui/helmet_overlay.h"
#include "ui/theme.h"

#include <QScrollArea>
#include <QVBoxLayout>

namespace quorax {

MessageArea::MessageArea(QScrollArea* scroll)
{
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(scroll);
    m_helmet = new HelmetOverlay(this);
}

void MessageArea::resizeEvent(QResizeEvent*)
{
    const int padding = themeSize("padding");
    m_helmet->move(width() - m_helmet->width() - padding, height() - m_helmet->height() - padding);
    m_helmet->raise();
}

} // namespace quorax
