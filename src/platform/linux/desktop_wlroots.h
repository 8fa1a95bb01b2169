#pragma once

// The desktop of a wlroots compositor (sway, Hyprland, river, labwc …) through its own protocols:
// screen copy, a virtual pointer and keyboard, the foreign-toplevel list and data control for the
// clipboard. One connection of its own serves all four; it is opened on first use and opened again
// after the compositor went away. An action whose protocol the compositor lacks fails with an error
// that names the missing interface; the others keep working.

#include "platform/desktop.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorax::platform {

class WlrootsSession;

class WlrootsDesktop
{
public:
    // displayName: the compositor's socket; empty for WAYLAND_DISPLAY.
    explicit WlrootsDesktop(std::string displayName = {});
    ~WlrootsDesktop();

    InputInjector& input();
    ScreenCapture& screen();
    Clipboard& clipboard();
    WindowSystem& windows();

    // The session of the moment, connecting (again) when there is none or the compositor went away.
    Result<std::shared_ptr<WlrootsSession>> session();

private:
    struct Parts;
    std::string m_displayName;
    std::mutex m_mu;
    std::shared_ptr<WlrootsSession> m_session;
    std::unique_ptr<Parts> m_parts;
};

// Which of the interfaces the backends need the compositor offers, by name: the wlroots backend can
// serve it when screen copy, the virtual pointer and the virtual keyboard are there.
bool offersWlrootsDesktop(const std::vector<std::string>& interfaces);

// The desktop backend for this session: "x11" for an X11 session, on Wayland "wlroots" where the
// compositor offers the wlroots protocols and "portal" elsewhere. override (QUORAX_DESKTOP_BACKEND)
// names one of the three and wins when valid. interfaces: what the Wayland compositor offers, null
// when none could be reached.
struct DesktopBackendChoice
{
    std::string backend; // "x11", "wlroots" or "portal"
    std::string reason;  // for the start-up line
};
DesktopBackendChoice chooseDesktopBackend(std::string_view override, std::string_view session,
                                          const std::vector<std::string>* interfaces);

} // namespace quorax::platform
