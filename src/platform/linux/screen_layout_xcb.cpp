#include "platform/linux/screen_layout.h"

#include "platform/linux/x11_connection.h"

#include <xcb/randr.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace quorax::platform {

ScreenLayout layoutFromMonitors(const std::vector<RawMonitor>& reported, int rootWidth, int rootHeight,
                                int scalePercent)
{
    std::vector<const RawMonitor*> usable;
    for (const RawMonitor& m : reported)
        if (m.width > 0 && m.height > 0)
            usable.push_back(&m);
    const RawMonitor root{"screen", 0, 0, rootWidth, rootHeight, true};
    const RawMonitor* primary = usable.empty() ? &root : usable.front();
    for (const RawMonitor* m : usable)
        if (m->primary) {
            primary = m;
            break;
        }
    ScreenLayout layout;
    layout.originX = primary->x;
    layout.originY = primary->y;
    layout.width = primary->width;
    layout.height = primary->height;
    const auto add = [&](const RawMonitor& m) {
        layout.monitors.push_back(MonitorInfo{m.name, m.x - primary->x, m.y - primary->y, m.width, m.height,
                                              &m == primary, scalePercent});
    };
    add(*primary);
    for (const RawMonitor* m : usable)
        if (m != primary)
            add(*m);
    return layout;
}

int scalePercentFromResources(std::string_view resources)
{
    constexpr std::string_view key = "Xft.dpi:";
    std::size_t at = 0;
    while ((at = resources.find(key, at)) != std::string_view::npos) {
        if (at == 0 || resources[at - 1] == '\n') {
            const std::string value(resources.substr(at + key.size(), 32));
            const double dpi = std::strtod(value.c_str(), nullptr);
            if (dpi > 0)
                return static_cast<int>(std::lround(dpi * 100.0 / 96.0));
            break;
        }
        at += key.size();
    }
    return 100;
}

namespace {

bool randrMonitorsAvailable(xcb_connection_t* c)
{
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_randr_id);
    if (!ext || !ext->present)
        return false;
    xcb_randr_query_version_reply_t* v =
        xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr);
    const bool ok = v && (v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 5));
    free(v);
    return ok;
}

std::string atomName(xcb_connection_t* c, xcb_atom_t atom)
{
    xcb_get_atom_name_reply_t* r = xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr);
    std::string name;
    if (r) {
        name.assign(xcb_get_atom_name_name(r), static_cast<std::size_t>(xcb_get_atom_name_name_length(r)));
        free(r);
    }
    return name;
}

std::string rootResources(xcb_connection_t* c, xcb_window_t root)
{
    xcb_get_property_reply_t* r = xcb_get_property_reply(
        c, xcb_get_property(c, 0, root, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 0, 1 << 16), nullptr);
    std::string out;
    if (r) {
        out.assign(static_cast<const char*>(xcb_get_property_value(r)),
                   static_cast<std::size_t>(xcb_get_property_value_length(r)));
        free(r);
    }
    return out;
}

} // namespace

ScreenLayout readScreenLayout(X11Connection& x)
{
    xcb_connection_t* c = x.conn();
    std::call_once(x.randrOnce, [&] { x.randrMonitors = randrMonitorsAvailable(c); });
    std::vector<RawMonitor> reported;
    if (x.randrMonitors) {
        xcb_randr_get_monitors_reply_t* r =
            xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, x.root(), 1), nullptr);
        if (r) {
            for (auto it = xcb_randr_get_monitors_monitors_iterator(r); it.rem;
                 xcb_randr_monitor_info_next(&it))
                reported.push_back(RawMonitor{atomName(c, it.data->name), it.data->x, it.data->y,
                                              it.data->width, it.data->height, it.data->primary != 0});
            free(r);
        }
    }
    xcb_get_geometry_reply_t* geo = xcb_get_geometry_reply(c, xcb_get_geometry(c, x.root()), nullptr);
    const int rootWidth = geo ? geo->width : 0;
    const int rootHeight = geo ? geo->height : 0;
    free(geo);
    return layoutFromMonitors(reported, rootWidth, rootHeight,
                              scalePercentFromResources(rootResources(c, x.root())));
}

} // namespace quorax::platform
