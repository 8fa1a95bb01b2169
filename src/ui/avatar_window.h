#pragma once

#include <QPoint>
#include <QPointer>
#include <QRegion>
#include <QWidget>

#include <cstdint>
#include <vector>

namespace quorax {

class AvatarWidget;

// The avatar window "Quorax": a 260×260 frameless window, always on top, without a task-bar entry,
// that never takes the focus. Its content is the avatar widget; every pixel in the key colour
// (2, 2, 2) is see-through and lets clicks pass to the window below. A left-button drag on any
// visible pixel moves it. A close request hides it.
class AvatarWindow : public QWidget
{
    Q_OBJECT

public:
    static constexpr const char* kTitle = "Quorax";
    static constexpr int kSize = 260;

    // The avatar widget is shown inside the window but outlives it.
    explicit AvatarWindow(AvatarWidget* avatar);
    ~AvatarWindow() override;

    // Moves the window's top-left corner to (x, y); (0, 0) counts as no position and does nothing.
    void SetAvatarPosition(int x, int y);
    // The top-left corner on the screen; (0, 0) while the window has never been shown.
    QPoint GetAvatarPosition() const;

    // The part of the window that is visible and takes the pointer, in the window's device pixels.
    QRegion visibleShape() const { return m_shapeRegion; }
    // How often the shape was handed to the window system: once per change of the outline.
    int shapeUpdates() const { return m_shapeUpdates; }

signals:
    // A close request (from the window manager) hid the window.
    void closedByUser();

protected:
    void closeEvent(QCloseEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;

private:
    void updateShape();

    QPointer<AvatarWidget> m_avatar;
    // 1 for each pixel of the last outline that is part of the window.
    std::vector<std::uint8_t> m_visiblePixels;
    QSize m_shapeSize;
    QRegion m_shapeRegion;
    int m_shapeUpdates = 0;
    bool m_dragging = false;
    QPoint m_pressOffset;
};

} // namespace quorax
