#include "platform/linux/x11_connection.h"

#include <QGuiApplication>

#include "core/log.h"

#include <cstdlib>
#include <cstring>

namespace quorax::platform {

std::shared_ptr<X11Connection> X11Connection::get(Error* error)
{
    static std::mutex mu;
    static std::shared_ptr<X11Connection> shared;
    std::lock_guard lock(mu);
    if (shared && !shared->broken())
        return shared;
    if (shared)
        logf("[desktop] X-Verbindung verloren, verbinde neu");
    shared.reset();

    auto c = std::shared_ptr<X11Connection>(new X11Connection);
    int screenNumber = 0;
    c->m_conn = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(c->m_conn)) {
        if (error)
            *error = Error("xcb_connect fehlgeschlagen (DISPLAY=" +
                           std::string(std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "") + ")");
        return nullptr;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c->m_conn));
    for (int i = 0; i < screenNumber && it.rem; ++i)
        xcb_screen_next(&it);
    if (!it.rem) {
        if (error)
            *error = Error("xcb_connect: kein Bildschirm");
        return nullptr;
    }
    c->m_screen = it.data;
    c->m_screenNumber = screenNumber;
    xcb_intern_atom_cookie_t* cookies = xcb_ewmh_init_atoms(c->m_conn, &c->m_ewmh);
    c->m_ewmhReady = xcb_ewmh_init_atoms_replies(&c->m_ewmh, cookies, nullptr) != 0;
    X11Connection* raw = c.get();
    c->m_janitor = std::thread([raw] {
        using namespace std::chrono_literals;
        std::unique_lock lock(raw->m_janitorMu);
        for (;;) {
            // Asleep until keycodes are borrowed; then a look every quarter second until they are back.
            raw->m_janitorWake.wait(lock, [raw] { return raw->m_closing || raw->m_borrowing; });
            if (raw->m_janitorWake.wait_for(lock, 250ms, [raw] { return raw->m_closing; }))
                return;
            std::lock_guard keymapLock(raw->keymapMu);
            if (!raw->borrowed.empty() && raw->held.empty() &&
                std::chrono::steady_clock::now() - raw->lastKeyUse > 1s)
                raw->restoreBorrowedKeys();
            raw->m_borrowing = !raw->borrowed.empty();
        }
    });
    shared = c;
    return shared;
}

void X11Connection::keysBorrowed()
{
    {
        std::lock_guard lock(m_janitorMu);
        m_borrowing = true;
    }
    m_janitorWake.notify_all();
}

X11Connection::~X11Connection()
{
    if (m_janitor.joinable()) {
        {
            std::lock_guard lock(m_janitorMu);
            m_closing = true;
        }
        m_janitorWake.notify_all();
        m_janitor.join();
    }
    {
        std::lock_guard lock(keymapMu);
        restoreBorrowedKeys();
    }
    if (m_ewmhReady)
        xcb_ewmh_connection_wipe(&m_ewmh);
    if (m_conn)
        xcb_disconnect(m_conn);
}

void X11Connection::restoreBorrowedKeys()
{
    if (borrowed.empty() || broken())
        return;
    for (const auto& [code, keysym] : borrowed) {
        xcb_get_keyboard_mapping_reply_t* r =
            xcb_get_keyboard_mapping_reply(m_conn, xcb_get_keyboard_mapping(m_conn, code, 1), nullptr);
        const int per = r ? r->keysyms_per_keycode : 0;
        free(r);
        if (per <= 0)
            continue;
        const std::vector<xcb_keysym_t> none(static_cast<std::size_t>(per), 0);
        xcb_change_keyboard_mapping(m_conn, 1, code, static_cast<std::uint8_t>(per), none.data());
    }
    borrowed.clear();
    sync();
}

void X11Connection::sync()
{
    free(xcb_get_input_focus_reply(m_conn, xcb_get_input_focus(m_conn), nullptr));
}

xcb_atom_t X11Connection::atom(const char* name)
{
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
        m_conn, xcb_intern_atom(m_conn, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(r);
    return a;
}

bool toolkitWindowsAreX11()
{
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

} // namespace quorax::platform
