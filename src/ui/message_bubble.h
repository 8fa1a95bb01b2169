#pragma once

#include "ui/theme.h"

#include <QWidget>

namespace quorax {

// A rounded bubble of one colour with the message text in bold white: wrapped within the width it is
// given, or (without wrapping) exactly as wide as the text.
class MessageBubble : public QWidget
{
public:
    MessageBubble(const QString& text, Rgba color, bool wrap);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    Rgba m_color;
};

} // namespace quorax
