#include "platform/global_hotkey.h"

#include <windows.h>

#include <string>

namespace quorax::platform {

Error watchGlobalHotkey(std::uint16_t vk, const std::function<void()>& ready,
                        const std::function<void()>& pressed, DoneSignal& cancel)
{
    if (!((vk >= 'A' && vk <= 'Z') || (vk >= '0' && vk <= '9')))
        return Error("keine Buchstaben- oder Zifferntaste");
    // A hot key of the thread (no window): WM_HOTKEY arrives in this thread's message queue.
    constexpr int kId = 0x5153;
    MSG msg;
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    if (!RegisterHotKey(nullptr, kId, MOD_CONTROL | MOD_ALT | MOD_SHIFT | MOD_NOREPEAT, vk)) {
        const DWORD code = GetLastError();
        if (code == ERROR_HOTKEY_ALREADY_REGISTERED)
            return Error("die Taste ist von einem anderen Programm belegt");
        return Error("RegisterHotKey fehlgeschlagen (Fehler " + std::to_string(code) + ")");
    }
    ready();
    while (!cancel.fired()) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_HOTKEY && msg.wParam == static_cast<WPARAM>(kId))
                pressed();
            else
                DispatchMessageW(&msg);
        }
    }
    UnregisterHotKey(nullptr, kId);
    return {};
}

} // namespace quorax::platform
