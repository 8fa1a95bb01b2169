#include "platform/window_shape.h"

#include "platform/linux/x11_connection.h"

#include <xcb/shape.h>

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

} // namespace quorax::platform
