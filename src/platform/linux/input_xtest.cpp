#include "platform/linux/desktop_linux.h"

#include "core/log.h"
#include "core/text.h"
#include "core/timing.h"
#include "platform/linux/keysyms.h"
#include "platform/linux/screen_layout.h"

// xcb's XKB header names a member "explicit", a C++ keyword.
#define explicit xkb_explicit
#include <xcb/xkb.h>
#undef explicit
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

namespace quorax::platform {

namespace {

using namespace std::chrono_literals;

// After the keymap changed, clients need a moment to fetch the new one before the key arrives.
constexpr auto kKeymapSettle = 15ms;
// Wheel notches sent for one record at most; one X button click each.
constexpr std::int32_t kMaxWheelNotches = 10000;

// The keyboard mapping as the server has it now. Keysyms that no key produces are bound to spare
// keycodes, which stay bound for a while (see X11Connection::borrowed): a client reads the new mapping
// only when it gets to the mapping notification, and a keycode given back too early would arrive as
// an empty key.
class Keymap
{
public:
    explicit Keymap(X11Connection& x) : m_x(x)
    {
        m_group = activeGroup(x);
        const xcb_setup_t* setup = xcb_get_setup(x.conn());
        m_min = setup->min_keycode;
        m_max = setup->max_keycode;
        xcb_get_keyboard_mapping_reply_t* r = xcb_get_keyboard_mapping_reply(
            x.conn(), xcb_get_keyboard_mapping(x.conn(), m_min, static_cast<std::uint8_t>(m_max - m_min + 1)),
            nullptr);
        if (r) {
            m_per = r->keysyms_per_keycode;
            const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
            m_syms.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(r));
            free(r);
        }
    }

    struct Key
    {
        xcb_keycode_t code = 0;
        bool shift = false;
    };

    // A key that produces ks in the active keyboard group: without modifiers, else with Shift (the
    // second level).
    Key find(xcb_keysym_t ks) const
    {
        for (int level = 0; level < 2; ++level)
            for (int k = m_min; k <= m_max; ++k)
                if (groupSym(k, level) == ks)
                    return Key{static_cast<xcb_keycode_t>(k), level == 1};
        return {};
    }

    // A spare keycode bound to ks, reusing an earlier binding when there is one. 0 when none is free.
    xcb_keycode_t borrow(xcb_keysym_t ks)
    {
        auto& borrowed = m_x.borrowed;
        for (const auto& b : borrowed)
            if (b.second == ks)
                return b.first;
        xcb_keycode_t k = 0;
        if (borrowed.size() < kMaxBorrowed)
            k = spare();
        if (k == 0 && !borrowed.empty()) {
            // All in use: take the one bound longest ago.
            k = borrowed.front().first;
            borrowed.erase(borrowed.begin());
        }
        if (k == 0 || m_per == 0)
            return 0;
        // The keysym on every level of every group, so that it arrives whichever group is active.
        const std::vector<xcb_keysym_t> syms(static_cast<std::size_t>(m_per), ks);
        xcb_change_keyboard_mapping(m_x.conn(), 1, k, m_per, syms.data());
        for (int l = 0; l < m_per; ++l)
            setSym(k, l, syms[static_cast<std::size_t>(l)]);
        borrowed.emplace_back(k, ks);
        m_x.sync();
        std::this_thread::sleep_for(kKeymapSettle);
        return k;
    }

private:
    static constexpr std::size_t kMaxBorrowed = 8;

    // The keyboard group (layout) in effect now; 0 when XKB cannot tell.
    static int activeGroup(X11Connection& x)
    {
        xcb_connection_t* c = x.conn();
        std::call_once(x.xkbOnce, [&] {
            const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_xkb_id);
            if (!ext || !ext->present)
                return;
            xcb_xkb_use_extension_reply_t* r = xcb_xkb_use_extension_reply(
                c, xcb_xkb_use_extension(c, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr);
            x.xkb = r && r->supported;
            free(r);
        });
        if (!x.xkb)
            return 0;
        xcb_xkb_get_state_reply_t* st =
            xcb_xkb_get_state_reply(c, xcb_xkb_get_state(c, XCB_XKB_ID_USE_CORE_KBD), nullptr);
        const int group = st ? st->group : 0;
        free(st);
        return group;
    }

