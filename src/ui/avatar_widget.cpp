#include "ui/avatar_widget.h"

#include "ui/theme.h"

#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <cstring>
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

AvatarWidget::AvatarWidget(QWidget* parent) : AvatarWidget(QImage(), parent)
{
    m_helmetFromResource = true;
}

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
    // Only the animated region changes; a smaller repaint is also a smaller copy to the screen.
    const qreal dpr = devicePixelRatioF();
    const QRegion device = animatedRegion(std::lround(width() * dpr), std::lround(height() * dpr));
    QRegion logical;
    for (const QRect& r : device)
        logical += QRectF(r.x() / dpr, r.y() / dpr, r.width() / dpr, r.height() / dpr).toAlignedRect();
    update(logical);
}

void AvatarWidget::showEvent(QShowEvent*)
{
    if (!m_stopped)
        m_ticker.start();
}

void AvatarWidget::hideEvent(QHideEvent*)
{
    m_ticker.stop();
    // What the frames are drawn from is made again at the next paint (a few milliseconds); a hidden
    // avatar, as all through text mode, holds none of it.
    m_base = QImage();
    m_frame = QImage();
    m_eyeCoverage.clear();
}

QRegion AvatarWidget::animatedRegion(int w, int h)
{
    if (w <= 0 || h <= 0)
        return QRegion();
    const double s = w;
    const double oy = (h - w) / 2.0;
    // Antialiasing reaches into the pixel beside an edge; one more for rounding.
    const auto bounds = [&](double left, double top, double right, double bottom) {
        const int x0 = static_cast<int>(std::floor(left)) - 2;
        const int y0 = static_cast<int>(std::floor(top)) - 2;
        const int x1 = static_cast<int>(std::ceil(right)) + 2;
        const int y1 = static_cast<int>(std::ceil(bottom)) + 2;
        return QRect(QPoint(x0, y0), QPoint(x1 - 1, y1 - 1)).intersected(QRect(0, 0, w, h));
    };
    // The outermost glow ellipse of an eye reaches one eye width left and right of its centre and
    // 1.5 eye heights above and below it.
    const double ew = 0.12890625 * s;
    const double eh = ew / 3;
    const double cy = 0.4921875 * s + oy + eh / 2;
    const QRect eyes =
        bounds(0.291015625 * s + ew / 2 - ew, cy - 1.5 * eh, 0.56640625 * s + ew / 2 + ew, cy + 1.5 * eh);
    // The bars are at most 0.058 × H high around their centre line.
    const double pitch = 0.042 * s;
    const double x0 = 0.5 * s - (7 * pitch - 0.01 * s) / 2;
    const double barY = 0.775 * s + oy;
    const QRect mouth = bounds(x0, barY - 0.029 * h, x0 + 7 * pitch - 0.01 * s, barY + 0.029 * h);
    return QRegion(eyes) + QRegion(mouth);
}

namespace {

// An eye is drawn as eight shapes, back to front: six glow ellipses (the widest first), the body
// and the highlight. Their geometry depends only on the frame's size; their colours on the mode and
// the eyes' brightness t.
constexpr int kEyeShapes = 8;

void drawEyeShape(QPainter& p, int shape, double x, double s, double oy)
{
    const double ew = 0.12890625 * s;
    const double eh = ew / 3;
    const double top = 0.4921875 * s + oy;
    const double cx = x + ew / 2;
    const double cy = top + eh / 2;
    if (shape < 6) {
        const int n = 6 - shape;
        p.drawEllipse(QPointF(cx, cy), (0.52 + 0.08 * n) * ew, (0.9 + 0.1 * n) * eh);
    } else if (shape == 6) {
        p.drawRoundedRect(QRectF(x, top, ew, eh), 0.4 * eh, 0.4 * eh);
    } else {
        p.drawEllipse(QPointF(cx, cy), 0.2 * ew, 0.38 * eh);
    }
}

QColor eyeShapeColour(int shape, EyeColour c, double t)
{
    if (shape < 6) {
        const int n = 6 - shape;
        return QColor(c.r, c.g, c.b, static_cast<int>(255 * (1 - n / 7.0) * t * 0.5));
    }
    if (shape == 6)
        return QColor(c.r, c.g, c.b, static_cast<int>(255 * 0.95 * t));
    return QColor(255, 255, 255, static_cast<int>(255 * 0.82 * t));
}

// x × a / 255 per 8-bit channel, rounded as the raster paint engine rounds.
inline std::uint32_t byteMul(std::uint32_t x, std::uint32_t a)
{
    std::uint64_t t = ((std::uint64_t(x) | (std::uint64_t(x) << 24)) & 0x00ff00ff00ff00ffULL) * a;
    t = (t + ((t >> 8) & 0x00ff00ff00ff00ffULL) + 0x0080008000800080ULL) >> 8;
    t &= 0x00ff00ff00ff00ffULL;
    return std::uint32_t(t) | std::uint32_t(t >> 24);
}

} // namespace

