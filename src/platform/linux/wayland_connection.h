#pragma once

// A connection of its own to the Wayland compositor, separate from the toolkit's, for desktop
// automation. One thread it owns reads and dispatches every event; other threads send requests and
// wait for what they asked for under the connection's lock. The thread sleeps in poll() until the
// compositor writes or the connection ends, so an idle connection costs nothing.

#include "core/error.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct wl_display;
struct wl_registry;
struct wl_output;
struct wl_seat;
struct wl_shm;
struct zxdg_output_manager_v1;
struct zxdg_output_v1;
struct zwlr_screencopy_manager_v1;
struct zwlr_virtual_pointer_manager_v1;
struct zwp_virtual_keyboard_manager_v1;
struct zwlr_foreign_toplevel_manager_v1;
struct zwlr_data_control_manager_v1;

namespace quorax::platform {

// One output as the compositor describes it. The logical rectangle is in the compositor's layout
// coordinates; the mode is the output's size in pixels.
struct WaylandOutput
{
    wl_output* output = nullptr;
    zxdg_output_v1* xdgOutput = nullptr;
    std::uint32_t globalName = 0;
    std::string name;
    std::int32_t x = 0, y = 0;          // logical position
    std::int32_t width = 0, height = 0; // logical size (0 until known)
    std::int32_t modeWidth = 0, modeHeight = 0;
    std::int32_t scale = 1;
    std::int32_t transform = 0;
    bool logicalKnown = false;

    // The logical size, from the mode and scale where the compositor told none.
    std::int32_t logicalWidth() const { return width > 0 ? width : modeWidth / scale; }
    std::int32_t logicalHeight() const { return height > 0 ? height : modeHeight / scale; }
};

class WaylandConnection
{
public:
    // Connects to the compositor of WAYLAND_DISPLAY (or the named display), binds the globals below
    // that it offers and learns its outputs.
    static Result<std::unique_ptr<WaylandConnection>> open(const char* displayName = nullptr);
    ~WaylandConnection();
    WaylandConnection(const WaylandConnection&) = delete;
    WaylandConnection& operator=(const WaylandConnection&) = delete;

    wl_display* display() const { return m_display; }

    // Guards everything the event handlers change; requests are sent with it held.
    std::mutex mu;
    // Notified after every batch of events the thread dispatched, and when the connection ended.
    std::condition_variable changed;

    // Sends what is queued and waits, with mu held in lock, until the compositor has handled every
    // request sent so far and its answers are dispatched. Fails when the connection ends or the
    // compositor does not answer within the limit.
    Error sync(std::unique_lock<std::mutex>& lock,
               std::chrono::milliseconds limit = std::chrono::milliseconds(3000));
    // Waits with mu held in lock until done() is true; the same failures as sync.
    Error waitFor(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(3000));
    // Sends what is queued without waiting.
    void flush();

    // Whether the compositor went away (or broke the connection).
    bool broken() const { return m_broken; }
    static Error brokenError();

    // The globals; null when the compositor does not offer them. Read with mu held.
    wl_shm* shm = nullptr;
    wl_seat* seat = nullptr;
    zxdg_output_manager_v1* xdgOutputManager = nullptr;
    zwlr_screencopy_manager_v1* screencopy = nullptr;
    std::uint32_t screencopyVersion = 0;
    zwlr_virtual_pointer_manager_v1* virtualPointer = nullptr;
    zwp_virtual_keyboard_manager_v1* virtualKeyboard = nullptr;
    zwlr_foreign_toplevel_manager_v1* toplevels = nullptr;
    zwlr_data_control_manager_v1* dataControl = nullptr;
    std::vector<std::unique_ptr<WaylandOutput>> outputs;

    // The names of the interfaces the compositor offers, for the start-up line and for errors that
    // name what is missing.
    std::vector<std::string> interfaces;

private:
    WaylandConnection() = default;
    void run();
    void bindGlobal(std::uint32_t name, const char* interface, std::uint32_t version);
    void addXdgOutput(WaylandOutput& out);

    friend struct ConnectionListeners;

    wl_display* m_display = nullptr;
    wl_registry* m_registry = nullptr;
    int m_wake = -1; // eventfd that ends the thread
    std::thread m_thread;
    bool m_broken = false;
    std::uint64_t m_dispatched = 0; // batches dispatched, for waiters
};

} // namespace quorax::platform
