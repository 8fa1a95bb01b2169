#include "platform/linux/wayland_connection.h"

#include "core/log.h"

#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace quorax::platform {

struct ConnectionListeners
{
    static void global(void* data, wl_registry*, std::uint32_t name, const char* interface,
                       std::uint32_t version)
    {
        static_cast<WaylandConnection*>(data)->bindGlobal(name, interface, version);
    }
    static void globalRemove(void* data, wl_registry*, std::uint32_t name)
    {
        auto* c = static_cast<WaylandConnection*>(data);
        auto it = std::find_if(c->outputs.begin(), c->outputs.end(),
                               [name](const auto& o) { return o->globalName == name; });
        if (it == c->outputs.end())
            return;
        if ((*it)->xdgOutput)
            zxdg_output_v1_destroy((*it)->xdgOutput);
        wl_output_destroy((*it)->output);
        c->outputs.erase(it);
    }
    static constexpr wl_registry_listener registry{global, globalRemove};

    // wl_output
    static void geometry(void* data, wl_output*, std::int32_t x, std::int32_t y, std::int32_t, std::int32_t,
                         std::int32_t, const char*, const char*, std::int32_t transform)
    {
        auto* o = static_cast<WaylandOutput*>(data);
        if (!o->logicalKnown) {
            o->x = x;
            o->y = y;
        }
        o->transform = transform;
    }
    static void mode(void* data, wl_output*, std::uint32_t flags, std::int32_t w, std::int32_t h,
                     std::int32_t)
    {
        auto* o = static_cast<WaylandOutput*>(data);
        if (flags & WL_OUTPUT_MODE_CURRENT) {
            o->modeWidth = w;
            o->modeHeight = h;
        }
    }
    static void outputDone(void*, wl_output*) {}
    static void scale(void* data, wl_output*, std::int32_t factor)
    {
        static_cast<WaylandOutput*>(data)->scale = std::max(1, factor);
    }
    static void outputName(void* data, wl_output*, const char* name)
    {
        static_cast<WaylandOutput*>(data)->name = name ? name : "";
    }
    static void outputDescription(void*, wl_output*, const char*) {}
    static constexpr wl_output_listener output{geometry, mode,       outputDone,
                                               scale,    outputName, outputDescription};

    // zxdg_output_v1
    static void logicalPosition(void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y)
    {
        auto* o = static_cast<WaylandOutput*>(data);
        o->x = x;
        o->y = y;
        o->logicalKnown = true;
    }
    static void logicalSize(void* data, zxdg_output_v1*, std::int32_t w, std::int32_t h)
    {
        auto* o = static_cast<WaylandOutput*>(data);
        o->width = w;
        o->height = h;
    }
    static void xdgDone(void*, zxdg_output_v1*) {}
    static void xdgName(void* data, zxdg_output_v1*, const char* name)
    {
        auto* o = static_cast<WaylandOutput*>(data);
        if (o->name.empty() && name)
            o->name = name;
    }
    static void xdgDescription(void*, zxdg_output_v1*, const char*) {}
    static constexpr zxdg_output_v1_listener xdgOutput{logicalPosition, logicalSize, xdgDone, xdgName,
                                                       xdgDescription};

    static void syncDone(void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }
    static constexpr wl_callback_listener callback{syncDone};
};

namespace {

template <typename T>
T* bind(wl_registry* registry, std::uint32_t name, const wl_interface* iface, std::uint32_t offered,
        std::uint32_t wanted)
{
    return static_cast<T*>(wl_registry_bind(registry, name, iface, std::min(offered, wanted)));
}

} // namespace

void WaylandConnection::bindGlobal(std::uint32_t name, const char* interface, std::uint32_t version)
{
    const std::string_view iface(interface);
    if (std::find(interfaces.begin(), interfaces.end(), iface) == interfaces.end())
        interfaces.emplace_back(iface);
    if (iface == wl_shm_interface.name && !shm) {
        shm = bind<wl_shm>(m_registry, name, &wl_shm_interface, version, 1);
    } else if (iface == wl_seat_interface.name && !seat) {
        seat = bind<wl_seat>(m_registry, name, &wl_seat_interface, version, 1);
    } else if (iface == wl_output_interface.name) {
        auto out = std::make_unique<WaylandOutput>();
        out->globalName = name;
        out->output = bind<wl_output>(m_registry, name, &wl_output_interface, version, 4);
        wl_output_add_listener(out->output, &ConnectionListeners::output, out.get());
        if (xdgOutputManager)
            addXdgOutput(*out);
        outputs.push_back(std::move(out));
    } else if (iface == zxdg_output_manager_v1_interface.name && !xdgOutputManager) {
        xdgOutputManager =
            bind<zxdg_output_manager_v1>(m_registry, name, &zxdg_output_manager_v1_interface, version, 3);
        for (auto& o : outputs)
            addXdgOutput(*o);
    } else if (iface == zwlr_screencopy_manager_v1_interface.name && !screencopy) {
        screencopy = bind<zwlr_screencopy_manager_v1>(m_registry, name, &zwlr_screencopy_manager_v1_interface,
                                                      version, 3);
        screencopyVersion = std::min<std::uint32_t>(version, 3);
    } else if (iface == zwlr_virtual_pointer_manager_v1_interface.name && !virtualPointer) {
        virtualPointer = bind<zwlr_virtual_pointer_manager_v1>(
            m_registry, name, &zwlr_virtual_pointer_manager_v1_interface, version, 2);
    } else if (iface == zwp_virtual_keyboard_manager_v1_interface.name && !virtualKeyboard) {
        virtualKeyboard = bind<zwp_virtual_keyboard_manager_v1>(
            m_registry, name, &zwp_virtual_keyboard_manager_v1_interface, version, 1);
    } else if (iface == zwlr_foreign_toplevel_manager_v1_interface.name && !toplevels) {
        toplevels = bind<zwlr_foreign_toplevel_manager_v1>(
            m_registry, name, &zwlr_foreign_toplevel_manager_v1_interface, version, 3);
    } else if (iface == zwlr_data_control_manager_v1_interface.name && !dataControl) {
        dataControl = bind<zwlr_data_control_manager_v1>(m_registry, name,
                                                         &zwlr_data_control_manager_v1_interface, version, 2);
    }
}

