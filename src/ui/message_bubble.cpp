#include "ui/message_bubble.h"

#include <QLabel>
#include <QPainter>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace quorax {
namespace {

// The message text: a label (font, colour and text as any label) that lays its text out itself, with
// line breaks anywhere inside a word too long for a line, and that can be as narrow as one character.
class BubbleText : public QLabel
{
public:
    BubbleText(const QString& text, QWidget* parent) : QLabel(text, parent)
    {
        setTextFormat(Qt::PlainText);
        setWordWrap(true);
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }

    QSize sizeHint() const override
    {
        const qreal natural = lines(1e6, nullptr).width();
        return {static_cast<int>(std::ceil(natural)), heightForWidth(static_cast<int>(std::ceil(natural)))};
    }
    QSize minimumSizeHint() const override
    {
        // The height follows the width given (heightForWidth); one line is the least.
        return {fontMetrics().horizontalAdvance(QLatin1Char('W')), fontMetrics().height()};
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override
    {
        return static_cast<int>(std::ceil(lines(std::max(width, 1), nullptr).height()));
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QTextLayout layout;
        const QSizeF used = lines(width(), &layout);
        QPainter p(this);
        p.setPen(palette().color(QPalette::WindowText));
        const qreal top = std::max<qreal>(0, (height() - used.height()) / 2);
        layout.draw(&p, QPointF(0, top));
    }

private:
    // Lays the text out at the width; the size its lines take.
    QSizeF lines(qreal width, QTextLayout* out) const
    {
        QTextLayout local;
        QTextLayout& layout = out ? *out : local;
        QString shown = text();
        shown.replace(QLatin1Char('\n'), QChar::LineSeparator);
        layout.setText(shown);
        layout.setFont(font());
        QTextOption option(Qt::AlignLeft);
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
};

} // namespace

MessageBubble::MessageBubble(const QString& text, Rgba color, Width width) : m_color(color)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(sizeBubblePaddingX, sizeBubblePaddingY, sizeBubblePaddingX,
                               sizeBubblePaddingY);
    auto* label = new BubbleText(text, this);
    QFont f = label->font();
    f.setPixelSize(themeSize("text"));
    f.setBold(true);
    label->setFont(f);
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, toQColor(colorText));
    label->setPalette(pal);
    layout->addWidget(label);
    // A user's bubble grows no wider than its text; an agent's takes its row's width.
    QSizePolicy policy(width == Width::FitText ? QSizePolicy::Maximum : QSizePolicy::Preferred,
                       QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void MessageBubble::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(toQColor(m_color));
    const qreal radius = std::min<qreal>(sizeBubbleRadius, height() / 2.0);
    p.drawRoundedRect(QRectF(rect()), radius, radius);
}

} // namespace quorax
