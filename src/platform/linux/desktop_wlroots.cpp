#include "platform/linux/desktop_wlroots.h"

#include "core/log.h"
#include "core/text.h"
#include "core/timing.h"
#include "platform/linux/keysyms.h"
#include "platform/linux/pixel_format.h"
#include "platform/linux/wayland_connection.h"
#include "platform/linux/wayland_keymap.h"

#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace quorax::platform {

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kBtnLeft = 0x110, kBtnRight = 0x111, kBtnMiddle = 0x112; // linux/input-event-codes.h
constexpr double kWheelStep = 15.0; // the scroll distance of one notch, as libinput reports it
constexpr std::int32_t kMaxWheelNotches = 10000;
constexpr auto kClipboardReadLimit = 3000ms;

Error missing(const char* interface, const char* what)
{
    return Error(strformat("%s ist unter diesem Wayland-Compositor nicht möglich: er bietet %s nicht", what,
                           interface));
}

std::uint32_t nowMs()
{
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// A file in memory for the compositor to read or write, closed with the object.
struct MemFile
{
    int fd = -1;
    void* data = MAP_FAILED;
    std::size_t size = 0;

    ~MemFile() { reset(); }
    void reset()
    {
        if (data != MAP_FAILED)
            munmap(data, size);
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        data = MAP_FAILED;
        size = 0;
    }
    Error create(const char* name, std::size_t bytes)
    {
        reset();
        fd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (fd < 0)
            return Error(std::string("memfd_create: ") + std::strerror(errno));
        if (ftruncate(fd, static_cast<off_t>(bytes)) < 0)
            return Error(std::string("ftruncate: ") + std::strerror(errno));
        data = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (data == MAP_FAILED)
            return Error(std::string("mmap: ") + std::strerror(errno));
        size = bytes;
        return {};
    }
};

// The channel layout of a wl_shm format; false for one the conversion does not know.
bool shmLayout(std::uint32_t format, PixelLayout& l)
{
    switch (format) {
    case WL_SHM_FORMAT_XRGB8888:
    case WL_SHM_FORMAT_ARGB8888:
        l = {32, false, 0xff0000, 0x00ff00, 0x0000ff};
        return true;
    case WL_SHM_FORMAT_XBGR8888:
    case WL_SHM_FORMAT_ABGR8888:
        l = {32, false, 0x0000ff, 0x00ff00, 0xff0000};
        return true;
    case WL_SHM_FORMAT_RGBX8888:
    case WL_SHM_FORMAT_RGBA8888:
        l = {32, false, 0xff000000, 0x00ff0000, 0x0000ff00};
        return true;
    case WL_SHM_FORMAT_BGRX8888:
    case WL_SHM_FORMAT_BGRA8888:
        l = {32, false, 0x0000ff00, 0x00ff0000, 0xff000000};
        return true;
    case WL_SHM_FORMAT_XRGB2101010:
    case WL_SHM_FORMAT_ARGB2101010:
        l = {32, false, 0x3ff00000, 0x000ffc00, 0x000003ff};
        return true;
    case WL_SHM_FORMAT_XBGR2101010:
    case WL_SHM_FORMAT_ABGR2101010:
        l = {32, false, 0x000003ff, 0x000ffc00, 0x3ff00000};
        return true;
    case WL_SHM_FORMAT_RGB888:
        l = {24, false, 0xff0000, 0x00ff00, 0x0000ff};
        return true;
    case WL_SHM_FORMAT_BGR888:
        l = {24, false, 0x0000ff, 0x00ff00, 0xff0000};
        return true;
    case WL_SHM_FORMAT_RGB565:
        l = {16, false, 0xf800, 0x07e0, 0x001f};
        return true;
    case WL_SHM_FORMAT_BGR565:
        l = {16, false, 0x001f, 0x07e0, 0xf800};
        return true;
    default:
        return false;
    }
}

} // namespace

// ---- the session: one connection and what lives on it ----

class WlrootsSession;

struct Toplevel
{
    WlrootsSession* session = nullptr;
    WindowHandle id = 0;
    zwlr_foreign_toplevel_handle_v1* handle = nullptr;
    std::string title, appId;
    bool activated = false, minimized = false, maximized = false;
};

struct DataOffer
{
    zwlr_data_control_offer_v1* offer = nullptr;
    std::vector<std::string> mimeTypes;
};

class WlrootsSession
{
public:
    explicit WlrootsSession(std::unique_ptr<WaylandConnection> c) : conn(std::move(c)) {}
    ~WlrootsSession();

    void start(); // listeners on the managers; with conn->mu held

    std::unique_ptr<WaylandConnection> conn;

    // Where desktop coordinates are: the primary output (at the layout's origin, else the first), the
    // pixels per logical unit there, and the box around every output. With conn->mu held.
    struct Layout
    {
        const WaylandOutput* primary = nullptr;
        double unit = 1.0; // output pixels per logical unit on the primary output
        int minX = 0, minY = 0, maxX = 0, maxY = 0;
    };
    Layout layout() const;

    // input
    zwlr_virtual_pointer_v1* pointer = nullptr;
    bool pointerKnown = false;
    ScreenPoint pointerAt;
    zwp_virtual_keyboard_v1* keyboard = nullptr;
    VirtualKeymap keymap;
    std::uint32_t modifiers = 0;
    struct Held
    {
        Key key;
        std::uint32_t code;
    };
    std::vector<Held> held;

