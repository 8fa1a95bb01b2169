#pragma once

#include <QWidget>

class QScrollArea;

namespace quorax {

class HelmetOverlay;

// The scrolling message list with the helmet picture over its bottom right corner.
class MessageArea : public QWidget
{
public:
    explicit MessageArea(QScrollArea* scroll);

    HelmetOverlay* helmet() const { return m_helmet; }

protected:
    void resizeEvent(QResizeEvent*) override;

private:
    HelmetOverlay* m_helmet;
};

} // namespace quorax