    // The keysym of level 0 or 1 of a key in the active group. In the core mapping the first two
    // levels of group g sit at columns 2g and 2g + 1; a key without that group falls back to its first
    // one, as XKB wraps the group of such a key.
    xcb_keysym_t groupSym(int k, int level) const
    {
        const int base = 2 * m_group;
        if (m_group > 0 && (base + 1 >= m_per || (sym(k, base) == 0 && sym(k, base + 1) == 0)))
            return sym(k, level);
        return sym(k, base + level);
    }

    xcb_keysym_t sym(int k, int level) const
    {
        const std::size_t i = static_cast<std::size_t>((k - m_min) * m_per + level);
        return i < m_syms.size() ? m_syms[i] : 0;
    }
    void setSym(int k, int level, xcb_keysym_t ks)
    {
        const std::size_t i = static_cast<std::size_t>((k - m_min) * m_per + level);
        if (i < m_syms.size())
            m_syms[i] = ks;
    }
    xcb_keycode_t spare() const
    {
        // From the top: the low keycodes are the physical keys of common layouts.
        for (int k = m_max; k >= m_min; --k) {
            bool empty = true;
            for (int l = 0; l < m_per && empty; ++l)
                empty = sym(k, l) == 0;
            if (empty)
                return static_cast<xcb_keycode_t>(k);
        }
        return 0;
    }

