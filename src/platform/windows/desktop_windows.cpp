#include "platform/windows/desktop_windows.h"

#include "core/timing.h"
#include "platform/windows/win_command_line.h"
#include "platform/windows/win_input_record.h"
#include "platform/windows/win_text.h"

#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <thread>

namespace quorax::platform {

static_assert(sizeof(INPUT) == kWinInputSize, "INPUT record of 64-bit Windows");
static_assert(offsetof(INPUT, mi) == 8 && offsetof(MOUSEINPUT, mouseData) == 8 &&
              offsetof(MOUSEINPUT, dwFlags) == 12);
static_assert(offsetof(INPUT, ki) == 8 && offsetof(KEYBDINPUT, wScan) == 2 &&
              offsetof(KEYBDINPUT, dwFlags) == 4);

namespace {

HWND toHwnd(WindowHandle w)
{
    return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(w));
}

WindowHandle toHandle(HWND w)
{
    return static_cast<WindowHandle>(reinterpret_cast<std::uintptr_t>(w));
}

} // namespace

// ---- input ----

std::string cursorPlacementError(int x, int y)
{
    return winFormat("SetCursorPos(%d,%d) fehlgeschlagen", x, y);
}

Error WinInput::setCursorPos(int x, int y)
{
    if (!SetCursorPos(x, y))
        return Error(cursorPlacementError(x, y));
    return {};
}

Result<ScreenPoint> WinInput::cursorPos()
{
    POINT p{};
    if (!GetCursorPos(&p))
        return Error("GetCursorPos fehlgeschlagen");
    return ScreenPoint{static_cast<int>(p.x), static_cast<int>(p.y)};
}

