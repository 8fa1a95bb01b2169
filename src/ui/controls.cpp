#include "ui/controls.h"

#include "ui/theme.h"

#include <QAbstractTextDocumentLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTextBlock>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace quorax {

bool isKeyboardFocus(Qt::FocusReason reason)
{
    return reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason ||
           reason == Qt::ShortcutFocusReason;
}

QIcon themeIcon(const QString& name)
{
    initResources();
    static const QHash<QString, QString> files{
        {"delete", ":/icons/delete.svg"},   {"settings", ":/icons/settings.svg"},
        {"cancel", ":/icons/cancel.svg"},   {"mediaStop", ":/icons/media_stop.svg"},
        {"confirm", ":/icons/confirm.svg"}, {"mic", ":/mic.svg"},
        {"micActive", ":/mic_active.svg"},  {"activity", ":/icons/activity.svg"},
    };
#ifdef QUORAX_RASTER_ICONS
    // The same picture drawn at build time in three sizes: ":/icons/delete.svg" is
    // ":/raster/icons/delete_24.png", "…_48.png" and "…_96.png".
    const QString file = files.value(name);
    QIcon icon;
    if (file.isEmpty())
        return icon;
    const QString stem = file.mid(2).chopped(4);
    for (int size : {24, 48, 96})
        icon.addFile(QStringLiteral(":/raster/%1_%2.png").arg(stem).arg(size), QSize(size, size));
    return icon;
#else
    return QIcon(files.value(name));
#endif
}

IconBtn::IconBtn(QIcon icon, const QString& name, std::function<void()> onTap, QWidget* parent)
    : QAbstractButton(parent), m_icon(std::move(icon))
{
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setMinimumSize(sizeIconButton, sizeIconButton);
    setAccessibleName(name);
    setToolTip(name);
    connect(this, &QAbstractButton::clicked, this, [onTap = std::move(onTap)] {
        if (onTap)
            onTap();
    });
}

void IconBtn::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const int d = std::min(width(), height());
    const QRectF circle((width() - d) / 2.0, (height() - d) / 2.0, d, d);
    if (m_hovered) {
        p.setPen(Qt::NoPen);
        p.setBrush(toQColor(colorIconButtonHover));
        p.drawEllipse(circle);
    }
    if (hasFocus() && m_keyboardFocus) {
        p.setPen(QPen(toQColor(colorPrimary), 2));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(circle.adjusted(1, 1, -1, -1));
    }
    const QRect area =
        rect().adjusted(sizeIconButtonInset, sizeIconButtonInset, -sizeIconButtonInset, -sizeIconButtonInset);
    m_icon.paint(&p, area, Qt::AlignCenter);
}

void IconBtn::enterEvent(QEnterEvent* e)
{
    m_hovered = true;
    update();
    QAbstractButton::enterEvent(e);
}

void IconBtn::leaveEvent(QEvent* e)
{
    m_hovered = false;
    update();
    QAbstractButton::leaveEvent(e);
}

void IconBtn::focusInEvent(QFocusEvent* e)
{
    m_keyboardFocus = isKeyboardFocus(e->reason());
    QAbstractButton::focusInEvent(e);
}

void IconBtn::keyPressEvent(QKeyEvent* e)
{
    // Space is the button's own; Enter presses it too.
    if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && e->modifiers() == Qt::NoModifier) {
        e->accept();
        click();
        return;
    }
    QAbstractButton::keyPressEvent(e);
}

SendEntry::SendEntry(QWidget* parent) : QPlainTextEdit(parent)
{
    setPlaceholderText(QStringLiteral("Nachricht an Quorax…"));
    setAccessibleName(QStringLiteral("Nachricht"));
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setTabChangesFocus(true);
    setVerticalScrollBar(new ThemedScrollBar);
    setFixedHeight(sizeControl);
    const auto theme = [](const char* name) { return cssColor(QuoraxTheme::Color(QLatin1String(name))); };
    setStyleSheet(QStringLiteral("QPlainTextEdit { background: %1; color: %2; border: %3px solid %4; "
                                 "border-radius: %5px; padding: %6px %7px; }"
                                 "QPlainTextEdit:focus { border-color: %8; }")
                      .arg(theme("inputBackground"), theme("foreground"), QString::number(sizeLine),
                           theme("inputBorder"), QString::number(themeSize("inputRadius")),
                           QString::number(sizeEntryPaddingY), QString::number(sizeEntryPaddingX),
                           theme("focus")));
    connect(document(), &QTextDocument::contentsChanged, this, [this] { fitHeight(); });
}

int SendEntry::visualLines() const
{
    const qreal width = std::max<qreal>(1, viewport()->width() - 2 * document()->documentMargin());
    QTextOption option;
    option.setWrapMode(wordWrapMode());
    int lines = 0;
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
        QTextLayout layout(block.text(), font());
        layout.setTextOption(option);
        layout.beginLayout();
        int n = 0;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            ++n;
        }
        layout.endLayout();
        lines += std::max(1, n);
    }
    return std::max(1, lines);
}

