#include "platform/session.h"

#include <QByteArray>
#include <QtGlobal>

#include <cstdlib>
#include <string_view>

namespace quorax::platform {

bool isWaylandSession()
{
    const char* display = std::getenv("WAYLAND_DISPLAY");
    const char* type = std::getenv("XDG_SESSION_TYPE");
    return display && *display && type && std::string_view(type) == "wayland";
}

std::string sessionType()
{
#ifdef _WIN32
    return "windows";
#else
    if (isWaylandSession())
        return "wayland";
    const char* display = std::getenv("DISPLAY");
    if (display && *display)
        return "x11";
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return wayland && *wayland ? "wayland" : "none";
#endif
}

void prepareGuiToolkit()
{
#ifdef _WIN32
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", QByteArrayLiteral("windows:fontengine=freetype"));
#else
    // Qt's X11 windows hand their pixels over in shared memory and, before painting into a region
    // that was sent, wait for a round trip to the X server (it may still be reading the segment):
    // two wake-ups of the program per frame of the avatar, whose frames are a few small rectangles.
    // Through the socket the pixels cost less than the wait, and nothing waits.
    if (!qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM"))
        qputenv("QT_XCB_NO_MITSHM", QByteArrayLiteral("1"));
#endif
}

} // namespace quorax::platform
