#pragma once

namespace quorax::platform {

// True in a Wayland session (WAYLAND_DISPLAY set and XDG_SESSION_TYPE "wayland"): the program's
// desktop automation works through X11 and reaches only the X clients (XWayland) there.
bool isWaylandSession();

} // namespace quorax::platform
