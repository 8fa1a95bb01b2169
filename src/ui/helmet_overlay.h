#pragma once

#include <QImage>
#include <QWidget>

namespace quorax {

// The helmet picture over the bottom right corner of the message area, drawn faintly; it lets
// every click through to the messages below.
class HelmetOverlay : public QWidget
{
public:
    explicit HelmetOverlay(QWidget* parent);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QImage m_image;
};

} // namespace quorax