    // screen
    MemFile shot;
    wl_buffer* shotBuffer = nullptr;
    std::uint32_t shotFormat = 0;
    int shotWidth = 0, shotHeight = 0, shotStride = 0;
    std::vector<std::uint8_t> converted;

    // windows
    std::vector<std::unique_ptr<Toplevel>> toplevels;
    WindowHandle nextWindow = 1;
    Toplevel* findToplevel(WindowHandle id)
    {
        for (auto& t : toplevels)
            if (t->id == id)
                return t.get();
        return nullptr;
    }

    // clipboard
    zwlr_data_control_device_v1* device = nullptr;
    std::vector<std::unique_ptr<DataOffer>> offers; // announced, not yet the selection or dropped
    std::unique_ptr<DataOffer> selection;
    std::map<zwlr_data_control_source_v1*, std::string> sources;

    Error ensurePointer();
    Error ensureKeyboard();
    void uploadKeymap();
};

struct SessionListeners
{
    // zwlr_foreign_toplevel_manager_v1
    static void toplevel(void* data, zwlr_foreign_toplevel_manager_v1*,
                         zwlr_foreign_toplevel_handle_v1* handle)
    {
        auto* s = static_cast<WlrootsSession*>(data);
        auto t = std::make_unique<Toplevel>();
        t->session = s;
        t->id = s->nextWindow++;
        t->handle = handle;
        zwlr_foreign_toplevel_handle_v1_add_listener(handle, &toplevelHandle, t.get());
        s->toplevels.push_back(std::move(t));
    }
    static void finished(void*, zwlr_foreign_toplevel_manager_v1*) {}
    static constexpr zwlr_foreign_toplevel_manager_v1_listener manager{toplevel, finished};

