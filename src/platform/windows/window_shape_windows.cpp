#include "platform/window_shape.h"

namespace quorax::platform {

// The toolkit's own window region (SetWindowRgn) clips both drawing and hit testing on Windows, so
// there is nothing to add here: the caller's fallback is the Windows way.
bool setWindowShape(std::uintptr_t, const std::vector<ShapeRect>&)
{
    return false;
}

} // namespace quorax::platform
