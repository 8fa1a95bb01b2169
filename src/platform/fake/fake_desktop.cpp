#include "platform/fake/fake_desktop.h"

#include "core/text.h"

#include <algorithm>

namespace quorax::platform {

FakeDesktop::FakeDesktop() : m_platform{*this, *this, *this, *this, *this} {}

std::vector<std::string> FakeDesktop::calls() const
{
    std::lock_guard lock(m_mu);
    return m_calls;
}

void FakeDesktop::clearCalls()
{
    std::lock_guard lock(m_mu);
    m_calls.clear();
}

void FakeDesktop::record(std::string call)
{
    std::lock_guard lock(m_mu);
    m_calls.push_back(std::move(call));
}

const FakeWindow* FakeDesktop::find(WindowHandle window) const
{
    const auto it =
        std::find_if(windows.begin(), windows.end(), [&](const FakeWindow& w) { return w.handle == window; });
    return it == windows.end() ? nullptr : &*it;
}

Error FakeDesktop::setCursorPos(int x, int y)
{
    record(strformat("cursor(%d,%d)", x, y));
    if (failingCursorPositions.count({x, y}))
        return Error(strformat("SetCursorPos(%d,%d) fehlgeschlagen", x, y));
    std::lock_guard lock(m_mu);
    cursor = ScreenPoint{x, y};
    return {};
}

Result<ScreenPoint> FakeDesktop::cursorPos()
{
    record("cursorPos()");
    std::lock_guard lock(m_mu);
    return cursor;
}

std::vector<MonitorInfo> FakeDesktop::monitors()
{
    record("monitors()");
    if (!monitorList.empty())
        return monitorList;
    return {MonitorInfo{"fake", 0, 0, screenWidth, screenHeight, true, 100}};
}

void FakeDesktop::sendInput(std::span<const InputEvent> events)
{
    std::string call = "send(";
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (i > 0)
            call.push_back(' ');
        call += describeInputEvent(events[i]);
    }
    record(call + ")");
}

void FakeDesktop::pause(std::chrono::milliseconds duration)
{
    record(strformat("pause(%lld)", static_cast<long long>(duration.count())));
}

Error FakeDesktop::capture(ScreenFrame& frame)
{
    record("capture()");
    if (captureError)
        return captureError;
    frame.width = screenWidth;
    frame.height = screenHeight;
    frame.stride = static_cast<std::size_t>(screenWidth) * 4;
    frame.pixels = screenPixels.data();
    return {};
}

Result<std::string> FakeDesktop::text()
{
    record("clipboardGet()");
    if (clipboardError)
        return clipboardError;
    return clipboardText.value_or(std::string());
}

Error FakeDesktop::setText(const std::string& text)
{
    record("clipboardSet(" + text + ")");
    if (clipboardError)
        return clipboardError;
    clipboardText = text;
    return {};
}

std::vector<WindowHandle> FakeDesktop::topLevelWindows()
{
    std::vector<WindowHandle> out;
    for (const FakeWindow& w : windows)
        out.push_back(w.handle);
    return out;
}

bool FakeDesktop::isVisible(WindowHandle window)
{
    const FakeWindow* w = find(window);
    return w != nullptr && w->visible;
}

std::string FakeDesktop::title(WindowHandle window)
{
    const FakeWindow* w = find(window);
    return w ? w->title : std::string();
}

std::string FakeDesktop::className(WindowHandle window)
{
    const FakeWindow* w = find(window);
    return w ? w->className : std::string();
}

WindowRect FakeDesktop::rect(WindowHandle window)
{
    const FakeWindow* w = find(window);
    return w ? w->rect : WindowRect{};
}

WindowHandle FakeDesktop::foreground()
{
    return foregroundWindow;
}

Error FakeDesktop::move(WindowHandle window, int x, int y)
{
    record(strformat("move(%llu,%d,%d)", static_cast<unsigned long long>(window), x, y));
    return {};
}

Error FakeDesktop::resize(WindowHandle window, int width, int height)
{
    record(strformat("resize(%llu,%d,%d)", static_cast<unsigned long long>(window), width, height));
    return {};
}

Error FakeDesktop::setState(WindowHandle window, WindowState state)
{
    const char* name = state == WindowState::Minimized   ? "minimized"
                       : state == WindowState::Maximized ? "maximized"
                                                         : "normal";
    record(strformat("state(%llu,%s)", static_cast<unsigned long long>(window), name));
    return {};
}

Error FakeDesktop::setForeground(WindowHandle window)
{
    record(strformat("setForeground(%llu)", static_cast<unsigned long long>(window)));
    return {};
}

Error FakeDesktop::postClose(WindowHandle window)
{
    record(strformat("postClose(%llu)", static_cast<unsigned long long>(window)));
    return {};
}

ShellOutcome FakeDesktop::run(const std::string& command, const std::function<void(std::string_view)>& sink,
                              DoneSignal*, const ShellLimits& limits)
{
    record("run(" + command + ")");
    ShellOutcome outcome;
    const auto it = shellRuns.find(command);
    if (it == shellRuns.end())
        return outcome;
    std::uint64_t kept = 0;
    for (const std::string& chunk : it->second.chunks) {
        const std::uint64_t take = std::min<std::uint64_t>(chunk.size(), limits.keepBytes - kept);
        kept += take;
        outcome.droppedBytes += chunk.size() - take;
        if (take > 0)
            sink(std::string_view(chunk).substr(0, static_cast<std::size_t>(take)));
    }
    outcome.exitCode = it->second.exitCode;
    return outcome;
}

Error FakeDesktop::open(const std::string& target)
{
    record("open(" + target + ")");
    const auto it = openErrors.find(target);
    return it == openErrors.end() ? Error() : it->second;
}

bool FakeDesktop::programExists(const std::string& name)
{
    return installedPrograms.count(name) > 0;
}

} // namespace quorax::platform
