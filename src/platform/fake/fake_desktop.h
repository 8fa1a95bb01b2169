#pragma once

// A recording stand-in for the desktop platform. It remembers every call it receives as a line of
// text, in order, and answers from state the test sets up; pauses are recorded, not slept.

#include "platform/desktop.h"

#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace quorax::platform {

struct FakeWindow
{
    WindowHandle handle = 0;
    std::string title;
    std::string className;
    bool visible = true;
    WindowRect rect;
};

struct FakeShellRun
{
    std::vector<std::string> chunks;
    std::int64_t exitCode = 0;
};

class FakeDesktop : public InputInjector,
                    public ScreenCapture,
                    public Clipboard,
                    public WindowSystem,
                    public Shell
{
public:
    FakeDesktop();

    DesktopPlatform& platform() { return m_platform; }

    // Every call so far, e.g. "cursor(10,20)", "pause(30)", "send(down:left up:left)",
    // "send(keydown:ctrl keyup:ctrl)" (events as describeInputEvent words), "state(7,minimized)",
    // "move(7,10,20)", "resize(7,800,600)", "open(calc)", "run(ls)".
    std::vector<std::string> calls() const;
    void clearCalls();

    // What the fake answers with.
    std::set<std::pair<int, int>> failingCursorPositions;
    std::vector<FakeWindow> windows; // front to back
    WindowHandle foregroundWindow = 0;
    std::optional<std::string> clipboardText = std::string(); // nullopt: holds an image only
    Error clipboardError;
    std::map<std::string, FakeShellRun> shellRuns;
    std::map<std::string, Error> openErrors;
    std::set<std::string> installedPrograms;
    std::string shellInterpreter = "fake-shell";
    Error captureError;
    int screenWidth = 0;
    int screenHeight = 0;
    std::vector<std::uint8_t> screenPixels; // BGRX, top-down
    // The monitors reported; without any, one primary monitor of the screen's size named "fake".
    std::vector<MonitorInfo> monitorList;
    // Where the pointer is: moved by setCursorPos.
    ScreenPoint cursor;

    // InputInjector
    Error setCursorPos(int x, int y) override;
    Result<ScreenPoint> cursorPos() override;
    void sendInput(std::span<const InputEvent> events) override;
    void pause(std::chrono::milliseconds duration) override;
    // ScreenCapture
    Error capture(ScreenFrame& frame) override;
    std::vector<MonitorInfo> monitors() override;
    // Clipboard
    Result<std::string> text() override;
    Error setText(const std::string& text) override;
    // WindowSystem
    std::vector<WindowHandle> topLevelWindows() override;
    bool isVisible(WindowHandle window) override;
    std::string title(WindowHandle window) override;
    std::string className(WindowHandle window) override;
    WindowRect rect(WindowHandle window) override;
    WindowHandle foreground() override;
    Error move(WindowHandle window, int x, int y) override;
    Error resize(WindowHandle window, int width, int height) override;
    Error setState(WindowHandle window, WindowState state) override;
    Error setForeground(WindowHandle window) override;
    Error postClose(WindowHandle window) override;
    // Shell
    ShellOutcome run(const std::string& command, const std::function<void(std::string_view)>& sink,
                     DoneSignal* cancel, const ShellLimits& limits = {}) override;
    Error open(const std::string& target) override;
    bool programExists(const std::string& name) override;
    std::string interpreter() const override { return shellInterpreter; }

private:
    void record(std::string call);
    const FakeWindow* find(WindowHandle window) const;

    mutable std::mutex m_mu;
    std::vector<std::string> m_calls;
    DesktopPlatform m_platform;
};

} // namespace quorax::platform