void WinInput::sendInput(std::span<const InputEvent> events)
{
    const std::vector<WinInputBytes> records = winInputRecords(events);
    if (records.empty())
        return;
    static_assert(sizeof(INPUT) == kWinInputSize);
    std::vector<INPUT> inputs(records.size());
    for (std::size_t i = 0; i < records.size(); ++i)
        std::memcpy(&inputs[i], records[i].data(), kWinInputSize);
    SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

void WinInput::pause(std::chrono::milliseconds duration)
{
    std::this_thread::sleep_for(scaled(duration));
}

// ---- screen ----

std::vector<MonitorInfo> GdiScreen::monitors()
{
    std::vector<MonitorInfo> out;
    EnumDisplayMonitors(
        nullptr, nullptr,
        [](HMONITOR monitor, HDC, LPRECT, LPARAM context) -> BOOL {
            auto& list = *reinterpret_cast<std::vector<MonitorInfo>*>(context);
            MONITORINFOEXW info{};
            info.cbSize = sizeof info;
            if (!GetMonitorInfoW(monitor, &info))
                return TRUE;
            MonitorInfo m;
            m.name = wideToUtf8(info.szDevice);
            m.left = info.rcMonitor.left;
            m.top = info.rcMonitor.top;
            m.width = info.rcMonitor.right - info.rcMonitor.left;
            m.height = info.rcMonitor.bottom - info.rcMonitor.top;
            m.primary = (info.dwFlags & MONITORINFOF_PRIMARY) != 0;
            // The system's scale; per-monitor scales need a newer API than this layer uses.
            HDC dc = GetDC(nullptr);
            if (dc) {
                m.scalePercent = MulDiv(GetDeviceCaps(dc, LOGPIXELSX), 100, 96);
                ReleaseDC(nullptr, dc);
            }
            list.push_back(std::move(m));
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&out));
    std::stable_partition(out.begin(), out.end(), [](const MonitorInfo& m) { return m.primary; });
    return out;
}

Error GdiScreen::capture(ScreenFrame& frame)
{
    const int width = GetSystemMetrics(SM_CXSCREEN);
    const int height = GetSystemMetrics(SM_CYSCREEN);
    if (width == 0 || height == 0)
        return Error(winFormat("GetSystemMetrics: w=%d h=%d", width, height));
    HDC screen = GetDC(nullptr);
    if (!screen)
        return Error("GetDC fehlgeschlagen");
    HDC mem = CreateCompatibleDC(screen);
    if (!mem) {
        ReleaseDC(nullptr, screen);
        return Error("CreateCompatibleDC fehlgeschlagen");
    }
    HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
    if (!bitmap) {
        DeleteDC(mem);
        ReleaseDC(nullptr, screen);
        return Error("CreateCompatibleBitmap fehlgeschlagen");
    }
    HGDIOBJ previous = SelectObject(mem, bitmap);
    Error err;
    if (!BitBlt(mem, 0, 0, width, height, screen, 0, 0, SRCCOPY)) {
        err = Error("BitBlt fehlgeschlagen");
    } else {
        // The bitmap is read while no device context holds it.
        SelectObject(mem, previous);
        previous = nullptr;
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        info.bmiHeader.biWidth = width;
        info.bmiHeader.biHeight = -height; // rows top-down
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        m_pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
        if (GetDIBits(mem, bitmap, 0, static_cast<UINT>(height), m_pixels.data(), &info, DIB_RGB_COLORS) == 0)
            err = Error("GetDIBits fehlgeschlagen");
        else
            frame = ScreenFrame{width, height, static_cast<std::size_t>(width) * 4, m_pixels.data()};
    }
    if (previous)
        SelectObject(mem, previous);
    DeleteObject(bitmap);
    DeleteDC(mem);
    ReleaseDC(nullptr, screen);
    return err;
}

// ---- clipboard ----

Result<std::string> WinClipboard::text()
{
    OpenClipboard(nullptr);
    HANDLE data = GetClipboardData(CF_UNICODETEXT);
    if (!data) {
        CloseClipboard();
        return std::string();
    }
    const auto* units = static_cast<const wchar_t*>(GlobalLock(data));
    if (!units) {
        CloseClipboard();
        return Error("GlobalLock fehlgeschlagen");
    }
    std::string out = wideToUtf8(units, GlobalSize(data) / sizeof(wchar_t));
    GlobalUnlock(data);
    CloseClipboard();
    return out;
}

Error WinClipboard::setText(const std::string& text)
{
    if (text.find('\0') != std::string::npos)
        return Error("invalid argument");
    const std::wstring units = utf8ToWide(text);
    const std::size_t bytes = (units.size() + 1) * sizeof(wchar_t);
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (!block)
        return Error("GlobalAlloc fehlgeschlagen");
    void* p = GlobalLock(block);
    if (!p) {
        GlobalFree(block);
        return Error("GlobalLock fehlgeschlagen");
    }
    std::memcpy(p, units.c_str(), bytes);
    GlobalUnlock(block);
    OpenClipboard(nullptr);
    EmptyClipboard();
    if (!SetClipboardData(CF_UNICODETEXT, block))
        GlobalFree(block); // still ours when the clipboard did not take it
    CloseClipboard();
    return {};
}

// ---- windows ----

std::vector<WindowHandle> WinWindows::topLevelWindows()
{
    std::vector<WindowHandle> out;
    EnumWindows(
        [](HWND w, LPARAM ctx) -> BOOL {
            reinterpret_cast<std::vector<WindowHandle>*>(ctx)->push_back(toHandle(w));
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&out));
    return out;
}

bool WinWindows::isVisible(WindowHandle window)
{
    return IsWindowVisible(toHwnd(window)) != FALSE;
}

std::string WinWindows::title(WindowHandle window)
{
    wchar_t buf[512];
    const int n = GetWindowTextW(toHwnd(window), buf, 512);
    return n > 0 ? wideToUtf8(buf, static_cast<std::size_t>(n)) : std::string();
}

std::string WinWindows::className(WindowHandle window)
{
    wchar_t buf[256];
    const int n = GetClassNameW(toHwnd(window), buf, 256);
    return n > 0 ? wideToUtf8(buf, static_cast<std::size_t>(n)) : std::string();
}

WindowRect WinWindows::rect(WindowHandle window)
{
    RECT r{};
    GetWindowRect(toHwnd(window), &r);
    return WindowRect{r.left, r.top, r.right, r.bottom};
}

WindowHandle WinWindows::foreground()
{
    return toHandle(GetForegroundWindow());
}

Error WinWindows::move(WindowHandle window, int x, int y)
{
    SetWindowPos(toHwnd(window), nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    return {};
}

Error WinWindows::resize(WindowHandle window, int width, int height)
{
    SetWindowPos(toHwnd(window), nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    return {};
}

Error WinWindows::setState(WindowHandle window, WindowState state)
{
    const int command = state == WindowState::Minimized   ? SW_MINIMIZE
                        : state == WindowState::Maximized ? SW_MAXIMIZE
                                                          : SW_SHOWNORMAL;
    ShowWindow(toHwnd(window), command);
    return {};
}

Error WinWindows::setForeground(WindowHandle window)
{
    SetForegroundWindow(toHwnd(window));
    return {};
}

Error WinWindows::postClose(WindowHandle window)
{
    PostMessageW(toHwnd(window), WM_CLOSE, 0, 0);
    return {};
}

// ---- cmd.exe and the shell ----

ShellOutcome WinShell::run(const std::string& command, const std::function<void(std::string_view)>& sink,
                           DoneSignal* cancel, const ShellLimits& limits)
{
    ShellOutcome outcome;
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
        sink(shellStartError("cmd.exe", static_cast<long>(GetLastError())));
        outcome.exitCode = kShellNotStarted;
        return outcome;
    }
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    si.hStdInput = nul;
    si.hStdOutput = writeEnd;
    si.hStdError = writeEnd;
    std::wstring line = utf8ToWide(cmdExeCommandLine(command));
    PROCESS_INFORMATION pi{};
    const BOOL started = CreateProcessW(m_interpreter.empty() ? nullptr : m_interpreter.c_str(), line.data(),
                                        nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
    const DWORD startError = GetLastError();
    CloseHandle(writeEnd);
    if (nul != INVALID_HANDLE_VALUE)
        CloseHandle(nul);
    if (!started) {
        CloseHandle(readEnd);
        sink(shellStartError("cmd.exe", static_cast<long>(startError)));
        outcome.exitCode = kShellNotStarted;
        return outcome;
    }
    // A cancel ends cmd.exe; its output pipe then reaches its end.
    HANDLE process = pi.hProcess;
    std::optional<CancelListener> onCancel;
    onCancel.emplace(cancel, [process] { TerminateProcess(process, 1); });
    // Until cmd.exe ends, not until its output does: a program it started in the background holds the
    // pipe for as long as it runs.
    char buf[65536];
    std::uint64_t kept = 0;
    const auto readAvailable = [&] {
        for (;;) {
            DWORD available = 0;
            if (!PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr) || available == 0)
                return;
            DWORD n = 0;
            if (!ReadFile(readEnd, buf, std::min<DWORD>(available, sizeof buf), &n, nullptr) || n == 0)
                return;
            // Past the bound the output is only counted.
            const std::uint64_t take = std::min<std::uint64_t>(n, limits.keepBytes - kept);
            kept += take;
            outcome.droppedBytes += n - take;
            if (take > 0)
                sink(std::string_view(buf, static_cast<std::size_t>(take)));
        }
    };
    const ULONGLONG startedAt = GetTickCount64();
    while (WaitForSingleObject(pi.hProcess, 10) == WAIT_TIMEOUT) {
        readAvailable();
        if (limits.timeout.count() > 0 && !outcome.timedOut &&
            GetTickCount64() - startedAt >= static_cast<ULONGLONG>(limits.timeout.count())) {
            outcome.timedOut = true;
            TerminateProcess(process, 1);
        }
    }
    readAvailable();
    CloseHandle(readEnd);
    onCancel.reset(); // before the handle closes
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    outcome.exitCode = static_cast<std::int64_t>(code);
    return outcome;
}

Error WinShell::open(const std::string& target)
{
    const std::wstring file = utf8ToWide(target);
    const auto rc = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", file.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (rc > 32)
        return {};
    return Error(
        winFormat("ShellExecuteW fehlgeschlagen (code %d) für: %s", static_cast<int>(rc), target.c_str()));
}

bool WinShell::programExists(const std::string& name)
{
    wchar_t found[MAX_PATH];
    const std::wstring w = utf8ToWide(name);
    return SearchPathW(nullptr, w.c_str(), L".exe", MAX_PATH, found, nullptr) > 0;
}

DesktopPlatform& nativeDesktopPlatform()
{
    static WinInput input;
    static GdiScreen screen;
    static WinClipboard clipboard;
    static WinWindows windows;
    static WinShell shell;
    static DesktopPlatform platform{input, screen, clipboard, windows, shell};
    return platform;
}

std::string desktopBackendName()
{
    return "windows";
}

} // namespace quorax::platform
