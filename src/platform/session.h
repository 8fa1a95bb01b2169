#pragma once

#include <string>

namespace quorax::platform {

// True in a Wayland session (WAYLAND_DISPLAY set and XDG_SESSION_TYPE "wayland"): the program's
// desktop automation works through X11 and reaches only the X clients (XWayland) there.
bool isWaylandSession();

// The kind of desktop session this process runs in: "x11", "wayland", "windows", or "none" when no
// display is reachable.
std::string sessionType();

// Settings of the toolkit that must be made before the application object exists; a choice the user
// made in the environment (QT_QPA_PLATFORM) stays. On Windows the text is drawn through FreeType: the
// GDI font engine of the Qt build made with mingw-w64 crashes on the first text it lays out (seen
// under Wine, in QWindowsFontEngine::getCMap), and FreeType is the engine the Windows tests run. On
// X11 the windows' pixels go through the X connection rather than shared memory (QT_XCB_NO_MITSHM).
void prepareGuiToolkit();

} // namespace quorax::platform
