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

// The project's own names for pointer buttons, keys and input events. Each backend translates them to
// its system (virtual keys and INPUT records on Windows, keysyms and XTest events on X11).

enum class PointerButton : std::uint8_t
{
    Left,
    Right,
    Middle
};

// The keys a command can name: modifiers, editing and navigation keys, F1 to F12, the letters and the
// digits of the main block. A letter key is the key itself, as pressed without Shift.
enum class Key : std::uint8_t
{
    Control,
    Alt,
    Shift,
    Super,
    Return,
    Space,
    Tab,
    Escape,
    BackSpace,
    Delete,
    Insert,
    Home,
    End,
    PageUp,
    PageDown,
    Left,
    Up,
    Right,
    Down,
    Print,
    F1,
    F12 = F1 + 11,
    A,
    Z = A + 25,
    Digit0,
    Digit9 = Digit0 + 9,
};

constexpr Key functionKey(int n) // 1 … 12
{
    return static_cast<Key>(static_cast<int>(Key::F1) + n - 1);
}
constexpr Key letterKey(char lower) // 'a' … 'z'
{
    return static_cast<Key>(static_cast<int>(Key::A) + (lower - 'a'));
}
constexpr Key digitKey(char digit) // '0' … '9'
{
    return static_cast<Key>(static_cast<int>(Key::Digit0) + (digit - '0'));
}
// A short lower-case name of the key for logs and test records: "ctrl", "f5", "a", "0" …
std::string keyName(Key key);

enum class WheelAxis : std::uint8_t
{
    Vertical,
    Horizontal
};

// One input event. Pointer events act at the pointer's current position (a button or the wheel, never
// movement). A character event types one character as one stroke, pressed and released, whatever
// keys the system needs for it.
struct InputEvent
{
    enum class Type : std::uint8_t
    {
        ButtonDown,
        ButtonUp,
        Wheel,
        KeyDown,
        KeyUp,
        Character
    };

    Type type = Type::ButtonDown;
    PointerButton button = PointerButton::Left; // ButtonDown, ButtonUp
    WheelAxis axis = WheelAxis::Vertical;       // Wheel
    std::int32_t notches = 0;                   // Wheel: positive up or right
    Key key = Key::Control;                     // KeyDown, KeyUp
    char32_t character = 0;                     // Character

    static InputEvent buttonDown(PointerButton b) { return withButton(Type::ButtonDown, b); }
    static InputEvent buttonUp(PointerButton b) { return withButton(Type::ButtonUp, b); }
    static InputEvent wheel(WheelAxis axis, std::int32_t notches)
    {
        InputEvent e;
        e.type = Type::Wheel;
        e.axis = axis;
        e.notches = notches;
        return e;
    }
    static InputEvent keyDown(Key k) { return withKey(Type::KeyDown, k); }
    static InputEvent keyUp(Key k) { return withKey(Type::KeyUp, k); }
    static InputEvent typed(char32_t c)
    {
        InputEvent e;
        e.type = Type::Character;
        e.character = c;
        return e;
    }
    // Releases a button or a key, and nothing else.
    bool releasesOnly() const { return type == Type::ButtonUp || type == Type::KeyUp; }
    bool operator==(const InputEvent&) const = default;

private:
    static InputEvent withButton(Type t, PointerButton b)
    {
        InputEvent e;
        e.type = t;
        e.button = b;
        return e;
    }
    static InputEvent withKey(Type t, Key k)
    {
        InputEvent e;
        e.type = t;
        e.key = k;
        return e;
    }
};

// The event as one word for logs and test records: "down:left", "up:right", "wheel:-3", "hwheel:1",
// "keydown:ctrl", "keyup:a", "char:U+00FC".
std::string describeInputEvent(const InputEvent& e);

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
    // Injects the events in order, as one batch. Refused input is not reported. Keys that a batch
    // presses are released by the end of the batch, except in a batch of key-down events only: those
    // keys stay pressed until a later batch releases them (a key held down).
    virtual void sendInput(std::span<const InputEvent> events) = 0;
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
    // Gives back what is kept from one capture to the next for speed (shared memory, converted
    // pixels); the next capture sets it up again. Serialised with captures like they are.
    virtual void releaseBuffers() {}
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

// Normal: neither minimised nor maximised, shown and active.
enum class WindowState : std::uint8_t
{
    Normal,
    Minimized,
    Maximized
};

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
    // The five changes below fail with an error naming the limit where this desktop has no way to
    // make them (a Wayland compositor tells no window positions); otherwise the request went out.
    // Moves the window's outer corner to x, y, keeping its size, stacking and the active window.
    virtual Error move(WindowHandle window, int x, int y) = 0;
    // Sets the outer size, frame included, keeping the position, stacking and the active window.
    virtual Error resize(WindowHandle window, int width, int height) = 0;
    virtual Error setState(WindowHandle window, WindowState state) = 0;
    virtual Error setForeground(WindowHandle window) = 0;
    virtual Error postClose(WindowHandle window) = 0;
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
    // The interpreter run() hands commands to, named as a user of its language knows it: "/bin/sh",
    // "cmd.exe".
    virtual std::string interpreter() const = 0;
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

// The name of the backend nativeDesktopPlatform uses: "xcb", "wlroots", "portal" or "windows".
std::string desktopBackendName();

} // namespace quorax::platform