    // zwlr_foreign_toplevel_handle_v1
    static void title(void* data, zwlr_foreign_toplevel_handle_v1*, const char* t)
    {
        static_cast<Toplevel*>(data)->title = t ? t : "";
    }
    static void appId(void* data, zwlr_foreign_toplevel_handle_v1*, const char* id)
    {
        static_cast<Toplevel*>(data)->appId = id ? id : "";
    }
    static void outputEnter(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
    static void outputLeave(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
    static void state(void* data, zwlr_foreign_toplevel_handle_v1*, wl_array* states)
    {
        auto* t = static_cast<Toplevel*>(data);
        t->activated = t->minimized = t->maximized = false;
        const auto* s = static_cast<const std::uint32_t*>(states->data);
        for (std::size_t i = 0; i < states->size / sizeof(std::uint32_t); ++i) {
            t->activated |= s[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED;
            t->minimized |= s[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_MINIMIZED;
            t->maximized |= s[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_MAXIMIZED;
        }
    }
    static void done(void*, zwlr_foreign_toplevel_handle_v1*) {}
    static void closed(void* data, zwlr_foreign_toplevel_handle_v1* handle)
    {
        // The window is gone: its entry too, so that weeks of windows leave nothing behind.
        auto* t = static_cast<Toplevel*>(data);
        zwlr_foreign_toplevel_handle_v1_destroy(handle);
        std::erase_if(t->session->toplevels, [t](const auto& entry) { return entry.get() == t; });
    }
    static void parent(void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}
    static constexpr zwlr_foreign_toplevel_handle_v1_listener toplevelHandle{
        title, appId, outputEnter, outputLeave, state, done, closed, parent};

    // zwlr_data_control_device_v1
    static void dataOffer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer)
    {
        auto* s = static_cast<WlrootsSession*>(data);
        auto o = std::make_unique<DataOffer>();
        o->offer = offer;
        zwlr_data_control_offer_v1_add_listener(offer, &offerListener, o.get());
        s->offers.push_back(std::move(o));
    }
    static void selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer)
    {
        auto* s = static_cast<WlrootsSession*>(data);
        if (s->selection)
            zwlr_data_control_offer_v1_destroy(s->selection->offer);
        s->selection.reset();
        auto it = std::find_if(s->offers.begin(), s->offers.end(),
                               [offer](const auto& o) { return o->offer == offer; });
        if (it != s->offers.end()) {
            s->selection = std::move(*it);
            s->offers.erase(it);
        }
    }
    static void deviceFinished(void* data, zwlr_data_control_device_v1* device)
    {
        auto* s = static_cast<WlrootsSession*>(data);
        zwlr_data_control_device_v1_destroy(device);
        s->device = nullptr;
    }
    static void primarySelection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer)
    {
        // Not used: the offer is dropped at once.
        auto* s = static_cast<WlrootsSession*>(data);
        auto it = std::find_if(s->offers.begin(), s->offers.end(),
                               [offer](const auto& o) { return o->offer == offer; });
        if (it != s->offers.end()) {
            zwlr_data_control_offer_v1_destroy((*it)->offer);
            s->offers.erase(it);
        }
    }
    static constexpr zwlr_data_control_device_v1_listener device{dataOffer, selection, deviceFinished,
                                                                 primarySelection};

    static void offerMime(void* data, zwlr_data_control_offer_v1*, const char* mime)
    {
        static_cast<DataOffer*>(data)->mimeTypes.emplace_back(mime ? mime : "");
    }
    static constexpr zwlr_data_control_offer_v1_listener offerListener{offerMime};

    // zwlr_data_control_source_v1: runs on the connection's thread, which writes the text to the
    // reader. A reader that does not read would hold that thread, so the pipe is written without
    // blocking for long.
    static void send(void* data, zwlr_data_control_source_v1* source, const char*, std::int32_t fd)
    {
        auto* s = static_cast<WlrootsSession*>(data);
        auto it = s->sources.find(source);
        if (it != s->sources.end()) {
            const std::string& text = it->second;
            std::size_t off = 0;
            const auto deadline = std::chrono::steady_clock::now() + 2s;
            while (off < text.size() && std::chrono::steady_clock::now() < deadline) {
                const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
                if (n > 0) {
                    off += static_cast<std::size_t>(n);
                } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                    pollfd p{fd, POLLOUT, 0};
                    ::poll(&p, 1, 100);
                } else {
                    break;
                }
            }
        }
        ::close(fd);
    }
    static void cancelled(void* data, zwlr_data_control_source_v1* source)
    {
        auto* s = static_cast<WlrootsSession*>(data);
        s->sources.erase(source);
        zwlr_data_control_source_v1_destroy(source);
    }
    static constexpr zwlr_data_control_source_v1_listener source{send, cancelled};
};

void WlrootsSession::start()
{
    // Keyboard and pointer exist from the start: on a seat that gains its first keyboard or pointer
    // only when a command comes, the windows learn of it too late for that command's events.
    if (conn->virtualKeyboard && conn->seat)
        static_cast<void>(ensureKeyboard());
    if (conn->virtualPointer && conn->seat)
        static_cast<void>(ensurePointer());

    if (conn->toplevels)
        zwlr_foreign_toplevel_manager_v1_add_listener(conn->toplevels, &SessionListeners::manager, this);
    if (conn->dataControl && conn->seat) {
        device = zwlr_data_control_manager_v1_get_data_device(conn->dataControl, conn->seat);
        zwlr_data_control_device_v1_add_listener(device, &SessionListeners::device, this);
    }
}

WlrootsSession::~WlrootsSession()
{
    {
        std::lock_guard<std::mutex> lock(conn->mu);
        if (!conn->broken()) {
            // Keys still held are let go, so that the compositor does not keep them pressed.
            for (const Held& h : held)
                zwp_virtual_keyboard_v1_key(keyboard, nowMs(), h.code, WL_KEYBOARD_KEY_STATE_RELEASED);
        }
        if (pointer)
            zwlr_virtual_pointer_v1_destroy(pointer);
        if (keyboard)
            zwp_virtual_keyboard_v1_destroy(keyboard);
        if (shotBuffer)
            wl_buffer_destroy(shotBuffer);
        for (auto& t : toplevels)
            zwlr_foreign_toplevel_handle_v1_destroy(t->handle);
        if (conn->toplevels)
            zwlr_foreign_toplevel_manager_v1_stop(conn->toplevels);
        for (auto& o : offers)
            zwlr_data_control_offer_v1_destroy(o->offer);
        if (selection)
            zwlr_data_control_offer_v1_destroy(selection->offer);
        for (auto& [source, text] : sources)
            zwlr_data_control_source_v1_destroy(source);
        if (device)
            zwlr_data_control_device_v1_destroy(device);
        conn->flush();
    }
    conn.reset();
}

WlrootsSession::Layout WlrootsSession::layout() const
{
    Layout l;
    bool first = true;
    for (const auto& o : conn->outputs) {
        const int w = o->logicalWidth();
        const int h = o->logicalHeight();
        if (w <= 0 || h <= 0)
            continue;
        if (!l.primary || (o->x == 0 && o->y == 0 && !(l.primary->x == 0 && l.primary->y == 0)))
            l.primary = o.get();
        if (first) {
            l.minX = o->x, l.minY = o->y, l.maxX = o->x + w, l.maxY = o->y + h;
            first = false;
        } else {
            l.minX = std::min(l.minX, o->x), l.minY = std::min(l.minY, o->y);
            l.maxX = std::max(l.maxX, o->x + w), l.maxY = std::max(l.maxY, o->y + h);
        }
    }
    if (l.primary) {
        const int w = l.primary->logicalWidth();
        const bool sideways = l.primary->transform % 2 == 1;
        const int pixels = sideways ? l.primary->modeHeight : l.primary->modeWidth;
        if (w > 0 && pixels > 0)
            l.unit = static_cast<double>(pixels) / w;
    }
    return l;
}

Error WlrootsSession::ensurePointer()
{
    if (pointer)
        return {};
    if (!conn->virtualPointer || !conn->seat)
        return missing("zwlr_virtual_pointer_manager_v1", "Die Maussteuerung");
    pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(conn->virtualPointer, conn->seat);
    return {};
}

Error WlrootsSession::ensureKeyboard()
{
    if (keyboard)
        return {};
    if (!conn->virtualKeyboard || !conn->seat)
        return missing("zwp_virtual_keyboard_manager_v1", "Die Tastatursteuerung");
    keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(conn->virtualKeyboard, conn->seat);
    uploadKeymap();
    return {};
}

void WlrootsSession::uploadKeymap()
{
    const std::string text = keymap.text();
    MemFile f;
    if (Error err = f.create("quorax-keymap", text.size() + 1)) {
        logf("[desktop] Tastaturbelegung nicht übertragbar: %s", err.text().c_str());
        return;
    }
    std::memcpy(f.data, text.c_str(), text.size() + 1);
    zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, f.fd,
                                   static_cast<std::uint32_t>(text.size() + 1));
    // A new keymap starts with no modifier pressed; the ones held stay in effect.
    zwp_virtual_keyboard_v1_modifiers(keyboard, modifiers, 0, 0, 0);
    conn->flush();
}

