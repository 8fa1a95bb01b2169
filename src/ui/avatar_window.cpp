#include "ui/avatar_window.h"

#include "platform/window_shape.h"
#include "ui/avatar_widget.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QShowEvent>
#include <QTransform>
#include <QVBoxLayout>

namespace quorax {

AvatarWindow::AvatarWindow(AvatarWidget* avatar)
    : QWidget(nullptr,
              Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus),
      m_avatar(avatar)
{
    setWindowTitle(QString::fromUtf8(kTitle));
    setAttribute(Qt::WA_ShowWithoutActivating);
    // A Wayland window's mask sets only where it takes input; what it shows comes from its alpha.
    if (QGuiApplication::platformName() == QLatin1String("wayland")) {
        setAttribute(Qt::WA_TranslucentBackground);
        avatar->setKeyColour(0);
    }
    setFocusPolicy(Qt::NoFocus);
    setFixedSize(kSize, kSize);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(avatar);
    avatar->show();
    connect(avatar, &AvatarWidget::framePainted, this, &AvatarWindow::updateShape);
}

AvatarWindow::~AvatarWindow()
{
    // The avatar widget outlives its window.
    if (m_avatar && m_avatar->parent() == this) {
        disconnect(m_avatar, nullptr, this, nullptr);
        m_avatar->setParent(nullptr);
    }
}

void AvatarWindow::SetAvatarPosition(int x, int y)
{
    if (x == 0 && y == 0)
        return;
    move(x, y);
}

QPoint AvatarWindow::GetAvatarPosition() const
{
    if (!testAttribute(Qt::WA_WState_Created))
        return QPoint(0, 0);
    return frameGeometry().topLeft();
}

void AvatarWindow::showEvent(QShowEvent* e)
{
    // Before the window is mapped: the tool window type alone does not keep every task bar away.
    platform::keepOffTaskbar(static_cast<std::uintptr_t>(winId()));
    QWidget::showEvent(e);
}

void AvatarWindow::closeEvent(QCloseEvent* e)
{
    e->ignore();
    hide();
    emit closedByUser();
}

// The outline follows the painted frame: every pixel that is not the key colour is part of the
// window. It is handed to the window system only when it differs from the last one, which for most
// frames (only the eyes' brightness changes) it does not. Outside the avatar's animated region the
// frame never changes, so after the first frame of a size only that region is looked at.
void AvatarWindow::updateShape()
{
    if (!m_avatar)
        return;
    const QImage& frame = m_avatar->paintedFrame();
    const QRgb key = m_avatar->keyColour();
    if (frame.isNull() || frame.format() != QImage::Format_ARGB32_Premultiplied)
        return;
    const int w = frame.width();
    const int h = frame.height();
    std::vector<std::uint8_t>& visible = m_visiblePixels;
    const auto scan = [&](const QRect& r) {
        bool changed = false;
        for (int y = r.top(); y <= r.bottom(); ++y) {
            const auto* row = reinterpret_cast<const QRgb*>(frame.constScanLine(y));
            std::uint8_t* bits = visible.data() + static_cast<std::size_t>(y) * w;
            for (int x = r.left(); x <= r.right(); ++x) {
                const std::uint8_t v = row[x] != key;
                changed |= bits[x] != v;
                bits[x] = v;
            }
        }
        return changed;
    };
    if (frame.size() != m_shapeSize) {
        visible.assign(static_cast<std::size_t>(w) * h, 0);
        scan(QRect(0, 0, w, h));
    } else {
        bool changed = false;
        for (const QRect& r : AvatarWidget::animatedRegion(w, h))
            changed |= scan(r);
        if (!changed)
            return;
    }

    // Runs of visible pixels per row; rows with the same runs as the row above extend its rectangles.
    std::vector<platform::ShapeRect> rects;
    std::vector<std::pair<int, int>> runs, previousRuns;
    std::vector<std::size_t> open; // index in rects of each run of the previous row
    for (int y = 0; y < h; ++y) {
        runs.clear();
        const std::size_t base = static_cast<std::size_t>(y) * w;
        for (int x = 0; x < w;) {
            if (!visible[base + x]) {
                ++x;
                continue;
            }
            const int start = x;
            while (x < w && visible[base + x])
                ++x;
            runs.emplace_back(start, x - start);
        }
        if (runs == previousRuns && !runs.empty()) {
            for (std::size_t i : open)
                ++rects[i].height;
        } else {
            open.clear();
            for (const auto& [x, len] : runs) {
                open.push_back(rects.size());
                rects.push_back(platform::ShapeRect{x, y, len, 1});
            }
        }
        previousRuns.swap(runs);
    }

    m_shapeSize = frame.size();
    m_shapeRegion = QRegion();
    for (const platform::ShapeRect& r : rects)
        m_shapeRegion += QRect(r.x, r.y, r.width, r.height);
    ++m_shapeUpdates;

    if (!platform::setWindowShape(static_cast<std::uintptr_t>(winId()), rects)) {
        // Without shaping from the window system the toolkit's window mask does the same: it clips
        // drawing and pointer input alike. It counts in logical pixels.
        const qreal dpr = frame.devicePixelRatio();
        const QRegion logical = QTransform::fromScale(1 / dpr, 1 / dpr).map(m_shapeRegion);
        // An empty mask would mean no mask at all.
        setMask(logical.isEmpty() ? QRegion(0, 0, 1, 1) : logical);
    }
}

void AvatarWindow::mousePressEvent(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton) {
        e->ignore();
        return;
    }
    m_dragging = true;
    m_pressOffset = e->globalPosition().toPoint() - pos();
    e->accept();
}

void AvatarWindow::mouseMoveEvent(QMouseEvent* e)
{
    if (!m_dragging || !(e->buttons() & Qt::LeftButton)) {
        e->ignore();
        return;
    }
    move(e->globalPosition().toPoint() - m_pressOffset);
    e->accept();
}

void AvatarWindow::mouseReleaseEvent(QMouseEvent* e)
{
    if (e->button() == Qt::LeftButton)
        m_dragging = false;
    e->accept();
}

} // namespace quorax
