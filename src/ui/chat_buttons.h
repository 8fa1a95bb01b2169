#pragma once

#include <QIcon>
#include <QString>

class QPushButton;

namespace quorax {

// How prominent a push button of the chat is: its background.
enum class Importance
{
    Low,     // none
    Medium,  // the button colour
    High,    // the primary colour
    Danger,  // the error colour
    Success, // the success colour
};

// A push button of the chat (send, microphone, stop, "Alle"): text and/or icon, white text; Tab
// reaches it, a click does not take the focus.
QPushButton* chatButton(const QString& text, const QIcon& icon, Importance importance);
// Gives the button the look of another importance (the microphone turns red while dictating).
void applyImportance(QPushButton* b, Importance importance);

} // namespace quorax
