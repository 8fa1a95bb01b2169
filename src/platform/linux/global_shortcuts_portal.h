#pragma once

// The stop key on a Wayland desktop, through the GlobalShortcuts portal of xdg-desktop-portal (KDE
// Plasma 6, GNOME 48 and later): the program asks once for a shortcut, the desktop asks the user to
// confirm it, and reports each press. A blocking call for a task of its own, like watchGlobalHotkey.

#include "core/bounded_queue.h"
#include "core/error.h"

#include <functional>
#include <string>

namespace quorax::platform {

// id: the shortcut's name for the portal; description: what the desktop shows the user; trigger: the
// preferred keys in the portal's notation ("CTRL+ALT+SHIFT+s"). Fails at once when the session bus
// or the portal is missing, or when the user or the desktop refuses the shortcut.
Error watchPortalShortcut(const std::string& id, const std::string& description, const std::string& trigger,
                          const std::function<void()>& ready, const std::function<void()>& pressed,
                          DoneSignal& cancel);

} // namespace quorax::platform
