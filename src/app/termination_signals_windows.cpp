#include "app/termination_signals.h"

#include <QMetaObject>
#include <QPointer>

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quorax {
namespace {

QPointer<QObject> g_context;
std::function<void()> g_onTerminate;
std::mutex g_mutex;
std::condition_variable g_done;
bool g_finished = false;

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
    QObject* context = g_context.data();
    if (!context)
        return FALSE;
    QMetaObject::invokeMethod(
        context,
        [] {
            g_onTerminate();
            std::lock_guard lock(g_mutex);
            g_finished = true;
            g_done.notify_all();
        },
        Qt::QueuedConnection);
    // The system ends the process when this handler returns from a close, logoff or shutdown event;
    // the shutdown gets a few seconds on the GUI thread first.
    std::unique_lock lock(g_mutex);
    g_done.wait_for(lock, std::chrono::seconds(4), [] { return g_finished; });
    return TRUE;
}

} // namespace

void routeTerminationSignals(QObject* context, std::function<void()> onTerminate)
{
    g_context = context;
    g_onTerminate = std::move(onTerminate);
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

} // namespace quorax