// ---- the four interfaces ----

namespace {

class WlrootsInput : public InputInjector
{
public:
    explicit WlrootsInput(WlrootsDesktop& d) : m_desktop(d) {}

    Error setCursorPos(int x, int y) override
    {
        Result<std::shared_ptr<WlrootsSession>> s = m_desktop.session();
        if (!s)
            return s.error();
        WlrootsSession& session = **s;
        std::unique_lock<std::mutex> lock(session.conn->mu);
        const WlrootsSession::Layout l = session.layout();
        if (!l.primary)
            return Error(cursorPlacementError(x, y) + ": kein Bildschirm bekannt");
        // Desktop coordinates are the primary output's pixels; the pointer moves in layout units.
        const double lx = l.primary->x + x / l.unit;
        const double ly = l.primary->y + y / l.unit;
        const bool inside =
            std::any_of(session.conn->outputs.begin(), session.conn->outputs.end(), [&](const auto& o) {
                const int w = o->logicalWidth();
                const int h = o->logicalHeight();
                return lx >= o->x && lx < o->x + w && ly >= o->y && ly < o->y + h;
            });
        if (!inside)
            return Error(cursorPlacementError(x, y) + ": außerhalb jedes Bildschirms");
        if (Error err = session.ensurePointer())
            return err;
        zwlr_virtual_pointer_v1_motion_absolute(
            session.pointer, nowMs(), static_cast<std::uint32_t>(lx - l.minX),
            static_cast<std::uint32_t>(ly - l.minY), static_cast<std::uint32_t>(l.maxX - l.minX),
            static_cast<std::uint32_t>(l.maxY - l.minY));
        zwlr_virtual_pointer_v1_frame(session.pointer);
        if (Error err = session.conn->sync(lock))
            return Error(cursorPlacementError(x, y) + ": " + err.text());
        session.pointerKnown = true;
        session.pointerAt = {x, y};
        return {};
    }

    Result<ScreenPoint> cursorPos() override
    {
        Result<std::shared_ptr<WlrootsSession>> s = m_desktop.session();
        if (!s)
            return s.error();
        std::lock_guard<std::mutex> lock((*s)->conn->mu);
        if (!(*s)->pointerKnown)
            return Error(
                "Die Zeigerposition ist unter Wayland erst bekannt, nachdem die Maus einmal bewegt wurde");
        return (*s)->pointerAt;
    }

