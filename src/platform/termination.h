#pragma once

#include <functional>

namespace quorax::platform {

// Calls onTerminate when the system asks the program to end: SIGTERM (a desktop session's logout) or
// SIGINT here; a console's close, Ctrl+C, logoff or shutdown on Windows. Where it runs differs:
// - Linux: on the thread of the application's event loop, when that loop gets to it.
// - Windows: on a thread of the system's, which ends the process soon after onTerminate returns;
//   onTerminate returns once what must be saved is saved (the system allows a few seconds).
// Installed once per process, after the application object exists.
void installTerminationHandler(std::function<void()> onTerminate);

} // namespace quorax::platform
