#include "ui/controls.h"

#include "ui/theme.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace quorax {

QIcon themeIcon(const QString& name)
{
    initResources();
    static const QHash<QString, QString> files{
        {"delete", ":/icons/delete.svg"},   {"settings", ":/icons/settings.svg"},
        {"cancel", ":/icons/cancel.svg"},   {"mediaStop", ":/icons/media_stop.svg"},
        {"confirm", ":/icons/confirm.svg"}, {"mic", ":/mic.svg"},
        {"micActive", ":/mic_active.svg"},
    };
    return QIcon(files.value(name));
}

IconBtn::IconBtn(QIcon icon, std::function<void()> onTap, QWidget* parent)
    : QWidget(parent), m_icon(std::move(icon)), m_onTap(std::move(onTap))
{
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
    setMinimumSize(sizeIconButton, sizeIconButton);
}

void IconBtn::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (m_hovered) {
        p.setPen(Qt::NoPen);
        p.setBrush(toQColor(colorIconButtonHover));
        const int d = std::min(width(), height());
        p.drawEllipse(QRectF((width() - d) / 2.0, (height() - d) / 2.0, d, d));
    }
    const QRect area =
        rect().adjusted(sizeIconButtonInset, sizeIconButtonInset, -sizeIconButtonInset, -sizeIconButtonInset);
    m_icon.paint(&p, area, Qt::AlignCenter);
}

void IconBtn::enterEvent(QEnterEvent*)
{
    m_hovered = true;
    update();
}

void IconBtn::leaveEvent(QEvent*)
{
    m_hovered = false;
    update();
}

void IconBtn::mouseReleaseEvent(QMouseEvent* e)
{
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && m_onTap)
        m_onTap();
}

SendEntry::SendEntry(QWidget* parent) : QPlainTextEdit(parent)
{
    setPlaceholderText(QStringLiteral("Nachricht an Quorax…"));
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setTabChangesFocus(true);
    setFixedHeight(sizeControl);
    const auto theme = [](const char* name) { return cssColor(QuoraxTheme::Color(QLatin1String(name))); };
    setStyleSheet(QStringLiteral("QPlainTextEdit { background: %1; color: %2; border: %3px solid %4; "
                                 "border-radius: %5px; padding: %6px %7px; }"
                                 "QPlainTextEdit:focus { border-color: %8; }")
                      .arg(theme("inputBackground"), theme("foreground"), QString::number(sizeLine),
                           theme("inputBorder"), QString::number(sizeEntryRadius),
                           QString::number(sizeEntryPaddingY), QString::number(sizeEntryPaddingX),
                           theme("focus")));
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
