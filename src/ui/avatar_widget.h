#pragma once

#include "core/modes.h"

#include <QImage>
#include <QRegion>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <mutex>
#include <vector>

namespace quorax {

// The avatar's mode, eye brightness (0 … 1) and mouth amplitude (0 … 1) at one instant.
struct AvatarSnap
{
    AvatarMode mode = AvatarMode::Idle;
    double eye = 0.5;
    double mouth = 0.0;
};

// The animation state: the mode and two phases in [0, 1). Safe to use from any thread.
class AvatarState
{
public:
    void setMode(AvatarMode mode);
    AvatarMode mode() const;
    // Advances both phases by dt seconds of animation time at the mode's speed.
    void tick(double dt);
    AvatarSnap snap() const;

    void setPhases(double eyePhase, double speakPhase);
    double eyePhase() const;
    double speakPhase() const;

private:
    mutable std::mutex m_mu;
    AvatarMode m_mode = AvatarMode::Idle;
    double m_eyePhase = 0.0;
    double m_speakPhase = 0.0;
};

// The animated helmet of the voice dialog: glowing eyes whose colour shows the mode and whose
// brightness pulses, and bouncing bars over the mouth while speaking. Every pixel outside the
// helmet is the key colour (2, 2, 2), which the avatar window makes see-through.
//
// It animates only while shown: a hidden avatar costs no wake-ups. Frames are drawn into one reused
// buffer over a copy of the helmet that is scaled once per pixel size; each frame redraws, repaints
// and hands to the window system only the animated region.
class AvatarWidget : public QWidget
{
    Q_OBJECT

public:
    // The colour around the helmet: a near-black that the window's shape leaves out on X11, or
    // transparent where the window shows its alpha (Wayland).
    static constexpr QRgb kKeyColour = 0xff020202;
    QRgb keyColour() const { return m_key; }
    void setKeyColour(QRgb colour)
    {
        m_key = colour;
        m_base = QImage();
        m_frame = QImage();
        update();
    }
    static constexpr int kTickMs = 33;
    static constexpr double kTickStep = 0.033;

    // The helmet picture from the resources.
    explicit AvatarWidget(QWidget* parent = nullptr);
    // A given helmet picture; a null image leaves the frame in the key colour but for the eyes.
    explicit AvatarWidget(const QImage& helmet, QWidget* parent = nullptr);
    ~AvatarWidget() override;

    void SetMode(AvatarMode mode);
    void SetSpeaking(bool speaking);
    AvatarMode mode() const;
    // Ends the animation for good; the picture stays as it is. Further calls do nothing.
    void Stop();

    QSize minimumSizeHint() const override { return QSize(260, 260); }
    QSize sizeHint() const override { return QSize(260, 260); }

    // The frame of this instant at w × h pixels. The image shares the widget's frame buffer until
    // either side changes it.
    QImage drawFrame(int w, int h);
    // The frame last painted on screen, in device pixels; null before the first paint.
    const QImage& paintedFrame() const { return m_frame; }
    // The part of a w × h frame that can change from one frame to the next (the eyes with their
    // glow, the mouth bars); everything else is the helmet over the key colour and stays as it is.
    static QRegion animatedRegion(int w, int h);

    AvatarState& state() { return m_state; }
    bool isAnimating() const { return m_ticker.isActive(); }
    bool isStopped() const { return m_stopped; }

signals:
    // A frame was painted; paintedFrame() holds it.
    void framePainted();

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    // An eye shape's antialiased coverage (0 … 255) of each pixel of its bounding rectangle.
    struct Coverage
    {
        QRect rect;
        std::vector<std::uint8_t> alpha;
    };

    void tick();
    void prepareSize(int w, int h);
    void blendShape(const Coverage& cov, QRgb colour);

    AvatarState m_state;
    QImage m_helmet;
    bool m_helmetFromResource = false; // read again whenever the base is made
    // The helmet scaled to the frame's size over the key colour: what each frame starts from.
    QRgb m_key = kKeyColour;
    QImage m_base;
    std::vector<Coverage> m_eyeCoverage;
    QImage m_frame;
    QTimer m_ticker;
    bool m_stopped = false;
};

} // namespace quorax
