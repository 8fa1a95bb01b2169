#include "platform/window_shape.h"

#include "platform/linux/x11_connection.h"

#include <xcb/shape.h>

#include <algorithm>
#include <cstdlib>

namespace quorax::platform {

namespace {

// The input region needs version 1.1 of the extension; the bounding region alone would leave the
// see-through pixels taking clicks on servers that keep input apart.
bool shapeUsable(xcb_connection_t* c)
{
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_shape_id);
    if (!ext || !ext->present)
        return false;
    xcb_shape_query_version_reply_t* v =
        xcb_shape_query_version_reply(c, xcb_shape_query_version(c), nullptr);
    if (!v)
        return false;
    const bool ok = v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 1);
    std::free(v);
    return ok;
}

} // namespace

bool setWindowShape(std::uintptr_t nativeWindow, const std::vector<ShapeRect>& rects)
{
    if (!toolkitWindowsAreX11())
        return false;
    auto x = X11Connection::get();
    if (!x || nativeWindow == 0)
        return false;
    xcb_connection_t* c = x->conn();
    static const bool usable = shapeUsable(c);
    if (!usable)
        return false;

    std::vector<xcb_rectangle_t> xr;
    xr.reserve(rects.size());
    for (const ShapeRect& r : rects) {
        if (r.width <= 0 || r.height <= 0)
            continue;
        xr.push_back(xcb_rectangle_t{static_cast<int16_t>(r.x), static_cast<int16_t>(r.y),
                                     static_cast<uint16_t>(r.width), static_cast<uint16_t>(r.height)});
    }
    const auto window = static_cast<xcb_window_t>(nativeWindow);
    const auto count = static_cast<uint32_t>(xr.size());
    xcb_void_cookie_t bounding =
        xcb_shape_rectangles_checked(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_UNSORTED,
                                     window, 0, 0, count, xr.data());
    xcb_void_cookie_t input = xcb_shape_rectangles_checked(
        c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, window, 0, 0, count, xr.data());
    bool ok = true;
    for (xcb_void_cookie_t cookie : {bounding, input}) {
        if (xcb_generic_error_t* e = xcb_request_check(c, cookie)) {
            ok = false;
            std::free(e);
        }
    }
    return ok;
}

// A mapped window's state belongs to the window manager and is changed by request; an unmapped
// one's is read by the window manager when it is mapped, so the atoms are added to the property
// (the toolkit keeps atoms it finds there when it adds its own).
bool keepOffTaskbar(std::uintptr_t nativeWindow)
{
    if (!toolkitWindowsAreX11())
        return false;
    auto x = X11Connection::get();
    if (!x || nativeWindow == 0)
        return false;
    xcb_connection_t* c = x->conn();
    const auto window = static_cast<xcb_window_t>(nativeWindow);
    const xcb_atom_t state = x->atom("_NET_WM_STATE");
    const xcb_atom_t skip[] = {x->atom("_NET_WM_STATE_SKIP_TASKBAR"), x->atom("_NET_WM_STATE_SKIP_PAGER")};
    if (state == XCB_ATOM_NONE || skip[0] == XCB_ATOM_NONE || skip[1] == XCB_ATOM_NONE)
        return false;

    xcb_get_window_attributes_reply_t* attrs =
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
    if (!attrs)
        return false;
    const bool mapped = attrs->map_state != XCB_MAP_STATE_UNMAPPED;
    std::free(attrs);

    if (mapped) {
        xcb_client_message_event_t ev{};
        ev.response_type = XCB_CLIENT_MESSAGE;
        ev.format = 32;
        ev.window = window;
        ev.type = state;
        ev.data.data32[0] = 1; // add
        ev.data.data32[1] = skip[0];
        ev.data.data32[2] = skip[1];
        ev.data.data32[3] = 1; // from an application
        xcb_send_event(c, 0, x->root(),
                       XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                       reinterpret_cast<const char*>(&ev));
        xcb_flush(c);
        return true;
    }

    std::vector<xcb_atom_t> missing(std::begin(skip), std::end(skip));
    if (xcb_get_property_reply_t* r =
            xcb_get_property_reply(c, xcb_get_property(c, 0, window, state, XCB_ATOM_ATOM, 0, 64), nullptr)) {
        const auto* have = static_cast<const xcb_atom_t*>(xcb_get_property_value(r));
        const int n = xcb_get_property_value_length(r) / int(sizeof(xcb_atom_t));
        std::erase_if(missing, [&](xcb_atom_t a) { return std::find(have, have + n, a) != have + n; });
        std::free(r);
    }
    if (missing.empty())
        return true;
    xcb_void_cookie_t cookie =
        xcb_change_property_checked(c, XCB_PROP_MODE_APPEND, window, state, XCB_ATOM_ATOM, 32,
                                    static_cast<uint32_t>(missing.size()), missing.data());
    if (xcb_generic_error_t* e = xcb_request_check(c, cookie)) {
        std::free(e);
        return false;
    }
    return true;
}

} // namespace quorax::platform