    void sendInput(std::span<const InputEvent> events) override
    {
        if (events.empty())
            return;
        Result<std::shared_ptr<WlrootsSession>> s = m_desktop.session();
        if (!s) {
            logf("[desktop] Eingabe verworfen: %s", s.error().text().c_str());
            return;
        }
        WlrootsSession& session = **s;
        std::unique_lock<std::mutex> lock(session.conn->mu);
        const bool keyDownsOnly = std::all_of(events.begin(), events.end(), [](const InputEvent& e) {
            return e.type == InputEvent::Type::KeyDown;
        });
        const bool keyboard = std::any_of(events.begin(), events.end(), [](const InputEvent& e) {
            return e.type == InputEvent::Type::KeyDown || e.type == InputEvent::Type::KeyUp ||
                   e.type == InputEvent::Type::Character;
        });
        const bool pointer = std::any_of(events.begin(), events.end(), [](const InputEvent& e) {
            return e.type == InputEvent::Type::ButtonDown || e.type == InputEvent::Type::ButtonUp ||
                   e.type == InputEvent::Type::Wheel;
        });
        if (keyboard) {
            if (Error err = session.ensureKeyboard()) {
                logf("[desktop] %s", err.text().c_str());
                return;
            }
            // The characters of the batch get their keys first, so that the keymap changes once.
            for (const InputEvent& e : events)
                if (e.type == InputEvent::Type::Character)
                    session.keymap.codeForKeysym(keysymForChar(e.character));
            if (session.keymap.changed())
                session.uploadKeymap();
        }
        if (pointer) {
            if (Error err = session.ensurePointer()) {
                logf("[desktop] %s", err.text().c_str());
                return;
            }
        }

        std::vector<WlrootsSession::Held> downs; // keys pressed in this batch
        const auto key = [&](std::uint32_t code, bool pressed) {
            zwp_virtual_keyboard_v1_key(session.keyboard, nowMs(), code,
                                        pressed ? WL_KEYBOARD_KEY_STATE_PRESSED
                                                : WL_KEYBOARD_KEY_STATE_RELEASED);
        };
        const auto setModifier = [&](Key k, bool pressed) {
            const std::uint32_t mask = VirtualKeymap::modifierMask(k);
            if (!mask)
                return;
            session.modifiers = pressed ? (session.modifiers | mask) : (session.modifiers & ~mask);
            zwp_virtual_keyboard_v1_modifiers(session.keyboard, session.modifiers, 0, 0, 0);
        };
        for (const InputEvent& e : events) {
            switch (e.type) {
            case InputEvent::Type::ButtonDown:
            case InputEvent::Type::ButtonUp: {
                const std::uint32_t code = e.button == PointerButton::Left    ? kBtnLeft
                                           : e.button == PointerButton::Right ? kBtnRight
                                                                              : kBtnMiddle;
                zwlr_virtual_pointer_v1_button(session.pointer, nowMs(), code,
                                               e.type == InputEvent::Type::ButtonDown
                                                   ? WL_POINTER_BUTTON_STATE_PRESSED
                                                   : WL_POINTER_BUTTON_STATE_RELEASED);
                zwlr_virtual_pointer_v1_frame(session.pointer);
                break;
            }
            case InputEvent::Type::Wheel: {
                // Positive notches scroll up or right; Wayland's axes grow downwards and rightwards.
                const std::int32_t n = std::clamp(e.notches, -kMaxWheelNotches, kMaxWheelNotches);
                const std::int32_t steps = e.axis == WheelAxis::Vertical ? -n : n;
                const std::uint32_t axis = e.axis == WheelAxis::Vertical ? WL_POINTER_AXIS_VERTICAL_SCROLL
                                                                         : WL_POINTER_AXIS_HORIZONTAL_SCROLL;
                if (steps == 0)
                    break;
                zwlr_virtual_pointer_v1_axis_source(session.pointer, WL_POINTER_AXIS_SOURCE_WHEEL);
                if (zwlr_virtual_pointer_v1_get_version(session.pointer) >= 2)
                    zwlr_virtual_pointer_v1_axis_discrete(session.pointer, nowMs(), axis,
                                                          wl_fixed_from_double(steps * kWheelStep), steps);
                else
                    zwlr_virtual_pointer_v1_axis(session.pointer, nowMs(), axis,
                                                 wl_fixed_from_double(steps * kWheelStep));
                zwlr_virtual_pointer_v1_frame(session.pointer);
                break;
            }
            case InputEvent::Type::KeyDown: {
                const std::uint32_t code = session.keymap.keyCode(e.key);
                key(code, true);
                setModifier(e.key, true);
                downs.push_back({e.key, code});
                break;
            }
            case InputEvent::Type::KeyUp: {
                const std::uint32_t code = session.keymap.keyCode(e.key);
                key(code, false);
                setModifier(e.key, false);
                std::erase_if(downs, [&](const auto& d) { return d.key == e.key; });
                std::erase_if(session.held, [&](const auto& d) { return d.key == e.key; });
                break;
            }
            case InputEvent::Type::Character: {
                const std::uint32_t ks = keysymForChar(e.character);
                if (ks == 0)
                    break;
                const std::uint32_t code = session.keymap.codeForKeysym(ks);
                if (session.keymap.changed()) // more distinct characters than spare keys
                    session.uploadKeymap();
                key(code, true);
                key(code, false);
                break;
            }
            }
        }
        if (keyDownsOnly) {
            session.held.insert(session.held.end(), downs.begin(), downs.end());
        } else {
            for (auto it = downs.rbegin(); it != downs.rend(); ++it) {
                key(it->code, false);
                setModifier(it->key, false);
            }
        }
        if (Error err = session.conn->sync(lock))
            logf("[desktop] Eingabe: %s", err.text().c_str());
    }

    void pause(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(scaled(duration)); }

private:
    WlrootsDesktop& m_desktop;
};

struct FrameState
{
    bool buffer = false, bufferDone = false, ready = false, failed = false, yInvert = false;
    std::uint32_t format = 0, width = 0, height = 0, stride = 0;
};

struct FrameListener
{
    static void buffer(void* data, zwlr_screencopy_frame_v1*, std::uint32_t format, std::uint32_t w,
                       std::uint32_t h, std::uint32_t stride)
    {
        auto* f = static_cast<FrameState*>(data);
        PixelLayout l;
        if (!f->buffer && shmLayout(format, l)) {
            f->buffer = true;
            f->format = format, f->width = w, f->height = h, f->stride = stride;
        }
    }
    static void flags(void* data, zwlr_screencopy_frame_v1*, std::uint32_t flags)
    {
        static_cast<FrameState*>(data)->yInvert = flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT;
    }
    static void ready(void* data, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t)
    {
        static_cast<FrameState*>(data)->ready = true;
    }
    static void failed(void* data, zwlr_screencopy_frame_v1*)
    {
        static_cast<FrameState*>(data)->failed = true;
    }
    static void damage(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t,
                       std::uint32_t)
    {}
    static void dmabuf(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {}
    static void bufferDone(void* data, zwlr_screencopy_frame_v1*)
    {
        static_cast<FrameState*>(data)->bufferDone = true;
    }
    static constexpr zwlr_screencopy_frame_v1_listener listener{buffer, flags,  ready,     failed,
                                                                damage, dmabuf, bufferDone};
};

class WlrootsScreen : public ScreenCapture
{
public:
    explicit WlrootsScreen(WlrootsDesktop& d) : m_desktop(d) {}

