#pragma once

#include "config/config.h"
#include "ui/theme.h"

#include <QImage>
#include <QTimer>
#include <QWidget>

namespace quorax {

// The chat window's background as configured: a palette colour ("color"), a photo ("photo") or, for
// any other type, the violet gradient. The photo is decoded at the size it is shown, not at its
// file's (a camera's picture would take tens of megabytes), and let go while the window is hidden.
class ChatBackground : public QWidget
{
public:
    ChatBackground(const Config& cfg, QWidget* parent);

    // The decoded photo as it is drawn (null when none is decoded); for tests.
    const QImage& decodedPhoto() const { return m_scaled; }

protected:
    void paintEvent(QPaintEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    enum class Kind
    {
        Color,
        Photo,
        Gradient
    };
    Kind m_kind = Kind::Gradient;
    // The photo decoded to fit device, in device pixels.
    void decodePhoto(QSize device);

    Rgba m_color{};
    QString m_photoPath;
    QSize m_photoSize; // the file's size; invalid when it cannot be read
    QImage m_scaled;
    // While the window is being resized the last decoded photo is drawn scaled; it is decoded anew
    // once the size has stayed for a moment.
    QTimer m_redecode;
    float m_opacity = 0.5f;
};

} // namespace quorax
