#pragma once

#include <QWidget>

namespace quorax {

// The round badge with the letter Q that marks the agent's messages.
class AgentBadge : public QWidget
{
public:
    AgentBadge();

protected:
    void paintEvent(QPaintEvent*) override;
};

} // namespace quorax
