#pragma once

#include "core/task_runner.h"
#include "net/desktop_protocol.h"

#include <cstddef>
#include <functional>
#include <string_view>

namespace quorax {

// Desktop commands run side by side, each as a task of this lane, at most this many at once.
inline constexpr std::string_view kDesktopLane = "desktop";
inline constexpr std::size_t kMaxDesktopCommands = 32;
// The error result of a command that finds every place taken.
inline constexpr const char* kTooManyDesktopCommands = "Zu viele gleichzeitige Desktop-Befehle";
// The error result of a command for which the system gives no thread.
inline constexpr const char* kDesktopCommandNoThread =
    "Desktop-Befehl nicht gestartet: kein Thread verfügbar";

using DesktopExecutor = std::function<DesktopResult(const DesktopCommand& cmd, DoneSignal* cancel)>;
using DesktopReply = std::function<void(DesktopResult result)>;

// Runs cmd as a task of tasks and hands its result to reply on the task's thread; commands finish in
// any order. When kMaxDesktopCommands commands already run, or no thread can be made for it, reply
// receives the error result at once, on the calling thread; while the runner shuts down, the command is
// dropped. A shutdown's cancel ends a running shell command. execute defaults to DesktopExecute on this
// system's desktop.
void runDesktopCommand(TaskRunner& tasks, DesktopCommand cmd, DesktopReply reply,
                       DesktopExecutor execute = {});

// Prepares this system's screenshots in a task of tasks (see desktopPrepareScreenshots), so that the
// agent's first screenshot costs what every later one does.
void prepareDesktopScreenshots(TaskRunner& tasks);
// Gives their buffers back, in a task of tasks (see desktopReleaseScreenshotBuffers).
void releaseDesktopScreenshots(TaskRunner& tasks);

} // namespace quorax
