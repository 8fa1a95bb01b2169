#pragma once

#include "ui/theme.h"

#include <QWidget>

namespace quorax {

// The small filled circle in the header whose colour tells the connection state.
class ConnectionDot : public QWidget
{
public:
    ConnectionDot();

    void setColor(Rgba c);
    Rgba color() const { return m_color; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    Rgba m_color = colorOffline;
};

} // namespace quorax
