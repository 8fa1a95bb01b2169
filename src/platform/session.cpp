#include "platform/session.h"

#include <cstdlib>
#include <string_view>

namespace quorax::platform {

bool isWaylandSession()
{
    const char* display = std::getenv("WAYLAND_DISPLAY");
    const char* type = std::getenv("XDG_SESSION_TYPE");
    return display && *display && type && std::string_view(type) == "wayland";
}

} // namespace quorax::platform