void SendEntry::fitHeight()
{
    // The heights the text edit itself gives its lines, up to the most lines shown; it shows the last
    // line only with the document's margin and one more pixel free below it.
    const auto* layout = document()->documentLayout();
    const qreal margin = document()->documentMargin();
    const int lineHeight = static_cast<int>(std::ceil(QFontMetricsF(font()).height()));
    int lines = 0;
    int text = 0;
    for (QTextBlock block = document()->begin(); block.isValid() && lines < sizeEntryMaxLines;
         block = block.next()) {
        const int n = block.layout() ? block.layout()->lineCount() : 0;
        if (n == 0) {
            // Not laid out yet: one line per line the text wraps to.
            const int left = std::min(visualLines(), sizeEntryMaxLines) - lines;
            text += left * lineHeight;
            lines += left;
            break;
        }
        if (lines + n <= sizeEntryMaxLines) {
            // The last block's height holds the bottom margin too.
            const qreal bottom = block.next().isValid() ? 0 : margin;
            text += static_cast<int>(layout->blockBoundingRect(block).height() - bottom);
            lines += n;
            continue;
        }
        for (int i = 0; lines < sizeEntryMaxLines; ++i, ++lines)
            text += static_cast<int>(std::ceil(block.layout()->lineAt(i).height()));
    }
    const int chrome = height() - viewport()->height();
    const int wanted = std::max(sizeControl, text + static_cast<int>(std::ceil(2 * margin)) + 1 + chrome);
    if (wanted != height())
        setFixedHeight(wanted);
    ensureCursorVisible();
}

void SendEntry::resizeEvent(QResizeEvent* e)
{
    QPlainTextEdit::resizeEvent(e);
    // Another width wraps the text into another number of lines.
    if (e->oldSize().width() != e->size().width())
        fitHeight();
}

void SendEntry::keyPressEvent(QKeyEvent* e)
{
    const int key = e->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        const Qt::KeyboardModifiers mods = e->modifiers() & ~Qt::KeypadModifier;
        if (mods == Qt::NoModifier || mods == Qt::ShiftModifier) {
            e->accept();
            if (OnSend)
                OnSend();
            return;
        }
        if (mods & Qt::AltModifier) {
            e->accept();
            insertPlainText(QStringLiteral("\n"));
            return;
        }
        // Ctrl+Enter and the like: neither send nor break the line.
        e->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(e);
}

TappableBubble::TappableBubble(QWidget* inner, std::function<void()> onTap, std::function<void()> onRight,
                               QWidget* parent)
    : QWidget(parent), m_onTap(std::move(onTap)), m_onRight(std::move(onRight))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(inner);
}

void TappableBubble::mousePressEvent(QMouseEvent* e)
{
    if (e->button() == Qt::LeftButton && m_onTap)
        m_onTap();
    else if (e->button() == Qt::RightButton && m_onRight)
        m_onRight();
}

SelCheckbox::SelCheckbox(bool checked, std::function<void(bool)> onChange, QWidget* parent)
    : QWidget(parent), m_checked(checked), m_onChange(std::move(onChange))
{
    setMinimumSize(sizeSelBox, sizeSelBox);
    setCursor(Qt::PointingHandCursor);
}

void SelCheckbox::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The frame's stroke stays inside the widget.
    const qreal half = sizeSelBoxStroke / 2.0;
    const QRectF box = QRectF(rect()).adjusted(half, half, -half, -half);
    p.setPen(QPen(toQColor(colorPrimary), sizeSelBoxStroke));
    p.setBrush(m_checked ? toQColor(colorPrimary) : Qt::transparent);
    p.drawRoundedRect(box, sizeSelBoxRadius, sizeSelBoxRadius);
    if (m_checked)
        themeIcon(QStringLiteral("confirm"))
            .paint(&p,
                   rect().adjusted(sizeSelTickInset, sizeSelTickInset, -sizeSelTickInset, -sizeSelTickInset),
                   Qt::AlignCenter);
}

void SelCheckbox::mouseReleaseEvent(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton || !rect().contains(e->position().toPoint()))
        return;
    m_checked = !m_checked;
    update();
    if (m_onChange)
        m_onChange(m_checked);
}

} // namespace quorax

namespace quorax {

ThemedScrollBar::ThemedScrollBar(QWidget* parent) : QScrollBar(Qt::Vertical, parent) {}

void ThemedScrollBar::paintEvent(QPaintEvent*)
{
    if (maximum() <= minimum())
        return;
    QStyleOptionSlider opt;
    initStyleOption(&opt);
    const QRect handle =
        style()->subControlRect(QStyle::CC_ScrollBar, &opt, QStyle::SC_ScrollBarSlider, this);
    if (handle.isEmpty())
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    const qreal radius = handle.width() / 2.0;
    path.addRoundedRect(QRectF(handle), radius, radius);
    fillPremultiplied(p, path, QuoraxTheme::Color(QStringLiteral("scrollBar")));
}

} // namespace quorax