void WaylandConnection::addXdgOutput(WaylandOutput& out)
{
    if (out.xdgOutput)
        return;
    out.xdgOutput = zxdg_output_manager_v1_get_xdg_output(xdgOutputManager, out.output);
    zxdg_output_v1_add_listener(out.xdgOutput, &ConnectionListeners::xdgOutput, &out);
}

Result<std::unique_ptr<WaylandConnection>> WaylandConnection::open(const char* displayName)
{
    std::unique_ptr<WaylandConnection> c(new WaylandConnection);
    c->m_display = wl_display_connect(displayName);
    if (!c->m_display)
        return Error(std::string("Keine Verbindung zum Wayland-Compositor (") + std::strerror(errno) + ")");
    c->m_registry = wl_display_get_registry(c->m_display);
    wl_registry_add_listener(c->m_registry, &ConnectionListeners::registry, c.get());
    // Globals, then what the outputs say about themselves.
    if (wl_display_roundtrip(c->m_display) < 0 || wl_display_roundtrip(c->m_display) < 0)
        return Error("Der Wayland-Compositor hat die Verbindung beendet");
    c->m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (c->m_wake < 0)
        return Error(std::string("eventfd: ") + std::strerror(errno));
    c->m_thread = std::thread([raw = c.get()] { raw->run(); });
    return c;
}

WaylandConnection::~WaylandConnection()
{
    if (m_thread.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_wake, &one, sizeof one);
        m_thread.join();
    }
    if (m_wake >= 0)
        ::close(m_wake);
    if (!m_display)
        return;
    for (auto& o : outputs) {
        if (o->xdgOutput)
            zxdg_output_v1_destroy(o->xdgOutput);
        wl_output_destroy(o->output);
    }
    if (xdgOutputManager)
        zxdg_output_manager_v1_destroy(xdgOutputManager);
    if (screencopy)
        zwlr_screencopy_manager_v1_destroy(screencopy);
    if (virtualPointer)
        zwlr_virtual_pointer_manager_v1_destroy(virtualPointer);
    if (virtualKeyboard)
        wl_proxy_destroy(reinterpret_cast<wl_proxy*>(virtualKeyboard)); // the manager has no destructor
    if (toplevels)
        wl_proxy_destroy(reinterpret_cast<wl_proxy*>(toplevels)); // stopped by the window backend
    if (dataControl)
        zwlr_data_control_manager_v1_destroy(dataControl);
    if (seat)
        wl_seat_destroy(seat);
    if (shm)
        wl_shm_destroy(shm);
    if (m_registry)
        wl_registry_destroy(m_registry);
    wl_display_flush(m_display);
    wl_display_disconnect(m_display);
}

void WaylandConnection::run()
{
    const int fd = wl_display_get_fd(m_display);
    bool broken = false;
    for (;;) {
        while (wl_display_prepare_read(m_display) != 0) {
            std::lock_guard<std::mutex> lock(mu);
            if (wl_display_dispatch_pending(m_display) < 0) {
                broken = true;
                break;
            }
        }
        if (broken)
            break;
        if (wl_display_flush(m_display) < 0 && errno != EAGAIN) {
            wl_display_cancel_read(m_display);
            broken = true;
            break;
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake, POLLIN, 0}};
        const int r = ::poll(fds, 2, -1);
        if (r < 0) {
            wl_display_cancel_read(m_display);
            if (errno == EINTR)
                continue;
            broken = true;
            break;
        }
        if (fds[1].revents) {
            wl_display_cancel_read(m_display);
            break;
        }
        if (!(fds[0].revents & POLLIN)) {
            wl_display_cancel_read(m_display);
            broken = true;
            break;
        }
        if (wl_display_read_events(m_display) < 0) {
            broken = true;
            break;
        }
        {
            std::lock_guard<std::mutex> lock(mu);
            if (wl_display_dispatch_pending(m_display) < 0)
                broken = true;
            ++m_dispatched;
        }
        changed.notify_all();
        if (broken)
            break;
    }
    if (broken) {
        {
            std::lock_guard<std::mutex> lock(mu);
            m_broken = true;
        }
        logf("[desktop] Verbindung zum Wayland-Compositor beendet (Fehler %d)",
             wl_display_get_error(m_display));
        changed.notify_all();
    }
}

Error WaylandConnection::brokenError()
{
    return Error("Die Verbindung zum Wayland-Compositor ist abgebrochen");
}

void WaylandConnection::flush()
{
    wl_display_flush(m_display);
}

Error WaylandConnection::waitFor(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done,
                                 std::chrono::milliseconds limit)
{
    flush();
    if (!changed.wait_for(lock, limit, [&] { return m_broken || done(); }))
        return Error("Der Wayland-Compositor antwortet nicht");
    if (!done())
        return brokenError();
    return {};
}

Error WaylandConnection::sync(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds limit)
{
    if (m_broken)
        return brokenError();
    bool done = false;
    wl_callback* cb = wl_display_sync(m_display);
    wl_callback_add_listener(cb, &ConnectionListeners::callback, &done);
    Error err = waitFor(
        lock, [&] { return done; }, limit);
    wl_callback_destroy(cb);
    return err;
}

} // namespace quorax::platform
