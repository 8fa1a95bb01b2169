#include "platform/linux/desktop_linux.h"

#include "core/text.h"
#include "platform/linux/screen_layout.h"

#include <xcb/xcb_icccm.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace quorax::platform {

namespace {

struct Property
{
    xcb_atom_t type = XCB_ATOM_NONE;
    std::uint8_t format = 0;
    std::string bytes;
};

std::optional<Property> readProperty(X11Connection& x, xcb_window_t w, xcb_atom_t name, xcb_atom_t type,
                                     std::uint32_t maxWords = 1 << 16)
{
    xcb_get_property_reply_t* r =
        xcb_get_property_reply(x.conn(), xcb_get_property(x.conn(), 0, w, name, type, 0, maxWords), nullptr);
    if (!r)
        return std::nullopt;
    std::optional<Property> out;
    if (r->type != XCB_ATOM_NONE) {
        Property p;
        p.type = r->type;
        p.format = r->format;
        const char* data = static_cast<const char*>(xcb_get_property_value(r));
        p.bytes.assign(data, data + xcb_get_property_value_length(r));
        out = std::move(p);
    }
    free(r);
    return out;
}

std::vector<std::uint32_t> words(const std::optional<Property>& p)
{
    std::vector<std::uint32_t> out;
    if (!p || p->format != 32)
        return out;
    out.resize(p->bytes.size() / 4);
    if (!out.empty())
        std::memcpy(out.data(), p->bytes.data(), out.size() * 4);
    return out;
}

std::string latin1ToUtf8(std::string_view s)
{
    std::string out;
    for (unsigned char c : s)
        appendUtf8(out, c);
    return out;
}

xcb_window_t toXid(WindowHandle w)
{
    return static_cast<xcb_window_t>(w);
}

void sendRootMessage(X11Connection& x, xcb_window_t w, xcb_atom_t type, std::array<std::uint32_t, 5> data)
{
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = w;
    ev.type = type;
    std::copy(data.begin(), data.end(), ev.data.data32);
    xcb_send_event(x.conn(), 0, x.root(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ev));
}

// Frame sizes the window manager adds around the window: left, right, top, bottom.
std::array<std::int32_t, 4> frameExtents(X11Connection& x, xcb_window_t w)
{
    std::array<std::int32_t, 4> e{};
    const std::vector<std::uint32_t> v =
        words(readProperty(x, w, x.atom("_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL, 4));
    for (std::size_t i = 0; i < 4 && i < v.size(); ++i)
        e[i] = static_cast<std::int32_t>(v[i]);
    return e;
}

void activate(X11Connection& x, xcb_window_t w)
{
    xcb_ewmh_connection_t* ewmh = x.ewmh();
    if (!ewmh)
        return;
    // As a pager would: a direct user action, which window managers honour without focus-stealing checks.
    xcb_ewmh_request_change_active_window(ewmh, x.screenNumber(), w, XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER,
                                          XCB_CURRENT_TIME, XCB_NONE);
}

} // namespace

std::vector<WindowHandle> EwmhWindows::topLevelWindows()
{
    std::shared_ptr<X11Connection> x = X11Connection::get();
    if (!x)
        return {};
    // Bottom to top, as the window manager stacks them.
    std::vector<std::uint32_t> stack =
        words(readProperty(*x, x->root(), x->atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW));
    if (stack.empty()) {
        xcb_query_tree_reply_t* tree =
            xcb_query_tree_reply(x->conn(), xcb_query_tree(x->conn(), x->root()), nullptr);
        if (tree) {
            const xcb_window_t* children = xcb_query_tree_children(tree);
            stack.assign(children, children + xcb_query_tree_children_length(tree));
            free(tree);
        }
    }
    return std::vector<WindowHandle>(stack.rbegin(), stack.rend());
}

bool EwmhWindows::isVisible(WindowHandle window)
{
    std::shared_ptr<X11Connection> x = X11Connection::get();
    if (!x)
        return false;
    const xcb_atom_t wmState = x->atom("WM_STATE");
    const std::vector<std::uint32_t> state = words(readProperty(*x, toXid(window), wmState, wmState, 2));
    if (!state.empty()) {
        // Normal or iconic: a minimised window still counts, so that it can be found and restored.
        return state[0] == XCB_ICCCM_WM_STATE_NORMAL || state[0] == XCB_ICCCM_WM_STATE_ICONIC;
    }
    xcb_get_window_attributes_reply_t* a = xcb_get_window_attributes_reply(
        x->conn(), xcb_get_window_attributes(x->conn(), toXid(window)), nullptr);
    const bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE && !a->override_redirect;
    free(a);
    return viewable;
}

std::string EwmhWindows::title(WindowHandle window)
{
    std::shared_ptr<X11Connection> x = X11Connection::get();
    if (!x)
        return {};
    if (auto p = readProperty(*x, toXid(window), x->atom("_NET_WM_NAME"), x->atom("UTF8_STRING"));
        p && p->format == 8)
        return sanitizeUtf8(p->bytes.substr(0, p->bytes.find('\0')));
    if (auto p = readProperty(*x, toXid(window), XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY);
        p && p->format == 8) {
        const std::string s = p->bytes.substr(0, p->bytes.find('\0'));
        return p->type == XCB_ATOM_STRING ? latin1ToUtf8(s) : sanitizeUtf8(s);
    }
    return {};
}

std::string EwmhWindows::className(WindowHandle window)
{
    std::shared_ptr<X11Connection> x = X11Connection::get();
    if (!x)
        return {};
    const auto p = readProperty(*x, toXid(window), XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
    if (!p)
        return {};
    // "instance\0class\0"
    const std::size_t first = p->bytes.find('\0');
    if (first == std::string::npos)
        return {};
    const std::string cls = p->bytes.substr(first + 1);
    return latin1ToUtf8(cls.substr(0, cls.find('\0')));
}

WindowRect EwmhWindows::rect(WindowHandle window)
{
    std::shared_ptr<X11Connection> x = X11Connection::get();
    if (!x)
        return {};
    xcb_connection_t* c = x->conn();
    xcb_get_geometry_reply_t* geo = xcb_get_geometry_reply(c, xcb_get_geometry(c, toXid(window)), nullptr);
    xcb_translate_coordinates_reply_t* pos = xcb_translate_coordinates_reply(
        c, xcb_translate_coordinates(c, toXid(window), x->root(), 0, 0), nullptr);
    WindowRect r;
    if (geo && pos) {
        // Relative to the primary monitor's corner, like every coordinate of the desktop commands.
        const ScreenLayout layout = readScreenLayout(*x);
        const int left = pos->dst_x - layout.originX;
        const int top = pos->dst_y - layout.originY;
        const auto e = frameExtents(*x, toXid(window));
        r.left = left - e[0];
        r.top = top - e[2];
        r.right = left + geo->width + e[1];
        r.bottom = top + geo->height + e[3];
    }
    free(geo);
    free(pos);
    return r;
}

WindowHandle EwmhWindows::foreground()
{
    std::shared_ptr<X11Connection> x = X11Connection::get();
    if (!x)
        return 0;
    const std::vector<std::uint32_t> v =
        words(readProperty(*x, x->root(), x->atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 1));
    return v.empty() ? 0 : v[0];
}

namespace {

// Moves (x, y given) and resizes (outer width and height given) with north-west gravity: the position
// is that of the frame's outer corner, counted from the primary monitor's corner.
void moveResize(X11Connection& x, xcb_window_t w, std::optional<std::pair<int, int>> position,
                std::optional<std::pair<int, int>> size)
{
    std::uint32_t which = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    if (size) {
        which |= XCB_EWMH_MOVERESIZE_WINDOW_WIDTH | XCB_EWMH_MOVERESIZE_WINDOW_HEIGHT;
        // The size asked for is the outer one, frame included, as the window rectangle reports it.
        const auto e = frameExtents(x, w);
        const auto inner = [](int outer, std::int32_t a, std::int32_t b) {
            return static_cast<std::int32_t>(std::clamp<std::int64_t>(std::int64_t(outer) - a - b, 1, 32767));
        };
        width = inner(size->first, e[0], e[1]);
        height = inner(size->second, e[2], e[3]);
    }
    const auto clamp16 = [](std::int64_t v) {
        return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, -32768, 32767));
    };
    std::int64_t rootX = 0;
    std::int64_t rootY = 0;
    if (position) {
        which |= XCB_EWMH_MOVERESIZE_WINDOW_X | XCB_EWMH_MOVERESIZE_WINDOW_Y;
        const ScreenLayout layout = readScreenLayout(x);
        rootX = std::int64_t(position->first) + layout.originX;
        rootY = std::int64_t(position->second) + layout.originY;
    }
    xcb_ewmh_request_moveresize_window(
        x.ewmh(), x.screenNumber(), w, XCB_GRAVITY_NORTH_WEST, XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER,
        static_cast<xcb_ewmh_moveresize_window_opt_flags_t>(which), clamp16(rootX), clamp16(rootY),
        static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
    x.sync();
}

} // namespace

Error EwmhWindows::move(WindowHandle window, int x0, int y0)
{
    std::shared_ptr<X11Connection> x = X11Connection::get();
    if (x && x->ewmh())
        moveResize(*x, toXid(window), std::pair(x0, y0), std::nullopt);
    return {};
}

Error EwmhWindows::resize(WindowHandle window, int width, int height)
{
    std::shared_ptr<X11Connection> x = X11Connection::get();
    if (x && x->ewmh())
        moveResize(*x, toXid(window), std::nullopt, std::pair(width, height));
    return {};
}

Error EwmhWindows::setState(WindowHandle window, WindowState state)
{
    std::shared_ptr<X11Connection> x = X11Connection::get();
    if (!x || !x->ewmh())
        return {};
    xcb_ewmh_connection_t* ewmh = x->ewmh();
    const xcb_window_t w = toXid(window);
    switch (state) {
    case WindowState::Minimized:
        sendRootMessage(*x, w, x->atom("WM_CHANGE_STATE"), {XCB_ICCCM_WM_STATE_ICONIC, 0, 0, 0, 0});
        break;
    case WindowState::Maximized:
        xcb_ewmh_request_change_wm_state(
            ewmh, x->screenNumber(), w, XCB_EWMH_WM_STATE_ADD, ewmh->_NET_WM_STATE_MAXIMIZED_VERT,
            ewmh->_NET_WM_STATE_MAXIMIZED_HORZ, XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER);
        activate(*x, w);
        break;
    case WindowState::Normal:
        // Out of the maximised state, and out of the iconic one by activating.
        xcb_ewmh_request_change_wm_state(
            ewmh, x->screenNumber(), w, XCB_EWMH_WM_STATE_REMOVE, ewmh->_NET_WM_STATE_MAXIMIZED_VERT,
            ewmh->_NET_WM_STATE_MAXIMIZED_HORZ, XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER);
        activate(*x, w);
        break;
    }
    x->sync();
    return {};
}

Error EwmhWindows::setForeground(WindowHandle window)
{
    std::shared_ptr<X11Connection> x = X11Connection::get();
    if (!x)
        return {};
    activate(*x, toXid(window));
    x->sync();
    return {};
}

Error EwmhWindows::postClose(WindowHandle window)
{
    std::shared_ptr<X11Connection> x = X11Connection::get();
    if (!x || !x->ewmh())
        return {};
    xcb_ewmh_request_close_window(x->ewmh(), x->screenNumber(), toXid(window), XCB_CURRENT_TIME,
                                  XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER);
    x->sync();
    return {};
}

} // namespace quorax::platform
