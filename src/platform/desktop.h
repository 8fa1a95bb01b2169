#pragma once

// The operating-system side of desktop automation: pointer and keyboard injection, screen capture,
// clipboard, top-level windows, the command interpreter and the shell's "open". Every concern is a
// small interface; the rules above them (validation, defaults, result texts, record order, pauses)
// live once in src/desktop/.

#include "core/bounded_queue.h"
#include "core/error.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorax::platform {

// ---- input ----

inline constexpr std::uint32_t kInputMouse = 0;
inline constexpr std::uint32_t kInputKeyboard = 1;

inline constexpr std::uint32_t kMouseLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseRightDown = 0x0008;
inline constexpr std::uint32_t kMouseRightUp = 0x0010;
inline constexpr std::uint32_t kMouseMiddleDown = 0x0020;
inline constexpr std::uint32_t kMouseMiddleUp = 0x0040;
inline constexpr std::uint32_t kMouseWheel = 0x0800;
inline constexpr std::uint32_t kMouseHWheel = 0x1000;
inline constexpr std::int32_t kWheelDelta = 120;

inline constexpr std::uint32_t kKeyUp = 0x0002;
inline constexpr std::uint32_t kKeyUnicode = 0x0004;

// One input record, laid out after the Windows INPUT record: a mouse record acts at the pointer's
// current position (button or wheel, never movement); a keyboard record carries a virtual key, or a
// UTF-16 code unit in scan when flags has kKeyUnicode.
struct InputRecord
{
    std::uint32_t type = kInputMouse;
    std::int32_t mouseData = 0;
    std::uint32_t mouseFlags = 0;
    std::uint16_t vk = 0;
    std::uint16_t scan = 0;
    std::uint32_t keyFlags = 0;

    static InputRecord mouse(std::uint32_t flags, std::int32_t data = 0)
    {
        InputRecord r;
        r.type = kInputMouse;
        r.mouseFlags = flags;
        r.mouseData = data;
        return r;
    }
    static InputRecord key(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags)
    {
        InputRecord r;
        r.type = kInputKeyboard;
        r.vk = vk;
        r.scan = scan;
        r.keyFlags = flags;
        return r;
    }
    bool operator==(const InputRecord&) const = default;
};

// A point in screen pixels, origin at the top-left corner of the primary screen.
struct ScreenPoint
{
    int x = 0;
    int y = 0;
    bool operator==(const ScreenPoint&) const = default;
};

// The error of a pointer placement that failed, naming the coordinates as asked for:
// "SetCursorPos(%d,%d) fehlgeschlagen" and its counterpart naming this system's mechanism.
std::string cursorPlacementError(int x, int y);

class InputInjector
{
public:
    virtual ~InputInjector() = default;
    // Places the pointer; fails with cursorPlacementError(x, y).
    virtual Error setCursorPos(int x, int y) = 0;
    // Where the pointer is.
    virtual Result<ScreenPoint> cursorPos() = 0;
    // Injects the records in order, as one batch. Refused input is not reported. Keys that a batch
    // presses are released by the end of the batch, except in a batch of key-down records only: those
    // keys stay pressed until a later batch releases them (a key held down).
    virtual void sendInput(std::span<const InputRecord> records) = 0;
    // The pauses between input events.
    virtual void pause(std::chrono::milliseconds duration) = 0;
};

// ---- screen ----

// The primary screen's pixels: rows top-down, four bytes per pixel in the order blue, green, red and
// an unused fourth byte.
struct ScreenFrame
{
    int width = 0;
    int height = 0;
    std::size_t stride = 0;
    const std::uint8_t* pixels = nullptr;
};

// One monitor of the desktop. The rectangle is in screen pixels relative to the primary screen's
// top-left corner (a monitor left of the primary one has a negative left edge).
struct MonitorInfo
{
    std::string name;
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool primary = false;
    int scalePercent = 100; // the user interface's scale on it, 100 for none
    bool operator==(const MonitorInfo&) const = default;
};

class ScreenCapture
{
public:
    virtual ~ScreenCapture() = default;
    // Captures the primary screen. The frame stays valid until the next capture on this object;
    // callers serialise captures.
    virtual Error capture(ScreenFrame& frame) = 0;
    // The monitors, the primary one first. Empty when they cannot be read.
    virtual std::vector<MonitorInfo> monitors() = 0;
};

