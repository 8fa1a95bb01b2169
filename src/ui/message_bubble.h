#pragma once

#include "ui/theme.h"

#include <QWidget>

namespace quorax {

// A rounded bubble of one colour with the message text in bold white. The text wraps at word
// boundaries, and a word longer than a line breaks anywhere, so a bubble never needs more width than
// it is given. FitText bubbles (the user's) are as wide as their text up to the width available;
// Fill bubbles (the agent's) take the width their row gives them.
class MessageBubble : public QWidget
{
public:
    enum class Width
    {
        FitText,
        Fill,
    };

    MessageBubble(const QString& text, Rgba color, Width width);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    Rgba m_color;
};

} // namespace quorax
