#include "platform/linux/desktop_linux.h"

#include "core/log.h"
#include "platform/linux/desktop_wlroots.h"
#include "platform/linux/wayland_connection.h"
#include "platform/session.h"

#include <cstdlib>
#include <memory>

namespace quorax::platform {

namespace {

// The backend, chosen once per process from the session and what its compositor offers.
DesktopBackendChoice chosenBackend()
{
    const char* override = std::getenv("QUORAX_DESKTOP_BACKEND");
    const std::string session = sessionType();
    std::vector<std::string> interfaces;
    bool reached = false;
    if (session == "wayland" && !(override && *override)) {
        if (Result<std::unique_ptr<WaylandConnection>> c = WaylandConnection::open(); c) {
            std::lock_guard<std::mutex> lock((*c)->mu);
            interfaces = (*c)->interfaces;
            reached = true;
        }
    }
    DesktopBackendChoice choice =
        chooseDesktopBackend(override ? override : "", session, reached ? &interfaces : nullptr);
    if (choice.backend == "portal") {
        // The portal backend (GNOME, KDE) is not built yet: X11 through XWayland reaches the X clients.
        logf("[desktop] Desktop-Steuerung: x11 über XWayland (%s; die Portal-Steuerung für GNOME und KDE "
             "fehlt "
             "noch: nur X11-Programme sind erreichbar)",
             choice.reason.c_str());
        choice.backend = "x11";
    } else {
        logf("[desktop] Desktop-Steuerung: %s (%s)", choice.backend.c_str(), choice.reason.c_str());
    }
    return choice;
}

const DesktopBackendChoice& backendChoice()
{
    static const DesktopBackendChoice choice = chosenBackend();
    return choice;
}

struct X11Platform
{
    XTestInput input;
    XcbScreen screen;
    QtClipboard clipboard;
    EwmhWindows windows;
};

} // namespace

DesktopPlatform& nativeDesktopPlatform()
{
    const DesktopBackendChoice& choice = backendChoice();
    static PosixShell shell;
    if (choice.backend == "wlroots") {
        static WlrootsDesktop wl;
        static DesktopPlatform platform{wl.input(), wl.screen(), wl.clipboard(), wl.windows(), shell};
        return platform;
    }
    static X11Platform x;
    static DesktopPlatform platform{x.input, x.screen, x.clipboard, x.windows, shell};
    return platform;
}

std::string desktopBackendName()
{
    const std::string& backend = backendChoice().backend;
    return backend == "x11" ? "xcb" : backend;
}

} // namespace quorax::platform
