#include "platform/window_activation.h"

#include <windows.h>

namespace quorax::platform {

bool activateWindow(std::uintptr_t nativeWindow)
{
    HWND hwnd = reinterpret_cast<HWND>(nativeWindow);
    if (!hwnd || !IsWindow(hwnd))
        return false;
    AllowSetForegroundWindow(ASFW_ANY);
    if (IsIconic(hwnd) || IsZoomed(hwnd))
        ShowWindow(hwnd, SW_RESTORE);
    const BOOL front = SetForegroundWindow(hwnd);
    BringWindowToTop(hwnd);
    return front != FALSE;
}

} // namespace quorax::platform
