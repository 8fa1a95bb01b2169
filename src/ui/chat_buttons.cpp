#include "ui/chat_buttons.h"

#include "ui/controls.h"
#include "ui/theme.h"

#include <QFocusEvent>
#include <QPushButton>
#include <QStyle>

namespace quorax {

void applyImportance(QPushButton* b, Importance importance)
{
    const auto theme = [](const char* name) { return QuoraxTheme::Color(QLatin1String(name)); };
    Rgba bg = theme("button");
    const char* name = "medium";
    if (importance == Importance::High) {
        bg = theme("primary");
        name = "high";
    } else if (importance == Importance::Danger) {
        bg = theme("error");
        name = "danger";
    } else if (importance == Importance::Success) {
        bg = theme("success");
        name = "success";
    } else if (importance == Importance::Low) {
        name = "low";
    }
    // The theme's "hover" lies over the button; a button without a background of its own sits on a
    // header.
    const Rgba hover =
        compositeOver(theme("hover"), importance == Importance::Low ? theme("headerBackground") : bg);
    b->setProperty("importance", name);
    b->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: %3px;"
                       " padding: %4px %5px; font-size: %6px; outline: none; }"
                       "QPushButton:hover { background: %7; }"
                       "QPushButton[keyboardFocus=\"true\"] { border: 2px solid %10; }"
                       "QPushButton:disabled { background: %8; color: %9; }")
            .arg(importance == Importance::Low ? QStringLiteral("transparent") : cssColor(bg),
                 cssColor(theme("foreground")), QString::number(sizeButtonRadius),
                 QString::number(sizeButtonPaddingY), QString::number(sizeButtonPaddingX),
                 QString::number(themeSize("text")), cssColor(hover), cssColor(theme("disabledButton")),
                 cssColor(theme("disabled")), cssColor(theme("foreground"))));
}

namespace {

// Marks a button while the keyboard has put the focus on it, for its focus ring: a button that has
// the focus only because the input field was disabled shows none.
class KeyboardFocusMarker : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* e) override
    {
        if (e->type() != QEvent::FocusIn && e->type() != QEvent::FocusOut)
            return false;
        auto* b = static_cast<QWidget*>(watched);
        const bool marked =
            e->type() == QEvent::FocusIn && isKeyboardFocus(static_cast<QFocusEvent*>(e)->reason());
        if (b->property("keyboardFocus").toBool() != marked) {
            b->setProperty("keyboardFocus", marked);
            b->style()->unpolish(b);
            b->style()->polish(b);
        }
        return false;
    }
};

} // namespace

QPushButton* chatButton(const QString& text, const QIcon& icon, Importance importance)
{
    auto* b = new QPushButton(icon, text);
    b->installEventFilter(new KeyboardFocusMarker(b));
    b->setCursor(Qt::PointingHandCursor);
    // Tab reaches it (a white ring shows the focus, visible on every background); a click leaves the
    // focus where the user types.
    b->setFocusPolicy(Qt::TabFocus);
    b->setIconSize(QSize(sizeButtonIcon, sizeButtonIcon));
    applyImportance(b, importance);
    return b;
}

} // namespace quorax