    Error capture(ScreenFrame& frame) override
    {
        Result<std::shared_ptr<WlrootsSession>> s = m_desktop.session();
        if (!s)
            return s.error();
        m_held = *s; // the frame points into this session's buffers
        WlrootsSession& session = **s;
        std::unique_lock<std::mutex> lock(session.conn->mu);
        if (!session.conn->screencopy || !session.conn->shm)
            return missing("zwlr_screencopy_manager_v1", "Ein Bildschirmfoto");
        const WlrootsSession::Layout l = session.layout();
        if (!l.primary)
            return Error("Bildschirmfoto fehlgeschlagen: kein Bildschirm bekannt");

        FrameState state;
        zwlr_screencopy_frame_v1* f =
            zwlr_screencopy_manager_v1_capture_output(session.conn->screencopy, 0, l.primary->output);
        zwlr_screencopy_frame_v1_add_listener(f, &FrameListener::listener, &state);
        const bool v3 = session.conn->screencopyVersion >= 3;
        Error err = session.conn->waitFor(
            lock, [&] { return state.failed || (v3 ? state.bufferDone : state.buffer); });
        if (!err && !state.failed && !state.buffer)
            err = Error("Bildschirmfoto fehlgeschlagen: der Compositor bietet kein bekanntes Pixelformat");
        if (!err && !state.failed) {
            const std::size_t bytes = static_cast<std::size_t>(state.stride) * state.height;
            if (!session.shotBuffer || session.shotFormat != state.format ||
                session.shotWidth != static_cast<int>(state.width) ||
                session.shotHeight != static_cast<int>(state.height) ||
                session.shotStride != static_cast<int>(state.stride)) {
                if (session.shotBuffer)
                    wl_buffer_destroy(session.shotBuffer);
                session.shotBuffer = nullptr;
                err = session.shot.create("quorax-screen", bytes);
                if (!err) {
                    wl_shm_pool* pool = wl_shm_create_pool(session.conn->shm, session.shot.fd,
                                                           static_cast<std::int32_t>(bytes));
                    session.shotBuffer =
                        wl_shm_pool_create_buffer(pool, 0, static_cast<std::int32_t>(state.width),
                                                  static_cast<std::int32_t>(state.height),
                                                  static_cast<std::int32_t>(state.stride), state.format);
                    wl_shm_pool_destroy(pool);
                    session.shotFormat = state.format;
                    session.shotWidth = static_cast<int>(state.width);
                    session.shotHeight = static_cast<int>(state.height);
                    session.shotStride = static_cast<int>(state.stride);
                }
            }
            if (!err) {
                zwlr_screencopy_frame_v1_copy(f, session.shotBuffer);
                err = session.conn->waitFor(
                    lock, [&] { return state.ready || state.failed; }, 5000ms);
            }
        }
        zwlr_screencopy_frame_v1_destroy(f);
        if (err)
            return err.wrapped("Bildschirmfoto fehlgeschlagen: ");
        if (state.failed)
            return Error("Bildschirmfoto fehlgeschlagen: der Compositor hat die Aufnahme abgelehnt");

        PixelLayout layout;
        shmLayout(state.format, layout);
        const auto* src = static_cast<const std::uint8_t*>(session.shot.data);
        const int w = static_cast<int>(state.width), h = static_cast<int>(state.height);
        frame.width = w;
        frame.height = h;
        if (isFrameLayout(layout) && !state.yInvert) {
            frame.stride = state.stride;
            frame.pixels = src;
            return {};
        }
        session.converted.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
        convertToFrame(src, state.stride, w, h, layout, session.converted.data());
        if (state.yInvert) {
            const std::size_t row = static_cast<std::size_t>(w) * 4;
            for (int y = 0; y < h / 2; ++y)
                std::swap_ranges(session.converted.begin() + static_cast<std::ptrdiff_t>(y * row),
                                 session.converted.begin() + static_cast<std::ptrdiff_t>((y + 1) * row),
                                 session.converted.begin() + static_cast<std::ptrdiff_t>((h - 1 - y) * row));
        }
        frame.stride = static_cast<std::size_t>(w) * 4;
        frame.pixels = session.converted.data();
        return {};
    }

    void releaseBuffers() override
    {
        const std::shared_ptr<WlrootsSession> session = std::move(m_held);
        if (!session)
            return;
        std::unique_lock<std::mutex> lock(session->conn->mu);
        if (session->shotBuffer)
            wl_buffer_destroy(session->shotBuffer);
        session->shotBuffer = nullptr;
        session->shot.reset();
        std::vector<std::uint8_t>().swap(session->converted);
    }

    std::vector<MonitorInfo> monitors() override
    {
        std::vector<MonitorInfo> out;
        Result<std::shared_ptr<WlrootsSession>> s = m_desktop.session();
        if (!s)
            return out;
        WlrootsSession& session = **s;
        std::unique_lock<std::mutex> lock(session.conn->mu);
        const WlrootsSession::Layout l = session.layout();
        if (!l.primary)
            return out;
        for (const auto& o : session.conn->outputs) {
            const int w = o->logicalWidth();
            const int h = o->logicalHeight();
            if (w <= 0 || h <= 0)
                continue;
            MonitorInfo m;
            m.name = o->name;
            m.left = static_cast<std::int32_t>(std::lround((o->x - l.primary->x) * l.unit));
            m.top = static_cast<std::int32_t>(std::lround((o->y - l.primary->y) * l.unit));
            m.width = static_cast<std::int32_t>(std::lround(w * l.unit));
            m.height = static_cast<std::int32_t>(std::lround(h * l.unit));
            m.primary = o.get() == l.primary;
            const int pixels = o->transform % 2 == 1 ? o->modeHeight : o->modeWidth;
            m.scalePercent = pixels > 0 ? static_cast<int>(std::lround(100.0 * pixels / w)) : 100;
            if (m.primary)
                out.insert(out.begin(), m);
            else
                out.push_back(m);
        }
        return out;
    }

private:
    WlrootsDesktop& m_desktop;
    std::shared_ptr<WlrootsSession> m_held;
};

class WlrootsClipboard : public Clipboard
{
public:
    explicit WlrootsClipboard(WlrootsDesktop& d) : m_desktop(d) {}

