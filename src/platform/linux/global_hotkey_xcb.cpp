#include "platform/global_hotkey.h"

#include "core/log.h"
#include "platform/desktop.h"
#include "platform/linux/global_shortcuts_portal.h"

#include <xcb/xcb.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace quorax::platform {

namespace {

constexpr xcb_keysym_t kAltL = 0xffe9;
constexpr xcb_keysym_t kNumLock = 0xff7f;
constexpr xcb_keysym_t kScrollLock = 0xff14;

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

xcb_keysym_t keysymForHotkey(std::uint16_t vk)
{
    if (vk >= 'A' && vk <= 'Z')
        return vk - 'A' + 'a';
    if (vk >= '0' && vk <= '9')
        return vk;
    return 0;
}

// The keyboard mapping as the server has it now: which keycodes carry a keysym, and which modifier
// bits the keys of a keysym set.
class KeyTable
{
public:
    explicit KeyTable(xcb_connection_t* c)
    {
        const xcb_setup_t* setup = xcb_get_setup(c);
        m_min = setup->min_keycode;
        const int count = setup->max_keycode - setup->min_keycode + 1;
        Reply<xcb_get_keyboard_mapping_reply_t> map(
            xcb_get_keyboard_mapping_reply(
                c, xcb_get_keyboard_mapping(c, m_min, static_cast<std::uint8_t>(count)), nullptr),
            &std::free);
        if (map) {
            m_perCode = map->keysyms_per_keycode;
            const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
            m_syms.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(map.get()));
        }
        Reply<xcb_get_modifier_mapping_reply_t> mods(
            xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr), &std::free);
        if (mods) {
            const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mods.get());
            const int perMod = mods->keycodes_per_modifier;
            for (int mod = 0; mod < 8; ++mod)
                for (int i = 0; i < perMod; ++i)
                    if (codes[mod * perMod + i] != 0)
                        m_modifiers.push_back(
                            {codes[mod * perMod + i], static_cast<std::uint16_t>(1u << mod)});
        }
    }

    // Every keycode that gives sym on some level of some group.
    std::vector<xcb_keycode_t> codesFor(xcb_keysym_t sym) const
    {
        std::vector<xcb_keycode_t> codes;
        if (m_perCode == 0)
            return codes;
        for (std::size_t i = 0; i < m_syms.size(); ++i)
            if (m_syms[i] == sym || (sym >= 'a' && sym <= 'z' && m_syms[i] == sym - 'a' + 'A')) {
                const auto code = static_cast<xcb_keycode_t>(m_min + i / m_perCode);
                if (codes.empty() || codes.back() != code)
                    codes.push_back(code);
            }
        return codes;
    }

    // The modifier bit that a key giving sym sets; 0 when no key does.
    std::uint16_t modifierOf(xcb_keysym_t sym) const
    {
        for (const xcb_keycode_t code : codesFor(sym))
            for (const auto& [modCode, mask] : m_modifiers)
                if (modCode == code)
                    return mask;
        return 0;
    }

private:
    xcb_keycode_t m_min = 0;
    std::uint8_t m_perCode = 0;
    std::vector<xcb_keysym_t> m_syms;
    std::vector<std::pair<xcb_keycode_t, std::uint16_t>> m_modifiers;
};

// The passive grabs of the key on the root window: one per keycode that gives the key's keysym and
// per combination of the lock modifiers, so that Caps Lock, Num Lock or Scroll Lock being on does not
// hide the key.
class RootGrab
{
public:
    RootGrab(xcb_connection_t* c, xcb_window_t root) : m_conn(c), m_root(root) {}
    ~RootGrab() { release(); }

    Error take(xcb_keysym_t sym)
    {
        const KeyTable table(m_conn);
        const std::vector<xcb_keycode_t> codes = table.codesFor(sym);
        if (codes.empty())
            return Error("keine Taste der Tastaturbelegung gibt das Zeichen");
        std::uint16_t alt = table.modifierOf(kAltL);
        if (alt == 0)
            alt = XCB_MOD_MASK_1;
        const std::uint16_t base = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT | alt;
        std::vector<std::uint16_t> locks = {XCB_MOD_MASK_LOCK};
        for (const xcb_keysym_t lockSym : {kNumLock, kScrollLock}) {
            const std::uint16_t mask = table.modifierOf(lockSym);
            if (mask != 0 && !(mask & base) && std::find(locks.begin(), locks.end(), mask) == locks.end())
                locks.push_back(mask);
        }
        std::vector<std::pair<xcb_keycode_t, std::uint16_t>> wanted;
        for (const xcb_keycode_t code : codes)
            for (unsigned combo = 0; combo < (1u << locks.size()); ++combo) {
                std::uint16_t mods = base;
                for (std::size_t i = 0; i < locks.size(); ++i)
                    if (combo & (1u << i))
                        mods |= locks[i];
                wanted.emplace_back(code, mods);
            }
        std::vector<xcb_void_cookie_t> cookies;
        for (const auto& [code, mods] : wanted)
            cookies.push_back(xcb_grab_key_checked(m_conn, 1, m_root, mods, code, XCB_GRAB_MODE_ASYNC,
                                                   XCB_GRAB_MODE_ASYNC));
        bool refused = false;
        for (std::size_t i = 0; i < cookies.size(); ++i) {
            if (xcb_generic_error_t* err = xcb_request_check(m_conn, cookies[i])) {
                refused = true;
                std::free(err);
            } else {
                m_grabbed.push_back(wanted[i]);
            }
        }
        if (refused) {
            release();
            return Error("die Taste ist von einem anderen Programm belegt");
        }
        return {};
    }

