#include "platform/linux/desktop_linux.h"

#include "core/log.h"
#include "core/text.h"
#include "core/timing.h"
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

xcb_keysym_t keysymForVK(std::uint16_t vk)
{
    switch (vk) {
    case 0x11:
        return 0xffe3; // Control_L
    case 0x12:
        return 0xffe9; // Alt_L
    case 0x10:
        return 0xffe1; // Shift_L
    case 0x5B:
        return 0xffeb; // Super_L
    case 0x0D:
        return 0xff0d; // Return
    case 0x20:
        return 0x0020; // space
    case 0x09:
        return 0xff09; // Tab
    case 0x1B:
        return 0xff1b; // Escape
    case 0x08:
        return 0xff08; // BackSpace
    case 0x2E:
        return 0xffff; // Delete
    case 0x2D:
        return 0xff63; // Insert
    case 0x24:
        return 0xff50; // Home
    case 0x23:
        return 0xff57; // End
    case 0x21:
        return 0xff55; // Prior
    case 0x22:
        return 0xff56; // Next
    case 0x25:
        return 0xff51; // Left
    case 0x26:
        return 0xff52; // Up
    case 0x27:
        return 0xff53; // Right
    case 0x28:
        return 0xff54; // Down
    case 0x2C:
        return 0xff61; // Print
    default:
        break;
    }
    if (vk >= 0x70 && vk <= 0x7B)
        return 0xffbe + (vk - 0x70); // F1 … F12
    if (vk >= 'A' && vk <= 'Z')
        return vk - 'A' + 'a'; // the letter key itself, as without Shift
    if (vk >= '0' && vk <= '9')
        return vk;
    return 0;
}

xcb_keysym_t keysymForChar(char32_t cp)
{
    switch (cp) {
    case '\n':
    case '\r':
        return 0xff0d; // Return
    case '\t':
        return 0xff09; // Tab
    case '\b':
        return 0xff08; // BackSpace
    case 0x1B:
        return 0xff1b; // Escape
    default:
        break;
    }
    if (cp < 0x20 || cp == 0x7F)
        return 0;
    const xkb_keysym_t ks = xkb_utf32_to_keysym(static_cast<std::uint32_t>(cp));
    if (ks != XKB_KEY_NoSymbol)
        return ks;
    return cp >= 0x100 ? (0x01000000 | static_cast<xcb_keysym_t>(cp)) : 0;
}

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

