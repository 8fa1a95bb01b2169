#include "ui/message_area.h"

#include "ui/helmet_overlay.h"

#include <QScrollArea>
#include <QVBoxLayout>

namespace quorax {
namespace {

constexpr int kPadding = 6; // theme "padding"

} // namespace

MessageArea::MessageArea(QScrollArea* scroll)
{
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(scroll);
    m_helmet = new HelmetOverlay(this);
}

void MessageArea::resizeEvent(QResizeEvent*)
{
    m_helmet->move(width() - m_helmet->width() - kPadding, height() - m_helmet->height() - kPadding);
    m_helmet->raise();
}

} // namespace quorax
