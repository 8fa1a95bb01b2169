#pragma once

#include <cstdint>

namespace quorax::platform {

// Brings the top-level window (the window system's handle) to the front and gives it the input
// focus, restoring it first when it is minimised. A request from the program itself, not from a
// user's click, which window managers would otherwise be free to refuse.
bool activateWindow(std::uintptr_t nativeWindow);

} // namespace quorax::platform
