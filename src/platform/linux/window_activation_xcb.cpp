#include "platform/window_activation.h"

#include "platform/linux/x11_connection.h"

namespace quorax::platform {

// _NET_ACTIVE_WINDOW with the source indication of a pager (2): window managers that weigh focus
// requests of applications against the user's last input still honour it, de-iconifying and raising
// the window.
bool activateWindow(std::uintptr_t nativeWindow)
{
    if (!toolkitWindowsAreX11())
        return false;
    auto x = X11Connection::get();
    if (!x || nativeWindow == 0)
        return false;
    const xcb_atom_t active = x->atom("_NET_ACTIVE_WINDOW");
    if (active == XCB_ATOM_NONE)
        return false;
    xcb_connection_t* c = x->conn();
    const auto window = static_cast<xcb_window_t>(nativeWindow);
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = window;
    ev.type = active;
    ev.data.data32[0] = 2;                // from a pager
    ev.data.data32[1] = XCB_CURRENT_TIME; // no timestamp of a user action
    ev.data.data32[2] = 0;                // no currently active window of ours
    xcb_send_event(c, 0, x->root(), XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&ev));
    const uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(c, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    xcb_flush(c);
    return true;
}

} // namespace quorax::platform
