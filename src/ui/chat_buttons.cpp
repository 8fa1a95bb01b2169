#include "ui/chat_buttons.h"

#include <QPushButton>

namespace quorax {

void applyImportance(QPushButton* b, Importance importance)
{
    QString bg = QStringLiteral("rgb(22, 33, 62)");
    const char* name = "medium";
    if (importance == Importance::High) {
        bg = QStringLiteral("rgb(155, 89, 182)");
        name = "high";
    } else if (importance == Importance::Danger) {
        bg = QStringLiteral("rgb(244, 67, 54)");
        name = "danger";
    } else if (importance == Importance::Low) {
        bg = QStringLiteral("transparent");
        name = "low";
    }
    b->setProperty("importance", name);
    b->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 6px;"
                       " padding: 4px 8px; font-size: 13px; }"
                       "QPushButton:hover { background: rgba(155, 89, 182, 160); }"
                       "QPushButton:disabled { background: rgb(22, 33, 62); color: rgb(136, 136, 153); }")
            .arg(bg));
}

QPushButton* chatButton(const QString& text, const QIcon& icon, Importance importance)
{
    auto* b = new QPushButton(icon, text);
    b->setCursor(Qt::PointingHandCursor);
    b->setFocusPolicy(Qt::NoFocus);
    b->setIconSize(QSize(22, 22));
    applyImportance(b, importance);
    return b;
}

} // namespace quorax
