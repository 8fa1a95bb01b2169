#include "ui/chat_buttons.h"

#include "ui/theme.h"

#include <QPushButton>

namespace quorax {

void applyImportance(QPushButton* b, Importance importance)
{
    const auto theme = [](const char* name) { return cssColor(QuoraxTheme::Color(QLatin1String(name))); };
    QString bg = theme("button");
    const char* name = "medium";
    if (importance == Importance::High) {
        bg = theme("primary");
        name = "high";
    } else if (importance == Importance::Danger) {
        bg = theme("error");
        name = "danger";
    } else if (importance == Importance::Low) {
        bg = QStringLiteral("transparent");
        name = "low";
    }
    b->setProperty("importance", name);
    b->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: %3px;"
                       " padding: %4px %5px; font-size: %6px; }"
                       "QPushButton:hover { background: %7; }"
                       "QPushButton:disabled { background: %8; color: %9; }")
            .arg(bg, theme("foreground"), QString::number(sizeButtonRadius),
                 QString::number(sizeButtonPaddingY), QString::number(sizeButtonPaddingX),
                 QString::number(themeSize("text")), cssColor(colorButtonHover), theme("disabledButton"),
                 theme("disabled")));
}

QPushButton* chatButton(const QString& text, const QIcon& icon, Importance importance)
{
    auto* b = new QPushButton(icon, text);
    b->setCursor(Qt::PointingHandCursor);
    b->setFocusPolicy(Qt::NoFocus);
    b->setIconSize(QSize(sizeButtonIcon, sizeButtonIcon));
    applyImportance(b, importance);
    return b;
}

} // namespace quorax
