#include "ui/widget_helpers.h"

#include "ui/theme.h"
#include "ui/wrapping_label.h"

#include <QLabel>
#include <QVBoxLayout>

namespace quorax {

QString toQString(const std::string& s)
{
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

namespace {

QLabel* muted(QLabel* label, int pixelSize)
{
    label->setTextFormat(Qt::PlainText);
    QFont f = label->font();
    f.setPixelSize(pixelSize);
    label->setFont(f);
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, toQColor(colorMuted));
    label->setPalette(pal);
    return label;
}

} // namespace

QLabel* mutedLabel(const QString& text, int pixelSize, QWidget* parent)
{
    return muted(new QLabel(text, parent), pixelSize);
}

QLabel* mutedWrappingLabel(const QString& text, int pixelSize, QWidget* parent)
{
    return muted(new WrappingLabel(text, parent), pixelSize);
}

QWidget* gap(int w, int h)
{
    auto* g = new QWidget;
    g->setFixedSize(w, h);
    return g;
}

QWidget* fixedCell(QWidget* child, int w, int h)
{
    auto* cell = new QWidget;
    cell->setFixedSize(w, h);
    auto* l = new QVBoxLayout(cell);
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(child);
    return cell;
}

} // namespace quorax
