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
#endif
}

} // namespace quorax::platform
