#pragma once

// The Windows desktop: SendInput, GDI, the Win32 clipboard, window calls, cmd.exe and ShellExecuteW.

#include "platform/desktop.h"

namespace quorax::platform {

class WinInput : public InputInjector
{
public:
    Error setCursorPos(int x, int y) override;
    Result<ScreenPoint> cursorPos() override;
    void sendInput(std::span<const InputEvent> events) override;
    void pause(std::chrono::milliseconds duration) override;
};

class GdiScreen : public ScreenCapture
{
public:
    Error capture(ScreenFrame& frame) override;
    std::vector<MonitorInfo> monitors() override;

private:
    std::vector<std::uint8_t> m_pixels;
};

class WinClipboard : public Clipboard
{
public:
    Result<std::string> text() override;
    Error setText(const std::string& text) override;
};

class WinWindows : public WindowSystem
{
public:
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
};

class WinShell : public Shell
{
public:
    // interpreter: the program file started for "cmd.exe" (empty: cmd.exe found the usual way).
    explicit WinShell(std::wstring interpreter = {}) : m_interpreter(std::move(interpreter)) {}
    ShellOutcome run(const std::string& command, const std::function<void(std::string_view)>& sink,
                     DoneSignal* cancel, const ShellLimits& limits = {}) override;
    Error open(const std::string& target) override;
    bool programExists(const std::string& name) override;
    // Whatever file stands in for it, the commands are cmd.exe's.
    std::string interpreter() const override { return "cmd.exe"; }

private:
    std::wstring m_interpreter;
};

} // namespace quorax::platform
