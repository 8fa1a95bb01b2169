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
    fillPremultiplied(p, QRectF(0, m_lineAtTop ? 0 : height() - sizeLine, width(), sizeLine), colorPanelLine);
}

} // namespace quorax

namespace quorax {

LineWidget::LineWidget(Rgba color, QWidget* parent) : QWidget(parent), m_color(color)
{
    setFixedHeight(sizeLine);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void LineWidget::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    fillPremultiplied(p, QRectF(rect()), m_color);
}

} // namespace quorax