    Result<std::string> text() override
    {
        Result<std::shared_ptr<WlrootsSession>> s = m_desktop.session();
        if (!s)
            return s.error();
        WlrootsSession& session = **s;
        std::unique_lock<std::mutex> lock(session.conn->mu);
        if (!session.conn->dataControl)
            return missing("zwlr_data_control_manager_v1", "Die Zwischenablage");
        if (Error err = session.conn->sync(lock)) // the selection of this moment
            return err;
        if (!session.selection)
            return std::string();
        static constexpr const char* kTextTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain",
                                                     "TEXT", "STRING"};
        const std::vector<std::string>& offered = session.selection->mimeTypes;
        const char* mime = nullptr;
        for (const char* t : kTextTypes)
            if (std::find(offered.begin(), offered.end(), t) != offered.end()) {
                mime = t;
                break;
            }
        if (!mime)
            return std::string(); // no text on the clipboard (an image, say)
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) < 0)
            return Error(std::string("pipe: ") + std::strerror(errno));
        zwlr_data_control_offer_v1_receive(session.selection->offer, mime, fds[1]);
        ::close(fds[1]);
        session.conn->flush();
        lock.unlock(); // the owner may be this program itself, whose connection thread then writes

        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + kClipboardReadLimit;
        char buf[65536];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fds[0], POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
                ::close(fds[0]);
                return Error(
                    "Die Zwischenablage antwortet nicht: das Programm, das sie hält, liefert keinen Text");
            }
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n > 0)
                out.append(buf, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR)
                break;
        }
        ::close(fds[0]);
        return out;
    }

    Error setText(const std::string& text) override
    {
        Result<std::shared_ptr<WlrootsSession>> s = m_desktop.session();
        if (!s)
            return s.error();
        WlrootsSession& session = **s;
        std::unique_lock<std::mutex> lock(session.conn->mu);
        if (!session.conn->dataControl || !session.device)
            return missing("zwlr_data_control_manager_v1", "Die Zwischenablage");
        zwlr_data_control_source_v1* source =
            zwlr_data_control_manager_v1_create_data_source(session.conn->dataControl);
        zwlr_data_control_source_v1_add_listener(source, &SessionListeners::source, &session);
        for (const char* t : {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT", "STRING"})
            zwlr_data_control_source_v1_offer(source, t);
        session.sources.emplace(source, text);
        zwlr_data_control_device_v1_set_selection(session.device, source);
        return session.conn->sync(lock);
    }

private:
    WlrootsDesktop& m_desktop;
};

class WlrootsWindows : public WindowSystem
{
public:
    explicit WlrootsWindows(WlrootsDesktop& d) : m_desktop(d) {}

    std::vector<WindowHandle> topLevelWindows() override
    {
        std::vector<WindowHandle> out;
        const Error err = withSession([&](WlrootsSession& s, std::unique_lock<std::mutex>& lock) {
            if (s.conn->sync(lock))
                return;
            // The compositor tells no stacking order: the active window first, then the newest.
            for (auto it = s.toplevels.rbegin(); it != s.toplevels.rend(); ++it) {
                if ((*it)->activated)
                    out.insert(out.begin(), (*it)->id);
                else
                    out.push_back((*it)->id);
            }
        });
        if (err)
            logf("[desktop] %s", err.text().c_str());
        return out;
    }
    bool isVisible(WindowHandle window) override
    {
        bool visible = false;
        withWindow(window, [&](Toplevel&) { visible = true; }); // minimised ones too: they can be restored
        return visible;
    }
    std::string title(WindowHandle window) override
    {
        std::string out;
        withWindow(window, [&](Toplevel& t) { out = t.title; });
        return out;
    }
    std::string className(WindowHandle window) override
    {
        std::string out;
        withWindow(window, [&](Toplevel& t) { out = t.appId; });
        return out;
    }
    WindowRect rect(WindowHandle) override { return {}; } // the protocol tells no geometry
    WindowHandle foreground() override
    {
        WindowHandle out = 0;
        const Error err = withSession([&](WlrootsSession& s, std::unique_lock<std::mutex>& lock) {
            if (s.conn->sync(lock))
                return;
            for (auto& t : s.toplevels)
                if (t->activated)
                    out = t->id;
        });
        if (err)
            logf("[desktop] %s", err.text().c_str());
        return out;
    }
    Error move(WindowHandle, int, int) override
    {
        return Error("Fenster verschieben ist unter diesem Wayland-Compositor nicht möglich: "
                     "zwlr_foreign_toplevel_manager_v1 kennt keine Fensterposition");
    }
    Error resize(WindowHandle, int, int) override
    {
        return Error("Die Fenstergröße ist unter diesem Wayland-Compositor nicht änderbar: "
                     "zwlr_foreign_toplevel_manager_v1 kennt keine Fenstergröße");
    }
    Error setState(WindowHandle window, WindowState state) override
    {
        return act(window, [&](WlrootsSession& s, Toplevel& t) {
            switch (state) {
            case WindowState::Minimized:
                zwlr_foreign_toplevel_handle_v1_set_minimized(t.handle);
                break;
            case WindowState::Maximized:
                zwlr_foreign_toplevel_handle_v1_set_maximized(t.handle);
                break;
            case WindowState::Normal:
                zwlr_foreign_toplevel_handle_v1_unset_maximized(t.handle);
                zwlr_foreign_toplevel_handle_v1_unset_minimized(t.handle);
                if (s.conn->seat)
                    zwlr_foreign_toplevel_handle_v1_activate(t.handle, s.conn->seat);
                break;
            }
        });
    }
    Error setForeground(WindowHandle window) override
    {
        return act(window, [](WlrootsSession& s, Toplevel& t) {
            if (s.conn->seat)
                zwlr_foreign_toplevel_handle_v1_activate(t.handle, s.conn->seat);
        });
    }
    Error postClose(WindowHandle window) override
    {
        return act(window,
                   [](WlrootsSession&, Toplevel& t) { zwlr_foreign_toplevel_handle_v1_close(t.handle); });
    }

private:
    template <typename F>
    Error withSession(F&& f)
    {
        Result<std::shared_ptr<WlrootsSession>> s = m_desktop.session();
        if (!s)
            return s.error();
        std::unique_lock<std::mutex> lock((*s)->conn->mu);
        if (!(*s)->conn->toplevels)
            return missing("zwlr_foreign_toplevel_manager_v1", "Die Fensterliste");
        f(**s, lock);
        return {};
    }
    template <typename F>
    void withWindow(WindowHandle window, F&& f)
    {
        static_cast<void>(withSession([&](WlrootsSession& s, std::unique_lock<std::mutex>&) {
            if (Toplevel* t = s.findToplevel(window))
                f(*t);
        }));
    }
    template <typename F>
    Error act(WindowHandle window, F&& f)
    {
        Error out;
        Error err = withSession([&](WlrootsSession& s, std::unique_lock<std::mutex>& lock) {
            Toplevel* t = s.findToplevel(window);
            if (!t) {
                out = Error("Das Fenster gibt es nicht mehr");
                return;
            }
            f(s, *t);
            out = s.conn->sync(lock);
        });
        return err ? err : out;
    }

    WlrootsDesktop& m_desktop;
};

} // namespace

