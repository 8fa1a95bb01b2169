#pragma once

#include <QWidget>

namespace quorax {

// The 32×32 badge with the letter Q that marks the agent's messages.
class AgentBadge : public QWidget
{
public:
    AgentBadge();

protected:
    void paintEvent(QPaintEvent*) override;
};

} // namespace quorax