    X11Connection& m_x;
    int m_group = 0;
    int m_min = 8;
    int m_max = 255;
    int m_per = 0;
    std::vector<xcb_keysym_t> m_syms;
};

void fake(X11Connection& x, std::uint8_t type, std::uint8_t detail)
{
    xcb_test_fake_input(x.conn(), type, detail, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    x.sync();
}

} // namespace

std::string cursorPlacementError(int x, int y)
{
    return strformat("xcb_test_fake_input(%d,%d) fehlgeschlagen", x, y);
}

Error XTestInput::setCursorPos(int x, int y)
{
    const auto fail = [&] { return Error(cursorPlacementError(x, y)); };
    std::shared_ptr<X11Connection> c = X11Connection::get();
    if (!c)
        return fail();
    // Coordinates count from the primary monitor's corner. X coordinates are 16-bit; the server keeps
    // the pointer on the screen anyway.
    const ScreenLayout layout = readScreenLayout(*c);
    const auto clamp16 = [](std::int64_t v) {
        return static_cast<std::int16_t>(std::clamp<std::int64_t>(v, -32768, 32767));
    };
    xcb_void_cookie_t cookie = xcb_test_fake_input_checked(
        c->conn(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, c->root(),
        clamp16(std::int64_t(x) + layout.originX), clamp16(std::int64_t(y) + layout.originY), 0);
    if (xcb_generic_error_t* err = xcb_request_check(c->conn(), cookie)) {
        free(err);
        return fail();
    }
    if (c->broken())
        return fail();
    return {};
}

Result<ScreenPoint> XTestInput::cursorPos()
{
    Error connectError;
    std::shared_ptr<X11Connection> c = X11Connection::get(&connectError);
    if (!c)
        return connectError;
    xcb_query_pointer_reply_t* r =
        xcb_query_pointer_reply(c->conn(), xcb_query_pointer(c->conn(), c->root()), nullptr);
    if (!r)
        return Error("xcb_query_pointer fehlgeschlagen");
    const int rootX = r->root_x;
    const int rootY = r->root_y;
    free(r);
    const ScreenLayout layout = readScreenLayout(*c);
    return ScreenPoint{rootX - layout.originX, rootY - layout.originY};
}

void XTestInput::pause(std::chrono::milliseconds duration)
{
    std::this_thread::sleep_for(scaled(duration));
}

void XTestInput::sendInput(std::span<const InputEvent> events)
{
    std::shared_ptr<X11Connection> c = X11Connection::get();
    if (!c || events.empty())
        return;
    X11Connection& x = *c;

    const bool keyboard = std::any_of(events.begin(), events.end(), [](const InputEvent& e) {
        return e.type == InputEvent::Type::KeyDown || e.type == InputEvent::Type::KeyUp ||
               e.type == InputEvent::Type::Character;
    });
    std::unique_lock<std::mutex> keymapLock(x.keymapMu, std::defer_lock);
    std::optional<Keymap> keymap;
    if (keyboard) {
        keymapLock.lock();
        keymap.emplace(x);
    }

    // Keys pressed in this batch, so that the release finds them.
    struct Down
    {
        Key key;
        xcb_keycode_t code;
        xcb_keycode_t shift; // Shift pressed with it, or 0
    };
    std::vector<Down> downs;
    // Presses the key that produces ks, with Shift where allowed and needed; 0 when no key can.
    const auto press = [&](xcb_keysym_t ks, bool allowShift, xcb_keycode_t& shift) -> xcb_keycode_t {
        Keymap::Key key = keymap->find(ks);
        if (key.code == 0 || (key.shift && !allowShift))
            key = Keymap::Key{keymap->borrow(ks), false};
        if (key.code == 0)
            return 0;
        shift = 0;
        if (key.shift) {
            shift = keymap->find(0xffe1 /* Shift_L */).code;
            if (shift != 0)
                fake(x, XCB_KEY_PRESS, shift);
        }
        fake(x, XCB_KEY_PRESS, key.code);
        return key.code;
    };
    const auto releaseCode = [&](xcb_keycode_t code, xcb_keycode_t shift) {
        fake(x, XCB_KEY_RELEASE, code);
        if (shift != 0)
            fake(x, XCB_KEY_RELEASE, shift);
    };
    const auto release = [&](Key key) {
        const auto it =
            std::find_if(downs.rbegin(), downs.rend(), [&](const Down& d) { return d.key == key; });
        if (it != downs.rend()) {
            releaseCode(it->code, it->shift);
            downs.erase(std::next(it).base());
            return;
        }
        // A key held down by an earlier batch.
        const auto held = std::find_if(x.held.rbegin(), x.held.rend(),
                                       [&](const X11Connection::HeldKey& h) { return h.key == key; });
        if (held == x.held.rend())
            return;
        releaseCode(held->code, held->shift);
        x.held.erase(std::next(held).base());
    };
    const auto button = [](PointerButton b) -> std::uint8_t {
        return b == PointerButton::Right ? 3 : b == PointerButton::Middle ? 2 : 1;
    };

    for (const InputEvent& e : events) {
        switch (e.type) {
        case InputEvent::Type::ButtonDown:
            fake(x, XCB_BUTTON_PRESS, button(e.button));
            break;
        case InputEvent::Type::ButtonUp:
            fake(x, XCB_BUTTON_RELEASE, button(e.button));
            break;
        case InputEvent::Type::Wheel: {
            const bool vertical = e.axis == WheelAxis::Vertical;
            const std::uint8_t b = vertical ? (e.notches > 0 ? 4 : 5) : (e.notches > 0 ? 7 : 6);
            std::int64_t notches = std::abs(static_cast<std::int64_t>(e.notches));
            if (notches > kMaxWheelNotches) {
                logf("[desktop] Mausrad: %lld Rasten auf %d begrenzt", static_cast<long long>(notches),
                     kMaxWheelNotches);
                notches = kMaxWheelNotches;
            }
            for (std::int64_t i = 0; i < notches; ++i) {
                xcb_test_fake_input(x.conn(), XCB_BUTTON_PRESS, b, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
                xcb_test_fake_input(x.conn(), XCB_BUTTON_RELEASE, b, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
            }
            x.sync();
            break;
        }
        case InputEvent::Type::KeyDown:
            if (const xcb_keysym_t ks = keysymFor(e.key); ks != 0) {
                xcb_keycode_t shift = 0;
                if (const xcb_keycode_t code = press(ks, false, shift); code != 0)
                    downs.push_back({e.key, code, shift});
            }
            break;
        case InputEvent::Type::KeyUp:
            release(e.key);
            break;
        case InputEvent::Type::Character:
            if (const xcb_keysym_t ks = keysymForChar(e.character); ks != 0) {
                xcb_keycode_t shift = 0;
                if (const xcb_keycode_t code = press(ks, true, shift); code != 0)
                    releaseCode(code, shift);
            }
            break;
        }
    }

    // Nothing stays pressed past a batch, except the keys of a batch that only presses keys: those are
    // held until a later batch releases them.
    const bool holds = std::all_of(events.begin(), events.end(),
                                   [](const InputEvent& e) { return e.type == InputEvent::Type::KeyDown; });
    if (holds) {
        for (const Down& d : downs)
            x.held.push_back({d.key, d.code, d.shift});
        downs.clear();
    }
    while (!downs.empty())
        release(downs.back().key);
    if (keymap) {
        x.lastKeyUse = std::chrono::steady_clock::now();
        const bool borrowing = !x.borrowed.empty();
        keymapLock.unlock();
        if (borrowing)
            x.keysBorrowed();
    }
}

} // namespace quorax::platform
