#include "ui/wrapping_label.h"

#include <QFontDatabase>
#include <QPainter>
#include <QTextCharFormat>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace quorax {
namespace {

// Symbols that have a colour picture: pictographs, emoticons, transport and map symbols, the
// miscellaneous symbols and dingbats, the technical symbols of clocks and hourglasses, flags, and the
// joiners and selectors inside emoji sequences.
bool isEmoji(char32_t c)
{
    return (c >= 0x1F000 && c <= 0x1FAFF) || (c >= 0x2600 && c <= 0x27BF) || (c >= 0x2300 && c <= 0x23FF) ||
           (c >= 0x2B00 && c <= 0x2BFF) || c == 0x200D || c == 0xFE0F || c == 0x20E3;
}

// The emoji runs of the text, set in the colour emoji font where the system has one; the text's own
// font stays the fallback for symbols that font lacks.
QList<QTextLayout::FormatRange> emojiRuns(const QString& text, const QFont& base)
{
    static const QString emojiFamily = QStringLiteral("Noto Color Emoji");
    static const bool available = QFontDatabase::hasFamily(emojiFamily);
    QList<QTextLayout::FormatRange> runs;
    if (!available)
        return runs;
    QTextCharFormat format;
    format.setFontFamilies(QStringList{emojiFamily, base.family()});
    for (qsizetype i = 0; i < text.size();) {
        const char32_t c = text.at(i).isHighSurrogate() && i + 1 < text.size()
                               ? QChar::surrogateToUcs4(text.at(i), text.at(i + 1))
                               : text.at(i).unicode();
        const int units = c > 0xFFFF ? 2 : 1;
        if (isEmoji(c)) {
            if (!runs.isEmpty() && runs.last().start + runs.last().length == i)
                runs.last().length += units;
            else
                runs.append({static_cast<int>(i), units, format});
        }
        i += units;
    }
    return runs;
}

} // namespace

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
    layout.setFormats(emojiRuns(shown, font()));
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