void AvatarWidget::prepareSize(int w, int h)
{
    // The built-in helmet is read for this and let go after: the base holds it at the size shown.
    if (m_helmetFromResource)
        m_helmet = loadHelmet().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    m_base = QImage(w, h, QImage::Format_ARGB32_Premultiplied);
    m_base.fill(m_key);
    if (!m_helmet.isNull()) {
        QPainter s(&m_base);
        s.setRenderHint(QPainter::SmoothPixmapTransform);
        s.drawImage(QRectF(0, 0, w, h), m_helmet);
    }
    if (m_helmetFromResource)
        m_helmet = QImage();

    // Each eye shape's antialiased coverage, read off the paint engine once: painted in opaque
    // white on transparent black, a pixel's alpha is the shape's coverage of it.
    m_eyeCoverage.clear();
    QImage scratch(w, h, QImage::Format_ARGB32_Premultiplied);
    const double s = w;
    const double oy = (h - w) / 2.0;
    for (const double x : {0.291015625 * s, 0.56640625 * s}) {
        for (int shape = 0; shape < kEyeShapes; ++shape) {
            scratch.fill(0);
            {
                QPainter p(&scratch);
                p.setRenderHint(QPainter::Antialiasing);
                p.setPen(Qt::NoPen);
                p.setBrush(Qt::white);
                drawEyeShape(p, shape, x, s, oy);
            }
            QRect box;
            for (int y = 0; y < h; ++y) {
                const auto* row = reinterpret_cast<const QRgb*>(scratch.constScanLine(y));
                for (int px = 0; px < w; ++px)
                    if (qAlpha(row[px]) != 0)
                        box |= QRect(px, y, 1, 1);
            }
            Coverage cov;
            cov.rect = box;
            cov.alpha.reserve(static_cast<std::size_t>(box.width()) * box.height());
            for (int y = box.top(); y <= box.bottom(); ++y) {
                const auto* row = reinterpret_cast<const QRgb*>(scratch.constScanLine(y));
                for (int px = box.left(); px <= box.right(); ++px)
                    cov.alpha.push_back(static_cast<std::uint8_t>(qAlpha(row[px])));
            }
            m_eyeCoverage.push_back(std::move(cov));
        }
    }
}

// Source-over of a solid premultiplied colour through a coverage map, with the paint engine's own
// arithmetic: the pixels are those of painting the shape with that colour.
void AvatarWidget::blendShape(const Coverage& cov, QRgb colour)
{
    const std::uint8_t* alpha = cov.alpha.data();
    for (int y = cov.rect.top(); y <= cov.rect.bottom(); ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(m_frame.scanLine(y));
        for (int x = cov.rect.left(); x <= cov.rect.right(); ++x, ++alpha) {
            const std::uint32_t a = *alpha;
            if (a == 0)
                continue;
            const std::uint32_t c = a == 255 ? colour : byteMul(colour, a);
            row[x] = c + byteMul(row[x], qAlpha(~c));
        }
    }
}

QImage AvatarWidget::drawFrame(int w, int h)
{
    const AvatarSnap snap = m_state.snap();
    if (w <= 0 || h <= 0)
        return QImage();

    if (m_base.size() != QSize(w, h))
        prepareSize(w, h);
    // Outside the animated region the buffer already holds the base; inside it, the base is copied
    // back before drawing. When a caller still holds the previous frame the buffer detaches here
    // instead of being drawn over.
    if (m_frame.size() != QSize(w, h)) {
        m_frame = m_base.copy();
    } else {
        for (const QRect& r : animatedRegion(w, h)) {
            for (int y = r.top(); y <= r.bottom(); ++y)
                std::memcpy(m_frame.scanLine(y) + r.left() * 4, m_base.constScanLine(y) + r.left() * 4,
                            static_cast<std::size_t>(r.width()) * 4);
        }
    }

    const EyeColour c = eyeColour(snap.mode);
    const double s = w;
    const double oy = (h - w) / 2.0;
    const double t = 0.5 + 0.5 * snap.eye;
    for (std::size_t i = 0; i < m_eyeCoverage.size(); ++i) {
        const QColor colour = eyeShapeColour(static_cast<int>(i % kEyeShapes), c, t);
        if (colour.alpha() == 0)
            continue;
        blendShape(m_eyeCoverage[i], colour.rgba64().premultiplied().toArgb32());
    }

    if (static_cast<int>(snap.mode) == 1) {
        QPainter p(&m_frame);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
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
    return m_frame;
}

void AvatarWidget::paintEvent(QPaintEvent* e)
{
    const qreal dpr = devicePixelRatioF();
    drawFrame(std::lround(width() * dpr), std::lround(height() * dpr));
    m_frame.setDevicePixelRatio(dpr);
    {
        QPainter p(this);
        p.setCompositionMode(QPainter::CompositionMode_Source);
        for (const QRect& r : e->region()) {
            const QRectF source(r.x() * dpr, r.y() * dpr, r.width() * dpr, r.height() * dpr);
            p.drawImage(QRectF(r), m_frame, source);
        }
    }
    emit framePainted();
}

} // namespace quorax