void XTestInput::sendInput(std::span<const InputRecord> records)
{
    std::shared_ptr<X11Connection> c = X11Connection::get();
    if (!c || records.empty())
        return;
    X11Connection& x = *c;

    const bool keyboard = std::any_of(records.begin(), records.end(),
                                      [](const InputRecord& r) { return r.type == kInputKeyboard; });
    std::unique_lock<std::mutex> keymapLock(x.keymapMu, std::defer_lock);
    std::optional<Keymap> keymap;
    if (keyboard) {
        keymapLock.lock();
        keymap.emplace(x);
    }

    // Keys pressed for virtual keys and characters in this batch, so that the release finds them.
    struct Down
    {
        std::uint32_t id; // the virtual key, or the character
        xcb_keycode_t code;
        xcb_keycode_t shift; // Shift pressed with it, or 0
    };
    std::vector<Down> vkDown;
    std::vector<Down> charDown;
    char16_t pendingHigh = 0;
    const auto press = [&](std::uint32_t id, xcb_keysym_t ks, bool allowShift, std::vector<Down>& downs) {
        Keymap::Key key = keymap->find(ks);
        if (key.code == 0 || (key.shift && !allowShift))
            key = Keymap::Key{keymap->borrow(ks), false};
        if (key.code == 0)
            return;
        xcb_keycode_t shift = 0;
        if (key.shift) {
            shift = keymap->find(0xffe1 /* Shift_L */).code;
            if (shift != 0)
                fake(x, XCB_KEY_PRESS, shift);
        }
        fake(x, XCB_KEY_PRESS, key.code);
        downs.push_back({id, key.code, shift});
    };
    const auto release = [&](std::uint32_t id, std::vector<Down>& downs) {
        const auto it = std::find_if(downs.rbegin(), downs.rend(), [&](const Down& d) { return d.id == id; });
        if (it == downs.rend()) {
            // A key held down by an earlier batch.
            if (&downs != &vkDown)
                return;
            const auto held = std::find_if(x.held.rbegin(), x.held.rend(),
                                           [&](const X11Connection::HeldKey& h) { return h.vk == id; });
            if (held == x.held.rend())
                return;
            fake(x, XCB_KEY_RELEASE, held->code);
            if (held->shift != 0)
                fake(x, XCB_KEY_RELEASE, held->shift);
            x.held.erase(std::next(held).base());
            return;
        }
        fake(x, XCB_KEY_RELEASE, it->code);
        if (it->shift != 0)
            fake(x, XCB_KEY_RELEASE, it->shift);
        downs.erase(std::next(it).base());
    };

    for (const InputRecord& r : records) {
        if (r.type == kInputMouse) {
            const std::uint32_t f = r.mouseFlags;
            if (f & kMouseLeftDown)
                fake(x, XCB_BUTTON_PRESS, 1);
            if (f & kMouseLeftUp)
                fake(x, XCB_BUTTON_RELEASE, 1);
            if (f & kMouseRightDown)
                fake(x, XCB_BUTTON_PRESS, 3);
            if (f & kMouseRightUp)
                fake(x, XCB_BUTTON_RELEASE, 3);
            if (f & kMouseMiddleDown)
                fake(x, XCB_BUTTON_PRESS, 2);
            if (f & kMouseMiddleUp)
                fake(x, XCB_BUTTON_RELEASE, 2);
            if (f & (kMouseWheel | kMouseHWheel)) {
                const bool vertical = f & kMouseWheel;
                const std::uint8_t button = vertical ? (r.mouseData > 0 ? 4 : 5) : (r.mouseData > 0 ? 7 : 6);
                std::int32_t notches =
                    static_cast<std::int32_t>(std::abs(static_cast<std::int64_t>(r.mouseData)) / kWheelDelta);
                if (notches > kMaxWheelNotches) {
                    logf("[desktop] Mausrad: %d Rasten auf %d begrenzt", notches, kMaxWheelNotches);
                    notches = kMaxWheelNotches;
                }
                for (std::int32_t i = 0; i < notches; ++i) {
                    xcb_test_fake_input(x.conn(), XCB_BUTTON_PRESS, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0,
                                        0);
                    xcb_test_fake_input(x.conn(), XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME, XCB_NONE, 0,
                                        0, 0);
                }
                x.sync();
            }
            continue;
        }

        const bool up = r.keyFlags & kKeyUp;
        if (r.keyFlags & kKeyUnicode) {
            // UTF-16 code units: a high surrogate waits for its low half.
            const char16_t unit = r.scan;
            char32_t cp = unit;
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                if (!up)
                    pendingHigh = unit;
                continue;
            }
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                cp = pendingHigh == 0
                         ? 0xFFFD
                         : 0x10000 + ((static_cast<char32_t>(pendingHigh) - 0xD800) << 10) + (unit - 0xDC00);
                if (up)
                    pendingHigh = 0;
            }
            if (up) {
                release(cp, charDown);
            } else if (const xcb_keysym_t ks = keysymForChar(cp); ks != 0) {
                press(cp, ks, true, charDown);
            }
            continue;
        }

        if (up)
            release(r.vk, vkDown);
        else if (const xcb_keysym_t ks = keysymForVK(r.vk); ks != 0)
            press(r.vk, ks, false, vkDown);
    }

    // Nothing stays pressed past a batch, except the keys of a batch that only presses keys: those are
    // held until a later batch releases them.
    const bool holds = std::all_of(records.begin(), records.end(), [](const InputRecord& r) {
        return r.type == kInputKeyboard && !(r.keyFlags & (kKeyUp | kKeyUnicode));
    });
    if (holds) {
        for (const Down& d : vkDown)
            x.held.push_back({d.id, d.code, d.shift});
        vkDown.clear();
    }
    for (auto* downs : {&vkDown, &charDown})
        while (!downs->empty())
            release(downs->back().id, *downs);
    if (keymap)
        x.lastKeyUse = std::chrono::steady_clock::now();
}

} // namespace quorax::platform
