#pragma once

// One long-lived connection to the X server for pointer, keyboard, screen and window work. xcb
// connections are safe to share between threads; what needs more (the keymap) has its own lock.

#include "core/error.h"

#include "platform/desktop.h"

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace quorax::platform {

// Whether the application's own windows are X windows (Qt's xcb platform), so that their native
// handles are X window ids. Under Qt's Wayland platform they are not, even where an X server
// (XWayland) is reachable.
bool toolkitWindowsAreX11();

class X11Connection
{
public:
    // The shared connection, opened on first use and reopened when the server dropped it. Null with
    // the error set when no display can be reached.
    static std::shared_ptr<X11Connection> get(Error* error = nullptr);

    ~X11Connection();

    xcb_connection_t* conn() const { return m_conn; }
    xcb_screen_t* screen() const { return m_screen; }
    int screenNumber() const { return m_screenNumber; }
    xcb_window_t root() const { return m_screen->root; }
    xcb_ewmh_connection_t* ewmh() { return m_ewmhReady ? &m_ewmh : nullptr; }
    bool broken() const { return xcb_connection_has_error(m_conn) != 0; }

    // Waits until the server has handled every request sent so far.
    void sync();

    xcb_atom_t atom(const char* name);

    // Held while the keyboard mapping is changed and used, and for the two members after it.
    std::mutex keymapMu;
    // Spare keycodes bound to keysyms for typing, oldest first. They are given back once typing has
    // paused for a second, and when the connection ends.
    std::vector<std::pair<xcb_keycode_t, xcb_keysym_t>> borrowed;
    std::chrono::steady_clock::time_point lastKeyUse;

    // Gives every borrowed keycode back. Called with keymapMu held.
    void restoreBorrowedKeys();
    // Tells the janitor that keycodes are borrowed: it gives them back once typing has paused, and
    // sleeps without waking while none are. Called without keymapMu held.
    void keysBorrowed();

    // Keys held down across input batches (a held key): the key, its keycode and the Shift
    // keycode pressed with it (or 0). Guarded by keymapMu.
    struct HeldKey
    {
        Key key;
        xcb_keycode_t code;
        xcb_keycode_t shift;
    };
    std::vector<HeldKey> held;

    // Whether the XKB extension is in use on this connection; settled once.
    std::once_flag xkbOnce;
    bool xkb = false;

    // Whether the server reports RandR 1.5 monitors; settled once per connection.
    std::once_flag randrOnce;
    bool randrMonitors = false;

private:
    X11Connection() = default;

    xcb_connection_t* m_conn = nullptr;
    xcb_screen_t* m_screen = nullptr;
    int m_screenNumber = 0;
    xcb_ewmh_connection_t m_ewmh{};
    bool m_ewmhReady = false;

    std::mutex m_janitorMu;
    std::condition_variable m_janitorWake;
    bool m_closing = false;
    bool m_borrowing = false; // guarded by m_janitorMu
    std::thread m_janitor;
};

} // namespace quorax::platform
