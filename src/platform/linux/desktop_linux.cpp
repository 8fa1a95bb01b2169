#include "platform/linux/desktop_linux.h"

namespace quorax::platform {

DesktopPlatform& nativeDesktopPlatform()
{
    static XTestInput input;
    static XcbScreen screen;
    static QtClipboard clipboard;
    static EwmhWindows windows;
    static PosixShell shell;
    static DesktopPlatform platform{input, screen, clipboard, windows, shell};
    return platform;
}

std::string desktopBackendName()
{
    return "xcb";
}

} // namespace quorax::platform