    void release()
    {
        for (const auto& [code, mods] : m_grabbed)
            xcb_ungrab_key(m_conn, code, m_root, mods);
        m_grabbed.clear();
        xcb_flush(m_conn);
    }

private:
    xcb_connection_t* m_conn;
    xcb_window_t m_root;
    std::vector<std::pair<xcb_keycode_t, std::uint16_t>> m_grabbed;
};

// An eventfd that closes with its owner.
struct EventFd
{
    EventFd() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~EventFd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    EventFd(const EventFd&) = delete;
    EventFd& operator=(const EventFd&) = delete;
    const int fd;
};

} // namespace

Error watchGlobalHotkey(std::uint16_t vk, const std::function<void()>& ready,
                        const std::function<void()>& pressed, DoneSignal& cancel)
{
    const xcb_keysym_t sym = keysymForHotkey(vk);
    if (sym == 0)
        return Error("keine Buchstaben- oder Zifferntaste");
    // On a Wayland desktop an X grab would see keys only while an XWayland window has the focus: the
    // desktop's GlobalShortcuts portal takes the key there, where it offers one.
    if (desktopBackendName() != "xcb") {
        const char letter = static_cast<char>(vk >= 'A' && vk <= 'Z' ? vk - 'A' + 'a' : vk);
        return watchPortalShortcut("stop", "Quorax: Desktop-Steuerung anhalten",
                                   std::string("CTRL+ALT+SHIFT+") + letter, ready, pressed, cancel);
    }
    // A connection of its own: the grab's events come to it and to nobody else.
    int screenNumber = 0;
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> conn(xcb_connect(nullptr, &screenNumber),
                                                                      &xcb_disconnect);
    if (xcb_connection_has_error(conn.get()))
        return Error("keine Verbindung zum X-Server");
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn.get()));
    for (int i = 0; i < screenNumber && it.rem; ++i)
        xcb_screen_next(&it);
    if (!it.rem)
        return Error("kein Bildschirm");
    xcb_connection_t* c = conn.get();

    RootGrab grab(c, it.data->root);
    if (Error err = grab.take(sym))
        return err;
    ready();

    // A key held down repeats its press every few dozen milliseconds (the grab is given back at each
    // press, so the repeat's releases do not come here): a press this soon after the last one is the
    // same key still held.
    constexpr xcb_timestamp_t kRepeatGapMs = 700;
    // The wait below wakes for the X server or for the cancel signal, and for nothing else.
    const EventFd wakeFd;
    const int wake = wakeFd.fd;
    if (wake < 0)
        return Error(std::string("eventfd: ") + std::strerror(errno));
    const CancelListener onCancel(&cancel, [wake] {
        const std::uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
    });
    bool seen = false;
    xcb_timestamp_t lastPress = 0;
    while (!cancel.fired()) {
        bool remap = false;
        while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
            switch (ev->response_type & 0x7f) {
            case XCB_KEY_PRESS: {
                const auto* key = reinterpret_cast<xcb_key_press_event_t*>(ev);
                const bool repeat = seen && key->time - lastPress < kRepeatGapMs;
                seen = true;
                lastPress = key->time;
                // The press made the grab active: the keyboard's events would come here until the key
                // is released. Given back at once, so that what the stop releases reaches its window.
                xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
                xcb_flush(c);
                if (!repeat)
                    pressed();
                break;
            }
            case XCB_MAPPING_NOTIFY:
                remap = true;
                break;
            default:
                break;
            }
            std::free(ev);
        }
        if (xcb_connection_has_error(c)) {
            logf("[desktop] Verbindung zum X-Server verloren – die Stopptaste ist nicht mehr belegt");
            return {};
        }
        if (remap) {
            // The key may sit elsewhere in the new layout (or Num Lock on another modifier).
            grab.release();
            if (Error err = grab.take(sym))
                logf("[desktop] Stopptaste nach Änderung der Tastaturbelegung nicht belegt: %s",
                     err.text().c_str());
        }
        pollfd fds[] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wake, POLLIN, 0}};
        ::poll(fds, 2, -1);
    }
    return {};
}

} // namespace quorax::platform
