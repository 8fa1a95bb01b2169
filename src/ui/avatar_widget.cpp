#include "ui/avatar_widget.h"

#include "ui/theme.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <numbers>

namespace quorax {

namespace {

struct EyeColour
{
    int r, g, b;
};

// 255 × the mode's colour fractions, truncated. Values outside the table draw as idle.
EyeColour eyeColour(AvatarMode mode)
{
    switch (static_cast<int>(mode)) {
    case 1:
        return {0, 224, 255};
    case 2:
        return {38, 255, 102};
    case 3:
        return {76, 127, 255};
    default:
        return {204, 140, 25};
    }
}

double speedFactor(AvatarMode mode)
{
    switch (static_cast<int>(mode)) {
    case 1:
        return 1.6;
    case 2:
        return 1.2;
    default:
        return 1.0;
    }
}

double fraction(double v)
{
    return v - std::floor(v);
}

QImage loadHelmet()
{
    initResources();
    return QImage(QStringLiteral(":/korlith.png"));
}

} // namespace

void AvatarState::setMode(AvatarMode mode)
{
    std::lock_guard lock(m_mu);
    m_mode = mode;
}

AvatarMode AvatarState::mode() const
{
    std::lock_guard lock(m_mu);
    return m_mode;
}

void AvatarState::tick(double dt)
{
    std::lock_guard lock(m_mu);
    const double f = speedFactor(m_mode);
    m_eyePhase = fraction(m_eyePhase + dt * f * 0.4);
    m_speakPhase = fraction(m_speakPhase + dt * f * 3);
}

AvatarSnap AvatarState::snap() const
{
    std::lock_guard lock(m_mu);
    AvatarSnap s;
    s.mode = m_mode;
    s.eye = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * m_eyePhase);
    s.mouth = std::abs(std::sin(std::numbers::pi * m_speakPhase));
    return s;
}

void AvatarState::setPhases(double eyePhase, double speakPhase)
{
    std::lock_guard lock(m_mu);
    m_eyePhase = fraction(eyePhase);
    m_speakPhase = fraction(speakPhase);
}

double AvatarState::eyePhase() const
{
    std::lock_guard lock(m_mu);
    return m_eyePhase;
}

double AvatarState::speakPhase() const
{
    std::lock_guard lock(m_mu);
    return m_speakPhase;
}

AvatarWidget::AvatarWidget(QWidget* parent) : AvatarWidget(loadHelmet(), parent) {}

AvatarWidget::AvatarWidget(const QImage& helmet, QWidget* parent) : QWidget(parent), m_ticker(this)
{
    if (!helmet.isNull())
        m_helmet = helmet.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // Every pixel is painted on each frame.
    setAttribute(Qt::WA_OpaquePaintEvent);
    m_ticker.setInterval(kTickMs);
    connect(&m_ticker, &QTimer::timeout, this, &AvatarWidget::tick);
}

AvatarWidget::~AvatarWidget() = default;

void AvatarWidget::SetMode(AvatarMode mode)
{
    m_state.setMode(mode);
}

void AvatarWidget::SetSpeaking(bool speaking)
{
    SetMode(speaking ? AvatarMode::Speaking : AvatarMode::Idle);
}

AvatarMode AvatarWidget::mode() const
{
    return m_state.mode();
}

void AvatarWidget::Stop()
{
    m_stopped = true;
    m_ticker.stop();
}

void AvatarWidget::tick()
{
    m_state.tick(kTickStep);
    update();
}

void AvatarWidget::showEvent(QShowEvent*)
{
    if (!m_stopped)
        m_ticker.start();
}

void AvatarWidget::hideEvent(QHideEvent*)
{
    m_ticker.stop();
}

QImage AvatarWidget::drawFrame(int w, int h)
{
    const AvatarSnap snap = m_state.snap();
    if (w <= 0 || h <= 0)
        return QImage();

    // The buffer is reused; when a caller still holds the previous frame it detaches here instead
    // of being drawn over.
    if (m_frame.size() != QSize(w, h))
        m_frame = QImage(w, h, QImage::Format_ARGB32_Premultiplied);
    m_frame.fill(kKeyColour);

    QPainter p(&m_frame);
    if (!m_helmet.isNull()) {
        if (m_scaledHelmet.size() != QSize(w, h)) {
            m_scaledHelmet = QImage(w, h, QImage::Format_ARGB32_Premultiplied);
            m_scaledHelmet.fill(Qt::transparent);
            QPainter s(&m_scaledHelmet);
            s.setRenderHint(QPainter::SmoothPixmapTransform);
            s.drawImage(QRectF(0, 0, w, h), m_helmet);
        }
        p.drawImage(0, 0, m_scaledHelmet);
    }

    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const EyeColour c = eyeColour(snap.mode);
    const double s = w;
    const double oy = (h - w) / 2.0;
    const double t = 0.5 + 0.5 * snap.eye;

    const double ew = 0.12890625 * s;
    const double eh = ew / 3;
    const double top = 0.4921875 * s + oy;
    const double cy = top + eh / 2;
    for (const double x : {0.291015625 * s, 0.56640625 * s}) {
        const double cx = x + ew / 2;
        for (int n = 6; n >= 1; --n) {
            const int a = static_cast<int>(255 * (1 - n / 7.0) * t * 0.5);
            p.setBrush(QColor(c.r, c.g, c.b, a));
            p.drawEllipse(QPointF(cx, cy), (0.52 + 0.08 * n) * ew, (0.9 + 0.1 * n) * eh);
        }
        p.setBrush(QColor(c.r, c.g, c.b, static_cast<int>(255 * 0.95 * t)));
        p.drawRoundedRect(QRectF(x, top, ew, eh), 0.4 * eh, 0.4 * eh);
        p.setBrush(QColor(255, 255, 255, static_cast<int>(255 * 0.82 * t)));
        p.drawEllipse(QPointF(cx, cy), 0.2 * ew, 0.38 * eh);
    }

    if (static_cast<int>(snap.mode) == 1) {
        const double bw = 0.032 * s;
        const double gap = 0.01 * s;
        const double pitch = bw + gap;
        const double x0 = 0.5 * s - (7 * pitch - gap) / 2;
        const double barY = 0.775 * s + oy;
        p.setBrush(QColor(c.r, c.g, c.b, 216));
        for (int i = 0; i < 7; ++i) {
            const double a = std::sin((0.2 * i + snap.mouth) * 2 * std::numbers::pi + i);
            const double bh = 0.058 * h * (0.75 * std::abs(a) + 0.25);
            p.drawRect(QRectF(x0 + i * pitch, barY - bh / 2, bw, bh));
        }
    }
    p.end();
    return m_frame;
}

void AvatarWidget::paintEvent(QPaintEvent*)
{
    const qreal dpr = devicePixelRatioF();
    drawFrame(std::lround(width() * dpr), std::lround(height() * dpr));
    m_frame.setDevicePixelRatio(dpr);
    {
        QPainter p(this);
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.drawImage(QPointF(0, 0), m_frame);
    }
    emit framePainted();
}

} // namespace quorax
