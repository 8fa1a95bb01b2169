#pragma once

// The Linux desktop: XTest input, an MIT-SHM screen grab, EWMH window control, the Qt clipboard and
// /bin/sh with xdg-open.

#include "platform/desktop.h"
#include "platform/linux/x11_connection.h"

namespace quorax::platform {

class XTestInput : public InputInjector
{
public:
    Error setCursorPos(int x, int y) override;
    Result<ScreenPoint> cursorPos() override;
    void sendInput(std::span<const InputEvent> events) override;
    void pause(std::chrono::milliseconds duration) override;
};

class XcbScreen : public ScreenCapture
{
public:
    XcbScreen();
    ~XcbScreen() override;
    Error capture(ScreenFrame& frame) override;
    std::vector<MonitorInfo> monitors() override;
    void releaseBuffers() override;

private:
    struct Shm;
    std::shared_ptr<X11Connection> m_x;
    Shm* m_shm = nullptr;
    std::vector<std::uint8_t> m_plain;
    std::vector<std::uint8_t> m_converted;
};

class EwmhWindows : public WindowSystem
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

// The clipboard of the running Qt application, used on its GUI thread.
class QtClipboard : public Clipboard
{
public:
    Result<std::string> text() override;
    Error setText(const std::string& text) override;
};

class PosixShell : public Shell
{
public:
    // interpreter: the program that runs commands as "INTERPRETER -c COMMAND".
    explicit PosixShell(std::string interpreter = "/bin/sh") : m_interpreter(std::move(interpreter)) {}
    ShellOutcome run(const std::string& command, const std::function<void(std::string_view)>& sink,
                     DoneSignal* cancel, const ShellLimits& limits = {}) override;
    Error open(const std::string& target) override;
    bool programExists(const std::string& name) override;
    std::string interpreter() const override { return m_interpreter; }

private:
    std::string m_interpreter;
};

} // namespace quorax::platform