struct WlrootsDesktop::Parts
{
    explicit Parts(WlrootsDesktop& d) : input(d), screen(d), clipboard(d), windows(d) {}
    WlrootsInput input;
    WlrootsScreen screen;
    WlrootsClipboard clipboard;
    WlrootsWindows windows;
};

WlrootsDesktop::WlrootsDesktop(std::string displayName)
    : m_displayName(std::move(displayName)), m_parts(std::make_unique<Parts>(*this))
{}

WlrootsDesktop::~WlrootsDesktop()
{
    m_parts.reset();
    m_session.reset();
}

InputInjector& WlrootsDesktop::input()
{
    return m_parts->input;
}
ScreenCapture& WlrootsDesktop::screen()
{
    return m_parts->screen;
}
Clipboard& WlrootsDesktop::clipboard()
{
    return m_parts->clipboard;
}
WindowSystem& WlrootsDesktop::windows()
{
    return m_parts->windows;
}

Result<std::shared_ptr<WlrootsSession>> WlrootsDesktop::session()
{
    std::lock_guard<std::mutex> lock(m_mu);
    if (m_session) {
        std::lock_guard<std::mutex> connLock(m_session->conn->mu);
        if (!m_session->conn->broken())
            return m_session;
    }
    m_session.reset();
    Result<std::unique_ptr<WaylandConnection>> c =
        WaylandConnection::open(m_displayName.empty() ? nullptr : m_displayName.c_str());
    if (!c)
        return c.error();
    auto s = std::make_shared<WlrootsSession>(std::move(c).value());
    {
        std::unique_lock<std::mutex> connLock(s->conn->mu);
        s->start();
        if (Error err = s->conn->sync(connLock)) // the window list and the selection as they are
            return err;
    }
    m_session = s;
    return s;
}

bool offersWlrootsDesktop(const std::vector<std::string>& interfaces)
{
    const auto has = [&](std::string_view name) {
        return std::find(interfaces.begin(), interfaces.end(), name) != interfaces.end();
    };
    return has("zwlr_screencopy_manager_v1") && has("zwlr_virtual_pointer_manager_v1") &&
           has("zwp_virtual_keyboard_manager_v1");
}

DesktopBackendChoice chooseDesktopBackend(std::string_view override, std::string_view session,
                                          const std::vector<std::string>* interfaces)
{
    if (override == "x11" || override == "wlroots" || override == "portal")
        return {std::string(override), "QUORAX_DESKTOP_BACKEND"};
    std::string note =
        override.empty() ? "" : "QUORAX_DESKTOP_BACKEND=" + std::string(override) + " unbekannt; ";
    if (session != "wayland")
        return {"x11", note + "X11-Sitzung"};
    if (interfaces && offersWlrootsDesktop(*interfaces))
        return {"wlroots", note + "Wayland-Compositor mit den wlroots-Protokollen"};
    if (!interfaces)
        return {"portal", note + "Wayland-Compositor nicht erreichbar"};
    return {"portal", note + "Wayland-Compositor ohne die wlroots-Protokolle"};
}

} // namespace quorax::platform
