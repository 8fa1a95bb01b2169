#include "platform/termination.h"

#include <windows.h>

#include <utility>

namespace quorax::platform {
namespace {

std::function<void()> g_onTerminate;

BOOL WINAPI onConsoleEvent(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        break;
    default:
        return FALSE;
    }
    if (!g_onTerminate)
        return FALSE;
    // The system ends the process when this returns from a close, logoff or shutdown event.
    g_onTerminate();
    return TRUE;
}

} // namespace

void installTerminationHandler(std::function<void()> onTerminate)
{
    g_onTerminate = std::move(onTerminate);
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

} // namespace quorax::platform
