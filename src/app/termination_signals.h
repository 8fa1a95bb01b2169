#pragma once

#include <QObject>

#include <functional>

namespace quorax {

// Runs onTerminate on context's thread when the system asks the program to end: SIGTERM (a desktop
// session's logout) or SIGINT here, a console's close or Ctrl+C on Windows. Installed once per
// process.
void routeTerminationSignals(QObject* context, std::function<void()> onTerminate);

} // namespace quorax
