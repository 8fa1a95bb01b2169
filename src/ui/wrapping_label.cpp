#include "ui/wrapping_label.h"

#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace quorax {

WrappingLabel::WrappingLabel(const QString& text, QWidget* parent) : QLabel(text, parent)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

QSize WrappingLabel::sizeHint() const
{
    const int natural = static_cast<int>(std::ceil(lines(1e6, nullptr).width()));
    return {natural, heightForWidth(natural)};
}

QSize WrappingLabel::minimumSizeHint() const
{
    // The height follows the width given (heightForWidth); one line is the least.
    return {fontMetrics().horizontalAdvance(QLatin1Char('W')), fontMetrics().height()};
}

int WrappingLabel::heightForWidth(int width) const
{
    return static_cast<int>(std::ceil(lines(std::max(width, 1), nullptr).height()));
}

void WrappingLabel::paintEvent(QPaintEvent*)
{
    QTextLayout layout;
    const QSizeF used = lines(width(), &layout);
    QPainter p(this);
    p.setPen(palette().color(QPalette::WindowText));
    const qreal top = std::max<qreal>(0, (height() - used.height()) / 2);
    layout.draw(&p, QPointF(0, top));
}

QSizeF WrappingLabel::lines(qreal width, QTextLayout* out) const
{
    QTextLayout local;
    QTextLayout& layout = out ? *out : local;
    QString shown = text();
    shown.replace(QLatin1Char('\n'), QChar::LineSeparator);
    layout.setText(shown);
    layout.setFont(font());
    QTextOption option(alignment() & Qt::AlignHorizontal_Mask);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    qreal y = 0;
    qreal widest = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += line.height();
        widest = std::max(widest, line.naturalTextWidth());
    }
    layout.endLayout();
    return {widest, std::max(y, qreal(fontMetrics().height()))};
}

} // namespace quorax