// ---- clipboard ----

class Clipboard
{
public:
    virtual ~Clipboard() = default;
    // The clipboard's text; the empty text when it holds none (an image, say).
    virtual Result<std::string> text() = 0;
    // Puts the text (UTF-8 without NUL) on the clipboard as Unicode text.
    virtual Error setText(const std::string& text) = 0;
};

// ---- windows ----

using WindowHandle = std::uint64_t;

struct WindowRect
{
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    bool operator==(const WindowRect&) const = default;
};

// SetWindowPos flags and ShowWindow commands, with their Windows values.
inline constexpr std::uint32_t kSwpNoSize = 0x0001;
inline constexpr std::uint32_t kSwpNoMove = 0x0002;
inline constexpr std::uint32_t kSwpNoZOrder = 0x0004;
inline constexpr std::uint32_t kSwpNoActivate = 0x0010;
inline constexpr int kSwShowNormal = 1;
inline constexpr int kSwMaximize = 3;
inline constexpr int kSwMinimize = 6;
inline constexpr int kSwRestore = 9;

class WindowSystem
{
public:
    virtual ~WindowSystem() = default;
    // Every top-level window, front to back.
    virtual std::vector<WindowHandle> topLevelWindows() = 0;
    virtual bool isVisible(WindowHandle window) = 0;
    // Empty when the window has no title or is gone.
    virtual std::string title(WindowHandle window) = 0;
    virtual std::string className(WindowHandle window) = 0;
    // The outer rectangle, frame included; all zero when unknown.
    virtual WindowRect rect(WindowHandle window) = 0;
    // 0 when no window is active.
    virtual WindowHandle foreground() = 0;
    virtual void setPos(WindowHandle window, int x, int y, int width, int height, std::uint32_t flags) = 0;
    virtual void show(WindowHandle window, int command) = 0;
    virtual void setForeground(WindowHandle window) = 0;
    virtual void postClose(WindowHandle window) = 0;
};

// ---- command interpreter and shell ----

// A command whose interpreter could not be started ends with this exit code (the one a POSIX shell
// gives for a command it cannot run) and shellStartError as its output, on every system.
inline constexpr std::int64_t kShellNotStarted = 127;
inline std::string shellStartError(std::string_view interpreter, long code)
{
    return std::string(interpreter) + " konnte nicht gestartet werden (Fehler " + std::to_string(code) + ")";
}

// Bounds of one shell command.
struct ShellLimits
{
    // Output beyond this many bytes does not reach the sink: it is read and dropped as cheaply as the
    // system allows, and counted.
    std::uint64_t keepBytes = UINT64_MAX;
    // The command is ended like a cancelled one once it has run this long; zero: no limit.
    std::chrono::milliseconds timeout{0};
};

struct ShellOutcome
{
    std::int64_t exitCode = 0;
    std::uint64_t droppedBytes = 0; // output beyond ShellLimits::keepBytes
    bool timedOut = false;          // ended by ShellLimits::timeout
};

class Shell
{
public:
    virtual ~Shell() = default;
    // Runs command through the system's command interpreter with the null device as input and waits
    // for the interpreter to end. Standard output and error reach sink in the order written. Programs
    // the command started in the background live on; what they write later is discarded. When cancel
    // (if given) fires, or the time limit has passed, the command and what it started so far are
    // ended.
    virtual ShellOutcome run(const std::string& command, const std::function<void(std::string_view)>& sink,
                             DoneSignal* cancel, const ShellLimits& limits = {}) = 0;
    // Opens a program, document, folder or URL the way the desktop does.
    virtual Error open(const std::string& target) = 0;
    // Whether a program of this name can be started.
    virtual bool programExists(const std::string& name) = 0;
};

// The implementations for this system. Each is created on first use and lives until the process
// ends; all are safe to use from several threads.
struct DesktopPlatform
{
    InputInjector& input;
    ScreenCapture& screen;
    Clipboard& clipboard;
    WindowSystem& windows;
    Shell& shell;
};

DesktopPlatform& nativeDesktopPlatform();

} // namespace quorax::platform
