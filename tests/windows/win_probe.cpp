// A plain Win32 window for the Windows layer's tests: it reports on standard output every input
// message it receives.
//
//   win_probe X Y WIDTH HEIGHT RRGGBB
//
// Output lines: "ready HWND", "press BUTTON SX SY", "release BUTTON SX SY", "wheel DX DY",
// "key VK MODS" (MODS: 1 ctrl, 2 shift, 4 alt), "char UNIT" (a UTF-16 unit in hex), "closing".

#include <windows.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

const wchar_t* kTitle = L"Quorax Probe \u2013 Fenster";

void say(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::vprintf(fmt, args);
    va_end(args);
    std::printf("\n");
    std::fflush(stdout);
}

void button(HWND w, const char* what, const char* name, LPARAM lp)
{
    POINT p{static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp))};
    ClientToScreen(w, &p);
    say("%s %s %ld %ld", what, name, p.x, p.y);
}

int modifiers()
{
    return (GetKeyState(VK_CONTROL) < 0 ? 1 : 0) | (GetKeyState(VK_SHIFT) < 0 ? 2 : 0) |
           (GetKeyState(VK_MENU) < 0 ? 4 : 0);
}

LRESULT CALLBACK proc(HWND w, UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case WM_LBUTTONDOWN:
        button(w, "press", "left", lp);
        return 0;
    case WM_LBUTTONUP:
        button(w, "release", "left", lp);
        return 0;
    case WM_RBUTTONDOWN:
        button(w, "press", "right", lp);
        return 0;
    case WM_RBUTTONUP:
        button(w, "release", "right", lp);
        return 0;
    case WM_MBUTTONDOWN:
        button(w, "press", "middle", lp);
        return 0;
    case WM_MBUTTONUP:
        button(w, "release", "middle", lp);
        return 0;
    case WM_MOUSEWHEEL:
        say("wheel 0 %d", GET_WHEEL_DELTA_WPARAM(wp));
        return 0;
    case WM_MOUSEHWHEEL:
        say("wheel %d 0", GET_WHEEL_DELTA_WPARAM(wp));
        return 0;
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
        say("key %u %d", static_cast<unsigned>(wp), modifiers());
        break;
    case WM_CHAR:
        say("char %04x", static_cast<unsigned>(wp));
        return 0;
    case WM_CLOSE:
        say("closing");
        DestroyWindow(w);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        break;
    }
    return DefWindowProcW(w, msg, wp, lp);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 6) {
        std::fprintf(stderr, "usage: win_probe X Y WIDTH HEIGHT RRGGBB\n");
        return 2;
    }
    const unsigned long rgb = std::strtoul(argv[5], nullptr, 16);
    WNDCLASSW wc{};
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"QuoraxProbe";
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.hbrBackground = CreateSolidBrush(RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF));
    RegisterClassW(&wc);
    HWND w = CreateWindowExW(0, wc.lpszClassName, kTitle, WS_OVERLAPPEDWINDOW, std::atoi(argv[1]),
                             std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), nullptr, nullptr,
                             wc.hInstance, nullptr);
    ShowWindow(w, SW_SHOWNORMAL);
    UpdateWindow(w);
    SetForegroundWindow(w);
    say("ready %llu", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(w)));
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    return 0;
}
