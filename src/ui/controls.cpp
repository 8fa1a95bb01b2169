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
    setMinimumSize(36, 36);
}

void IconBtn::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (m_hovered) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(255, 255, 255, 24));
        const int d = std::min(width(), height());
        p.drawEllipse(QRectF((width() - d) / 2.0, (height() - d) / 2.0, d, d));
    }
    const QRect area(6, 6, width() - 12, height() - 12);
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
    setFixedHeight(44);
    setStyleSheet(QStringLiteral("QPlainTextEdit { background: rgba(255, 255, 255, 15); color: white; "
                                 "border: 1px solid rgb(51, 51, 85); border-radius: 12px; padding: 4px 8px; }"
                                 "QPlainTextEdit:focus { border-color: rgb(155, 89, 182); }"));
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
    setMinimumSize(24, 24);
    setCursor(Qt::PointingHandCursor);
}

void SelCheckbox::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
    p.setPen(QPen(toQColor(colorPrimary), 2));
    p.setBrush(m_checked ? toQColor(colorPrimary) : Qt::transparent);
    p.drawRoundedRect(box, 3, 3);
    if (m_checked)
        themeIcon(QStringLiteral("confirm"))
            .paint(&p, QRect(3, 3, width() - 6, height() - 6), Qt::AlignCenter);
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
