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

    // How the bubble's colour lies over the background: as a premultiplied colour, or as a veil
    // (straight alpha; see Rgba).
    enum class Blend
    {
        Premultiplied,
        Veil,
    };

    MessageBubble(const QString& text, Rgba color, Blend blend, Width width);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    Rgba m_color;
    Blend m_blend;
};

} // namespace quorax
