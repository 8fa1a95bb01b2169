#pragma once

#include "config/config.h"
#include "ui/theme.h"

#include <QImage>
#include <QWidget>

namespace quorax {

// The chat window's background as configured: a palette colour ("color"), a photo ("photo") or, for
// any other type, the violet gradient.
class ChatBackground : public QWidget
{
public:
    ChatBackground(const Config& cfg, QWidget* parent);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    enum class Kind
    {
        Color,
        Photo,
        Gradient
    };
    Kind m_kind = Kind::Gradient;
    Rgba m_color{};
    QImage m_photo;
    float m_opacity = 0.5f;
};

} // namespace quorax
