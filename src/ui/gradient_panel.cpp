#include "ui/gradient_panel.h"

#include <QPainter>

namespace quorax {

GradientPanel::GradientPanel(Rgba top, Rgba bottom, bool lineAtTop, QWidget* parent)
    : QWidget(parent), m_top(top), m_bottom(bottom), m_lineAtTop(lineAtTop)
{}

void GradientPanel::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    QLinearGradient g(0, 0, 0, height());
    g.setColorAt(0, toQColor(m_top));
    g.setColorAt(1, toQColor(m_bottom));
    p.fillRect(rect(), g);
    p.fillRect(QRect(0, m_lineAtTop ? 0 : height() - sizeLine, width(), sizeLine), toQColor(colorPanelLine));
}

} // namespace quorax
