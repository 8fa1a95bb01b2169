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

void prepareGuiToolkit()
{
#ifdef _WIN32
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", QByteArrayLiteral("windows:fontengine=freetype"));
#endif
}

} // namespace quorax::platform
