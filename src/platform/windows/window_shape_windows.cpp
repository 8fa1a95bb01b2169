#include "platform/window_shape.h"

namespace quorax::platform {

// The toolkit's own window region (SetWindowRgn) clips both drawing and hit testing on Windows, so
// there is nothing to add here: the caller's fallback is the Windows way.
bool setWindowShape(std::uintptr_t, const std::vector<ShapeRect>&)
{
    return false;
}

// A tool window (the toolkit's WS_EX_TOOLWINDOW) has no task-bar button on Windows.
bool keepOffTaskbar(std::uintptr_t)
{
    return true;
}

} // namespace quorax::platform
