#pragma once

#include "ui/theme.h"

#include <QWidget>

namespace quorax {

// A widget that paints a vertical gradient and a one-pixel line at its top or bottom edge: the
// background of the headers and of the bottom panel.
class GradientPanel : public QWidget
{
public:
    GradientPanel(Rgba top, Rgba bottom, bool lineAtTop, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    Rgba m_top, m_bottom;
    bool m_lineAtTop;
};

// A horizontal line of one premultiplied colour, one pixel high: the separators of the message list.
class LineWidget : public QWidget
{
public:
    explicit LineWidget(Rgba color, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    Rgba m_color;
};

} // namespace quorax
